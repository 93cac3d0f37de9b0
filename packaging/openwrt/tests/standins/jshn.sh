# shellcheck shell=dash
# shellcheck disable=SC3043 # local: busybox ash has it
# Stand-in for OpenWrt's /usr/share/libubox/jshn.sh in the package's tests:
# the part of its API the rpcd plugin uses, written for busybox's ash and
# awk (../jshn-cases gives both the same calls; ../jshn-cases.expected is
# what the real one printed). What it copies of the real one:
# - json_init starts an empty object; json_add_string/int/boolean add a
#   member (an item inside an array, whose names are ignored);
#   json_add_object/array open one, json_close_object/array close it.
# - json_dump prints the document on one line as json-c's default writer
#   does: "{ "a": "b", "n": 1, "l": [ 1, 2 ] }", "{ }" when empty, with
#   '"', '\', '/' and control characters escaped (\n, \t, ... or \u00XX),
#   other bytes as they are; a boolean is true unless its value is 0.
# - json_load reads a document; keys are then named with every byte that
#   is no letter or digit turned into '_'. On broken JSON it prints
#   "Failed to parse message data" on stderr, sets nothing and still
#   returns 0 (the real one evals the empty output of a failed "jshn -r").
#   json_load_file FILE reads the document from FILE ("jshn -R"), alike.
# - json_get_var VAR KEY [DEFAULT], json_get_type VAR KEY (object, array,
#   string, int, double, boolean, null; false when KEY is absent),
#   json_get_keys VAR, json_select KEY|..|"" (1 when KEY is no object or
#   array). A boolean reads as 1 or 0, null as empty; an array's keys are
#   1, 2, ...

json_init() {
	_jshn_out='{'
	_jshn_depth=0
	_jshn_n0=0
	_jshn_k0=o
}

# Text as a JSON string, quotes included, in _jshn_quoted. The '.' keeps
# a trailing line break from being lost.
_jshn_quote() {
	_jshn_quoted=$(printf '%s.' "$1" | LC_ALL=C awk '
		BEGIN {
			for (i = 1; i < 32; i++) esc[sprintf("%c", i)] = sprintf("\\u%04x", i)
			esc["\b"] = "\\b"; esc["\f"] = "\\f"; esc["\n"] = "\\n"
			esc["\r"] = "\\r"; esc["\t"] = "\\t"
			esc["\""] = "\\\""; esc["\\"] = "\\\\"; esc["/"] = "\\/"
		}
		{ text = (NR > 1 ? text "\n" : "") $0 }
		END {
			text = substr(text, 1, length(text) - 1)
			out = ""
			for (i = 1; i <= length(text); i++) {
				c = substr(text, i, 1)
				out = out ((c in esc) ? esc[c] : c)
			}
			printf "\"%s\"", out
		}')
}

# Appends NAME's member (or an array's item) with the JSON text VALUE.
_jshn_member() {
	local count kind
	eval "count=\$_jshn_n$_jshn_depth kind=\$_jshn_k$_jshn_depth"
	if [ "$count" = 0 ]; then _jshn_out="$_jshn_out "; else _jshn_out="$_jshn_out, "; fi
	eval "_jshn_n$_jshn_depth=$((count + 1))"
	if [ "$kind" = o ]; then
		_jshn_quote "$1"
		_jshn_out="$_jshn_out$_jshn_quoted: $2"
	else
		_jshn_out="$_jshn_out$2"
	fi
}

json_add_string() {
	_jshn_quote "$2"
	_jshn_member "$1" "$_jshn_quoted"
}
json_add_int() {
	local value="$2"
	case "$value" in
	'' | -*[!0-9]* | [!-]*[!0-9]* | -) value=0 ;;
	esac
	_jshn_member "$1" "$value"
}
json_add_boolean() {
	if [ "${2:-0}" = 0 ]; then _jshn_member "$1" false; else _jshn_member "$1" true; fi
}
_jshn_open() {
	_jshn_member "$1" "$2"
	_jshn_depth=$((_jshn_depth + 1))
	eval "_jshn_n$_jshn_depth=0 _jshn_k$_jshn_depth=$3"
}
json_add_object() { _jshn_open "$1" '{' o; }
json_add_array() { _jshn_open "$1" '[' a; }
_jshn_close() {
	local count
	eval "count=\$_jshn_n$_jshn_depth"
	[ "$_jshn_depth" -gt 0 ] || return 1
	_jshn_out="$_jshn_out $1"
	_jshn_depth=$((_jshn_depth - 1))
}
json_close_object() { _jshn_close '}'; }
json_close_array() { _jshn_close ']'; }
json_dump() {
	local out="$_jshn_out" depth="$_jshn_depth" kind
	while [ "$depth" -ge 0 ]; do
		eval "kind=\$_jshn_k$depth"
		if [ "$kind" = o ]; then out="$out }"; else out="$out ]"; fi
		depth=$((depth - 1))
	done
	printf '%s\n' "$out"
}

# Reading: node "r" is the document; each object or array gets a node of
# its own (r1, r2, ...). Per node: _jshn_K_NODE (its keys), and per key
# _jshn_T_NODE_KEY (type) and _jshn_V_NODE_KEY (value, or the child node);
# _jshn_U_NODE is the parent. The awk parser prints these as assignments
# of single-quoted text, all or (broken JSON) none.
json_load_file() {
	json_load "$(cat "$1")"
}

json_load() {
	local assignments
	_jshn_cur=r
	_jshn_K_r=
	assignments=$(printf '%s' "$1" | LC_ALL=C awk '
		function fail() { failed = 1; pos = len + 1 }
		function ws() { while (pos <= len && index(" \t\r\n", substr(s, pos, 1))) pos++ }
		function shq(t) { gsub(/\047/, "\047\\\047\047", t); return "\047" t "\047" }
		function utf8(c) {
			if (c < 128) return c == 0 ? "" : sprintf("%c", c)
			if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
			if (c < 65536) return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
			return sprintf("%c%c%c%c", 240 + int(c / 262144), 128 + int(c / 4096) % 64, 128 + int(c / 64) % 64, 128 + c % 64)
		}
		function hex4(at,   i, c, v) {
			v = 0
			for (i = 0; i < 4; i++) {
				c = index("0123456789abcdef", tolower(substr(s, at + i, 1)))
				if (!c) { fail(); return 0 }
				v = v * 16 + c - 1
			}
			return v
		}
		function str(   out, c, e, u, lo) {
			out = ""
			pos++
			while (pos <= len) {
				c = substr(s, pos, 1)
				if (c == "\"") { pos++; return out }
				if (c == "\\") {
					e = substr(s, pos + 1, 1)
					pos += 2
					if (e == "n") out = out "\n"
					else if (e == "t") out = out "\t"
					else if (e == "r") out = out "\r"
					else if (e == "b") out = out "\b"
					else if (e == "f") out = out "\f"
					else if (e == "\"" || e == "\\" || e == "/") out = out e
					else if (e == "u") {
						u = hex4(pos); pos += 4
						if (u >= 55296 && u < 56320 && substr(s, pos, 2) == "\\u") {
							lo = hex4(pos + 2)
							if (lo >= 56320 && lo < 57344) { u = 65536 + (u - 55296) * 1024 + lo - 56320; pos += 6 }
						}
						out = out utf8(u)
					} else { fail(); return "" }
				} else if (c < " ") { fail(); return "" }
				else { out = out c; pos++ }
			}
			fail()
			return ""
		}
		function emit(node, key, type, value) {
			gsub(/[^A-Za-z0-9]/, "_", key)
			lines = lines "_jshn_K_" node "=\"$_jshn_K_" node " " key "\"\n"
			lines = lines "_jshn_T_" node "_" key "=" type "\n"
			lines = lines "_jshn_V_" node "_" key "=" shq(value) "\n"
		}
		function container(node, c,   n, k, t, cl) {
			cl = c == "{" ? "}" : "]"
			pos++; ws(); n = 0
			if (substr(s, pos, 1) == cl) { pos++; return }
			while (pos <= len) {
				ws()
				if (c == "{") {
					if (substr(s, pos, 1) != "\"") { fail(); return }
					k = str(); ws()
					if (substr(s, pos, 1) != ":") { fail(); return }
					pos++
				} else k = ++n
				value(node, k); ws()
				t = substr(s, pos, 1); pos++
				if (t == ",") continue
				if (t == cl) return
				fail(); return
			}
			fail()
		}
		function value(node, key,   c, child, t) {
			ws()
			c = substr(s, pos, 1)
			if (c == "{" || c == "[") {
				child = "r" (++nodes)
				emit(node, key, c == "{" ? "object" : "array", child)
				lines = lines "_jshn_K_" child "=\n_jshn_U_" child "=" node "\n"
				container(child, c)
				return
			}
			if (c == "\"") { t = str(); emit(node, key, "string", t); return }
			if (substr(s, pos, 4) == "true") { pos += 4; emit(node, key, "boolean", 1); return }
			if (substr(s, pos, 5) == "false") { pos += 5; emit(node, key, "boolean", 0); return }
			if (substr(s, pos, 4) == "null") { pos += 4; emit(node, key, "null", ""); return }
			if (match(substr(s, pos), /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?/)) {
				t = substr(s, pos, RLENGTH); pos += RLENGTH
				emit(node, key, t ~ /[.eE]/ ? "double" : "int", t); return
			}
			fail()
		}
		{ s = (NR > 1 ? s "\n" : "") $0 }
		END {
			len = length(s); pos = 1; ws()
			# The document is an object, its members those of node r.
			if (substr(s, pos, 1) != "{") fail()
			else { container("r", "{"); ws(); if (pos <= len) fail() }
			if (failed) { print "Failed to parse message data" > "/dev/stderr"; exit 1 }
			printf "%s", lines
		}') || return 0
	eval "$assignments"
}

json_get_var() {
	local key
	key=$(printf '%s' "$2" | tr -c 'A-Za-z0-9' '_')
	eval "[ -n \"\${_jshn_T_${_jshn_cur}_$key+x}\" ]" || {
		eval "$1=\$3"
		[ -n "${3+x}" ]
		return
	}
	eval "$1=\$_jshn_V_${_jshn_cur}_$key"
}
json_get_type() {
	local key
	key=$(printf '%s' "$2" | tr -c 'A-Za-z0-9' '_')
	eval "$1=\${_jshn_T_${_jshn_cur}_$key-}"
	eval "[ -n \"\${_jshn_T_${_jshn_cur}_$key+x}\" ]"
}
json_get_keys() {
	eval "$1=\${_jshn_K_$_jshn_cur# }"
}
json_select() {
	local type
	case "$1" in
	'') _jshn_cur=r ;;
	..) eval "_jshn_cur=\${_jshn_U_$_jshn_cur:-r}" ;;
	*)
		json_get_type type "$1"
		case "$type" in
		object | array) json_get_var _jshn_cur "$1" ;;
		*) return 1 ;;
		esac
		;;
	esac
	return 0
}
