#!/usr/bin/env bash
# Sets up, builds and runs the main job: two nights with history over a loop-mounted source volume.
# Builds only the command line program (the demo runs nothing else), not the tests nor the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target pallaston-cli
exec bash scripts/demo-run.sh build/pallaston-cli
