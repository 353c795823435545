#!/usr/bin/env bash
# Sets up, builds and runs the main job: a demo run over a loop-mounted source volume.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/pallaston-cli ]; then
  echo "demo: the headless run (pallaston-cli run) is not built yet" >&2
  exit 1
fi
exec bash scripts/demo-run.sh build/pallaston-cli
