#!/bin/bash
# SPDX-License-Identifier: MIT
# A Slurm job array that filters a list of clips with vornel, each task its share of the list:
#
#   find clips -type f -name '*.mp4' -print0 > clips.list
#   sbatch --array=0-99 vornel-array.sbatch clips.list out --preset trails
#
# LIST holds the clips' names, each ended by a NUL byte (as find -print0 and printf '%s\0'
# write them), so that every name a file can have works, one with a newline or a leading -
# among them. A clip's output mirrors the clip's folders under OUTDIR with .mkv for its
# extension: clips/d1/take.mp4 gives out/clips/d1/take.mkv (/data/take.mp4 gives
# out/data/take.mkv). Task i of an array of T tasks filters clips i, i+T, i+2T, ... of the list,
# so any number of clips goes through an array within Slurm's MaxArraySize (1001 by default);
# the array must be one range (0-99, 0-99%10 for at most ten at once). The options after OUTDIR
# go to vornel run, before the names and a -- that ends the options.
#
# Before any work each task reads the whole list and refuses it, with status 2 and nothing
# written, when two clips would give one output (d/a.mp4 and d/a.mov, or a clip listed twice),
# a name climbs out of OUTDIR (..), or the list is not NUL-delimited. An output that exists
# already is skipped (vornel run -n), so the same array submitted again after a failure or a
# cancel redoes only what is missing. A clip that fails does not stop the task: the others are
# filtered and the task exits 1 at the end, naming the failures; a task stopped by a signal
# stops at once with vornel run's status (130 or 143).
#
# A clip is the unit: one stream is not split in time (each frame depends on those before it),
# and vornel run spreads each frame over the cores it is given.
#
#   vornel-array.sbatch --pairs LIST OUTDIR
# checks the list in the same way, makes the output folders and writes each clip's name and its
# output's, each ended by a NUL byte, for GNU parallel (parallel -0 -N 2 ... -- {1} {2}).
#SBATCH --job-name=vornel
#SBATCH --cpus-per-task=1
set -u
me=vornel-array
pairs=0
if [ "${1:-}" = --pairs ]; then
  pairs=1
  shift
fi
if [ $# -lt 2 ] || [ $((pairs == 1 && $# != 2)) = 1 ]; then
  echo "usage: sbatch --array=0-N $me.sbatch LIST OUTDIR [vornel run options]" >&2
  echo "       $me.sbatch --pairs LIST OUTDIR" >&2
  exit 2
fi
list=$1
outdir=${2%/}
shift 2
[ -n "$outdir" ] || outdir=/
refuse() { echo "$me: $*; nothing was filtered" >&2; exit 2; }

# The output of a clip: its path without ./ and repeated slashes, under OUTDIR, .mkv for its
# extension. Sets $out; refuses a name it cannot place.
output_for() {
  local name=$1 path="" part stem IFS=/
  [ -n "$name" ] || refuse "$list holds an empty name"
  set -f
  for part in $name; do
    case $part in
      "" | .) ;;
      ..) set +f; refuse "the name '$name' climbs out of OUTDIR with .." ;;
      *) path=${path:+$path/}$part ;;
    esac
  done
  set +f
  [ -n "$path" ] || refuse "the name '$name' is not a file's"
  case $path in
    */*) stem=${path##*/} ;;
    *) stem=$path ;;
  esac
  [ -n "${stem%.*}" ] && stem=${stem%.*}
  case $path in
    */*) out=$outdir/${path%/*}/$stem.mkv ;;
    *) out=$outdir/$stem.mkv ;;
  esac
}

[ -f "$list" ] && [ -r "$list" ] || refuse "cannot read the list $list"
clips=()
outs=()
declare -A owner
while :; do
  name=""
  if ! IFS= read -r -d '' name; then
    [ -z "$name" ] && break
    refuse "$list does not end with a NUL byte: its names must each end with one (find -print0, printf '%s\\0')"
  fi
  output_for "$name"
  if [ -n "${owner[$out]+set}" ]; then
    refuse "'${owner[$out]}' and '$name' would both be written to $out"
  fi
  owner[$out]=$name
  clips+=("$name")
  outs+=("$out")
done <"$list"
[ "${#clips[@]}" -gt 0 ] || refuse "$list names no clip"

if [ "$pairs" = 1 ]; then
  declare -A made
  for k in "${!clips[@]}"; do
    folder=${outs[k]%/*}
    if [ -z "${made[$folder]+set}" ]; then
      mkdir -p -- "$folder" || exit 1
      made[$folder]=1
    fi
    printf '%s\0%s\0' "${clips[k]}" "${outs[k]}"
  done
  exit 0
fi

# This task's place in the array.
[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || refuse "not a task of a job array (sbatch --array=0-N)"
step=${SLURM_ARRAY_TASK_STEP:-1}
min=${SLURM_ARRAY_TASK_MIN:-0}
count=${SLURM_ARRAY_TASK_COUNT:-1}
if [ $((${SLURM_ARRAY_TASK_MAX:-0} - min)) != $(((count - 1) * step)) ] || [ $(((SLURM_ARRAY_TASK_ID - min) % step)) != 0 ]; then
  refuse "the array must be one range (--array=0-N or 0-N%M), not $min-${SLURM_ARRAY_TASK_MAX:-?} in $count tasks"
fi
task=$(((SLURM_ARRAY_TASK_ID - min) / step))
[ "$task" -lt "${#clips[@]}" ] || { echo "$me: task $task of $count: no clip left for it (${#clips[@]} in $list)"; exit 0; }

failed=()
for ((k = task; k < ${#clips[@]}; k += count)); do
  mkdir -p -- "${outs[k]%/*}" || { failed+=("${clips[k]}"); continue; }
  vornel run -n --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" -- "${clips[k]}" "${outs[k]}"
  status=$?
  case $status in
    0) ;;
    130 | 143) exit "$status" ;;
    *) failed+=("${clips[k]}") ;;
  esac
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "$me: task $task of $count: ${#failed[@]} clips failed:" >&2
  printf "  '%s'\n" "${failed[@]}" >&2
  exit 1
fi
