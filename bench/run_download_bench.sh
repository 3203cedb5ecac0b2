#!/usr/bin/env bash
# Download and verification throughput of dm-updater against curl, openssl and sha256sum.
#   bench/run_download_bench.sh [BUILD_DIR]   (default: build; builds nothing)
set -euo pipefail

BUILD_DIR=${1:-build}
BENCH="$BUILD_DIR/bench/bench_download"
SERVER="$BUILD_DIR/bench/bench_static_server"
ROUNDS=${ROUNDS:-3}
SIZE_MIB=256
for tool in "$BENCH" "$SERVER"; do
  [ -x "$tool" ] || { echo "missing $tool (build the bench targets first)" >&2; exit 1; }
done

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$WORK/www/pkg.bin"
SIZE=$(stat -c %s "$WORK/www/pkg.bin")
SHA=$(sha256sum "$WORK/www/pkg.bin" | cut -d' ' -f1)

# Loopback only; the proxy variables must not divert the requests.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$SERVER" "$WORK/www" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/pkg.bin"

now() { date +%s.%N; }
best() { sort -g | head -1; }
mib_s() { awk -v s="$1" -v b="$SIZE" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }  # throughput ratio from times a (ours), b (theirs)

: > "$WORK/ours" ; : > "$WORK/curl" ; : > "$WORK/verify" ; : > "$WORK/openssl" ; : > "$WORK/sha256sum" ; : > "$WORK/rss"
for _ in $(seq "$ROUNDS"); do
  out=$("$BENCH" "$URL" "$WORK/out.bin" "$SHA" "$SIZE")
  awk '/^download_seconds/ {print $2}' <<< "$out" >> "$WORK/ours"
  awk '/^verify_seconds/ {print $2}' <<< "$out" >> "$WORK/verify"
  awk '/^peak_rss_kib/ {print $2}' <<< "$out" >> "$WORK/rss"
  rm -f "$WORK/out.bin"

  t0=$(now); curl -s -o "$WORK/curl.bin" "$URL"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> "$WORK/curl"
  cmp -s "$WORK/curl.bin" "$WORK/www/pkg.bin" || { echo "curl download differs" >&2; exit 1; }
  rm -f "$WORK/curl.bin"

  t0=$(now); openssl dgst -sha256 "$WORK/www/pkg.bin" > /dev/null; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> "$WORK/openssl"
  t0=$(now); sha256sum "$WORK/www/pkg.bin" > /dev/null; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> "$WORK/sha256sum"
done

ours=$(best < "$WORK/ours"); theirs=$(best < "$WORK/curl")
verify=$(best < "$WORK/verify"); ossl=$(best < "$WORK/openssl"); coreutils=$(best < "$WORK/sha256sum")
rss=$(sort -n "$WORK/rss" | tail -1)

echo "file: $SIZE bytes, best of $ROUNDS rounds"
echo "download_file:       $(mib_s "$ours") MiB/s"
echo "curl -s -o:          $(mib_s "$theirs") MiB/s"
echo "download ratio:      $(ratio "$ours" "$theirs")  (target >= 0.95)"
echo "peak RSS of bench:   $((rss / 1024)) MiB ($rss KiB; target < 16 MiB)"
echo "verify_file_sha256:  $(mib_s "$verify") MiB/s"
echo "openssl dgst:        $(mib_s "$ossl") MiB/s"
echo "sha256sum:           $(mib_s "$coreutils") MiB/s"
echo "verify ratio:        $(ratio "$verify" "$ossl")  (vs openssl; target >= 0.95)"
