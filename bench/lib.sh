# What the update benchmarks share: their arguments, the work directory, the loopback update host
# and the clock. Sourced, never run: `source bench/lib.sh; bench_begin NAME DEFAULT_SIZES "$@"`.
# bench/torture.sh and scripts/demo.sh source it for launch_update_host alone.

# Sets build_dir, sizes (the MiB sizes asked for, else DEFAULT_SIZES) and work; removes work at exit
# unless KEEP_WORK is set, and stops the update host if one was started.
bench_begin() { # name "default sizes" [BUILD_DIR] [SIZE_MIB ...]
  local name=$1 defaults=$2
  shift 2
  build_dir=$(cd "${1:-build}" && pwd)
  shift || true
  sizes=("$@")
  # shellcheck disable=SC2206  # the defaults are a plain list of numbers
  [ ${#sizes[@]} -eq 0 ] && sizes=($defaults)
  local tool
  for tool in dm-updater-test dm-publish dm-update-host; do
    [ -x "$build_dir/$tool" ] || { echo "missing $build_dir/$tool" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  host_pid=""
  trap bench_end EXIT
}

bench_end() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}

# Starts $build_dir/dm-update-host serving $work/host with the given options and waits for the
# port it prints first; sets host_pid and port (the caller stops host_pid at exit). Returns 1, with
# the host's errors on stderr, when no port came. The one way every script starts the host.
launch_update_host() { # [host options...]
  "$build_dir/dm-update-host" --root "$work/host" "$@" > "$work/host.out" 2> "$work/host.err" &
  host_pid=$!
  local _
  for _ in $(seq 100); do
    [ -s "$work/host.out" ] && break
    kill -0 "$host_pid" 2> /dev/null || break # it exited: no port will come
    sleep 0.05
  done
  port=$(head -n 1 "$work/host.out")
  [ -n "$port" ] || { echo "update host did not start:" >&2; cat "$work/host.err" >&2; return 1; }
}

# Starts the update host as launch_update_host does; also sets proxy, and gives the updater a
# home, a temporary directory and an environment without other proxies.
start_update_host() { # [host options...]
  launch_update_host "$@" || exit 1
  proxy="http://127.0.0.1:$port"
  export HOME="$work/home" TMPDIR="$work/tmp" NO_COLOR=1
  mkdir -p "$HOME" "$TMPDIR"
  unset NO_PROXY no_proxy ALL_PROXY all_proxy HTTPS_PROXY https_proxy
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
