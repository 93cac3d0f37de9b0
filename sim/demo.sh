#!/bin/sh
# make run: a simulated provider on loopback and the real tovra against it.
# Usage: sim/demo.sh BUILD_DIR   (FAMILY=digital|toshiba|hp picks the family)
set -u

build=${1:-build}
family=${FAMILY:-digital}
case $family in
  digital | toshiba | hp) ;;
  *) echo "make run: FAMILY must be digital, toshiba or hp, not '$family'" >&2; exit 2 ;;
esac
sim=$build/tovra-sim
tovra=$build/tovra
for program in "$sim" "$tovra"; do
  [ -x "$program" ] || { echo "make run: $program is missing; run make build" >&2; exit 1; }
done

# The status server asks every 2 seconds and tovra looks every second, so
# that each request is answered at once; piped lines go 2 seconds apart, so
# that keep-alives show between the commands.
sim_interval=2
interval=1
pace=${TOVRA_DEMO_PACE:-2}

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovra-demo.XXXXXX") || exit 1
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# TOVRA_EMULATOR (qemu-user, in a cross build's tests) runs both programs.
emulator=${TOVRA_EMULATOR:-}

$emulator "$sim" --family "$family" --user demo:demo --domain demo.tovra --ka-interval "$sim_interval" \
  --ports-file "$dir/ports" </dev/null &
sim_pid=$!

# The simulator writes its ports file once every server is bound.
tries=0
while [ ! -s "$dir/ports" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    wait "$sim_pid" 2>/dev/null
    sim_pid=
    echo "make run: the simulator did not start" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "make run: the simulator did not report its ports" >&2
    exit 1
  fi
  sleep 0.05
done

# Only digits are taken from the file.
port() { sed -n "s/^$1_PORT=\([0-9][0-9]*\)\$/\1/p" "$dir/ports"; }
dns=$(port DNS)
logintest=$(port LOGINTEST)

printf 'domain demo.tovra\nnameserver 127.0.0.1\n' >"$dir/resolv2"

case $family in
  digital)
    cat >"$dir/presets" <<END
set ProtocolPort = $(port PROTOCOL)
set TestLoginPort = $logintest
set KeepAliveInterval = $interval
set ServerTimeout = 5
END
    hint="make run: tovra points at the simulated Digital provider (lines above). Type: login demo demo, then status, logout, quit"
    ;;
  toshiba)
    udp=$(port UDP)
    cat >"$dir/presets" <<END
set LoginPort = $(port LOGIN)
set LogoutPort = $udp
set KeepAlivePort = $udp
set TestLocalAddress = 127.0.0.1
set TestLocalPort = $udp
set LocalPort = 0
set TestLoginPort = $logintest
set KeepAliveInterval = $sim_interval
set ServerTimeout = 5
END
    hint="make run: tovra points at the simulated Toshiba provider (lines above). Type: login demo demo, then status, logout, quit"
    ;;
  hp)
    cat >"$dir/presets" <<END
set TestLoginPort = $logintest
END
    hint="make run: an HP provider is only detected, it has no login protocol. Try: status, list, quit"
    ;;
esac

ETC=$dir TOVRA_DNS_PORT=$dns $emulator "$sim" --relay "$dir/presets" --hint "$hint" --pace "$pace" -- $emulator "$tovra"
status=$?
# tovra ends with 255 (-1) after quit, abort or the end of its input.
echo "make run: tovra has ended (exit status $status); stopping the simulator"
[ "$status" -eq 255 ] && status=0
exit "$status"
