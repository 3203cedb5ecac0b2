#!/usr/bin/env bash
# A repair over a player's link, by the updater players run: an installation with SMALL_FILES small
# files emptied and one large pack (cut by dm-publish into its default chunks) cut short in the
# middle is repaired by $BUILD_DIR/dm-updater over HTTPS, HTTP/2, from nginx in a network namespace
# behind a shaped link (bench/lib.sh: DELAY_MS each way, RATE_MBIT each way; the updater runs in a
# mount namespace where the channel's host name and the link's CA are its own). Prints the repair's
# wall time against the bytes the host sent at the link's rate and against
# `curl --parallel --parallel-max 50 --http2` of the same URLs (nginx's access log) in the same
# run. As root.
#   bench/run_repair_bench.sh [BUILD_DIR]   (default: build, whose dm-updater speaks https; builds nothing)
#   env: SMALL_FILES (2000), SMALL_BYTES (4096), PACK_MIB (64), DELAY_MS (80), RATE_MBIT (20), KEEP_WORK
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

SMALL_FILES=${SMALL_FILES:-2000}
SMALL_BYTES=${SMALL_BYTES:-4096}
PACK_MIB=${PACK_MIB:-64}
DELAY_MS=${DELAY_MS:-80}
RATE_MBIT=${RATE_MBIT:-20}
PACK=Duskmere.app/Contents/Resources/world.pak
CUT=$((PACK_MIB * 1024 * 1024 / 2 + 12345))

bench_begin dm-repair-bench "" "${1:-build}"
[ -x "$build_dir/bench/bench_delay_relay" ] || { echo "missing bench_delay_relay (build the bench targets)" >&2; exit 1; }

# The release: the client, SMALL_FILES files of random bytes and the pack, published with the
# publisher's default chunks.
client="$work/client"
res="$client/Duskmere.app/Contents/Resources"
mkdir -p "$client/Duskmere.app/Contents/MacOS" "$res/small"
printf '#!/bin/sh\nexit 0\n' > "$client/Duskmere.app/Contents/MacOS/Duskmere"
chmod 0755 "$client/Duskmere.app/Contents/MacOS/Duskmere"
set_version "$client" 1.0.0
random_file "$client/$PACK" $((PACK_MIB * 1024 * 1024))
head -c $((SMALL_FILES * SMALL_BYTES)) /dev/urandom | split -b "$SMALL_BYTES" -a 5 -d - "$res/small/file"
publish "$client" 1.0.0 dev "$work/host/dev" > /dev/null

# Installed over loopback, then damaged: every small file emptied, the pack cut at CUT.
# shellcheck disable=SC2119  # the host needs no options
start_update_host
updater dev "$work/install" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
echo '{"status": "success"}' > "$work/install/update-state.json"
for f in "$work/install/Duskmere.app/Contents/Resources/small/"*; do : > "$f"; done
truncate -s "$CUT" "$work/install/$PACK"

shaped_link_up "$DELAY_MS" "$RATE_MBIT"
player_updater_prepare dev
start_link_nginx "$work/host/dev" "$work/nginx" "$player_port" "$LINK_CERT" "$LINK_KEY" || exit 1

t0=$(now)
player_updater --channel dev --install-dir "$work/install" repair 2>&1 | stamp_lines "$work/repair.log" ||
  { cat "$work/repair.log" >&2; exit 1; }
t1=$(now)
ours=$(elapsed "$t0" "$t1")
cp "$work/nginx/access.log" "$work/repair.access"
player_updater --channel dev --install-dir "$work/install" -q verify > /dev/null ||
  { echo "the repaired installation does not verify" >&2; exit 1; }
check_link_requests "$work/repair.access"

echo "damage: $SMALL_FILES files of $SMALL_BYTES bytes emptied, a $PACK_MIB MiB pack (dm-publish's chunks) cut at $CUT"
echo "link: $DELAY_MS ms each way, $RATE_MBIT Mbit/s; the updater: $build_dir/dm-updater over HTTPS to $(player_host dev)"
echo "stored bytes to fetch: $(grep -o -m1 '([0-9]* bytes to fetch)' "$work/repair.log" | tr -dc 0-9)"
report_link_run repair "$ours" "$work/repair.log" "$work/repair.access" "$RATE_MBIT"
