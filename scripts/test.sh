#!/usr/bin/env bash
# Installs what is missing, checks formatting, builds with warnings as errors, runs every test
# (under a virtual X server for the window tests), then the parser tests under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-format.sh

BUILD_DIR=build ./scripts/build.sh -DDM_WERROR=ON
(cd build && xvfb-run -a ctest --output-on-failure -j2 --timeout 600)

cmake -S . -B build-sanitize -G Ninja -DDM_WERROR=ON -DDM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
sanitized=(state_test manifest_test logging_test)
ninja -C build-sanitize "${sanitized[@]}"
for t in "${sanitized[@]}"; do
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "build-sanitize/tests/$t" --gtest_brief=1
done
