#!/bin/sh
# SPDX-License-Identifier: MIT
# Two runs of the plain test stage at once on one machine: the committed tree cloned twice into
# a scratch folder, each clone built in its own build/ as the plain stage builds it, then
# `ctest -j` in both at the same time. Every test must pass in both; a test that fails in either
# is named with the end of its output, since a test that takes a port, a file name or a folder
# the other run also takes fails only here.
#   scripts/parallel_check.sh [JOBS]    JOBS: make and ctest jobs for each of the two runs (3)
#   PARALLEL_CHECK_DIR=DIR keeps the clones in DIR (default: a new folder under $TMPDIR, removed
#   when every test passed)
set -eu
jobs=${1:-3}
source=$(cd "$(dirname "$0")/.." && pwd)
work=${PARALLEL_CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vornel-parallel.XXXXXX")}
mkdir -p "$work"
unset MAKEFLAGS MFLAGS MAKELEVEL

for run in a b; do
  rm -rf "$work/$run"
  git clone -q "$source" "$work/$run"
done
echo "the commit under test: $(git -C "$work/a" log -1 --format='%h %s')"
build() {  # the clone
  cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=Release -DVORNEL_WERROR=ON -DVORNEL_TESTS=ON >"$1/configure.log" 2>&1 &&
    cmake --build "$1/build" -j "$jobs" >"$1/build.log" 2>&1
}
build "$work/a" & a=$!
build "$work/b" & b=$!
status=0
wait "$a" || { echo "clone a does not build:"; tail -n 30 "$work/a/build.log"; status=1; }
wait "$b" || { echo "clone b does not build:"; tail -n 30 "$work/b/build.log"; status=1; }
[ "$status" = 0 ] || exit 1

start=$(date +%s)
(cd "$work/a" && ctest --test-dir build --output-on-failure -j "$jobs" >"$work/a/ctest.log" 2>&1) & a=$!
(cd "$work/b" && ctest --test-dir build --output-on-failure -j "$jobs" >"$work/b/ctest.log" 2>&1) & b=$!
wait "$a" || status=1
wait "$b" || status=1
for run in a b; do
  echo "run $run: $(grep -E "tests passed" "$work/$run/ctest.log" | tail -n 1)"
  failed=$work/$run/build/Testing/Temporary/LastTestsFailed.log
  if [ -s "$failed" ]; then
    echo "run $run failed:"
    sed 's/^/  /' "$failed"
  fi
done
echo "both runs together: $(($(date +%s) - start)) s"
if [ "$status" != 0 ]; then
  echo "the logs: $work/a/ctest.log and $work/b/ctest.log"
  exit 1
fi
[ -n "${PARALLEL_CHECK_DIR:-}" ] || rm -rf "$work"
echo "the plain stage passed twice at once"
