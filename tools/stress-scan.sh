#!/bin/sh
# Runs the scanner and camera tests many times in a row in the sanitizer build, to show that no
# scan ever leaves a test waiting: every test has a time limit, so a hang is a failure here.
#   tools/stress-scan.sh [ROUNDS] [BUILD]      (defaults: 50 rounds, build-asan)
# Not part of `make test`: 50 rounds take a long while. Prints one line per round and a summary.
set -u
rounds=${1:-50}
build=${2:-build-asan}
cd "$(dirname "$0")/.."
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRELLE_SANITIZE=ON \
  -DQUIRELLE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null || exit 1
tests='TwainOverSane|SaneHelper|FakeTwain|ConvertScan|ScanCommand|Camera|Wia|ItemDialog|AcquireForm|Wizard'
log=$(mktemp -d)
failed=0
timeouts=0
i=1
while [ "$i" -le "$rounds" ]; do
  start=$(date +%s)
  if (cd "$build" && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -R "$tests" -j "$(nproc)" --output-on-failure) \
      >"$log/round-$i.log" 2>&1; then
    echo "round $i: passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    n=$(grep -c '\*\*\*Timeout' "$log/round-$i.log")
    timeouts=$((timeouts + n))
    echo "round $i: FAILED ($n timed out), see $log/round-$i.log"
  fi
  i=$((i + 1))
done
echo "$rounds rounds: $failed failed, $timeouts tests timed out (hung)"
[ "$failed" -eq 0 ]
