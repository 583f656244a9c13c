#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian package: made with cpack from the build, its contents in Debian's paths, and, as
# root with dpkg, installed with dpkg -i, the installed command run (--version, describe, a
# real run) and the Python module (python3-vornel, imported by Debian's python3 and run) from the
# installed files, and removed again (purged) with nothing left behind. A vornel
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
         ./usr/share/kdenlive/effects/frei0r_quivelle.xml ./usr/share/shotcut/qml/filters/vornel/meta.qml \
         ./usr/share/shotcut/qml/filters/vornel/ui.qml ./usr/share/vornel/web/index.html \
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
# The Python module is python3-vornel, in Debian's python3 path, with its stubs.
py_deb=""
if ls "$build"/python/vornel.cpython-*.so >/dev/null 2>&1; then
  py_deb=$(ls "$build"/packages/python3-vornel_*_*.deb | head -n 1)
  [ -f "$py_deb" ] || { echo "no python3-vornel package made"; exit 1; }
  dpkg-deb -c "$py_deb" | awk '{print $6}' >"$work/python-contents"
  grep -q '^\./usr/lib/python3/dist-packages/vornel\.cpython-[0-9]*-[a-z0-9_-]*\.so$' "$work/python-contents" ||
    { echo "python3-vornel lacks the module in /usr/lib/python3/dist-packages"; exit 1; }
  grep -qx './usr/lib/python3/dist-packages/vornel.pyi' "$work/python-contents" || { echo "python3-vornel lacks its stubs"; exit 1; }
  if grep -v '^\./usr/' "$work/python-contents" | grep -qv '^\./$'; then
    echo "python3-vornel puts files outside /usr"
    exit 1
  fi
  python_depends=$(dpkg-deb -f "$py_deb" Depends)
  for dep in python3-numpy 'python3 (<< ' 'python3 (>= '; do
    echo "$python_depends" | grep -qF "$dep" || { echo "python3-vornel does not depend on $dep: $python_depends"; exit 1; }
  done
  if grep -q dist-packages "$work/contents"; then
    echo "the Python module belongs in python3-vornel, not in the main package"
    exit 1
  fi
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
if dpkg-query -W -f='${Status}' vornel 2>/dev/null | grep -q "install ok installed" ||
   dpkg-query -W -f='${Status}' python3-vornel 2>/dev/null | grep -q "install ok installed"; then
  echo "a vornel package is installed on this machine already: not replaced"
  exit 0
fi
cleanup() { dpkg -P python3-vornel vornel-obs vornel >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" $obs_deb $py_deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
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
if [ -n "$py_deb" ]; then
  # Debian's python3 finds the installed module by itself, from anywhere, and it filters.
  (cd / && env -u PYTHONPATH /usr/bin/python3 -c '
import numpy as np, vornel, sys
assert vornel.__file__.startswith("/usr/lib/python3/dist-packages/"), vornel.__file__
assert vornel.__version__ == sys.argv[1], (vornel.__version__, sys.argv[1])
x = np.full((2, 3, 3), 200, np.uint8)
assert (vornel.Filter("trails")(x, 0.0) == x).all()
' "$(/usr/bin/vornel --version | sed -n 's/^vornel \([0-9.]*\).*/\1/p')") || { echo "the installed Python module does not import or filter"; exit 1; }
fi
man -w vornel-run >/dev/null 2>&1 || [ -f /usr/share/man/man1/vornel-run.1 ] || { echo "no man page"; exit 1; }
dpkg -P python3-vornel vornel-obs vornel >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; exit 1; }
trap - EXIT
for f in /usr/bin/vornel /usr/lib/vornel/vornel.so /usr/lib/frei0r-1/quivelle.so /usr/lib/libvornel-core.so.1 \
         /usr/lib/x86_64-linux-gnu/obs-plugins/vornel-obs.so /usr/lib/python3/dist-packages/vornel.pyi; do
  [ ! -e "$f" ] || { echo "left behind after removal: $f"; exit 1; }
done
if ls /usr/lib/python3/dist-packages/vornel.cpython-* >/dev/null 2>&1; then
  echo "left behind after removal: the Python module"
  exit 1
fi
echo "installed, run from the installed files, and removed"
