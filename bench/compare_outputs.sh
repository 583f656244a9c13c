#!/bin/sh
# SPDX-License-Identifier: MIT
# Whether two builds of vornel run write the same bytes: each build runs the same commands on
# the same clips, and every output's decoded frames (MD5) and packets (SHA-256 of each stream)
# are compared, and the whole file where the container writes no random identifier (MP4, NUT,
# raw frames; Matroska writes a new segment UID each time). The clips: untagged 1080p 4:2:0
# with audio, 161x121 4:4:4 BT.709, 320x240 4:2:2 BT.2020 full range, 1280x720 4:2:0 10-bit,
# 640x360 full-range 4:2:0 SMPTE 240M, and 853x479 4:2:0 FCC (odd sizes, FFV1). Each is run with
# trails and smooth into raw video in NUT (the conversion back alone), libx264 in Matroska and
# raw frames, with --threads 1 and 3, in the keep-levels form (switched off and on again) with
# --threads 1 and 3, and the 1080p clip with libx264 on every CPU and under taskset -c 0,1. Prints the differing lines and exits 1 when anything differs.
#   bench/compare_outputs.sh BEFORE_DIR AFTER_DIR
set -eu
before=$(cd "${1:?usage: compare_outputs.sh BEFORE_DIR AFTER_DIR}" && pwd)
after=$(cd "${2:?usage: compare_outputs.sh BEFORE_DIR AFTER_DIR}" && pwd)
for b in "$before" "$after"; do
  [ -x "$b/vornel" ] || { echo "$b/vornel is missing" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: apt-get install -y ffmpeg" >&2; exit 1; }
work=$(mktemp -d /tmp/vornel-outputs-XXXXXX)
trap 'rm -rf "$work"' EXIT
clip() {  # NAME SIZE PIXEL-FORMAT, then ffmpeg's output options
  name=$1 size=$2 format=$3
  shift 3
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -t 2 -i "testsrc2=size=$size:rate=25" -pix_fmt "$format" \
    "$@" "$work/$name"
}
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -t 4 -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -t 4 -i "sine=frequency=440:sample_rate=48000" -c:v libx264 -preset fast -pix_fmt yuv420p -c:a aac \
  "$work/hd.mp4"
clip c444_709.mp4 161x121 yuv444p -c:v libx264 -preset fast -colorspace bt709 -color_primaries bt709 -color_trc bt709
clip c422_2020full.mkv 320x240 yuv422p -c:v libx264 -preset fast -colorspace bt2020nc -color_range pc
clip c420p10.mkv 1280x720 yuv420p10le -c:v libx264 -preset fast
clip cj420_240m.mkv 640x360 yuvj420p -c:v libx264 -preset fast -colorspace smpte240m
clip c420_fcc_odd.mkv 853x479 yuv420p -c:v ffv1 -colorspace fcc

sums() {  # BUILD OUT-DIR: runs the build's commands and prints one line per checksum
  bin=$1/vornel out=$2
  mkdir -p "$out"
  for c in hd.mp4 c444_709.mp4 c422_2020full.mkv c420p10.mkv cj420_240m.mkv c420_fcc_odd.mkv; do
    n=${c%.*}
    for preset in trails smooth; do
      "$bin" run -y --quiet --preset $preset --codec rawvideo "$work/$c" "$out/$n-$preset-raw.nut"
      "$bin" run -y --quiet --preset $preset "$work/$c" "$out/$n-$preset-x264.mkv"
      "$bin" run -y --quiet --preset $preset "$work/$c" - >"$out/$n-$preset.bgr0"
    done
    for t in 1 3; do "$bin" run -y --quiet --preset trails --threads $t --codec rawvideo "$work/$c" "$out/$n-t$t-raw.nut"; done
    for t in 1 3; do
      "$bin" run -y --quiet --preset trails --keep-levels --set keep_levels=0@20 --set keep_levels=1@30 --threads $t \
        --codec rawvideo "$work/$c" "$out/$n-levels-t$t-raw.nut"
    done
  done
  "$bin" run -y --quiet --preset trails --codec libx264 --crf 23 --encoder-opt preset=medium "$work/hd.mp4" "$out/hd-x264.mp4"
  if taskset -c 0,1 true 2>/dev/null; then
    taskset -c 0,1 "$bin" run -y --quiet --preset smooth --codec libx264 --crf 23 --encoder-opt preset=medium \
      "$work/hd.mp4" "$out/hd-x264-2cpus.mp4"
  fi
  for f in "$out"/*; do
    n=$(basename "$f")
    case $n in
    *.bgr0) echo "$n file $(md5sum <"$f" | cut -d' ' -f1)" ;;
    *)
      echo "$n frames $(ffmpeg -nostdin -loglevel error -i "$f" -map 0:v -f md5 -)"
      ffmpeg -nostdin -loglevel error -i "$f" -map 0 -c copy -f streamhash - | sed "s|^|$n packets |"
      case $n in *.mkv) ;; *) echo "$n file $(md5sum <"$f" | cut -d' ' -f1)" ;; esac
      ;;
    esac
  done
}
sums "$before" "$work/before" >"$work/before.sums"
sums "$after" "$work/after" >"$work/after.sums"
if diff "$work/before.sums" "$work/after.sums"; then
  echo "the same bytes: $(wc -l <"$work/after.sums") checksums of $(find "$work/after" -type f | wc -l) outputs"
else
  exit 1
fi
