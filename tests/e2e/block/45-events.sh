# Removable-media events on a testblk disk loaded with events=1: the event
# files and the polling interval, and a media change found by polling and
# announced with one "change" uevent however often it is seen again.
B=/tmp/bdev
E=/sys/block/tb0
check "rmmod testblk" rmmod testblk
check "insmod with media-change events" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=8 events=1
check_match "events lists media_change" "^media_change$" cat $E/events
check_match "events_async is empty, not even a newline" "^0$" sh -c "wc -c < $E/events_async"
check_match "the default interval" "^-1$" cat $E/events_poll_msecs
check_fails "an interval of -2 is refused" sh -c "echo -2 > $E/events_poll_msecs"
check_match "and leaves the interval" "^-1$" cat $E/events_poll_msecs
cat > /tmp/uevent-disk <<'LOG'
#!/bin/sh
[ "$DEVNAME" = tb0 ] && echo "$ACTION $DISK_MEDIA_CHANGE" >> /tmp/disk-uevents
LOG
chmod 755 /tmp/uevent-disk
rm -f /tmp/disk-uevents
uevent /tmp/uevent-disk &
listener=$!
for i in $(seq 1 20); do
	grep -q '^[0-9a-f]* *15 *[0-9]* *00000001' /proc/net/netlink && break
	sleep 0.1
done
check "poll every 50 ms" sh -c "echo 50 > $E/events_poll_msecs"
check_match "the interval reads back" "^50$" cat $E/events_poll_msecs
echo 1 > /sys/module/testblk/parameters/media_change
for i in $(seq 1 300); do
	[ -s /tmp/disk-uevents ] && break
	sleep 0.1
done
# A few more polls see the same pending change: it is announced once.
sleep 0.5
check_match "one change event for the new medium" "^change 1$" cat /tmp/disk-uevents
check_match "only one" "^1$" sh -c "wc -l < /tmp/disk-uevents"
check "polling stops with 0" sh -c "echo 0 > $E/events_poll_msecs"
check "back to the default" sh -c "echo -1 > $E/events_poll_msecs"
kill $listener
rm -f /tmp/uevent-disk /tmp/disk-uevents
# Unpolled, a change is found by the next open, which has the driver look
# at the new medium; an open without a change does not.
seen() { dmesg | grep -c 'testblk: tb0: new medium'; }
n0=$(seen)
echo 1 > /sys/module/testblk/parameters/media_change
dd if=$B/tb0 of=/dev/null bs=512 count=1 2>/dev/null
n1=$(seen)
dd if=$B/tb0 of=/dev/null bs=512 count=1 2>/dev/null
n2=$(seen)
check "the open after a change looks at the new medium" test "$n1" -gt "$n0"
check "an open without a change does not" test "$n2" -eq "$n1"
check "rmmod testblk" rmmod testblk
check "insmod testblk as before" insmod /lib/modules/testblk.ko nr_disks=2 size_mb=64
checks_done events
