#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints, one a line as ADDRESS:PORT, every TCP socket listening in the
# processes PID... and all their descendants, and exits 1 when any of them
# listens beyond the loopback address (127.0.0.1, or ::1 for IPv6).
# Read from /proc, so that it needs no tool beyond bash.
#
# Usage: listening.sh PID...
set -uo pipefail

# The processes given and every descendant of them.
family() {
  local -A parent_of=()
  local stat pid rest
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    { rest=$(<"$stat"); } 2>/dev/null || continue
    rest=${rest##*) }  # the name may hold spaces and parentheses
    read -r _ ppid _ <<<"$rest"
    parent_of[$pid]=$ppid
  done
  local -A chosen=()
  for pid in "$@"; do chosen[$pid]=1; done
  local grew=true
  while $grew; do
    grew=false
    for pid in "${!parent_of[@]}"; do
      if [[ -z ${chosen[$pid]:-} && -n ${chosen[${parent_of[$pid]}]:-} ]]; then
        chosen[$pid]=1
        grew=true
      fi
    done
  done
  printf '%s\n' "${!chosen[@]}"
}

# The inodes of the sockets the processes hold open.
socket_inodes() {
  local pid fd target
  for pid in "$@"; do
    for fd in /proc/"$pid"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      [[ $target == socket:\[*\] ]] && target=${target#socket:[} && printf '%s\n' "${target%]}"
    done
  done
}

# "0100007F:1F90" (IPv4, the bytes in the machine's order) -> "127.0.0.1:8080"
decode_v4() {
  local hex=${1%:*} port=$((16#${1#*:}))
  printf '%d.%d.%d.%d:%d\n' $((16#${hex:6:2})) $((16#${hex:4:2})) $((16#${hex:2:2})) \
    $((16#${hex:0:2})) "$port"
}

mapfile -t pids < <(family "$@")
declare -A ours=()
while read -r inode; do ours[$inode]=1; done < <(socket_inodes "${pids[@]}")

status=0
for table in /proc/net/tcp /proc/net/tcp6; do
  [[ -r $table ]] || continue
  # Fields: number, local address, remote address, state (0A is LISTEN), ..., inode.
  while read -r _ local _ state _ _ _ _ _ inode _; do
    [[ $state == 0A && -n ${ours[$inode]:-} ]] || continue
    if [[ $table == */tcp ]]; then
      address=$(decode_v4 "$local")
      [[ $address == 127.* ]] || status=1
    else
      address="[${local%:*}]:$((16#${local#*:}))"
      [[ ${local%:*} == 00000000000000000000000001000000 ]] || status=1
    fi
    printf '%s\n' "$address"
  done < <(tail -n +2 "$table")
done
exit "$status"
