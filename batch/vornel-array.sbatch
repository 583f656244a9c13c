#!/bin/sh
# SPDX-License-Identifier: MIT
# A Slurm job array that filters a folder of clips with vornel, one clip a task:
#
#   ls clips/*.mp4 > clips.txt
#   sbatch --array=0-$(($(wc -l < clips.txt) - 1)) vornel-array.sbatch clips.txt out --preset trails
#
# Task N filters line N+1 of the list into OUTDIR under the clip's name; the options after
# OUTDIR go to vornel run. An output that exists already is skipped (vornel run -n) with status
# 0, so the same array submitted again after a failure or a cancel redoes only what is missing.
# A clip is the unit: one stream is not split in time (each frame depends on those before it),
# and vornel run spreads each frame over the cores it is given.
#SBATCH --job-name=vornel
#SBATCH --cpus-per-task=1
set -eu
list=$1
outdir=$2
shift 2
in=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$list")
[ -n "$in" ] || { echo "vornel-array: no line $((SLURM_ARRAY_TASK_ID + 1)) in $list" >&2; exit 2; }
name=$(basename "$in")
mkdir -p "$outdir"
exec vornel run -n --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" "$in" "$outdir/${name%.*}.mkv"
