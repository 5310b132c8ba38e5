# Tasks forking and exiting while they are moved between two cgroups; then
# both are removed and every cgroup is freed (/proc/cgroups counts return).
C=/sys/fs/cgroup
# The version-1 hierarchy of the freezer checks is torn down in the background.
for i in $(seq 1 100); do
	grep -q "^pids	0	" /proc/cgroups && break
	sleep 0.1
done
check_match "pids back on the default hierarchy" "^pids	0	" cat /proc/cgroups
base=$(awk '$1 == "pids" { print $3 }' /proc/cgroups)
check "mkdir r1" mkdir $C/r1
check "mkdir r2" mkdir $C/r2
check "enable pids for the race" sh -c "echo +pids > $C/cgroup.subtree_control"
check_match "race mover" "^race ok$" /bin/cgroup_e2e race $C/r1 $C/r2 3000
check "rmdir r1" rmdir $C/r1
check "rmdir r2" rmdir $C/r2
check "disable pids after the race" sh -c "echo -pids > $C/cgroup.subtree_control"
n=
for i in $(seq 1 100); do
	n=$(awk '$1 == "pids" { print $3 }' /proc/cgroups)
	[ "$n" = "$base" ] && break
	sleep 0.1
done
check_match "cgroups freed after the race" "^$base$" echo "$n"
checks_done race
