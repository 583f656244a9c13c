#!/bin/sh
# SPDX-License-Identifier: MIT
# vornel run against its peers on the same work: one 1920x1080 H.264 + AAC clip (25 frames a
# second), each command run under four conditions, interleaved rounds, the median of each:
#   raw      the filter path alone: vornel writes raw frames to - (/dev/null) with --quiet,
#            ffmpeg writes -f null - (no audio in either)
#   libx264  file to file, the same encoder settings for all (-crf 23 -preset medium), audio copied
#   each on every CPU of the affinity mask and under taskset -c 0,1. Each round starts each
#   condition's commands one later than the round before, since the first runs slowest.
# The commands:
#   vornel run --preset trails                  (a0 0.25, b1 -0.75: y = 0.25 x + 0.75 y[n-1])
#   ffmpeg -vf lagfun=decay=0.75                (ffmpeg's trail: y = max(x, 0.75 y[n-1]))
#   ffmpeg -vf frei0r=quivelle (trails)         (ffmpeg running this project's plug-in)
#   vornel run --preset smooth                  (a four-frame average)
#   ffmpeg -vf tmix=frames=4                    (ffmpeg's own four-frame average)
#   ffmpeg -vf frei0r=quivelle (smooth)
#   ffmpeg -i FRAMES.nut -c:v libx264 ...      (libx264 alone: vornel run's own trails or smooth
#                                               frames, made once in YUV, encoded from a file in
#                                               the page cache; libx264 conditions only)
# The plug-in's filter string is the one `vornel handoff --host ffmpeg` prints (RGBA, padded to a
# multiple of 16 and cropped back). Wall time and CPU time (user + system, /usr/bin/time) each
# have their own median; "x" is the peer's wall time over vornel run's on the same work (above 1:
# vornel run is faster). A second table gives, for each command and condition, the median over
# the rounds of vornel run's wall time over the command's in the same round, with its range (below
# 1: vornel run is faster), and the median peak memory (maximum resident size).
# With BEFORE_DIR, the vornel run of another build (an earlier commit, say) runs in the same rounds
# and gets rows of its own, "x" being its wall time over this build's: a before/after in one run.
#   bench/compare_run.sh BUILD_DIR [SECONDS] [RUNS] [BEFORE_DIR]
set -eu
build=$(cd "${1:?usage: compare_run.sh BUILD_DIR [SECONDS] [RUNS] [BEFORE_DIR]}" && pwd)
seconds=${2:-10}
runs=${3:-3}
before=
if [ -n "${4:-}" ]; then
  before=$(cd "$4" && pwd)
  [ -x "$before/vornel" ] || { echo "$before/vornel is missing: build the earlier commit there" >&2; exit 1; }
fi
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: apt-get install -y ffmpeg" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install -y time" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is missing: apt-get install -y util-linux" >&2; exit 1; }
taskset -c 0,1 true 2>/dev/null || { echo "taskset -c 0,1 fails: CPUs 0 and 1 are not both available" >&2; exit 1; }
[ -f "$build/frei0r/quivelle.so" ] || { echo "$build/frei0r/quivelle.so is missing: build the plug-in" >&2; exit 1; }
work=$(mktemp -d /tmp/vornel-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mp4
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -t "$seconds" -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -t "$seconds" -i "sine=frequency=440:sample_rate=48000" -c:v libx264 -preset fast -pix_fmt yuv420p \
  -c:a aac "$clip"
frames=$((seconds * 25))
enc="-c:v libx264 -crf 23 -preset medium"
cpus=$(nproc)

plugin_vf() {  # the -vf argument of the plug-in's ffmpeg command for a preset, from vornel handoff
  vf=$("$build/vornel" handoff --host ffmpeg --preset "$1" | sed -n "s/.* -vf '\([^']*\)' .*/\1/p")
  [ -n "$vf" ] || { echo "no -vf in: vornel handoff --host ffmpeg --preset $1" >&2; exit 1; }
  printf "%s\n" "$vf"
}
trails_vf=$(plugin_vf trails)
smooth_vf=$(plugin_vf smooth)
# vornel run's own frames in YUV, for libx264 alone.
for preset in trails smooth; do
  "$build/vornel" run -y --quiet --preset $preset --no-audio --codec rawvideo "$clip" "$work/$preset.nut"
done

measure() {  # LABEL COMMAND...: appends "LABEL WALL CPU PEAK-KB ROUND" (seconds) to the times
  label=$1
  shift
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/log"; then
    echo "failed: $*" >&2
    cat "$work/log" >&2
    exit 1
  fi
  tail -n 1 "$work/time" | awk -v l="$label" -v r="$i" '{ printf "%s %s %.2f %d %s\n", l, $1, $2 + $3, $4, r }' >>"$work/times"
}

vornel() {  # CONDITION PRESET [BUILD [LABEL]]
  bin=${3:-$build}/vornel
  name=${4:-vornel}
  case $1 in
  raw-*) set -- "$1" "$2" "$clip" - ;;
  *) set -- "$1" "$2" --codec libx264 --crf 23 --encoder-opt preset=medium "$clip" "$work/out.mp4" ;;
  esac
  cond=$1
  preset=$2
  shift 2
  # shellcheck disable=SC2086
  measure "$cond/$name-$preset" $pin "$bin" run -y --quiet --preset "$preset" "$@"
}

peer() {  # CONDITION NAME FILTER
  case $1 in
  raw-*) out="-an -f null -" ;;
  *) out="-pix_fmt yuv420p $enc -c:a copy $work/out.mp4" ;;
  esac
  # shellcheck disable=SC2086
  measure "$1/$2" $pin env FREI0R_PATH="$build/frei0r" ffmpeg -nostdin -loglevel error -y -i "$clip" -vf "$3" $out
}

alone() {  # CONDITION PRESET: libx264 alone on vornel run's frames of the preset
  case $1 in
  raw-*) return ;;
  esac
  # shellcheck disable=SC2086
  measure "$1/alone-$2" $pin ffmpeg -nostdin -loglevel error -y -i "$work/$2.nut" -frames:v "$frames" $enc \
    "$work/alone.mp4"
}

command_at() {  # K: the condition's K-th command ($cond and $pin set)
  case $1 in
  0) vornel "$cond" trails ;;
  1) peer "$cond" lagfun "lagfun=decay=0.75" ;;
  2) peer "$cond" frei0r-trails "$trails_vf" ;;
  3) vornel "$cond" smooth ;;
  4) peer "$cond" tmix "tmix=frames=4" ;;
  5) peer "$cond" frei0r-smooth "$smooth_vf" ;;
  6) alone "$cond" trails ;;
  7) alone "$cond" smooth ;;
  8) vornel "$cond" trails "$before" before ;;
  9) vornel "$cond" smooth "$before" before ;;
  esac
}
commands=8
[ -z "$before" ] || commands=10

: >"$work/times"
i=0
while [ "$i" -lt "$runs" ]; do
  for cond in raw-all raw-2 x264-all x264-2; do
    case $cond in
    *-2) pin="taskset -c 0,1" ;;
    *) pin="" ;;
    esac
    # The first command of a block runs measurably slower here, so each round starts the block
    # one command later than the round before.
    j=0
    while [ "$j" -lt "$commands" ]; do
      command_at $(((j + i) % commands))
      j=$((j + 1))
    done
  done
  i=$((i + 1))
done

# The median wall and CPU of each label, then one row a command, one cell a condition.
sort -k1,1 -k2,2n "$work/times" | awk '
  { n[$1]++; w[$1, n[$1]] = $2 }
  END { for (l in n) print l, w[l, int((n[l] + 1) / 2)] }' >"$work/wall"
sort -k1,1 -k3,3n "$work/times" | awk '
  { n[$1]++; c[$1, n[$1]] = $3 }
  END { for (l in n) print l, c[l, int((n[l] + 1) / 2)] }' >"$work/cpu"
awk -v n="$frames" -v r="$runs" -v before="$before" -v c="$cpus" -v model="$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)" '
  FILENAME == ARGV[1] { wall[$1] = $2; next }
  { cpu[$1] = $2 }
  END {
    printf "1920x1080, %d frames of H.264 + AAC, %s, median of %d runs\n", n, model, r
    printf "each cell: wall s / CPU s (user + system), and the wall time over vornel run'"'"'s on the same work\n"
    printf "| command | raw, %d CPUs | raw, taskset -c 0,1 | libx264, %d CPUs | libx264, taskset -c 0,1 |\n", c, c
    printf "|---|---|---|---|---|\n"
    if (before != "") {
      rows = split("vornel-trails before-trails lagfun frei0r-trails alone-trails vornel-smooth before-smooth tmix frei0r-smooth alone-smooth", cmd, " ")
      half = 5
    } else {
      rows = split("vornel-trails lagfun frei0r-trails alone-trails vornel-smooth tmix frei0r-smooth alone-smooth", cmd, " ")
      half = 4
    }
    name["before-trails"] = "vornel run --preset trails, " before
    name["before-smooth"] = "vornel run --preset smooth, " before
    name["vornel-trails"] = "vornel run --preset trails"
    name["lagfun"] = "ffmpeg -vf lagfun=decay=0.75"
    name["frei0r-trails"] = "ffmpeg -vf frei0r=quivelle (trails)"
    name["vornel-smooth"] = "vornel run --preset smooth"
    name["tmix"] = "ffmpeg -vf tmix=frames=4"
    name["frei0r-smooth"] = "ffmpeg -vf frei0r=quivelle (smooth)"
    name["alone-trails"] = "libx264 alone, vornel run'"'"'s trails frames"
    name["alone-smooth"] = "libx264 alone, vornel run'"'"'s smooth frames"
    split("raw-all raw-2 x264-all x264-2", cond, " ")
    for (i = 1; i <= rows; i++) {
      if (i <= half) base = "vornel-trails"; else base = "vornel-smooth"
      row = "| " name[cmd[i]]
      for (j = 1; j <= 4; j++) {
        k = cond[j] "/" cmd[i]
        if (!(k in wall)) { row = row " | -"; continue }
        row = row sprintf(" | %.2f / %.2f", wall[k], cpu[k])
        if (cmd[i] != base) row = row sprintf(" (%.2fx)", wall[k] / wall[cond[j] "/" base])
      }
      print row " |"
    }
  }' "$work/wall" "$work/cpu"

# The ratios round by round: vornel run's wall over each command's in the same round, median
# (lowest-highest), and each command's median peak memory.
sort -k5,5n "$work/times" | awk -v before="$before" -v c="$cpus" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { wall[$1, $5] = $2; mem[$1, $5] = $4; seen[$1] = 1; if ($5 + 1 > rounds) rounds = $5 + 1 }
  END {
    printf "\nvornel run'"'"'s wall over the command'"'"'s in each round: median (lowest-highest); peak memory, median MB\n"
    printf "| command | raw, %d CPUs | raw, taskset -c 0,1 | libx264, %d CPUs | libx264, taskset -c 0,1 |\n", c, c
    printf "|---|---|---|---|---|\n"
    n = split("vornel-trails lagfun frei0r-trails alone-trails before-trails vornel-smooth tmix frei0r-smooth alone-smooth before-smooth", cmd, " ")
    split("raw-all raw-2 x264-all x264-2", cond, " ")
    for (i = 1; i <= n; i++) {
      if (cmd[i] ~ /^before/ && before == "") continue
      base = i <= n / 2 ? "vornel-trails" : "vornel-smooth"
      row = "| " cmd[i]
      for (j = 1; j <= 4; j++) {
        k = cond[j] "/" cmd[i]
        if (!(k in seen)) { row = row " | -"; continue }
        m = 0; lo = 1e9; hi = 0; q = 0
        for (r = 0; r < rounds; r++) {
          if (((k, r) in mem)) ms[++q] = mem[k, r] / 1024
          if (!((k, r) in wall) || !((cond[j] "/" base, r) in wall)) continue
          x = wall[cond[j] "/" base, r] / wall[k, r]
          rs[++m] = x; if (x < lo) lo = x; if (x > hi) hi = x
        }
        cell = cmd[i] == base ? "" : sprintf("%.2f (%.2f-%.2f), ", median(rs, m), lo, hi)
        row = row " | " cell sprintf("%.0f MB", median(ms, q))
      }
      print row " |"
    }
  }'
