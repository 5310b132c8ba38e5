#!/bin/sh
# /init of the end-to-end boots: reports what the kernel handed over, then
# runs every check script in /etc/e2e.d (other archives or cases add them)
# in name order, and ends with "E2E: end", the line the harness stops at.
echo "E2E: init ran as pid $$ from $0"
echo "E2E: args [$*]"
echo "E2E: env HOME=$HOME TERM=$TERM e2evar=$e2evar"
[ -c /dev/console ] && echo "E2E: console node from the built-in archive"
[ -d /root ] && echo "E2E: root directory from the built-in archive"
echo "E2E: shell arithmetic $((6 * 7))"
for f in /etc/e2e.d/*.sh; do
	[ -r "$f" ] && . "$f"
done
echo "E2E: end"
while :; do sleep 1000; done
