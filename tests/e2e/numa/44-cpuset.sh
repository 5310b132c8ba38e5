# Cpusets on the two-node machine: the root's nodes are both nodes; a
# process's pages move with it into a cpuset with memory_migrate set (the
# write returns after they moved) and stay where they are without it.
V=/tmp/cpuset
mkdir -p $V
check "mount the cpuset file system" mount -t cpuset none $V
check_match "root mems are both nodes" "^0-1$" cat $V/mems
for c in n0:0:0 n1:1:1 k0:0:0; do
	name=${c%%:*}; rest=${c#*:}; node=${rest%%:*}; migrate=${rest#*:}
	check "mkdir $name" mkdir $V/$name
	check "$name cpus" sh -c "echo 0-1 > $V/$name/cpus"
	check "$name mems" sh -c "echo $node > $V/$name/mems"
	check "$name memory_migrate" sh -c "echo $migrate > $V/$name/memory_migrate"
done
check_match "Mems_allowed_list in a cpuset of node 1" "^Mems_allowed_list:	1$" \
	sh -c "echo \$\$ > $V/n1/tasks && exec grep ^Mems_allowed_list /proc/self/status"
check_match "pages follow into a migrating cpuset" "^cpuset_migrate ok$" /bin/cpuset_migrate $V
for c in n0 n1 k0; do
	check "rmdir $c" rmdir $V/$c
done
for i in $(seq 1 50); do
	grep -q "^cpuset	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount cpuset" umount $V
checks_done cpuset
