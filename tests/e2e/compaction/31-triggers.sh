# Writing anything to compact_memory compacts every node; the node's own
# "compact" file compacts that node. Both scan memory: the counters move.
stat() { awk -v k="$1" '$1 == k { print $2 }' /proc/vmstat; }
# Something movable to find: a file in tmpfs.
dd if=/dev/zero of=/tmp/filler bs=4096 count=2048 2>/dev/null
for value in 1 0 text; do
	before=$(stat compact_migrate_scanned)
	free_before=$(stat compact_free_scanned)
	check "compact_memory takes $value" sh -c "echo $value > /proc/sys/vm/compact_memory"
	after=$(stat compact_migrate_scanned)
	[ "$after" -gt "$before" ] || fail "compact_memory $value: compact_migrate_scanned $before -> $after"
	free_after=$(stat compact_free_scanned)
	[ "$free_after" -ge "$free_before" ] || fail "compact_free_scanned went back"
done
check_match "node0 compact write-only" "^--w-------" ls -l /sys/devices/system/node/node0/compact
before=$(stat compact_migrate_scanned)
check "node0 compact" sh -c "echo 1 > /sys/devices/system/node/node0/compact"
after=$(stat compact_migrate_scanned)
[ "$after" -gt "$before" ] || fail "node0 compact: compact_migrate_scanned $before -> $after"
check_match "vmstat counts migrations" "^pgmigrate_success [0-9]+$" cat /proc/vmstat
rm -f /tmp/filler
checks_done triggers
