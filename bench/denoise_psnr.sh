#!/bin/sh
# SPDX-License-Identifier: MIT
# Denoising on a noisy moving clip, in one run: RGB PSNR against the clean clip of the noisy
# input, of vornel run's denoising settings without and with the motion guard, and of ffmpeg's
# temporal denoisers, as a Markdown table on standard output.
#
# The clip: FRAMES frames of testsrc2 at SIZE and 25 frames a second (the pattern scrolls and its
# counters change every frame), and the same frames in rgb24 under temporal noise,
# noise=alls=24:allf=t. PSNR is ffmpeg's psnr filter in gbrp over every pixel and frame (the
# mean squared error of all frames and channels). vornel's rows are `vornel run` on the noisy
# frames as raw bgr0 (a warm start, the engine's arithmetic unless a row says keep levels);
# each is checked to have given FRAMES frames. T is the guard's threshold in levels.
#
#   bench/denoise_psnr.sh [--vornel PATH] [--size WxH] [--frames N] [--sweep "T ..."] [--work DIR]
#
# --vornel: the command (default build/vornel); --size: 1920x1080; --frames: 50; --sweep: the
# thresholds tried for the denoise look at 0.5, whose best joins its row (default
# "8 12 16 20 24 28 32 40 48"); --work: a folder for the clips, kept (by default a temporary one,
# removed at the end). Exit status 0 with the table, 1 when anything failed (said on stderr).
set -eu

die() {
  echo "denoise_psnr.sh: $*" >&2
  exit 1
}

vornel=build/vornel size=1920x1080 frames=50 sweep="8 12 16 20 24 28 32 40 48" work=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  case $1 in
  --vornel) vornel=$2 ;;
  --size) size=$2 ;;
  --frames) frames=$2 ;;
  --sweep) sweep=$2 ;;
  --work) work=$2 ;;
  *) die "unknown option $1 (see the head of this script)" ;;
  esac
  shift 2
done
echo "$size" | grep -Eq '^[1-9][0-9]*x[1-9][0-9]*$' || die "--size is WxH, not $size"
echo "$frames" | grep -Eq '^[1-9][0-9]*$' || die "--frames is a count of frames, not $frames"
for t in $sweep; do
  if ! echo "$t" | grep -Eq '^[1-9][0-9]*$' || [ "$t" -gt 255 ]; then die "--sweep holds thresholds 1..255, not $t"; fi
done
command -v ffmpeg >/dev/null || die "ffmpeg is missing: apt-get install -y ffmpeg"
[ -x "$vornel" ] || die "no vornel command at $vornel (build it, or give --vornel)"
"$vornel" run --help 2>&1 | grep -q -- '--motion-guard' || die "$vornel run has no --motion-guard"

if [ -n "$work" ]; then
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/vornel-denoise-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' HUP INT TERM
fi
width=${size%x*} height=${size#*x}
frame_bytes=$((width * height * 4))
raw="-f rawvideo -s $size -r 25"

# The clean and the noisy clip: rgb24 for ffmpeg, and the noisy one as bgr0 for vornel run.
source="testsrc2=size=$size:rate=25"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$source" -frames:v "$frames" -pix_fmt rgb24 \
  -f rawvideo "$work/clean.rgb" || die "ffmpeg could not make the clean clip"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$source" -frames:v "$frames" \
  -vf format=rgb24,noise=alls=24:allf=t -pix_fmt rgb24 -f rawvideo "$work/noisy.rgb" ||
  die "ffmpeg could not make the noisy clip"
# shellcheck disable=SC2086
ffmpeg -hide_banner -loglevel error -nostdin -y $raw -pix_fmt rgb24 -i "$work/noisy.rgb" -pix_fmt bgr0 \
  -f rawvideo "$work/noisy.bgr0" || die "ffmpeg could not convert the noisy clip"

# psnr PIX_FMT FILE [FILTERS]: FILE's frames, through FILTERS (ffmpeg's), against the clean clip;
# prints the average over every frame.
psnr() {
  graph="[0:v]format=gbrp${3:+,$3},format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr"
  # shellcheck disable=SC2086
  log=$(ffmpeg -hide_banner -nostats -nostdin $raw -pix_fmt "$1" -i "$2" $raw -pix_fmt rgb24 -i "$work/clean.rgb" \
    -lavfi "$graph" -f null - 2>&1) || die "ffmpeg's psnr failed on ${3:-$2}: $(echo "$log" | tail -n 3)"
  value=$(echo "$log" | sed -n 's/.*PSNR r:.* average:\([0-9.]*\|inf\) .*/\1/p' | tail -n 1)
  [ -n "$value" ] || die "no PSNR in ffmpeg's log for ${3:-$2}: $(echo "$log" | tail -n 3)"
  [ "$value" = inf ] && echo inf || printf '%.2f\n' "$value"
}

# run_vornel [OPTIONS...]: vornel run over the noisy frames; prints the output's PSNR.
run_vornel() {
  out=$work/out.bgr0
  rm -f "$out"
  "$vornel" run --quiet --size "$size" --rate 25 "$@" - - <"$work/noisy.bgr0" >"$out" ||
    die "vornel run $* failed"
  got=$(($(wc -c <"$out") / frame_bytes))
  [ "$(wc -c <"$out")" -eq $((frames * frame_bytes)) ] ||
    die "vornel run $* gave $(wc -c <"$out") bytes, $got frames, not $frames frames"
  psnr bgr0 "$out"
  rm -f "$out"
}

noisy=$(psnr rgb24 "$work/noisy.rgb")

# The denoise look's best threshold among the sweep.
best_t='' best='' swept=
for t in $sweep; do
  v=$(run_vornel --denoise 0.5 --motion-guard "$t")
  swept="$swept${swept:+, }T = $t: $v"
  if [ -z "$best" ] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$v best_t=$t; fi
done

vornel_row() {  # the best cell, then vornel run's options
  cell=$1
  shift
  plain=$(run_vornel "$@")
  guarded=$(run_vornel "$@" --motion-guard 24)
  echo "| vornel run $* | $plain | $guarded | $cell |"
}
# The table goes out whole once every figure is had: a failed run ends the script, and writes no
# table and no empty cell.
{
  echo "| filter | PSNR dB | with the guard at T = 24 | at the best T swept |"
  echo "|---|---|---|---|"
  echo "| noisy input | $noisy | | |"
  vornel_row "" --preset smooth
  vornel_row "" --preset trails
  vornel_row "" --preset trails --keep-levels
  vornel_row "$best (T = $best_t)" --denoise 0.5
  # hqdn3d takes a strength of 0 as its default (0:0:6:4.5 is 4:3:6:4.5): its temporal part alone
  # needs spatial strengths just above 0. It filters in yuv444p, converted to and from by ffmpeg.
  for f in atadenoise hqdn3d hqdn3d=0:0:6:4.5 hqdn3d=0.0001:0.0001:6:4.5 tmix=frames=3; do
    v=$(psnr rgb24 "$work/noisy.rgb" "$f")
    echo "| ffmpeg $f | $v | | |"
  done
  echo
  echo "$frames frames of testsrc2 at $size, noise=alls=24:allf=t; RGB PSNR against the clean frames" \
    "(ffmpeg psnr in gbrp, all frames). The denoise look at 0.5 with the guard: $swept."
} >"$work/table.md"
cat "$work/table.md"
