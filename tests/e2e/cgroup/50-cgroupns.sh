# Cgroup namespaces: a shell unshared into a new one inside cgroup A sees
# its cgroup B (a child of A) as /B, while the initial namespace sees /A/B;
# a task outside A shows a path leading out of the namespace's root; the
# namespace file and setns; the root stays A after the
# creator moves.
C=/sys/fs/cgroup
check "cgroup2 mounted" grep -q "^none $C cgroup2" /proc/mounts
check "mkdir A/B" mkdir -p $C/A/B
check_match "initial namespace file" "^cgroup:\[4026531835\]$" readlink /proc/self/ns/cgroup
check_match "unshare without privilege" "^unshare errno 1$" /bin/cgroup_e2e unshare_unpriv

# The namespace member: made in A, then moved to B, then it waits.
rm -f /tmp/ns_ready
sh -c "echo \$\$ > $C/A/cgroup.procs && exec /bin/cgroup_e2e unshare sh -c '
	echo \$\$ > $C/A/B/cgroup.procs
	cat /proc/self/cgroup > /tmp/ns_self
	cat /proc/1/cgroup > /tmp/ns_init
	cat /proc/self/cpuset > /tmp/ns_cpuset
	readlink /proc/self/ns/cgroup > /tmp/ns_link
	echo \$\$ > /tmp/ns_pid
	touch /tmp/ns_ready
	exec sleep 1000'" &
for i in $(seq 1 50); do
	[ -e /tmp/ns_ready ] && break
	sleep 0.1
done
m=$(cat /tmp/ns_pid)
check_match "the member sees its cgroup from the namespace root" "^0::/B$" cat /tmp/ns_self
check_match "a task outside A seen from inside" "^0::/\.\.$" cat /tmp/ns_init
# The cpuset css of a task on the default hierarchy is the root's, above A.
check_match "/proc/self/cpuset from inside" "^/\.\.$" cat /tmp/ns_cpuset
check_match "the same file from outside" "^/$" cat /proc/$m/cpuset
check_match "the new namespace has its own inode" "^cgroup:\[[0-9]+\]$" cat /tmp/ns_link
check_match "not the initial namespace" "^different$" \
	sh -c "[ \"\$(cat /tmp/ns_link)\" != 'cgroup:[4026531835]' ] && echo different || echo same"
check_match "the initial namespace sees the full path" "^0::/A/B$" cat /proc/$m/cgroup
# setns: a reader entering the member's namespace sees paths from A.
check_match "setns into the namespace" "^0::/B$" /bin/cgroup_e2e setns_cat $m /proc/$m/cgroup
check_match "setns: the reader's own cgroup" "^0::/\.\.$" /bin/cgroup_e2e setns_cat $m /proc/self/cgroup
# Moving the member out of A does not move the namespace's root.
check "move the member to the root" sh -c "echo $m > $C/cgroup.procs"
check_match "the root is still A" "^0::/\.\.$" /bin/cgroup_e2e setns_cat $m /proc/$m/cgroup
kill $m
for i in $(seq 1 50); do
	rmdir $C/A/B 2>/dev/null && break
	sleep 0.1
done
check "rmdir A" rmdir $C/A
checks_done cgroupns
