# A fork bomb of an ordinary user under RLIMIT_NPROC 64 ends with EAGAIN, not a hang.
check_match "the fork bomb stops at its limit" "^oom_hog: forked 63 children, then EAGAIN$" \
	/bin/oom_hog forkbomb 64
checks_done forkbomb
