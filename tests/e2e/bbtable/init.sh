#!/bin/sh
# /init of the busybox table boot (tests/e2e/bbtable.py): runs the table of
# everyday commands (table.sh) in a fresh tmpfs and writes what it prints to
# the second serial port, which the host compares with the same table run on
# the build machine. Progress and the kernel's messages stay on the console.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
[ -c /dev/ttyS1 ] || mknod /dev/ttyS1 c 4 65
stty -F /dev/ttyS1 raw -echo
hostname varno-bbtable
mkdir /tmp/bbt
# "bbt_cases=a,b" on the command line runs only those cases.
cases=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^bbt_cases=//p' | tr ',' ' ')
echo "E2E: table start"
env -i PATH=$PATH HOME=/ BBT_CASES="$cases" sh /etc/bbtable/table.sh /tmp/bbt > /dev/ttyS1
echo "E2E: table status $?"
echo "E2E: end"
while :; do sleep 1000; done
