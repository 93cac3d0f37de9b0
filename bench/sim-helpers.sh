# Shared by the service benchmarks (sourced, not run): a folder of its own,
# simulators on free loopback ports, service configs for them, and the
# Keep-Alive Request -> Reply latency read from a simulator's log.
# Needs $sim (tovra-sim) set by the caller.

dir=$(mktemp -d "${TMPDIR:-/tmp}/tovra-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# start_sim NAME ARGS...: a simulator whose log is $dir/NAME.log; its ports
# land in $dir/NAME.ports.
start_sim() {
  local name=$1
  shift
  "$sim" --domain bench.test --user bench:bench-pw --ports-file "$dir/$name.ports" "$@" \
    >"$dir/$name.log" 2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$dir/$name.ports" ] && break; sleep 0.05; done
  [ -s "$dir/$name.ports" ] || { echo "$0: the simulator did not start" >&2; exit 1; }
}
port() { sed -n "s/^$2_PORT=\([0-9]*\)$/\1/p" "$dir/$1.ports"; }
printf 'domain bench.test\nnameserver 127.0.0.1\n' >"$dir/resolv2"
printf 'bench-pw\n' >"$dir/pw"
chmod 600 "$dir/pw"

# service_config NAME EXTRA: a config for the simulator NAME.
service_config() {
  cat >"$dir/$1.conf" <<CONF
Username = bench
PasswordFile = $dir/pw
ProtocolPort = $(port "$1" PROTOCOL)
TestLoginPort = $(port "$1" LOGINTEST)
$2
CONF
}

# latency LOG: the milliseconds between each Keep-Alive Request and the reply
# that follows it, as "count median max".
latency() {
  awk '
    function ms(t,  a) { split(t, a, /[:.]/); return ((a[1] * 60 + a[2]) * 60 + a[3]) * 1000 + a[4] }
    /-> Keep-Alive Request to/ { sent = ms($1) }
    /<- Keep-Alive Reply sequence/ && sent != "" { d[n++] = ms($1) - sent; sent = "" }
    END {
      if (n == 0) { print "0 - -"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (d[j] < d[i]) { t = d[i]; d[i] = d[j]; d[j] = t }
      print n, d[int(n / 2)], d[n - 1]
    }' "$1"
}

