#!/usr/bin/env bash
# Exploratory fuzzing, longer than the fixed pass of scripts/test.sh and from a fresh seed each time:
#   bash scripts/fuzz.sh [SECONDS] [FUZZER...]      (default: 600 seconds for each of the fuzzers)
# An input that makes a fuzzer fail is copied into the fuzzer's committed corpus, tests/fuzz/corpus/NAME/,
# so that scripts/test.sh replays it from then on: mend the fault, then commit the input with the mending.
# The inputs that reached new code are kept in build-fuzz/corpus/NAME/ for the next session (not committed).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
shift || true
jobs=${JOBS:-$(nproc)}

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALLASTON_FUZZ=ON >/dev/null || exit 1
cmake --build build-fuzz -j "$jobs" || exit 1

fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  for f in build-fuzz/tests/fuzz/fuzz_*; do [ -x "$f" ] && fuzzers+=("$(basename "$f")"); done
fi

status=0
for name in "${fuzzers[@]}"; do
  f="build-fuzz/tests/fuzz/$name"
  [ -x "$f" ] || { echo "fuzz: no fuzzer $name" >&2; status=2; continue; }
  seeds="$root/tests/fuzz/corpus/$name"
  work="build-fuzz/corpus/$name"
  findings="build-fuzz/findings/$name"
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "== $name: $seconds s from seed $seed"
  if "$f" -seed="$seed" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=300 \
    -artifact_prefix="$findings/" "$work" >"build-fuzz/$name.explore.log" 2>&1; then
    echo "$name: nothing found"
  else
    status=1
    tail -n 30 "build-fuzz/$name.explore.log"
    mkdir -p "$seeds"
    for input in "$findings"/*; do
      [ -f "$input" ] || continue
      kept="$seeds/found-$(sha1sum "$input" | cut -c1-16)"
      cp "$input" "$kept"
      echo "$name: FOUND a failing input, kept as ${kept#"$root"/} (seed $seed)"
    done
  fi
done
exit $status
