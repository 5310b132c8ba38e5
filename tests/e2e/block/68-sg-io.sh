# SCSI commands from user space on tb0 and its first partition: SG_IO,
# the older send-command record and the command filter (sg_io_e2e).
B=/tmp/bdev
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=64
check "msdos table on tb0 for a partition" sh -c "gzip -dc /lib/block-tables/msdos.img.gz | dd of=$B/tb0 bs=1M 2>/dev/null && blockdev --rereadpt $B/tb0"
check_match "SG_IO on tb0 and tb0p1" "^sg_io_e2e: ok$" \
	/bin/sg_io_e2e $B/tb0 $B/tb0p1 $(blockdev --getsize64 $B/tb0) $(blockdev --getss $B/tb0)
check_match "the older interface is named in the log" "program sg_io_e2e is using a deprecated SCSI ioctl" dmesg
check_match "the partition refusal is logged" "sg_io_e2e: sending ioctl 2285 to a partition!" dmesg
check "rmmod testblk" rmmod testblk
checks_done sg-io
