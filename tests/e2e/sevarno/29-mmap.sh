# A mapping of the lowest pages asks the policy (mmap_zero) after the
# capability check, in enforcing mode.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "kernel_t maps page one" "^ok$" $E mapzero
check_match "user_t may not" "^EACCES$" as user_t $E mapzero
check "permissive again" sh -c "echo 0 > $S/enforce"
check_match "permissive: user_t maps it" "^ok$" as user_t $E mapzero
checks_done mmap
