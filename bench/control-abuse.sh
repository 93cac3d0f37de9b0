#!/usr/bin/env bash
# Measures the control socket of service mode under abuse, against tovra-sim
# on loopback:
#  1. descriptors exhausted: the service's descriptor limit is lowered to
#     three more than it holds, and silent clients keep every one of them
#     taken while more wait in the listen queue (accept fails with EMFILE).
#     The service's CPU share and its wake-ups over the time, and how soon
#     tovra-ctl status is answered once the clients let go;
#  2. a slowloris by a served user: connections that dribble a byte now and
#     then and never end their line, as many as the socket takes, while
#     tovra-ctl status is asked 20 times: how many got their answer, and how
#     many lines the log grew.
#  3. watchers: 100 watch at once (how many were taken, how many log lines
#     the turned-away ones cost, and whether tovra-ctl wait still works),
#     then two of them send without end: the service's CPU share and the
#     slowest of 20 tovra-ctl status.
#  4. eight `timeout 1 tovra-ctl logout` during a logout that waits for a
#     late server: how many of 10 status asked after them got an answer
#     (not "busy: too many clients").
# Usage: bench/control-abuse.sh [BUILD_DIR] [SECONDS]   (defaults: build 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
sim=$build/tovra-sim
tovra=$build/tovra
ctl=$build/tovra-ctl
for program in "$sim" "$tovra" "$ctl"; do
  [ -x "$program" ] || { echo "$0: $program is missing; run make build" >&2; exit 1; }
done
for tool in python3 prlimit; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is needed" >&2; exit 1; }
done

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

# cpu_ticks PID: user plus system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# wake_ups NAME: the loop's wake-ups so far, from the status line SIGUSR1 logs.
wake_ups() {
  local before
  before=$(grep -c "info: status: " "$dir/$1.err" || true)
  kill -USR1 "$service_pid"
  for _ in $(seq 100); do
    [ "$(grep -c "info: status: " "$dir/$1.err" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep "info: status: " "$dir/$1.err" | tail -n 1 | sed -n 's/.* \([0-9]*\) wake-ups.*/\1/p'
}

ticks_per_second=$(getconf CLK_TCK)

echo "== descriptors exhausted, ${seconds} s: silent clients hold every descriptor the service may open"
start_sim fds --ka-interval 1
run_service fds
held=$(ls "/proc/$service_pid/fd" | wc -l)
prlimit --pid "$service_pid" --nofile=$((held + 3)):$((held + 3))
wake_before=$(wake_ups fds)
python3 - "$dir/fds.run/tovra.sock" "$seconds" "$service_pid" "$ticks_per_second" \
  >"$dir/fds.cpu" <<'PY'
import socket, sys, time
path, seconds, pid, hz = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def ticks():
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
# Three taken, the rest queued: whenever the service drops one, another
# takes its place at once.
held = []
def fill():
    while len(held) < 12:
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect(path)
        except (BlockingIOError, InterruptedError):
            s.close()
            return
        held.append(s)
fill()
time.sleep(0.5)
start, began = ticks(), time.time()
while time.time() - began < seconds:
    for s in list(held):
        try:
            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                held.remove(s)
                s.close()
        except BlockingIOError:
            pass
        except OSError:
            held.remove(s)
            s.close()
    fill()
    time.sleep(0.05)
used = (ticks() - start) / hz
print("%.1f" % (100.0 * used / (time.time() - began)))
for s in held:
    s.close()
PY
wake_after=$(wake_ups fds)
start=$(date +%s%N)
"$ctl" --socket "$dir/fds.run/tovra.sock" status >/dev/null || true
answered_ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "CPU of the service:     $(cat "$dir/fds.cpu") % over ${seconds} s," \
  "$((wake_after - wake_before)) wake-ups"
echo "status once they left:  answered in ${answered_ms} ms"
echo "   (log: $(grep -c "control: " "$dir/fds.err" || true) control lines)"
"$ctl" --socket "$dir/fds.run/tovra.sock" stop >/dev/null || kill "$service_pid"
wait "$service_pid" || true

echo "== slowloris by a served user, ${seconds} s: tovra-ctl status asked 20 times meanwhile"
start_sim slow --ka-interval 1
run_service slow
lines_before=$(wc -l <"$dir/slow.err")
cat >"$dir/loris.py" <<'PY'
import socket, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
open_ = []
end = time.time() + seconds + 2
while time.time() < end:
    # As many as the socket takes, each dribbling a byte and never a newline.
    while len(open_) < 64:
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect(path)
        except (BlockingIOError, InterruptedError):
            s.close()
            break
        open_.append(s)
    for s in list(open_):
        try:
            s.send(b"s")
        except OSError:
            open_.remove(s)
            s.close()
    time.sleep(0.001)
PY
# Four of them, so that a place freed is taken again at once.
lorises=()
for _ in 1 2 3 4; do
  python3 "$dir/loris.py" "$dir/slow.run/tovra.sock" "$seconds" &
  lorises+=($!)
done
sleep 1
answered=0
failed=""
for _ in $(seq 20); do
  status=0
  "$ctl" --socket "$dir/slow.run/tovra.sock" status >/dev/null 2>>"$dir/slow.ctl" || status=$?
  if [ "$status" -le 1 ]; then answered=$((answered + 1)); else failed="$failed $status"; fi
  sleep $(awk -v s="$seconds" 'BEGIN { print s / 25 }')
done
for pid in "${lorises[@]}"; do wait "$pid" || true; done
lines=$(( $(wc -l <"$dir/slow.err") - lines_before ))
echo "status answered:        $answered of 20${failed:+ (exit statuses:$failed)}"
echo "log lines meanwhile:    $lines"
"$ctl" --socket "$dir/slow.run/tovra.sock" stop >/dev/null || kill "$service_pid"
wait "$service_pid" || true

echo "== watchers, ${seconds} s: 100 watch at once, then two of them send without end"
start_sim watch --ka-interval 1
run_service watch
lines_before=$(wc -l <"$dir/watch.err")
python3 - "$dir/watch.run/tovra.sock" "$seconds" "$service_pid" "$ticks_per_second" "$ctl" \
  >"$dir/watch.out" <<'PY'
import socket, subprocess, sys, time
path, seconds, pid, hz, ctl = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
def ticks():
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
watchers, taken = [], 0
for _ in range(100):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b"watch\n")
    s.settimeout(5)
    line = s.recv(65536)
    if b'"ok":true' in line:
        taken += 1
        watchers.append(s)
    else:
        s.close()
waited = subprocess.run([ctl, "--socket", path, "--timeout", "5", "wait"]).returncode
print("watchers taken:         %d of 100; tovra-ctl wait exit %d" % (taken, waited))
chatty = watchers[:2]
for s in chatty:
    s.setblocking(False)
start, began, slowest = ticks(), time.time(), 0.0
asked = 0
while time.time() - began < seconds:
    for s in chatty:
        try:
            s.send(b"x" * 65536)
        except (BlockingIOError, OSError):
            pass
    if asked < 20 and time.time() - began > asked * seconds / 20:
        t = time.time()
        subprocess.run([ctl, "--socket", path, "status"], stdout=subprocess.DEVNULL)
        slowest = max(slowest, time.time() - t)
        asked += 1
    time.sleep(0.001)
used = (ticks() - start) / hz
print("chatty watchers:        CPU of the service %.1f %%, slowest status %.0f ms" %
      (100.0 * used / (time.time() - began), slowest * 1000))
for s in watchers:
    s.close()
PY
cat "$dir/watch.out"
echo "log lines meanwhile:    $(( $(wc -l <"$dir/watch.err") - lines_before ))"
"$ctl" --socket "$dir/watch.run/tovra.sock" stop >/dev/null || kill "$service_pid"
wait "$service_pid" || true

echo "== eight clients give up on a logout that waits 20 s; then 10 status"
start_sim late --ka-interval 1 --logout-delay 20
service_config late "ProbeInterval = 0
ServerTimeout = 30
ControlSocket = $dir/late.run/tovra.sock"
ETC=$dir TOVRA_DNS_PORT=$(port late DNS) "$tovra" --service --config "$dir/late.conf" \
  2>"$dir/late.err" &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 200); do grep -qs "logged in as" "$dir/late.err" && break; sleep 0.05; done
# Each gives up after a second; they are all gone before the first status.
for _ in $(seq 8); do timeout 1 "$ctl" --socket "$dir/late.run/tovra.sock" logout >/dev/null 2>&1 & done
sleep 1.5
answered=0
for _ in $(seq 10); do
  "$ctl" --socket "$dir/late.run/tovra.sock" status >/dev/null 2>&1 && answered=$((answered + 1))
done
echo "status answered:        $answered of 10 (logged in while the logout waits)"
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
