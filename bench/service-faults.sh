#!/usr/bin/env bash
# Measures service mode against tovra-sim on loopback while the network
# misbehaves:
#  latency  Keep-Alive Request -> Reply latency (from the simulator's time
#           stamps) and `tovra-ctl status` latency while each step that waits
#           on the network waits: a probe whose look-up gets no answer, a login
#           server that never answers, a logout server that answers late, a
#           detection whose name server is silent. Goals: replies within 10 ms,
#           control answers within 100 ms.
#  stop     how long a stop (SIGTERM) takes against a logout server that answers
#           28 s late, with the default StopTimeout. Goal: within StopTimeout (20 s).
#  offline  offline time over RESTARTS provider restarts (default 10) with the
#           default settings and a provider sending Keep-Alive Requests every
#           15 s: from the restart to the next login, min / median / max.
#           Goal: median <= 18 s, max <= 24 s. OFFLINE_CONFIG adds config
#           lines (RetryMax = 20, say).
# Usage: bench/service-faults.sh [BUILD_DIR] [latency|stop|offline|all]
# TOVRA=path measures another tovra binary (an older build, for before and
# after) with this build's simulator and tovra-ctl.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
what=${2:-all}
restarts=${RESTARTS:-10}
sim=$build/tovra-sim
ctl=$build/tovra-ctl
tovra=${TOVRA:-$build/tovra}
for program in "$sim" "$tovra" "$ctl"; do
  [ -x "$program" ] || { echo "$0: $program is missing; run make build" >&2; exit 1; }
done

# shellcheck source=bench/sim-helpers.sh
. bench/sim-helpers.sh

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# stats: "count median max" of the numbers on standard input.
stats() {
  sort -n | awk '{ v[n++] = $1 } END {
    if (n == 0) { print "0 - -"; exit }
    print n, (n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2), v[n - 1] }'
}

# start_service NAME: tovra --service for the simulator NAME (config written
# by service_config); its log is $dir/NAME.err, its socket $dir/NAME.sock.
start_service() {
  echo "ControlSocket = $dir/$1.sock" >>"$dir/$1.conf"
  ETC=$dir TOVRA_DNS_PORT=$(port "$1" DNS) "$tovra" --service --config "$dir/$1.conf" \
    2>"$dir/$1.err" &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 100); do [ -S "$dir/$1.sock" ] && break; sleep 0.05; done
}
wait_log() {  # wait_log FILE TEXT [COUNT] [TENTHS]
  for _ in $(seq "${4:-300}"); do
    [ "$(grep -c -- "$2" "$1" || true)" -ge "${3:-1}" ] && return 0
    sleep 0.1
  done
  echo "$0: no \"$2\" in $1" >&2
  return 1
}
# ctl_latency NAME N: N status requests one after another, their ms.
ctl_latency() {
  for _ in $(seq "$2"); do
    local t0
    t0=$(now_ms)
    "$ctl" --socket "$dir/$1.sock" status >/dev/null 2>&1 || true
    echo $(( $(now_ms) - t0 ))
    sleep 0.1
  done
}
stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}

measure_latency() {
  echo "== while each step waits: control status latency (count median max, ms); Keep-Alive reply latency"

  start_sim probe --ka-interval 1 --silent-name logintest
  service_config probe "ProbeInterval = 1
DnsTimeout = 4
SessionTimeout = 60"
  # The watchdog's pace too: a notify socket that notes when each WATCHDOG=1 came.
  python3 - "$dir/notify" >"$dir/watchdog.times" 2>/dev/null <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    data = s.recv(4096)
    if b"WATCHDOG=1" in data:
        print(int(time.monotonic() * 1000), flush=True)
PY
  pids+=($!)
  for _ in $(seq 100); do [ -S "$dir/notify" ] && break; sleep 0.05; done
  NOTIFY_SOCKET=$dir/notify WATCHDOG_USEC=1000000 start_service probe
  wait_log "$dir/probe.err" "logged in as"
  wait_log "$dir/probe.log" "query A logintest" 1
  echo "probe look-up unanswered: control $(ctl_latency probe 60 | stats); Keep-Alive $(latency "$dir/probe.log")"
  stop_service
  echo "   watchdog every 0.5 s asked: gaps (count median max, ms) $(awk 'NR > 1 { print $1 - last } { last = $1 }' "$dir/watchdog.times" | stats)"

  start_sim login --silent login
  service_config login "ServerTimeout = 30"
  start_service login
  wait_log "$dir/login.log" "silent: no answer"
  echo "login server silent:      control $(ctl_latency login 30 | stats)"
  stop_service

  start_sim logout --ka-interval 1 --logout-delay 8
  service_config logout "ServerTimeout = 30
ProbeInterval = 0"
  start_service logout
  wait_log "$dir/logout.err" "logged in as"
  "$ctl" --socket "$dir/logout.sock" logout >/dev/null 2>&1 &
  wait_log "$dir/logout.log" "delayed: answering in"
  echo "logout answered 8 s late: control $(ctl_latency logout 30 | stats)"
  stop_service

  start_sim detect --silent dns
  service_config detect "DnsTimeout = 30"
  start_service detect
  wait_log "$dir/detect.log" "silent: not sent"
  echo "name server silent:       control $(ctl_latency detect 30 | stats)"
  stop_service
}

measure_stop() {
  echo "== stop against a logout server that answers 28 s late (default StopTimeout)"
  start_sim late --ka-interval 1 --logout-delay 28
  service_config late ""
  start_service late
  wait_log "$dir/late.err" "logged in as"
  local t0
  t0=$(now_ms)
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  echo "SIGTERM -> exit: $(( $(now_ms) - t0 )) ms"
}

measure_offline() {
  echo "== offline time over $restarts provider restarts, defaults, Keep-Alive Requests every 15 s"
  start_sim off --ka-interval 15
  local off_sim=${pids[-1]}
  # OFFLINE_CONFIG: lines for the config (e.g. "RetryMax = 20").
  service_config off "${OFFLINE_CONFIG:-}"
  start_service off
  wait_log "$dir/off.err" "logged in as"
  local times=() logins answered t0 phase
  for i in $(seq "$restarts"); do
    logins=$(grep -c "logged in as" "$dir/off.err" || true)
    # A session that has proved itself (6 requests, 90 s: twice the default
    # SessionTimeout), then a restart at a random moment of the provider's
    # interval.
    answered=$(grep -c "digest ok" "$dir/off.log" || true)
    wait_log "$dir/off.log" "digest ok" $((answered + 6)) 1500
    phase=$((RANDOM % 15000))
    sleep "$(awk -v p="$phase" 'BEGIN { printf "%.3f", p / 1000 }')"
    t0=$(now_ms)
    kill -HUP "$off_sim"
    wait_log "$dir/off.err" "logged in as" $((logins + 1)) 6000
    times+=($(( $(now_ms) - t0 )))
    echo "restart $i: back after ${times[-1]} ms (restart $phase ms after a request was due)"
  done
  printf '%s\n' "${times[@]}" | stats | awk '{ printf "offline (ms): %d restarts, median %s, max %s\n", $1, $2, $3 }'
  printf '%s\n' "${times[@]}" | sort -n | head -1 | awk '{ printf "offline (ms): min %s\n", $1 }'
  stop_service
}

case $what in
  latency) measure_latency ;;
  stop) measure_stop ;;
  offline) measure_offline ;;
  all) measure_latency; measure_stop; measure_offline ;;
  *) echo "$0: measure latency, stop, offline or all" >&2; exit 2 ;;
esac
