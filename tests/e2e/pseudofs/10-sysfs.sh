# sysfs: /sys/kernel's files (the slab caches' among them), /sys/module parameters, writes that take
# effect, and writes refused for their length or for want of privilege.
check_match "ls /sys/kernel" "^uevent_seqnum$" ls -1 /sys/kernel
check_match "realtime" "^1$" cat /sys/kernel/realtime
check_match "uevent_seqnum" "^[0-9]+$" cat /sys/kernel/uevent_seqnum
check_match "fscaps" "^[01]$" cat /sys/kernel/fscaps
check_match "kexec_loaded" "^0$" cat /sys/kernel/kexec_loaded
check_match "vmcoreinfo" "^0x[0-9a-f]+ 1024$" cat /sys/kernel/vmcoreinfo
check_match "kexec_crash_size" "^[0-9]+$" cat /sys/kernel/kexec_crash_size
check_match "notes has the build ID" "^ *[1-9][0-9]*$" sh -c 'wc -c < /sys/kernel/notes'
check_match "/sys/module" "^printk$" ls -1 /sys/module
check_match "printk.time parameter" "^[YN]$" cat /sys/module/printk/parameters/time
check_match "core parameter under kernel" "^[0-9-]+$" cat /sys/module/kernel/parameters/panic
check_match "writeback work queue" "^0$" cat /sys/devices/virtual/workqueue/writeback/per_cpu
check_match "module uevent is write-only" "^--w-------" ls -l /sys/module/printk/uevent

# /sys/kernel/slab: a merged cache's name links to the directory of its geometry.
check_match "slab kmalloc-64 links to its geometry" ":t-0000064$" readlink /sys/kernel/slab/kmalloc-64
check_match "slab object_size" "^64$" cat /sys/kernel/slab/kmalloc-64/object_size
check_match "slab slabs per node" "^[1-9][0-9]* N0=[1-9][0-9]*$" cat /sys/kernel/slab/kmalloc-64/slabs
check_fails "slab red_zone of a cache in use" sh -c 'echo 1 > /sys/kernel/slab/kmalloc-64/red_zone'

# A write that takes effect, and the old value back.
old=$(cat /sys/kernel/rcu_expedited)
check "write rcu_expedited" sh -c 'echo 1 > /sys/kernel/rcu_expedited'
check_match "rcu_expedited now 1" "^1$" cat /sys/kernel/rcu_expedited
echo "$old" > /sys/kernel/rcu_expedited
check "write a parameter" sh -c 'echo 0 > /sys/module/kernel/parameters/pause_on_oops'
check_match "parameter kept" "^0$" cat /sys/module/kernel/parameters/pause_on_oops

# Refused: a value that is no number, one longer than a page, a read-only file, another user.
check_fails "junk to rcu_expedited" sh -c 'echo junk > /sys/kernel/rcu_expedited'
check_fails "over-long write" sh -c 'printf "%5000s" "" | tr " " 1 > /sys/kernel/rcu_expedited'
check_fails "write to read-only" sh -c 'echo 0 > /sys/kernel/realtime'
grep -q '^nobody:' /etc/passwd 2>/dev/null || echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >> /etc/passwd
if [ "$(su nobody -s /bin/sh -c 'id -u' 2>/dev/null)" = 65534 ]; then
	check_fails "unprivileged write" su nobody -s /bin/sh -c 'echo 1 > /sys/kernel/rcu_expedited'
	check_match "unprivileged read" "^[01]$" su nobody -s /bin/sh -c 'cat /sys/kernel/rcu_expedited'
else
	fail "su to nobody for the unprivileged checks"
fi
check_match "rcu_expedited unchanged" "^$old$" cat /sys/kernel/rcu_expedited
checks_done sysfs
