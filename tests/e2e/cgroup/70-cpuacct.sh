# The cpuacct controller on a version-1 hierarchy: a spinning task in a/b
# is charged to a/b and to a but not to its sibling c; a task spinning in
# system calls is charged user run time but system ticks; per-processor
# files add up to the totals; writing 0 resets a group, other writes are
# refused; the root's tick statistics are the system's.
V=/tmp/cpuacct
mkdir -p $V
N=$(grep -c ^processor /proc/cpuinfo)

# write_err <file> <value>: the error text of the write, or "ok".
write_err() {
	sh -c "echo '$2' > $1" 2>&1 | sed -n 's/.*: //p' | head -1 | grep . || echo ok
}

# stat_of <group> <user|system>: that line's clock ticks.
stat_of() {
	awk -v k=$2 '$1 == k { print $2 }' $V/$1/cpuacct.stat
}

# wait_stat <group> <user|system>: until that line is above 0, at most 20 s.
wait_stat() {
	for i in $(seq 1 200); do
		[ "$(stat_of $1 $2)" -gt 0 ] && return
		sleep 0.1
	done
}

# percpu_sum <group> <file>: the sum of the numbers of a per-processor file.
percpu_sum() {
	awk '{ for (i = 1; i <= NF; i++) s += $i } END { printf "%.0f\n", s }' $V/$1/$2
}

check_match "cpuacct listed in /proc/cgroups" "^cpuacct	0	[0-9]+	1$" cat /proc/cgroups
check_match "cpuacct not offered on the default hierarchy" "^none$" \
	sh -c "grep -q cpuacct /sys/fs/cgroup/cgroup.controllers && echo offered || echo none"
check "mount the cpuacct hierarchy" mount -t cgroup -o cpuacct none $V
check_match "cpuacct mounted" "^none $V cgroup .*cpuacct" cat /proc/mounts
check_match "/proc/self/cgroup cpuacct line" "^[1-9][0-9]*:cpuacct:/$" cat /proc/self/cgroup
for f in usage usage_user usage_sys usage_percpu usage_percpu_user usage_percpu_sys usage_all stat; do
	check "root file cpuacct.$f" test -f $V/cpuacct.$f
done
check_match "the root has run" "^[1-9][0-9]*$" cat $V/cpuacct.usage
check_match "the root's kernel threads ran system time" "^[1-9][0-9]*$" cat $V/cpuacct.usage_sys
check_match "usage_percpu: a number and a blank per processor" "^([0-9]+ ){$N}$" cat $V/cpuacct.usage_percpu
check_match "usage_percpu_user shape" "^([0-9]+ ){$N}$" cat $V/cpuacct.usage_percpu_user
check_match "usage_percpu_sys shape" "^([0-9]+ ){$N}$" cat $V/cpuacct.usage_percpu_sys
check_match "usage_all header" "^cpu user system$" sh -c "head -1 $V/cpuacct.usage_all"
check_match "usage_all: a line per processor" "^$((N + 1))$" sh -c "wc -l < $V/cpuacct.usage_all"
check_match "usage_all processor lines" "^0 [0-9]+ [0-9]+$" sh -c "sed -n 2p $V/cpuacct.usage_all"
check_match "usage_all last processor" "^$((N - 1)) [0-9]+ [0-9]+$" sh -c "tail -1 $V/cpuacct.usage_all"
check_match "stat lines" "^user [0-9]+,system [0-9]+,$" sh -c "tr '\n' , < $V/cpuacct.stat"

# The root's tick statistics are /proc/stat's totals, which only grow.
ps_user=$(awk '$1 == "cpu" { print $2 + $3 }' /proc/stat)
ps_sys=$(awk '$1 == "cpu" { print $4 + $7 + $8 }' /proc/stat)
r_user=$(stat_of . user)
r_sys=$(stat_of . system)
check_match "root user ticks are the system's" "^ok$" \
	sh -c "[ $r_user -ge $ps_user ] && [ $r_sys -ge $ps_sys ] && [ $r_sys -gt 0 ] && echo ok || echo $r_user $ps_user $r_sys $ps_sys"

check "mkdir a/b" mkdir -p $V/a/b
check "mkdir c" mkdir $V/c
check "mkdir s" mkdir $V/s
for f in usage usage_user usage_sys; do
	check_match "a new group's $f is 0" "^0$" cat $V/a/b/cpuacct.$f
done
check_match "a new group's usage_percpu is 0" "^(0 ){$N}$" cat $V/a/b/cpuacct.usage_percpu
check_match "a new group's stat is 0" "^user 0,system 0,$" sh -c "tr '\n' , < $V/a/b/cpuacct.stat"

/bin/cgroup_e2e spin &
p=$!
check "move the spinner into a/b" sh -c "echo $p > $V/a/b/tasks"
check_match "spinner's cpuacct path" "^[1-9][0-9]*:cpuacct:/a/b$" cat /proc/$p/cgroup
wait_stat a/b user
kill $p
wait $p 2>/dev/null
/bin/cgroup_e2e sysspin &
q=$!
check "move the system-call spinner into s" sh -c "echo $q > $V/s/tasks"
wait_stat s system
kill $q
wait $q 2>/dev/null

b=$(cat $V/a/b/cpuacct.usage)
check_match "a/b was charged" "^[1-9][0-9]*$" echo $b
check_match "a/b's time is user time" "^$b$" cat $V/a/b/cpuacct.usage_user
check_match "a/b: no system run time" "^0$" cat $V/a/b/cpuacct.usage_sys
check_match "a/b's ticks are user ticks" "^[1-9][0-9]*$" stat_of a/b user
check_match "a includes a/b, and has no task of its own" "^$b$" cat $V/a/cpuacct.usage
check_match "a's stat includes a/b's" "^$(stat_of a/b user)$" stat_of a user
check_match "the sibling c was not charged" "^0$" cat $V/c/cpuacct.usage
check_match "c's stat is 0" "^user 0,system 0,$" sh -c "tr '\n' , < $V/c/cpuacct.stat"
check_match "usage_percpu adds up to usage" "^$b$" percpu_sum a/b cpuacct.usage_percpu
check_match "usage_percpu_user adds up to usage_user" "^$b$" percpu_sum a/b cpuacct.usage_percpu_user
check_match "usage_all's user column adds up" "^$b$" \
	sh -c "awk 'NR > 1 { s += \$2 } END { printf \"%.0f\\n\", s }' $V/a/b/cpuacct.usage_all"
check_match "the root includes a" "^ok$" \
	sh -c "[ $(cat $V/cpuacct.usage) -gt $b ] && echo ok"
check_match "system-call spinner: run time counts as user" "^[1-9][0-9]*$" cat $V/s/cpuacct.usage_user
check_match "system-call spinner: no system run time" "^0$" cat $V/s/cpuacct.usage_sys
check_match "system-call spinner: system ticks" "^[1-9][0-9]*$" stat_of s system

check_match "writing 5 to usage" "^Invalid argument$" write_err $V/a/b/cpuacct.usage 5
check_match "writing text to usage" "^Invalid argument$" write_err $V/a/b/cpuacct.usage abc
check_match "writing -1 to usage" "^Invalid argument$" write_err $V/a/b/cpuacct.usage -1
check_match "refused writes kept the usage" "^$b$" cat $V/a/b/cpuacct.usage
check "writing 0 to a/b's usage" sh -c "echo 0 > $V/a/b/cpuacct.usage"
for f in usage usage_user usage_sys; do
	check_match "reset: a/b's $f is 0" "^0$" cat $V/a/b/cpuacct.$f
done
for f in usage_percpu usage_percpu_user usage_percpu_sys; do
	check_match "reset: a/b's $f is 0" "^(0 ){$N}$" cat $V/a/b/cpuacct.$f
done
check_match "reset: usage_all zero" "^0$" sh -c "awk 'NR > 1 && (\$2 || \$3)' $V/a/b/cpuacct.usage_all | wc -l"
check_match "reset of a/b left a alone" "^$b$" cat $V/a/cpuacct.usage

for d in a/b a c s; do
	check "rmdir $d" rmdir $V/$d
done
for i in $(seq 1 50); do
	grep -q "^cpuacct	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount cpuacct" umount $V
checks_done cpuacct
