#!/usr/bin/env bash
# Renders the main window and every dialog of the window program with sample content into
# docs/screenshots/*.png, on a virtual X display (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${1:-docs/screenshots}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pallaston-screenshots -j "${JOBS:-2}"
tool="$build/src/app/pallaston-screenshots"

mkdir -p "$out"
# -a picks a free display number; the screen is large enough for the main window at its design size.
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$tool" "$out"
