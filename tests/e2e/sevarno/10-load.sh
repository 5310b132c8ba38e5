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
initcon() { tr -d '\000' < $S/initial_contexts/$1; }
check_match "initial context before a policy" "^kernel$" initcon kernel
check_match "27 initial contexts" "^27$" sh -c "ls $S/initial_contexts | wc -l"
check_match "no capabilities before a policy" "^0$" sh -c "ls $S/policy_capabilities | wc -l"
head -c 200 /etc/sevarno/test.pol > /tmp/bad.pol
check_fails "truncated policy refused" sh -c "cat /tmp/bad.pol > $S/load"
check_match "still no policy" "^kernel" cat /proc/self/attr/current
printf 'x' > /tmp/magic.pol
cat /etc/sevarno/test.pol >> /tmp/magic.pol
check_fails "wrong magic refused" sh -c "cat /tmp/magic.pol > $S/load"
check_match "magic message" "policydb magic number" dmesg
check "load the policy" sh -c "cat /etc/sevarno/test.pol > $S/load"
check_match "kernel context after load" "^sys_u:sys_r:kernel_t$" cat /proc/self/attr/current
check "the running policy reads back" sh -c "cat $S/policy > /tmp/running.pol"
check_match "the whole image" "^[1-9][0-9]+$" sh -c "wc -c < /tmp/running.pol"
check "and loads again" sh -c "cat /tmp/running.pol > $S/load"
check_fails "one reader of the image at a time" sh -c "exec 3< $S/policy; cat $S/policy"
# The image can be mapped too, read-only.
check_match "the mapped image is the image read" "^image: same$" sevarno_e2e policymap $S/policy
check_match "a shared mapping is never writable" "^shared writable: EACCES$" sevarno_e2e policymap $S/policy
check_match "nor can it be made writable" "^made writable: EACCES$" sevarno_e2e policymap $S/policy
check_match "a write to a private mapping is a bus error" "^private write: SIGBUS$" sevarno_e2e policymap $S/policy
check_match "and so is a page past the image" "^past the image: SIGBUS$" sevarno_e2e policymap $S/policy
check_match "allow unknown" "^0$" cat $S/deny_unknown
check_match "initial context from the policy" "^sys_u:sys_r:kernel_t$" initcon kernel
check_match "initial file context" "^sys_u:object_r:file_t$" initcon file
check_match "class directories" "^dir$" ls $S/class
check_match "class index" "^4$" cat $S/class/file/index
check_match "common permission number" "^2$" cat $S/class/file/perms/read
check_match "own permission number" "^21$" cat $S/class/file/perms/entrypoint
check_match "the policy declares open_perms" "^1$" cat $S/policy_capabilities/open_perms
check_match "and not network_peer_controls" "^0$" cat $S/policy_capabilities/network_peer_controls
check "null device" sh -c "echo gone > $S/null && test ! -s $S/null"
check_match "null device carries the devnull label" "^sys_u:object_r:file_t$" sevarno_e2e getcon $S/null

# The access vector cache's files: lookups move with every check.
A=$S/avc
lookups() { awk 'NR > 1 { s += $1 } END { print s + 0 }' $A/cache_stats; }
check_match "cache stats header" "^lookups hits misses allocations reclaims frees$" cat $A/cache_stats
check_match "one line per processor" "^[0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$" cat $A/cache_stats
before=$(lookups)
cat /etc/sevarno/test.pol > /dev/null
after=$(lookups)
check "lookups move ($before, $after)" test "$after" -gt "$before"
check_match "hash stats" "^buckets used: [0-9]+/512$" cat $A/hash_stats
check_match "default threshold" "^512$" cat $A/cache_threshold
check "set the threshold" sh -c "echo 256 > $A/cache_threshold"
check_match "threshold read back" "^256$" cat $A/cache_threshold
check_fails "threshold must be a number" sh -c "echo many > $A/cache_threshold"
check "the threshold takes any unsigned number" sh -c "echo 4294967295 > $A/cache_threshold"
check_match "the largest read back" "^4294967295$" cat $A/cache_threshold
check_fails "one past it is refused" sh -c "echo 4294967296 > $A/cache_threshold"
check "restore the threshold" sh -c "echo 512 > $A/cache_threshold"
# checkreqprot keeps 1 for any non-zero unsigned number.
check_match "checkreqprot off at boot" "^0$" cat $S/checkreqprot
check "checkreqprot takes the largest unsigned number" sh -c "echo 4294967295 > $S/checkreqprot"
check_match "and keeps 1" "^1$" cat $S/checkreqprot
check_fails "checkreqprot must be a number" sh -c "echo on > $S/checkreqprot"
check "checkreqprot off again" sh -c "echo 0 > $S/checkreqprot"
check_match "reads 0" "^0$" cat $S/checkreqprot
checks_done load
