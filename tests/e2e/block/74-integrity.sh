# Protection information on tb0 (testblk integrity=1, T10 type 1 with a CRC
# guard): the disk's integrity directory, data written and read back with
# its tuples generated and verified, a damaged tuple failing the reads that
# cover its sector only (and not when verification is off), a rewrite or a write
# without generation healing it, a disk of 4096-byte blocks, and a disk without
# protection.
B=/tmp/bdev
I=/sys/block/tb0/integrity
P=/sys/module/testblk/parameters/corrupt_sector
check "insmod testblk with protection information" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 integrity=1
for f in "format:T10-DIF-TYPE1-CRC" "tag_size:0" "protection_interval_bytes:512" "read_verify:1" \
	"write_generate:1" "device_is_integrity_capable:0"; do
	check_match "integrity/${f%%:*}" "^${f#*:}$" cat $I/${f%%:*}
done
check_match "pages must stay stable under writeback" "^1$" sh -c "cat /sys/class/bdi/$(cat /sys/block/tb0/dev)/stable_pages_required"

dd if=$B/urandom of=/tmp/rand2 bs=1M count=2 2>/dev/null
want=$(md5sum < /tmp/rand2 | cut -d' ' -f1)
check "a direct write with generated tuples" dd if=/tmp/rand2 of=$B/tb0 bs=64k oflag=direct
check_match "reads back verified (direct)" "^$want$" sh -c "dd if=$B/tb0 bs=64k count=32 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check "drop caches" sh -c "echo 3 > /proc/sys/vm/drop_caches"
check_match "reads back verified (page cache)" "^$want$" sh -c "dd if=$B/tb0 bs=1M count=2 2>/dev/null | md5sum | cut -d' ' -f1"
check_fails "no guard or reference errors so far" sh -c "dmesg | grep -E 'tb0: (guard|ref) tag error'"

check "damage the tuple of sector 100" sh -c "echo 100 > $P"
check_fails "its sector fails to read" dd if=$B/tb0 of=/dev/null bs=512 skip=100 count=1 iflag=direct
check_match "the guard error names disk and sector" "tb0: guard tag error at sector 100 \(rcvd [0-9a-f]{4}, want [0-9a-f]{4}\)" dmesg
check_fails "a read that covers it fails" dd if=$B/tb0 of=/dev/null bs=64k count=1 iflag=direct
check "the block before reads" dd if=$B/tb0 of=/dev/null bs=4096 skip=11 count=1 iflag=direct
check "read_verify off" sh -c "echo 0 > $I/read_verify"
check_match "read_verify reads 0" "^0$" cat $I/read_verify
check "unverified, the sector reads" dd if=$B/tb0 of=/dev/null bs=512 skip=100 count=1 iflag=direct
check "read_verify on" sh -c "echo 1 > $I/read_verify"
check_fails "verified again, it fails" dd if=$B/tb0 of=/dev/null bs=512 skip=100 count=1 iflag=direct
check "rewrite its block" dd if=/tmp/rand2 of=$B/tb0 bs=4096 skip=12 seek=12 count=1 oflag=direct
check_match "the rewritten disk reads back whole" "^$want$" sh -c "dd if=$B/tb0 bs=64k count=32 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"

check "damage sector 200, then write_generate off" sh -c "echo 200 > $P && echo 0 > $I/write_generate"
check "a write without tuples" dd if=/tmp/rand2 of=$B/tb0 bs=4096 skip=25 seek=25 count=1 oflag=direct
check "write_generate on" sh -c "echo 1 > $I/write_generate"
check "a sector written without tuples is not checked" dd if=$B/tb0 of=/dev/null bs=512 skip=200 count=1 iflag=direct
check_match "and reads back its data" "^$want$" sh -c "dd if=$B/tb0 bs=64k count=32 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check_fails "a sector past the disk is refused" sh -c "echo 32768 > $P"
check "rmmod testblk" rmmod testblk

# 4096-byte blocks, one interval each: the tuples of one long write are
# checked by a read that starts at any of its blocks.
check "insmod testblk with protection on 4096-byte blocks" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 \
	integrity=1 sector_size=4096
check_match "4096-byte intervals" "^4096$" cat $I/protection_interval_bytes
check "a 64 KiB direct write of 4096-byte blocks" dd if=/tmp/rand2 of=$B/tb0 bs=64k count=1 oflag=direct
want5=$(dd if=/tmp/rand2 bs=4096 skip=4 count=1 2>/dev/null | md5sum | cut -d' ' -f1)
check_match "its fifth block read alone" "^$want5$" \
	sh -c "dd if=$B/tb0 bs=4096 skip=4 count=1 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1"
check "its last three blocks read together" dd if=$B/tb0 of=/dev/null bs=4096 skip=13 count=3 iflag=direct
check_fails "no reference errors" sh -c "dmesg | grep 'tb0: ref tag error'"
check "rmmod testblk" rmmod testblk

check "insmod testblk without protection" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=4
check_match "format none" "^none$" cat $I/format
check_match "no protection interval" "^0$" cat $I/protection_interval_bytes
check_fails "nothing to damage" sh -c "echo 1 > $P"
check "rmmod testblk" rmmod testblk
rm -f /tmp/rand2
checks_done integrity
