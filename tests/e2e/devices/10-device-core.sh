# Device objects seen from user space: the /sys/devices and /sys/dev
# trees, the uevent file of a device, the sequence number, and the event
# as a listener on the uevent netlink socket gets it.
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

# A listener on the uevent netlink socket (busybox uevent, which runs a
# program with each event's variables) gets the event.
cat > /tmp/uevent-log <<'LOG'
#!/bin/sh
echo "$SUBSYSTEM $ACTION $DEVPATH $SEQNUM" >> /tmp/uevents
LOG
chmod 755 /tmp/uevent-log
uevent /tmp/uevent-log &
listener=$!
# Bound once /proc/net/netlink shows a protocol-15 socket in group 1.
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
	grep -q '^[0-9a-f]* *15 *[0-9]* *00000001' /proc/net/netlink && break
	sleep 0.1
done
echo add > $wq/uevent
s2=$(cat /sys/kernel/uevent_seqnum)
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ -s /tmp/uevents ] && break
	sleep 0.2
done
check_match "listener got the event" \
	"^workqueue add /devices/virtual/workqueue/writeback $s2\$" cat /tmp/uevents
kill $listener
checks_done device-core
