# testblk on the request-function path: the disk starts with "noop" (the
# default scheduler is not built), "deadline" and its tunables come and go
# with a switch, a scheduler switched back and forth while a writer runs
# loses and duplicates nothing, and the driver's requeues and a timed-out request
# are seen by the writer as they should be.
B=/tmp/bdev
check "rmmod testblk" rmmod testblk
check "insmod testblk on the request-function path" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 request_fn=1 queue_depth=2 requeue_every=7
S=/sys/block/tb0/queue/scheduler
check_match "the scheduler file lists noop first, active" "^\[noop\] deadline $" cat $S
check_fails "no iosched tunables for noop" test -e /sys/block/tb0/queue/iosched/fifo_batch
check "switch to deadline" sh -c "echo deadline > $S"
check_match "deadline is active" "^noop \[deadline\] $" cat $S
for f in read_expire:500 write_expire:5000 writes_starved:2 front_merges:1 fifo_batch:16; do
	check_match "iosched/${f%%:*} reads ${f#*:}" "^${f#*:}$" cat /sys/block/tb0/queue/iosched/${f%%:*}
done
check "read_expire takes -5" sh -c "echo -5 > /sys/block/tb0/queue/iosched/read_expire"
check_match "read_expire clamps to 0" "^0$" cat /sys/block/tb0/queue/iosched/read_expire
check "read_expire back to 500" sh -c "echo 500 > /sys/block/tb0/queue/iosched/read_expire"
check_fails "an unknown scheduler is refused" sh -c "echo bogus > $S"
check_match "the refusal is logged" "elevator: switch to bogus" dmesg
check_match "deadline still active" "^noop \[deadline\] $" cat $S
check "writing the active one again" sh -c "echo deadline > $S"

dd if=$B/urandom of=/tmp/rand16 bs=1M count=16 2>/dev/null
want=$(md5sum < /tmp/rand16 | cut -d' ' -f1)
# The writer runs while the scheduler is switched back and forth.
dd if=/tmp/rand16 of=$B/tb0 bs=4k oflag=direct 2>/dev/null &
writer=$!
n=0
while kill -0 $writer 2>/dev/null && [ $n -lt 200 ]; do
	echo noop > $S; echo deadline > $S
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
checks_done schedulers
