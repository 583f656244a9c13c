#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian package: made with cpack from the build, its contents in Debian's paths, and, as
# root with dpkg, installed with dpkg -i, the installed command run (--version, describe, a
# real run) from the installed files, and removed again (purged) with nothing left behind. A vornel
# package already installed on the machine is left alone (the install part is then skipped).
#   package_test.sh BUILD_DIR WORK_DIR
set -eu
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { tail -20 "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/packages/vornel_*_*.deb | head -n 1)
[ -f "$deb" ] || { echo "no package made"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/vornel ./usr/lib/vornel/vornel.so ./usr/lib/frei0r-1/quivelle.so \
         ./usr/share/kdenlive/effects/frei0r_quivelle.xml ./usr/share/vornel/web/index.html \
         ./usr/share/vornel/web/vornel_core.js ./usr/share/man/man1/vornel.1 ./usr/share/man/man1/vornel-run.1 \
         ./usr/share/bash-completion/completions/vornel ./usr/share/zsh/vendor-completions/_vornel \
         ./usr/include/vornel/vornel_session.h ./usr/lib/pkgconfig/vornel.pc ./usr/share/doc/vornel/LICENSE; do
  grep -qx "$f" "$work/contents" || { echo "the package lacks $f"; exit 1; }
done
if grep -v '^\./usr/' "$work/contents" | grep -qv '^\./$'; then
  echo "the package puts files outside /usr:"
  grep -v '^\./usr/' "$work/contents"
  exit 1
fi
if grep -q obs-plugins "$work/contents"; then
  echo "the OBS filter belongs in vornel-obs, not in the main package"
  exit 1
fi
obs_deb=""
if [ -e "$build/obs/vornel-obs.so" ]; then
  obs_deb=$(ls "$build"/packages/vornel-obs_*_*.deb | head -n 1)
  [ -f "$obs_deb" ] || { echo "no vornel-obs package made"; exit 1; }
  dpkg-deb -c "$obs_deb" | awk '{print $6}' | grep -q 'obs-plugins/vornel-obs.so$' || { echo "vornel-obs lacks the module"; exit 1; }
  dpkg-deb -f "$obs_deb" Depends | grep -q 'vornel (= ' || { echo "vornel-obs does not depend on vornel"; exit 1; }
  dpkg-deb -f "$obs_deb" Depends | grep -q 'libobs0' || { echo "vornel-obs does not depend on libobs0"; exit 1; }
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libavformat libavcodec libswscale libpng; do
  echo "$depends" | grep -q "$lib" || { echo "the package does not depend on $lib: $depends"; exit 1; }
done
echo "package contents and dependencies as they should be"

if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "not root: the package is not installed here"
  exit 0
fi
# The machine has one package database: a run of this test from another build tree at the same
# time waits here until the first has installed, run and removed its package.
exec 9>/run/lock/vornel-package-test.lock
flock -w 500 9 || { echo "another run of this test held the package database for 500 s"; exit 1; }
if dpkg-query -W -f='${Status}' vornel 2>/dev/null | grep -q "install ok installed"; then
  echo "a vornel package is installed on this machine already: not replaced"
  exit 0
fi
cleanup() { dpkg -P vornel-obs vornel >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" $obs_deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
if [ -n "$obs_deb" ]; then
  ls /usr/lib/*/obs-plugins/vornel-obs.so >/dev/null 2>&1 || { echo "vornel-obs did not install its module"; exit 1; }
fi
/usr/bin/vornel --version
/usr/bin/vornel describe | grep -q '^from /usr/\(bin/\.\./\)\{0,1\}lib/vornel/vornel.so' || {
  /usr/bin/vornel describe | head -3
  echo "the installed command does not load the installed module"
  exit 1
}
ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 20 -pix_fmt yuv420p "$work/in.mp4"
/usr/bin/vornel run --quiet --preset trails "$work/in.mp4" "$work/out.mp4"
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.mp4")
[ "$frames" = 20 ] || { echo "the installed command wrote $frames frames, not 20"; exit 1; }
man -w vornel-run >/dev/null 2>&1 || [ -f /usr/share/man/man1/vornel-run.1 ] || { echo "no man page"; exit 1; }
dpkg -P vornel-obs vornel >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; exit 1; }
trap - EXIT
for f in /usr/bin/vornel /usr/lib/vornel/vornel.so /usr/lib/frei0r-1/quivelle.so /usr/lib/libvornel-core.so.1 \
         /usr/lib/x86_64-linux-gnu/obs-plugins/vornel-obs.so; do
  [ ! -e "$f" ] || { echo "left behind after removal: $f"; exit 1; }
done
echo "installed, run from the installed files, and removed"
