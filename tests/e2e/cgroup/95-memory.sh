# The memory controller. On the default hierarchy: a child with
# memory.max, a program under the limit sees its pages counted, one past
# it is reclaimed from and then killed by the group's OOM killer while a
# process outside the group lives on; memory.events counts the limit hits
# and the OOM, memory.current returns to 0. Then the version-1 files on a
# hierarchy of their own: limit_in_bytes, usage, max_usage, failcnt, stat,
# force_empty and the switches with their refusals.
C=/sys/fs/cgroup

# Freed pages may wait in other processors' LRU batches: compaction drains
# them all. The groups' copies of slab caches keep empty slabs (charged
# kernel memory) until shrunk.
usage_drops_to_zero() {
	# Up to about 15 s: on a loaded host, frees deferred to grace periods and
	# work items (task and file records, slab pages) come late.
	for i in $(seq 1 150); do
		test "$(cat $1)" = 0 && return 0
		echo 1 > /proc/sys/vm/compact_memory 2>/dev/null
		for s in /sys/kernel/slab/*/cgroup/*/shrink; do echo 1 > $s; done 2>/dev/null
		# A processor idle since the group's task ran there still holds its
		# address space (page tables, charged): a task of its own lets it go.
		# Pages charged ahead to the group in a processor's stock count as
		# usage until a charge for another group there gives them back: the
		# task charges a page on each processor in a group of its own,
		# removed afterwards.
		d=$(dirname $(dirname $1))/memdrain
		mkdir $d 2>/dev/null
		/bin/cgroup_e2e oncpus $d
		rmdir $d 2>/dev/null
		# A killed hog's pages still under writeback stay in the swap cache,
		# charged with their slots, until reclaimed: after a second, reclaim
		# the group (memory.max 0 and back, or force_empty on version 1).
		if [ $i -gt 10 ]; then
			g=$(dirname $1)
			if [ -e $g/memory.max ]; then
				m=$(cat $g/memory.max); echo 0 > $g/memory.max; echo $m > $g/memory.max
			else
				echo 0 > $g/memory.force_empty
			fi
		fi 2>/dev/null
		sleep 0.1
	done
	# check sends the output nowhere: this goes to the console. The first
	# line holds the gist, so that a harness showing only failed lines shows it.
	{
		g=$(basename $(dirname $1))
		caches=$(for d in /sys/kernel/slab/*/cgroup/*:$g\); do
			o=$(cat $d/objects 2>/dev/null | cut -d' ' -f1)
			[ "${o:-0}" != 0 ] && echo -n "${d##*/}=$o "
		done 2>/dev/null)
		# Pages in the swap cache, the slots in use of each swap area, the
		# group's slab caches with objects.
		echo "E2E FAIL: still charged: $1 $(cat $1);" \
			"$(grep -E '^(SwapCached|Shmem):' /proc/meminfo | tr -s ' ' | tr '\n' ' ');" \
			"swap areas: $(tail -n +2 /proc/swaps 2>/dev/null | tr -s ' \t' ' ' | tr '\n' ';');" \
			"group caches in use: ${caches:-none}"
		cat $(dirname $1)/memory.stat 2>/dev/null | head -12 | sed 's/^/E2E:   | /'
		# A dead task's structure still referenced keeps its kernel stack charged: who is not asleep.
		for d in /proc/[0-9]*; do
			st=$(sed -n 's/^State:\t\(.\).*/\1/p' $d/status 2>/dev/null)
			case "$st" in R|S|"") ;; *) echo "E2E:   | task ${d#/proc/} $st $(cat $d/comm 2>/dev/null) $(head -3 $d/stack 2>/dev/null | tr '\n' ' ')";; esac
		done
	} > /dev/console 2>/dev/null
	return 1
}

check_match "root offers memory" "(^| )memory( |$)" cat $C/cgroup.controllers
check "enable memory" sh -c "echo +memory > $C/cgroup.subtree_control"
check "mkdir m" mkdir $C/m
check_match "root has no memory.max" "^absent$" sh -c "test -e $C/memory.max && echo present || echo absent"
check_match "memory.max starts unlimited" "^max$" cat $C/m/memory.max
check_match "memory.high starts unlimited" "^max$" cat $C/m/memory.high
check_match "memory.low starts at 0" "^0$" cat $C/m/memory.low
check_match "memory.current starts at 0" "^0$" cat $C/m/memory.current
check_match "memory.events at rest" "^low 0 high 0 max 0 oom 0 $" sh -c "cat $C/m/memory.events | tr '\n' ' '"
check_fails "memory.max refuses a bad size" sh -c "echo 12abc > $C/m/memory.max"
check_fails "memory.max refuses -1" sh -c "echo -1 > $C/m/memory.max"
check "memory.max 8M" sh -c "echo 8M > $C/m/memory.max"
check_match "memory.max reads bytes" "^8388608$" cat $C/m/memory.max
check "memory.low 4095 bytes" sh -c "echo 4095 > $C/m/memory.low"
check_match "memory.low rounds down to pages" "^0$" cat $C/m/memory.low

sleep 1000 &
outside=$!
check_match "a hog under the limit is counted" "^usage ok$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e hog 4 $C/m/memory.current"
check_match "a hog under the limit survives" "^hog 4 survived$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e hog 4"
check "memory.current back to 0 after it exits" usage_drops_to_zero $C/m/memory.current
check_match "pages a userfault handler copies in are charged, and given back when unmapped" \
	"^uffd 4 charged and given back$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e uffdcopy 4 $C/m/memory.current"
check "memory.current back to 0 after the copier exits" usage_drops_to_zero $C/m/memory.current
check_match "memory.stat anon and file lines" "^anon [0-9]+$" cat $C/m/memory.stat
check_match "memory.stat counts faults" "^pgfault [1-9][0-9]*$" cat $C/m/memory.stat
# Socket buffers of the group's sockets are charged to it (memory.stat's
# "sock") and given back when the sockets go.
ip link set lo up
check_match "socket buffers are charged and given back" "^sock charged [1-9][0-9]* returned$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e sockmem $C/m/memory.stat sock"
check "memory.current back to 0 after the sockets" usage_drops_to_zero $C/m/memory.current
# Freed stacks are kept for reuse (two a processor): enough tasks at once
# need fresh ones, charged to the group. They sleep until killed: on a slow
# host the twelve may take seconds to start. Tasks outside first take the
# kept stacks, so that the group's own go to the cache when they exit: a
# kept stack belongs to no group (the next fork anywhere takes it), and the
# group's usage must come back to 0 with its stacks in the cache.
o=
for i in $(seq 1 8); do sleep 1000 & o="$o $!"; done
check_match "memory.stat counts the kernel stacks of the group's tasks" "^kernel_stack [1-9][0-9]*$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && p=; for i in \$(seq 1 12); do sleep 1000 & p=\"\$p \$!\"; done; cat $C/m/memory.stat; kill \$p; wait"
kill $o
wait $o 2>/dev/null
check_match "no task outside holds a stack charged to the group" "^kernel_stack 0$" sh -c \
	"for i in \$(seq 1 50); do grep -q '^kernel_stack 0$' $C/m/memory.stat && break; sleep 0.1; done; grep kernel_stack $C/m/memory.stat"
check "memory.current back to 0 with the group's stacks kept for reuse" usage_drops_to_zero $C/m/memory.current
check_match "a hog past the limit is killed" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e hog 64'; echo status \$?"
check "the process outside the group lives on" kill -0 $outside
check_match "memory.events counts limit hits" "^max [1-9][0-9]*$" cat $C/m/memory.events
check_match "memory.events counts the OOM" "^oom [1-9][0-9]*$" cat $C/m/memory.events
check "memory.current back to 0 after the kill" usage_drops_to_zero $C/m/memory.current
check_match "the kernel log names the group" "Memory cgroup out of memory" dmesg
check_match "the OOM report shows the limit" "memory: usage [0-9]+kB, limit 8192kB, failcnt [1-9]" dmesg
kill $outside
wait $outside 2>/dev/null

# memory.high alone: the hog is throttled by reclaim, never killed (no swap:
# anonymous pages stay, so it ends above high) and the events count it.
check "memory.max unlimited again" sh -c "echo max > $C/m/memory.max"
check "memory.high 2M" sh -c "echo 2M > $C/m/memory.high"
check_match "a hog above high survives" "^hog 4 survived$" \
	sh -c "echo \$\$ > $C/m/cgroup.procs && exec /bin/cgroup_e2e hog 4"
check_match "memory.events counts high" "^high [1-9][0-9]*$" cat $C/m/memory.events
check "rmdir m" rmdir $C/m
check "disable memory" sh -c "echo -memory > $C/cgroup.subtree_control"

# Version 1: the controller on a hierarchy of its own. The removed group's
# state is released in the background: until then binding is refused.
V=/tmp/cgmem
mkdir -p $V
for i in $(seq 1 300); do
	mount -t cgroup -o memory none $V 2>/dev/null && break
	sleep 0.1
done
check_match "v1 memory mounted" "^none $V cgroup .*memory" cat /proc/mounts
check "v1 mkdir g" mkdir $V/g
check_match "v1 limit starts unlimited" "^9223372036854771712$" cat $V/g/memory.limit_in_bytes
check_fails "v1 limit refused on the root" sh -c "echo 8M > $V/memory.limit_in_bytes"
check_fails "v1 limit refuses a bad size" sh -c "echo 8X > $V/g/memory.limit_in_bytes"
check "v1 limit -1" sh -c "echo -1 > $V/g/memory.limit_in_bytes"
check_match "v1 limit -1 reads unlimited" "^9223372036854771712$" cat $V/g/memory.limit_in_bytes
check "v1 limit 8M" sh -c "echo 8M > $V/g/memory.limit_in_bytes"
check_match "v1 limit reads back" "^8388608$" cat $V/g/memory.limit_in_bytes
check_fails "v1 swappiness 101" sh -c "echo 101 > $V/g/memory.swappiness"
check "v1 swappiness 10" sh -c "echo 10 > $V/g/memory.swappiness"
check_match "v1 swappiness reads 10" "^10$" cat $V/g/memory.swappiness
check_fails "v1 move_charge_at_immigrate 4" sh -c "echo 4 > $V/g/memory.move_charge_at_immigrate"
check "v1 move_charge_at_immigrate 3" sh -c "echo 3 > $V/g/memory.move_charge_at_immigrate"
check "v1 move_charge_at_immigrate 0" sh -c "echo 0 > $V/g/memory.move_charge_at_immigrate"
check_fails "v1 oom_control refused on the root" sh -c "echo 1 > $V/memory.oom_control"
check_fails "v1 oom_control 2" sh -c "echo 2 > $V/g/memory.oom_control"
check_match "v1 oom_control" "^oom_kill_disable 0 under_oom 0 $" sh -c "cat $V/g/memory.oom_control | tr '\n' ' '"
check_match "v1 failcnt at rest" "^0$" cat $V/g/memory.failcnt
check_match "v1 usage counted" "^usage ok$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e hog 4 $V/g/memory.usage_in_bytes"
check "v1 max_usage saw 4M" sh -c "test \$(cat $V/g/memory.max_usage_in_bytes) -ge 4194304"
check_match "v1 past the limit is killed" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e hog 64'; echo status \$?"
check "v1 failcnt counts refusals" sh -c "test \$(cat $V/g/memory.failcnt) -gt 0"
check "v1 usage back to 0" usage_drops_to_zero $V/g/memory.usage_in_bytes
check_match "v1 stat" "^rss [0-9]+$" cat $V/g/memory.stat
check_match "v1 stat hierarchical limit" "^hierarchical_memory_limit 8388608$" cat $V/g/memory.stat
check_match "v1 stat totals" "^total_pgfault [1-9][0-9]*$" cat $V/g/memory.stat
check_match "v1 numa_stat per node" "^total=[0-9]+ N0=[0-9]+" cat $V/g/memory.numa_stat
check_match "v1 numa_stat of the subtree" "^hierarchical_anon=[0-9]+ N0=[0-9]+" cat $V/g/memory.numa_stat
# On a version-1 hierarchy sockets are charged to kmem.tcp only once a
# group has a limit there; past the limit charges are forced and counted.
check_match "v1 without a tcp limit sockets are not charged" "^sock charged 0$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e sockmem $V/g/memory.kmem.tcp.usage_in_bytes -"
check "v1 kmem.tcp limit 64M" sh -c "echo 64M > $V/g/memory.kmem.tcp.limit_in_bytes"
check_match "v1 with a tcp limit socket buffers are charged and given back" "^sock charged [1-9][0-9]* returned$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e sockmem $V/g/memory.kmem.tcp.usage_in_bytes -"
check_match "v1 kmem.tcp failcnt at rest" "^0$" cat $V/g/memory.kmem.tcp.failcnt
check "v1 kmem.tcp limit 16K" sh -c "echo 16K > $V/g/memory.kmem.tcp.limit_in_bytes"
check_match "v1 past the tcp limit charges are forced" "^sock charged [1-9][0-9]* returned$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e sockmem $V/g/memory.kmem.tcp.usage_in_bytes -"
check "v1 kmem.tcp failcnt counts them" sh -c "test \$(cat $V/g/memory.kmem.tcp.failcnt) -gt 0"
check "v1 kmem.tcp limit -1" sh -c "echo -1 > $V/g/memory.kmem.tcp.limit_in_bytes"
# Notifications through cgroup.event_control: a usage threshold signalled
# when usage passes it and again when it falls back, the refusals, and an
# OOM in the group signalled to a process outside it.
check_match "v1 a usage threshold fires both ways" "^threshold up [1-9][0-9]* down [1-9][0-9]*$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e thresh $V/g"
check "v1 mkdir o" mkdir $V/o
check_match "v1 event_control refusals" "^evctl ok$" /bin/cgroup_e2e evctl $V/g $V/o
check_match "v1 an OOM is notified" "^oom notified [1-9][0-9]* status 137$" /bin/cgroup_e2e oomnotify $V/g
check_match "v1 reclaim in vain signals critical pressure" "^pressure signalled [1-9][0-9]*$" \
	/bin/cgroup_e2e pressure $V/g critical
check "v1 rmdir o" rmdir $V/o
check_match "v1 a registration ends with its group, signalled once" "^evgone signalled 1$" \
	/bin/cgroup_e2e evgone $V/z
check "v1 usage back to 0 after the notified OOM" usage_drops_to_zero $V/g/memory.usage_in_bytes
# Kernel memory: files (their dentries, inodes and open files) made by a
# task of the group are charged to its kmem counter and given back when
# they go; a kmem limit refuses them while memory has room.
mkdir -p /tmp/kmemfiles
check_match "v1 kmem rises with files and falls back" "^kmem files 1000 rose and fell$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e kmem /tmp/kmemfiles 1000 $V/g/memory.kmem.usage_in_bytes"
check_match "v1 kmem counted in usage" "^kmem files 1000 rose and fell$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e kmem /tmp/kmemfiles 1000 $V/g/memory.usage_in_bytes"
check_match "v1 kmem.slabinfo starts with the header" "^slabinfo - version: 2.1$" cat $V/g/memory.kmem.slabinfo
check_match "v1 kmem.slabinfo lists the group's copy of the inode cache" "^shmem_inode_cache " \
	cat $V/g/memory.kmem.slabinfo
check_match "v1 the copy's directory sits in its root cache's" "^shmem_inode_cache\([0-9]+:g\)$" \
	ls /sys/kernel/slab/shmem_inode_cache/cgroup
R=/sys/kernel/slab/shmem_inode_cache
old_min_partial=$(cat $R/min_partial)
check "v1 a setting of the root cache" sh -c "echo 7 > $R/min_partial"
check_match "v1 reaches the group's copy" "^7$" sh -c "cat $R/cgroup/*/min_partial"
check "v1 the root cache's setting back" sh -c "echo $old_min_partial > $R/min_partial"
# Dropping the caches reaches the dentries charged to every group: names
# a task of the group looked up are freed with the rest.
slab_active() { awk -v c="$2" '$1 == c { print $2 }' $1/memory.kmem.slabinfo; }
check "v1 a task of the group looks names up" sh -c "echo \$\$ > $V/g/tasks && ls -R /sys/devices > /dev/null"
dentries_before=$(slab_active $V/g dentry)
unused_before=$(awk '{ print $2 }' /proc/sys/fs/dentry-state)
echo "dentries of the group: $dentries_before, unused: $unused_before"
check "v1 drop the dentries" sh -c "echo 2 > /proc/sys/vm/drop_caches"
# Freed dentries go back to their cache after a grace period: on a loaded
# host that may take a while.
for i in $(seq 100); do
	[ "$(slab_active $V/g dentry)" -lt "$dentries_before" ] && break
	sleep 0.1
done
echo "after: $(slab_active $V/g dentry), unused: $(awk '{ print $2 }' /proc/sys/fs/dentry-state)"
# (Its cache copy still counts objects of slabs the processors hold as in use.)
check "v1 the group's dentries go" test "$(slab_active $V/g dentry)" -lt "$dentries_before"
check "v1 and most unused ones" test "$(awk '{ print $2 }' /proc/sys/fs/dentry-state)" -lt $((unused_before / 2))
check_match "v1 kmem failcnt at rest" "^0$" cat $V/g/memory.kmem.failcnt
check "v1 kmem limit 512K above the usage" \
	sh -c "echo \$(( \$(cat $V/g/memory.kmem.usage_in_bytes) + 524288 )) > $V/g/memory.kmem.limit_in_bytes"
check_match "v1 kmem limit refuses files while memory has room" "^kmem stopped at [0-9]+ errno (12|23|28)$" \
	sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e kmem /tmp/kmemfiles 1000 $V/g/memory.kmem.usage_in_bytes"
check "v1 kmem failcnt counts the refusals" sh -c "test \$(cat $V/g/memory.kmem.failcnt) -gt 0"
check "v1 kmem limit -1" sh -c "echo -1 > $V/g/memory.kmem.limit_in_bytes"
# With the OOM killer disabled the hog waits at the limit, under_oom shows
# it; enabling the killer again wakes it and the next fault kills it.
check "v1 oom_kill_disable 1" sh -c "echo 1 > $V/g/memory.oom_control"
sh -c "echo \$\$ > $V/g/tasks && exec /bin/cgroup_e2e hog 64" >/dev/null 2>&1 &
waiter=$!
for i in $(seq 1 100); do
	grep -q "^under_oom 1" $V/g/memory.oom_control && break
	sleep 0.1
done
check_match "v1 the waiter is under OOM" "^oom_kill_disable 1 under_oom 1 $" \
	sh -c "cat $V/g/memory.oom_control | tr '\n' ' '"
check_match "v1 the waiter sleeps" "^State:.*(D|S)" cat /proc/$waiter/status
check "v1 oom_kill_disable 0" sh -c "echo 0 > $V/g/memory.oom_control"
wait $waiter
check_match "v1 the waiter is killed once the killer is back" "^137$" echo $?
check "v1 usage back to 0 after the waiter" usage_drops_to_zero $V/g/memory.usage_in_bytes
check "v1 max_usage reset" sh -c "echo x > $V/g/memory.max_usage_in_bytes"
check_match "v1 max_usage is the usage after a reset" "^0$" cat $V/g/memory.max_usage_in_bytes
check "v1 failcnt reset" sh -c "echo 0 > $V/g/memory.failcnt"
check_match "v1 failcnt reads 0" "^0$" cat $V/g/memory.failcnt
check "v1 force_empty" sh -c "echo 0 > $V/g/memory.force_empty"
check_fails "v1 force_empty refused on the root" sh -c "echo 0 > $V/memory.force_empty"
check "v1 mkdir g/h" mkdir $V/g/h
check_fails "v1 use_hierarchy with a child" sh -c "echo 1 > $V/g/memory.use_hierarchy"
check "v1 use_hierarchy unchanged is fine" sh -c "echo 0 > $V/g/memory.use_hierarchy"
check "v1 rmdir g/h g" rmdir $V/g/h $V/g

# A hierarchy: the parent's limit holds its descendants' pages, the
# parent counts the refusals, and the OOM killer finds the task below it.
# The removed children go off line in the background: until then the switch is refused.
for i in $(seq 1 300); do
	echo 1 > $V/memory.use_hierarchy 2>/dev/null && break
	sleep 0.1
done
check_match "v1 use_hierarchy on the root" "^1$" cat $V/memory.use_hierarchy
check "v1 mkdir p/c" mkdir -p $V/p/c
check_match "v1 the child inherits use_hierarchy" "^1$" cat $V/p/c/memory.use_hierarchy
check_fails "v1 use_hierarchy 0 under a hierarchical parent" sh -c "echo 0 > $V/p/c/memory.use_hierarchy"
check "v1 limit p 8M" sh -c "echo 8M > $V/p/memory.limit_in_bytes"
check_match "v1 the child sees the parent's limit" "^hierarchical_memory_limit 8388608$" cat $V/p/c/memory.stat
check_match "v1 a hog in the child is killed" "^status 137$" \
	sh -c "sh -c 'echo \$\$ > $V/p/c/tasks && exec /bin/cgroup_e2e hog 64'; echo status \$?"
check "v1 the parent counts the refusals" sh -c "test \$(cat $V/p/memory.failcnt) -gt 0"
check_match "v1 the child's own counter refused nothing" "^0$" cat $V/p/c/memory.failcnt
check "v1 the parent's usage back to 0" usage_drops_to_zero $V/p/memory.usage_in_bytes
check "v1 rmdir p/c p" rmdir $V/p/c $V/p
for i in $(seq 1 300); do
	echo 0 > $V/memory.use_hierarchy 2>/dev/null && break
	sleep 0.1
done
check_match "v1 use_hierarchy off again" "^0$" cat $V/memory.use_hierarchy

# Charge moving: a process holding 4 MiB of anonymous memory moves from a
# to b. With move_charge_at_immigrate 1 its pages' charges go along; with
# 0, or with only the file bit, they stay; a destination that cannot take
# them refuses the move.
check "v1 mkdir a b" mkdir $V/a $V/b
rm -f /tmp/held
sh -c "echo \$\$ > $V/a/tasks && exec /bin/cgroup_e2e holdmem 4 /tmp/held" &
holder=$!
for i in $(seq 1 100); do test -e /tmp/held && break; sleep 0.1; done
over4m() { test $(cat $1) -ge 4194304; }
under1m() { test $(cat $1) -lt 1048576; }
check "v1 the holder's pages are charged to a" over4m $V/a/memory.usage_in_bytes
check "v1 move_charge_at_immigrate 2 on b" sh -c "echo 2 > $V/b/memory.move_charge_at_immigrate"
check "v1 move the holder to b (file pages only)" sh -c "echo $holder > $V/b/tasks"
check "v1 anonymous charges stay in a" over4m $V/a/memory.usage_in_bytes
check "v1 and b got none" under1m $V/b/memory.usage_in_bytes
check "v1 back to a" sh -c "echo $holder > $V/a/tasks"
check "v1 move_charge_at_immigrate 1 on b" sh -c "echo 1 > $V/b/memory.move_charge_at_immigrate"
check "v1 limit b 2M" sh -c "echo 2M > $V/b/memory.limit_in_bytes"
check_fails "v1 a destination without room refuses the move" sh -c "echo $holder > $V/b/tasks"
check_match "v1 the holder stayed in a" "^$holder$" cat $V/a/tasks
check "v1 limit b -1" sh -c "echo -1 > $V/b/memory.limit_in_bytes"
check "v1 move the holder to b (anonymous pages)" sh -c "echo $holder > $V/b/tasks"
check "v1 the charges went to b" over4m $V/b/memory.usage_in_bytes
check "v1 and left a" under1m $V/a/memory.usage_in_bytes
check "v1 move_charge_at_immigrate 0 on a" sh -c "echo 0 > $V/a/memory.move_charge_at_immigrate"
check "v1 back to a without charges" sh -c "echo $holder > $V/a/tasks"
check "v1 the charges stayed in b" over4m $V/b/memory.usage_in_bytes
kill $holder
wait $holder 2>/dev/null
check "v1 b's usage back to 0" usage_drops_to_zero $V/b/memory.usage_in_bytes
check "v1 rmdir a b" rmdir $V/a $V/b
check "v1 umount" umount $V
checks_done memory
