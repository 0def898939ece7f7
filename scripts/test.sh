#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and passes all tests: installs the packages, builds the CI preset
# (clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer, fuzz targets included) and the dev
# preset (g++, every target, so that a warning only g++ gives fails here too), cross-builds
# everything for macOS (scripts/macos-cross.sh: arm64 and x86_64, universal programs) and runs CTest,
# whose summary closes the output. Fails when the macOS build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The macOS toolchain and dependencies (built once, then cached) are prepared while the Linux build runs:
# their downloads, configure steps and table generation leave a core idle that the other build takes.
# Their output goes to a log; macos-cross.sh asks for them again, which answers from the cache at once or,
# after a failure here, repeats the build and stops with its message.
mkdir -p build
bash scripts/macos-deps.sh >build/macos-deps.log 2>&1 &
deps_pid=$!
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
# g++ warns where clang does not (and the other way round); warnings are errors with both. This build
# runs while the dependencies above are still being prepared, in the time their last steps leave idle.
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
wait "$deps_pid" || echo "macOS dependencies failed in the background (build/macos-deps.log); trying again" >&2
macos=0
bash scripts/macos-cross.sh || macos=$?
if ((macos)); then echo "macOS cross build failed (status $macos); running the tests anyway" >&2; fi
ctest --preset ci
exit "$macos"
