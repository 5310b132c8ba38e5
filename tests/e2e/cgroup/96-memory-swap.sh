# Swap accounting of the memory controller (the boot sets swapaccount=1),
# with swap on a testblk RAM disk. On the default hierarchy a group's swap
# slots are charged to swap.current up to swap.max: with room the group's
# hog swaps and lives, with swap.max 0 or a small swap.max it is killed by
# the group OOM, and the slots are given back when it exits. On a version-1
# hierarchy memory plus swap is limited by memsw.limit_in_bytes.
C=/sys/fs/cgroup
mkdir -p /tmp/bdev
mount -t devtmpfs devtmpfs /tmp/bdev 2>/dev/null
B=/tmp/bdev

# usage_drops_to_zero comes from 95-memory.sh, sourced before this script.

check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=32
check "mkswap tb0" mkswap $B/tb0
check "swapon tb0" swapon $B/tb0

# The memory controller comes back to the default hierarchy once the
# version-1 one of the memory checks is released.
for i in $(seq 1 300); do
	echo +memory > $C/cgroup.subtree_control 2>/dev/null && break
	sleep 0.1
done
check_match "memory enabled again" "(^| )memory( |$)" cat $C/cgroup.subtree_control
check "mkdir s" mkdir $C/s
check_match "root has no swap.max" "^absent$" sh -c "test -e $C/memory.swap.max && echo present || echo absent"
check_match "swap.max starts unlimited" "^max$" cat $C/s/memory.swap.max
check_match "swap.current starts at 0" "^0$" cat $C/s/memory.swap.current
check "memory.max 8M" sh -c "echo 8M > $C/s/memory.max"
check "swap.max 0" sh -c "echo 0 > $C/s/memory.swap.max"
check_match "swap.max 0 reads 0" "^0$" cat $C/s/memory.swap.max
check_match "without swap room a 16M hog is killed" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $C/s/cgroup.procs && exec /bin/cgroup_e2e hog 16'; echo status \$?"
check_match "no slot was charged" "^0$" cat $C/s/memory.swap.current
check "swap.max 32M" sh -c "echo 32M > $C/s/memory.swap.max"
check_match "with swap room a 16M hog swaps and lives" "^hog 16 survived$" \
	sh -c "echo \$\$ > $C/s/cgroup.procs && exec /bin/cgroup_e2e hog 16"
check_match "it went to swap (pswpout)" "^pswpout [1-9]" cat /proc/vmstat
check "its slots are given back" usage_drops_to_zero $C/s/memory.swap.current
# Pages read back from swap while the group's swap is full give up their
# slots at once, even with the swap area as a whole nearly empty.
check_match "swap-ins in a group with full swap give their slots back" "^swapback slots given back$" \
	sh -c "echo \$\$ > $C/s/cgroup.procs && exec /bin/cgroup_e2e swapback 12 $C/s"
check "memory.max 8M again" sh -c "echo 8M > $C/s/memory.max"
check "swap.max 32M again" sh -c "echo 32M > $C/s/memory.swap.max"
check "the slots of the swapback run are given back" usage_drops_to_zero $C/s/memory.swap.current
check "swap.max 2M" sh -c "echo 2M > $C/s/memory.swap.max"
check_match "a small swap.max stops a 16M hog with the group OOM" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $C/s/cgroup.procs && exec /bin/cgroup_e2e hog 16'; echo status \$?"
check_match "memory.events counts it" "^oom [1-9][0-9]*$" cat $C/s/memory.events
check "the slots of the killed hog are given back" usage_drops_to_zero $C/s/memory.swap.current
# A hog that brings pages back from swap while the group fills is killed
# with reads (its faults' and their readahead's) still in flight: the slots
# of those pages are given back too, with no swapoff to take the pages out.
# A few rounds, since a kill lands amid a read only now and then.
check "swap.max 6M" sh -c "echo 6M > $C/s/memory.swap.max"
for n in 1 2 3 4 5; do
	check_match "round $n: a hog swapping pages in is stopped by the group OOM" "^status 137$" \
		sh -c "sh -c 'echo \$\$ > $C/s/cgroup.procs && exec /bin/cgroup_e2e swapgrow 8 64'; echo status \$?"
	check "round $n: the slots of the killed hog are given back" usage_drops_to_zero $C/s/memory.swap.current
done
check "memory.current back to 0" usage_drops_to_zero $C/s/memory.current
check "rmdir s" rmdir $C/s
check "disable memory" sh -c "echo -memory > $C/cgroup.subtree_control"

V=/tmp/cgmemsw
mkdir -p $V
for i in $(seq 1 300); do
	mount -t cgroup -o memory none $V 2>/dev/null && break
	sleep 0.1
done
check_match "v1 memory mounted" "^none $V cgroup .*memory" cat /proc/mounts
check "v1 mkdir w" mkdir $V/w
check_match "v1 memsw limit starts unlimited" "^9223372036854771712$" cat $V/w/memory.memsw.limit_in_bytes
check "v1 limit 8M" sh -c "echo 8M > $V/w/memory.limit_in_bytes"
check_fails "v1 memsw limit below the memory limit" sh -c "echo 4M > $V/w/memory.memsw.limit_in_bytes"
check "v1 memsw limit 16M" sh -c "echo 16M > $V/w/memory.memsw.limit_in_bytes"
check_fails "v1 memory limit above the memsw limit" sh -c "echo 32M > $V/w/memory.limit_in_bytes"
check_match "v1 a 12M hog swaps and lives" "^hog 12 survived$" \
	sh -c "echo \$\$ > $V/w/tasks && exec /bin/cgroup_e2e hog 12"
check "v1 memsw max_usage saw 12M" sh -c "test \$(cat $V/w/memory.memsw.max_usage_in_bytes) -ge 12582912"
check_match "v1 a 32M hog is killed at the memsw limit" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $V/w/tasks && exec /bin/cgroup_e2e hog 32'; echo status \$?"
check "v1 memsw failcnt counts refusals" sh -c "test \$(cat $V/w/memory.memsw.failcnt) -gt 0"
check_match "v1 stat shows swap" "^swap [0-9]+$" cat $V/w/memory.stat
check_match "v1 stat hierarchical memsw limit" "^hierarchical_memsw_limit 16777216$" cat $V/w/memory.stat
check "v1 memsw usage back to 0" usage_drops_to_zero $V/w/memory.memsw.usage_in_bytes
check "v1 rmdir w" rmdir $V/w
check "v1 umount" umount $V
check "swapoff tb0" swapoff $B/tb0
checks_done memory-swap
