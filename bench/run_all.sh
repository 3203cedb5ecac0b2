#!/usr/bin/env bash
# Every benchmark in one run, then one table: download and verification (bench/run_download_bench.sh),
# extraction and backup copy (bench/run_install_bench.sh), whole updates of a 256 MiB and a 1 GiB
# release (bench/run_update_bench.sh), delta updates (bench/run_delta_bench.sh), verify and
# repair of a 1 GiB installation (bench/run_verify_bench.sh), and what updates cost against what
# they write and change (bench/run_cost_bench.sh), each against its peer measured in the same run.
#   bench/run_all.sh [BUILD_DIR]   (default: build; installs missing packages and builds the
#                                   benchmark targets first; UPDATE_SIZES_MIB="256 1024" by default)
# Needs about 20 GiB free under ${TMPDIR:-/tmp} for the 1 GiB cost bench; takes some minutes.
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir=${1:-build}
sizes=${UPDATE_SIZES_MIB:-256 1024}

./scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja >/dev/null
ninja -C "$build_dir" bench_download bench_static_server bench_install dm-updater-test dm-publish dm-update-host |
  tail -n 1

logs=$(mktemp -d "${TMPDIR:-/tmp}/dm-bench-all.XXXXXX")
trap 'rm -rf "$logs"' EXIT

run() { # name command...
  local name=$1
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.txt"
}
run download bench/run_download_bench.sh "$build_dir"
run install bench/run_install_bench.sh "$build_dir"
# shellcheck disable=SC2086  # one argument per size
run update bench/run_update_bench.sh "$build_dir" $sizes
# shellcheck disable=SC2086
run delta bench/run_delta_bench.sh "$build_dir" $sizes
run verify bench/run_verify_bench.sh "$build_dir" 1024
# shellcheck disable=SC2086
run cost bench/run_cost_bench.sh "$build_dir" $sizes

# The summary: one row per measurement, read back from what each script printed.
row() { printf '%-30s %-26s %-30s %-7s %-9s %s\n' "$@"; }
field() { # log pattern field: that field of the first line of the log matching the pattern
  awk -v p="$2" -v f="$3" '$0 ~ p { print $f; exit }' "$logs/$1.txt"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
num() { awk -v x="${1%s}" 'BEGIN { printf "%.2f", x }'; }  # "0.950", ".950" and "0.95s" alike

echo
echo "== Summary: ours against the peer tools, measured in this run"
row "measurement" "ours" "peer" "ratio" "target" "peak memory (ours / peer)"
d=download
row "download 256 MiB (loopback)" "$(field $d '^download_file:' 2) MiB/s" "curl: $(field $d '^curl -s -o:' 4) MiB/s" \
  "$(num "$(field $d '^download ratio:' 3)")" ">= 0.95" "$(field $d '^peak RSS of bench:' 5) MiB / -"
row "verify SHA-256 256 MiB" "$(field $d '^verify_file_sha256:' 2) MiB/s" "openssl: $(field $d '^openssl dgst:' 3) MiB/s" \
  "$(num "$(field $d '^verify ratio:' 3)")" ">= 0.95" "-"
for label in "extract into empty dir" "extract over installed tree"; do
  line=$(grep "^$label " "$logs/install.txt")
  # shellcheck disable=SC2086  # the words of the line
  set -- ${line#"$label"}  # ours T zstd|tar T ratio R (target <= X) peak RSS K KiB ...
  row "$label" "$(num "$2") s" "zstd -dc | tar: $(num "$4") s" "$(num "$6")" "<= 1.05" "$(mib "${12}") / -"
done
line=$(grep "^backup copy " "$logs/install.txt")
# shellcheck disable=SC2086
set -- ${line#backup copy}  # ours T cp -a T ratio R ...
row "backup copy" "$(num "$2") s" "cp -a: $(num "$5") s" "$(num "$7")" "<= 1.00" "-"
# The update bench prints, per size: "== N MiB release", "updater: U s   standard tools: P s
# ratio: R ...", "updater peak memory: M MiB ...", "standard tools peak memory: Q MiB ...".
awk '/^== [0-9]+ MiB release/ { size = $2 }
  /^updater: / { ours[size] = $2 " s"; peer[size] = $6 " s"; ratio[size] = $9; order[++n] = size }
  /^updater peak memory:/ { mem[size] = $4 " MiB" }
  /^standard tools peak memory:/ { pmem[size] = $5 " MiB" }
  END { for (i = 1; i <= n; i++) { s = order[i]
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", "update " s " MiB release", ours[s], "standard tools: " peer[s],
      ratio[s], "<= 1.0", mem[s] " / " pmem[s] } }' "$logs/update.txt"
# The delta bench prints, per size: "== N MiB release, ...", "delta: D bytes   package: P bytes
# delta / package: R ...", "delta update: T s   full update: F s   ratio: Q ...", "updater peak
# memory: M MiB (delta update), G MiB (full update)".
awk '/^== [0-9]+ MiB release/ { size = $2 }
  /^delta: / { share[size] = $10; order[++n] = size }
  /^delta update: / { ours[size] = $3 " s"; peer[size] = $7 " s"; ratio[size] = $10 }
  /^updater peak memory:/ { mem[size] = $4 " MiB"; pmem[size] = $8 " MiB" }
  END { for (i = 1; i <= n; i++) { s = order[i]
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", "delta bytes " s " MiB release", "delta / package", "", share[s],
      "<= 0.10", "-"
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", "delta update " s " MiB", ours[s], "full update: " peer[s],
      ratio[s], "< 1.0", mem[s] " / " pmem[s] } }' "$logs/delta.txt"
# The verify bench prints "verify of N files: V s   sha256sum: S s   ratio: R ...", "repair of 3
# files: T s, fetched F bytes of store files for B bytes stored: Q ...", "updater peak memory: M MiB
# (verify), G MiB (repair)".
awk '/^verify of / { ours = $5 " s"; peer = $8 " s"; ratio = $11 }
  /^repair of / { fetched = $8; stored = $14; share = $17 }
  /^updater peak memory:/ { mem = $4 " MiB"; rmem = $7 " MiB" }
  END { if (ratio == "") exit
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", "verify 1024 MiB installation", ours, "sha256sum: " peer, ratio,
      "<= 1.0", mem
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", "repair 3 files", fetched " bytes fetched", "stored: " stored " bytes",
      share, "<= 1.05", rmem }' "$logs/verify.txt"
# The cost bench prints, per size: "== N MiB installation, ...", "full update: U s   disk limit: L s
# ratio: R ...", "delta update: D s   full update: U s   ratio: Q ...", for sizes after the first
# "delta update with the change of the B MiB release: T s ..." and "delta update N MiB / B MiB with the same change:
# S ...", each measurement followed by "peak heap: H MiB   peak mapped file pages: F MiB ...".
awk '/^== [0-9]+ MiB installation/ { size = $2 }
  /^full update: / { key = "full " size; order[++n] = key; ours[key] = $3 " s"; peer[key] = "dd conv=fsync: " $7 " s"
    ratio[key] = $10; target[key] = "<= 1.6"; label[key] = "full update " size " MiB" }
  /^delta update: / { key = "delta " size; order[++n] = key; ours[key] = $3 " s"; peer[key] = "full update: " $7 " s"
    ratio[key] = $10; target[key] = "<= 0.25"; label[key] = "delta update " size " MiB, 5%"; if (base == "") base = $3 }
  /^delta update with the / { key = "same " size; order[++n] = key; ours[key] = $11 " s"; target[key] = "<= 1.3"
    peer[key] = "delta update " $8 " MiB: " base " s"; label[key] = "delta " size " MiB, " $8 " MiB change" }
  /^delta update [0-9]+ MiB \/ / { ratio[key] = $12 }
  /^peak heap: / { mem[key] = $3 " MiB heap, " $9 " MiB file" }
  END { for (i = 1; i <= n; i++) { k = order[i]
    printf "%-30s %-26s %-30s %-7s %-9s %s\n", label[k], ours[k], peer[k], ratio[k], target[k], mem[k] } }' \
  "$logs/cost.txt"
