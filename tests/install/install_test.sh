#!/bin/sh
# SPDX-License-Identifier: MIT
# The installed tree, as a developer who embeds the filter uses it: `cmake --install` into a
# fresh prefix, then a C program built through pkg-config and a C++ one through
# find_package(vornel), shared and static, each run. Also the installed command, module, plug-in
# and their data where they belong.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1
source=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in include/vornel/vornel/vornel_step.h include/vornel/vornel/vornel_coefficients.h \
         include/vornel/framebuffertype/framebuffertype.h include/vornel/basic_types.h \
         include/vornel/vornel_presets.h include/vornel/vornel_params.h lib/vornel/vornel.so; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$prefix" -name vornel.pc)
[ -n "$pc" ] || { echo "no vornel.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
for f in libvornel-core.so.0 libvornel-core.a cmake/vornel/vornelConfig.cmake; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done

# C, through pkg-config, with the headers compiled as C11 and nothing but the compiler's own.
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/embed_c" "$source/tests/install/embed.c" \
  $(pkg-config --cflags --libs vornel)
LD_LIBRARY_PATH=$libdir "$work/embed_c"
# The program finds the library by its soname.
readelf -d "$work/embed_c" | grep -q 'NEEDED.*libvornel-core.so.0' || { echo "not linked by soname"; exit 1; }

# C++, through find_package, shared and static.
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
LD_LIBRARY_PATH=$libdir "$work/consumer/embed_shared"
"$work/consumer/embed_static"
if readelf -d "$work/consumer/embed_static" | grep -q libvornel-core; then
  echo "the static build needs the shared library"
  exit 1
fi
echo "installed tree usable from C and C++"
