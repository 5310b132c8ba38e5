# Debian's real-time tests on four processors (rt.cmake): hackbench over
# pipes; pi_stress, whose groups stall (and say so) unless priority
# inheritance through PI futexes lifts the low thread that holds the lock
# over the medium one that starves it; cyclictest's SCHED_FIFO 90
# threads, one pinned to each processor with memory locked, woken by absolute
# clock_nanosleep every 200 us while hackbench keeps every processor busy.
# No latency bound is checked here: the figures are the latency benchmark's
# (benchmarks/rt/latency_bench.py).
NCPU=$(grep -c '^processor' /proc/cpuinfo)
# /dev/null for the load's output; POSIX shared memory (cyclictest's
# shm_open) lives in /dev/shm.
mount -t devtmpfs devtmpfs /dev || fail "rt: mount devtmpfs on /dev"
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm || fail "rt: mount /dev/shm"

[ "$NCPU" = 4 ] || fail "rt: four processors expected, /proc/cpuinfo lists $NCPU"

# rt_out <name> <file>: the program's output on the console, for diagnosis.
rt_out() {
	tr '\r' '\n' <"$2" | grep -v -e '^[0-9]\{6\} ' -e '^# Thread' | sed "s/^/E2E: rt $1 | /"
}

# hackbench: 2 groups of 20 senders and 20 receivers talking over pipes.
hackbench -p -g 2 -l 50 >/tmp/hb.out 2>&1
st=$?
rt_out hackbench /tmp/hb.out
[ $st = 0 ] || fail "hackbench -p exited with $st"
grep -q '^Time: [0-9.]*$' /tmp/hb.out || fail "hackbench printed no time"

# pi_stress: three inversion groups (one fewer than the processors) for
# 5 s, then the same with every thread on one processor (-u), where a low
# thread left without the boost would wait behind the medium one for ever.
# A group whose high-priority thread misses its deadline reports the
# inversion and the run ends with a non-zero status.
for mode in "" --uniprocessor; do
	pi_stress --duration 5 --mlockall --quiet $mode >/tmp/pi.out 2>&1
	st=$?
	rt_out "pi_stress $mode" /tmp/pi.out
	[ $st = 0 ] || fail "pi_stress $mode exited with $st"
	inv=$(sed -n 's/^Total inversion performed: \([0-9]*\).*/\1/p' /tmp/pi.out)
	[ "${inv:-0}" -gt 0 ] || fail "pi_stress $mode performed no inversion"
	grep -qiE 'error|fail|deadline' /tmp/pi.out && fail "pi_stress $mode reported a failure"
done

# cyclictest under hackbench load. Its measuring threads are looked for
# first: SCHED_FIFO (policy 1) at 90, one on each processor (fields 39-41 of
# stat: processor, rt_priority, policy). The load starts once they run (a
# main thread among hackbench's 160 processes would take long to start them).
cyclictest -m -Sp90 -i200 -h400 -D 5 -q >/tmp/ct.out 2>&1 &
ct=$!
while :; do
	case $(sed 's/.*) //' /proc/$ct/stat 2>/dev/null) in
	Z* | "") break ;;
	esac
	cpus=
	for s in /proc/$ct/task/*/stat; do
		set -- $(sed 's/.*) //' "$s" 2>/dev/null)
		[ $# -ge 39 ] || continue
		shift 36
		[ "$2" = 90 ] && [ "$3" = 1 ] && cpus="$cpus $1"
	done
	# A thread not yet moved to its processor still shows the one it was made on.
	cpus=$(echo $cpus | tr ' ' '\n' | sort -n | tr '\n' ' ')
	[ "$cpus" = "0 1 2 3 " ] && break
	sleep 0.1
done
( while :; do hackbench -p -g 4 -l 200 >/dev/null 2>&1; done ) &
load=$!
echo "E2E: rt cyclictest threads at FIFO 90 on processors: $cpus"
[ "$cpus" = "0 1 2 3 " ] || fail "cyclictest: not one FIFO 90 thread per processor ($cpus)"
wait $ct
st=$?
kill $load
killall hackbench 2>/dev/null
wait $load 2>/dev/null
rt_out cyclictest /tmp/ct.out
[ $st = 0 ] || fail "cyclictest exited with $st"
rows=$(grep -c '^[0-9]\{6\}\( [0-9]\{6\}\)\(	[0-9]\{6\}\)\{3\}$' /tmp/ct.out)
[ "$rows" = 400 ] || fail "cyclictest histogram: $rows rows of four processors, 400 expected"
tot=$(sed -n 's/^# Total: //p' /tmp/ct.out)
ovf=$(sed -n 's/^# Histogram Overflows: //p' /tmp/ct.out)
set -- $tot
[ $# = 4 ] || fail "cyclictest: $# totals, 4 expected"
set -- $ovf
[ $# = 4 ] || fail "cyclictest: $# overflow counts, 4 expected"
i=1
for t in $tot; do
	o=$(echo $ovf | cut -d' ' -f$i)
	[ "$(expr $t + $o)" -gt 0 ] || fail "cyclictest: thread $i measured nothing"
	i=$((i + 1))
done
set -- $(sed -n 's/^# Max Latencies: //p' /tmp/ct.out)
[ $# = 4 ] || fail "cyclictest: $# maximum latencies, 4 expected"
# Without /dev/cpu_dma_latency (no power-management QoS here) it only warns.
grep -v 'stat /dev/cpu_dma_latency failed' /tmp/ct.out | grep -qiE 'error|fail|unable|not permitted' && fail "cyclictest reported a failure"
checks_done rt-tests
