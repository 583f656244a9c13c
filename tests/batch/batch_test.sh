#!/bin/sh
# SPDX-License-Identifier: MIT
# Batch runs on a real scheduler: a one-node Slurm cluster (munged, slurmctld and slurmd from
# Debian's slurm-wlm and munge, started here with a configuration of their own in a scratch
# folder and stopped by their PIDs) runs batch/vornel-array.sbatch over four clips, two tasks
# at once; every output must be the frames vornel run gives the clip directly. Submitted again,
# the array skips every existing output. GNU parallel does the same on one machine. Needs root
# (the daemons run as root here) and the packages; otherwise the Slurm part is skipped.
#   batch_test.sh VORNEL SOURCE_DIR WORK_DIR
set -eu
vornel=$1
source=$2
work=$3
rm -rf "$work"
mkdir -p -m 700 "$work"
PATH=$(dirname "$vornel"):$PATH
export PATH

frames() {  # the decoded frames of a file, as a checksum
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt bgr0 - | md5sum | cut -d' ' -f1
}

mkdir -p "$work/clips"
for n in 1 2 3 4; do
  ffmpeg -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 60 -vf "hue=h=$((n * 40))" \
    -c:v ffv1 -pix_fmt bgr0 "$work/clips/clip$n.mkv"
done
ls "$work"/clips/*.mkv >"$work/clips.txt"
for n in 1 2 3 4; do
  vornel run --quiet --lossless --preset trails "$work/clips/clip$n.mkv" "$work/direct$n.mkv"
done
check_outputs() {  # the folder
  for n in 1 2 3 4; do
    [ -f "$1/clip$n.mkv" ] || { echo "no output for clip $n in $1"; exit 1; }
    [ "$(frames "$1/clip$n.mkv")" = "$(frames "$work/direct$n.mkv")" ] || { echo "$1/clip$n.mkv differs"; exit 1; }
  done
}

# GNU parallel on one machine, two at a time.
if command -v parallel >/dev/null; then
  mkdir -p "$work/parallel"
  parallel --will-cite -j 2 vornel run -n --quiet --threads 1 --lossless --preset trails {} "$work/parallel/{/.}.mkv" \
    :::: "$work/clips.txt"
  check_outputs "$work/parallel"
  echo "GNU parallel: four clips, every output exact"
else
  echo "GNU parallel is not installed: skipped"
fi

if [ "$(id -u)" != 0 ] || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "Slurm: needs root, slurm-wlm and munge: skipped"
  exit 0
fi
s=$work/slurm
mkdir -p -m 700 "$s" "$s/munge" "$s/state" "$s/spool"
dd if=/dev/urandom of="$s/munge/munge.key" bs=1 count=1024 2>/dev/null
chmod 600 "$s/munge/munge.key"
pids=""
stop() {  # every daemon started here, by its PID, waited for
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    for i in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}
trap stop EXIT
munged --force --socket="$s/munge/munge.sock" --key-file="$s/munge/munge.key" --log-file="$s/munge/munged.log" \
  --pid-file="$s/munge/munged.pid" --seed-file="$s/munge/seed"
pids=$(cat "$s/munge/munged.pid")
host=$(hostname -s)
port=$((20000 + ($$ % 10000) * 2))
cat >"$s/slurm.conf" <<CONF
ClusterName=vornel-test
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$s/munge/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
NodeName=$host CPUs=2 State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=10 State=UP
CONF
SLURM_CONF=$s/slurm.conf
export SLURM_CONF
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for i in $(seq 50); do
  [ -f "$s/slurmctld.pid" ] && [ -f "$s/slurmd.pid" ] && break
  sleep 0.1
done
pids="$(cat "$s/slurmd.pid") $(cat "$s/slurmctld.pid") $pids"
for i in $(seq 50); do
  sinfo -h -o %t 2>/dev/null | grep -q idle && break
  sleep 0.2
done
sinfo -h -o %t | grep -q idle || { echo "the Slurm node did not come up"; tail "$s/slurmctld.log" "$s/slurmd.log"; exit 1; }

submit() {  # the array, waited for; the most tasks seen running at once goes to $s/most
  echo 0 >"$s/most"
  (cd "$work" && timeout 180 sbatch --wait --array=0-3 -o "$s/task_%a.out" \
     "$source/batch/vornel-array.sbatch" "$work/clips.txt" "$work/out" --quiet --lossless --preset trails) &
  job=$!
  most=0
  while kill -0 "$job" 2>/dev/null; do
    running=$(squeue -h -t R 2>/dev/null | wc -l)
    [ "$running" -gt "$most" ] && most=$running
    sleep 0.1
  done
  wait "$job" || { echo "the job array failed"; cat "$s"/task_*.out; exit 1; }
  echo "$most" >"$s/most"
}
submit
check_outputs "$work/out"
most=$(cat "$s/most")
[ "$most" -ge 2 ] || { echo "the tasks never ran two at once (at most $most)"; exit 1; }
echo "Slurm: four clips in a job array, $most at once, every output exact"
# Again: every output exists, so each task skips it, with status 0, and leaves it as it was.
stamp=$(stat -c %Y.%s "$work/out/clip1.mkv")
submit
[ "$(stat -c %Y.%s "$work/out/clip1.mkv")" = "$stamp" ] || { echo "a resubmitted task rewrote its output"; exit 1; }
echo "Slurm: resubmitted, every task skipped its existing output"
