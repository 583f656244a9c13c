#!/bin/sh
# SPDX-License-Identifier: MIT
# Per-frame cost, end to end on the same raw 1080p bgr0 clip, of vornel.so (a four-tap average,
# and every weight in use; record on, through the host harness) and of ffmpeg's tmix filter
# mixing four frames, with
# ffmpeg held to one thread. ffmpeg's own reading of the clip is measured with the null filter
# and taken off, so that both figures are the filter alone.
#   bench/compare_tmix.sh BUILD_DIR [FRAMES]
set -eu
build=${1:?usage: compare_tmix.sh BUILD_DIR [FRAMES]}
frames=${2:-60}
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: apt-get install -y ffmpeg" >&2; exit 1; }
clip=$(mktemp /tmp/vornel-clip-XXXXXX.raw)
trap 'rm -f "$clip"' EXIT
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
  -pix_fmt bgr0 -f rawvideo "$clip"

ffmpeg_seconds() {  # the filter graph; prints the wall seconds ffmpeg reports
  ffmpeg -hide_banner -nostats -benchmark -threads 1 -filter_threads 1 -filter_complex_threads 1 \
    -f rawvideo -pix_fmt bgr0 -s 1920x1080 -i "$clip" -vf "$1" -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
}
best() {  # the fastest of three runs
  for _ in 1 2 3; do ffmpeg_seconds "$1"; done | sort -n | head -n 1
}
null_s=$(best null)
tmix_s=$(best tmix=frames=4)
vornel=$("$build/bench/vornel_clip_bench" "$clip" 1920 1080 3 | sed -n 's/.*ms_per_frame \([0-9.]*\).*/\1/p')
general=$("$build/bench/vornel_clip_bench" "$clip" 1920 1080 3 general | sed -n 's/.*ms_per_frame \([0-9.]*\).*/\1/p')
awk -v n="$frames" -v t="$tmix_s" -v z="$null_s" -v v="$vornel" -v g="$general" 'BEGIN {
  tmix = (t - z) * 1000 / n
  printf "1920x1080, %d frames, one thread\n", n
  printf "ffmpeg tmix=frames=4: %.2f ms per frame (%.2f with reading, %.2f reading alone)\n", tmix, t * 1000 / n, z * 1000 / n
  printf "vornel four-tap average: %.2f ms per frame, %.2fx faster than tmix\n", v, tmix / v
  printf "vornel, all eight weights: %.2f ms per frame, %.2fx faster than tmix\n", g, tmix / g
}'
