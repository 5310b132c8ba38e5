# Loads at the end of the suite (their audit records would crowd out the
# denials earlier scripts look for): a policy comes in one write, each
# boolean file is labelled by its own path, and files held open across a
# reload outlive it safely.
S=/sys/fs/sevarno
check_match "a second load through the same open file is refused" "Invalid argument" \
	sh -c "exec 3> $S/load; cat /etc/sevarno/test.pol >&3 && cat /etc/sevarno/test.pol >&3"
check "load the policy that labels one boolean file" sh -c "cat /etc/sevarno/boolpath.pol > $S/load"
check_match "that file takes its path's label" "^sys_u:object_r:secret_t$" sevarno_e2e getcon $S/booleans/secret_readable
check_match "the others the file system's" "^sys_u:object_r:file_t$" sevarno_e2e getcon $S/booleans/ioctl_open
# A boolean file held open across a reload that drops it refuses reads.
check_match "a boolean file held open across a reload that drops it" "Invalid argument" \
	sh -c "exec 3< $S/booleans/secret_readable; cat /etc/sevarno/longbool.pol > $S/load 2> /dev/null; cat <&3"
# A boolean whose path is a page long fails the rebuild and leaves its
# policy loaded.
check_match "a boolean path of a page is too long" "too long" sh -c "cat /etc/sevarno/longbool.pol > $S/load"
check_match "no boolean files after the failed rebuild" "^0$" sh -c "ls $S/booleans | wc -l"
check_match "but the policy is in force" "^yes$" sh -c "grep -q bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb $S/policy && echo yes"
check "back to the test policy" sh -c "cat /etc/sevarno/test.pol > $S/load"
check_match "its two booleans" "^2$" sh -c "ls $S/booleans | wc -l"
# Directories held open across a reload read on: a removed one is empty.
check_match "a class directory open across a reload" "^rest: 0$" \
	sevarno_e2e dirreload $S/class/file/perms "cat /etc/sevarno/test.pol > $S/load"
check_match "the class list open across a reload" "^rest: [0-9]+$" \
	sevarno_e2e dirreload $S/class "cat /etc/sevarno/test.pol > $S/load"
checks_done booleans
