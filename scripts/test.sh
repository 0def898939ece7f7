#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and passes all tests: installs the packages, builds the CI preset
# (clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer, fuzz targets included) and runs CTest,
# whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci
