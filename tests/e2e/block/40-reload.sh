# An open partition keeps testblk loaded and the table in place; removing
# testblk takes its disks, partitions and nodes away; loaded again
# with 4096-byte sectors, two hardware queues four requests deep and a
# completion delay, data still comes back intact while requests wait for
# tags and complete from another thread, and direct I/O must be aligned to
# 4096 bytes.
B=/tmp/bdev
# An open partition pins the driver and its disk's table.
exec 3< $B/tb1p1
check_fails "rmmod while tb1p1 is open" rmmod testblk
check_fails "rereading tb1 while tb1p1 is open" blockdev --rereadpt $B/tb1
check "tb1p1 still reads" dd if=$B/tb1p1 of=/dev/null bs=4096 count=1
exec 3<&-
check "rmmod testblk" rmmod testblk
check_fails "no tb disk in /proc/partitions" grep -q tb /proc/partitions
# Without any disk left the file has not even its heading.
if [ -z "$(ls /sys/block)" ]; then
	check_match "/proc/partitions empty without disks" "^0$" sh -c "wc -c < /proc/partitions"
fi
check_fails "no tb0 in /sys/block" test -e /sys/block/tb0
check_fails "no tb1p1 node" test -e $B/tb1p1
check_fails "no testblk major" grep -q testblk /proc/devices
check_fails "insmod with a bad sector size" insmod /lib/modules/testblk.ko sector_size=3000
check "insmod testblk again" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=8 sector_size=4096 queues=2 queue_depth=4 delay_us=200
check_match "4096-byte logical blocks" "^4096$" cat /sys/block/tb0/queue/logical_block_size
check_match "blockdev --getss" "^4096$" blockdev --getss $B/tb0
# Two queues over four processors without siblings: each serves one half.
if [ "$(nproc)" = 4 ]; then
	check_match "mq/0 serves processors 0 and 1" "^0, 1$" cat /sys/block/tb0/mq/0/cpu_list
	check_match "mq/1 serves processors 2 and 3" "^2, 3$" cat /sys/block/tb0/mq/1/cpu_list
	check "mq/1 has cpu3" test -d /sys/block/tb0/mq/1/cpu3
fi
dd if=$B/urandom of=/tmp/rand8 bs=1M count=8 2>/dev/null
want=$(md5sum < /tmp/rand8 | cut -d' ' -f1)
check "buffered write through the delayed disk" dd if=/tmp/rand8 of=$B/tb0 bs=64k
check "drop caches" sh -c "echo 3 > /proc/sys/vm/drop_caches"
check_match "read back intact" "^$want$" sh -c "dd if=$B/tb0 bs=64k 2>/dev/null | md5sum | cut -d' ' -f1"
check_match "direct read intact" "^$want$" sh -c "dd if=$B/tb0 bs=64k iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check_match "direct I/O aligned to 4096 bytes, else -EINVAL" "^blkdev_direct_e2e: ok$" \
	/bin/blkdev_direct_e2e $B/tb0 $(blockdev --getsize64 $B/tb0) 4096
rm -f /tmp/rand8
checks_done reload
