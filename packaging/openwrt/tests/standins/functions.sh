# shellcheck shell=dash
# Stand-in for OpenWrt's /lib/functions.sh in the package's tests: the UCI
# readers the scripts use. A UCI file is shell text (config, option and
# list lines), read here as OpenWrt's own reader does; each call is
# recorded in $IPKG_INSTROOT/calls.
tovra_record() { echo "$*" >>"$IPKG_INSTROOT/calls"; }

config() {
	CONFIG_SECTION="$2"
	CONFIG_SECTIONS="$CONFIG_SECTIONS $2"
	eval "CONFIG_${2}_TYPE=\$1"
}
option() {
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}
list() {
	local count
	eval "count=\${CONFIG_${CONFIG_SECTION}_$1_COUNT:-0}"
	count=$((count + 1))
	eval "CONFIG_${CONFIG_SECTION}_$1_ITEM$count=\$2"
	eval "CONFIG_${CONFIG_SECTION}_$1_COUNT=$count"
}
# What the uci stand-in's "set" leaves behind: a value after the sections.
config_set() {
	eval "CONFIG_${1}_$2=\$3"
}

config_load() {
	local section
	tovra_record "config_load $1"
	for section in $CONFIG_SECTIONS; do
		unset "CONFIG_${section}_TYPE"
	done
	CONFIG_SECTIONS=
	# shellcheck source=/dev/null
	[ ! -f "$IPKG_INSTROOT/etc/config/$1" ] || . "$IPKG_INSTROOT/etc/config/$1"
}

# (Locals named so that no caller's variable is hidden by them.)
config_get() {
	local _config_value
	eval "_config_value=\${CONFIG_${2}_$3-}"
	[ -n "$_config_value" ] || _config_value="$4"
	eval "$1=\$_config_value"
}

config_get_bool() {
	local _config_bool
	config_get _config_bool "$2" "$3" "$4"
	case "$_config_bool" in
	1 | on | true | yes | enabled) _config_bool=1 ;;
	*) _config_bool=0 ;;
	esac
	eval "$1=\$_config_bool"
}

config_foreach() {
	local _each_callback="$1" _each_type="$2" _each_section _each_section_type
	for _each_section in $CONFIG_SECTIONS; do
		eval "_each_section_type=\${CONFIG_${_each_section}_TYPE-}"
		[ -z "$_each_type" ] || [ "$_each_section_type" = "$_each_type" ] || continue
		"$_each_callback" "$_each_section"
	done
}

config_list_foreach() {
	local _list_section="$1" _list_name="$2" _list_callback="$3" _list_count _list_i _list_item
	eval "_list_count=\${CONFIG_${_list_section}_${_list_name}_COUNT:-0}"
	_list_i=1
	while [ "$_list_i" -le "$_list_count" ]; do
		eval "_list_item=\${CONFIG_${_list_section}_${_list_name}_ITEM$_list_i}"
		"$_list_callback" "$_list_item"
		_list_i=$((_list_i + 1))
	done
}
