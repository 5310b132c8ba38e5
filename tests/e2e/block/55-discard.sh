# Discards on a testblk disk that takes them: the queue's discard files,
# BLKDISCARD (blkdiscard) dropping exactly the range so that it reads back
# as zeros, through the page cache too, ranges refused, a disk without
# discards refusing them, and swapon -d discarding the area at swapon.
B=/tmp/bdev
Q=/sys/block/tb0/queue
check "insmod testblk with discards" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 discard=1 discard_granularity=4096
check_match "discard_granularity" "^4096$" cat $Q/discard_granularity
check_match "discard_max_hw_bytes" "^4294966784$" cat $Q/discard_max_hw_bytes
check_match "discard_max_bytes starts at the hardware's" "^4294966784$" cat $Q/discard_max_bytes
check_match "discard_zeroes_data" "^1$" cat $Q/discard_zeroes_data
check "discard_max_bytes takes whole units" sh -c "echo 8192 > $Q/discard_max_bytes"
check_match "discard_max_bytes reads 8192" "^8192$" cat $Q/discard_max_bytes
for bad in 6144 abc -4096 4294967296; do
	check_fails "discard_max_bytes refuses '$bad'" sh -c "echo '$bad' > $Q/discard_max_bytes"
done
check_match "a refused value changes nothing" "^8192$" cat $Q/discard_max_bytes

dd if=$B/urandom of=/tmp/rand16 bs=1M count=16 2>/dev/null
check "fill the disk" dd if=/tmp/rand16 of=$B/tb0 bs=1M
zero2=$(dd if=$B/zero bs=1M count=2 2>/dev/null | md5sum | cut -d' ' -f1)
head1=$(dd if=/tmp/rand16 bs=1M count=1 2>/dev/null | md5sum | cut -d' ' -f1)
tail13=$(dd if=/tmp/rand16 bs=1M skip=3 2>/dev/null | md5sum | cut -d' ' -f1)
# With discard_max_bytes at 8192 the block layer cuts the range into 256 discards.
check "blkdiscard 2 MiB from 1 MiB" blkdiscard -o 1048576 -l 2097152 $B/tb0
check "discard_max_bytes back to the most" sh -c "echo 4294963200 > $Q/discard_max_bytes"
# Read through the page cache first: it held the written data.
check_match "the range reads as zeros (cached)" "^$zero2$" sh -c "dd if=$B/tb0 bs=1M skip=1 count=2 2>/dev/null | md5sum | cut -d' ' -f1"
check_match "before it is intact" "^$head1$" sh -c "dd if=$B/tb0 bs=1M count=1 2>/dev/null | md5sum | cut -d' ' -f1"
check_match "after it is intact" "^$tail13$" sh -c "dd if=$B/tb0 bs=1M skip=3 2>/dev/null | md5sum | cut -d' ' -f1"
check "drop caches" sh -c "echo 3 > /proc/sys/vm/drop_caches"
check_match "the device holds zeros there" "^$zero2$" sh -c "dd if=$B/tb0 bs=1M skip=1 count=2 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check "a secure discard" blkdiscard -s -o 0 -l 1048576 $B/tb0
check_match "it dropped its range" "^0000000 0000 0000 0000 0000 0000 0000 0000 0000$" sh -c "dd if=$B/tb0 bs=1M count=1 iflag=direct 2>/dev/null | od -x | head -1"
check_fails "a range not in whole sectors" blkdiscard -o 100 -l 512 $B/tb0
check_fails "a length not in whole sectors" blkdiscard -o 0 -l 1000 $B/tb0
check_fails "a range past the end" blkdiscard -o 16773120 -l 8192 $B/tb0
check "a range to the end" blkdiscard -o 16773120 -l 4096 $B/tb0

# swapon -d: the area is discarded at swapon, all but the header page; the
# markers of the log line say what it does.
check "fill the disk again" dd if=/tmp/rand16 of=$B/tb0 bs=1M oflag=direct
check "mkswap" mkswap $B/tb0
check "swapon -d" swapon -d $B/tb0
check_match "both kinds of discard" "Adding 16380k swap on .*tb0.*SSDsc" dmesg
check_match "listed" "tb0 +partition" cat /proc/swaps
zero1=$(dd if=$B/zero bs=1M count=1 2>/dev/null | md5sum | cut -d' ' -f1)
check_match "the area past its header reads as zeros" "^$zero1$" sh -c "dd if=$B/tb0 bs=4096 skip=1 count=256 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check_match "the header stays" "SWAPSPACE2" sh -c "dd if=$B/tb0 bs=4096 count=1 iflag=direct 2>/dev/null | od -c | tr -d ' \n'"
check "swapoff" swapoff $B/tb0
check "swapon -d=once" swapon -d=once $B/tb0
check_match "discard once" "Adding 16380k swap on .*tb0.*SSDs( |$|FS)" dmesg
check "swapoff" swapoff $B/tb0
check "swapon -d=pages" swapon -d=pages $B/tb0
check_match "discard freed pages" "Adding 16380k swap on .*tb0.*SSDc" dmesg
check "swapoff" swapoff $B/tb0
check "rmmod testblk" rmmod testblk

check "insmod testblk without discards" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=4
check_match "no discards: discard_max_bytes 0" "^0$" cat $Q/discard_max_bytes
check_match "no discards: discard_zeroes_data 0" "^0$" cat $Q/discard_zeroes_data
check_fails "blkdiscard is refused" blkdiscard $B/tb0
check "mkswap" mkswap $B/tb0
check "swapon -d still turns swap on" swapon -d $B/tb0
check_fails "without discard markers" sh -c "dmesg | tail -3 | grep -E 'Adding 4092k swap.*SS(D|s|c)'"
check "swapoff" swapoff $B/tb0
check "rmmod testblk" rmmod testblk
rm -f /tmp/rand16
checks_done discard
