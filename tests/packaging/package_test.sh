#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages, made with cpack from a build configured for /usr: each package's files in
# Debian's (multiarch) paths and in one package only, its own summary, dependencies, copyright
# file and changelog, the library's shlibs and ldconfig trigger; lintian finds no error and no
# warning (an override must say why, on the comment line above it); and, as root with dpkg,
# every package installed, each program run from the installed files (the command, the frei0r
# plug-in in ffmpeg, a C program built through pkg-config against the library, the Python
# module), and every package purged with nothing left behind. A vornel package already
# installed on the machine is left alone (the install part is then skipped).
#   package_test.sh BUILD_DIR WORK_DIR API_VERSION
set -eu
build=$1
work=$2
api=$3
fail() {
  echo "$*"
  exit 1
}
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
  echo "the build is configured for $prefix; Debian packages are made from one configured for /usr" \
    "(cmake -DCMAKE_INSTALL_PREFIX=/usr $build): skipped"
  exit 77
fi
command -v lintian >/dev/null || fail "lintian is not installed (Debian: lintian)"
rm -rf "$work"
mkdir -p "$work"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { tail -20 "$work/cpack.log"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
lib=libvornel-core$api

# Each package: name, then the files it must hold (under /usr).
packages="$lib libvornel-core-dev vornel vornel-frei0r"
[ -e "$build/obs/vornel-obs.so" ] && packages="$packages vornel-obs"
ls "$build"/python/vornel.cpython-*.so >/dev/null 2>&1 && packages="$packages python3-vornel"
wants() {
  case $1 in
    "$lib") echo "lib/$multiarch/libvornel-core.so.$api" ;;
    libvornel-core-dev) echo "include/vornel/vornel_session.h include/vornel/vornel_version.h
      lib/$multiarch/libvornel-core.so lib/$multiarch/libvornel-core.a lib/$multiarch/pkgconfig/vornel.pc
      lib/$multiarch/cmake/vornel/vornelConfig.cmake lib/$multiarch/cmake/vornel/vornelTargets.cmake
      share/man/man3/libvornel-core.3.gz" ;;
    vornel) echo "bin/vornel lib/vornel/vornel.so share/vornel/web/index.html share/vornel/web/vornel_core.js
      share/man/man1/vornel.1.gz share/man/man1/vornel-run.1.gz share/bash-completion/completions/vornel
      share/zsh/vendor-completions/_vornel" ;;
    vornel-frei0r) echo "lib/frei0r-1/quivelle.so share/kdenlive/effects/frei0r_quivelle.xml share/kdenlive/effects/frei0r_quivelle_looks.xml
      share/shotcut/qml/filters/vornel/meta.qml share/shotcut/qml/filters/vornel/ui.qml
      share/man/man7/vornel-frei0r.7.gz" ;;
    vornel-obs) echo "lib/$multiarch/obs-plugins/vornel-obs.so share/obs/obs-plugins/vornel-obs/locale/en-US.ini
      share/man/man7/vornel-obs.7.gz" ;;
    python3-vornel) echo "lib/python3/dist-packages/vornel.pyi" ;;
  esac
}
debs=""
: >"$work/all-files"
: >"$work/summaries"
for p in $packages; do
  deb="$build/packages/${p}_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no package $p made (looked for $deb)"
  debs="$debs $deb"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' >"$work/$p.files"
  for f in $(wants "$p") share/doc/$p/copyright share/doc/$p/changelog.gz; do
    grep -qx "\./usr/$f" "$work/$p.files" || fail "$p lacks /usr/$f"
  done
  if grep -qv '^\./usr/' "$work/$p.files"; then
    fail "$p puts files outside /usr: $(grep -v '^\./usr/' "$work/$p.files" | tr '\n' ' ')"
  fi
  if grep -q '^\./usr/share/man/.*[0-9]$' "$work/$p.files"; then
    fail "$p has man pages that are not compressed"
  fi
  cat "$work/$p.files" >>"$work/all-files"
  dpkg-deb -f "$deb" Description | head -n 1 >>"$work/summaries"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  case $maintainer in *@localhost* | "") fail "$p's maintainer is no address: $maintainer" ;; esac
  head=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$p/changelog.gz" | gunzip | head -n 1)
  case $head in "vornel ($version) "*) ;; *) fail "$p's changelog does not start with $version: $head" ;; esac
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$p/copyright" | head -n 1 |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p's copyright file is not machine-readable"
done
dupes=$(sort "$work/all-files" | uniq -d | grep -v '^\./usr/share/doc/' || true)
[ -z "$dupes" ] || fail "files in more than one package: $dupes"
dupes=$(sort "$work/summaries" | uniq -d)
[ -z "$dupes" ] || fail "packages with the same summary: $dupes"
depends() { dpkg-deb -f "$build/packages/${1}_${version}_$(dpkg --print-architecture).deb" Depends; }
depends libvornel-core-dev | grep -qF "$lib (= $version)" || fail "libvornel-core-dev does not depend on $lib"
for dep in libavformat libavcodec libswscale libpng libc6; do
  depends vornel | grep -q "$dep" || fail "vornel does not depend on $dep: $(depends vornel)"
done
depends vornel-frei0r | grep -q libc6 || fail "vornel-frei0r has no dependencies from its binary"
if echo "$packages" | grep -q vornel-obs; then
  depends vornel-obs | grep -q libobs0 || fail "vornel-obs does not depend on libobs0: $(depends vornel-obs)"
fi
if echo "$packages" | grep -q python3-vornel; then
  for dep in python3-numpy 'python3 (<< ' 'python3 (>= ' libc6; do
    depends python3-vornel | grep -qF "$dep" || fail "python3-vornel does not depend on $dep"
  done
fi
libdeb="$build/packages/${lib}_${version}_$(dpkg --print-architecture).deb"
dpkg-deb --ctrl-tarfile "$libdeb" | tar -xOf - ./shlibs | grep -qx "libvornel-core $api $lib (>= $version)" ||
  fail "$lib's shlibs file does not name libvornel-core.so.$api"
dpkg-deb --ctrl-tarfile "$libdeb" | tar -xOf - ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "$lib does not trigger ldconfig"
echo "packages made: $packages"

# lintian: no error and no warning, and each override with its reason on the line above it.
for deb in $debs; do
  dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep '^\./usr/share/lintian/overrides/' | while read -r o; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$o" | awk -v o="$o" '
      /^#/ { reason = 1; next } /^[ \t]*$/ { next }
      !reason { print "an override without a reason in " o ": " $0; bad = 1 } { reason = 0 }
      END { exit bad }' || exit 1
  done || exit 1
done
# shellcheck disable=SC2086
lintian --tag-display-limit 0 $debs >"$work/lintian.log" 2>&1 || true
if grep -E '^(E|W): ' "$work/lintian.log"; then
  fail "lintian finds errors or warnings (above)"
fi
grep -q '^[EW]: ' "$work/lintian.log" || echo "lintian: no error and no warning"

if [ "$(id -u)" != 0 ]; then
  echo "not root: the packages are not installed here"
  exit 0
fi
# The machine has one package database: a run of this test from another build tree at the same
# time waits here until the first has installed, run and removed its packages.
exec 9>/run/lock/vornel-package-test.lock
flock -w 500 9 || fail "another run of this test held the package database for 500 s"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "$p is installed on this machine already: not replaced"
    exit 0
  fi
done
cleanup() { dpkg -P $packages >/dev/null 2>&1 || true; }
trap cleanup EXIT
# shellcheck disable=SC2086
dpkg -i $debs >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }

# The command, with the installed module.
/usr/bin/vornel --version
/usr/bin/vornel describe | grep -q '^from /usr/\(bin/\.\./\)\{0,1\}lib/vornel/vornel.so' || {
  /usr/bin/vornel describe | head -3
  fail "the installed command does not load the installed module"
}
ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 20 -pix_fmt yuv420p "$work/in.mp4"
/usr/bin/vornel run --quiet --preset trails "$work/in.mp4" "$work/out.mp4"
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.mp4")
[ "$frames" = 20 ] || fail "the installed command wrote $frames frames, not 20"
man -w vornel-run 2>/dev/null | grep -q 'vornel-run.1.gz$' || [ -f /usr/share/man/man1/vornel-run.1.gz ] || fail "no man page"

# The plug-in where ffmpeg finds it by itself (no FREI0R_PATH, no folder of the user's).
mkdir -p "$work/home"
env -u FREI0R_PATH HOME="$work/home" ffmpeg -v error -i "$work/in.mp4" -vf format=rgba,frei0r=filter_name=quivelle \
  -f framemd5 "$work/frei0r.md5" || fail "ffmpeg does not find the installed frei0r plug-in"
[ "$(grep -c '^0,' "$work/frei0r.md5")" = 20 ] || fail "ffmpeg with the installed plug-in did not filter 20 frames"

# A C program built against the development package through pkg-config alone, run without a
# library path: the library is where the loader looks, and ldconfig knows it.
ldconfig -p | grep -q "libvornel-core.so.$api " || fail "ldconfig does not know libvornel-core.so.$api"
cat >"$work/app.c" <<'EOF'
#include <stdio.h>
#include <vornel/vornel_session.h>
int main(void) {
  printf("%s\n", vornel_version());
  return 0;
}
EOF
# shellcheck disable=SC2046
cc -o "$work/app" "$work/app.c" $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs vornel) ||
  fail "a program does not build against the installed library"
[ "$(env -u LD_LIBRARY_PATH "$work/app")" = "$version" ] || fail "the program does not run against the installed library"

if echo "$packages" | grep -q vornel-obs; then
  ldd "/usr/lib/$multiarch/obs-plugins/vornel-obs.so" | grep 'not found' && fail "vornel-obs lacks a library"
fi
if echo "$packages" | grep -q python3-vornel; then
  # Debian's python3 finds the installed module by itself, from anywhere, and it filters.
  (cd / && env -u PYTHONPATH /usr/bin/python3 -c '
import numpy as np, vornel, sys
assert vornel.__file__.startswith("/usr/lib/python3/dist-packages/"), vornel.__file__
assert vornel.__version__ == sys.argv[1], (vornel.__version__, sys.argv[1])
x = np.full((2, 3, 3), 200, np.uint8)
assert (vornel.Filter("trails")(x, 0.0) == x).all()
' "$version") || fail "the installed Python module does not import or filter"
fi

# shellcheck disable=SC2086
dpkg -P $packages >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; exit 1; }
trap - EXIT
left=$(sed 's/^\.//' "$work/all-files" | while read -r f; do [ ! -e "$f" ] || echo "$f"; done)
[ -z "$left" ] || fail "left behind after purging: $left"
ldconfig -p | grep -q "libvornel-core.so.$api " && fail "ldconfig still knows libvornel-core.so.$api after purging"
echo "installed, run from the installed files, and purged"
