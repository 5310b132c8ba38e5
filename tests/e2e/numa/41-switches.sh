# The scheduler's switches: "numa_balancing" and "sched_schedstats" read 0
# or 1 (never an internal count), take 0 and 1 (twice in a row changes
# nothing) and refuse anything else; NUMA balancing starts off on this
# machine (no numa_balancing= option).
sw=/proc/sys/kernel
check_match "numa_balancing starts off" "^0$" cat $sw/numa_balancing
for f in numa_balancing sched_schedstats; do
	old=$(cat $sw/$f)
	echo 1 > $sw/$f
	echo 1 > $sw/$f
	check_match "$f on after two writes of 1" "^1$" cat $sw/$f
	echo 0 > $sw/$f
	check_match "$f off after 0" "^0$" cat $sw/$f
	check_fails "$f refuses 2" sh -c "echo 2 > $sw/$f"
	check_fails "$f refuses -1" sh -c "echo -1 > $sw/$f"
	check_match "$f unchanged by refused writes" "^0$" cat $sw/$f
	echo $old > $sw/$f
done
checks_done switches
