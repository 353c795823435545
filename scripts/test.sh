#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the sanitizer build and a short fuzzing pass,
# and checks at the end that the tests left nothing behind on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
# Most tests wait on the kernel, a process or a guest: twice as many at once as there are processors keeps
# them busy. Tests that share one thing on the machine are kept apart by their locks (tests/CMakeLists.txt).
test_jobs=${TEST_JOBS:-$((2 * $(nproc)))}

# The time of each phase, printed at the end with the slowest tests, so that a slowdown is seen where it
# starts.
phases=()
phase_start=$SECONDS
phase_name=
phase() { # name of the phase that starts now (none: the last one ends)
  [ -z "$phase_name" ] || phases+=("$(printf '%-28s %5d s' "$phase_name" $((SECONDS - phase_start)))")
  phase_name=${1:-}
  phase_start=$SECONDS
}

phase setup
bash scripts/setup.sh
# Objects compiled in another checkout beside this one are reused (paths are taken relative to here).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1

summary=()
# What the tests make on the machine carries this mark, so the check at the end finds what they left
# and nothing that other programs beside this run made (see scripts/leftovers.sh).
export PALLASTON_TEST_RUN=${PALLASTON_TEST_RUN:-r$(od -An -N5 -tx1 /dev/urandom | tr -d ' \n')}
inventory=$(mktemp)
trap 'rm -f "$inventory"' EXIT
env -u PALLASTON_TEST_RUN bash scripts/leftovers.sh before "$inventory"

run_ctest() { # build-dir label [ctest options]
  local dir=$1 label=$2 log="$1/ctest.log" rc=0
  shift 2
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$test_jobs" "$@" 2>&1 | tee "$log" || rc=$?
  summary+=("$label: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
  return $rc
}

status=0

echo "== build"
phase build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
phase tests
run_ctest build "tests" || status=1

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
phase "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALLASTON_SANITIZE=ON -DPALLASTON_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "sanitizer tests"
# Without the long tests (races, guests, containers): they wait on the kernel or a guest, and the normal
# build has run them with all their tries (see tests/CMakeLists.txt).
run_ctest build-asan "sanitizer tests" -LE _long || status=1

echo "== fuzzing (the committed inputs, then a fixed number of runs from a fixed seed)"
phase fuzzing
# The same commit fuzzes the same inputs every time, however busy the machine is: no time limit decides
# how far it gets. Longer searches are scripts/fuzz.sh's; what they find is committed to the corpora.
# Runs per fuzzer: each takes about a minute or less, even on a busy machine (the cipher's key derivation and
# the settings' saves are slow in the Debug build). FUZZ_RUNS overrides them all, FUZZ_SEED the seed.
# Without -use_cmp and -use_memmem, what the code compares (random names, the clock, addresses) does not
# steer the mutations, so a seed gives the same inputs on every run.
declare -A fuzz_runs=([fuzz_decipher]=300 [fuzz_settings]=600 [fuzz_mail_message]=20000)
fuzz_status=0
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALLASTON_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs"
  for f in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    seeds="$root/tests/fuzz/corpus/$name"
    log="build-fuzz/$name.log"
    # Each committed input on its own: every one of them must pass.
    replay=ok
    if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
      "$f" -rss_limit_mb=2048 -timeout=300 "$seeds"/* >"$log" 2>&1 || replay=failed
    fi
    corpus=$(mktemp -d)
    [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
    explore=ok
    if [ $replay = ok ]; then
      "$f" -seed="${FUZZ_SEED:-1}" -runs="${FUZZ_RUNS:-${fuzz_runs[$name]:-1000}}" -use_cmp=0 -use_memmem=0 \
        -rss_limit_mb=2048 -timeout=300 -print_final_stats=0 \
        -artifact_prefix="build-fuzz/$name-" "$corpus" >>"$log" 2>&1 || explore=failed
    fi
    rm -rf "$corpus"
    if [ $replay = ok ] && [ $explore = ok ]; then
      echo "$name: ok"
    else
      if [ $replay = failed ]; then
        echo "$name: FAILED on a committed input of tests/fuzz/corpus/$name"
      else
        echo "$name: FAILED (seed ${FUZZ_SEED:-1}); the input is build-fuzz/$name-crash-* (or -timeout-, -oom-):" \
          "mend the fault and add the input to tests/fuzz/corpus/$name"
      fi
      tail -n 40 "$log"; fuzz_status=1
    fi
  done
fi
[ $fuzz_status -eq 0 ] || status=1
summary+=("fuzzing: $([ $fuzz_status -eq 0 ] && echo ok || echo FAILED)")

echo "== leftovers"
phase leftovers
if env -u PALLASTON_TEST_RUN bash scripts/leftovers.sh after "$inventory" "$PALLASTON_TEST_RUN"; then
  summary+=("leftovers: none")
else
  summary+=("leftovers: FOUND (listed above)"); status=1
fi

phase
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "-- time of each phase"
printf '%s\n' "${phases[@]}"
printf '%-28s %5d s\n' total "$SECONDS"
echo "-- the 15 slowest tests (both builds; ctest's figures, with the others running beside them)"
# The list goes whole into awk (a `head` would close the pipe early, and pipefail would end the script with
# sort's SIGPIPE).
for log in build/ctest.log build-asan/ctest.log; do
  [ -f "$log" ] || continue
  sed -n -E "s|^ *[0-9]+/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* ([0-9.]+) sec\$|\2 $(dirname "$log") \1|p" "$log"
done | sort -rn | awk 'NR <= 15 { printf "%8.1f s  %-10s %s\n", $1, $2, $3 }'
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
