# sevarnofs before and after the first policy load: a malformed image is
# refused and leaves no policy, the good one loads once.
S=/sys/fs/sevarno
check "sevarnofs mount point" test -d $S
check "mount sevarnofs" mount -t sevarnofs sevarnofs $S
check_match "permissive at boot" "^0$" cat $S/enforce
check_match "policy version" "^30$" cat $S/policyvers
check_match "no MLS before a policy" "^0$" cat $S/mls
check_match "kernel SID before a policy" "^kernel" cat /proc/self/attr/current
check_fails "disable cannot be read" cat $S/disable
head -c 200 /etc/sevarno/test.pol > /tmp/bad.pol
check_fails "truncated policy refused" sh -c "cat /tmp/bad.pol > $S/load"
check_match "still no policy" "^kernel" cat /proc/self/attr/current
printf 'x' > /tmp/magic.pol
cat /etc/sevarno/test.pol >> /tmp/magic.pol
check_fails "wrong magic refused" sh -c "cat /tmp/magic.pol > $S/load"
check_match "magic message" "policydb magic number" dmesg
check "load the policy" sh -c "cat /etc/sevarno/test.pol > $S/load"
check_match "kernel context after load" "^sys_u:sys_r:kernel_t$" cat /proc/self/attr/current
check_match "allow unknown" "^0$" cat $S/deny_unknown
checks_done load
