#!/bin/sh
# /init of the broadcast machine-check boot on 4 processors with an Intel
# vendor string (tests/e2e/mce_monitor.py --case broadcast): QEMU's "mce -b"
# raises the exception on every processor at once; they meet in the
# rendezvous, the first to arrive grades every processor's worst record and
# the action-optional error on processor 0 is logged without a panic.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
MC=/sys/devices/system/machinecheck/machinecheck0
ok() { echo "E2E: $1 ok"; }
bad() { echo "E2E FAIL: $1"; }

[ "$(cat $MC/monarch_timeout)" = 10000000 ] && ok "monarch timeout" || bad "monarch_timeout $(cat $MC/monarch_timeout)"
[ -d /sys/devices/system/machinecheck/machinecheck3 ] && ok "four devices" || bad "devices: $(ls /sys/devices/system/machinecheck)"
echo "mce: ready broadcast"
sleep 5
mcelog_read read /tmp/dev/mcelog > /tmp/log1
cat /tmp/log1
grep -q "mce: record bank=1 status=bd000000000000c0 addr=7f0000000 misc=86 mcgstatus=7 cpu=0 severity=4 " /tmp/log1 &&
	ok "action-optional record" || bad "action-optional record"
grep -q "mce: records 1 flags 0" /tmp/log1 && ok "one record" || bad "record count"
total=$(awk '/MCE:/ {s = 0; for (i = 2; i <= 5; i++) s += $i; print s}' /proc/interrupts)
[ "$total" = 4 ] && ok "every processor took it" || bad "exceptions $total"
echo "E2E: end"
while :; do sleep 1000; done
