# shellcheck shell=dash
# One account of /etc/config/tovra as the service reads it: its config
# file, its password file (0600) and, for an interface of netifd, its hook.
# Sourced by /etc/init.d/tovra, /lib/netifd/proto/tovra.sh and the rpcd
# plugin, after /lib/functions.sh. Everything goes under $TOVRA_VAR (0700,
# root's): /var/etc is memory, so no password reaches the flash twice.
#
# An account's password is its UCI option password when set (a config
# edited by hand), else the file $TOVRA_PASSWORDS/NAME (0600, in 0700
# folders, on the flash), which the plugin's set_password writes: LuCI
# reads the whole UCI config into the browser, so a password set there
# never goes into it.

# IPKG_INSTROOT is empty on the router (OpenWrt's convention); the
# package's tests set it to a folder that stands in for the router's root.
TOVRA_VAR=$IPKG_INSTROOT/var/etc/tovra
TOVRA_RUN=$IPKG_INSTROOT/var/run/tovra
TOVRA_LIBEXEC=$IPKG_INSTROOT/usr/libexec
TOVRA_PASSWORDS=$IPKG_INSTROOT/etc/tovra/passwords

# UCI options that set the service's timings, as option:Key.
TOVRA_TIMINGS="server_timeout:ServerTimeout session_timeout:SessionTimeout
probe_interval:ProbeInterval retry_min:RetryMin retry_max:RetryMax hold_off:HoldOff
dns_timeout:DnsTimeout hook_timeout:HookTimeout"

# Keys the translation writes itself: a "list setting" may not set them
# (a password in the clear, a hook of someone's choosing, another socket).
TOVRA_OWN_KEYS="Username Password PasswordFile ControlSocket OnUp OnDown Domain NameServer Family StopTimeout Device OfflineHours"

# The longest stop, in seconds, that ends inside procd's term_timeout (15
# s, /etc/init.d/tovra) and netifd's 5 s, with room for tovra-run's own
# last resort: a logout the provider does not answer in time is given up.
TOVRA_STOP_PROCD=10
TOVRA_STOP_NETIFD=3

# A line for logread; an account's lines name it, as the service's own do
# (ident tovra.ACCOUNT), so that "logread -e tovra" tells accounts apart.
tovra_log() {
	local tag=tovra
	! tovra_plain_name "$3" || tag="tovra.$3"
	logger -t "$tag" -p "daemon.$1" "$2"
}

# True when TEXT is one line: a line break in a UCI value would add a line
# (a key of its own) to the service's config.
tovra_one_line() {
	case "$1" in
	*"
"* | *"$(printf '\r')"*) return 1 ;;
	esac
	return 0
}

# True when NAME can be part of a file name and a hook's text.
tovra_plain_name() {
	case "$1" in
	'' | *[!A-Za-z0-9_]*) return 1 ;;
	esac
	return 0
}

# The accounts that interfaces of proto 'tovra' in /etc/config/network name
# (option account, or the interface's own name), as ACCOUNT:INTERFACE
# words in TOVRA_OWNED: such an account is netifd's to start, and the init
# script leaves it alone. Read before the tovra config is loaded.
tovra_load_interfaces() {
	TOVRA_OWNED=""
	config_load network
	config_foreach tovra_match_interface interface
}
tovra_match_interface() {
	local proto named
	config_get proto "$1" proto
	[ "$proto" = tovra ] || return 0
	config_get named "$1" account "$1"
	TOVRA_OWNED="$TOVRA_OWNED $named:$1"
}
# The interface that runs ACCOUNT, or nothing.
tovra_interface_of() {
	local pair
	for pair in $TOVRA_OWNED; do
		[ "${pair%%:*}" = "$1" ] || continue
		echo "${pair#*:}"
		return 0
	done
}

# True when NAME can be a network device's name (IFNAMSIZ holds 15 bytes).
tovra_device_name() {
	case "$1" in
	'' | *[!A-Za-z0-9_.@-]*) return 1 ;;
	esac
	[ "${#1}" -le 15 ]
}

# Removes ACCOUNT's files, once procd or netifd has stopped it for good: the
# password stays on the router no longer than its service runs. The hook
# (no secret in it) stays for the logout's OnDown; the next setup writes
# it again.
tovra_remove_account() {
	rm -f "$TOVRA_VAR/$1.conf" "$TOVRA_VAR/$1.password" "$TOVRA_VAR/$1.conf.new" \
		"$TOVRA_VAR/$1.password.new"
}

# Writes ACCOUNT's files from the loaded tovra config; INTERFACE (netifd)
# adds the hook that tells netifd when the session is up and down, on
# DEVICE, the interface's device (else the account's option device).
# Returns 1, with a line in the log, when the account cannot run.
tovra_write_account() {
	local account="$1" interface="$2" device="$3"
	local username password domain nameserver family value pair option key stop
	local conf="$TOVRA_VAR/$account.conf" hook="$TOVRA_VAR/$account.hook"
	local socket="$TOVRA_RUN/$account.sock"

	if ! tovra_plain_name "$account" || ! tovra_plain_name "${interface:-none}"; then
		tovra_log err "account '$account' (interface '$interface'): names hold letters, digits and _ only"
		return 1
	fi
	# A socket's address holds 107 bytes of path: the service could not
	# open its control socket, whatever a restart does.
	if [ "${#socket}" -gt 107 ]; then
		tovra_log err "account $account: its name is too long for the control socket $socket (${#socket} bytes, at most 107); not started" "$account"
		return 1
	fi
	[ -n "$device" ] || config_get device "$account" device
	if [ -n "$device" ] && ! tovra_device_name "$device"; then
		tovra_log err "account $account: device '$device' is no network device's name; not started" "$account"
		return 1
	fi
	stop=$TOVRA_STOP_PROCD
	[ -z "$interface" ] || stop=$TOVRA_STOP_NETIFD
	config_get value "$account" stop_timeout
	case "$value" in
	'') ;;
	*[!0-9.]* | .* | *.*.*) tovra_log warn "account $account: stop_timeout '$value' is no number of seconds; $stop used" "$account" ;;
	*)
		if [ "${value%%.*}" -gt "$stop" ] || { [ "${value%%.*}" -eq "$stop" ] && [ "$value" != "$stop" ]; }; then
			tovra_log warn "account $account: stop_timeout '$value' is longer than the stop may take; $stop used" "$account"
		else
			stop=$value
		fi
		;;
	esac
	config_get username "$account" username
	config_get password "$account" password
	# A line break in the file is refused below, as one in UCI.
	if [ -z "$password" ] && [ -f "$TOVRA_PASSWORDS/$account" ]; then
		password=$(cat "$TOVRA_PASSWORDS/$account") || password=
	fi
	config_get domain "$account" domain
	config_get nameserver "$account" nameserver
	config_get family "$account" family
	for value in "$username" "$password" "$domain" "$nameserver" "$family"; do
		tovra_one_line "$value" && continue
		tovra_log err "account $account: a value holds a line break; not started" "$account"
		return 1
	done
	if [ -z "$username" ] || [ -z "$password" ]; then
		tovra_log err "account $account: username and password are needed; not started" "$account"
		return 1
	fi
	# "list offline 'HH:MM-HH:MM'": the service's OfflineHours, one range a line.
	tovra_offline=
	tovra_offline_bad=
	config_list_foreach "$account" offline tovra_add_offline
	if [ -n "$tovra_offline_bad" ]; then
		tovra_log err "account $account: offline '$tovra_offline_bad' is no range HH:MM-HH:MM; not started" "$account"
		return 1
	fi
	if [ -n "$domain$nameserver" ] && { [ -z "$domain" ] || [ -z "$nameserver" ]; }; then
		tovra_log err "account $account: domain and nameserver go together; not started" "$account"
		return 1
	fi

	(umask 077 && mkdir -p "$TOVRA_VAR" "$TOVRA_RUN") || return 1
	chmod 700 "$TOVRA_VAR" "$TOVRA_RUN"
	{
		echo "# Written from /etc/config/tovra (account $account) at each start: edit that file."
		echo "Username = $username"
		echo "PasswordFile = $TOVRA_VAR/$account.password"
		echo "ControlSocket = $socket"
		echo "StopTimeout = $stop"
		[ -z "$device" ] || echo "Device = $device"
		if [ -n "$domain" ]; then
			echo "Domain = $domain"
			echo "NameServer = $nameserver"
		fi
		[ -z "$family" ] || echo "Family = $family"
		[ -z "$tovra_offline" ] || echo "OfflineHours = $tovra_offline"
		for pair in $TOVRA_TIMINGS; do
			option=${pair%%:*}
			key=${pair#*:}
			config_get value "$account" "$option"
			[ -z "$value" ] && continue
			case "$value" in
			*[!0-9.]*)
				tovra_log warn "account $account: $option '$value' is no number of seconds; left out" "$account"
				continue
				;;
			esac
			echo "$key = $value"
		done
		if [ -n "$interface" ]; then
			echo "OnUp = $hook"
			echo "OnDown = $hook"
		fi
	} >"$conf.new"
	# Other settings of the service, one "Name = value" each.
	tovra_account="$account"
	tovra_conf_new="$conf.new"
	config_list_foreach "$account" setting tovra_add_setting

	# The password goes to a file of its own, never onto a command line
	# (printf is the shell's own).
	(umask 077 && printf '%s\n' "$password" >"$TOVRA_VAR/$account.password.new") || return 1
	mv "$TOVRA_VAR/$account.password.new" "$TOVRA_VAR/$account.password"
	chmod 600 "$conf.new"
	mv "$conf.new" "$conf"
	if [ -n "$interface" ]; then
		# The service runs a hook without arguments and with a bare
		# environment: the interface's name is in the hook's own text.
		(
			umask 077
			echo "#!/bin/sh"
			[ -z "$IPKG_INSTROOT" ] || echo "export IPKG_INSTROOT='$IPKG_INSTROOT'"
			echo "exec $TOVRA_LIBEXEC/tovra-hook $interface $device"
		) >"$hook.new" || return 1
		chmod 700 "$hook.new"
		mv "$hook.new" "$hook"
	fi
	return 0
}

# One "list offline" range, joined to the others; the first that is no
# HH:MM-HH:MM is kept aside (the service checks the hours themselves).
tovra_add_offline() {
	case "$1" in
	[0-2][0-9]:[0-5][0-9]-[0-2][0-9]:[0-5][0-9])
		tovra_offline="${tovra_offline:+$tovra_offline, }$1"
		;;
	*) [ -n "$tovra_offline_bad" ] || tovra_offline_bad="$1" ;;
	esac
}

# One "list setting" line of an account, added unless it is no plain
# "Name = value" line or sets a key of the translation's own.
tovra_add_setting() {
	local setting="$1" key
	key=$(echo "$setting" | sed -n 's/^ *\([A-Za-z][A-Za-z0-9]*\) *= *.*$/\1/p')
	if [ -z "$key" ] || ! tovra_one_line "$setting"; then
		tovra_log warn "account $tovra_account: setting '$setting' is no Name = value line; left out" "$tovra_account"
		return 0
	fi
	case " $TOVRA_OWN_KEYS " in
	*" $key "*)
		tovra_log warn "account $tovra_account: $key is set by its own option; left out" "$tovra_account"
		return 0
		;;
	esac
	echo "$setting" >>"$tovra_conf_new"
}

# Writes PASSWORD as ACCOUNT's password file, exactly its bytes, whole or
# not at all (a file beside it, then renamed); the folders 0700, the file
# 0600. The caller checks ACCOUNT and PASSWORD.
tovra_store_password() {
	local file
	(umask 077 && mkdir -p "$TOVRA_PASSWORDS") || return 1
	chmod 700 "${TOVRA_PASSWORDS%/*}" "$TOVRA_PASSWORDS" || return 1
	file=$(umask 077 && mktemp "$TOVRA_PASSWORDS/.$1.XXXXXX") || return 1
	if printf '%s' "$2" >"$file" && chmod 600 "$file" && mv -f "$file" "$TOVRA_PASSWORDS/$1"; then
		return 0
	fi
	rm -f "$file"
	return 1
}

# The pause, in seconds, before procd or netifd starts an account again:
# its HoldOff (the service's own least pause between two attempts), 10
# when none is set.
tovra_hold_off() {
	local value
	config_get value "$1" hold_off 10
	case "$value" in
	'' | *[!0-9.]*) value=10 ;;
	esac
	# procd counts whole seconds; the service's floor is 1.
	value=${value%%.*}
	[ "${value:-0}" -ge 1 ] || value=1
	echo "$value"
}
