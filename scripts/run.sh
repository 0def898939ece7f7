#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the release programs and runs the agent's local report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vexa-posture
./build/release/cmd/vexa-posture/vexa-posture -diagnostics
