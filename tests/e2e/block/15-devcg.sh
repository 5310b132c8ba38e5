# The devices controller on block devices: a cgroup denied reading tb1
# cannot read it, while it may still write it and read tb0, and other
# cgroups still read it.
V=/tmp/devcg
mkdir -p $V
check "mount the devices hierarchy" mount -t cgroup -o devices none $V
check "mkdir b" mkdir $V/b
MAJ=$(cut -d: -f1 /sys/block/tb1/dev)
MIN=$(cut -d: -f2 /sys/block/tb1/dev)
check "deny reading tb1" sh -c "echo 'b $MAJ:$MIN r' > $V/b/devices.deny"
check_match "b: reading tb1 refused" "can't open '$B/tb1': Operation not permitted" \
	sh -c "echo \$\$ > $V/b/tasks && dd if=$B/tb1 of=/tmp/dd.out bs=512 count=1"
check_match "b: tb0 still reads" "^1\+0 records in$" \
	sh -c "echo \$\$ > $V/b/tasks && dd if=$B/tb0 of=/tmp/dd.out bs=512 count=1"
check_match "b: tb1 still opens for writing" "^1\+0 records out$" \
	sh -c "echo \$\$ > $V/b/tasks && head -c 512 /tmp/dd.out | dd of=$B/tb1 bs=512 count=1 conv=notrunc"
check_match "the root cgroup still reads tb1" "^1\+0 records in$" dd if=$B/tb1 of=/tmp/dd.out bs=512 count=1
check "rmdir b" rmdir $V/b
for i in $(seq 1 50); do
	grep -q "^devices	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount devices" umount $V
rm -f /tmp/dd.out
checks_done devcg
