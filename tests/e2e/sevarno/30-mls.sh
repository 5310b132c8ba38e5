# The policy with two sensitivities replaces the first: contexts carry
# ranges, files may not be read up nor written down (except by kernel_t),
# and a malformed level is refused.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { ctx=$1; shift; sh -c "echo sys_u:sys_r:$ctx > /proc/self/attr/current && $*"; }

check "load the MLS policy" sh -c "cat /etc/sevarno/mls.pol > $S/load"
check_match "MLS on" "^1$" cat $S/mls
check_match "its boolean though it labels no path of sevarnofs" "^0 0$" cat $S/booleans/secret_readable
check_match "the reload says so" "SEVarno: Enabling MLS support\.\.\." dmesg
# Labels of the first policy: each takes the range of the unlabeled initial
# SID's context; one whose type this policy lacks keeps its text unmapped.
check_match "an earlier label takes unlabeled's range" "^sys_u:object_r:secret_t:s0$" $E getcon /tmp/secret
check_match "a type the policy lacks keeps its text" "^sys_u:object_r:ioctl_t$" $E getcon /tmp/ioc
check_match "kernel context with its range" "^sys_u:sys_r:kernel_t:s0-s1:c0,c1$" cat /proc/self/attr/current
echo low > /tmp/low
echo high > /tmp/high
check_match "new file at the creator's low level" "^sys_u:object_r:file_t:s0$" $E getcon /tmp/low
check_match "label a file s1:c0" "^ok$" $E setcon /tmp/high sys_u:object_r:file_t:s1:c0
check_match "level read back" "^sys_u:object_r:file_t:s1:c0$" $E getcon /tmp/high
# (Refused for an owner without capabilities: an administrator may store them.)
echo mine > /tmp/mlsmine
chown 1000 /tmp/mlsmine
ownset() { $E setxattr /tmp/mlsmine security.sevarno "$1" 1000; }
check_match "unknown category refused" "^EINVAL$" ownset sys_u:object_r:file_t:s1:c9
check_match "range beyond the user refused" "^EINVAL$" ownset sys_u:object_r:file_t:s2
check_fails "level outside the user's range refused" sh -c "echo sys_u:sys_r:user_t:s2 > /proc/self/attr/current"
mkdir /tmp/rt
$E setcon /tmp/rt sys_u:object_r:secret_t:s0 > /dev/null
echo x > /tmp/rt/f
check_match "a range rule sets a new file's range" "^sys_u:object_r:secret_t:s1:c0,c1$" $E getcon /tmp/rt/f
mkdir /tmp/rt/d
check_match "class defaults: the creator's type and range" "^sys_u:object_r:kernel_t:s0-s1:c0,c1$" $E getcon /tmp/rt/d

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "read up refused" "^EACCES$" as user_t:s0 $E open /tmp/high
check_match "read at the level" "^ok$" as user_t:s1:c0 $E open /tmp/high
check_match "read down" "^ok$" as user_t:s1:c0 $E open /tmp/low
check_match "write down refused" "^EACCES$" as user_t:s1:c0 $E write /tmp/low
check_match "write up" "^ok$" as user_t:s0 $E write /tmp/high
check_match "kernel_t exempt" "^ok$" $E write /tmp/low
check "permissive at the end" sh -c "echo 0 > $S/enforce"

# A context with a category list is quoted on the mount command line and
# shown quoted in the mount table.
mkdir -p /tmp/mlsmnt
check "quoted context mount" mount -t tmpfs -o 'context="sys_u:object_r:file_t:s0:c0,c1"' tmpfs /tmp/mlsmnt
check_match "the whole context applies" "^sys_u:object_r:file_t:s0:c0,c1$" $E getcon /tmp/mlsmnt
check_match "shown quoted" "^tmpfs /tmp/mlsmnt tmpfs .*,context=\"sys_u:object_r:file_t:s0:c0,c1\"" cat /proc/mounts
check "unmount" umount /tmp/mlsmnt
# Audit rules on levels (kernel_t, s0-s1:c0,c1, where each command starts,
# is selected by none of them): a clearance below s1 selects a subject whose
# high level is s0, a sensitivity above s0 one whose low level is s1.
rule() { $E auditrule "$@" | tr '\n' ' '; }
up() { echo "echo sys_u:sys_r:user_t:$1 > /proc/self/attr/current && cat /proc/self/attr/current >/dev/null"; }
check_match "clearance below s1: s0 selected" "^rule: ok records: [1-9][0-9]* $" rule 17 lt s1 "$(up s0)"
check_match "and s0-s1 not" "^rule: ok records: 0 $" rule 17 lt s1 "$(up s0-s1)"
check_match "sensitivity above s0: s1 selected" "^rule: ok records: [1-9][0-9]* $" rule 16 gt s0 "$(up s1)"
check_match "and s0 not" "^rule: ok records: 0 $" rule 16 gt s0 "$(up s0)"
check_match "a range is refused: the rule selects nothing" "^rule: ok records: 0 $" rule 16 lt s1-s1 "$(up s0)"
checks_done mls
