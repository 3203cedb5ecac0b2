# What the update benchmarks share: their arguments, the work directory, the loopback update host,
# the clock, and making, publishing and installing releases. Sourced, never run: `source bench/lib.sh; bench_begin NAME DEFAULT_SIZES "$@"`.
# bench/torture.sh and scripts/demo.sh source it for launch_update_host alone.

# Sets build_dir, sizes (the MiB sizes asked for, else DEFAULT_SIZES) and work; removes work at exit
# unless KEEP_WORK is set, and stops the update host, the link's nginx and the shaped link if started.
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
  stop_link_nginx
  shaped_link_down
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# The seconds BYTES take at RATE_MBIT.
link_seconds() { awk -v b="$1" -v r="$2" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) }'; } # bytes rate_mbit

# Seconds of the fastest of three runs of a command (its output discarded); the command named by
# BEST_OF_PREPARE, when set, runs untimed before each (a fresh output directory).
best_of_three() { # command...
  local best="" t0 t1 s _
  for _ in 1 2 3; do
    ${BEST_OF_PREPARE:-true}
    t0=$(now)
    "$@" > /dev/null
    t1=$(now)
    s=$(elapsed "$t0" "$t1")
    best=$(awk -v a="$s" -v b="${best:-$s}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}

# Releases of random data (compression hides nothing). A changed release starts as hard links to the
# one it comes from, so files it does not change take no disk: every change writes a file of its own.
random_file() { rm -f "$1"; head -c "$2" /dev/urandom > "$1"; } # path bytes
# Overwrites 4 KiB of `file` (a copy of its own) at each given KiB offset with new random bytes.
edit_file() { # file offset_kib...
  local file=$1 at
  shift
  cp "$file" "$file.edit"
  mv "$file.edit" "$file"
  for at in "$@"; do dd if=/dev/urandom of="$file" bs=1024 count=4 seek="$at" conv=notrunc status=none; done
}
set_version() { # dir version
  rm -f "$1/Duskmere.app/Contents/Resources/version.txt"
  echo "$2" > "$1/Duskmere.app/Contents/Resources/version.txt"
}
version_of() { cat "$1/Duskmere.app/Contents/Resources/version.txt"; }

# Release 1.0.0 of about SIZE MiB: a large file of a quarter of it, the rest in 4 MiB packs.
make_release() { # dir size_mib
  local dir=$1 mib=$2 i
  local res="$dir/Duskmere.app/Contents/Resources"
  mkdir -p "$dir/Duskmere.app/Contents/MacOS" "$res/data"
  printf '#!/bin/sh\nexit 0\n' > "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  set_version "$dir" 1.0.0
  random_file "$res/world.pak" $((mib * 1024 * 1024 / 4))
  for ((i = 0; i < mib * 3 / 16; i++)); do random_file "$res/data/pack$i.bin" $((4 * 1024 * 1024)); done
}

# MIB more of data no release changes, in 4 MiB packs: a larger installation with the same change.
add_untouched_data() { # dir mib
  local extra="$1/Duskmere.app/Contents/Resources/extra" i
  mkdir -p "$extra"
  for ((i = 0; i < $2 / 4; i++)); do random_file "$extra/pack$i.bin" $((4 * 1024 * 1024)); done
}

# The next release, about 5% of CHANGE_MIB changed whatever the release's size: about 4% of it in
# packs replaced, a 1 MiB file added (replaced when there), three packs and the large file edited in
# a few places (4 KiB each).
make_changed_release() { # from_dir dir version change_mib
  local dir=$2 i
  local res="$dir/Duskmere.app/Contents/Resources"
  cp -al "$1" "$dir"
  set_version "$dir" "$3"
  local replaced=$((($4 * 4 / 100 + 3) / 4))
  for ((i = 0; i < replaced; i++)); do random_file "$res/data/pack$i.bin" $((4 * 1024 * 1024)); done
  random_file "$res/data/harbour.pak" $((1024 * 1024))
  for ((i = replaced; i < replaced + 3; i++)); do edit_file "$res/data/pack$i.bin" 0 1500 4000; done
  local kib=$(($(stat -c %s "$res/world.pak") / 1024))
  edit_file "$res/world.pak" 16 $((kib / 3)) $((kib / 2)) $((kib - 64))
}

tree_modes() { (cd "$1/Duskmere.app" && find . -printf '%y %m %P %l\n' | LC_ALL=C sort); }
# Fails the bench when the installation is not the release's tree exactly.
check_tree() { # install_dir client_dir what
  if ! diff -rq --no-dereference "$2/Duskmere.app" "$1/Duskmere.app" > "$work/tree.diff" 2>&1 ||
    ! diff <(tree_modes "$2") <(tree_modes "$1") >> "$work/tree.diff"; then
    echo "FAILED: $3 left another tree than the release's:" >&2
    head -n 40 "$work/tree.diff" >&2
    exit 1
  fi
}

publish() { # client version channel out_dir [publisher options...]
  local client=$1 version=$2 channel=$3 out=$4
  shift 4
  "$build_dir/dm-publish" --client-dir "$client" --out-dir "$out" --version "$version" --channel "$channel" "$@"
}
# `update --no-launch` of an installation through the update host (start_update_host first).
updater() { # channel install_dir [command to run it under...]
  local channel=$1 install=$2
  shift 2
  http_proxy=$proxy "$@" "$build_dir/dm-updater-test" --cli --channel "$channel" --install-dir "$install" \
    update --no-launch
}

# The way an update took, from the requests it made in order, the path in FIELD of each line of
# the access log (and why a delta was left when its output says).
way_taken() { # access_log output_log [field]
  local way
  way=$(awk -v f="${3:-3}" '{ kind = "" }
    $f ~ /^\/deltas\// { kind = "delta" }
    $f ~ /^\/files\// { kind = "chunks" }
    $f ~ /\.tar\.zst$/ { kind = "package" }
    kind != "" && !(kind in seen) { seen[kind] = 1; way = way (way == "" ? "" : ", then ") kind }
    END { print (way == "" ? "nothing" : way) }' "$1")
  if grep -q 'Delta update not usable' "$2"; then way="$way ($(grep -h -m1 -o 'Delta update not usable.*' "$2"))"; fi
  echo "$way"
}

# Whether the updater took the delta path, from its output and the installation's log: yes, no, or
# no with the reason it fell back to the full package.
delta_taken() { # output_log install_dir
  local taken=no
  if grep -q 'Delta update ' "$1" "$2/updater.log" 2>/dev/null; then taken=yes; fi
  if grep -q 'Delta update not usable' "$1" "$2/updater.log" 2>/dev/null; then
    taken="no (fell back: $(grep -h -m1 -o 'Delta update not usable.*' "$1" | head -n 1))"
  fi
  echo "$taken"
}

# --- A shaped link to a host in a network namespace (as root) ------------------------------------
# A namespace of its own reached over a veth pair: each end rate-limited by tbf (the kernel has no
# delaying qdisc), the delay each way added by bench_delay_relay in front of the servers started
# in the namespace, so a benchmark sees a player's link: the round trip is twice the delay and each
# way carries the rate. Only the two addresses below are created; bench_end takes it all down.
link_ns="" link_delay_ms=0 link_relay_pids=() link_nginx_pid=""
link_host_ip=10.203.0.1 link_ns_ip=10.203.0.2

shaped_link_up() { # delay_ms rate_mbit
  [ "$(id -u)" -eq 0 ] || { echo "a shaped link needs root" >&2; exit 1; }
  if ip -4 addr | grep -qE "inet ($link_host_ip|$link_ns_ip)/"; then
    echo "$link_host_ip or $link_ns_ip is in use already" >&2
    exit 1
  fi
  link_delay_ms=$1
  link_ns=dmlink$$
  ip netns add "$link_ns"
  ip link add "${link_ns}h" type veth peer name "${link_ns}n"
  ip link set "${link_ns}n" netns "$link_ns"
  ip addr add "$link_host_ip/30" dev "${link_ns}h"
  ip link set "${link_ns}h" up
  ip -n "$link_ns" addr add "$link_ns_ip/30" dev "${link_ns}n"
  ip -n "$link_ns" link set "${link_ns}n" up
  ip -n "$link_ns" link set lo up
  # A queue of 100 ms at the rate, as a home router's might be.
  tc qdisc add dev "${link_ns}h" root tbf rate "${2}mbit" burst 16kb latency 100ms
  tc -n "$link_ns" qdisc add dev "${link_ns}n" root tbf rate "${2}mbit" burst 16kb latency 100ms
}

shaped_link_down() {
  local pid
  for pid in "${link_relay_pids[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
  link_relay_pids=()
  [ -n "$link_ns" ] || return 0
  ip link del "${link_ns}h" 2> /dev/null || true # takes its peer with it
  ip netns del "$link_ns" 2> /dev/null || true
  link_ns=""
}

# Clients reach $link_ns_ip:PORT, which the namespace hands on to its 127.0.0.1:UPSTREAM_PORT
# link_delay_ms later each way.
start_link_relay() { # port upstream_port
  local out="$work/relay-$1.out" _
  ip netns exec "$link_ns" "$build_dir/bench/bench_delay_relay" "$link_ns_ip" "$1" 127.0.0.1 "$2" \
    "$link_delay_ms" > "$out" 2>&1 &
  link_relay_pids+=($!)
  for _ in $(seq 50); do
    grep -q listening "$out" 2> /dev/null && return 0
    sleep 0.05
  done
  echo "the link's relay did not start:" >&2
  cat "$out" >&2
  return 1
}

# A certificate for $link_ns_ip and the given host names, self-signed, that clients trust as an
# extra CA (curl --cacert; the player updater through player_updater_prepare).
make_link_certificate() { # cert_pem key_pem [dns_name...]
  local cert=$1 key=$2 names="IP:$link_ns_ip" name
  shift 2
  for name in "$@"; do names="$names,DNS:$name"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dm-bench-link \
    -addext "subjectAltName=$names" -keyout "$key" -out "$cert" 2> /dev/null
}

# nginx in the namespace serving ROOT over TLS with HTTP/2, reached over the link at
# $link_ns_ip:PORT, one process run from DIR (configuration, logs, pid) until bench_end. With
# HTTP_PORT, the same also over plain HTTP/1.1 at $link_ns_ip:HTTP_PORT, where proxy-form requests
# ("GET http://assetdev.duskmere.test/...") are answered too: the test updater's way in, as an
# http_proxy. Every request is logged to DIR/access.log as "URI BYTES_SENT STATUS PROTOCOL".
# Returns once it answers.
start_link_nginx() { # root dir port cert_pem key_pem [http_port]
  local root=$1 dir=$2 port=$3 cert=$4 key=$5 http_port=${6:-} _
  mkdir -p "$dir/temp"
  {
    echo "daemon off; master_process off; pid $dir/nginx.pid; lock_file $dir/nginx.lock;"
    echo "error_log $dir/error.log warn; events { worker_connections 1024; }"
    echo "http {"
    echo "  default_type application/octet-stream; sendfile on; keepalive_requests 100000;"
    echo "  log_format bench '\$request_uri \$body_bytes_sent \$status \$server_protocol';"
    echo "  access_log $dir/access.log bench;"
    for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $dir/temp/$kind;"; done
    echo "  server {"
    echo "    listen 127.0.0.1:$((port + 1)) ssl http2;"
    [ -z "$http_port" ] || echo "    listen 127.0.0.1:$((http_port + 1));"
    echo "    ssl_certificate $cert; ssl_certificate_key $key;"
    echo "    root $root;"
    echo "  }"
    echo "}"
  } > "$dir/nginx.conf"
  ip netns exec "$link_ns" /usr/sbin/nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" \
    > "$dir/nginx.out" 2>&1 &
  link_nginx_pid=$!
  start_link_relay "$port" $((port + 1)) || return 1
  [ -z "$http_port" ] || start_link_relay "$http_port" $((http_port + 1)) || return 1
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$cert" "https://$link_ns_ip:$port/" && { : > "$dir/access.log"; return 0; }
    kill -0 "$link_nginx_pid" 2> /dev/null || break
    sleep 0.1
  done
  echo "nginx did not start in $link_ns:" >&2
  cat "$dir/nginx.out" "$dir/error.log" >&2
  return 1
}

stop_link_nginx() {
  [ -n "$link_nginx_pid" ] || return 0
  kill "$link_nginx_pid" 2> /dev/null || true
  wait "$link_nginx_pid" 2> /dev/null || true
  link_nginx_pid=""
}

# --- The player's updater over the link ----------------------------------------------------------
# $build_dir/dm-updater as players run it: HTTPS, HTTP/2 where the host speaks it, to
# asset{channel}.{DM_UPDATE_BASE_DOMAIN} of that build (no proxy). It runs in a mount namespace of
# its own where a hosts file maps that name to the link's nginx and the default CA bundle also
# holds the link's certificate, so the machine's own configuration is left alone. The build must
# use https (DM_UPDATE_URL_SCHEME); nginx listens on 443, as the URL has no port.
player_port=443

# A cache variable of $build_dir's configuration.
build_setting() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; } # name

# The host name the player updater asks for a channel's files.
player_host() { # channel
  local label="asset$1"
  [ "$1" = prod ] && label=asset
  echo "$label.$(build_setting DM_UPDATE_BASE_DOMAIN)"
}

# Checks the build, makes the link's certificate for the channel's host (LINK_CERT, LINK_KEY under
# $work/player) and the bundle and hosts file player_updater mounts. After shaped_link_up.
player_updater_prepare() { # channel
  local scheme
  scheme=$(build_setting DM_UPDATE_URL_SCHEME)
  [ "$scheme" = https ] || { echo "$build_dir builds its updater for $scheme, not https" >&2; exit 1; }
  [ -x "$build_dir/dm-updater" ] || { echo "missing $build_dir/dm-updater" >&2; exit 1; }
  player_dir="$work/player"
  mkdir -p "$player_dir"
  LINK_CERT=$player_dir/link.pem LINK_KEY=$player_dir/link.key
  make_link_certificate "$LINK_CERT" "$LINK_KEY" "$(player_host "$1")"
  player_ca_default=$(curl-config --ca 2> /dev/null || true)
  [ -f "${player_ca_default:-}" ] || player_ca_default=/etc/ssl/certs/ca-certificates.crt
  cat "$player_ca_default" "$LINK_CERT" > "$player_dir/ca-bundle.crt"
  { cat /etc/hosts; echo "$link_ns_ip $(player_host "$1")"; } > "$player_dir/hosts"
}

# Runs $build_dir/dm-updater --cli ARGS... with the prepared bundle and hosts file mounted over the
# machine's, in a mount namespace that goes with it; no proxy.
player_updater() { # args...
  # shellcheck disable=SC2016  # the inner shell's own arguments
  env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && mount --bind "$3" /etc/hosts && shift 3 &&
      exec "$@"' sh "$player_dir/ca-bundle.crt" "$player_ca_default" "$player_dir/hosts" \
    "$build_dir/dm-updater" --cli "$@"
}

# The protocols of an access log's requests with their counts: "HTTP/2.0 4012".
protocols_of() { awk '{ n[$4]++ } END { for (p in n) printf "%s%s %d", (s++ ? ", " : ""), p, n[p] }' "$1"; } # access_log

# Fails the bench unless every request of the access log was answered 200 over HTTP/2.
check_link_requests() { # access_log
  awk '$3 != 200 || $4 != "HTTP/2.0" { bad++ } END { exit bad > 0 }' "$1" ||
    { echo "not every request was answered 200 over HTTP/2: $(protocols_of "$1")" >&2; exit 1; }
}

# Seconds `curl --parallel --parallel-max 50 --http2` takes for the URIs of an access log, asked of
# the channel's host at the link's nginx as the player updater asks them.
curl_like_player() { # channel access_log
  local host t0 t1
  host=$(player_host "$1")
  awk -v h="https://$host" '{ printf "url = \"%s%s\"\noutput = \"/dev/null\"\n", h, $1 }' "$2" > "$player_dir/curl.cfg"
  t0=$(now)
  curl -s -S -f --parallel --parallel-max 50 --http2 --cacert "$LINK_CERT" --resolve "$host:$player_port:$link_ns_ip" \
    --noproxy '*' -K "$player_dir/curl.cfg" 2> "$player_dir/curl.err" || { cat "$player_dir/curl.err" >&2; exit 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}

# Copies stdin to FILE, each line (a carriage return ends one too: progress lines) after the
# seconds since it started: when each phase of an updater's run began and ended.
stamp_lines() { # file
  python3 -c '
import sys, time
start, pending, out = time.monotonic(), b"", open(sys.argv[1], "w")
while chunk := sys.stdin.buffer.read1(65536):
    pending += chunk.replace(b"\r", b"\n")
    *lines, pending = pending.split(b"\n")
    for line in lines:
        if line.strip():
            out.write("%.3f %s\n" % (time.monotonic() - start, line.decode(errors="replace")))
    out.flush()
' "$1"
}

# The phases of a run stamped by stamp_lines, from its progress lines ("...: N%"): the seconds
# until the first, from there until the last at 100% (the transfer), and from there to the end.
phases_of() { # stamped_log
  awk '/: [0-9]+%$/ { if (first == "") first = $1; if ($NF == "100%") full = $1 } { last = $1 }
    END { if (first == "") { printf "no progress lines"; exit }
      if (full == "") full = last
      printf "%.2f s until the transfer, %.2f s of transfer, %.2f s after it", first, full - first, last - full }' "$1"
}

# The report of a player updater's run over the link: its requests, the bytes the host sent, its
# wall time and phases, against those bytes at RATE_MBIT and against curl_like_player of the
# same URLs, run now.
report_link_run() { # what seconds stamped_log access_log rate_mbit
  local sent theirs link
  sent=$(awk '{ n += $2 } END { print n + 0 }' "$4")
  theirs=$(curl_like_player dev "$4")
  link=$(link_seconds "$sent" "$5")
  echo "$1: $(wc -l < "$4") requests ($(protocols_of "$4")), host sent $sent bytes"
  printf '%-32s %s s  (%s)\n' "$1:" "$2" "$(phases_of "$3")"
  printf '%-32s %s s\n' "bytes at link rate:" "$link"
  printf '%-32s %s s  (the same URLs)\n' "curl --parallel-max 50 --http2:" "$theirs"
  printf '%-32s %s  (target <= 1.25)\n' "vs link rate:" "$(ratio "$2" "$link")"
  printf '%-32s %s\n' "vs curl:" "$(ratio "$2" "$theirs")"
}
