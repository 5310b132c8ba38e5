# testblk on the request-function path: the disk starts with "cfq", the
# default; "deadline" and its tunables come and go with a switch, cfq's
# files take malformed values as the documented minimum, the schedulers
# switched round while a writer runs lose and duplicate nothing, and the
# driver's requeues and a timed-out request are seen by the writer as they
# should be.
B=/tmp/bdev
check "rmmod testblk" rmmod testblk
check "insmod testblk on the request-function path" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 request_fn=1 queue_depth=2 requeue_every=7
S=/sys/block/tb0/queue/scheduler
check_match "the scheduler file lists cfq last, active" "^noop deadline \[cfq\] $" cat $S
I=/sys/block/tb0/queue/iosched
check_match "cfq's quantum reads 8" "^8$" cat $I/quantum
check_match "on this non-rotational disk cfq does not idle" "^0$" cat $I/slice_idle
# file:written:read back. Text that is no number reads as 0 and is raised to the minimum.
for f in quantum:0:1 quantum:abc:1 quantum:12abc:12 quantum:-3:1 slice_idle:0:0 back_seek_max:xyz:0 \
	 back_seek_penalty:0:1 low_latency:777:1 low_latency:0:0 target_latency:4294967296:1 \
	 fifo_expire_sync::1 slice_async_rq:3:3; do
	n=${f%%:*}; r=${f#*:}; v=${r%%:*}; want=${r#*:}
	check "iosched/$n takes '$v'" sh -c "echo '$v' > $I/$n"
	check_match "iosched/$n then reads $want" "^$want$" cat $I/$n
done
check "slice_sync takes 7 ms" sh -c "echo 7 > $I/slice_sync"
check_match "slice_sync_us shows the same field" "^7000$" cat $I/slice_sync_us
# A trace set up through sysfs carries cfq's notes on a request, and a
# switch leaves a note naming the new scheduler.
T=/sys/kernel/tracing
check "trace the disk" sh -c "echo 1 > /sys/block/tb0/trace/enable && echo blk > $T/current_tracer && : > $T/trace"
check "a direct read under cfq" dd if=$B/tb0 of=/dev/null bs=4k count=1 iflag=direct
check_match "cfq's insertion is noted in the trace" " m +N cfq[0-9]+S.* insert_request$" cat $T/trace
check "switch to noop" sh -c "echo noop > $S"
check_match "the switch is noted in the trace" ": +[0-9]+,[0-9]+ +m +N elv switch: noop$" cat $T/trace
check "trace off" sh -c "echo nop > $T/current_tracer && echo 0 > /sys/block/tb0/trace/enable"
check_fails "no iosched tunables for noop" test -e /sys/block/tb0/queue/iosched/fifo_batch
check_fails "cfq's tunables went with it" test -e $I/quantum
check "back to cfq" sh -c "echo cfq > $S"
check_match "a new cfq instance starts from the defaults" "^8$" cat $I/quantum
check_match "and does not idle either" "^0$" cat $I/slice_idle
check "switch to deadline" sh -c "echo deadline > $S"
check_match "deadline is active" "^noop \[deadline\] cfq $" cat $S
for f in read_expire:500 write_expire:5000 writes_starved:2 front_merges:1 fifo_batch:16; do
	check_match "iosched/${f%%:*} reads ${f#*:}" "^${f#*:}$" cat /sys/block/tb0/queue/iosched/${f%%:*}
done
check "read_expire takes -5" sh -c "echo -5 > /sys/block/tb0/queue/iosched/read_expire"
check_match "read_expire clamps to 0" "^0$" cat /sys/block/tb0/queue/iosched/read_expire
check "read_expire back to 500" sh -c "echo 500 > /sys/block/tb0/queue/iosched/read_expire"
check_fails "an unknown scheduler is refused" sh -c "echo bogus > $S"
check_match "the refusal is logged" "elevator: switch to bogus" dmesg
check_match "deadline still active" "^noop \[deadline\] cfq $" cat $S
check "writing the active one again" sh -c "echo deadline > $S"

dd if=$B/urandom of=/tmp/rand16 bs=1M count=16 2>/dev/null
want=$(md5sum < /tmp/rand16 | cut -d' ' -f1)
# The writer runs while the scheduler is switched round, cfq in between.
dd if=/tmp/rand16 of=$B/tb0 bs=4k oflag=direct 2>/dev/null &
writer=$!
n=0
while kill -0 $writer 2>/dev/null && [ $n -lt 200 ]; do
	echo noop > $S; echo cfq > $S; echo deadline > $S; echo cfq > $S
	n=$((n + 1))
done
check "the writer finished cleanly" wait $writer
check "switched at least once while it ran" test $n -gt 0
check "drop caches" sh -c "echo 3 > /proc/sys/vm/drop_caches"
check_match "every block reads back" "^$want$" sh -c "dd if=$B/tb0 bs=64k 2>/dev/null | md5sum | cut -d' ' -f1"
check "buffered sequential writes" dd if=/tmp/rand16 of=$B/tb0 bs=4k
check "sync" sync
check_match "nothing left in flight" "^ *0 +0$" cat /sys/block/tb0/inflight
check "rmmod testblk" rmmod testblk

# A request larger than 64 sectors is never answered: the timeout ends it.
check "insmod testblk with a short timeout" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=4 request_fn=1 timeout_sectors=64 timeout_ms=200
check "a small direct write is answered" dd if=/tmp/rand16 of=$B/tb0 bs=4k count=1 oflag=direct
check_fails "a large direct write times out" dd if=/tmp/rand16 of=$B/tb0 bs=64k count=1 oflag=direct
check_match "the driver saw the timeout" "testblk: request at sector 0 timed out" dmesg
check_match "logged as a timeout error" "blk_update_request: timeout error, dev tb0" dmesg
check "rmmod testblk" rmmod testblk
rm -f /tmp/rand16

# I/O priorities as cfq reads them: a process that set none reports class
# none at level 4; a set priority is inherited by children.
check_match "a fresh process has no I/O priority" "none: prio 4" sh -c 'ionice -p $$'
check_match "best-effort 3 is inherited" "best-effort: prio 3" ionice -c 2 -n 3 sh -c 'ionice -p $$'
check_match "the idle class" "^idle" ionice -c 3 sh -c 'ionice -p $$'
check_fails "best-effort level 8 is refused" ionice -c 2 -n 8 true
checks_done schedulers
