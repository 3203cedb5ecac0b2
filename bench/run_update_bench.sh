#!/usr/bin/env bash
# Full `update --no-launch` of a large release from the loopback update host, against the same
# work done by standard tools back to back (curl -o, openssl dgst -sha256, cp -a of the
# installation, zstd -d, tar -x), each copy flushed to disk (sync -f) before it is relied on, as
# the updater does with its backup and the unpacked installation. Prints both times, their ratio (target <= 1.0) and the
# updater's peak resident memory (target < 32 MiB) next to that of the largest standard step.
# Usage: bench/run_update_bench.sh [BUILD_DIR] [SIZE_MIB ...]   (default: build 256; e.g. 256 1024)
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_begin dm-bench 256 "$@"

# A client tree of about SIZE MiB: mostly incompressible data plus a compressible part, like game data.
make_client() { # dir version size_mib
  local dir=$1 version=$2 mib=$3
  mkdir -p "$dir/Duskmere.app/Contents/MacOS" "$dir/Duskmere.app/Contents/Resources/data"
  printf '#!/bin/sh\nexit 0\n' > "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$dir/Duskmere.app/Contents/MacOS/Duskmere"
  echo "$version" > "$dir/Duskmere.app/Contents/Resources/version.txt"
  local chunks=$((mib / 16)) i
  for ((i = 0; i < chunks; i++)); do
    if ((i % 4 == 3)); then
      head -c $((12 * 1024 * 1024)) /dev/urandom | base64 -w 0 > "$dir/Duskmere.app/Contents/Resources/data/pack$i.bin"
    else
      head -c $((16 * 1024 * 1024)) /dev/urandom > "$dir/Duskmere.app/Contents/Resources/data/pack$i.bin"
    fi
  done
}

start_update_host

# What flushing to stable storage costs: the same update again, on a copy of the installation,
# with the time spent in fsync/syncfs summed by strace (the timed run above is not traced, so
# tracing adds nothing to its figure). The standard tools above do not flush at all.
report_flush_time() { # install_dir updater_seconds
  command -v strace > /dev/null || { echo "flushing: strace not installed, not measured"; return; }
  http_proxy=$proxy strace -f -qq -T -e trace=fsync,fdatasync,syncfs -o "$work/flush.txt" \
    "$build_dir/dm-updater-test" --quiet --cli --install-dir "$1" update --no-launch > /dev/null
  awk -v u="$2" '{ if (match($0, /<[0-9.]+>$/)) { s += substr($0, RSTART + 1, RLENGTH - 2); n++ } }
    END { printf "flushing: %.3f s in %d calls (%.1f%% of the updater'"'"'s %.2f s)\n", s, n, 100 * s / u, u }' \
    "$work/flush.txt"
}

cat > "$work/peer.sh" <<'SCRIPT'
set -e
proxy=$1 url=$2 work=$3
curl -s -o "$work/peer.tar.zst" -x "$proxy" "$url"
openssl dgst -sha256 "$work/peer.tar.zst" > /dev/null
rm -rf "$work/peer-backup"
cp -a "$work/peer" "$work/peer-backup"
sync -f "$work/peer-backup"
zstd -q -d -f "$work/peer.tar.zst" -o "$work/peer.tar"
tar -xf "$work/peer.tar" -C "$work/peer" --strip-components=1 --xattrs
sync -f "$work/peer"
SCRIPT

for mib in "${sizes[@]}"; do
  echo "== ${mib} MiB release"
  rm -rf "$work/host/dev" "$work/client-"* "$work/install" "$work/peer"
  make_client "$work/client-1" 1.0.0 "$mib"
  make_client "$work/client-2" 2.0.0 "$mib"

  # The installation being updated: release 1.0.0, already started once (not timed).
  "$build_dir/dm-publish" --client-dir "$work/client-1" --out-dir "$work/host/dev" --version 1.0.0 > /dev/null
  http_proxy=$proxy "$build_dir/dm-updater-test" --quiet --cli --install-dir "$work/install" update --no-launch \
    > /dev/null
  echo '{"status": "success"}' > "$work/install/update-state.json"
  cp -a "$work/install" "$work/peer"
  "$build_dir/dm-publish" --client-dir "$work/client-2" --out-dir "$work/host/dev" --version 2.0.0 > /dev/null
  package=$(ls "$work/host/dev"/duskmere-2.0.0-*.tar.zst)
  echo "package: $(basename "$package") ($(stat -c %s "$package") bytes)"
  sync

  # The standard tools, back to back, doing the same work: one script under /usr/bin/time, whose
  # peak memory is that of the largest step (the kernel keeps the maximum over waited-for children).
  t0=$(now)
  /usr/bin/time -f %M -o "$work/peer-rss.txt" bash "$work/peer.sh" "$proxy" \
    "http://assetdev.duskmere.test/$(basename "$package")" "$work"
  t1=$(now)
  peer=$(elapsed "$t0" "$t1")
  peer_rss_kib=$(tail -n 1 "$work/peer-rss.txt")
  rm -f "$work/peer.tar" "$work/peer.tar.zst"

  rm -rf "$work/install-traced"
  cp -a "$work/install" "$work/install-traced"
  sync

  t0=$(now)
  http_proxy=$proxy /usr/bin/time -f %M -o "$work/rss.txt" \
    "$build_dir/dm-updater-test" --quiet --cli --install-dir "$work/install" update --no-launch > /dev/null
  t1=$(now)
  updater=$(elapsed "$t0" "$t1")
  rss_kib=$(tail -n 1 "$work/rss.txt")
  [ "$(cat "$work/install/Duskmere.app/Contents/Resources/version.txt")" = "2.0.0" ] || { echo "update failed" >&2; exit 1; }

  awk -v u="$updater" -v p="$peer" -v m="$rss_kib" -v pm="$peer_rss_kib" 'BEGIN {
    printf "updater: %.2f s   standard tools: %.2f s   ratio: %.2f (target <= 1.0)\n", u, p, u / p
    printf "updater peak memory: %.1f MiB (target < 32 MiB)\n", m / 1024
    printf "standard tools peak memory: %.1f MiB (largest step)\n", pm / 1024 }'
  report_flush_time "$work/install-traced" "$updater"
done
