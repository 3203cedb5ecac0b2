#!/usr/bin/env bash
# The updater's peak heap while it updates a tree of many small files and three packs 2 releases
# behind (the chunk way), measured with heaptrack; the top allocators at the peak follow. The heap
# measure of bench/run_chunk_bench.sh alone, so a change to the heap can be measured in a minute or two.
# Usage: bench/run_heap_bench.sh [BUILD_DIR]   MANY_FILES=N (default 100000), SEED=N (default 1).
#   HEAP_CACHE=DIR keeps the releases, the channel and the first installation in DIR and uses them
#   again on the next run (remove it after changing the publisher or the installation's format).
#   TOP=N allocators to show (default 12). KEEP_WORK=1 keeps the work directory.
set -euo pipefail
umask 022

here=$(dirname "$0")
source "$here/lib.sh"
source "$here/chunk_history.sh"
bench_begin dm-heap-bench 0 "$@"
command -v heaptrack > /dev/null || { echo "heaptrack is not installed" >&2; exit 1; }
many_files=${MANY_FILES:-100000}
history_seed "${SEED:-1}"
cache=${HEAP_CACHE:-$work/cache}
version() { echo "1.0.$1"; }

start_update_host
serve() { # [access_log]
  [ -z "$host_pid" ] || { kill "$host_pid"; wait "$host_pid" || true; host_pid=""; }
  launch_update_host ${1:+--access-log "$1"} || exit 1
  proxy="http://127.0.0.1:$port"
}

if [ ! -e "$cache/ready" ]; then
  rm -rf "$cache"
  mkdir -p "$cache"
  t0=$(now)
  make_many_release "$cache/many-0" "$many_files"
  make_many_next "$cache/many-0" "$cache/many-1" 1
  make_many_next "$cache/many-1" "$cache/many-2" 2
  publish "$cache/many-0" "$(version 0)" int "$cache/host/int" > "$cache/publish-0.log"
  rm -rf "$work/host" && ln -s "$cache/host" "$work/host"
  serve
  updater int "$cache/install" > "$cache/install.log" 2>&1 || { cat "$cache/install.log" >&2; exit 1; }
  "$build_dir/dm-updater-test" -q --cli --channel int --install-dir "$cache/install" confirm > /dev/null
  publish "$cache/many-1" "$(version 1)" int "$cache/host/int" --delta-from "$(version 0)" > "$cache/publish-1.log"
  publish "$cache/many-2" "$(version 2)" int "$cache/host/int" --delta-from "$(version 1)" > "$cache/publish-2.log"
  touch "$cache/ready"
  echo "== $many_files small files: 3 releases made, published and the first installed in $(elapsed "$t0" "$(now)") s"
fi
rm -rf "$work/host" && ln -s "$cache/host" "$work/host"
cp -a "$cache/install" "$work/install"
serve "$work/access.log"
t0=$(now)
updater int "$work/install" heaptrack -o "$work/heap" > "$work/update.log" 2>&1 ||
  { cat "$work/update.log" >&2; exit 1; }
t1=$(now)
kill "$host_pid"; wait "$host_pid" || true; host_pid="" # it writes the access log as it stops
diff -rq --no-dereference "$cache/many-2/Duskmere.app" "$work/install/Duskmere.app" > /dev/null ||
  { echo "FAILED: the update left another tree than the release's" >&2; exit 1; }
heaptrack_print -f "$work/heap".* -p 0 -a 0 -T 0 -l 0 --flamegraph-cost-type peak -F "$work/stacks.txt" \
  2> /dev/null > "$work/heap.txt" || true
way=$(awk '$3 ~ /^\/deltas\// { print "delta"; exit } $3 ~ /^\/files\// { print "chunks"; exit }
  $3 ~ /\.tar\.zst$/ { print "package"; exit }' "$work/access.log")
# heaptrack counts in powers of 1000: "25.61M"
heap=$(awk '/^peak heap memory consumption:/ { v = $5; u = substr(v, length(v)); p = index("KMG", u)
  if (p) v = substr(v, 1, length(v) - 1) * 1000 ^ p; printf "%.1f MiB", v / 1048576 }' "$work/heap.txt")
echo "update of $many_files files 2 behind: peak heap $heap (target <= 64 MiB)   $(elapsed "$t0" "$t1") s" \
  "under heaptrack   way: ${way:-nothing}"
# What the heap held at its peak, by the innermost DEPTH functions of the project that allocated it.
echo "held at the peak, by where (innermost first):"
awk -v depth="${DEPTH:-3}" '{
    cost = $NF; sub(/ [0-9]+$/, ""); n = split($0, frames, ";"); key = ""; k = 0
    for (i = n; i >= 1 && k < depth; i--) {
      if (frames[i] !~ /\((\/[^)]*\/)?[a-z_0-9]+\.(cpp|hpp)\)$/ || frames[i] ~ /\(dl-|rtld/) continue
      f = frames[i]; sub(/ *\([^(]*\)$/, "", f); key = key (k ? " < " : "") f; k++
    }
    held[k ? key : "(outside the project)"] += cost
  }
  END { for (key in held) if (held[key] >= 262144) printf "%8.1f MiB  %s\n", held[key] / 1048576, key }' \
  "$work/stacks.txt" | sort -rn | head -n "${TOP:-15}"
