# Processors leaving and coming back while direct writes run on tb0 with one
# hardware queue per processor: a processor that goes off line drops out of
# every queue's cpu_list and gets its cpuN directory back when it returns,
# no request is lost on the way (every written block reads back). Needs a
# second processor.
B=/tmp/bdev
n_cpus=$(nproc)
if [ "$n_cpus" -ge 2 ]; then
	C=/sys/devices/system/cpu
	# The queues are remapped from a work item once the processor is gone:
	# wait (bounded) until its number has left every cpu_list.
	in_lists() {
		cat /sys/block/tb0/mq/*/cpu_list | tr ',' '\n' | grep -cx " *$1"
	}
	wait_gone() {
		i=0
		while [ "$(in_lists $1)" != 0 ] && [ $i -lt 300 ]; do
			usleep 100000
			i=$((i + 1))
		done
	}
	last=$((n_cpus - 1))
	check "insmod testblk with a queue per processor" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 queues=$n_cpus delay_us=50
	dd if=$B/urandom of=/tmp/hprand bs=1M count=16 2>/dev/null
	check "16 MiB of random data to write" test "$(stat -c %s /tmp/hprand)" = 16777216
	dd if=/tmp/hprand of=$B/tb0 bs=16k oflag=direct 2>/dev/null &
	writer=$!
	for c in $(seq 1 $last) 1; do
		check "cpu$c off line under I/O" sh -c "echo 0 > $C/cpu$c/online"
		wait_gone $c
		check_match "cpu$c is in no queue's cpu_list" "^0$" \
			sh -c "cat /sys/block/tb0/mq/*/cpu_list | tr ',' '\n' | grep -cx ' *$c'"
		check_fails "cpu$c has no directory under any queue" sh -c "ls -d /sys/block/tb0/mq/*/cpu$c"
		check "cpu$c back on line" sh -c "echo 1 > $C/cpu$c/online"
		check_match "cpu$c is in exactly one queue's cpu_list" "^1$" \
			sh -c "cat /sys/block/tb0/mq/*/cpu_list | tr ',' '\n' | grep -cx ' *$c'"
		check_match "cpu$c has one directory again" "^1$" sh -c "ls -d /sys/block/tb0/mq/*/cpu$c | wc -l"
	done
	wait $writer
	check_match "every processor is under one queue" "^$n_cpus$" sh -c "ls -d /sys/block/tb0/mq/[0-9]*/cpu[0-9]* | wc -l"
	check_match "the writes across the processor changes all read back" "^$(md5sum < /tmp/hprand | cut -d' ' -f1)" \
		sh -c "dd if=$B/tb0 bs=1M count=16 iflag=direct 2>/dev/null | md5sum"
	rm -f /tmp/hprand
	check "rmmod testblk" rmmod testblk
fi
checks_done mq-hotplug
