# SCSI commands through tb0's bsg node: the node and its links, version-4
# headers by SG_IO and by write and read (bsg_e2e), and an open node that
# outlives its disk.
B=/tmp/bdev
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=64
check_match "the driver is named in the log" "Block layer SCSI generic \(bsg\) driver version 0.4 loaded \(major [0-9]+\)" dmesg
check "/dev/bsg/tb0 is a character node" test -c $B/bsg/tb0
check_match "its number is the class device's" "^$(cat /sys/class/bsg/tb0/dev)$" \
	sh -c "printf '%d:%d\n' 0x\$(stat -c %t $B/bsg/tb0) 0x\$(stat -c %T $B/bsg/tb0)"
check "the queue links to it" test -e /sys/block/tb0/queue/bsg/dev
check_match "SG_IO, write and read on the node" "^bsg_e2e: ok$" /bin/bsg_e2e $B/bsg/tb0
# An open node keeps the queue while the disk goes: then its commands find no device.
check "hold the node open across rmmod" sh -c "exec 3<>$B/bsg/tb0; rmmod testblk && ! test -e $B/bsg/tb0 && ! test -e /sys/class/bsg/tb0"
check_fails "testblk is gone" grep -q "^testblk " /proc/modules
checks_done bsg
