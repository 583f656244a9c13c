#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the project's jobs:
#   demo   the main job on a built-in clip (installs only what that needs);
#   test   every test: a plain build, a build with AddressSanitizer and UndefinedBehaviorSanitizer,
#          the harness-driven tests under valgrind, the threads test under ThreadSanitizer, and
#          the fuzz target for FUZZ_SECONDS (60 by default); one summary line per stage and a
#          total, with the stage's log shown when it fails;
#   bench  the benchmarks, with ratios;
#   studio the designer page (WebAssembly core, page and plotting library), served by
#          vornel studio on 127.0.0.1 until Ctrl-C.
# Missing Debian packages are installed when run as root; otherwise the script says which to
# install.
set -eu
cd "$(dirname "$0")/.."

DEMO_PACKAGES="cmake make g++ pkg-config libpng-dev libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libavutil-dev"
# The designer page: emscripten for the WebAssembly core, npm (from nodejs) for its plotting
# library; its tests drive Debian's chromium through chromedriver with Debian's Selenium.
STUDIO_PACKAGES="$DEMO_PACKAGES emscripten nodejs"
TEST_PACKAGES="$STUDIO_PACKAGES locales-all chromium chromium-driver python3-selenium ffmpeg libgtest-dev libgmock-dev libtinyxml2-dev frei0r-plugins-dev python3-mlt valgrind clang-14 libclang-rt-14-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav libobs-dev obs-plugins obs-studio xvfb shotcut xdotool x11-apps python3-yaml groff-base zsh slurm-wlm munge parallel python3-dev pybind11-dev python3-numpy python3-av python3-opencv lintian"
BENCH_PACKAGES="$TEST_PACKAGES libbenchmark-dev python3 bc time"
JOBS=$(nproc 2>/dev/null || echo 2)
LOGS=build-logs
# Called from make: keep the outer make's flags away from the build's own make.
unset MAKEFLAGS MFLAGS MAKELEVEL

ensure_packages() {  # the packages
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "installing Debian packages:$missing"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
  else
    echo "missing Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install -y$missing" >&2
    exit 1
  fi
}

configure_and_build() {  # build-dir, then cmake options
  dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# Runs one stage of the tests with its output in a log; prints one line: the stage's name, what
# the summary function found in the log, and the time. A failing stage shows the end of its
# log and stops the run.
TOTAL_START=$(date +%s)
STAGES=0
stage() {  # name, summary function, then the command
  name=$1
  summary=$2
  shift 2
  log="$LOGS/$(echo "$name" | tr ' /+' '___').log"
  start=$(date +%s)
  if "$@" >"$log" 2>&1; then
    STAGES=$((STAGES + 1))
    printf '%-48s %s (%ss)\n' "$name" "$($summary "$log")" "$(($(date +%s) - start))"
  else
    printf '%-48s FAILED (%ss); the end of %s:\n' "$name" "$(($(date +%s) - start))" "$log"
    tail -n 80 "$log"
    exit 1
  fi
}

ctest_summary() { grep -E "tests passed" "$1" | tail -n 1 | sed 's/.*out of \([0-9]*\)$/\1 tests passed/'; }
thread_summary() {  # the threads tests once, then the scheduler's, repeated
  grep -E "^\[  PASSED  \]" "$1" | awk '{ n[NR] = $4 } END { printf "%d tests, then %d scheduler tests %d times, passed\n", n[1], n[2], NR - 1 }'
}
valgrind_summary() { echo "$(grep -c "^\[  PASSED  \]" "$1") programs, no errors and no leaks"; }
fuzz_summary() {
  runs=$(grep -E "^Done [0-9]+ runs" "$1" | sed 's/^Done \([0-9]*\) runs.*/\1/')
  echo "$runs runs, no finding; $(grep "^vornel fuzz:" "$1" | sed 's/^vornel fuzz: //')"
}

plain_tests() {
  # Configured for /usr, as Debian's packages are built, so that the package test makes them.
  configure_and_build build -DCMAKE_BUILD_TYPE=Release -DVORNEL_WERROR=ON -DVORNEL_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
  ctest --test-dir build --output-on-failure -j "$JOBS"
}
sanitizer_tests() {
  configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORNEL_WERROR=ON -DVORNEL_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
}
valgrind_tests() {
  # valgrind runs one thread at a time, so the test of two calls at once cannot overlap them.
  for t in "build/tests/module_tests" "build/tests/frei0r_tests --gtest_filter=Frei0r.*:-Frei0r.ACallWhileAnotherRunsPassesThrough"; do
    # shellcheck disable=SC2086
    valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect $t || return 1
  done
}
thread_tests() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_WERROR=ON -DVORNEL_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$JOBS" --target thread_tests run_plan_tests vornel
  TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/thread_tests
  # vornel run's scheduler: its queues, aborts and the signal thread, many times over.
  TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/run_plan_tests --gtest_filter='RunScheduler.*' --gtest_repeat=50
}
fuzz_tests() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_WERROR=ON \
    -DVORNEL_FUZZ=ON -DVORNEL_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_update
  rm -rf build-fuzz/corpus-run && mkdir -p build-fuzz/corpus-run
  (cd build-fuzz && VORNEL_FUZZ_STATS=1 ./fuzz/fuzz_update -max_total_time="${FUZZ_SECONDS:-60}" \
    -print_final_stats=1 corpus-run ../fuzz/corpus)
}

case "${1:-}" in
  demo)
    ensure_packages $DEMO_PACKAGES
    configure_and_build build -DCMAKE_BUILD_TYPE=Release -DVORNEL_TESTS=OFF
    ./build/vornel demo --out out/demo
    ;;
  test)
    ensure_packages $TEST_PACKAGES
    mkdir -p "$LOGS"
    stage "plain build: every test" ctest_summary plain_tests
    stage "ASan + UBSan build: every test" ctest_summary sanitizer_tests
    stage "valgrind memcheck: harness-driven tests" valgrind_summary valgrind_tests
    stage "ThreadSanitizer: instances, bands, run's scheduler" thread_summary thread_tests
    stage "libFuzzer: ${FUZZ_SECONDS:-60} s from the seed corpus" fuzz_summary fuzz_tests
    printf '%-48s %s stages passed in %ss (logs in %s/)\n' "total" "$STAGES" "$(($(date +%s) - TOTAL_START))" "$LOGS"
    ;;
  bench)
    ensure_packages $BENCH_PACKAGES
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    python3 bench/report.py build/bench/vornel_bench
    echo
    build/bench/session_bench
    echo
    bench/compare_tmix.sh build
    echo
    bench/compare_run.sh build
    ;;
  studio)
    ensure_packages $STUDIO_PACKAGES
    configure_and_build build -DCMAKE_BUILD_TYPE=Release -DVORNEL_TESTS=OFF
    exec ./build/vornel studio ${STUDIO_PORT:+--port "$STUDIO_PORT"}
    ;;
  *)
    echo "usage: $0 demo|test|bench|studio" >&2
    exit 2
    ;;
esac
