# Block-device ioctls of a 32-bit program: widths of the answers, the
# 32-bit command numbers, pointers widened for zero-out and set-block-size,
# a packet command's record rebuilt for the driver and its results returned.
B=/tmp/bdev
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=64
check_match "a 32-bit program's block ioctls" "^blkdev_compat_m32: ok$" /bin/blkdev_compat_m32 $B/tb0
check "rmmod testblk" rmmod testblk
checks_done compat-ioctl
