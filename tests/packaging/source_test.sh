#!/bin/sh
# SPDX-License-Identifier: MIT
# The source package, made by cpack from the build as a packager makes it: it unpacks at its
# own top (no install prefix in its paths), holds the tree without build folders, the demo's
# output or version control, and its files pass the licence check, which then has no git to
# ask.
#   source_test.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack --config CPackSourceConfig.cmake -D CPACK_OUTPUT_FILE_PREFIX="$work/package" >"$work/cpack.log" 2>&1) ||
  { tail -20 "$work/cpack.log"; exit 1; }
archive=$(ls "$work"/package/vornel-*.tar.gz | head -n 1)
[ -f "$archive" ] || { echo "no source package made"; exit 1; }
top=$(basename "$archive" .tar.gz)
tar -C "$work" -xzf "$archive"
for f in CMakeLists.txt Makefile README.md LICENSE scripts/build.sh presets/vornel_session.h; do
  [ -f "$work/$top/$f" ] || { echo "the source package lacks $top/$f"; exit 1; }
done
if tar -tzf "$archive" | grep -Ev "^$top/" | grep -q .; then
  echo "the source package puts files outside $top/:"
  tar -tzf "$archive" | grep -Ev "^$top/" | head
  exit 1
fi
if tar -tzf "$archive" | grep -E "^$top/(build[^/]*|out|\.git)/" | grep -q .; then
  echo "the source package holds build folders, output or version control:"
  tar -tzf "$archive" | grep -E "^$top/(build[^/]*|out|\.git)/" | head
  exit 1
fi
(cd "$work/$top" && /usr/bin/python3 scripts/spdx.py) || { echo "the licence check fails in the source package"; exit 1; }
echo "source package $top: unpacks at its top, no build folders, licence lines checked without git"
