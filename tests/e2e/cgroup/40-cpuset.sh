# The cpuset controller on the legacy "cpuset" file system (version-1 files
# without prefix): processor and node lists confining tasks and their
# children, the refused writes, exclusive siblings, clone_children, the
# /proc files, and (on more than one processor) a processor going off line.
# The "cgroup" file system with -o cpuset shows the same files prefixed.
V=/tmp/cpuset
mkdir -p $V
N=$(grep -c ^processor /proc/cpuinfo)
LAST=$((N - 1))
ALL=0
[ $N -gt 1 ] && ALL=0-$LAST

# write_err <file> <value>: the error text of the write, or "ok".
write_err() {
	sh -c "echo '$2' > $1" 2>&1 | sed -n 's/.*: //p' | head -1 | grep . || echo ok
}

check_match "cpuset listed in /proc/cgroups" "^cpuset	0	1	1$" cat /proc/cgroups
check_match "cpuset not offered on the default hierarchy" "^none$" \
	sh -c "grep -q cpuset /sys/fs/cgroup/cgroup.controllers && echo offered || echo none"
check_match "/proc/self/cpuset before any mount" "^/$" cat /proc/self/cpuset
check_match "Mems_allowed_list in status" "^Mems_allowed_list:	0$" grep ^Mems_allowed_list /proc/self/status
check_match "Mems_allowed in status" "^Mems_allowed:	0*,*0*1$" grep ^Mems_allowed: /proc/self/status

check "mount the cpuset file system" mount -t cpuset none $V
check_match "cpuset mount options" "cgroup .*cpuset,noprefix,release_agent=/sbin/cpuset_release_agent" cat /proc/mounts
for f in cpus mems effective_cpus effective_mems cpu_exclusive mem_exclusive mem_hardwall \
	sched_load_balance sched_relax_domain_level memory_migrate memory_pressure \
	memory_spread_page memory_spread_slab memory_pressure_enabled; do
	check "root file $f" test -f $V/$f
done
check_match "root cpus are every processor" "^$ALL$" cat $V/cpus
check_match "root effective_cpus" "^$ALL$" cat $V/effective_cpus
check_match "root mems" "^0$" cat $V/mems
check_match "root is cpu-exclusive" "^1$" cat $V/cpu_exclusive
check_match "root load-balances" "^1$" cat $V/sched_load_balance

check "mkdir c1" mkdir $V/c1
check_match "new cpuset has no processors" "^$" cat $V/c1/cpus
check_match "new cpuset has no nodes" "^$" cat $V/c1/mems
check_match "new cpuset relax level" "^-1$" cat $V/c1/sched_relax_domain_level
check_match "memory_pressure_enabled only on the root" "^absent$" \
	sh -c "test -e $V/c1/memory_pressure_enabled && echo present || echo absent"

sleep 1000 &
s=$!
check_match "attach to a cpuset without processors" "^No space left on device$" write_err $V/c1/tasks $s
check "c1 cpus" sh -c "echo $LAST > $V/c1/cpus"
check_match "attach to a cpuset without nodes" "^No space left on device$" write_err $V/c1/tasks $s
check "c1 mems" sh -c "echo 0 > $V/c1/mems"
check_match "c1 cpus reads back" "^$LAST$" cat $V/c1/cpus
check_match "c1 effective_cpus equals cpus" "^$LAST$" cat $V/c1/effective_cpus
check "move the sleeper into c1" sh -c "echo $s > $V/c1/tasks"
check_match "sleeper's affinity is c1's" "^Cpus_allowed_list:	$LAST$" grep ^Cpus_allowed_list /proc/$s/status
check_match "sleeper's /proc cpuset" "^/c1$" cat /proc/$s/cpuset
check_match "sleeper's /proc cgroup line" "^[1-9][0-9]*:cpuset:/c1$" cat /proc/$s/cgroup
check_match "a child forked in c1 keeps c1's processors" "^Cpus_allowed_list:	$LAST$" \
	sh -c "echo \$\$ > $V/c1/tasks && exec grep ^Cpus_allowed_list /proc/self/status"
check_match "sched_setaffinity is clipped to the cpuset" "^Cpus_allowed_list:	$LAST$" \
	sh -c "echo \$\$ > $V/c1/tasks && taskset -p ffff \$\$ >/dev/null && exec grep ^Cpus_allowed_list /proc/self/status"
check "setting the same cpus again" sh -c "echo $LAST > $V/c1/cpus"

# A spinning task moved into a one-processor cpuset runs only there.
/bin/cgroup_e2e spin &
p=$!
check "move the spinner into c1" sh -c "echo $p > $V/c1/cgroup.procs"
cpus_seen=
for i in 1 2 3 4 5; do
	cpus_seen="$cpus_seen $(awk '{print $39}' /proc/$p/stat)"
	sleep 0.1
done
check_match "the spinner runs only on processor $LAST" "^( $LAST){5}$" echo "$cpus_seen"
check_match "taskset sees c1's processor" "affinity (mask|list): *$(printf %x $((1 << LAST)))$" taskset -p $p
kill $p
wait $p 2>/dev/null

# Refused changes, each with its error.
check "mkdir c2" mkdir $V/c2
check "mkdir c2/x" mkdir $V/c2/x
check "mkdir c1/d" mkdir $V/c1/d
check "c1/d cpus" sh -c "echo $LAST > $V/c1/d/cpus"
while read -r what file value want; do
	[ "$value" = EMPTY ] && value=
	check_match "$what" "^$want$" write_err $V/$file "$value"
done <<EOF
root_cpus cpus 0 Permission denied
root_mems mems 0 Permission denied
processor_the_root_lacks c1/cpus $N Invalid argument
processor_beyond_any_mask c1/cpus 4096 Numerical result out of range
not_a_list c1/cpus abc Invalid argument
backwards_range c1/cpus 3-1 Invalid argument
node_the_root_lacks c1/mems 1 Invalid argument
not_in_the_parent c2/x/cpus 0 Permission denied
exclusive_below_a_non_exclusive_parent c2/x/cpu_exclusive 1 Permission denied
emptying_a_populated_cpuset c1/mems EMPTY No space left on device
leaving_a_child_outside c1/cpus EMPTY Device or resource busy
relax_level_below_minus_one c1/sched_relax_domain_level -2 Invalid argument
relax_level_too_deep c1/sched_relax_domain_level 1000 Invalid argument
EOF
check_match "c1 cpus unchanged by refused writes" "^$LAST$" cat $V/c1/cpus
check_match "c1 mems unchanged by refused writes" "^0$" cat $V/c1/mems
check "relax level -1 accepted" sh -c "echo -1 > $V/c1/sched_relax_domain_level"
check "memory_pressure_enabled 5" sh -c "echo 5 > $V/memory_pressure_enabled"
check_match "memory_pressure_enabled reads 1" "^1$" cat $V/memory_pressure_enabled
check "memory_pressure_enabled 0" sh -c "echo 0 > $V/memory_pressure_enabled"
check_match "memory_pressure at rest" "^0$" cat $V/c1/memory_pressure
check "sched_load_balance off in an empty cpuset" sh -c "echo 0 > $V/c2/sched_load_balance"
check_match "sched_load_balance reads 0" "^0$" cat $V/c2/sched_load_balance

# Exclusive siblings.
check "c2 cpus overlapping c1" sh -c "echo $LAST > $V/c2/cpus"
check_match "cpu_exclusive over a sibling's processors" "^Invalid argument$" write_err $V/c1/cpu_exclusive 1
check "c2 cpus cleared" sh -c "echo > $V/c2/cpus"
check "c1 cpu_exclusive" sh -c "echo 1 > $V/c1/cpu_exclusive"
check_match "c1 cpu_exclusive reads 1" "^1$" cat $V/c1/cpu_exclusive
check_match "a sibling taking an exclusive processor" "^Invalid argument$" write_err $V/c2/cpus $LAST
if [ $N -gt 1 ]; then
	check "c2 takes processor 0" sh -c "echo 0 > $V/c2/cpus"
	check_match "widening an exclusive cpuset into a sibling" "^Invalid argument$" write_err $V/c1/cpus 0-$LAST
	check "c2 cpus cleared again" sh -c "echo > $V/c2/cpus"
fi

# clone_children: a new cpuset starts with its parent's lists unless a sibling is exclusive.
check "clone_children on the root" sh -c "echo 1 > $V/cgroup.clone_children"
check "mkdir k under the root" mkdir $V/k
check_match "k starts empty next to exclusive c1" "^$" cat $V/k/cpus
check "c1 clone_children" sh -c "echo 1 > $V/c1/cgroup.clone_children"
check "rmdir c1/d" rmdir $V/c1/d
check "mkdir c1/e" mkdir $V/c1/e
check_match "c1/e starts with c1's processors" "^$LAST$" cat $V/c1/e/cpus
check_match "c1/e starts with c1's nodes" "^0$" cat $V/c1/e/mems
check "clone_children off" sh -c "echo 0 > $V/cgroup.clone_children"

# A processor going off line empties the version-1 cpuset that had only it
# and hands its task to the parent; coming back does not refill it.
if [ $N -gt 1 ]; then
	O=/sys/devices/system/cpu/cpu$LAST/online
	check "c1 cpu_exclusive off" sh -c "echo 0 > $V/c1/cpu_exclusive"
	check "processor $LAST off line" sh -c "echo 0 > $O"
	for i in $(seq 1 50); do
		grep -qx $s $V/tasks && break
		sleep 0.1
	done
	check_match "root effective_cpus without $LAST" "^0(-$((LAST - 1)))?$" cat $V/effective_cpus
	check_match "c1 left without processors" "^$" cat $V/c1/cpus
	check_match "c1/e left without processors" "^$" cat $V/c1/e/cpus
	check_match "the sleeper moved to the root" "^$s$" grep -x $s $V/tasks
	check_match "the sleeper's /proc cpuset" "^/$" cat /proc/$s/cpuset
	check "processor $LAST on line" sh -c "echo 1 > $O"
	for i in $(seq 1 50); do
		grep -qx "$ALL" $V/effective_cpus && break
		sleep 0.1
	done
	check_match "root effective_cpus back" "^$ALL$" cat $V/effective_cpus
	check_match "c1 not refilled" "^$" cat $V/c1/cpus
else
	check "move the sleeper back to the root" sh -c "echo $s > $V/tasks"
fi
check_match "the sleeper may run anywhere in the root" "^Cpus_allowed_list:	$ALL$" grep ^Cpus_allowed_list /proc/$s/status
kill $s
wait $s 2>/dev/null
for d in c1/e c1 c2/x c2 k; do
	check "rmdir $d" rmdir $V/$d
done
# Removed cgroups are freed in the background; a hierarchy unmounted while
# one is still listed stays alive (and a new mount would reuse it).
for i in $(seq 1 50); do
	grep -q "^cpuset	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount cpuset" umount $V

# The same controller through the cgroup file system: prefixed names. The
# old hierarchy is destroyed in the background after the unmount (until
# then a mount would reuse it): wait for cpuset to be back on the default
# hierarchy (id 0).
for i in $(seq 1 100); do
	grep -q "^cpuset	0	" /proc/cgroups && break
	sleep 0.1
done
check "mount -o cpuset" mount -t cgroup -o cpuset none $V
check_match "-o cpuset in the mount table" "^none $V cgroup .*cpuset" cat /proc/mounts
check "prefixed cpus file" test -f $V/cpuset.cpus
check "prefixed memory_pressure_enabled" test -f $V/cpuset.memory_pressure_enabled
check_match "no unprefixed cpus" "^absent$" sh -c "test -e $V/cpus && echo present || echo absent"
check "umount -o cpuset" umount $V
# What follows expects cpuset back on the default hierarchy: wait for the
# second hierarchy's destruction too.
for i in $(seq 1 100); do
	grep -q "^cpuset	0	" /proc/cgroups && break
	sleep 0.1
done
check_match "cpuset back on the default hierarchy" "^cpuset	0	" cat /proc/cgroups
checks_done cpuset
