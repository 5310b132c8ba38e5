# The sysctl tree: sysctl lists and changes settings, bad values are
# refused, ordinary users read but do not write.
check_match "sysctl -a lists kernel rows" "^kernel\.ostype = " sysctl -a
check_match "sysctl -a lists vm rows" "^vm\.overcommit_memory = [0-2]$" sysctl -a
check_match "sysctl -a lists fs rows" "^fs\.file-max = [0-9]+$" sysctl -a
check "dev directory" test -d /proc/sys/dev
check "binfmt_misc directory" test -d /proc/sys/fs/binfmt_misc
check_match "inotify limits" "^fs\.inotify\.max_user_watches = [0-9]+$" sysctl -a
check_match "epoll watches" "^fs\.epoll\.max_user_watches = [0-9]+$" sysctl -a
# The file-system tunables, each with its file and mode.
for row in dir-notify-enable leases-enable lease-break-time aio-nr aio-max-nr pipe-max-size \
	pipe-user-pages-soft inotify/max_user_instances inotify/max_queued_events; do
	check_match "fs/$row" "^[0-9]+$" cat /proc/sys/fs/$row
done
check_match "aio-nr is read-only" "^-r--r--r-- " ls -l /proc/sys/fs/aio-nr
check_match "aio-max-nr is writable" "^-rw-r--r-- " ls -l /proc/sys/fs/aio-max-nr
check_match "protected_symlinks is the owner's only" "^-rw------- " ls -l /proc/sys/fs/protected_symlinks
check_fails "protected_symlinks 2 refused" sh -c 'echo 2 > /proc/sys/fs/protected_symlinks'
check_match "fs overflowuid" "^65534$" cat /proc/sys/fs/overflowuid
check_fails "fs overflowgid 65536 refused" sh -c 'echo 65536 > /proc/sys/fs/overflowgid'
check_match "abi.vsyscall32" "^abi\.vsyscall32 = 1$" sysctl abi.vsyscall32
old_lbt=$(cat /proc/sys/fs/lease-break-time)
check "sysctl -w fs.lease-break-time" sysctl -w fs.lease-break-time=7
check_match "lease-break-time reads back" "^7$" cat /proc/sys/fs/lease-break-time
echo "$old_lbt" > /proc/sys/fs/lease-break-time
for row in nr_hugepages nr_hugepages_mempolicy nr_overcommit_hugepages hugetlb_shm_group; do
	check_match "vm/$row" "^[0-9]+$" cat /proc/sys/vm/$row
done
check_match "hung task timeout" "^[0-9]+$" cat /proc/sys/kernel/hung_task_timeout_secs

old_host=$(cat /proc/sys/kernel/hostname)
check "sysctl -w kernel.hostname" sysctl -w kernel.hostname=e2e-sysctl
check_match "hostname takes it" "^e2e-sysctl$" hostname
check_match "uname takes it" "^e2e-sysctl$" uname -n
sysctl -w kernel.hostname="$old_host" >/dev/null 2>&1

old_oc=$(cat /proc/sys/vm/overcommit_memory)
check "sysctl -w vm.overcommit_memory" sysctl -w vm.overcommit_memory=1
check_match "overcommit_memory reads back" "^1$" cat /proc/sys/vm/overcommit_memory
check_fails "overcommit_memory 3 refused" sh -c 'echo 3 > /proc/sys/vm/overcommit_memory'
check_match "refused with EINVAL" "Invalid argument" sh -c 'echo 3 > /proc/sys/vm/overcommit_memory'
check_match "overcommit_memory kept" "^1$" cat /proc/sys/vm/overcommit_memory
sysctl -w vm.overcommit_memory="$old_oc" >/dev/null 2>&1

old_printk=$(cat /proc/sys/kernel/printk)
check "sysctl -w kernel.printk" sysctl -w kernel.printk="3 4 1 7"
check_match "printk reads back" "^3	4	1	7$" cat /proc/sys/kernel/printk
echo "$old_printk" > /proc/sys/kernel/printk

# Rows whose handlers act on their subsystem.
check_fails "rt runtime above the period refused" sh -c 'echo 1000001 > /proc/sys/kernel/sched_rt_runtime_us'
check_match "rt runtime kept" "^950000$" cat /proc/sys/kernel/sched_rt_runtime_us
check "sysctl -w kernel.sched_rr_timeslice_ms" sysctl -w kernel.sched_rr_timeslice_ms=0
check_match "rr slice back to its default" "^25$" cat /proc/sys/kernel/sched_rr_timeslice_ms
check "sysctl -w kernel.watchdog_thresh" sysctl -w kernel.watchdog_thresh=20
check_match "watchdog_thresh reads back" "^20$" cat /proc/sys/kernel/watchdog_thresh
check_fails "watchdog_thresh 61 refused" sh -c 'echo 61 > /proc/sys/kernel/watchdog_thresh'
sysctl -w kernel.watchdog_thresh=10 >/dev/null 2>&1
check_match "watchdog_cpumask lists processors" "^0(-[0-9]+)?$" cat /proc/sys/kernel/watchdog_cpumask
check_match "helper bounding set" "^[0-9]+	[0-9]+$" cat /proc/sys/kernel/usermodehelper/bset
old_ratio=$(cat /proc/sys/vm/overcommit_ratio)
check "sysctl -w vm.overcommit_kbytes" sysctl -w vm.overcommit_kbytes=65536
check_match "the ratio is out of force" "^0$" cat /proc/sys/vm/overcommit_ratio
sysctl -w vm.overcommit_ratio="$old_ratio" >/dev/null 2>&1
check_match "kbytes out of force again" "^0$" cat /proc/sys/vm/overcommit_kbytes
check_fails "drop_caches 0 refused" sh -c 'echo 0 > /proc/sys/vm/drop_caches'
check "sysctl -w vm.drop_caches" sysctl -w vm.drop_caches=3
check_match "drop_caches reported" "drop_caches: 3$" dmesg
check_match "low-mapping limit" "^65536$" cat /proc/sys/vm/mmap_min_addr
check_fails "pid_max 300 refused" sh -c 'echo 300 > /proc/sys/kernel/pid_max'
check_fails "modules_disabled cannot be cleared" sh -c 'echo 0 > /proc/sys/kernel/modules_disabled'
check_match "cad_pid is the owner's only" "^-rw------- " ls -l /proc/sys/kernel/cad_pid
check_match "sysctl_calls" "^sysctl_calls: ok$" /bin/sysctl_calls
checks_done sysctl
