#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts a Slurm of one node, bound to 127.0.0.1 (munged, slurmctld and
# slurmd, with their configuration, key, sockets and state in a temporary
# folder), submits examples/slurm-filter-array.sh as an array job of three
# tasks on a tree of odd names, links, empty files and one file whose output
# cannot be written, checks every output and every task's log, and stops the
# daemons by their process ids.  The job runs twice into the same tree: the
# file that fails loses the output of the first run, and an output that a
# link makes an input is not written over.  First, run as one task by hand,
# the script must refuse a destination that holds or is held by its source.
#
# Usage: slurm_test.sh PROGRAM_DIR SOURCE_DIR
# Exits 77 (skipped) when Slurm or munge is not installed, or when not root.
set -uo pipefail
program_dir=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
example=$source_dir/examples/slurm-filter-array.sh
export PATH="$program_dir:$PATH:/usr/sbin:/sbin" LC_ALL=C
for tool in munged mungekey slurmctld slurmd sbatch sinfo scancel split; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: the Slurm test needs the Debian packages slurm-wlm and munge ($tool not found)"
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the Slurm test must run as root, since slurmd starts each task as its user"
  exit 77
fi
# shellcheck source=tests/nasty_tree.sh
. "$source_dir/tests/nasty_tree.sh"
fail() { nasty_problem "$@"; }

work=$(mktemp -d)
daemons=()
job=
stop_all() {
  [ -n "$job" ] && timeout 10 scancel "$job" 2>/dev/null
  local pid i
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null; done
  # A job step still running (one that outlived the wait) belongs to no
  # daemon any more: it is found by its working folder, inside ours.
  local proc
  for proc in /proc/[0-9]*; do
    case $(readlink "$proc/cwd" 2>/dev/null) in "$work"/*) kill -KILL "${proc#/proc/}" 2>/dev/null ;; esac
  done
  for pid in "${daemons[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_all EXIT
cd "$work" || exit 1
chmod 711 "$work"  # munged wants every folder above its socket open to all

# A port that nothing on this machine uses now, chosen at random so that two
# runs at once do not meet.
port_in_use() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -q -F -- "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || port_in_use $((port + 1)) || break
  done
  echo "$port"
}

# Waits up to $1 tenths of a second for the command "${@:2}" to succeed,
# and no longer once a daemon has ended.
wait_for() {
  local tenths=$1 i pid
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
    sleep 0.1
  done
  return 1
}

mkdir -p key socket spool state logs
chmod 700 key
chmod 755 socket
mungekey --create --keyfile="$work/key/munge.key" || exit 1
munged -F --key-file="$work/key/munge.key" --socket="$work/socket/munge" \
  --pid-file="$work/key/munged.pid" --log-file="$work/munged.log" --seed-file="$work/key/seed" \
  >"$work/munged.out" 2>&1 &
daemons+=($!)
wait_for 100 test -S "$work/socket/munge" || { fail "munged did not start: $(cat munged.out)"; exit 1; }

port=$(free_port)
cat >slurm.conf <<EOF
ClusterName=parclip-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/socket/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=3 RealMemory=500 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=10 State=UP
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -D -i >"$work/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N localhost >"$work/slurmd.out" 2>&1 &
daemons+=($!)
node_idle() { [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; }
if ! wait_for 300 node_idle; then
  fail "the node did not come up in 30 s: $(tail -n 5 slurmctld.out slurmd.out munged.out)"
  exit 1
fi

listening=$(bash "$source_dir/tests/listening.sh" "${daemons[@]}") ||
  fail "a daemon listens beyond 127.0.0.1: $listening"
for want in "127.0.0.1:$port" "127.0.0.1:$((port + 1))"; do
  grep -q -x -F "$want" <<<"$listening" || fail "nothing listens on $want, but: $listening"
done

make_nasty_tree src
mkdir dst
(cd src && find . -type d -print0) | (cd dst && xargs -0 mkdir -p --)
(cd src && find . ! -type d -print0) >files.list

# Refused by a task run by hand, before it writes anything.
mkdir -p holder
cp -a src holder/src
(cd holder/src && find . ! -type d -print0) >holder.list
ln -s src/sub sub-link
before=$(find holder src -printf '%y %s %p\n' | sort)
while IFS='|' read -r what said args; do
  eval "set -- $args"
  SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=0 SLURM_JOB_ID=1 \
    timeout 60 bash "$example" "$@" >task.out 2>&1
  status=$?
  ((status == 2)) || fail "$what: status $status, not 2: $(cat task.out)"
  grep -q -F -- "$said" task.out || fail "$what: it does not say '$said': $(cat task.out)"
done <<'EOF'
source inside the destination|holder/src is inside holder: its outputs could replace the files it reads|holder.list holder/src holder
the same folder|src/. is or lies inside src: its outputs would be filtered again|files.list src src/.
destination inside the source through a link|sub-link is or lies inside src: its outputs would be filtered again|files.list src sub-link
EOF
[ "$(find holder src -printf '%y %s %p\n' | sort)" = "$before" ] || fail "a refused task changed a tree"

# A folder link under the destination that leads into the source: the
# files there fail, and nothing is written into the source.
mkdir linked
(cd src && find . -type d -print0) | (cd linked && xargs -0 mkdir -p --)
rm -r linked/sub && ln -s ../src/sub linked/sub
SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=0 SLURM_JOB_ID=1 \
  timeout 60 bash "$example" files.list "$work/src" "$work/linked" >task.out 2>&1
status=$?
((status == 1)) || fail "a folder link into the source: status $status, not 1: $(cat task.out)"
grep -q -x -F -- "  its folder $work/linked/sub/deeper leads into $work/src through a link" task.out ||
  fail "a folder link into the source: not said: $(cat task.out)"
[ "$(find holder src -printf '%y %s %p\n' | sort)" = "$before" ] || fail "a task wrote into the source through a link"

# Submits the job; its status.  The file limit goes to the tasks with the
# job (PropagateResourceLimits).
submit() {
  rm -rf logs && mkdir logs
  "$@" timeout 60 sbatch --parsable --wait --array=0-2 --output="$work/logs/task-%a.log" \
    --chdir="$work" "$example" "$work/files.list" "$work/src" "$work/dst" >sbatch.out 2>sbatch.err
  local status=$?
  job=$(head -n 1 sbatch.out)
  ((status != 124)) || fail "the job did not end in 60 s"
  return "$status"
}
submit
status=$?
((status == 0)) || fail "the first job: status $status, not 0: $(cat sbatch.err logs/*)"
check_filtered_tree src dst "" "the first Slurm array job"

# A link to an output of the first job makes that output an input.
ln -s ../../dst/plain.txt src/sub/to-an-output
(cd src && find . ! -type d -print0) >files.list
plain_inode=$(stat -c %i dst/plain.txt)
submit run_with_file_limit
status=$?
((status == 1)) || fail "sbatch --wait: status $status, not 1 (the task that failed): $(cat sbatch.err)"
[ "$(stat -c %i dst/plain.txt)" = "$plain_inode" ] || fail "an output that a link reads was written over"

check_filtered_tree src dst "$nasty_failing" "the Slurm array job"
logs=(logs/task-0.log logs/task-1.log logs/task-2.log)
for log in "${logs[@]}"; do
  [ -f "$log" ] || { fail "no $log"; continue; }
  tail -n 1 "$log" | grep -q -E '^task [0-2] \([1-3] of 3\): [0-9]+ filtered, [0-9]+ skipped, [0-9]+ failed$' ||
    fail "$log does not end with the task's counts: $(cat "$log")"
done
# Slurm starts a task with SIGXFSZ at its default, so the limit kills
# parclip_stdin, where the other tests ignore the signal and see its write
# error.
fails=$(cat "${logs[@]}" 2>/dev/null | grep -A 1 '^FAIL ' | grep -v '^--$' | sort)
want_fail=$(sort <<EOF
FAIL 153 $work/src/$nasty_failing
  killed by SIGXFSZ
FAIL - $work/src/plain.txt
  its output $work/dst/plain.txt is a file this job reads: left as it is
EOF
)
[ "$fails" = "$want_fail" ] || fail "the logs do not hold the two failures, their status and why: $fails"
grep -q -x -F "SKIP $work/src/link loop: a link loop" "${logs[@]}" || fail "the link loop is not named as one"
# 30 entries: 24 filtered, the link to a folder, the dangling link, the link
# loop and the FIFO skipped, two failed.
totals=$(cat "${logs[@]}" 2>/dev/null | awk '/^task / { f += $6; s += $8; x += $10 } END { print f, s, x }')
[ "$totals" = "24 4 2" ] || fail "the tasks' counts add up to '$totals', not '24 4 2'"

((nasty_problems == 0)) || { printf '%d problems\n' "$nasty_problems"; exit 1; }
echo "the Slurm array job on 127.0.0.1: every output and log checked"
