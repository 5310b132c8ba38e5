#!/bin/sh
# /init of the serial traffic boots (tests/e2e/serial_io.py): runs serial_io
# on ttyS1 in the mode the kernel command line names
# ("serial_io=tx|rx,BYTES,PAUSE_MS"), then ends with "E2E: end".
mkdir -p /proc /dev
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev 2>/dev/null
[ -c /dev/ttyS1 ] || mknod /dev/ttyS1 c 4 65
set -- $(tr ' ' '\n' < /proc/cmdline | sed -n 's/^serial_io=//p' | tr ',' ' ')
mode=$1 bytes=$2 pause=$3
if [ "$mode" = tx ]; then
	/bin/serial_io tx /dev/ttyS1 "$bytes"
else
	/bin/serial_io rx /dev/ttyS1 "$bytes" "$pause"
fi
echo "E2E: end"
while :; do sleep 1000; done
