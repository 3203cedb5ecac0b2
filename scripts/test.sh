#!/usr/bin/env bash
# Installs what is missing, checks formatting and the include layering, builds with warnings as
# errors, runs every test (under a virtual X server for the window tests), a short seeded torture
# run, then the parser tests under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-format.sh
python3 scripts/check-layers.py

BUILD_DIR=build ./scripts/build.sh -DDM_WERROR=ON
(cd build && xvfb-run -a ctest --output-on-failure -j2 --timeout 600)

# Root ignores file modes, so read-only parts of a release never bite it. Players are ordinary
# users: as root (CI), the end-to-end suites run once more as one.
E2E_USER=dmtest
E2E_SUITES=(e2e_update_test e2e_disk_space_test e2e_file_record_test e2e_maintenance_test e2e_interrupt_test
  e2e_backup_test e2e_nginx_test gui_worker_test e2e_delta_test e2e_launcher_test gui_window_test e2e_repair_test
  e2e_retype_test e2e_chunks_test)
# These find the signed variant and the fixture keys by their paths in the build and source trees,
# so they run as the user only where it can reach those trees, never from copies.
E2E_TREE_SUITES=(e2e_signed_test e2e_rollout_test)

as_e2e_user() { setpriv --reuid="$E2E_USER" --regid="$E2E_USER" --init-groups "$@"; }

run_e2e_as_user() {
  id -u "$E2E_USER" >/dev/null 2>&1 || useradd --create-home --shell /usr/sbin/nologin "$E2E_USER"
  local home work
  home=$(getent passwd "$E2E_USER" | cut -d: -f6)
  work=$(as_e2e_user mktemp -d -p "$home" e2e.XXXXXX)
  mkdir "$work/tmp" && chown "$E2E_USER:" "$work/tmp"
  local bin="$PWD/build/tests" updater="$PWD/build/dm-updater-test" suites=()
  # A suite named here and not built is a mistake in this list, not a suite to pass over.
  for t in "${E2E_SUITES[@]}" "${E2E_TREE_SUITES[@]}"; do
    [[ -x "$bin/$t" ]] || { echo "end-to-end suite $t is not in $bin" >&2; return 1; }
  done
  suites=("${E2E_SUITES[@]}")
  # The suites start the updater by its path in the build tree; when the user cannot reach that
  # tree (a clone under /root), the suites and the updater are copied to where it can.
  if ! as_e2e_user test -x "$updater" -a -x "$bin/${suites[0]}"; then
    echo "build tree not reachable by $E2E_USER; running copies from $work/bin"
    mkdir "$work/bin"
    for t in "${suites[@]}"; do cp "$bin/$t" "$work/bin/"; done
    cp "$updater" "$work/bin/"
    chown -R "$E2E_USER:" "$work/bin"
    bin="$work/bin" updater="$work/bin/dm-updater-test"
    echo "not run as $E2E_USER (they need the build tree): ${E2E_TREE_SUITES[*]}"
  elif as_e2e_user test -r "$PWD/tests/fixtures/signing/current.pem"; then
    suites+=("${E2E_TREE_SUITES[@]}")
  fi
  local failed=()
  for t in "${suites[@]}"; do
    echo "== $t as $E2E_USER"
    (cd "$work" && as_e2e_user env -i PATH="$PATH" LANG=C.UTF-8 HOME="$work" TMPDIR="$work/tmp" \
      DM_TEST_UPDATER="$updater" DM_TEST_ARTIFACTS="$work/artifacts" "$bin/$t" --gtest_brief=1) || failed+=("$t")
  done
  rm -rf "$work"
  if ((${#failed[@]} > 0)); then
    echo "failed as $E2E_USER: ${failed[*]}" >&2
    return 1
  fi
}

if [[ $(id -u) -eq 0 ]]; then run_e2e_as_user; fi

# Kills, full disks (as root) and damaged installations against the real binaries, with a fixed
# seed (kills are timed, so a seed does not replay exactly). Its summary is printed; a broken
# invariant exits non-zero and keeps its evidence under $TMPDIR.
TORTURE_SEED=1 bench/torture.sh build 100

cmake -S . -B build-sanitize -G Ninja -DDM_WERROR=ON -DDM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
sanitized=(state_test manifest_test logging_test)
ninja -C build-sanitize "${sanitized[@]}"
for t in "${sanitized[@]}"; do
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "build-sanitize/tests/$t" --gtest_brief=1
done
