#!/bin/sh
# SPDX-License-Identifier: MIT
# -DVORNEL_TOOLS=OFF configures and builds the module, the core library and the frei0r plug-in
# with no pkg-config package at all (so no FFmpeg, tinyxml2 or GoogleTest), no emscripten and
# no npm on the path; and so does a project that adds vornel with add_subdirectory; and, built
# without optimisation, the static library links into a C++ program built so too.
#   tools_off_test.sh SOURCE_DIR WORK_DIR
set -eu
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
# A path without em++, npm or node, but with the compiler and the build tools.
for tool in cmake make c++ g++ cc gcc ld as ar ranlib objcopy sh; do
  p=$(command -v "$tool" || true)
  [ -n "$p" ] && ln -s "$p" "$work/bin/$tool"
done
PATH=$work/bin PKG_CONFIG_LIBDIR=$work/nothing \
  cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DVORNEL_TOOLS=OFF -DVORNEL_WERROR=ON \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
PATH=$work/bin cmake --build "$work/build" -j 4 >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
api=$(sed -n 's/^#define VORNEL_API_VERSION \([0-9][0-9]*\)$/\1/p' "$source/presets/vornel_version.h")
for f in vornel.so "library/libvornel-core.so.$api" library/libvornel-core.a; do
  [ -e "$work/build/$f" ] || { echo "not built: $f"; exit 1; }
done
if [ -f /usr/include/frei0r.h ]; then
  [ -e "$work/build/frei0r/quivelle.so" ] || { echo "not built: frei0r/quivelle.so"; exit 1; }
fi
for f in vornel tests web-page; do
  [ ! -e "$work/build/$f" ] || { echo "built without the tools: $f"; exit 1; }
done
echo "module, core library and plug-in built without the tools"

# Added to another project with add_subdirectory: the tools are off by default there.
PATH=$work/bin PKG_CONFIG_LIBDIR=$work/nothing \
  cmake -S "$source/tests/install/subproject" -B "$work/sub" -DVORNEL_SOURCE="$source" -DCMAKE_BUILD_TYPE=Release \
  >"$work/sub-configure.log" 2>&1 || { cat "$work/sub-configure.log"; exit 1; }
PATH=$work/bin cmake --build "$work/sub" -j 4 --target embed_sub >"$work/sub-build.log" 2>&1 ||
  { tail -40 "$work/sub-build.log"; exit 1; }
"$work/sub/embed_sub"
echo "added with add_subdirectory, the core linked from the build tree"

# Built without optimisation, the static library links into a C++ program built so too: the
# inline functions both hold do not clash.
PATH=$work/bin PKG_CONFIG_LIBDIR=$work/nothing \
  cmake -S "$source" -B "$work/debug" -DCMAKE_BUILD_TYPE=Debug -DVORNEL_TOOLS=OFF \
  >"$work/debug-configure.log" 2>&1 || { cat "$work/debug-configure.log"; exit 1; }
PATH=$work/bin cmake --build "$work/debug" -j 4 --target vornel_core_static >"$work/debug-build.log" 2>&1 ||
  { tail -40 "$work/debug-build.log"; exit 1; }
c++ -O0 -std=c++11 -pedantic -Werror -I"$work/debug/library/include" -o "$work/embed_unoptimised" \
  "$source/tests/install/embed_unoptimised.cpp" "$work/debug/library/libvornel-core.a" -lm ||
  { echo "the unoptimised static library does not link into an unoptimised C++ program"; exit 1; }
"$work/embed_unoptimised"
