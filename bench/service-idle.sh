#!/usr/bin/env bash
# Measures service mode against tovra-sim on loopback:
#  1. Keep-Alive Request -> Reply latency, service mode vs the shell's
#     keep-alive thread (from the simulator's millisecond time stamps);
#  2. wake-ups per minute of an idle service session (voluntary context
#     switches from /proc/PID/status), against the keep-alives and probes due.
# Usage: bench/service-idle.sh [BUILD_DIR] [IDLE_SECONDS]   (defaults: build 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
idle=${2:-60}
latency_seconds=${LATENCY_SECONDS:-12}
sim=$build/tovra-sim
tovra=$build/tovra
for program in "$sim" "$tovra"; do
  [ -x "$program" ] || { echo "$0: $program is missing; run make build" >&2; exit 1; }
done

# shellcheck source=bench/sim-helpers.sh
. bench/sim-helpers.sh

echo "== Keep-Alive Request -> Reply latency, ${latency_seconds} s each, requests every 1 s"
start_sim svc --ka-interval 1
service_config svc "ProbeInterval = 0"
ETC=$dir TOVRA_DNS_PORT=$(port svc DNS) "$tovra" --service --config "$dir/svc.conf" \
  2>"$dir/svc.err" &
service_pid=$!
pids+=($service_pid)
sleep "$latency_seconds"
kill -TERM "$service_pid"
wait "$service_pid" || true
read -r n median max <<<"$(latency "$dir/svc.log")"
echo "service mode:         $n replies, median $median ms, max $max ms"

start_sim shell --ka-interval 1
{
  echo "set ProtocolPort = $(port shell PROTOCOL)"
  echo "set TestLoginPort = $(port shell LOGINTEST)"
  echo "set KeepAliveInterval = 1"
  echo "login bench bench-pw"
  sleep "$latency_seconds"
  echo "quit"
} | ETC=$dir TOVRA_DNS_PORT=$(port shell DNS) "$tovra" >/dev/null 2>&1 || true
read -r n median max <<<"$(latency "$dir/shell.log")"
echo "shell keep-alive thread: $n replies, median $median ms, max $max ms"

echo "== wake-ups of an idle service session over ${idle} s"
echo "   (Keep-Alive Requests every 15 s, ProbeInterval 60 s)"
start_sim idle --ka-interval 15
service_config idle "ProbeInterval = 60"
ETC=$dir TOVRA_DNS_PORT=$(port idle DNS) "$tovra" --service --config "$dir/idle.conf" \
  2>"$dir/idle.err" &
idle_pid=$!
pids+=($idle_pid)
for _ in $(seq 100); do grep -qs "logged in as" "$dir/idle.err" && break; sleep 0.05; done
# Let the login's own exchanges settle before counting.
sleep 1
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$idle_pid/status"; }
# The loop's own count of poll returns, from the status line SIGUSR1 logs.
wakeups() {
  local lines
  lines=$(grep -c "info: status:" "$dir/idle.err" || true)
  kill -USR1 "$idle_pid"
  for _ in $(seq 100); do
    [ "$(grep -c "info: status:" "$dir/idle.err" || true)" -gt "$lines" ] && break
    sleep 0.02
  done
  grep "info: status:" "$dir/idle.err" | tail -1 | sed -n 's/.* \([0-9]*\) wake-ups.*/\1/p'
}
wakeups_before=$(wakeups)
requests_before=$(grep -c -- "-> Keep-Alive Request" "$dir/idle.log" || true)
probes_before=$(grep -c -- "<- probe from" "$dir/idle.log" || true)
before=$(switches)
sleep "$idle"
after=$(switches)
wakeups_after=$(wakeups)
requests=$(( $(grep -c -- "-> Keep-Alive Request" "$dir/idle.log" || true) - requests_before ))
probes=$(( $(grep -c -- "<- probe from" "$dir/idle.log" || true) - probes_before ))
kill -TERM "$idle_pid"
wait "$idle_pid" || true
woke=$((after - before))
# The two status requests wake the loop once each; they are not counted.
loop_woke=$((wakeups_after - wakeups_before - 1))
awk -v w="$woke" -v l="$loop_woke" -v s="$idle" -v r="$requests" -v p="$probes" 'BEGIN {
  printf "event loop wake-ups: %d in %d s = %.1f per minute\n", l, s, l * 60 / s
  printf "voluntary context switches (waits inside an event included): %d in %d s = %.1f per minute\n", w, s, w * 60 / s
  printf "events due: %d Keep-Alive Requests + %d probes = %.1f per minute (target: at most that + 1)\n",
    r, p, (r + p) * 60 / s
}'
