#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the sanitizer build and a short fuzzing pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh
# Objects compiled in another checkout beside this one are reused (paths are taken relative to here).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1

summary=()
run_ctest() { # build-dir label
  local log="$1/ctest.log" rc=0
  ctest --test-dir "$1" --output-on-failure --timeout 900 2>&1 | tee "$log" || rc=$?
  summary+=("$2: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
  return $rc
}

status=0

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
run_ctest build "tests" || status=1

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALLASTON_SANITIZE=ON -DPALLASTON_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build-asan "sanitizer tests" || status=1

echo "== fuzzing (bounded)"
fuzz_status=0
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALLASTON_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs"
  for f in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=$(mktemp -d)
    seeds="$root/tests/fuzz/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
    if "$f" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"build-fuzz/$name.log" 2>&1; then
      echo "$name: ok"
    else
      echo "$name: FAILED"; tail -n 40 "build-fuzz/$name.log"; fuzz_status=1
    fi
    rm -rf "$corpus"
  done
fi
[ $fuzz_status -eq 0 ] || status=1
summary+=("fuzzing: $([ $fuzz_status -eq 0 ] && echo ok || echo FAILED)")

echo "== summary"
printf '%s\n' "${summary[@]}"
# One closing line over both test runs.
passed=0; failed=0
for log in build/ctest.log build-asan/ctest.log; do
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1) || true
  [ -n "$line" ] || { failed=$((failed + 1)); continue; }
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
done
echo "$passed passed, $failed failed"
exit $status
