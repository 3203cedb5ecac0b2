#!/usr/bin/env bash
# Publishing a release: dm-publish writing the package, the file list and the content store (every
# file cut in chunks, each chunk compressed once; no --delta-from) into an empty channel directory,
# against what a studio would run to pack the same tree, `tar -cf - client | zstd -3 -T0` (all
# cores), its output on the same file system as the channel directory, in the same run (best of
# three each, warm page cache; target <= 1.5). Prints the publisher's peak memory
# (target <= 512 MiB) and the most it held at once under its temporary directory (target <= the
# largest file). The tree: large packs (a quarter, an eighth and a sixteenth of it), 4 MiB packs,
# and small files of 1 to 64 KiB, partly compressible text.
# Usage: bench/run_publish_bench.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build 384)
#   KEEP_WORK=1 keeps the work directory. Needs about three times SIZE free under ${TMPDIR:-/tmp}.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_begin dm-publish-bench "384" "$@"

# Text of BYTES bytes that zstd shrinks by about a quarter: base64 of random bytes, cut to size
# afterwards (a reader closing the pipe early would fail the script under pipefail).
text_file() { head -c $(($2 * 3 / 4 + 3)) /dev/urandom | base64 -w 0 > "$1" && truncate -s "$2" "$1"; } # path bytes

make_tree() { # dir size_mib
  local dir=$1 mib=$2 i
  local res="$dir/Duskmere.app/Contents/Resources"
  mkdir -p "$dir/Duskmere.app/Contents/MacOS" "$res/packs" "$res/scripts" "$res/text"
  printf '#!/bin/sh\nexit 0\n' > "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  random_file "$res/world.pak" $((mib * 1024 * 1024 / 4))
  text_file "$res/music.pak" $((mib * 1024 * 1024 / 8))
  random_file "$res/voices.pak" $((mib * 1024 * 1024 / 16))
  for ((i = 0; i < mib / 8; i++)); do
    if ((i % 2)); then text_file "$res/packs/pack$i.bin" $((4 * 1024 * 1024)); else random_file "$res/packs/pack$i.bin" $((4 * 1024 * 1024)); fi
  done
  for ((i = 0; i < mib * 4; i++)); do random_file "$res/scripts/script$i.lua" $(((i % 64 + 1) * 1024)); done
  for ((i = 0; i < mib; i++)); do text_file "$res/text/t$i.txt" $((i % 48 * 1024 + 3000)); done
}

fresh_channel() { rm -rf "${work:?}/out" "$work/tmp"; mkdir -p "$work/tmp"; }
# shellcheck disable=SC2206  # options are words
publish_options=(${PUBLISH_OPTIONS:-}) # other publisher settings to try ("--chunk-size 65536")
publish_release() {
  TMPDIR="$work/tmp" "$build_dir/dm-publish" --client-dir "$work/client" --out-dir "$work/out" --version 1.0.0 \
    --level 3 ${publish_options[@]+"${publish_options[@]}"}
}
tar_zstd() { tar -cf - -C "$work" client | zstd -q -3 -T0 -o "$work/tar.tar.zst" -f; }
# The same, its output then flushed as the publisher flushes everything it writes.
tar_zstd_flushed() { tar_zstd && sync "$work/tar.tar.zst"; }

# The most bytes under a directory while a process runs, sampled every 20 ms.
watch_space() { # dir pid out_file
  local most=0 now_bytes
  while kill -0 "$2" 2> /dev/null; do
    now_bytes=$(du -sb "$1" 2> /dev/null | cut -f1)
    [ "${now_bytes:-0}" -gt "$most" ] && most=$now_bytes
    sleep 0.02
  done
  echo "$most" > "$3"
}

for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB tree"
  rm -rf "${work:?}/client"
  make_tree "$work/client" "$mib"
  tree_bytes=$(du -sb "$work/client" | cut -f1)
  largest=$(find "$work/client" -type f -printf '%s\n' | sort -n | tail -n 1)
  files=$(find "$work/client" -type f | wc -l)
  tar -cf - -C "$work" client > /dev/null # warm the page cache for both

  tar_time=$(best_of_three tar_zstd)
  flushed_time=$(best_of_three tar_zstd_flushed)
  publish_time=$(BEST_OF_PREPARE=fresh_channel best_of_three publish_release)

  fresh_channel
  TMPDIR="$work/tmp" /usr/bin/time -f %M -o "$work/rss.txt" "$build_dir/dm-publish" --client-dir "$work/client" --out-dir "$work/out" \
    --version 1.0.0 --level 3 > "$work/publish.out" &
  publisher=$!
  watch_space "$work/tmp" "$publisher" "$work/space.txt" &
  watcher=$!
  wait "$publisher"
  wait "$watcher"
  grep '^File list' "$work/publish.out"
  store_bytes=$(du -sb "$work/out/files" | cut -f1)
  package_bytes=$(stat -c %s "$work/out/duskmere-1.0.0-macos-universal.tar.zst")

  awk -v pt="$publish_time" -v tt="$tar_time" -v ft="$flushed_time" -v n="$files" -v tb="$tree_bytes" -v big="$largest" \
    -v rss="$(tail -n 1 "$work/rss.txt")" -v tmp="$(cat "$work/space.txt")" -v sb="$store_bytes" \
    -v pb="$package_bytes" -v tz="$(stat -c %s "$work/tar.tar.zst")" 'BEGIN {
    printf "publish of %d files, %.0f MiB: %.2f s   tar -cf - | zstd -3 -T0 (output beside the channel): %.2f s   ratio: %.2f (target <= 1.5)\n", n, tb / 1048576, pt, tt, pt / tt
    printf "  against tar | zstd with its output flushed: %.2f s   ratio: %.2f\n", ft, pt / ft
    printf "package %.1f MiB (tar | zstd: %.1f MiB), content store %.1f MiB\n", pb / 1048576, tz / 1048576, sb / 1048576
    printf "publisher peak memory: %.1f MiB (target <= 512)   temporary space: %d bytes (target <= largest file, %d bytes)\n", rss / 1024, tmp, big }'
done
