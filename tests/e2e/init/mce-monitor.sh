#!/bin/sh
# /init of the machine-check boot (tests/e2e/mce_monitor.py injects errors
# through QEMU's monitor when this script prints its markers):
# 1. a corrected error in bank 1, found by the poller (interval 1 second):
#    the record reads back from /dev/mcelog and the poll count rises;
# 2. an uncorrected error without a restart IP while a program spins in user
#    mode: that program dies of SIGBUS, the system goes on;
# 3. a fatal (processor context corrupt) error: the machine panics.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
MC=/sys/devices/system/machinecheck/machinecheck0
ok() { echo "E2E: $1 ok"; }
bad() { echo "E2E FAIL: $1"; }

[ -e /tmp/dev/mcelog ] && ok "device node" || bad "no /dev/mcelog"
[ "$(cat $MC/check_interval)" = 300 ] && ok "default interval" || bad "check_interval $(cat $MC/check_interval)"
[ "$(cat $MC/tolerant)" = 1 ] && ok "tolerant" || bad "tolerant $(cat $MC/tolerant)"
[ -e $MC/bank9 ] && [ ! -e $MC/bank10 ] && ok "bank files" || bad "bank files: $(ls $MC)"
[ "$(cat $MC/bank1)" = ffffffffffffffff ] && ok "bank1 control" || bad "bank1 $(cat $MC/bank1)"
printf '/sbin/x\n' > $MC/trigger
[ "$(cat $MC/trigger)" = /sbin/x ] && ok "trigger" || bad "trigger $(cat $MC/trigger)"
printf '\n' > $MC/trigger
echo 1 > $MC/check_interval
polls0=$(awk '/MCP:/ {print $2}' /proc/interrupts)

echo "mce: ready corrected"
sleep 4
mcelog_read read /tmp/dev/mcelog > /tmp/log1
cat /tmp/log1
grep -q "mce: record bank=1 status=9c0000000000009f addr=1234000 misc=86 " /tmp/log1 &&
	ok "corrected record" || bad "corrected record"
grep -q "mce: records 1 flags 0" /tmp/log1 && ok "one record" || bad "record count"
polls1=$(awk '/MCP:/ {print $2}' /proc/interrupts)
[ "$polls1" -gt "$polls0" ] && ok "polls counted" || bad "polls $polls0 -> $polls1"
dmesg | grep -q "Machine check events logged" && ok "notice" || bad "no notice"
mcelog_read read /tmp/dev/mcelog | grep -q "mce: records 0 flags 0" && ok "log emptied" || bad "log not emptied"

mcelog_read spin 30
st=$?
[ $st = 135 ] && ok "sigbus" || bad "spinner exit $st"
mcelog_read read /tmp/dev/mcelog > /tmp/log2
cat /tmp/log2
grep -q "mce: record bank=1 status=b100000000000000 " /tmp/log2 && ok "uncorrected record" ||
	bad "uncorrected record"
exc=$(awk '/MCE:/ {print $2}' /proc/interrupts)
[ "$exc" = 1 ] && ok "exception counted" || bad "exceptions $exc"

echo "E2E: before fatal"
echo "mce: ready fatal"
sleep 30
echo "E2E FAIL: still running after the fatal error"
echo "E2E: end"
while :; do sleep 1000; done
