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

random_file() { head -c "$2" /dev/urandom > "$1"; }  # path bytes
# Overwrites 4 KiB of `file` at each given KiB offset with new random bytes.
edit_file() { # file offset_kib...
  local file=$1 at
  shift
  for at in "$@"; do dd if=/dev/urandom of="$file" bs=1024 count=4 seek="$at" conv=notrunc status=none; done
}

# Release 1 of about SIZE MiB: a large file of a quarter of it, the rest in 4 MiB packs.
make_release_1() { # dir size_mib
  local dir=$1 mib=$2 i
  local res="$dir/Duskmere.app/Contents/Resources"
  mkdir -p "$dir/Duskmere.app/Contents/MacOS" "$res/data"
  printf '#!/bin/sh\nexit 0\n' > "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  echo 1.0.0 > "$res/version.txt"
  random_file "$res/world.pak" $((mib * 1024 * 1024 / 4))
  for ((i = 0; i < mib * 3 / 16; i++)); do random_file "$res/data/pack$i.bin" $((4 * 1024 * 1024)); done
}

# Release 2: about 4% of the packs replaced, a 1 MiB file added, three packs and the large file
# edited in a few places (4 KiB each).
make_release_2() { # release_1_dir dir size_mib
  local dir=$2 mib=$3 i
  local res="$dir/Duskmere.app/Contents/Resources"
  cp -a "$1" "$dir"
  echo 2.0.0 > "$res/version.txt"
  local replaced=$(((mib * 4 / 100 + 3) / 4))
  for ((i = 0; i < replaced; i++)); do random_file "$res/data/pack$i.bin" $((4 * 1024 * 1024)); done
  random_file "$res/data/harbour.pak" $((1024 * 1024))
  for ((i = replaced; i < replaced + 3; i++)); do edit_file "$res/data/pack$i.bin" 0 1500 4000; done
  local kib=$((mib * 1024 / 4))
  edit_file "$res/world.pak" 16 $((kib / 3)) $((kib / 2)) $((kib - 64))
}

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

publish() { # client version channel out_dir [publisher options...]
  local client=$1 version=$2 channel=$3 out=$4
  shift 4
  "$build_dir/dm-publish" --client-dir "$client" --out-dir "$out" --version "$version" --channel "$channel" "$@"
}
updater() { # channel install_dir [options...]: update --no-launch
  local channel=$1 install=$2
  shift 2
  http_proxy=$proxy "$@" "$build_dir/dm-updater-test" --cli --channel "$channel" --install-dir "$install" \
    update --no-launch
}
version_of() { cat "$1/Duskmere.app/Contents/Resources/version.txt"; }

for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB release, about 5% changed"
  rm -rf "${work:?}/host/"* "$work/rel1" "$work/client-"* "$work/install-"*
  make_release_1 "$work/client-1" "$mib"
  make_release_2 "$work/client-1" "$work/client-2" "$mib"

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
  taken=no
  if grep -q 'Delta update ' "$work/delta.log" "$work/install-dev/updater.log" 2>/dev/null; then taken=yes; fi
  if grep -q 'Delta update not usable' "$work/delta.log" "$work/install-dev/updater.log" 2>/dev/null; then
    taken="no (fell back: $(grep -h -m1 -o 'Delta update not usable.*' "$work/delta.log" | head -n 1))"
  fi

  awk -v d="$delta" -v p="$package" -v dt="$delta_time" -v ft="$full_time" -v m="$rss_kib" -v fm="$full_rss_kib" \
    -v taken="$taken" 'BEGIN {
    printf "delta: %d bytes   package: %d bytes   delta / package: %.3f (target <= 0.10)\n", d, p, d / p
    printf "delta update: %.2f s   full update: %.2f s   ratio: %.2f   delta path taken: %s\n", dt, ft, dt / ft, taken
    printf "updater peak memory: %.1f MiB (delta update), %.1f MiB (full update)\n", m / 1024, fm / 1024 }'
done
