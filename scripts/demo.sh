#!/usr/bin/env bash
# A real update from a local update host into a temporary install directory, then the client
# starts. Installs missing packages and builds first. Usage: scripts/demo.sh [BUILD_DIR] (default: build)
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}" ./scripts/build.sh >/dev/null
build_dir=$(cd "${1:-build}" && pwd)
for tool in dm-updater-test dm-publish dm-update-host; do
  [ -x "$build_dir/$tool" ] || { echo "missing $build_dir/$tool: build the project first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-demo.XXXXXX")
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. A small client: Duskmere.app whose executable records that it started.
client="$work/client"
mkdir -p "$client/Duskmere.app/Contents/MacOS" "$client/Duskmere.app/Contents/Resources"
cat > "$client/Duskmere.app/Contents/MacOS/Duskmere" <<'SCRIPT'
#!/bin/sh
echo "Duskmere client started" >> "${DM_DEMO_MARKER:-/dev/stdout}"
SCRIPT
chmod 0755 "$client/Duskmere.app/Contents/MacOS/Duskmere"
echo "1.0.0" > "$client/Duskmere.app/Contents/Resources/version.txt"
head -c 65536 /dev/urandom > "$work/assets.dmpak"

# 2. Publish release 1.0.0 with an asset bundle into the dev channel's directory.
echo "== Publishing release 1.0.0"
"$build_dir/dm-publish" --client-dir "$client" --out-dir "$work/host/dev" --version 1.0.0 --channel dev \
  --asset "$work/assets.dmpak"

# 3. Start the local update host on a free loopback port; it prints the port first.
"$build_dir/dm-update-host" --root "$work/host" > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
for _ in $(seq 100); do [ -s "$work/host.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/host.out")
[ -n "$port" ] || { echo "update host did not start:" >&2; cat "$work/host.err" >&2; exit 1; }
echo "== Update host on 127.0.0.1:$port"

# 4. Update into a fresh install directory through the host, then the client starts.
install_dir="$work/install"
export HOME="$work/home" DM_DEMO_MARKER="$work/client-started.txt"
mkdir -p "$HOME"
echo "== Updating into $install_dir"
HTTP_PROXY="http://127.0.0.1:$port" http_proxy= NO_PROXY= no_proxy= ALL_PROXY= all_proxy= \
  "$build_dir/dm-updater-test" --cli --install-dir "$install_dir" update

for _ in $(seq 100); do [ -s "$DM_DEMO_MARKER" ] && break; sleep 0.05; done
echo "== Client marker:"
cat "$DM_DEMO_MARKER" 2>/dev/null || { echo "the client did not start" >&2; exit 1; }

echo "== Status"
"$build_dir/dm-updater-test" --quiet --install-dir "$install_dir" status
echo "== Installed files"
(cd "$install_dir" && find . -path ./.backup -prune -o -print | sort)
