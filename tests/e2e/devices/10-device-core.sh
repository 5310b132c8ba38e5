# Device objects seen from user space: the /sys/devices and /sys/dev
# trees, the uevent file of a device, the sequence number, and the
# uevent helper program run for every event.
check_match "devices top level" "^virtual$" ls /sys/devices
check "block numbers directory" test -d /sys/dev/block
check "char numbers directory" test -d /sys/dev/char

# Every /sys/dev link leads to a device whose "dev" file names the same number.
for l in /sys/dev/char/* /sys/dev/block/*; do
	[ -e "$l" ] || continue
	n=${l##*/}
	check_match "number file behind $l" "^$n\$" cat "$l/dev"
	check_match "uevent of $l names its numbers" "^MAJOR=${n%%:*}\$" cat "$l/uevent"
done

wq=/sys/devices/virtual/workqueue/writeback
check "device uevent file" test -f $wq/uevent
check "device subsystem link" test -L $wq/subsystem

# Writing an action to the uevent file sends one event; an unknown word none.
s0=$(cat /sys/kernel/uevent_seqnum)
check "uevent file takes an action" sh -c "echo change > $wq/uevent"
s1=$(cat /sys/kernel/uevent_seqnum)
check "one event per action written" test "$s1" -eq $((s0 + 1))
check "unknown action still accepted" sh -c "echo bogus > $wq/uevent"
check "unknown action sends nothing" test "$(cat /sys/kernel/uevent_seqnum)" -eq "$s1"

# The helper program gets the subsystem and the event's variables.
cat > /tmp/uevent-helper <<'HELPER'
#!/bin/sh
echo "$1 $ACTION $DEVPATH $SEQNUM" >> /tmp/uevents
HELPER
chmod 755 /tmp/uevent-helper
echo /tmp/uevent-helper > /proc/sys/kernel/hotplug
check_match "helper shown in sysfs" "^/tmp/uevent-helper$" cat /sys/kernel/uevent_helper
echo add > $wq/uevent
s2=$(cat /sys/kernel/uevent_seqnum)
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ -s /tmp/uevents ] && break
	sleep 0.2
done
check_match "helper ran for the event" \
	"^workqueue add /devices/virtual/workqueue/writeback $s2\$" cat /tmp/uevents
echo > /sys/kernel/uevent_helper
check_match "helper switched off" "^$" cat /proc/sys/kernel/hotplug
checks_done device-core
