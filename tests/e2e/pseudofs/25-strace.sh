# Debian's strace follows busybox through the tracer's system-call stops:
# every call listed with its arguments and its result, the processes a
# shell starts followed too, and each exit with its status.
STRACE_OUT=/tmp/strace.out
# strace_run <status> <strace options and command...>: the trace in
# $STRACE_OUT (the program's own output dropped); strace must end with the
# traced program's status.
strace_run() {
	want=$1
	shift
	rm -f $STRACE_OUT
	strace -o $STRACE_OUT "$@" >/dev/null 2>/tmp/strace.err
	got=$?
	[ "$got" = "$want" ] || {
		fail "strace $*: status $got, not $want"
		sed 's/^/E2E:   | /' /tmp/strace.err | head -5
	}
}
# strace_count <what> <count> <extended regex>: that many lines of the trace match.
strace_count() {
	n=$(grep -Ec -- "$3" $STRACE_OUT)
	[ "$n" = "$2" ] || fail "$1: $n lines match /$3/, not $2"
}
PID='^[0-9]+ +'

strace_run 0 -f busybox echo hi
check_match "strace -f: the exec" \
	"${PID}execve\(\"[^\"]*busybox\", \[\"busybox\", \"echo\", \"hi\"\], 0x[0-9a-f]+ /\* [0-9]+ vars \*/\) += 0$" \
	cat $STRACE_OUT
check_match "strace -f: echo's write" "${PID}write\(1, \"hi\\\\n\", 3\) += 3$" cat $STRACE_OUT
check_match "strace -f: the exit call" "${PID}exit_group\(0\) += \?$" cat $STRACE_OUT
check_match "strace -f: the exit" "${PID}\+\+\+ exited with 0 \+\+\+$" cat $STRACE_OUT

strace_run 0 -e trace=openat,read,write,sendfile,close cat /proc/version
check_match "strace -e: the open" "^openat\(AT_FDCWD, \"/proc/version\", O_RDONLY(\|O_LARGEFILE)?\) += 3$" \
	cat $STRACE_OUT
check_match "strace -e: the data" "^(sendfile\(1, 3, NULL, [0-9]+\)|write\(1, \"Varno version .*\)) += [1-9][0-9]*$" \
	cat $STRACE_OUT
check_match "strace -e: a failed call" "^openat\(AT_FDCWD, \"/no/such\", O_RDONLY(\|O_LARGEFILE)?\) += -1 ENOENT" \
	sh -c "strace -e trace=openat cat /no/such 2>&1 >/dev/null"
check_match "strace -e: the exit" "^\+\+\+ exited with 0 \+\+\+$" cat $STRACE_OUT

strace_run 3 -f -e trace=process,write busybox sh -c 'busybox echo child; busybox true; exit 3'
# A call another process interrupts in the trace ends on its "<... clone resumed>" line.
strace_count "strace -f: the shell's two children" 2 \
	"${PID}((clone|fork|vfork)\(|<\.\.\. (clone|fork|vfork) resumed>).*\) += [1-9][0-9]*$"
strace_count "strace -f: the child's write" 1 "${PID}write\(1, \"child\\\\n\", 6\) += 6$"
strace_count "strace -f: the children's exits" 2 "${PID}\+\+\+ exited with 0 \+\+\+$"
strace_count "strace -f: the shell's exit" 1 "${PID}\+\+\+ exited with 3 \+\+\+$"
[ -n "$E2E_FAILED" ] && sed 's/^/E2E:   | /' $STRACE_OUT | head -40
checks_done strace
