#!/bin/sh
# Builds the fuzz targets with clang and runs each for the given number of seconds (default 60).
# New inputs collect in build-fuzz/corpus-*; the seeds here are only read.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DDM_FUZZ=ON -DDM_BUILD_TESTS=OFF
ninja -C "$build" -j2 fuzz_state fuzz_manifest fuzz_tar
for target in state manifest tar; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 "$corpus" "$root/fuzz/seeds/$target"
done
