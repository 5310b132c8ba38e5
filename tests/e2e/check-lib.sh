# Shared by the check scripts of one suite (varno_e2e_check_suite puts it
# first in /etc/e2e.d, after a line that sets E2E_SUITE): mounts the file
# systems once and gives each script small check functions. A failed check
# prints "E2E FAIL: <what>"; checks_done <name> prints
# "E2E: <suite> <name> ok" when none of the script's checks failed, and
# starts the next script clean.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc 2>/dev/null || echo "E2E: $E2E_SUITE mount proc failed"
mount -t sysfs sysfs /sys 2>/dev/null || echo "E2E: $E2E_SUITE mount sysfs failed"
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null || echo "E2E: $E2E_SUITE mount debugfs failed"
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null || echo "E2E: $E2E_SUITE mount tracefs failed"
mount -t tmpfs tmpfs /tmp 2>/dev/null

E2E_FAILED=

# e2e_tasks: a line for each program and each kernel thread in
# uninterruptible sleep: its name, state, where it waits and the innermost
# kernel frames of its stack; what a hung boot shows of itself.
e2e_tasks() {
	for t in /proc/[0-9]*/task/[0-9]*; do
		state=$(sed -n 's/^State:[[:space:]]*//p' $t/status 2>/dev/null)
		cmd=$(tr '\0' ' ' < $t/cmdline 2>/dev/null | cut -c1-48)
		[ -n "$cmd" ] || [ "${state%% *}" = D ] || continue
		frames=$(sed 's/^\[<[^>]*>\] //; s/+0x.*//' $t/stack 2>/dev/null | head -n 6 | tr '\n' '<')
		echo "E2E:   | ${t#/proc/} ${cmd:-[$(cat $t/comm 2>/dev/null)]} [$state] wchan $(cat $t/wchan 2>/dev/null): ${frames%<}"
	done
}

# A boot that is about to be ended for its time-out shows where its tasks
# wait: e2e_deadline (seconds of uptime, on the command line) is some
# seconds before the harness's limit. The watcher is an orphan, so that no
# script's `wait` waits for it, and it keeps no /dev/null open (a regular
# file in these boots, whose readers beside the scripts' writers are
# integrity violations).
if [ -n "$e2e_deadline" ]; then
	( (
		read up _ < /proc/uptime
		up=${up%.*}
		[ "$e2e_deadline" -gt "$up" ] && sleep $((e2e_deadline - up))
		echo "E2E: the time-out is near; the tasks:"
		e2e_tasks
	) < /proc/uptime & )
fi

fail() {
	echo "E2E FAIL: $*"
	E2E_FAILED=1
}

# check <what> <command...>: the command must succeed.
check() {
	what=$1
	shift
	"$@" >/dev/null 2>&1 || fail "$what"
}

# check_match <what> <extended regex> <command...>: some line of the
# command's output must match the expression, and the command must not
# have died of a signal (a program that crashes after printing what the
# check looks for would otherwise pass). Other exit statuses are the
# command's own answer: the output says what it means.
check_match() {
	what=$1
	re=$2
	shift 2
	status=0
	out=$("$@" 2>&1) || status=$?
	echo "$out" | grep -Eq -- "$re" || {
		fail "$what: no line matches /$re/"
		echo "$out" | head -5 | sed 's/^/E2E:   | /'
	}
	[ "$status" -gt 128 ] && [ "$status" -lt 160 ] && fail "$what: the command died of signal $((status - 128))"
	return 0
}

# check_fails <what> <command...>: the command must fail.
check_fails() {
	what=$1
	shift
	"$@" >/dev/null 2>&1 && fail "$what (succeeded)"
}

# new_netns: a sleeper in a network namespace of its own keeps it alive
# (its pid in NSPID); inns <command...> runs a command in that namespace.
new_netns() {
	unshare -n sleep 600 &
	NSPID=$!
	i=0
	while [ "$(readlink /proc/$NSPID/ns/net 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] ||
		[ -z "$(readlink /proc/$NSPID/ns/net 2>/dev/null)" ]; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "a namespace of its own"; break; }
		sleep 0.01
	done
}
inns() {
	nsenter -t $NSPID -n "$@"
}

checks_done() {
	[ -z "$E2E_FAILED" ] && echo "E2E: $E2E_SUITE $1 ok"
	E2E_FAILED=
}
