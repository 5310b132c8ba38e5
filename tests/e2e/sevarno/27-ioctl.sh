# ioctl commands decided one by one by command rules, in enforcing mode: a
# command that passes the check reaches the file, which knows no terminal
# command (ENOTTY); a refused one gives EACCES. The access-vector records
# are collected through the audit socket, so none is lost to rate limits.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }
# records DOMAIN CMD...: the access-vector records of issuing the commands in turn.
records() {
	c="echo sys_u:sys_r:$1 > /proc/self/attr/current"
	shift
	for x; do c="$c; $E ioctl /tmp/ioc $x"; done
	$E avc "$c; true"
}
# check_none <what> <regex> <command...>: the command's records arrived, and none matches.
check_none() {
	what=$1
	re=$2
	shift 2
	out=$("$@" 2>&1) || { fail "$what: records not collected"; return; }
	echo "$out" | grep -Eq -- "$re" && {
		fail "$what: a line matches /$re/"
		echo "$out" | head -5 | sed 's/^/E2E:   | /'
	}
}

echo data > /tmp/ioc
check_match "label the file ioctl_t" "^ok$" $E setcon /tmp/ioc sys_u:object_r:ioctl_t
check "enforce" sh -c "echo 1 > $S/enforce"
check_match "kernel_t: no command rules, the plain permission decides" "^ENOTTY$" $E ioctl /tmp/ioc 5403
for c in 5401 8900 8901 89ff 40045401; do
	check_match "user_t: command $c is allowed" "^ENOTTY$" as user_t $E ioctl /tmp/ioc $c
done
for c in 5402 5403 54ff 5501 6601; do
	check_match "user_t: command $c is refused" "^EACCES$" as user_t $E ioctl /tmp/ioc $c
done
check_match "a refusal is recorded with its command" \
	"avc:  denied  \{ ioctl \} for .*ioctlcmd=0x5403 .*scontext=sys_u:sys_r:user_t tcontext=sys_u:object_r:ioctl_t tclass=file permissive=0" \
	records user_t 5403
check_match "so is one of a driver without rules" "denied  \{ ioctl \} .*ioctlcmd=0x6601 " records user_t 6601
check_none "a dontaudit command is refused silently" "ioctlcmd=0x5402" records user_t 5402
check_match "a grant with a command audit rule is recorded" "granted  \{ ioctl \} .*ioctlcmd=0x8901 " \
	records user_t 8901
check_none "a grant without one is not" "ioctlcmd=0x8902" records user_t 8902
check_none "nor one of a driver without audit rules" "ioctlcmd=0x5401" records user_t 5401
check_match "a command behind a boolean is refused" "^EACCES$" as user_t $E ioctl /tmp/ioc 5404
check "set the boolean" sh -c "echo 1 > $S/booleans/ioctl_open && echo 1 > $S/commit_pending_bools"
check_match "and allowed once the boolean is set" "^ENOTTY$" as user_t $E ioctl /tmp/ioc 5404
check "clear it again" sh -c "echo 0 > $S/booleans/ioctl_open && echo 1 > $S/commit_pending_bools"
check_match "and refused again" "^EACCES$" as user_t $E ioctl /tmp/ioc 5404
# A permissive domain: the refused command goes through and is recorded
# once; the grant is kept in the cache, so the second use is silent.
check_match "permissive domain: the refused command goes through" "^ENOTTY$" as other_t $E ioctl /tmp/ioc 5403
check_match "recorded once for two uses" "^1$" \
	sh -c "$E avc 'echo sys_u:sys_r:other_t > /proc/self/attr/current; $E ioctl /tmp/ioc 5405; $E ioctl /tmp/ioc 5405' | grep -c 'ioctlcmd=0x5405 .*permissive=1'"
check "permissive again" sh -c "echo 0 > $S/enforce"
check_match "permissive: a refused command goes through" "^ENOTTY$" as user_t $E ioctl /tmp/ioc 5403
checks_done ioctl
