# shellcheck shell=dash
# Stand-in for OpenWrt's /lib/netifd/netifd-proto.sh in the package's
# tests, and for netifd behind it: each call is recorded in
# $IPKG_INSTROOT/calls; proto_run_command runs the command as netifd does
# (and, when it ends, sets the protocol up again unless a restart was
# blocked).
tovra_record() { echo "$*" >>"$IPKG_INSTROOT/calls"; }
tovra_netifd="$IPKG_INSTROOT/netifd"

proto_config_add_string() { tovra_record "proto_config_add_string $*"; }

proto_init_update() {
	tovra_update_ifname="$1"
	tovra_update_link="$2"
}
proto_send_update() {
	local device=""
	[ ! -e "$tovra_netifd/$1.device" ] || device=$(cat "$tovra_netifd/$1.device")
	if [ -e "$tovra_netifd/$1.stopped" ]; then
		tovra_record "proto_send_update $1 refused (Permission denied)"
		echo "Command failed: ubus call network.interface notify_proto (Permission denied)" >&2
		return 1
	fi
	if [ "$tovra_update_link" = 1 ] && [ "$tovra_update_ifname" = "*" ] && [ -z "$device" ]; then
		tovra_record "proto_send_update $1 refused (Invalid argument)"
		echo "Command failed: ubus call network.interface notify_proto (Invalid argument)" >&2
		return 1
	fi
	tovra_record "proto_send_update $1 link-up=$tovra_update_link ifname=$tovra_update_ifname"
}
proto_notify_error() {
	tovra_record "proto_notify_error $*"
}
proto_block_restart() {
	tovra_record "proto_block_restart $1"
	mkdir -p "$tovra_netifd" && : >"$tovra_netifd/$1.blocked"
}

proto_run_command() {
	local interface="$1"
	shift
	tovra_record "proto_run_command $interface $*"
	mkdir -p "$tovra_netifd"
	local started="$tovra_netifd/$interface.started"
	rm -f "$started"
	mkfifo "$started"
	# netifd's part: when the command ends, the protocol is torn down and
	# set up again after a pause, unless its restarts were blocked. The
	# watcher starts the command, so that it waits for its end; the call
	# returns once the command's pid is written.
	(
		"$@" >>"$tovra_netifd/$interface.log" 2>&1 &
		echo $! >"$tovra_netifd/$interface.pid"
		echo started >"$started"
		wait $!
		tovra_record "netifd: command of $interface ended"
		[ ! -e "$tovra_netifd/$interface.stopped" ] || exit 0
		if [ -e "$tovra_netifd/$interface.blocked" ]; then
			tovra_record "netifd: $interface stays down (restart blocked)"
			exit 0
		fi
		sleep 1
		(cd "$IPKG_INSTROOT/lib/netifd/proto" && sh ./tovra.sh tovra setup "$interface" "$tovra_data" "$tovra_ifname")
	) </dev/null >/dev/null 2>&1 &
	cat "$started" >/dev/null
	rm -f "$started"
}

proto_kill_command() {
	tovra_record "proto_kill_command $*"
	: >"$tovra_netifd/$1.stopped"
	kill -TERM "$(cat "$tovra_netifd/$1.pid")" 2>/dev/null || true
}

json_get_vars() {
	local name value
	for name in "$@"; do
		# shellcheck disable=SC2034 # set through eval
		value=$(echo "$tovra_data" | sed -n "s/.*\"$name\": *\"\\([^\"]*\\)\".*/\\1/p")
		eval "$name=\$value"
	done
}

init_proto() {
	tovra_proto="$1"
	tovra_cmd="$2"
	tovra_interface="$3"
	tovra_data="$4"
	tovra_ifname="$5"
}

add_protocol() {
	[ "$1" = "$tovra_proto" ] || return 0
	case "$tovra_cmd" in
	dump)
		"proto_$1_init_config"
		# shellcheck disable=SC2154 # set by the handler's init_config
		tovra_record "dump $1 no_device=${no_device:-0} available=$available"
		;;
	setup | teardown)
		tovra_record "$tovra_cmd $tovra_interface"
		if [ "$tovra_cmd" = setup ]; then
			# netifd's main device: none when the handler says no_device.
			no_device=0
			"proto_$1_init_config"
			mkdir -p "$tovra_netifd"
			rm -f "$tovra_netifd/$tovra_interface.device" "$tovra_netifd/$tovra_interface.stopped"
			[ "$no_device" = 1 ] || [ -z "$tovra_ifname" ] ||
				echo "$tovra_ifname" >"$tovra_netifd/$tovra_interface.device"
		fi
		"proto_$1_$tovra_cmd" "$tovra_interface" "$tovra_ifname"
		;;
	esac
}
