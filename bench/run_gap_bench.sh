#!/usr/bin/env bash
# An update from several releases behind over a player's link, the chunk way, against the time its
# bytes take at the link's rate and against `curl --parallel --parallel-max 50 --http2` of the
# same URLs. A release history (bench/chunk_history.sh, from SEED): a game tree of about SIZE MiB
# and BEHIND releases of about 3% changed each, published with dm-publish's defaults (each with a
# delta from the one before, none from the installed release). Release 0 is installed through the
# loopback host; then the link comes up (bench/lib.sh: a namespace behind a veth pair, DELAY_MS
# each way, RATE_MBIT each way) with nginx serving the channel over TLS with HTTP/2, and the
# updater built for HTTPS (dm-updater) updates the installation to the last release through it:
# in a mount namespace of its own, /etc/hosts names the channel's host at the link's address and
# the system's CA bundle holds the link's certificate too. The URLs it asked for come from nginx's
# access log; curl then fetches them again over the same link. The update must take chunks and
# leave the last release's tree exactly. As root.
# Usage: bench/run_gap_bench.sh [BUILD_DIR] [SIZE_MIB]   (default: build 128; about 2 minutes)
#   env: BEHIND (5), DELAY_MS (80), RATE_MBIT (20), SEED (1), KEEP_WORK=1 keeps the work directory.
set -euo pipefail
umask 022

here=$(dirname "$0")
source "$here/lib.sh"
source "$here/chunk_history.sh"
bench_begin dm-gap-bench 128 "$@"
tree_mib=${sizes[0]}
behind=${BEHIND:-5}
DELAY_MS=${DELAY_MS:-80}
RATE_MBIT=${RATE_MBIT:-20}
PORT=443 # the updater asks https://asset{channel}.{domain}/ on the default port
history_seed "${SEED:-1}"

[ "$(id -u)" -eq 0 ] || { echo "run as root (a network and a mount namespace)" >&2; exit 1; }
https_updater=$build_dir/dm-updater
[ -x "$https_updater" ] || { echo "missing $https_updater" >&2; exit 1; }
[ -x "$build_dir/bench/bench_delay_relay" ] || { echo "missing $build_dir/bench/bench_delay_relay" >&2; exit 1; }
domain=$(sed -n 's/^DM_UPDATE_BASE_DOMAIN:STRING=//p' "$build_dir/CMakeCache.txt")
[ -n "$domain" ] || { echo "no DM_UPDATE_BASE_DOMAIN in $build_dir/CMakeCache.txt" >&2; exit 1; }
host_name=assetdev.$domain
system_bundle=/etc/ssl/certs/ca-certificates.crt
[ -f "$system_bundle" ] || { echo "missing $system_bundle" >&2; exit 1; }

version() { echo "1.0.$1"; }
tree_modes() { (cd "$1/Duskmere.app" && find . -printf '%y %m %P %l\n' | LC_ALL=C sort); }

# --- The history; release 0 installed through the loopback host, the others published after it.
t0=$(now)
make_base_release "$work/client-0" "$tree_mib"
for ((k = 1; k <= behind; k++)); do make_next_release "$work/client-$((k - 1))" "$work/client-$k" "$k"; done
# shellcheck disable=SC2119  # the host needs no options
start_update_host
publish "$work/client-0" "$(version 0)" dev "$work/host/dev" > "$work/publish-0.log"
install=$work/install
updater dev "$install" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
"$build_dir/dm-updater-test" -q --cli --channel dev --install-dir "$install" confirm > /dev/null
for ((k = 1; k <= behind; k++)); do
  publish "$work/client-$k" "$(version "$k")" dev "$work/host/dev" --delta-from "$(version $((k - 1)))" \
    > "$work/publish-$k.log"
done
kill "$host_pid"
wait "$host_pid" || true
host_pid=""
t1=$(now)
echo "== $tree_mib MiB tree ($(du -sb "$work/client-0" | cut -f1) bytes), release 0 installed and" \
  "$behind more published in $(elapsed "$t0" "$t1") s (seed ${SEED:-1})"

# --- The link, nginx behind it, and what the updater's namespace sees.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
shaped_link_up "$DELAY_MS" "$RATE_MBIT"
make_link_certificate "$work/link.pem" "$work/link.key" "$host_name"
access=$work/nginx/access.log
start_link_nginx "$work/host/dev" "$work/nginx" "$PORT" "$work/link.pem" "$work/link.key" "" "$access" || exit 1
cat "$system_bundle" "$work/link.pem" > "$work/ca-bundle.crt"
{ cat /etc/hosts; echo "$link_ns_ip $host_name"; } > "$work/hosts"
served_before=$(wc -l < "$access")

# --- The update, timed as a whole (fetch, backup, apply).
t0=$(now)
# `command`: chunk_history.sh has a function of that name.
# shellcheck disable=SC2016  # the inner shell's own arguments
command unshare -m -- sh -c 'mount --bind "$1" "$2" && mount --bind "$3" /etc/hosts && shift 3 && exec "$@"' sh \
  "$work/ca-bundle.crt" "$system_bundle" "$work/hosts" \
  "$https_updater" --cli --channel dev --install-dir "$install" update --no-launch > "$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; echo "FAILED: the update $behind behind" >&2; exit 1; }
t1=$(now)
wall=$(elapsed "$t0" "$t1")
tail -n +$((served_before + 1)) "$access" > "$work/served.log"
grep -q "Chunk update " "$work/update.log" ||
  { grep -v '%$' "$work/update.log" >&2; echo "FAILED: the update did not take chunks" >&2; exit 1; }
if ! diff -rq --no-dereference "$work/client-$behind/Duskmere.app" "$install/Duskmere.app" > "$work/tree.diff" 2>&1 ||
  ! diff <(tree_modes "$work/client-$behind") <(tree_modes "$install") >> "$work/tree.diff"; then
  echo "FAILED: the update left another tree than the release's:" >&2
  head -n 40 "$work/tree.diff" >&2
  exit 1
fi
awk '$1 != 200 { bad = 1 } END { exit bad }' "$work/served.log" ||
  { echo "FAILED: nginx answered other than 200:" >&2; grep -v '^200 ' "$work/served.log" | head >&2; exit 1; }
fetched=$(awk '{ n += $2 } END { print n + 0 }' "$work/served.log")
requests=$(wc -l < "$work/served.log")
# The fetch alone, from the updater's log: its "Chunk update" line to its "Applying update" line.
fetch_s=$(grep -v '%$' "$work/update.log" | awk '
  function secs(t) { split(substr(t, 12, 15), p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
  / Chunk update / { a = secs($1) } / Applying update/ && a { printf "%.3f", secs($1) - a; exit }')

# --- curl fetching the same URLs over the same link, all at once.
awk -v h="$host_name" '{ printf "url = \"https://%s%s\"\noutput = \"/dev/null\"\n", h, $3 }' "$work/served.log" \
  > "$work/curl.cfg"
t0=$(now)
curl -s -S -f --parallel --parallel-max 50 --http2 --cacert "$work/link.pem" \
  --resolve "$host_name:$PORT:$link_ns_ip" -K "$work/curl.cfg" 2> "$work/curl.err" ||
  { cat "$work/curl.err" >&2; exit 1; }
t1=$(now)
curl_s=$(elapsed "$t0" "$t1")

link_s=$(awk -v b="$fetched" -v r="$RATE_MBIT" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "update $(version 0) -> $(version "$behind") ($behind behind) over $DELAY_MS ms each way at $RATE_MBIT Mbit/s," \
  "TLS + HTTP/2: $(grep -m1 -o 'Chunk update [0-9].*' "$work/update.log")"
echo "fetched:                  $fetched bytes in $requests requests"
echo "update wall time:         $wall s (of which the fetch ${fetch_s:-?} s)"
echo "bytes at link rate:       $link_s s"
echo "curl --parallel --http2:  $curl_s s (the same $requests URLs)"
echo "wall / link rate:         $(ratio "$wall" "$link_s")  (target <= 1.25)"
echo "wall / curl:              $(ratio "$wall" "$curl_s")  (target <= 1.25)"
