#!/bin/sh
# /init of the boot with a node that has nothing at boot
# (tests/e2e/mem_hotplug_node.cmake): the firmware gives node 1 too little
# memory for node data and no processors, so it is not on line. At
# "hotplug: ready" the host plugs a 128 MiB memory module of that node in at
# 4 GiB; the probe adds it to node 1, which comes on line with its node
# device; the block goes on line into the node, off line and on line again,
# and filling memory spills into it.
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
mount -t tmpfs -o size=2g tmpfs /tmp
mkdir -p /dev
mount -t devtmpfs devtmpfs /dev 2>/dev/null

M=/sys/devices/system/memory
N=/sys/devices/system/node
B=$M/memory32
ok() { echo "E2E: $1 ok"; }
bad() { echo "E2E FAIL: $1"; }
memtotal() { awk '/^MemTotal:/ { print $2 }' /proc/meminfo; }
# MemTotal and MemFree of node 1 in kB (none: empty).
node1_total() { awk '/MemTotal:/ { print $4 }' $N/node1/meminfo 2>/dev/null; }
node1_free() { awk '/MemFree:/ { print $4 }' $N/node1/meminfo 2>/dev/null; }
memfree() { awk '/^MemFree:/ { print $2 }' /proc/meminfo; }

[ ! -d $N/node1 ] && [ "$(cat $N/online)" = 0 ] && ok "no node 1 at boot" ||
	bad "node 1 at boot: $(cat $N/online)"
total0=$(memtotal)
echo "hotplug: ready"
sleep 5

if echo 0x100000000 > $M/probe && [ -d $B ]; then ok "probe"; else bad "probe"; fi
[ -d $N/node1 ] && [ "$(cat $N/online)" = 0-1 ] && ok "node 1 on line" ||
	bad "node 1 on line: $(cat $N/online)"
[ -e $N/node1/memory32 ] && ok "block in node 1" || bad "block in node 1"
[ "$(cat $B/state)" = offline ] && [ "$(memtotal)" = "$total0" ] && ok "added offline" ||
	bad "added offline: $(cat $B/state) $(memtotal)"

if echo online > $B/state && [ "$(cat $B/state)" = online ]; then ok "online"; else bad "online"; fi
[ "$(memtotal)" = $((total0 + 131072)) ] && ok "memtotal grew" || bad "memtotal $total0 -> $(memtotal)"
[ "$(node1_total)" = 131072 ] && ok "node 1 has the memory" || bad "node 1 memory: $(node1_total)"
echo "hotplug: has_normal_memory $(cat $N/has_normal_memory)"

if echo offline > $B/state && [ "$(cat $B/state)" = offline ]; then ok "offline"; else bad "offline: $(cat $B/state)"; fi
[ "$(memtotal)" = "$total0" ] && [ "$(node1_total)" = 0 ] && ok "memtotal back" ||
	bad "memtotal back: $(memtotal) node 1 $(node1_total)"
if echo online > $B/state && [ "$(node1_total)" = 131072 ]; then ok "again"; else bad "again"; fi

# Last, as kernel pages may spill into node 1 too and keep the block on line.
# Filling all but half of node 1's free memory with tmpfs pages: node 0
# runs low and the allocator falls back to node 1.
free1=$(node1_free)
fill_mb=$((($(memfree) - free1 / 2) / 1024))
dd if=/dev/zero of=/tmp/f bs=1M count=$fill_mb 2>/dev/null
echo "hotplug: node 1 free $free1 -> $(node1_free) after $fill_mb MiB"
[ "$(node1_free)" -lt $((free1 - 16384)) ] && ok "allocation on node 1" || bad "allocation on node 1"
# Freeing the file gives node 1 its pages back.
rm -f /tmp/f
[ "$(node1_free)" -gt $((free1 - 4096)) ] && ok "node 1 memory freed" || bad "node 1 free: $(node1_free)"

echo "E2E: end"
while :; do sleep 1000; done
