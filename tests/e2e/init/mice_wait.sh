#!/bin/sh
# /init of the mouse-motion boot: waits until the PS/2 mouse has its node,
# then reads /dev/input/mice and /dev/input/mouse0 while the host moves and
# clicks QEMU's mouse (tests/e2e/mice_monitor.py answers "mice: ready").
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
for i in $(seq 1 100); do
	grep -q "mouse0" /proc/bus/input/devices 2>/dev/null && break
	sleep 0.1
done
if mice_read wait /tmp/dev/input 0; then
	echo "E2E: mice ok"
else
	echo "E2E FAIL: mice"
fi
echo "E2E: end"
while :; do sleep 1000; done
