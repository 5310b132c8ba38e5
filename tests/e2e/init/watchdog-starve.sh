#!/bin/sh
# /init of the starving watchdog boot: starts the IB700 watchdog with a
# 2-second timeout and stops feeding it; the card resets the machine (QEMU
# runs with -no-reboot, so the reset ends it). "wdt_feed: survived" would
# mean it did not.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t tmpfs tmpfs /tmp
mknod /tmp/watchdog c 10 130
echo "E2E: watchdog starve start"
/bin/wdt_feed starve /tmp/watchdog
echo "E2E: end"
while :; do sleep 1000; done
