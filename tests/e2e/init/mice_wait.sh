#!/bin/sh
# /init of the mouse-motion boot: waits until the PS/2 mouse has its node,
# then reads /dev/input/mice and /dev/input/mouse0 while the host moves and
# clicks QEMU's mouse (tests/e2e/mice_monitor.py answers "mice: ready"); then
# with mouse-button emulation on, the host's right Control key is read as
# the middle button (the driver answers "mice: button ready").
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
# Mouse-button emulation: the right Control key becomes the middle button.
echo 1 > /proc/sys/dev/mac_hid/mouse_button_emulation
if mice_read button /tmp/dev/input 4; then
	echo "E2E: emulated button ok"
else
	echo "E2E FAIL: emulated button"
fi
echo 0 > /proc/sys/dev/mac_hid/mouse_button_emulation
echo "E2E: end"
while :; do sleep 1000; done
