# Automatic session groups: a new session has a group of its own, shown in
# /proc/<pid>/autogroup and shared by its children; its nice value sets the
# group's weight within bounds; with the switch on, a session's spinner runs
# in its session's group.

# write_err <file> <value>: the error text of the write, or "ok".
write_err() {
	sh -c "echo '$2' > $1" 2>&1 | sed -n 's/.*: //p' | head -1 | grep . || echo ok
}

check_match "the switch is off by default" "^0$" cat /proc/sys/kernel/sched_autogroup_enabled
check_match "the switch takes 0 or 1 only" "^Invalid argument$" write_err /proc/sys/kernel/sched_autogroup_enabled 2
check_match "a new session's group" "^/autogroup-[1-9][0-9]* nice 0$" \
	setsid sh -c 'cat /proc/self/autogroup' </dev/null
check_match "children share the session's group" "^same$" \
	setsid sh -c 'a=$(cat /proc/self/autogroup); b=$(sh -c "cat /proc/self/autogroup"); [ "$a" = "$b" ] && echo same' </dev/null
check_match "two sessions, two groups" "^differ$" \
	sh -c 'a=$(setsid cat /proc/self/autogroup </dev/null); b=$(setsid cat /proc/self/autogroup </dev/null); [ "$a" != "$b" ] && echo differ'
check_match "nice 5 is kept" "^/autogroup-[1-9][0-9]* nice 5$" \
	setsid sh -c 'echo 5 > /proc/self/autogroup && cat /proc/self/autogroup' </dev/null
# <value> <error>
while read v e; do
	check_match "nice $v refused" "^$e$" setsid sh -c "(echo $v > /proc/self/autogroup) 2>&1 | sed -n 's/.*: //p'" </dev/null
done <<EOT
20 Invalid argument
-21 Invalid argument
x Invalid argument
EOT

check "switch on" sh -c "echo 1 > /proc/sys/kernel/sched_autogroup_enabled"
setsid /bin/cgroup_e2e spin </dev/null &
p=$!
# The session leader is the spinner itself once setsid has run it.
for i in $(seq 1 50); do
	grep -q autogroup /proc/$p/autogroup 2>/dev/null && break
	sleep 0.1
done
g=$(sed -n 's/ nice.*//p' /proc/$p/autogroup)
check_match "the spinner has a session group" "^/autogroup-[1-9][0-9]*$" echo $g
check_match "sched_debug lists the session's queue" "^cfs_rq\\[[0-9]+\\]:$g$" cat /proc/sched_debug
kill $p
wait $p 2>/dev/null
check "switch off" sh -c "echo 0 > /proc/sys/kernel/sched_autogroup_enabled"
checks_done autogroup
