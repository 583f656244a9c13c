#!/bin/sh
# SPDX-License-Identifier: MIT
# The installed tree, as a developer who embeds the filter uses it: `cmake --install` into a
# fresh prefix, then
# - the headers: exactly the public ones, in include/vornel, each compiling on its own as C99,
#   C11 and C++11 with -pedantic -Werror;
# - the names: the shared and the static library define exactly the names of
#   library/vornel-core.symbols, each declared in a header;
# - the soname, libvornel-core.so.VORNEL_API_VERSION, and the versions of pkg-config and the
#   headers, one and the same;
# - a C program with names of its own that the core uses inside (embed.c), as C99 and C11,
#   through pkg-config against the shared library and against the static one, run; the
#   the embedding guide's example, built and run;
# - a C++ program through find_package(vornel VERSION), shared and static, as C++11, run;
# and the installed command, module and plug-in where they belong.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1
source=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
fail() {
  echo "$*"
  exit 1
}

[ -f "$prefix/lib/vornel/vornel.so" ] || fail "not installed: lib/vornel/vornel.so"
pc=$(find "$prefix" -name vornel.pc)
[ -n "$pc" ] || fail "no vornel.pc installed"
libdir=$(dirname "$(dirname "$pc")")
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH

# The headers: these five, in include/vornel, and nothing else under include.
headers="vornel_coefficients.h vornel_params.h vornel_presets.h vornel_session.h vornel_version.h"
want="./vornel"
for h in $headers; do want="$want ./vornel/$h"; done
got=$(cd "$prefix/include" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "installed under include: $got; wanted: $want"
cflags=$(pkg-config --cflags vornel | sed "s/ *$//")
case $cflags in
  -I*) [ "$(cd "${cflags#-I}" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
    fail "pkg-config's Cflags are not the include folder: $cflags" ;;
  *) fail "pkg-config's Cflags are not one include folder: $cflags" ;;
esac
for h in $headers; do
  printf '#include <vornel/%s>\nint main(void) { return 0; }\n' "$h" >"$work/header.c"
  cp "$work/header.c" "$work/header.cpp"
  for std in c99 c11; do
    # shellcheck disable=SC2086
    cc -std=$std -pedantic -Wall -Wextra -Werror $cflags -c -o "$work/header.o" "$work/header.c" ||
      fail "vornel/$h does not compile as $std"
  done
  # shellcheck disable=SC2086
  c++ -std=c++11 -pedantic -Wall -Wextra -Werror $cflags -c -o "$work/header.o" "$work/header.cpp" ||
    fail "vornel/$h does not compile as C++11"
done

# The versions: the header's, pkg-config's and the soname's.
define() { sed -n "s/^#define VORNEL_$1 \([0-9][0-9]*\)\$/\1/p" "$prefix/include/vornel/vornel_version.h"; }
version=$(define VERSION_MAJOR).$(define VERSION_MINOR).$(define VERSION_PATCH)
api=$(define API_VERSION)
[ -n "$api" ] || fail "vornel_version.h gives no VORNEL_API_VERSION"
[ "$(pkg-config --modversion vornel)" = "$version" ] ||
  fail "pkg-config says $(pkg-config --modversion vornel), the header $version"
[ -f "$libdir/libvornel-core.so.$version" ] || fail "not installed: libvornel-core.so.$version"
[ "$(readlink "$libdir/libvornel-core.so.$api")" = "libvornel-core.so.$version" ] ||
  fail "libvornel-core.so.$api is not a link to libvornel-core.so.$version"
readelf -d "$libdir/libvornel-core.so.$version" | grep -q "SONAME.*\[libvornel-core.so.$api\]" ||
  fail "the soname is not libvornel-core.so.$api"
for f in libvornel-core.a cmake/vornel/vornelConfig.cmake cmake/vornel/vornelConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done

# The names: each library defines the list and nothing else, and a header declares each.
grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$source/library/vornel-core.symbols" | LC_ALL=C sort >"$work/public.txt"
nm -g --defined-only "$libdir/libvornel-core.a" | awk 'NF == 3 { print $3 }' | LC_ALL=C sort >"$work/static.txt"
nm -D --defined-only "$libdir/libvornel-core.so.$version" |
  awk -v node="VORNEL_CORE_$api" 'NF == 3 && $2 != "A" { n = split($3, p, "@@"); print (n == 2 && p[2] == node) ? p[1] : $3 "(not in " node ")" }' |
  LC_ALL=C sort >"$work/shared.txt"
for kind in static shared; do
  diff "$work/public.txt" "$work/$kind.txt" >"$work/$kind.diff" ||
    fail "the $kind library's global names are not the export list (< only listed, > only defined):
$(cat "$work/$kind.diff")"
done
while read -r name; do
  grep -qw "$name" "$prefix"/include/vornel/*.h || fail "no installed header declares $name"
done <"$work/public.txt"

# C, through pkg-config, with names of the program's own; shared and static, C99 and C11.
for std in c99 c11; do
  # shellcheck disable=SC2046
  cc -std=$std -Wall -Wextra -Werror -pedantic -o "$work/embed_$std" "$source/tests/install/embed.c" \
    $(pkg-config --cflags --libs vornel)
  LD_LIBRARY_PATH=$libdir "$work/embed_$std"
  readelf -d "$work/embed_$std" | grep -q "NEEDED.*\[libvornel-core.so.$api\]" || fail "not linked by the soname"
  # shellcheck disable=SC2046
  cc -std=$std -Wall -Wextra -Werror -pedantic -o "$work/embed_static_$std" "$source/tests/install/embed.c" \
    $(pkg-config --cflags vornel) "$(pkg-config --variable=libdir vornel)/libvornel-core.a" \
    $(pkg-config --static --libs-only-l vornel | sed 's/-lvornel-core//')
  "$work/embed_static_$std"
  if readelf -d "$work/embed_static_$std" | grep -q libvornel-core; then
    fail "the static build needs the shared library"
  fi
done

# The embedding guide's first C example, as it is written there.
awk '/^```c$/ { code = 1; next } code && /^```$/ { exit } code { print }' "$source/docs/embedding.md" >"$work/readme.c"
[ -s "$work/readme.c" ] || fail "docs/embedding.md has no C example"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/readme" "$work/readme.c" $(pkg-config --cflags --libs vornel)
LD_LIBRARY_PATH=$libdir "$work/readme" || fail "the example in docs/embedding.md fails"

# C++, through find_package with the version, shared and static.
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVORNEL_VERSION_WANTED="$version" -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
LD_LIBRARY_PATH=$libdir "$work/consumer/embed_shared"
"$work/consumer/embed_static"
readelf -d "$work/consumer/embed_shared" | grep -q "NEEDED.*\[libvornel-core.so.$api\]" || fail "not linked by the soname"
if readelf -d "$work/consumer/embed_static" | grep -q libvornel-core; then
  fail "the static build needs the shared library"
fi
# Before 1.0 a minor release may change the interface: a request for the one before is refused.
major=$(define VERSION_MAJOR)
minor=$(define VERSION_MINOR)
if [ "$major" -eq 0 ] && [ "$minor" -gt 0 ]; then
  if cmake -S "$source/tests/install/consumer" -B "$work/consumer-older" -DCMAKE_PREFIX_PATH="$prefix" \
    -DVORNEL_VERSION_WANTED="0.$((minor - 1))" >"$work/consumer-older.log" 2>&1; then
    fail "find_package(vornel 0.$((minor - 1))) took $version"
  fi
  grep -q "$version" "$work/consumer-older.log" || fail "find_package(vornel 0.$((minor - 1))) failed for another reason"
fi
echo "installed tree usable from C and C++: vornel $version, libvornel-core.so.$api"
