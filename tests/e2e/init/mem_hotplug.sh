#!/bin/sh
# /init of the memory hot-plug boot (tests/e2e/mem_hotplug.py): at
# "hotplug: ready" the host plugs a 128 MiB memory module into QEMU at
# 4 GiB; no firmware announces it, so it is probed through
# /sys/devices/system/memory/probe, put on line into the movable zone,
# filled with tmpfs pages and taken off line again: the pages move out of
# it with their contents.
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs -o size=400m tmpfs /tmp
mkdir -p /dev
mount -t devtmpfs devtmpfs /dev 2>/dev/null

M=/sys/devices/system/memory
B=$M/memory32
ok() { echo "E2E: $1 ok"; }
bad() { echo "E2E FAIL: $1"; }
memtotal() { awk '/^MemTotal:/ { print $2 }' /proc/meminfo; }
# Free pages of the movable zone (none: 0).
movable_free() {
	awk '/^Node .* zone +Movable/ { z = 1; next } /^Node / { z = 0 } z && /pages free/ { print $3; exit }' /proc/zoneinfo
}

total0=$(memtotal)
echo "hotplug: ready"
sleep 5

if echo 0x100001000 > $M/probe 2>/dev/null; then bad "misaligned probe accepted"; else ok "misaligned probe refused"; fi
if echo 0x100000000 > $M/probe && [ -d $B ]; then ok "probe"; else bad "probe"; fi
if echo 0x100000000 > $M/probe 2>/dev/null; then bad "second probe accepted"; else ok "second probe refused"; fi
state=$(cat $B/state)
[ "$state" = offline ] && [ "$(memtotal)" = "$total0" ] && ok "added offline" || bad "added offline: $state $(memtotal)"
echo "hotplug: zones $(cat $B/valid_zones)"

if echo online_movable > $B/state && [ "$(cat $B/state)" = online ]; then ok "online"; else bad "online"; fi
total1=$(memtotal)
[ "$total1" = $((total0 + 131072)) ] && ok "memtotal grew" || bad "memtotal $total0 -> $total1"
free_before=$(movable_free)
echo "hotplug: movable free $free_before"

dd if=/dev/urandom of=/tmp/f bs=1M count=96 2>/dev/null
size=$(wc -c < /tmp/f)
[ "$size" = 100663296 ] || bad "fill: $size bytes"
sum1=$(md5sum /tmp/f | cut -d' ' -f1)
free_filled=$(movable_free)
echo "hotplug: movable free after filling $free_filled"
[ "$free_filled" -lt $((free_before - 16384)) ] && ok "pages in the block" || bad "pages in the block: $free_before -> $free_filled"

if echo offline > $B/state && [ "$(cat $B/state)" = offline ]; then ok "offline"; else bad "offline: $(cat $B/state)"; fi
sum2=$(md5sum /tmp/f | cut -d' ' -f1)
[ "$sum1" = "$sum2" ] && ok "contents kept" || bad "contents $sum1 -> $sum2"
[ "$(memtotal)" = "$total0" ] && ok "memtotal back" || bad "memtotal back: $(memtotal)"

# Twice more round: the block comes back and goes again.
if echo online > $B/state && echo offline > $B/state; then ok "again"; else bad "again"; fi
rm -f /tmp/f
echo "E2E: end"
while :; do sleep 1000; done
