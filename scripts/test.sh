#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and passes all tests: installs the packages, builds the CI preset
# (clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer, fuzz targets included), cross-builds
# everything for macOS (scripts/macos-cross.sh: arm64 and x86_64, universal programs) and runs CTest,
# whose summary closes the output. Fails when the macOS build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
macos=0
bash scripts/macos-cross.sh || macos=$?
if ((macos)); then echo "macOS cross build failed (status $macos); running the tests anyway" >&2; fi
ctest --preset ci
exit "$macos"
