#!/usr/bin/env bash
# Delta update against full update of the same release. Per size: release 1 (random data, so
# compression hides nothing) and release 2 with about 5% of its content changed (whole files
# replaced, a file added, files edited in a few places, one large file with small edits).
# Release 2 is published twice: on the dev channel with --delta-from release 1's output, on the int
# channel without. Two installations of release 1 (one per channel, already started once) are then
# updated to release 2 with `update --no-launch`, one after the other in the same run. Prints the
# delta's size against the package's (target <= 0.10), both update times and their ratio, whether
# the updater took the delta path (its "Delta update " line), and its peak memory during the delta
# update. The two installations must end with the same client tree.
# Usage: bench/run_delta_bench.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build 256 1024)
#   RATE=BYTES_PER_SECOND paces the update host (default 0: unpaced loopback); KEEP_WORK=1 keeps the
#   work directory (releases, installations, updater logs) for a look afterwards.
# The 1 GiB run needs about 12 GiB free under ${TMPDIR:-/tmp}.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_begin dm-delta-bench "256 1024" "$@"

start_update_host --rate "${RATE:-0}"

# Updates the channel's installation, its output in $work/NAME.log; sets seconds and peak_kib.
timed_update() { # channel name
  local t0 t1
  t0=$(now)
  updater "$1" "$work/install-$1" /usr/bin/time -f %M -o "$work/rss-$2.txt" > "$work/$2.log" 2>&1 ||
    { cat "$work/$2.log" >&2; exit 1; }
  t1=$(now)
  seconds=$(elapsed "$t0" "$t1")
  peak_kib=$(tail -n 1 "$work/rss-$2.txt")
}

for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB release, about 5% changed"
  rm -rf "${work:?}/host/"* "$work/rel1" "$work/client-"* "$work/install-"*
  make_release "$work/client-1" "$mib"
  make_changed_release "$work/client-1" "$work/client-2" 2.0.0 "$mib"

  # Release 1: the studio's copy of its output (what --delta-from reads), served on dev, and the
  # same release on int; one installation from each, started once (not timed).
  publish "$work/client-1" 1.0.0 dev "$work/rel1" > /dev/null
  mkdir -p "$work/host"
  cp -al "$work/rel1" "$work/host/dev"
  publish "$work/client-1" 1.0.0 int "$work/host/int" > /dev/null
  for channel in dev int; do
    updater "$channel" "$work/install-$channel" > "$work/install-$channel.log" 2>&1 ||
      { cat "$work/install-$channel.log" >&2; exit 1; }
    echo '{"status": "success"}' > "$work/install-$channel/update-state.json"
  done

  t0=$(now)
  publish "$work/client-2" 2.0.0 dev "$work/host/dev" --delta-from "$work/rel1" > "$work/publish.log"
  t1=$(now)
  grep -E '^(No )?[Dd]elta from' "$work/publish.log" || true
  echo "publishing with the delta: $(elapsed "$t0" "$t1") s"
  publish "$work/client-2" 2.0.0 int "$work/host/int" > /dev/null
  package=$(stat -c %s "$work/host/int/duskmere-2.0.0-macos-universal.tar.zst")
  delta_file="$work/host/dev/deltas/duskmere-1.0.0-to-2.0.0.dmdelta"
  delta=0
  [ -f "$delta_file" ] && delta=$(stat -c %s "$delta_file")
  sync

  timed_update dev delta
  delta_time=$seconds rss_kib=$peak_kib
  timed_update int full
  full_time=$seconds full_rss_kib=$peak_kib

  for channel in dev int; do
    [ "$(version_of "$work/install-$channel")" = 2.0.0 ] || { echo "the $channel update failed" >&2; exit 1; }
  done
  diff -r "$work/install-dev/Duskmere.app" "$work/install-int/Duskmere.app" > /dev/null ||
    { echo "the delta update left another tree than the full update" >&2; exit 1; }
  taken=$(delta_taken "$work/delta.log" "$work/install-dev")

  awk -v d="$delta" -v p="$package" -v dt="$delta_time" -v ft="$full_time" -v m="$rss_kib" -v fm="$full_rss_kib" \
    -v taken="$taken" 'BEGIN {
    printf "delta: %d bytes   package: %d bytes   delta / package: %.3f (target <= 0.10)\n", d, p, d / p
    printf "delta update: %.2f s   full update: %.2f s   ratio: %.2f   delta path taken: %s\n", dt, ft, dt / ft, taken
    printf "updater peak memory: %.1f MiB (delta update), %.1f MiB (full update)\n", m / 1024, fm / 1024 }'
done
