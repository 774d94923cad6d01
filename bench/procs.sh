# shellcheck shell=bash
# Process helpers of the bench, sourced by bench/run: readiness, CPU time and memory from /proc.

# wait_port PORT PID LABEL LOG: waits (at most 10 s) until 127.0.0.1:PORT accepts connections;
# fails the run if PID exits first or the port stays closed.
wait_port() {
  local port=$1 pid=$2 label=$3 logfile=$4 tries
  for ((tries = 0; tries < 100; tries++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      die "$label exited at start: $(tail -n 5 "$logfile" 2>/dev/null)"
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "$label does not listen on $port after 10 s: $(tail -n 5 "$logfile" 2>/dev/null)"
}

# Fields of /proc/PID/stat after the command name (which may hold blanks): index 0 is the state
# (field 3), 1 the parent, 11 utime and 12 stime (fields 14 and 15).
stat_fields() {
  local line
  read -r line <"/proc/$1/stat" || return 1
  echo "${line##*) }"
}

# cpu_ticks PID...: user plus system time of the processes (all their threads), in clock ticks.
cpu_ticks() {
  local pid total=0 f
  for pid in "$@"; do
    read -ra f <<<"$(stat_fields "$pid" 2>/dev/null)"
    [ ${#f[@]} -gt 12 ] || continue
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# rss_kb PID...: resident set size of the processes together, in KiB.
rss_kb() {
  local pid total=0 key value rest
  for pid in "$@"; do
    while read -r key value rest; do
      if [ "$key" = VmRSS: ]; then total=$((total + value)); fi
    done <"/proc/$pid/status" || true
  done
  echo "$total"
}

# wait_children PID COUNT: prints PID and its COUNT children once they all exist (at most 10 s).
wait_children() {
  local parent=$1 count=$2 tries stat pid f children=()
  for ((tries = 0; tries < 100; tries++)); do
    children=()
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/}
      pid=${pid%/stat}
      read -ra f <<<"$(stat_fields "$pid" 2>/dev/null)"
      if [ "${f[1]:-}" = "$parent" ]; then children+=("$pid"); fi
    done
    if [ ${#children[@]} -ge "$count" ]; then break; fi
    sleep 0.1
  done
  printf '%s\n' "$parent" "${children[@]}"
}

# forget_pid PID: drops a process that was already stopped from the list killed on exit.
forget_pid() {
  local pid kept=()
  for pid in "${PIDS[@]}"; do
    if [ "$pid" != "$1" ]; then kept+=("$pid"); fi
  done
  PIDS=("${kept[@]}")
}
