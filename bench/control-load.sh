#!/usr/bin/env bash
# Measures the control socket of service mode against tovra-sim on loopback:
#  1. Keep-Alive Request -> Reply latency of a quiet service and of one whose
#     control socket is kept full of hostile clients (eight that never write,
#     a 64 KiB line without a newline, status requests turned away): the loop
#     must not wait on any of them;
#  2. the round trip of tovra-ctl status, process start included.
# Usage: bench/control-load.sh [BUILD_DIR] [SECONDS]   (defaults: build 12)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-12}
sim=$build/tovra-sim
tovra=$build/tovra
ctl=$build/tovra-ctl
for program in "$sim" "$tovra" "$ctl"; do
  [ -x "$program" ] || { echo "$0: $program is missing; run make build" >&2; exit 1; }
done
command -v python3 >/dev/null 2>&1 || { echo "$0: python3 plays the hostile clients" >&2; exit 1; }

# shellcheck source=bench/sim-helpers.sh
. bench/sim-helpers.sh

# run_service NAME: a service for the simulator NAME with its socket in
# $dir/NAME.run/; waits until it is logged in.
run_service() {
  service_config "$1" "ProbeInterval = 0
ControlSocket = $dir/$1.run/tovra.sock"
  ETC=$dir TOVRA_DNS_PORT=$(port "$1" DNS) "$tovra" --service --config "$dir/$1.conf" \
    2>"$dir/$1.err" &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 200); do grep -qs "logged in as" "$dir/$1.err" && break; sleep 0.05; done
}

echo "== Keep-Alive Request -> Reply latency, ${seconds} s each, requests every 1 s"
start_sim quiet --ka-interval 1
run_service quiet
sleep "$seconds"
read -r n median max <<<"$(latency "$dir/quiet.log")"
echo "quiet control socket:   $n replies, median $median ms, max $max ms"
"$ctl" --socket "$dir/quiet.run/tovra.sock" stop >/dev/null
wait "$service_pid" || true

start_sim load --ka-interval 1
run_service load
# Rounds of 2.2 s: eight silent clients hold every place until the service
# drops them (2 s), a 64 KiB line is refused, a status request is turned away.
python3 - "$dir/load.run/tovra.sock" "$seconds" "$ctl" <<'PY'
import socket, subprocess, sys, time
path, seconds, ctl = sys.argv[1], float(sys.argv[2]), sys.argv[3]
end = time.time() + seconds
while time.time() < end:
    silent = []
    for _ in range(8):
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        silent.append(s)
    big = socket.socket(socket.AF_UNIX)
    big.connect(path)
    try:
        big.sendall(b"x" * 65536)
    except OSError:
        pass
    big.close()
    subprocess.run([ctl, "--socket", path, "status"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    time.sleep(2.2)
    for s in silent:
        s.close()
PY
read -r n median max <<<"$(latency "$dir/load.log")"
echo "hostile clients:        $n replies, median $median ms, max $max ms"

calls=200
start=$(date +%s%N)
for _ in $(seq "$calls"); do "$ctl" --socket "$dir/load.run/tovra.sock" status >/dev/null; done
elapsed=$(( ($(date +%s%N) - start) / 1000 ))
awk -v c="$calls" -v us="$elapsed" 'BEGIN {
  printf "== tovra-ctl status: %d calls in %.2f s = %.2f ms each (process start included)\n",
    c, us / 1e6, us / 1e3 / c
}'
"$ctl" --socket "$dir/load.run/tovra.sock" stop >/dev/null
wait "$service_pid" || true
# events PATTERN: how often the log tells of it; a repeated control event
# is one line, and its count comes in "(N more times)" when the socket closes.
events() {
  awk -v p="$1" 'index($0, p) {
    n += 1
    if (match($0, /\(([0-9]+) more times\)$/)) n += substr($0, RSTART + 1, RLENGTH - 13) - 1
  } END { print n + 0 }' "$dir/load.err"
}
echo "   (hostile clients: $(events 'dropped a client') dropped," \
  "$(events 'turned one away') turned away; $(events 'session dropped') session drops)"
