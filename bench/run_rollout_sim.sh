#!/usr/bin/env bash
# The phased-rollout simulation (bench/rollout_sim.cpp): builds it into BUILD_DIR and runs it with
# the figures the README shows; extra arguments go to the program (--installs, --phases,
# --crash-rate, --react-hour, --seed, ...).
# Usage: bench/run_rollout_sim.sh [BUILD_DIR] [options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build_dir=$1; shift; fi
ninja -C "$build_dir" rollout_sim >/dev/null
"$build_dir/bench/rollout_sim" "$@"
