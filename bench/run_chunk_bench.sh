#!/usr/bin/env bash
# What an update fetches from any installed release, against what it physically must. A release
# history (bench/chunk_history.sh, from SEED): release 0, a game tree of about SIZE MiB (packs of
# 8-48 MiB of incompressible data, media banks, configuration texts, 200 small files, links, empty
# directories), then ten releases of about 3% changed each (blocks rewritten in packs, bytes inserted
# in the middle of a pack, files replaced, added, deleted; a mode and a link). Each release is
# published with dm-publish's defaults into one channel directory (no prune), --delta-from the
# release before, and installed with the updater into an installation of its own. Then:
#  1. for N = 1..10, the installation of release 10-N is updated to release 10 through the loopback
#     host, and the bytes the host sent for it (everything: manifest, list, delta, package, store
#     objects) are set against the physical limit: per file of release 10 that differs from the same
#     path in release 10-N, `zstd -19 --long=31 --patch-from=OLD NEW`, `zstd -19` for a file new at
#     its path, summed (target <= 1.1x); the way the updater took (delta, chunks, package, as the
#     requests show); each result must be release 10's tree exactly (bytes, modes, links);
#  2. the bytes the channel directory holds against its packages alone;
#  3. the peak disk use of the installation (.backup and .staging included, du -sb every 20 ms)
#     during the update 5 releases behind, against the installation, its backup, 1.1x the changed
#     content (the bytes of release 10's files that differ from the installed ones) and 64 MiB;
#  4. the updater's peak heap (heaptrack; else its peak RSS as an upper bound) while it updates a
#     tree of 100,000 small files and three packs 2 releases behind, against 64 MiB (its time is
#     heaptrack's too).
# Usage: bench/run_chunk_bench.sh [BUILD_DIR] [SIZE_MIB]   (default: build 128; about 5 minutes)
#   QUICK=1: a 32 MiB history and 10,000 small files (about a minute). SEED=N (default 1) picks the
#   history; MANY_FILES=N the small files of the heap measure (0: none). CHUNK_SIZE=BYTES passes --chunk-size to
#   dm-publish (when it has that option); PUBLISH_OPTIONS="..." passes any other options to every
#   publish. KEEP_WORK=1 keeps the work directory. Needs about 6 GiB free under ${TMPDIR:-/tmp}.
set -euo pipefail
umask 022

here=$(dirname "$0")
source "$here/lib.sh"
source "$here/chunk_history.sh"
bench_begin dm-chunk-bench "$([ -n "${QUICK:-}" ] && echo 32 || echo 128)" "$@"
tree_mib=${sizes[0]}
releases=10
many_files=${MANY_FILES:-$([ -n "${QUICK:-}" ] && echo 10000 || echo 100000)}
history_seed "${SEED:-1}"
jobs=$(($(nproc) < 8 ? $(nproc) : 8)) # zstd -19 --patch-from takes some hundred MiB each

# shellcheck disable=SC2206  # options are words
publish_options=(${PUBLISH_OPTIONS:-})
if [ -n "${CHUNK_SIZE:-}" ]; then
  "$build_dir/dm-publish" --help | grep -q -- '--chunk-size' ||
    { echo "dm-publish has no --chunk-size option; give its own through PUBLISH_OPTIONS" >&2; exit 1; }
  publish_options+=(--chunk-size "$CHUNK_SIZE")
fi
echo "publisher options: ${publish_options[*]:-defaults}"

mkfifo "$work/tick"
exec {tick}<> "$work/tick" # never written: `read -t` on it sleeps without starting a process

# shellcheck disable=SC2119  # the host needs no options
start_update_host
stop_host() {
  [ -n "$host_pid" ] || return 0
  kill "$host_pid"
  wait "$host_pid" || true
  host_pid=""
}
# Serves $work/host again, writing the requests it served to ACCESS_LOG when stopped.
serve() { # [access_log]
  stop_host
  launch_update_host ${1:+--access-log "$1"} || exit 1
  proxy="http://127.0.0.1:$port"
}

version() { echo "1.0.$1"; }
# Publishes release K of the client tree on the channel, with a delta from the release before.
release() { # channel client k
  publish "$2" "$(version "$3")" "$1" "$work/host/$1" ${4:+--delta-from "$(version "$4")"} \
    ${publish_options[@]+"${publish_options[@]}"} > "$work/publish-$1-$3.log"
}
# A new installation of what the channel serves, started once (confirmed, as the client does).
install_current() { # channel install_dir
  updater "$1" "$2" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
  "$build_dir/dm-updater-test" -q --cli --channel "$1" --install-dir "$2" confirm > /dev/null
}

fetched_bytes() { awk '{ n += $2 } END { print n + 0 }' "$1"; }

# The disk the installation takes (du -sb, hard links once) at its fullest while PID runs, in
# disk_peak; samples every 20 ms.
sample_disk() { # pid dir
  local b st _
  disk_peak=0
  while { read -r _ _ st _ < "/proc/$1/stat"; } 2> /dev/null && [ "$st" != Z ]; do
    b=$(du -sb "$2" 2> /dev/null | cut -f1) || true
    ((${b:-0} > disk_peak)) && disk_peak=$b
    read -r -t 0.02 -u "$tick" _ || true
  done
}

# --- The history, published and installed release by release.
t0=$(now)
make_base_release "$work/client-0" "$tree_mib"
for ((k = 1; k <= releases; k++)); do make_next_release "$work/client-$((k - 1))" "$work/client-$k" "$k"; done
t1=$(now)
echo "== release history: $tree_mib MiB tree ($(du -sb "$work/client-0" | cut -f1) bytes), $releases releases" \
  "from seed ${SEED:-1}, made in $(elapsed "$t0" "$t1") s"
t0=$(now)
for ((k = 0; k <= releases; k++)); do
  if ((k == 0)); then release dev "$work/client-0" 0; else release dev "$work/client-$k" "$k" $((k - 1)); fi
  if ((k < releases)); then install_current dev "$work/install-$((releases - k))"; fi
done
t1=$(now)
echo "published and installed $((releases + 1)) releases in $(elapsed "$t0" "$t1") s"
grep -h -E '^(No )?[Dd]elta from|^File list' "$work/publish-dev-$releases.log" || true

# --- The physical limit per N: each differing file's patch from the same path N releases before.
for ((k = 0; k <= releases; k++)); do
  (cd "$work/client-$k" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum) > "$work/sums-$k"
done
# One line per file of the last release that differs: "old_sha-new_sha old_path new_path", "-" for
# a file new at its path.
for ((n = 1; n <= releases; n++)); do
  awk -v old="$work/client-$((releases - n))" -v new="$work/client-$releases" '
    NR == FNR { sha[$2] = $1; next }
    !($2 in sha) { print "new-" $1, "-", new "/" $2; next }
    sha[$2] != $1 { print sha[$2] "-" $1, old "/" $2, new "/" $2 }' "$work/sums-$((releases - n))" \
    "$work/sums-$releases" > "$work/changed-$n"
done
# Each distinct pair once, in parallel.
t0=$(now)
# shellcheck disable=SC2016  # the script's own arguments
sort -u -k1,1 "$work/changed-"* |
  xargs -P "$jobs" -L 1 sh -c 'if [ "$1" = - ]; then s=$(zstd -q -19 -c "$2" | wc -c)
    else s=$(zstd -q -19 --long=31 --patch-from="$1" -c "$2" 2> /dev/null | wc -c); fi
    echo "$0 $s"' >> "$work/limits"
t1=$(now)
echo "physical limits (zstd -19 --long=31 --patch-from, $(wc -l < "$work/limits") pairs): $(elapsed "$t0" "$t1") s"
limit_of() { awk 'NR == FNR { size[$1] = $2; next } { n += size[$1] } END { print n + 0 }' "$work/limits" "$1"; }
changed_bytes() { cut -d' ' -f3 "$1" | xargs -r stat -c %s | awk '{ n += $1 } END { print n + 0 }'; }

# --- N behind: the update to the last release, the bytes it fetched against the limit.
echo "== updates to $(version "$releases") from N releases behind (bytes the host sent, all requests)"
disk_n=5
for ((n = 1; n <= releases; n++)); do
  install="$work/install-$n"
  before=$(du -sb "$install" | cut -f1)
  serve "$work/access-$n.log"
  t0=$(now)
  updater dev "$install" exec > "$work/update-$n.log" 2>&1 &
  pid=$!
  if ((n == disk_n)); then sample_disk "$pid" "$install"; fi
  wait "$pid" || { cat "$work/update-$n.log" >&2; echo "FAILED: the update $n behind" >&2; exit 1; }
  t1=$(now)
  stop_host
  check_tree "$install" "$work/client-$releases" "the update $n behind"
  fetched=$(fetched_bytes "$work/access-$n.log")
  limit=$(limit_of "$work/changed-$n")
  awk -v n="$n" -v f="$fetched" -v l="$limit" -v s="$(elapsed "$t0" "$t1")" -v way="$(way_taken \
    "$work/access-$n.log" "$work/update-$n.log")" 'BEGIN {
    printf "%2d behind: fetched %11.0f bytes   physical limit %10.0f bytes   ratio %6.2fx (target <= 1.1)   %5.1f s   way: %s\n",
      n, f, l, f / l, s, way }'
  if ((n == disk_n)); then
    disk_before=$before disk_installed=$(du -sb "$work/client-$((releases - n))" | cut -f1)
    disk_changed=$(changed_bytes "$work/changed-$n")
  fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$install"
done

# --- What the channel holds after all releases, against its packages alone.
hosted=$(du -sb "$work/host/dev" | cut -f1)
packages=$(cat "$work/host/dev"/duskmere-*.tar.zst | wc -c)
awk -v h="$hosted" -v p="$packages" -v r=$((releases + 1)) 'BEGIN {
  printf "hosted: %.0f bytes for %d releases (no prune)   packages alone: %.0f bytes   ratio %.2fx\n", h, r, p, h / p }'

# --- The peak disk of the update disk_n behind.
awk -v peak="$disk_peak" -v before="$disk_before" -v inst="$disk_installed" -v c="$disk_changed" -v n="$disk_n" 'BEGIN {
  target = before + inst + 1.1 * c + 64 * 1048576
  printf "peak disk of the update %d behind: %.1f MiB   target %.1f MiB = installation %.1f + its backup %.1f + 1.1 x changed %.1f + 64 (MiB)   ratio %.2f (target <= 1.0)\n",
    n, peak / 1048576, target / 1048576, before / 1048576, inst / 1048576, c / 1048576, peak / target }'

[ -n "${KEEP_WORK:-}" ] || rm -rf "$work/host/dev" "$work/client-"*

# --- The heap of an update of a tree of many files, 2 releases behind (MANY_FILES=0: none).
[ "$many_files" -gt 0 ] || exit 0
t0=$(now)
make_many_release "$work/many-0" "$many_files"
make_many_next "$work/many-0" "$work/many-1" 1
make_many_next "$work/many-1" "$work/many-2" 2
serve
release int "$work/many-0" 0
install_current int "$work/install-many"
release int "$work/many-1" 1 0
release int "$work/many-2" 2 1
t1=$(now)
echo "== $many_files small files: 3 releases made, published and the first installed in $(elapsed "$t0" "$t1") s"
measure=(/usr/bin/time -f %M -o "$work/rss-many.txt")
if command -v heaptrack > /dev/null; then measure=(heaptrack -o "$work/heap"); fi
serve "$work/access-many.log"
t0=$(now)
updater int "$work/install-many" "${measure[@]}" > "$work/update-many.log" 2>&1 ||
  { cat "$work/update-many.log" >&2; exit 1; }
t1=$(now)
stop_host
check_tree "$work/install-many" "$work/many-2" "the update of $many_files files"
if [ "${measure[0]}" = heaptrack ]; then # it counts in powers of 1000: "25.61M"
  heap=$(heaptrack_print -f "$work/heap".* 2> /dev/null | awk '/^peak heap memory consumption:/ {
    v = $5; u = substr(v, length(v)); p = index("KMG", u); if (p) v = substr(v, 1, length(v) - 1) * 1000 ^ p
    printf "peak heap (heaptrack) %.1f MiB", v / 1048576 }')
else
  heap="$(awk '{ printf "peak RSS (an upper bound of the heap) %.1f MiB", $1 / 1024 }' "$work/rss-many.txt")"
fi
echo "update of $(find "$work/many-2" -type f | wc -l) files 2 behind: $heap (target <= 64 MiB)" \
  "  fetched $(fetched_bytes "$work/access-many.log") bytes   $(elapsed "$t0" "$t1") s under ${measure[0]##*/}" \
  "  way: $(way_taken "$work/access-many.log" "$work/update-many.log")"
