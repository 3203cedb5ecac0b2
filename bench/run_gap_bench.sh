#!/usr/bin/env bash
# An update from any release over a player's link, by the updater players run: a release history
# (bench/chunk_history.sh, from SEED: a game tree of about SIZE MiB, then releases of about 3%
# changed each) is published with dm-publish's defaults, each release --delta-from the one before;
# an installation of the release BEHIND releases before the last is updated to the last by
# $BUILD_DIR/dm-updater over HTTPS, HTTP/2, from nginx in a network namespace behind a shaped link
# (bench/lib.sh: DELAY_MS each way, RATE_MBIT each way; the updater runs in a mount namespace where
# the channel's host name and the link's CA are its own). No delta reaches that far back, so the
# update takes the chunks it lacks. Prints the bytes the host sent, the wall time with its phases,
# the time against those bytes at the link's rate and against
# `curl --parallel --parallel-max 50 --http2` of the same URLs (nginx's access log) in the same
# run. The result must be the last release's tree exactly. As root.
#   bench/run_gap_bench.sh [BUILD_DIR] [SIZE_MIB]   (default: build 128, whose dm-updater speaks https; builds nothing)
#   env: BEHIND (5), RELEASES (10), SEED (1), DELAY_MS (80), RATE_MBIT (20), KEEP_WORK
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
source bench/lib.sh
source bench/chunk_history.sh

BEHIND=${BEHIND:-5}
RELEASES=${RELEASES:-10}
DELAY_MS=${DELAY_MS:-80}
RATE_MBIT=${RATE_MBIT:-20}

bench_begin dm-gap-bench 128 "$@"
[ -x "$build_dir/bench/bench_delay_relay" ] || { echo "missing bench_delay_relay (build the bench targets)" >&2; exit 1; }
((BEHIND >= 1 && BEHIND <= RELEASES)) || { echo "BEHIND must be 1 to RELEASES ($RELEASES)" >&2; exit 1; }
history_seed "${SEED:-1}"
from=$((RELEASES - BEHIND))

# The history; the releases from the installed one on are published (the earlier ones add nothing
# the update could use), the installed one installed over loopback and started once.
t0=$(now)
make_base_release "$work/client-0" "${sizes[0]}"
for ((k = 1; k <= RELEASES; k++)); do make_next_release "$work/client-$((k - 1))" "$work/client-$k" "$k"; done
# shellcheck disable=SC2119  # the host needs no options
start_update_host
for ((k = from; k <= RELEASES; k++)); do
  delta=()
  if ((k > from)); then delta=(--delta-from "1.0.$((k - 1))"); fi
  publish "$work/client-$k" "1.0.$k" dev "$work/host/dev" "${delta[@]}" > "$work/publish-$k.log"
  if ((k == from)); then
    updater dev "$work/install" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
    "$build_dir/dm-updater-test" -q --cli --channel dev --install-dir "$work/install" confirm > /dev/null
  fi
done
kill "$host_pid"
wait "$host_pid" 2> /dev/null || true
host_pid=""
t1=$(now)
echo "history: ${sizes[0]} MiB tree, $RELEASES releases from seed ${SEED:-1}; 1.0.$from to 1.0.$RELEASES" \
  "published and 1.0.$from installed in $(elapsed "$t0" "$t1") s"

shaped_link_up "$DELAY_MS" "$RATE_MBIT"
player_updater_prepare dev
start_link_nginx "$work/host/dev" "$work/nginx" "$player_port" "$LINK_CERT" "$LINK_KEY" || exit 1

t0=$(now)
player_updater --channel dev --install-dir "$work/install" update --no-launch 2>&1 | stamp_lines "$work/update.log" ||
  { cat "$work/update.log" >&2; exit 1; }
t1=$(now)
ours=$(elapsed "$t0" "$t1")
cp "$work/nginx/access.log" "$work/update.access"
check_tree "$work/install" "$work/client-$RELEASES" "the update $BEHIND behind"
check_link_requests "$work/update.access"

echo "link: $DELAY_MS ms each way, $RATE_MBIT Mbit/s; the updater: $build_dir/dm-updater over HTTPS to $(player_host dev)"
echo "way: $(way_taken "$work/update.access" "$work/update.log" 1)"
report_link_run "update $BEHIND behind" "$ours" "$work/update.log" "$work/update.access" "$RATE_MBIT"
