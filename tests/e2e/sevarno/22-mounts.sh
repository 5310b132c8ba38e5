# File-system labels and the security mount options: labelling by extended
# attribute and by path, "context=" and "defcontext=" mounts, the options
# refused with their messages, remounts that may repeat but not change them,
# and the file-system checks (statfs) in enforcing mode.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }
M=/tmp/mnt
mkdir -p $M

check_match "tmpfs keeps labels: shown as seclabel" "^tmpfs /tmp tmpfs .*,seclabel" cat /proc/mounts
check_match "proc is labelled by path" "^sys_u:object_r:file_t$" $E getcon /proc/filesystems
check_match "the longest path rule wins" "^sys_u:object_r:sysctl_t$" $E getcon /proc/sys/kernel

check "context= mount" mount -t tmpfs -o context=sys_u:object_r:mnt_t,size=1m tmpfs $M
check_match "the mount table shows the context" "^tmpfs /tmp/mnt tmpfs .*,context=sys_u:object_r:mnt_t" cat /proc/mounts
check_match "the file system's own options stay" "^tmpfs /tmp/mnt tmpfs .*size=1024k" cat /proc/mounts
check_match "the root takes the context" "^sys_u:object_r:mnt_t$" $E getcon $M
echo x > $M/f
check_match "and so does every new file" "^sys_u:object_r:mnt_t$" $E getcon $M/f
check_match "no per-file labels under context=" "^EOPNOTSUPP$" $E setcon $M/f sys_u:object_r:file_t
check_match "remount repeating the context" "^ok$" $E remount $M context=sys_u:object_r:mnt_t,size=2m
check_match "the file system's own options still reach it" "^tmpfs /tmp/mnt tmpfs .*size=2048k" cat /proc/mounts
check_match "remount changing the context" "^EINVAL$" $E remount $M context=sys_u:object_r:file_t
check_match "remount message" "unable to change security options during remount \(dev tmpfs, type=tmpfs\)" dmesg
check_match "remount adding a context" "^EINVAL$" $E remount /tmp context=sys_u:object_r:file_t
check "unmount" umount $M

check "defcontext= mount" mount -t tmpfs -o defcontext=sys_u:object_r:other_mnt_t tmpfs $M
check_match "an unlabelled root takes the default" "^sys_u:object_r:other_mnt_t$" $E getcon $M
check_match "per-file labels still work" "^ok$" $E setcon $M sys_u:object_r:file_t
check_match "shown with seclabel" "^tmpfs /tmp/mnt tmpfs .*,defcontext=sys_u:object_r:other_mnt_t,seclabel" cat /proc/mounts
check "unmount" umount $M

# Refused option sets, each with its message.
refused() {
	what=$1 opts=$2 msg=$3
	check_fails "$what" mount -t tmpfs -o "$opts" tmpfs $M
	check_match "$what: message" "$msg" dmesg
	check_fails "$what: nothing mounted" grep -q " $M " /proc/mounts
}
refused "context with defcontext" "context=sys_u:object_r:mnt_t,defcontext=sys_u:object_r:mnt_t" \
	"SEVarno:  duplicate or incompatible mount options"
refused "context twice" "context=sys_u:object_r:mnt_t,context=sys_u:object_r:mnt_t" \
	"SEVarno:  duplicate or incompatible mount options"
refused "unknown security option" "seclabelx" "SEVarno:  unknown mount option"
refused "context unknown to the policy" "context=sys_u:object_r:nosuch_t" \
	"security_context_str_to_sid\(sys_u:object_r:nosuch_t\) failed for \(dev tmpfs, type tmpfs\) errno=-22"
refused "rootcontext twice" "rootcontext=sys_u:object_r:mnt_t,rootcontext=sys_u:object_r:file_t" \
	"SEVarno:  duplicate or incompatible mount options"
check_fails "defcontext where labels are not kept" mount -t ramfs -o defcontext=sys_u:object_r:mnt_t ramfs $M
check_match "defcontext message" "SEVarno: defcontext option is invalid for this filesystem type" dmesg
check "ramfs without options" mount -t ramfs ramfs $M
check_match "its files take their creator's label" "^sys_u:sys_r:kernel_t$" $E getcon $M
check_match "whoever creates them" "^sys_u:sys_r:user_t$" sh -c "echo sys_u:sys_r:user_t > /proc/self/attr/current && touch $M/u && $E getcon $M/u"
check "unmount" umount $M
check_match "a file system without rules is unlabeled" "^sys_u:object_r:unlabeled_t$" $E getcon /sys/kernel/tracing
check "seclabel is accepted and ignored" mount -t tmpfs -o seclabel tmpfs $M
check "unmount" umount $M

check "fscontext with context" mount -t tmpfs -o fscontext=sys_u:object_r:other_mnt_t,context=sys_u:object_r:mnt_t tmpfs $M
check_match "both shown" "fscontext=sys_u:object_r:other_mnt_t,context=sys_u:object_r:mnt_t" cat /proc/mounts

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "user_t may look at a file_t file system" "^ok$" as user_t $E statfs /tmp
check_match "but not at one labelled otherwise" "^EACCES$" as user_t $E statfs $M
check_match "kernel_t may" "^ok$" $E statfs $M
check "permissive again" sh -c "echo 0 > $S/enforce"
check "unmount" umount $M
checks_done mounts
