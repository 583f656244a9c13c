#!/bin/bash
# SPDX-License-Identifier: MIT
# Batch runs on a real scheduler: a one-node Slurm cluster (munged, slurmctld and slurmd from
# Debian's slurm-wlm and munge, started here in the foreground with a configuration of their own
# in a scratch folder, on ports the kernel gives, watched while they run and stopped by their
# PIDs) runs batch/vornel-array.sbatch over seven clips in three tasks, two at once, with an
# array limit (MaxArraySize) below the number of clips. Among the clips two share a base name
# in two folders, one name starts with - and one holds a newline; every output must be in its
# clip's folders under the output folder and be the frames vornel run gives the clip directly.
# Submitted again, the array skips every existing output. A list where two clips would give one
# output is refused before any work. GNU parallel does the same on one machine. Needs root (the
# daemons run as root here) and the packages; otherwise the Slurm part is skipped. A daemon that
# exits is reported at once, with its log.
#   batch_test.sh VORNEL SOURCE_DIR WORK_DIR
set -eu
vornel=$1
source=$2
work=$3
rm -rf "$work"
mkdir -p -m 700 "$work"
recipe=$(cd "$source" && pwd)/batch/vornel-array.sbatch
PATH=$(cd "$(dirname "$vornel")" && pwd):$PATH
export PATH
cd "$work"

frames() {  # the decoded frames of a file, as a checksum
  ffmpeg -v error -i "file:$1" -f rawvideo -pix_fmt bgr0 - | md5sum | cut -d' ' -f1
}
fail() { echo "$*"; exit 1; }

# The clips (FFV1 in Matroska whatever the name's extension), the list as find -print0 gives it
# (names relative to the work folder, where the tasks run), and the outputs they must give.
clips=(clips/d1/take.mp4 clips/d2/take.mp4 clips/-take1.mov $'clips/new\nline.mp4' clips/c1.mkv clips/c2.mkv clips/c3.mkv)
outputs=(clips/d1/take.mkv clips/d2/take.mkv clips/-take1.mkv $'clips/new\nline.mkv' clips/c1.mkv clips/c2.mkv clips/c3.mkv)
mkdir -p clips/d1 clips/d2 direct
for k in "${!clips[@]}"; do
  ffmpeg -v error -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 40 -vf "hue=h=$((k * 40))" \
    -c:v ffv1 -pix_fmt bgr0 -f matroska "file:${clips[k]}"
  vornel run --quiet --lossless --preset trails -- "${clips[k]}" "direct/$k.mkv"
done
printf '%s\0' "${clips[@]}" >clips.list
check_outputs() {  # the output folder
  for k in "${!clips[@]}"; do
    [ -f "$1/${outputs[k]}" ] || fail "no output for '${clips[k]}' in $1"
    [ "$(frames "$1/${outputs[k]}")" = "$(frames "direct/$k.mkv")" ] || fail "$1/${outputs[k]} differs"
  done
  [ "$(find "$1" -type f -printf x | wc -c)" = "${#clips[@]}" ] || { find "$1" -type f; fail "$1 holds other files"; }
}

# Lists the recipe refuses before it filters anything, as a task of an array and with --pairs.
cp clips/c1.mkv clips/c1.mov
for bad in "clips/c1.mkv clips/c1.mov" "clips/c2.mkv ./clips//c2.mkv" "clips/c3.mkv ../c3.mkv"; do
  # shellcheck disable=SC2086
  printf '%s\0' $bad >bad.list
  for how in task pairs; do
    if [ "$how" = task ]; then
      SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=0 SLURM_ARRAY_TASK_COUNT=1 \
        bash "$recipe" bad.list refused --quiet --lossless 2>refused.err >/dev/null && status=0 || status=$?
    else
      bash "$recipe" --pairs bad.list refused 2>refused.err >/dev/null && status=0 || status=$?
    fi
    [ "$status" = 2 ] || fail "the list '$bad' gave status $status ($how), not 2: $(cat refused.err)"
    [ ! -e refused ] || fail "the refused list '$bad' left refused/ ($how)"
  done
done
# An array that is not one range (--array=1,5,9) cannot share the list out: refused as well.
SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=9 SLURM_ARRAY_TASK_COUNT=3 \
  bash "$recipe" clips.list refused --quiet --lossless 2>refused.err >/dev/null && status=0 || status=$?
[ "$status" = 2 ] && [ ! -e refused ] || fail "an array of 1,5,9 gave status $status: $(cat refused.err)"
printf '%s\n' clips/c1.mkv >bad.list
bash "$recipe" --pairs bad.list refused 2>refused.err >/dev/null && fail "a newline-delimited list was taken"
grep -q "NUL" refused.err || fail "a newline-delimited list was refused without saying why: $(cat refused.err)"
rm clips/c1.mov
echo "refused before any work: two clips with one output, a clip listed twice, a name with .., an array not one range, a list without NULs"

# GNU parallel on one machine, two at a time, from the recipe's pairs.
if command -v parallel >/dev/null; then
  bash "$recipe" --pairs clips.list parallel >pairs.list
  parallel --will-cite -0 -N 2 -j 2 vornel run -n --quiet --threads 1 --lossless --preset trails -- {1} {2} :::: pairs.list
  check_outputs parallel
  echo "GNU parallel: ${#clips[@]} clips, every output exact and in its clip's folders"
else
  echo "GNU parallel is not installed: skipped"
fi

if [ "$(id -u)" != 0 ] || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "Slurm: needs root, slurm-wlm and munge: skipped"
  exit 0
fi
s=$work/slurm
mkdir -p -m 700 "$s" "$s/munge"
dd if=/dev/urandom of="$s/munge/munge.key" bs=1 count=1024 2>/dev/null
chmod 600 "$s/munge/munge.key"

# The daemons, each in the foreground as a child of this shell: name, PID and log.
names=()
pids=()
logs=()
started() {  # name, log: the daemon just started with &
  names+=("$1")
  pids+=("$!")
  logs+=("$2")
}
stop() {  # every daemon started here, by its PID, waited for
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  names=()
  pids=()
  logs=()
}
trap stop EXIT
gone() {  # prints the first daemon that is no longer running, with its log; status 1 if none
  for i in "${!pids[@]}"; do
    kill -0 "${pids[i]}" 2>/dev/null && continue
    wait "${pids[i]}" && status=0 || status=$?
    echo "${names[i]} exited with status $status; the end of its log:"
    tail -n 20 "${logs[i]}"
    return 0
  done
  return 1
}
watch() {  # stops the test at once when a daemon has exited
  if gone >"$s/gone"; then cat "$s/gone"; exit 1; fi
}

munged --foreground --force --socket="$s/munge/munge.sock" --key-file="$s/munge/munge.key" \
  --log-file="$s/munge/munged.log" --pid-file="$s/munge/munged.pid" --seed-file="$s/munge/seed" \
  >"$s/munged.out" 2>&1 &
started munged "$s/munge/munged.log"
for i in $(seq 100); do
  [ -S "$s/munge/munge.sock" ] && break
  watch
  sleep 0.1
done
[ -S "$s/munge/munge.sock" ] || fail "munged made no socket in 10 s"

# Two ports the kernel gives as free, for slurmctld and slurmd. Another program may take one
# before the daemon binds it: the daemon then exits saying so, and both start again on others.
free_ports() {
  python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held:
    s.bind(("", 0))
print(*[s.getsockname()[1] for s in held])'
}
host=$(hostname -s)
write_conf() {  # slurmctld's port, slurmd's port
  state=$s/state.$1
  mkdir -p -m 700 "$state" "$state/spool"
  cat >"$s/slurm.conf" <<CONF
ClusterName=vornel-test
SlurmctldHost=$host
SlurmctldPort=$1
SlurmdPort=$2
AuthType=auth/munge
AuthInfo=socket=$s/munge/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$state
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MaxArraySize=4
NodeName=$host CPUs=2 State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=10 State=UP
CONF
}
SLURM_CONF=$s/slurm.conf
export SLURM_CONF
up=""
for try in 1 2 3 4 5; do
  read -r ctld_port d_port <<<"$(free_ports)"
  write_conf "$ctld_port" "$d_port"
  slurmctld -D -f "$SLURM_CONF" >"$state/slurmctld.out" 2>&1 &
  started slurmctld "$state/slurmctld.log"
  slurmd -D -f "$SLURM_CONF" >"$state/slurmd.out" 2>&1 &
  started slurmd "$state/slurmd.log"
  for i in $(seq 300); do
    if gone >"$s/gone"; then
      grep -q "Address already in use" "$state"/*.log "$state"/*.out 2>/dev/null || { cat "$s/gone"; exit 1; }
      echo "port $ctld_port or $d_port was taken before the daemons bound it: again on others"
      # Only slurmctld and slurmd start again; munged stays.
      for j in 1 2; do
        kill "${pids[-1]}" 2>/dev/null || true
        wait "${pids[-1]}" 2>/dev/null || true
        unset 'names[-1]' 'pids[-1]' 'logs[-1]'
      done
      break
    fi
    if timeout 10 sinfo -h -o %t 2>/dev/null | grep -q idle; then
      up=1
      break
    fi
    sleep 0.2
  done
  [ -z "$up" ] || break
  [ "${#pids[@]}" = 1 ] || { echo "the Slurm node did not come up in 60 s"; tail "$state"/*.log; exit 1; }
done
[ -n "$up" ] || fail "no free ports for Slurm in five tries"

# The array limit is in force: one task a clip does not fit.
if sbatch --array=0-$((${#clips[@]} - 1)) "$recipe" clips.list out >"$s/too_many" 2>&1; then
  fail "an array past MaxArraySize was taken: $(cat "$s/too_many")"
fi
submit() {  # the array of three tasks, waited for; the most tasks seen running at once goes to $s/most
  timeout 300 sbatch --wait --array=0-2 -o "$s/task_%a.out" "$recipe" clips.list out --quiet --lossless --preset trails \
    >"$s/sbatch.out" 2>&1 &
  job=$!
  most=0
  while kill -0 "$job" 2>/dev/null; do
    if gone >"$s/gone"; then kill "$job" 2>/dev/null || true; cat "$s/gone"; exit 1; fi
    running=$(timeout 10 squeue -h -t R 2>/dev/null | wc -l)
    [ "$running" -gt "$most" ] && most=$running
    sleep 0.1
  done
  wait "$job" || { echo "the job array failed"; cat "$s/sbatch.out" "$s"/task_*.out; exit 1; }
  echo "$most" >"$s/most"
}
submit
check_outputs out
most=$(cat "$s/most")
[ "$most" -ge 2 ] || fail "the tasks never ran two at once (at most $most)"
echo "Slurm: ${#clips[@]} clips in an array of three tasks (MaxArraySize=4), $most at once, every output exact and in its clip's folders"
# Again: every output exists, so each task skips it, with status 0, and leaves it as it was.
stamp=$(stat -c %Y.%s "out/${outputs[3]}")
submit
[ "$(stat -c %Y.%s "out/${outputs[3]}")" = "$stamp" ] || fail "a resubmitted task rewrote its output"
echo "Slurm: resubmitted, every task skipped its existing output"
