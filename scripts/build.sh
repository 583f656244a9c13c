#!/bin/sh
# Builds and runs the project's jobs: `demo` (the main job on a built-in clip), `test` (every
# test in a plain build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# the harness-driven tests under valgrind, the threads test under ThreadSanitizer, and the
# fuzz target for FUZZ_SECONDS, 60 by default) and `bench` (the benchmarks, with ratios). Missing Debian packages are installed when run as root;
# otherwise the script says which to install.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libpng-dev ffmpeg frei0r-plugins-dev valgrind clang-14 libclang-rt-14-dev melt"
JOBS=$(nproc 2>/dev/null || echo 2)
# Called from make: keep the outer make's flags away from the build's own make.
unset MAKEFLAGS MFLAGS MAKELEVEL

ensure_packages() {
  missing=""
  for p in $PACKAGES; do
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

case "${1:-}" in
  demo)
    ensure_packages
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    ./build/vornel demo --out out/demo
    ;;
  test)
    ensure_packages
    echo "== plain build"
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir build --output-on-failure -j "$JOBS"
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
    configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVORNEL_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-sanitize --output-on-failure -j "$JOBS"
    echo "== valgrind memcheck on the harness-driven tests"
    for t in "build/tests/module_tests" "build/tests/frei0r_tests --gtest_filter=Frei0r.*"; do
      # shellcheck disable=SC2086
      valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect $t
    done
    echo "== ThreadSanitizer: instances on several threads"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_TSAN=ON >/dev/null
    cmake --build build-tsan -j "$JOBS" --target thread_tests
    TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/thread_tests
    echo "== libFuzzer, ${FUZZ_SECONDS:-60} s from the seed corpus"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_FUZZ=ON \
      -DVORNEL_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j "$JOBS" --target fuzz_update
    rm -rf build-fuzz/corpus-run && mkdir -p build-fuzz/corpus-run
    (cd build-fuzz && ./fuzz/fuzz_update -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
      corpus-run ../fuzz/corpus)
    ;;
  bench)
    PACKAGES="$PACKAGES libbenchmark-dev python3 ffmpeg"
    ensure_packages
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    python3 bench/report.py build/bench/vornel_bench
    echo
    bench/compare_tmix.sh build
    ;;
  *)
    echo "usage: $0 demo|test|bench" >&2
    exit 2
    ;;
esac
