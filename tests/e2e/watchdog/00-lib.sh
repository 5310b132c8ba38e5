# The check functions of the watchdog boot (see ../devices/00-lib.sh).
mkdir -p /proc /sys /tmp
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t tmpfs tmpfs /tmp 2>/dev/null

E2E_FAILED=

fail() {
	echo "E2E FAIL: $*"
	E2E_FAILED=1
}

check_match() {
	what=$1
	re=$2
	shift 2
	out=$("$@" 2>&1)
	echo "$out" | grep -Eq -- "$re" || {
		fail "$what: no line matches /$re/"
		echo "$out" | head -5 | sed 's/^/E2E:   | /'
	}
}

checks_done() {
	[ -z "$E2E_FAILED" ] && echo "E2E: watchdog $1 ok"
	E2E_FAILED=
}
