#!/usr/bin/env bash
# verify and repair of an installation. Per size: a release of random data (4 MiB packs, 64 KiB and
# 1 KiB files) is published with its file list and content store and installed. Then, in the same
# run: `sha256sum` over the installed files against `verify` of the installation (best of three
# each, warm page cache; target <= 1.0: the updater hashes on both cores), three files damaged (a
# pack edited in place, a 64 KiB file deleted, a 1 KiB file cut short), `repair`, and the bytes the
# host sent for it against the compressed size of those three files in the store (target <= 1.05;
# the file list kept in the installation is not fetched again). Prints the updater's peak memory.
# Usage: bench/run_verify_bench.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build 1024)
#   KEEP_WORK=1 keeps the work directory. The 1 GiB run needs about 5 GiB free under ${TMPDIR:-/tmp}.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_begin dm-verify-bench "1024" "$@"

random_file() { head -c "$2" /dev/urandom > "$1"; } # path bytes

# A client of about SIZE MiB: 7/8 of it in 4 MiB packs, the rest in 64 KiB and 1 KiB files.
make_release() { # dir size_mib
  local dir=$1 mib=$2 i
  local res="$dir/Duskmere.app/Contents/Resources"
  mkdir -p "$dir/Duskmere.app/Contents/MacOS" "$res/packs" "$res/scripts" "$res/text"
  printf '#!/bin/sh\nexit 0\n' > "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  for ((i = 0; i < mib * 7 / 32; i++)); do random_file "$res/packs/pack$i.bin" $((4 * 1024 * 1024)); done
  for ((i = 0; i < mib * 2; i++)); do random_file "$res/scripts/script$i.lua" $((64 * 1024)); done
  for ((i = 0; i < mib * 128 / 10; i++)); do random_file "$res/text/line$i.txt" 1024; done
}

updater() { # [options...] subcommand...
  http_proxy=$proxy "$build_dir/dm-updater-test" --cli --channel dev --install-dir "$work/install" "$@"
}

sum_installed() { (cd "$work/install" && xargs -0 sha256sum < "$work/files.list"); }
verify_quietly() { updater -q verify; }

# The size of the stored copy of an installed file's content (all its chunks), as the list says.
stored_size() { # file
  zstd -q -dc "$work/host/dev/lists/1.0.0.files.json.zst" |
    python3 -c 'import json, sys; print(next(e["stored_size"] for e in json.load(sys.stdin)["entries"] if e["path"] == sys.argv[1]))' \
      "${1#"$work/install/"}"
}

for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB installation"
  rm -rf "${work:?}/host" "$work/client" "$work/install"
  make_release "$work/client" "$mib"
  "$build_dir/dm-publish" --client-dir "$work/client" --out-dir "$work/host/dev" --version 1.0.0 --channel dev \
    > /dev/null
  start_update_host --access-log "$work/access.log"
  updater update --no-launch > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
  echo '{"status": "success"}' > "$work/install/update-state.json"
  (cd "$work/client" && find . -type f -printf '%P\0') > "$work/files.list"
  files=$(tr -cd '\0' < "$work/files.list" | wc -c)

  sum_installed > /dev/null # warm the page cache for both
  sum_time=$(best_of_three sum_installed)
  verify_time=$(best_of_three verify_quietly)
  http_proxy=$proxy /usr/bin/time -f %M -o "$work/rss-verify.txt" "$build_dir/dm-updater-test" -q --cli --channel dev \
    --install-dir "$work/install" verify > /dev/null

  res="$work/install/Duskmere.app/Contents/Resources"
  damaged=("$res/packs/pack1.bin" "$res/scripts/script3.lua" "$res/text/line5.txt")
  stored=0
  for f in "${damaged[@]}"; do stored=$((stored + $(stored_size "$f"))); done
  dd if=/dev/urandom of="${damaged[0]}" bs=4096 count=1 seek=100 conv=notrunc status=none
  rm "${damaged[1]}"
  truncate -s 100 "${damaged[2]}"
  if updater -q verify > "$work/verify-damaged.txt"; then
    echo "verify did not find the damage" >&2
    exit 1
  fi
  t0=$(now)
  http_proxy=$proxy /usr/bin/time -f %M -o "$work/rss-repair.txt" "$build_dir/dm-updater-test" -q --cli --channel dev \
    --install-dir "$work/install" repair > "$work/repair.log" 2>&1 ||
    { cat "$work/repair.log" >&2; exit 1; }
  t1=$(now)
  repair_time=$(elapsed "$t0" "$t1")
  updater -q verify > /dev/null || { echo "the installation is still damaged after repair" >&2; exit 1; }

  kill "$host_pid"
  wait "$host_pid" || true
  host_pid=""
  # Everything the repair fetched: the store files (the update itself fetched none) and any list.
  fetched=$(awk '$3 ~ /^\/files\// { n += $2 } END { print n + 0 }' "$work/access.log")
  lists=$(awk '$3 ~ /^\/lists\// { n++ } END { print n + 0 }' "$work/access.log")

  awk -v st="$sum_time" -v vt="$verify_time" -v n="$files" -v f="$fetched" -v s="$stored" -v l="$lists" \
    -v rt="$repair_time" -v vm="$(tail -n 1 "$work/rss-verify.txt")" -v rm="$(tail -n 1 "$work/rss-repair.txt")" \
    'BEGIN {
    printf "verify of %d files: %.2f s   sha256sum: %.2f s   ratio: %.2f (target <= 1.0)\n", n, vt, st, vt / st
    printf "repair of 3 files: %.2f s, fetched %d bytes of store files for %d bytes stored: %.3f (target <= 1.05); list requests in all: %d\n", rt, f, s, f / s, l
    printf "updater peak memory: %.1f MiB (verify), %.1f MiB (repair)\n", vm / 1024, rm / 1024 }'
done
