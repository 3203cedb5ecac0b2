#!/usr/bin/env bash
# Installation benchmark: extraction and backup copy against their peer commands.
#   bench/run_install_bench.sh [BUILD_DIR]   (default: build)
# Generates a 256 MiB release (many small files, a few large ones, mixed compressibility), packs
# it as .tar.zst, then measures in one run:
#   extract_package vs `zstd -dc` piped into the same tar command, into an empty directory and over
#   an installed tree (target: ratio <= 1.05), with the updater's own peak memory (< 16 MiB);
#   copy_dir_recursive vs `cp -a` (target: ratio <= 1.0).
set -eu  # no pipefail: `yes | head` ends yes with SIGPIPE on purpose

build=${1:-build}
worker="$build/bench/bench_install"
[[ -x $worker ]] || { echo "build $worker first (ninja -C $build bench_install)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dm-install-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
best_of() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { echo "scale=3; $1 / $2" | bc; }

generate_release() {
  local top="$work/src/release"
  mkdir -p "$top"
  # 6000 small files (~16 KiB average) in 60 directories: half text-like, half random.
  for d in $(seq 1 60); do
    mkdir -p "$top/Duskmere.app/Contents/Resources/d$d"
    for f in $(seq 1 100); do
      local size=$(( (RANDOM % 32 + 1) * 1024 ))
      if [[ $((f % 2)) -eq 1 ]]; then
        head -c "$size" /dev/urandom > "$top/Duskmere.app/Contents/Resources/d$d/r$f.bin"
      else
        yes "duskmere resource line $d $f" | head -c "$size" > "$top/Duskmere.app/Contents/Resources/d$d/t$f.txt"
      fi
    done
  done
  local small_mib=$(( $(du -sm "$top" | cut -f1) ))
  local rest=$(( 256 - small_mib ))
  local quarter=$(( rest / 4 ))
  mkdir -p "$top/Duskmere.app/Contents/MacOS"
  head -c "$((quarter * 2))M" /dev/urandom > "$top/Duskmere.app/Contents/Resources/big-random.pak"
  yes "level geometry block" | head -c "${quarter}M" > "$top/Duskmere.app/Contents/Resources/big-text.pak"
  head -c "${quarter}M" /dev/zero > "$top/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 755 "$top/Duskmere.app/Contents/MacOS/Duskmere"
}

echo "generating 256 MiB release in $work ..."
generate_release
echo "release: $(du -sh "$work/src/release" | cut -f1), $(find "$work/src/release" -type f | wc -l) files"
tar -cf "$work/release.tar" -C "$work/src" release
zstd -q -T0 -3 "$work/release.tar" -o "$work/release.tar.zst"
rm "$work/release.tar"
echo "package: $(du -h "$work/release.tar.zst" | cut -f1)"
sync

runs=3
peer_extract() {  # dest
  local t0; t0=$(now)
  zstd -q -dc "$work/release.tar.zst" | tar -xf - -b 256 -C "$1" --strip-components=1 --xattrs
  elapsed "$t0"
}
measure_extract() {  # label, prepare-function
  local label=$1 prepare=$2 ours=() peer=() max_rss=0
  for _ in $(seq $runs); do
    rm -rf "$work/dest"; $prepare; sync
    peer+=("$(peer_extract "$work/dest")")
    rm -rf "$work/dest"; $prepare; sync
    local o; o=$("$worker" extract "$work/release.tar.zst" "$work/dest")
    ours+=("$(sed 's/seconds=\([0-9.]*\).*/\1/' <<<"$o")")
    local r; r=$(sed 's/.*maxrss_kib=//' <<<"$o")
    if (( r > max_rss )); then max_rss=$r; fi
  done
  local bo bp; bo=$(best_of "${ours[@]}"); bp=$(best_of "${peer[@]}")
  printf '%-28s ours %6.3fs  zstd|tar %6.3fs  ratio %s (target <= 1.05)  peak RSS %d KiB (target < 16384)\n' \
    "$label" "$bo" "$bp" "$(ratio "$bo" "$bp")" "$max_rss"
}

prepare_empty() { mkdir -p "$work/dest"; }
prepare_installed() {
  mkdir -p "$work/dest"
  tar -xf <(zstd -q -dc "$work/release.tar.zst") -C "$work/dest" --strip-components=1
}

measure_extract "extract into empty dir" prepare_empty
measure_extract "extract over installed tree" prepare_installed

rm -rf "$work/dest"; prepare_installed
ours=(); peer=()
for _ in $(seq $runs); do
  rm -rf "$work/copy"; sync
  t0=$(now); cp -a "$work/dest" "$work/copy"; peer+=("$(elapsed "$t0")")
  rm -rf "$work/copy"; sync
  o=$("$worker" copy "$work/dest" "$work/copy")
  ours+=("$(sed 's/seconds=\([0-9.]*\).*/\1/' <<<"$o")")
done
bo=$(best_of "${ours[@]}"); bp=$(best_of "${peer[@]}")
printf '%-28s ours %6.3fs  cp -a    %6.3fs  ratio %s (target <= 1.00)\n' "backup copy" "$bo" "$bp" "$(ratio "$bo" "$bp")"
