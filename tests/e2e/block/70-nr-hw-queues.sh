# The number of tb0's hardware queues changed while direct writes run
# (testblk's queues parameter): the "mq" directories follow, at most one
# per processor, every processor's directory under exactly one of them,
# and every written block reads back.
B=/tmp/bdev
P=/sys/module/testblk/parameters/queues
check "insmod testblk with one hardware queue" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 queues=1 delay_us=50
n_cpus=$(nproc)
dd if=$B/urandom of=/tmp/hwqrand bs=1M count=16 2>/dev/null
check "16 MiB of random data to write" test "$(stat -c %s /tmp/hwqrand)" = 16777216
dd if=/tmp/hwqrand of=$B/tb0 bs=64k oflag=direct 2>/dev/null &
writer=$!
for n in 2 4 1 3 4 2; do
	echo $n > $P
	want=$((n < n_cpus ? n : n_cpus))
	check_match "queues=$n: $want mq directories" "^$want$" sh -c "ls -d /sys/block/tb0/mq/[0-9]* | wc -l"
	check_match "queues=$n: each processor under one of them" "^$n_cpus$" \
		sh -c "ls -d /sys/block/tb0/mq/[0-9]*/cpu[0-9]* | wc -l"
done
wait $writer
check_fails "queues=0 is refused" sh -c "echo 0 > $P"
check_match "the writes under changing queues all read back" "^$(md5sum < /tmp/hwqrand | cut -d' ' -f1)" \
	sh -c "dd if=$B/tb0 bs=1M count=16 iflag=direct 2>/dev/null | md5sum"
rm -f /tmp/hwqrand
check "rmmod testblk" rmmod testblk
checks_done nr-hw-queues
