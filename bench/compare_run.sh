#!/bin/sh
# SPDX-License-Identifier: MIT
# File to file at 1080p, H.264 with audio, the same encoder settings for all three, interleaved
# runs and the median of each:
#   vornel run --preset trails                    (this project's command)
#   vornel run --preset smooth                    (a four-frame average, as tmix=frames=4)
#   ffmpeg -vf frei0r=quivelle:...trails          (ffmpeg running this project's plug-in)
#   ffmpeg -vf tmix=frames=4                      (ffmpeg's own temporal mix)
#   bench/compare_run.sh BUILD_DIR [SECONDS] [RUNS]
set -eu
build=$(cd "${1:?usage: compare_run.sh BUILD_DIR [SECONDS] [RUNS]}" && pwd)
seconds=${2:-10}
runs=${3:-3}
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: apt-get install -y ffmpeg" >&2; exit 1; }
work=$(mktemp -d /tmp/vornel-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -y -f lavfi -t "$seconds" -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -t "$seconds" -i "sine=frequency=440:sample_rate=48000" -c:v libx264 -preset fast -pix_fmt yuv420p \
  -c:a aac "$work/clip.mp4"
frames=$((seconds * 25))
enc="-c:v libx264 -crf 23 -preset medium"

wall() {  # the wall seconds of a command
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
: >"$work/times"
i=0
while [ "$i" -lt "$runs" ]; do
  echo "vornel $(wall "$build/vornel" run -y --preset trails --codec libx264 --crf 23 --encoder-opt preset=medium \
    "$work/clip.mp4" "$work/vornel.mp4")" >>"$work/times"
  echo "smooth $(wall "$build/vornel" run -y --preset smooth --codec libx264 --crf 23 --encoder-opt preset=medium \
    "$work/clip.mp4" "$work/smooth.mp4")" >>"$work/times"
  # shellcheck disable=SC2086
  echo "frei0r $(wall env FREI0R_PATH="$build/frei0r" ffmpeg -nostdin -loglevel error -y -i "$work/clip.mp4" \
    -vf "frei0r=filter_name=quivelle:filter_params=y|0.55|0.5|0.5|0.5|0.55|0.5|0.5|0.5|trails" $enc -c:a copy \
    "$work/frei0r.mp4")" >>"$work/times"
  # shellcheck disable=SC2086
  echo "tmix $(wall ffmpeg -nostdin -loglevel error -y -i "$work/clip.mp4" -vf tmix=frames=4 $enc -c:a copy \
    "$work/tmix.mp4")" >>"$work/times"
  i=$((i + 1))
done
median() { grep "^$1 " "$work/times" | cut -d' ' -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
v=$(median vornel)
f=$(median frei0r)
t=$(median tmix)
m=$(median smooth)
awk -v n="$frames" -v v="$v" -v f="$f" -v t="$t" -v m="$m" -v r="$runs" -v c="$(nproc)" 'BEGIN {
  printf "1920x1080, %d frames with audio, libx264 -crf 23 -preset medium, median of %d runs, %d cores\n", n, r, c
  printf "| command | seconds | frames per second | time / vornel run |\n|---|---|---|---|\n"
  printf "| vornel run --preset trails | %.2f | %.1f | 1.00 |\n", v, n / v
  printf "| ffmpeg -vf frei0r=quivelle (trails) | %.2f | %.1f | %.2f |\n", f, n / f, f / v
  printf "| ffmpeg -vf tmix=frames=4 | %.2f | %.1f | %.2f |\n", t, n / t, t / v
  printf "| vornel run --preset smooth | %.2f | %.1f | %.2f |\n", m, n / m, m / v
}'
