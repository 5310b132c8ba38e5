# The cpu controller on a version-1 hierarchy shared with cpuacct: the
# files and their refused values; two spinners on one processor in groups of
# shares 1024 and 512 share it about 2:1; a quota limits a spinner to its
# share of each period and cpu.stat counts the throttled periods; tasks
# that fork and exit move between an unlimited and a throttled group.
V=/tmp/cpu
mkdir -p $V

# write_err <file> <value>: the error text of the write, or "ok".
write_err() {
	sh -c "echo '$2' > $1" 2>&1 | sed -n 's/.*: //p' | head -1 | grep . || echo ok
}

# uptime_cs: the time since boot in hundredths of a second.
uptime_cs() {
	awk '{ split($1, t, "."); print t[1] * 100 + t[2] }' /proc/uptime
}

# stat_of <group> <key>: that line's value of cpu.stat.
stat_of() {
	awk -v k=$2 '$1 == k { print $2 }' $V/$1/cpu.stat
}

check_match "cpu listed in /proc/cgroups" "^cpu	0	[0-9]+	1$" cat /proc/cgroups
check_match "+cpu refused on the default hierarchy" "^Invalid argument$" \
	write_err /sys/fs/cgroup/cgroup.subtree_control +cpu
check "mount cpu,cpuacct together" mount -t cgroup -o cpu,cpuacct none $V
check_match "cpu,cpuacct mounted" "^none $V cgroup .*cpu,cpuacct" cat /proc/mounts
check_match "/proc/self/cgroup cpu,cpuacct line" "^[1-9][0-9]*:cpu,cpuacct:/$" cat /proc/self/cgroup
for f in shares cfs_quota_us cfs_period_us stat; do
	check "root file cpu.$f" test -f $V/cpu.$f
done
check_match "root shares" "^1024$" cat $V/cpu.shares
check_match "root shares refused" "^Invalid argument$" write_err $V/cpu.shares 512
check_match "root quota refused" "^Invalid argument$" write_err $V/cpu.cfs_quota_us 50000
check_match "root quota unlimited" "^-1$" cat $V/cpu.cfs_quota_us

check "mkdir a" mkdir $V/a
check_match "a new group's shares" "^1024$" cat $V/a/cpu.shares
check_match "a new group's quota" "^-1$" cat $V/a/cpu.cfs_quota_us
check_match "a new group's period" "^100000$" cat $V/a/cpu.cfs_period_us
check_match "a new group's stat" "^nr_periods 0,nr_throttled 0,throttled_time 0,$" \
	sh -c "tr '\n' , < $V/a/cpu.stat"
# <value written> <value read back>
while read w r; do
	check "shares $w written" sh -c "echo $w > $V/a/cpu.shares"
	check_match "shares $w reads $r" "^$r$" cat $V/a/cpu.shares
done <<EOF
1 2
0 2
300000 262144
512 512
EOF
check "quota -5 written" sh -c "echo -5 > $V/a/cpu.cfs_quota_us"
check_match "quota -5 reads -1" "^-1$" cat $V/a/cpu.cfs_quota_us
# <file> <refused value>
while read f v; do
	check_match "cpu.$f $v refused" "^Invalid argument$" write_err $V/a/cpu.$f $v
done <<EOF
cfs_quota_us 999
cfs_period_us 999
cfs_period_us 1000001
cfs_period_us 0
shares abc
EOF
check_match "refused writes kept the period" "^100000$" cat $V/a/cpu.cfs_period_us
check "quota 1000 written" sh -c "echo 1000 > $V/a/cpu.cfs_quota_us"
check_match "quota 1000 reads back" "^1000$" cat $V/a/cpu.cfs_quota_us
check "quota back to unlimited" sh -c "echo -1 > $V/a/cpu.cfs_quota_us"

# A child may not have more than its parent's effective limit.
check "mkdir a/c" mkdir $V/a/c
check "parent limited to 25%" sh -c "echo 25000 > $V/a/cpu.cfs_quota_us"
check_match "child at 50% refused" "^Invalid argument$" write_err $V/a/c/cpu.cfs_quota_us 50000
check_match "refused child stays unlimited" "^-1$" cat $V/a/c/cpu.cfs_quota_us
check "child at 20% accepted" sh -c "echo 20000 > $V/a/c/cpu.cfs_quota_us"
check_match "parent below its child refused" "^Invalid argument$" write_err $V/a/cpu.cfs_quota_us 10000
check "parent unlimited" sh -c "echo -1 > $V/a/cpu.cfs_quota_us"
check "child at 50% accepted now" sh -c "echo 50000 > $V/a/c/cpu.cfs_quota_us"
check "child unlimited" sh -c "echo -1 > $V/a/c/cpu.cfs_quota_us"
check "rmdir a/c" rmdir $V/a/c

# Shares: both spinners on processor 0, a at 1024 and b at 512.
check "mkdir b" mkdir $V/b
check "a back to 1024" sh -c "echo 1024 > $V/a/cpu.shares"
check "b at 512" sh -c "echo 512 > $V/b/cpu.shares"
taskset 1 /bin/cgroup_e2e spin &
p=$!
taskset 1 /bin/cgroup_e2e spin &
q=$!
check "spinner into a" sh -c "echo $p > $V/a/tasks"
check "spinner into b" sh -c "echo $q > $V/b/tasks"
check_match "a's spinner path" "^[1-9][0-9]*:cpu,cpuacct:/a$" cat /proc/$p/cgroup
sleep 1
ua=$(cat $V/a/cpuacct.usage)
ub=$(cat $V/b/cpuacct.usage)
sleep 3
ua=$(($(cat $V/a/cpuacct.usage) - ua))
ub=$(($(cat $V/b/cpuacct.usage) - ub))
kill $p $q
wait $p $q 2>/dev/null
# 2:1 expected; the bounds leave room for the tick's granularity and for a
# host stall, charged whole to whichever spinner it froze (equal shares give 1:1).
check_match "shares 1024:512 split one processor about 2:1" "^ok$" \
	sh -c "[ $ub -gt 0 ] && [ $((ua * 10 / ub)) -ge 13 ] && [ $((ua * 10 / ub)) -le 32 ] && echo ok || echo $ua $ub"
check_match "an unlimited group is never throttled" "^0$" stat_of a nr_throttled

# Quota: 20 ms per 100 ms period.
check "a limited to 20%" sh -c "echo 20000 > $V/a/cpu.cfs_quota_us"
/bin/cgroup_e2e spin &
p=$!
check "limited spinner into a" sh -c "echo $p > $V/a/tasks"
check_match "sched_debug lists a's queue" "^cfs_rq\[[0-9]+\]:/a$" cat /proc/sched_debug
check_match "sched_debug names the spinner's group" "cgroup_e2e +$p .* /a$" cat /proc/sched_debug
sleep 1
u0=$(cat $V/a/cpuacct.usage)
t0=$(uptime_cs)
sleep 2
u1=$(cat $V/a/cpuacct.usage)
t1=$(uptime_cs)
kill $p
wait $p 2>/dev/null
# Run time per wall time in thousandths; 200 expected, one slice of slack.
r=$(( (u1 - u0) / ((t1 - t0) * 10000) ))
check_match "quota 20% limits the spinner (got $r/1000)" "^ok$" \
	sh -c "[ $r -ge 50 ] && [ $r -le 300 ] && echo ok"
check_match "throttled periods counted" "^[1-9][0-9]*$" stat_of a nr_throttled
check_match "periods counted" "^[1-9][0-9]*$" stat_of a nr_periods
check_match "throttled time counted" "^[1-9][0-9]*$" stat_of a throttled_time
check_match "no more throttled periods than periods" "^ok$" \
	sh -c "[ $(stat_of a nr_throttled) -le $(stat_of a nr_periods) ] && echo ok"

# Tasks forking and exiting while they move between an unlimited group and
# a throttled one.
check "mkdir r1" mkdir $V/r1
check "mkdir r2" mkdir $V/r2
check "r2 limited to 10%" sh -c "echo 10000 > $V/r2/cpu.cfs_quota_us"
check_match "race mover between cpu groups" "^race ok$" /bin/cgroup_e2e race $V/r1 $V/r2 1000 new-refused

for d in a b r1 r2; do
	check "rmdir $d" rmdir $V/$d
done
for i in $(seq 1 50); do
	grep -q "^cpu	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount cpu,cpuacct" umount $V
checks_done cpu
