# Deep queues and several jobs at once: four jobs on disjoint quarters of
# a disk, jobs of different engines on one disk, random reads and writes
# verified as they go (verify_backlog), on the four-queue disks and then
# on single-queue disks whose two tags make submitters wait, and on two
# queues of one tag each.
V="--verify=md5 --do_verify=1 --verify_fatal=1"
jobs() {
	fio_ok "$1: numjobs=4 on disjoint quarters, iodepth=32" --filename=/dev/tb0 --ioengine=libaio \
		--iodepth=32 --direct=1 --bs=4k --size=16M --offset_increment=16M --numjobs=4 \
		--rw=randwrite $V --name=quarters
	fio_ok "$1: numjobs=4 buffered on disjoint quarters" --filename=/dev/tb1 --ioengine=psync \
		--direct=0 --bs=8k --size=8M --offset_increment=16M --numjobs=4 --rw=write $V --name=bquarters
	fio_ok "$1: three engines on one disk at once" --filename=/dev/tb0 $V --size=8M \
		--name=a --ioengine=libaio --iodepth=32 --direct=1 --bs=4k --rw=randwrite --offset=0 \
		--name=b --ioengine=pvsync2 --direct=1 --bs=64k --rw=write --offset=16M \
		--name=c --ioengine=psync --direct=0 --bs=4k --rw=randwrite --offset=32M
	fio_ok "$1: randrw with verify_backlog" --filename=/dev/tb1 --ioengine=libaio --iodepth=32 \
		--direct=1 --bs=4k --size=16M --rw=randrw --verify=crc32c --verify_backlog=64 \
		--verify_fatal=1 --name=backlog
	fio_ok "$1: randwrite with verify_backlog, iodepth=1" --filename=/dev/tb1 --ioengine=psync \
		--direct=1 --bs=4k --size=4M --rw=randwrite --verify=crc32c --verify_backlog=16 \
		--verify_fatal=1 --name=backlog1
}
jobs "four queues"
tb_load nr_disks=2 size_mb=64 queues=1 queue_depth=2
check_match "tb0 has one hardware queue" "^0$" ls /sys/block/tb0/mq
jobs "one queue, two tags"
# Two queues of one tag each on a slow disk, sixteen jobs moving between
# processors: a job that sleeps for a tag of one queue and wakes on a
# processor of the other must not leave the first queue's sleepers asleep
# with its tag free.
tb_load nr_disks=2 size_mb=64 queues=2 queue_depth=1 delay_us=100
fio_ok "two one-tag queues, 16 jobs" --filename=/dev/tb0 --ioengine=libaio --iodepth=64 --direct=1 \
	--bssplit=4k/70:128k/30 --size=2M --offset_increment=4M --numjobs=16 --rw=randwrite $V --name=moving
checks_done jobs
