# tracefs at /sys/kernel/tracing: user space makes and removes trace
# instances in "instances" only; ramfs mounts anywhere as its own instance.
T=/sys/kernel/tracing
check "instances directory" test -d $T/instances
check "mkdir an instance" mkdir $T/instances/e2e
check "instance has its trace file" test -f $T/instances/e2e/trace
check_fails "mkdir outside instances" mkdir $T/not_here
check_fails "mkdir an instance twice" mkdir $T/instances/e2e
check "rmdir an instance" rmdir $T/instances/e2e
check_fails "instance gone" test -e $T/instances/e2e
check "remount with a mode" mount -o remount,mode=755 $T
check_match "mode shown" "^tracefs $T tracefs .*mode=755" cat /proc/mounts

mkdir -p /mnt/ram1 /mnt/ram2
check "mount ramfs" mount -t ramfs -o mode=1777 ramfs /mnt/ram1
check "mount ramfs again" mount -t ramfs ramfs /mnt/ram2
check_match "ramfs root mode" "^drwxrwxrwt" ls -ld /mnt/ram1
check "ramfs write" sh -c 'echo hello > /mnt/ram1/f'
check_match "ramfs read" "^hello$" cat /mnt/ram1/f
check_fails "ramfs instances are separate" test -e /mnt/ram2/f
check "ramfs symlink" ln -s f /mnt/ram1/l
check_match "ramfs read through link" "^hello$" cat /mnt/ram1/l
check "ramfs unmount" umount /mnt/ram1
check "ramfs unmount again" umount /mnt/ram2
checks_done tracefs
