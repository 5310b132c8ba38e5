# Cache flushes on multi-queue disks (testblk write_cache=): without a
# cache an fsync of the device sends no flush command, with a volatile
# cache (with or without forced-unit-access writes) it sends at least one;
# the data reads back whole and no request stays counted in flight.
B=/tmp/bdev
P=/sys/module/testblk/parameters
dd if=$B/urandom of=/tmp/flushdata bs=64k count=64 2>/dev/null
sum=$(md5sum < /tmp/flushdata | cut -d' ' -f1)
for wc in 0 1 2; do
	check "insmod testblk write_cache=$wc" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 write_cache=$wc
	check "cache $wc: written with an fsync" dd if=/tmp/flushdata of=$B/tb0 bs=64k conv=fsync
	if [ $wc = 0 ]; then
		check_match "cache $wc: no flush command" "^0$" cat $P/flushes
	else
		check_match "cache $wc: flush commands" "^[1-9][0-9]*$" cat $P/flushes
	fi
	check "cache $wc: direct writes with an fsync" dd if=/tmp/flushdata of=$B/tb0 bs=64k oflag=direct conv=fsync
	check_match "cache $wc: the data reads back" "^$sum" sh -c "dd if=$B/tb0 bs=64k count=64 iflag=direct 2>/dev/null | md5sum"
	check_match "cache $wc: nothing left in flight" "^ +0 +0$" cat /sys/block/tb0/inflight
	check "rmmod testblk" rmmod testblk
done
rm -f /tmp/flushdata
checks_done flush
