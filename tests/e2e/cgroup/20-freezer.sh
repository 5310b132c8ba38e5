# The freezer on a version-1 hierarchy: a spinning child stops (its /proc
# state) when its cgroup is frozen and runs again when thawed; parent and
# child states; version-1 pids files and options.
V=/tmp/cgv1
mkdir -p $V
check_fails "v1 unknown controller" mount -t cgroup -o nosuch none $V
check_fails "v1 all with a controller" mount -t cgroup -o all,pids none $V
check_fails "v1 none with a controller" mount -t cgroup -o none,pids none $V
check_fails "v1 name alone without a hierarchy" mount -t cgroup -o name=nosuch none $V
check_fails "v1 noprefix with pids" mount -t cgroup -o noprefix,pids none $V
check_fails "v1 pids bound while the default hierarchy has child csses" sh -c \
	"mkdir /sys/fs/cgroup/x && echo +pids > /sys/fs/cgroup/cgroup.subtree_control && mount -t cgroup -o pids none $V"
rmdir /sys/fs/cgroup/x 2>/dev/null
echo -pids > /sys/fs/cgroup/cgroup.subtree_control
# The removed cgroup's pids css leaves the default root's children only
# once released, in the background: until then binding pids is refused.
for i in $(seq 1 50); do
	mount -t cgroup -o pids,freezer none $V 2>/dev/null && break
	sleep 0.1
done
check_match "mount pids,freezer" "^none $V cgroup " cat /proc/mounts
check_match "v1 root files" "^tasks$" ls $V
check_match "v1 release_agent on root" "^release_agent$" ls $V
check_match "/proc/cgroups freezer hierarchy" "^freezer	[1-9][0-9]*	1	1$" cat /proc/cgroups
check_match "/proc/self/cgroup v1 line" "^[1-9][0-9]*:freezer,pids:/$" cat /proc/self/cgroup
check_match "mount table options" "cgroup .*freezer,pids" cat /proc/mounts
check "mkdir f" mkdir $V/f
check_match "v1 child files" "^freezer.state$" ls $V/f
check_match "v1 child pids files" "^pids.max$" ls $V/f
check_match "new cgroup thawed" "^THAWED$" cat $V/f/freezer.state
check_fails "FREEZING is not writable" sh -c "echo FREEZING > $V/f/freezer.state"

/bin/cgroup_e2e spin &
s=$!
check "move spinner by tasks" sh -c "echo $s > $V/f/tasks"
check_match "tasks lists it" "^$s$" cat $V/f/tasks
check_match "spinner's v1 path" "^[1-9][0-9]*:freezer,pids:/f$" cat /proc/$s/cgroup
check "freeze f" sh -c "echo FROZEN > $V/f/freezer.state"
st=
for i in $(seq 1 50); do
	st=$(cat $V/f/freezer.state)
	[ "$st" = FROZEN ] && break
	sleep 0.1
done
check_match "f frozen" "^FROZEN$" echo "$st"
check_match "self_freezing" "^1$" cat $V/f/freezer.self_freezing
check_match "spinner sleeps while frozen" "^State:	D" grep ^State: /proc/$s/status
t1=$(awk '{print $14}' /proc/$s/stat)
sleep 0.3
t2=$(awk '{print $14}' /proc/$s/stat)
check_match "spinner gets no time while frozen" "^same$" sh -c "[ $t1 = $t2 ] && echo same || echo moved $t1 $t2"
check "mkdir f/g under a frozen parent" mkdir $V/f/g
check_match "child of frozen parent reads FROZEN" "^FROZEN$" cat $V/f/g/freezer.state
check_match "child parent_freezing" "^1$" cat $V/f/g/freezer.parent_freezing
check_match "child self_freezing" "^0$" cat $V/f/g/freezer.self_freezing
check "thaw f" sh -c "echo THAWED > $V/f/freezer.state"
check_match "f thawed" "^THAWED$" cat $V/f/freezer.state
check_match "child thawed with the parent" "^THAWED$" cat $V/f/g/freezer.state
sleep 0.3
check_match "spinner runs again" "^State:	R" grep ^State: /proc/$s/status
t3=$(awk '{print $14}' /proc/$s/stat)
sleep 0.3
t4=$(awk '{print $14}' /proc/$s/stat)
check_match "spinner gets time again" "^moved$" sh -c "[ $t3 != $t4 ] && echo moved || echo same $t3 $t4"
kill $s
wait $s 2>/dev/null
# A task killed while frozen stays parked until the thaw, and dies then.
/bin/cgroup_e2e spin &
s=$!
check "move the second spinner" sh -c "echo $s > $V/f/tasks"
check "freeze f again" sh -c "echo FROZEN > $V/f/freezer.state"
st=
for i in $(seq 1 50); do
	st=$(cat $V/f/freezer.state)
	[ "$st" = FROZEN ] && break
	sleep 0.1
done
check_match "f frozen again" "^FROZEN$" echo "$st"
check "SIGKILL to the frozen spinner" kill -9 $s
sleep 0.3
check_match "killed spinner still parked while frozen" "^State:	D" grep ^State: /proc/$s/status
check_match "f still frozen" "^FROZEN$" cat $V/f/freezer.state
check "thaw f again" sh -c "echo THAWED > $V/f/freezer.state"
wait $s 2>/dev/null
rc=$?
check_match "killed spinner dies at the thaw" "^137$" echo "$rc"
check "rmdir f/g" rmdir $V/f/g
check "rmdir f" rmdir $V/f
check "umount v1" umount $V
check "mount again after the unmount" mount -t cgroup -o pids,freezer none $V
check "umount again" umount $V
# A cgroup removed just before an unmount is released in the background,
# after its last task is freed: the hierarchy still goes then, also when
# mounted and unmounted again meanwhile (the race script checks that pids
# is back on the default hierarchy).
for i in $(seq 1 100); do
	grep -q "^pids	0	" /proc/cgroups && break
	sleep 0.1
done
check "mount for a quick unmount" mount -t cgroup -o pids,freezer none $V
check "mkdir f/g for a quick unmount" mkdir -p $V/f/g
sleep 100 &
s=$!
echo $s > $V/f/g/tasks
kill $s
wait $s 2>/dev/null
check "rmdir, then umount, mount and umount at once" sh -c \
	"rmdir $V/f/g $V/f && umount $V && mount -t cgroup -o pids,freezer none $V && umount $V"
check "named hierarchy" mount -t cgroup -o none,name=tst none $V
check_match "named hierarchy in /proc/self/cgroup" "^[1-9][0-9]*:name=tst:/$" cat /proc/self/cgroup
check "umount named" umount $V
checks_done freezer
