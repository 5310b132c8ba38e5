# testblk's two RAM disks: the major in /proc/devices, the disks in
# /proc/partitions and /sys/block with their attributes and queue files,
# and block nodes in devtmpfs.
mkdir -p /tmp/bdev
mount -t devtmpfs devtmpfs /tmp/bdev
B=/tmp/bdev
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=2 size_mb=64
check_match "/proc/devices names the major" "^ *[0-9]+ testblk$" cat /proc/devices
for d in tb0 tb1; do
	check_match "/proc/partitions lists $d" "^ +[0-9]+ +[0-9]+ +65536 $d$" cat /proc/partitions
	check_match "/sys/block/$d/size" "^131072$" cat /sys/block/$d/size
	check_match "/sys/block/$d/range" "^16$" cat /sys/block/$d/range
	check_match "/sys/block/$d/ro" "^0$" cat /sys/block/$d/ro
	check_match "/sys/block/$d/queue/logical_block_size" "^512$" cat /sys/block/$d/queue/logical_block_size
	check_match "/sys/block/$d/queue/rotational" "^0$" cat /sys/block/$d/queue/rotational
	check_match "/sys/block/$d/queue/scheduler: none on the multi-queue path" "^none$" cat /sys/block/$d/queue/scheduler
	check_match "/sys/block/$d/queue/max_hw_sectors_kb" "^1024$" cat /sys/block/$d/queue/max_hw_sectors_kb
	check_match "/sys/block/$d/stat has 11 fields" "^( +[0-9]+){11}$" cat /sys/block/$d/stat
	check "$d is a block node" test -b $B/$d
	check_match "$d's node has the disk's number" "^$(cat /sys/block/$d/dev)$" \
		sh -c "printf '%d:%d\n' 0x\$(stat -c %t $B/$d) 0x\$(stat -c %T $B/$d)"
done
# testblk keeps no bad-block list: the file shows an empty line and refuses additions.
check_match "/sys/block/tb0/badblocks is an empty line" "^$" cat /sys/block/tb0/badblocks
check_fails "a disk without a list refuses a bad block" sh -c "echo '100 8' > /sys/block/tb0/badblocks"
check "max_sectors_kb takes 64" sh -c "echo 64 > /sys/block/tb1/queue/max_sectors_kb"
check_match "max_sectors_kb reads 64" "^64$" cat /sys/block/tb1/queue/max_sectors_kb
check_fails "max_sectors_kb refuses more than the hardware's" sh -c "echo 2048 > /sys/block/tb1/queue/max_sectors_kb"
check "max_sectors_kb back to 1024" sh -c "echo 1024 > /sys/block/tb1/queue/max_sectors_kb"
check_match "/proc/diskstats has tb1" "^ +[0-9]+ +[0-9]+ tb1( [0-9]+){11}$" cat /proc/diskstats
check_match "blockdev --getsize64" "^67108864$" blockdev --getsize64 $B/tb0
check_match "blockdev --getss" "^512$" blockdev --getss $B/tb0
check_match "a fresh disk reads as zeroes" "^0+ +\\*?$|^0000000" sh -c "dd if=$B/tb1 bs=4096 count=16 2>/dev/null | od -An -tx1 | sort -u | head -1 | tr -d ' '"
checks_done disks
