#!/usr/bin/env bash
# Fetching many small store objects over a player's link: fetch_objects against
# `curl --parallel --http2` of the same URLs, and against the time the bytes take at the link's rate.
# The link is a network namespace behind a veth pair (bench/lib.sh: 80 ms each way, 20 Mbit/s each
# way), with nginx serving the objects over TLS with HTTP/2 inside it. As root.
#   bench/run_fetch_bench.sh [BUILD_DIR]   (default: build; builds nothing)
#   env: OBJECTS (2000), OBJECT_BYTES (40960), DELAY_MS (80), RATE_MBIT (20), IN_FLIGHT (fetch_objects' default)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

OBJECTS=${OBJECTS:-2000}
OBJECT_BYTES=${OBJECT_BYTES:-40960}
DELAY_MS=${DELAY_MS:-80}
RATE_MBIT=${RATE_MBIT:-20}
PORT=8443

bench_begin fetch-bench "" "${1:-build}"
bench_fetch="$build_dir/bench/bench_fetch"
for tool in "$bench_fetch" "$build_dir/bench/bench_delay_relay"; do
  [ -x "$tool" ] || { echo "missing $tool (build the bench targets first)" >&2; exit 1; }
done
# The requests must go over the link, not to a proxy.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# The store: OBJECTS files of OBJECT_BYTES random bytes under files/{2 hex}/.
mkdir -p "$work/store"
head -c $((OBJECTS * OBJECT_BYTES)) /dev/urandom | split -b "$OBJECT_BYTES" -a 5 -d - "$work/store/object"
: > "$work/urls"
: > "$work/curl.cfg"
i=0
for object in "$work"/store/object*; do
  dir=$(printf '%02x' $((i % 256)))
  mkdir -p "$work/store/files/$dir"
  mv "$object" "$work/store/files/$dir/"
  url="https://$link_ns_ip:$PORT/files/$dir/$(basename "$object")"
  echo "$url" >> "$work/urls"
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$work/curl.cfg"
  i=$((i + 1))
done
bytes=$((OBJECTS * OBJECT_BYTES))

shaped_link_up "$DELAY_MS" "$RATE_MBIT"
make_link_certificate "$work/link.pem" "$work/link.key"
start_link_nginx "$work/store" "$work/nginx" "$PORT" "$work/link.pem" "$work/link.key" || exit 1

out=$("$bench_fetch" "$work/urls" "$work/link.pem" ${IN_FLIGHT:+"$IN_FLIGHT"})
ours=$(awk '/^fetch_seconds/ {print $2}' <<< "$out")
got=$(awk '/^bytes/ {print $2}' <<< "$out")
rss=$(awk '/^peak_rss_kib/ {print $2}' <<< "$out")
[ "$got" -eq "$bytes" ] || { echo "fetch_objects got $got bytes of $bytes" >&2; exit 1; }

t0=$(now)
curl -s -S -f --parallel --parallel-max 50 --http2 --cacert "$work/link.pem" -K "$work/curl.cfg" \
  2> "$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
t1=$(now)
theirs=$(elapsed "$t0" "$t1")

link=$(link_seconds "$bytes" "$RATE_MBIT")
echo "objects: $OBJECTS of $OBJECT_BYTES bytes ($bytes bytes); link: $DELAY_MS ms each way, $RATE_MBIT Mbit/s"
echo "fetch_objects:              $ours s (peak RSS $((rss / 1024)) MiB)"
echo "curl --parallel --http2:    $theirs s"
echo "bytes at link rate:         $link s"
echo "vs curl:                    $(ratio "$ours" "$theirs")  (time ratio, lower is better)"
echo "vs link rate:               $(ratio "$ours" "$link")  (target <= 1.25)"
