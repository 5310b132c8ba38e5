# The "gpt" boot option: a GUID table whose primary header has a wrong CRC
# is read from its good alternate header at the disk's last block, with the
# warning, and a GUID table without its protective MBR is still found.
mkdir -p /tmp/bdev
mount -t devtmpfs devtmpfs /tmp/bdev
B=/tmp/bdev
T=/lib/block-tables
parts() {
	for p in /sys/block/tb0/tb0*; do
		[ -e "$p/partition" ] && echo "$(basename $p):$(cat $p/start):$(cat $p/size)"
	done | sort -t p -k2 -n | tr '\n' ' '
}
GOOD="^tb0p1:2048:32768 tb0p2:34816:16384 tb0p3:51200:79839 $"
check_match "the option is on the command line" "(^| )gpt( |$)" cat /proc/cmdline
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=64
check "gpt with a bad primary header reread" sh -c "gzip -dc $T/gpt-badprimary.img.gz | dd of=$B/tb0 bs=1M 2>/dev/null && blockdev --rereadpt $B/tb0"
check_match "bad primary: the alternate's three partitions" "$GOOD" parts
check_match "bad primary: the warning" "Primary GPT is invalid, using alternate GPT\\." dmesg
check_match "bad primary: the names come from the alternate's entries" "^PARTNAME=gamma$" cat /sys/block/tb0/tb0p3/uevent

check "a good gpt" sh -c "gzip -dc $T/gpt.img.gz | dd of=$B/tb0 bs=1M 2>/dev/null"
check "its protective MBR wiped" dd if=$B/zero of=$B/tb0 bs=512 count=1 conv=notrunc
check "reread" blockdev --rereadpt $B/tb0
check_match "without a protective MBR the table is still found" "$GOOD" parts
check "rmmod testblk" rmmod testblk
checks_done gpt-forced
