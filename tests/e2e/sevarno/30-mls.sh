# The policy with two sensitivities replaces the first: contexts carry
# ranges, files may not be read up nor written down (except by kernel_t),
# and a malformed level is refused.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { ctx=$1; shift; sh -c "echo sys_u:sys_r:$ctx > /proc/self/attr/current && $*"; }

check "load the MLS policy" sh -c "cat /etc/sevarno/mls.pol > $S/load"
check_match "MLS on" "^1$" cat $S/mls
check_match "kernel context with its range" "^sys_u:sys_r:kernel_t:s0-s1:c0,c1$" cat /proc/self/attr/current
echo low > /tmp/low
echo high > /tmp/high
check_match "new file at the creator's low level" "^sys_u:object_r:file_t:s0$" $E getcon /tmp/low
check_match "label a file s1:c0" "^ok$" $E setcon /tmp/high sys_u:object_r:file_t:s1:c0
check_match "level read back" "^sys_u:object_r:file_t:s1:c0$" $E getcon /tmp/high
check_match "unknown category refused" "^EINVAL$" $E setcon /tmp/high sys_u:object_r:file_t:s1:c9
check_match "range beyond the user refused" "^EINVAL$" $E setcon /tmp/high sys_u:object_r:file_t:s2
check_fails "level outside the user's range refused" sh -c "echo sys_u:sys_r:user_t:s2 > /proc/self/attr/current"

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "read up refused" "^EACCES$" as user_t:s0 $E open /tmp/high
check_match "read at the level" "^ok$" as user_t:s1:c0 $E open /tmp/high
check_match "read down" "^ok$" as user_t:s1:c0 $E open /tmp/low
check_match "write down refused" "^EACCES$" as user_t:s1:c0 $E write /tmp/low
check_match "write up" "^ok$" as user_t:s0 $E write /tmp/high
check_match "kernel_t exempt" "^ok$" $E write /tmp/low
check "permissive at the end" sh -c "echo 0 > $S/enforce"
checks_done mls
