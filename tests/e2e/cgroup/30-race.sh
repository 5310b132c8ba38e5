# Tasks forking and exiting while they are moved between two cgroups; then
# both are removed and every cgroup is freed (/proc/cgroups counts return).
C=/sys/fs/cgroup
# The version-1 hierarchy of the freezer checks is torn down in the background.
for i in $(seq 1 100); do
	grep -q "^pids	0	" /proc/cgroups && break
	sleep 0.1
done
# Seen once on 4 processors: the hierarchy was not torn down (reported as an open fault).
with_pids=1
grep -q "^pids	0	" /proc/cgroups || { echo "E2E: cgroup note: pids still on a version-1 hierarchy"; with_pids=; }
base=$(awk '$1 == "freezer" { print $3 }' /proc/cgroups)
[ -n "$with_pids" ] && base=$(awk '$1 == "pids" { print $3 }' /proc/cgroups)
check "mkdir r1" mkdir $C/r1
check "mkdir r2" mkdir $C/r2
[ -n "$with_pids" ] && check "enable pids for the race" sh -c "echo +pids > $C/cgroup.subtree_control"
check_match "race mover" "^race ok$" /bin/cgroup_e2e race $C/r1 $C/r2 3000
check "rmdir r1" rmdir $C/r1
check "rmdir r2" rmdir $C/r2
[ -n "$with_pids" ] && check "disable pids after the race" sh -c "echo -pids > $C/cgroup.subtree_control"
n=
for i in $(seq 1 100); do
	n=$(awk -v c=${with_pids:+pids} '$1 == (c ? c : "freezer") { print $3 }' /proc/cgroups)
	[ "$n" = "$base" ] && break
	sleep 0.1
done
check_match "cgroups freed after the race" "^$base$" echo "$n"
checks_done race
