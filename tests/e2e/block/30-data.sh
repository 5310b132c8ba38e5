# Data through a partition's node: 32 MiB of random bytes written and read
# back through the page cache, again after dropping the caches, and with
# O_DIRECT both ways, each time with the same md5; misaligned direct I/O is
# refused with -EINVAL; merged writes show in the disk's statistics;
# asynchronous direct requests complete once each.
B=/tmp/bdev
T=/lib/block-tables
check "msdos table on tb1" sh -c "gzip -dc $T/msdos.img.gz | dd of=$B/tb1 bs=1M 2>/dev/null && blockdev --rereadpt $B/tb1"
check "tb1p1 appears" test -b $B/tb1p1
dd if=$B/urandom of=/tmp/rand bs=1M count=32 2>/dev/null
want=$(md5sum < /tmp/rand | cut -d' ' -f1)
md5_of() { dd if=$B/tb1p1 bs=1M count=32 "$@" 2>/dev/null | md5sum | cut -d' ' -f1; }
merges_before=$(awk '{print $6}' /sys/block/tb1/stat)
check "buffered write of 32 MiB" dd if=/tmp/rand of=$B/tb1p1 bs=1M count=32
check_match "buffered read gives the same md5" "^$want$" md5_of
check "sync" sync
check "drop caches" sh -c "echo 3 > /proc/sys/vm/drop_caches"
check_match "read after drop_caches gives the same md5" "^$want$" md5_of
merges_after=$(awk '{print $6}' /sys/block/tb1/stat)
check "buffered writes were merged (/sys/block/tb1/stat)" test "$merges_after" -gt "$merges_before"
check_match "the partition counts its own writes" "^ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[1-9][0-9]* " cat /sys/block/tb1/tb1p1/stat
check "zero the partition directly" dd if=$B/zero of=$B/tb1p1 bs=1M count=32 oflag=direct
check_match "zeroed directly" "^$(dd if=$B/zero bs=1M count=32 2>/dev/null | md5sum | cut -d' ' -f1)$" md5_of iflag=direct
check "direct write of 32 MiB" dd if=/tmp/rand of=$B/tb1p1 bs=1M count=32 oflag=direct
check_match "direct read gives the same md5" "^$want$" md5_of iflag=direct
check_match "buffered read of the direct write" "^$want$" md5_of
rm -f /tmp/rand
# sync writes a block device's cached pages while it stays open.
writes() { awk '{print $5}' /sys/block/tb1/tb1p2/stat; }
exec 4<> $B/tb1p2
w0=$(writes)
check "write 64 KiB to tb1p2, kept open" dd if=$B/urandom of=$B/tb1p2 bs=4096 count=16 conv=notrunc
w1=$(writes)
check "the data waits in the cache" test "$w1" -eq "$w0"
check "sync" sync
check "sync wrote it" test "$(writes)" -gt "$w1"
exec 4>&-
check_match "misaligned direct I/O is -EINVAL" "^blkdev_direct_e2e: ok$" \
	/bin/blkdev_direct_e2e $B/tb1p2 $(blockdev --getsize64 $B/tb1p2)
# Storage reads in /proc/PID/io: a shell's own read of the disk counts, a
# child it starts counts from zero, and a reaped child's direct reads join
# the shell's whole-process counters.
io_own_and_child() {
	sh -c 'echo 3 > /proc/sys/vm/drop_caches; read -r x < $0
		own=$(sed -n "s/^read_bytes: //p" /proc/$$/io)
		echo "own $own child $(sed -n "s/^read_bytes: //p" /proc/self/io)"' $B/tb1p2
}
check_match "a shell's own disk read counts, its new child starts at 0" "^own [1-9][0-9]* child 0$" io_own_and_child
io_of_reaped_child() {
	sh -c 'dd if=$0 of=/dev/null bs=1M count=4 iflag=direct 2>/dev/null
		n=$(sed -n "s/^read_bytes: //p" /proc/$$/io)
		[ "$n" -ge 4194304 ] && echo counted || echo "read_bytes $n"' $B/tb1p1
}
check_match "a reaped child's 4 MiB of direct reads count for its parent" "^counted$" io_of_reaped_child
# Asynchronous direct I/O: a batch of writes and one of reads, each request one event with its full length.
check_match "asynchronous direct I/O completes each request once" "^blkdev_aio_e2e: ok$" /bin/blkdev_aio_e2e $B/tb1p1
checks_done data
