#!/usr/bin/env bash
# What an update costs against what it changed, each figure against another measured in the same run.
# Per size, three releases of random data (bench/lib.sh's make_release): 1.0.0, then 1.0.1 and 1.0.2
# each with about 5% changed. Each installation is in the steady state before its measured update:
# it reached 1.0.1 through an update from 1.0.0 (so .backup holds 1.0.0) and was confirmed, as the
# client does when it starts. Then, one after the other, each run once (no warm-up; the updater's
# own flushes are part of its work):
#  1. the full update 1.0.1 -> 1.0.2 (channel int, published without deltas) against the disk's
#     limit for the bytes it must write: dd conv=fsync of the package, the installed tree (the
#     backup) and the new tree, each once, on the same file system (target <= 1.6x);
#  2. the delta update 1.0.1 -> 1.0.2 (channel dev, each release published --delta-from the one
#     before) against that full update (target <= 0.25x); both must end with the same tree;
#  3. for every size after the first, the delta update of the first size's releases grown to this
#     size by data no release changes (channel ptr): the same files changed by the same bytes, in a
#     larger installation, against the first size's delta update: the cost of an update follows
#     what changed, not the installation's size (target <= 1.3x for 4x the size);
#  4. each update's peak heap (RssAnon) and peak mapped file pages (RssFile), sampled from
#     /proc/PID/status every 10 ms, with the kernel's peak RSS (VmHWM) (target heap <= 32 MiB).
# Usage: bench/run_cost_bench.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build 256 1024)
#   KEEP_WORK=1 keeps the work directory. The 1 GiB run needs about 20 GiB free under ${TMPDIR:-/tmp}.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_begin dm-cost-bench "256 1024" "$@"

# Free space for the largest size, checked up front: per channel two published releases with their
# content store and an installation with its backup, then the disk limit's files (about 20x the size).
largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n 1)
need_mib=$((largest * 20))
free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if ((free_mib < need_mib)); then
  echo "needs about $need_mib MiB free under ${TMPDIR:-/tmp} for the $largest MiB run, has $free_mib MiB" >&2
  exit 1
fi

# shellcheck disable=SC2119  # the host needs no options
start_update_host

mkfifo "$work/tick"
exec {tick}<> "$work/tick" # never written: `read -t` on it sleeps without starting a process

# Runs the channel's installation's `update --no-launch` once, timed, its output in LOG, while the
# script samples its memory every 10 ms; sets seconds, heap_kib (peak RssAnon), file_kib (peak
# RssFile) and hwm_kib (the kernel's peak RSS, as of the last sample).
measured_update() { # channel install_dir log
  local t0 t1 pid rc=0 key value _ state
  heap_kib=0 file_kib=0 hwm_kib=0
  t0=$(now)
  updater "$1" "$2" exec > "$3" 2>&1 & # exec: the background job is the updater itself
  pid=$!
  while :; do
    state=""
    { while read -r key value _; do
      case $key in
        State:) state=$value ;;
        RssAnon:) heap_kib=$((value > heap_kib ? value : heap_kib)) ;;
        RssFile:) file_kib=$((value > file_kib ? value : file_kib)) ;;
        VmHWM:) hwm_kib=$value ;;
      esac
    done < "/proc/$pid/status"; } 2> /dev/null || break
    [ "$state" = Z ] && break # exited, not yet waited for
    read -r -t 0.01 -u "$tick" _ || true
  done
  wait "$pid" || rc=$?
  t1=$(now)
  seconds=$(elapsed "$t0" "$t1")
  ((rc == 0)) || { cat "$3" >&2; exit 1; }
}

print_memory() { # what
  awk -v h="$heap_kib" -v f="$file_kib" -v m="$hwm_kib" -v what="$1" 'BEGIN {
    printf "peak heap: %.1f MiB   peak mapped file pages: %.1f MiB   (%s; target heap <= 32 MiB; peak RSS %.1f MiB)\n",
      h / 1024, f / 1024, what, m / 1024 }'
}

# Publishes a release of the client tree on the channel, with a delta from the given version if any;
# the channel keeps the last two releases, as a studio would (it halves the disk the run needs).
release() { # channel client version [delta_from_version]
  publish "$2" "$3" "$1" "$work/host/$1" ${4:+--delta-from "$4"} > /dev/null
  "$build_dir/dm-publish" prune --out-dir "$work/host/$1" --keep 2 > /dev/null
}
update_and_confirm() { # channel
  updater "$1" "$work/install-$1" > "$work/setup-$1.log" 2>&1 || { cat "$work/setup-$1.log" >&2; exit 1; }
  "$build_dir/dm-updater-test" -q --cli --channel "$1" --install-dir "$work/install-$1" confirm > /dev/null
}

# The channel's installation in the steady state: 1.0.0 installed, updated to 1.0.1, each confirmed;
# then 1.0.2 published. A delta channel publishes each release with a delta from the one before.
steady_installation() { # channel client_0 client_1 client_2 [delta]
  local channel=$1 delta=${5:-}
  release "$channel" "$2" 1.0.0
  update_and_confirm "$channel"
  release "$channel" "$3" 1.0.1 ${delta:+1.0.0}
  update_and_confirm "$channel"
  release "$channel" "$4" 1.0.2 ${delta:+1.0.1}
}

# The disk's limit: dd conv=fsync writing files of the given byte counts one after the other, in
# the work directory (the installations' file system); prints the seconds of the three together.
disk_limit() { # bytes...
  local t0 t1 bytes i=0
  mkdir -p "$work/dd"
  t0=$(now)
  for bytes in "$@"; do
    dd if=/dev/zero of="$work/dd/$((i++))" bs=1M count="$bytes" iflag=count_bytes conv=fsync status=none
  done
  t1=$(now)
  rm -rf "$work/dd"
  elapsed "$t0" "$t1"
}

tree_bytes() { du -sb "$1" | cut -f1; }

base_mib=${sizes[0]}
base_delta_time=""
for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB installation, 1.0.1 -> 1.0.2, about 5% changed"
  rm -rf "${work:?}/host" "$work/client-"* "$work/install-"*
  make_release "$work/client-0" "$mib"
  make_changed_release "$work/client-0" "$work/client-1" 1.0.1 "$mib"
  make_changed_release "$work/client-1" "$work/client-2" 1.0.2 "$mib"
  steady_installation int "$work/client-"{0,1,2}
  steady_installation dev "$work/client-"{0,1,2} delta
  scaled=""
  if ((mib != base_mib)); then # the first size's releases with untouched data added: the same change
    scaled=yes
    make_release "$work/client-s0" "$base_mib"
    add_untouched_data "$work/client-s0" $((mib - base_mib))
    make_changed_release "$work/client-s0" "$work/client-s1" 1.0.1 "$base_mib"
    make_changed_release "$work/client-s1" "$work/client-s2" 1.0.2 "$base_mib"
    steady_installation ptr "$work/client-s"{0,1,2} delta
  fi
  package=$(stat -c %s "$work/host/int/duskmere-1.0.2-macos-universal.tar.zst")
  installed=$(tree_bytes "$work/client-1")
  new=$(tree_bytes "$work/client-2")
  rm -rf "$work/client-"*
  sync

  # 1. The full update against writing its bytes once, flushed.
  limit=$(disk_limit "$package" "$installed" "$new")
  sync
  measured_update int "$work/install-int" "$work/full.log"
  full_time=$seconds
  awk -v u="$full_time" -v l="$limit" -v p="$package" -v i="$installed" -v n="$new" 'BEGIN {
    printf "full update: %.2f s   disk limit: %.2f s   ratio: %.2f (target <= 1.6)\n", u, l, u / l
    printf "disk limit: dd conv=fsync of %.0f MiB package + %.0f MiB backup + %.0f MiB new tree\n",
      p / 1048576, i / 1048576, n / 1048576 }'
  print_memory "full update"

  # 2. The delta update of the same release against the full update.
  sync
  measured_update dev "$work/install-dev" "$work/delta.log"
  delta_time=$seconds
  [ "$mib" = "$base_mib" ] && base_delta_time=$delta_time
  for channel in dev int; do
    [ "$(version_of "$work/install-$channel")" = 1.0.2 ] || { echo "the $channel update failed" >&2; exit 1; }
  done
  diff -r "$work/install-dev/Duskmere.app" "$work/install-int/Duskmere.app" > /dev/null ||
    { echo "the delta update left another tree than the full update" >&2; exit 1; }
  awk -v d="$delta_time" -v f="$full_time" -v taken="$(delta_taken "$work/delta.log" "$work/install-dev")" 'BEGIN {
    printf "delta update: %.2f s   full update: %.2f s   ratio: %.2f (target <= 0.25)   delta path taken: %s\n",
      d, f, d / f, taken }'
  print_memory "delta update"

  # 3. The same changed bytes as the first size's, in this larger installation.
  if [ -n "$scaled" ]; then
    sync
    measured_update ptr "$work/install-ptr" "$work/scaled.log"
    [ "$(version_of "$work/install-ptr")" = 1.0.2 ] || { echo "the ptr update failed" >&2; exit 1; }
    awk -v s="$seconds" -v b="$base_delta_time" -v m="$mib" -v bm="$base_mib" \
      -v taken="$(delta_taken "$work/scaled.log" "$work/install-ptr")" 'BEGIN {
      printf "delta update with the change of the %d MiB release: %.2f s   delta path taken: %s\n", bm, s, taken
      printf "delta update %d MiB / %d MiB with the same change: %.2f (target <= 1.3)\n", m, bm, s / b }'
    print_memory "delta update with the change of the $base_mib MiB release"
  fi
done
