# The default hierarchy: mounting, cgroup files, enabling the pids controller
# for children, moving a process, the pids limit refusing forks with EAGAIN,
# populated events, and rmdir refused while a group holds a task.
C=/sys/fs/cgroup
check "cgroup mount point" test -d $C
check_fails "cgroup2 refuses options" mount -t cgroup2 -o bogus none $C
check "mount cgroup2" mount -t cgroup2 none $C
check_match "/proc/self/cgroup root line" "^0::/$" cat /proc/self/cgroup
check_match "root files" "^cgroup.subtree_control$" ls $C
check_match "root has no events file" "^absent$" sh -c "test -e $C/cgroup.events && echo present || echo absent"
check_match "root offers pids" "(^| )pids( |$)" cat $C/cgroup.controllers
check_match "freezer is not offered on the default hierarchy" "^none$" \
	sh -c "grep -q freezer $C/cgroup.controllers && echo offered || echo none"
check "mkdir a" mkdir $C/a
check_fails "mkdir a twice" mkdir $C/a
check_fails "enable a legacy-only controller" sh -c "echo +freezer > $C/cgroup.subtree_control"
check_fails "enable an unknown controller" sh -c "echo +nosuch > $C/cgroup.subtree_control"
check_fails "token without sign" sh -c "echo pids > $C/cgroup.subtree_control"
check "enable pids" sh -c "echo +pids > $C/cgroup.subtree_control"
check_match "subtree_control lists pids" "^pids$" cat $C/cgroup.subtree_control
check_match "child offered pids" "^pids$" cat $C/a/cgroup.controllers
check_match "child pids.max" "^max$" cat $C/a/pids.max
check_match "child pids.current" "^0$" cat $C/a/pids.current
check_match "child not populated" "^populated 0$" cat $C/a/cgroup.events

# A sleeping process moved into a.
sleep 1000 &
s=$!
check "move into a" sh -c "echo $s > $C/a/cgroup.procs"
check_match "a lists it" "^$s$" cat $C/a/cgroup.procs
check_match "root no longer lists it" "^gone$" sh -c "grep -qx $s $C/cgroup.procs && echo there || echo gone"
check_match "its /proc cgroup" "^0::/a$" cat /proc/$s/cgroup
check_match "a populated" "^populated 1$" cat $C/a/cgroup.events
check_match "a pids.current" "^1$" cat $C/a/pids.current
check_fails "rmdir a while it holds a task" rmdir $C/a
check_match "rmdir busy says EBUSY" "busy" sh -c "rmdir $C/a 2>&1"
check_fails "writing a bad id" sh -c "echo -5 > $C/a/cgroup.procs"
check_fails "writing a missing pid" sh -c "echo 999999 > $C/a/cgroup.procs"
check "mkdir a/b" mkdir $C/a/b
check_fails "enabling in a cgroup with tasks" sh -c "echo +pids > $C/a/cgroup.subtree_control"
check "move back to root" sh -c "echo $s > $C/cgroup.procs"
check_match "a emptied" "^populated 0$" cat $C/a/cgroup.events
check_match "a pids.current back to 0" "^0$" cat $C/a/pids.current
check "enable pids in a" sh -c "echo +pids > $C/a/cgroup.subtree_control"
check_fails "tasks may not enter a distributing cgroup" sh -c "echo $s > $C/a/cgroup.procs"
check_fails "disable pids at root while a distributes it" sh -c "echo -pids > $C/cgroup.subtree_control"
check "disable pids in a" sh -c "echo -pids > $C/a/cgroup.subtree_control"
kill $s
wait $s 2>/dev/null

# The limit: a shell in a with pids.max 2 can fork once; the next fork fails with EAGAIN.
check_fails "pids.max beyond the pid limit" sh -c "echo 4194305 > $C/a/pids.max"
check_fails "pids.max negative" sh -c "echo -1 > $C/a/pids.max"
check "pids.max 2" sh -c "echo 2 > $C/a/pids.max"
check_match "pids.max reads 2" "^2$" cat $C/a/pids.max
check_match "forks under pids.max 2" "^fork1 ok fork2 errno 11$" \
	sh -c "echo \$\$ > $C/a/cgroup.procs && exec /bin/cgroup_e2e fork_limit"
check_match "events counts the refusal" "^max 1$" cat $C/a/pids.events
check "pids.max back to max" sh -c "echo max > $C/a/pids.max"
check_match "pids.max reads max" "^max$" cat $C/a/pids.max
check "rmdir a/b" rmdir $C/a/b
check "rmdir a" rmdir $C/a
check_fails "a is gone" test -d $C/a
check_match "/proc/cgroups header" "^#subsys_name	hierarchy	num_cgroups	enabled$" cat /proc/cgroups
check_match "/proc/cgroups pids on the default hierarchy" "^pids	0	[0-9]+	1$" cat /proc/cgroups
checks_done v2
