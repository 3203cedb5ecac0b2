#!/usr/bin/env bash
# A real signed update from a local update host into a temporary install directory: a new demo
# signing key, an updater built to trust it on the int channel, release 1.0.0 published, signed
# and installed, then 1.0.1 with a changed file signed and installed over it (backup made, client
# started), then `status`, the client's `confirm`, and a damaged file found by `verify` and brought
# back by `repair`. Installs missing packages and builds first.
# Usage: scripts/demo.sh [--gui] [BUILD_DIR]   (default: build-demo; the first run builds the
# updater, later runs only rebuild the small unit that carries the key). With --gui the update to
# 1.0.1 runs in the progress window: on $DISPLAY when set, else under Xvfb with a screenshot saved.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
gui=false
if [ "${1:-}" = "--gui" ]; then gui=true; shift; fi
build_dir="${1:-build-demo}"
channel=int

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-demo.XXXXXX")
host_pid=""
xvfb_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The updater's progress line rewrites itself with carriage returns; a log keeps the last state.
show() { sed -u 's/.*\r//'; }
[ -t 1 ] || export NO_COLOR=1

echo "== Installing missing packages, building the publisher and the update host in $build_dir"
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja >/dev/null
ninja -C "$build_dir" dm-publish dm-update-host | tail -n 1
build_dir=$(cd "$build_dir" && pwd)

echo "== Generating a demo signing key"
key=$("$build_dir/dm-publish" keygen "$work/demo-signing-key.pem")
echo "public key: $key"

# The test variant (plain http, hosts under duskmere.test) trusting the key on one channel; only
# the unit holding the keys is rebuilt when the key changes.
echo "== Building the updater that trusts this key on the $channel channel"
cmake -S . -B "$build_dir" -DDM_UPDATE_PUBLIC_KEY_INT="$key" >/dev/null
ninja -C "$build_dir" dm-updater-test | tail -n 1
updater=("$build_dir/dm-updater-test" --cli --channel "$channel")

# A small client: Duskmere.app whose executable records that it started.
client="$work/client"
mkdir -p "$client/Duskmere.app/Contents/MacOS" "$client/Duskmere.app/Contents/Resources"
cat > "$client/Duskmere.app/Contents/MacOS/Duskmere" <<'SCRIPT'
#!/bin/sh
echo "Duskmere client $(cat "$(dirname "$0")/../Resources/version.txt") started" >> "${DM_DEMO_MARKER:-/dev/stdout}"
SCRIPT
chmod 0755 "$client/Duskmere.app/Contents/MacOS/Duskmere"
echo "1.0.0" > "$client/Duskmere.app/Contents/Resources/version.txt"
head -c 65536 /dev/urandom > "$work/assets.dmpak"
channel_dir="$work/host/$channel"

publish() { # version
  "$build_dir/dm-publish" --client-dir "$client" --out-dir "$channel_dir" --version "$1" --channel "$channel" \
    --asset "$work/assets.dmpak" --signing-key "$work/demo-signing-key.pem"
}

echo "== Publishing and signing release 1.0.0 on the $channel channel"
publish 1.0.0

# The local update host on a free loopback port; it prints the port first.
# In the window the download is paced, so there is something to watch.
rate=0
if $gui; then rate=$((2 * 1024 * 1024)); fi
launch_update_host --rate "$rate" || exit 1
echo "== Update host on 127.0.0.1:$port serving $channel_dir as asset$channel.duskmere.test"

install_dir="$work/install"
export HOME="$work/home" DM_DEMO_MARKER="$work/client-started.txt"
mkdir -p "$HOME"
export HTTP_PROXY="http://127.0.0.1:$port" http_proxy="http://127.0.0.1:$port"
unset NO_PROXY no_proxy ALL_PROXY all_proxy HTTPS_PROXY https_proxy

wait_for_client() { # line
  for _ in $(seq 100); do grep -qx "$1" "$DM_DEMO_MARKER" 2>/dev/null && break; sleep 0.05; done
  echo "client: $(tail -n 1 "$DM_DEMO_MARKER" 2>/dev/null)"
  grep -qx "$1" "$DM_DEMO_MARKER" 2>/dev/null || { echo "the client did not start" >&2; exit 1; }
}

echo "== Installing 1.0.0 into $install_dir"
"${updater[@]}" --install-dir "$install_dir" update | show
wait_for_client "Duskmere client 1.0.0 started"

echo "== Publishing and signing release 1.0.1 (changed: version.txt, new: whats-new.txt)"
echo "1.0.1" > "$client/Duskmere.app/Contents/Resources/version.txt"
echo "Faster loading of the harbour district." > "$client/Duskmere.app/Contents/Resources/whats-new.txt"
if $gui; then head -c $((6 * 1024 * 1024)) /dev/urandom > "$client/Duskmere.app/Contents/Resources/harbour.pak"; fi
publish 1.0.1

# The window: on the machine's display, or on a private X server with a screenshot of it.
update_in_window() {
  local shot=""
  if [ -z "${DISPLAY:-}" ]; then
    local n
    for n in $(seq 90 140); do [ -e "/tmp/.X$n-lock" ] || break; done
    Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp 2>/dev/null &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
    shot="$build_dir/demo-window.png"
  fi
  "$build_dir/dm-updater-test" --gui --channel "$channel" --install-dir "$install_dir" > "$work/gui.out" 2>&1 &
  local pid=$!
  if [ -n "$shot" ]; then
    for _ in $(seq 200); do xdotool search --name "Duskmere Updater" >/dev/null 2>&1 && break; sleep 0.05; done
    sleep 1
    xwd -root -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmcut -left 0 -top 0 -width 400 -height 220 |
      pnmtopng > "$shot" 2>/dev/null && echo "screenshot of the window mid-update: $shot"
  fi
  local status=0
  wait "$pid" || status=$?
  echo "the window closed; exit status $status"
  echo "== updater.log"
  cat "$install_dir/updater.log"
}

echo "== Updating to 1.0.1"
if $gui; then
  update_in_window
else
  "${updater[@]}" --install-dir "$install_dir" update | show
fi
wait_for_client "Duskmere client 1.0.1 started"
echo "installed: $(cat "$install_dir/Duskmere.app/Contents/Resources/version.txt")," \
  "backup: $(cat "$install_dir/.backup/Duskmere.app/Contents/Resources/version.txt")"
(cd "$install_dir" && diff -rq .backup/Duskmere.app Duskmere.app) || true

echo "== Status"
"${updater[@]}" --quiet --install-dir "$install_dir" status

echo "== The client confirms that 1.0.1 starts"
"${updater[@]}" --quiet --install-dir "$install_dir" confirm

echo "== A file of the installation damaged: verify finds it, repair fetches it from the content store"
echo "damaged" > "$install_dir/Duskmere.app/Contents/Resources/whats-new.txt"
if "${updater[@]}" --quiet --install-dir "$install_dir" verify; then
  echo "verify did not find the damage" >&2
  exit 1
fi
"${updater[@]}" --quiet --install-dir "$install_dir" repair | show
"${updater[@]}" --quiet --install-dir "$install_dir" verify
echo "whats-new.txt: $(cat "$install_dir/Duskmere.app/Contents/Resources/whats-new.txt")"
