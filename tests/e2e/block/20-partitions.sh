# Partition tables made by sfdisk and sgdisk, copied onto tb0 with dd and
# read back with blockdev --rereadpt; damaged tables are refused, cut or
# recovered, never an oops.
B=/tmp/bdev
T=/lib/block-tables
# put_table <name> [disk]: the whole-disk image with the table, then a reread.
put_table() {
	gzip -dc $T/$1.img.gz | dd of=$B/${2:-tb0} bs=1M 2>/dev/null && blockdev --rereadpt $B/${2:-tb0}
}
# parts: "tb0pN:start:size" for each partition of tb0 in sysfs.
parts() {
	for p in /sys/block/tb0/tb0*; do
		[ -e "$p/partition" ] && echo "$(basename $p):$(cat $p/start):$(cat $p/size)"
	done | sort -t p -k2 -n | tr '\n' ' '
}

check "msdos table reread" put_table msdos
check_match "msdos: primaries, the extended stub and the logicals" \
	"^tb0p1:2048:69632 tb0p2:71680:16384 tb0p3:88064:2 tb0p5:90112:16384 tb0p6:108544:16384 tb0p7:126976:4096 $" parts
check_match "/proc/partitions lists tb0p7" "^ +[0-9]+ +[0-9]+ +2048 tb0p7$" cat /proc/partitions
check "tb0p5 has its node" test -b $B/tb0p5
check_match "tb0p6 is 8 MiB through its node" "^8388608$" blockdev --getsize64 $B/tb0p6
check_match "the partition number in sysfs" "^5$" cat /sys/block/tb0/tb0p5/partition

check "gpt table reread" put_table gpt
check_match "gpt: three partitions" "^tb0p1:2048:32768 tb0p2:34816:16384 tb0p3:51200:[0-9]+ $" parts
check_match "gpt: the names reach the uevent" "^PARTNAME=alpha$" cat /sys/block/tb0/tb0p1/uevent
check_match "gpt: the last one ends before the alternate table" "^79839$" cat /sys/block/tb0/tb0p3/size

check "gpt with a bad alternate header reread" put_table gpt-badalt
check_match "bad alternate: the primary is used" "^tb0p1:2048:32768 tb0p2:34816:16384 tb0p3:51200:79839 $" parts
check_match "bad alternate: the warning" "Alternate GPT is invalid, using primary GPT" dmesg

check "gpt with a bad primary header reread" put_table gpt-badprimary
check_match "bad primary, no \"gpt\" option: the table is refused" "^$" parts

check "gpt made for a smaller disk reread" put_table gpt-small
check_match "smaller disk's gpt: its partition is used" "^tb0p1:2048:16384 $" parts
check_match "smaller disk's gpt: the alternate is not at the end" \
	"GPT:Alternate GPT header not at the end of the disk" dmesg
check_match "smaller disk's gpt: the advice" "GPT: Use GNU Parted to correct GPT errors" dmesg

check "overlapping primaries reread" put_table msdos-overlap
check_match "overlapping primaries are both taken" "^tb0p1:2048:8192 tb0p2:4096:8192 $" parts

check "partitions beyond the end reread" put_table msdos-beyond
check_match "beyond the end: p2 skipped, p3 cut at the end" "^tb0p1:2048:2048 tb0p3:129024:2048 $" parts
check_match "beyond the end: the log says so" "tb0: p2 start 131172 is beyond EOD, truncated" dmesg
check_match "beyond the end: and of the cut one" "tb0: p3 size 8192 extends beyond EOD, truncated" dmesg

check "a looping extended chain reread" put_table msdos-loop
check_match "the loop ends when the slots run out" "^tb0p1:2048:2048 tb0p2:8192:2 (tb0p[0-9]+:8256:64 ){11}$" parts

check "an empty looping chain reread" put_table msdos-emptyloop
check_match "the empty loop is cut" "^tb0p1:8:2 $" parts

# Dynamic disks: this disk's partition records in start order, another
# disk's skipped, one record put together from two slots; a database
# without a valid table of contents, or with disagreeing private headers,
# is refused and the type 0x42 entry is then an ordinary partition.
check "a dynamic disk reread" put_table ldm
check_match "ldm: this disk's three partitions, by start" "^tb0p1:4096:4096 tb0p2:6144:8192 tb0p3:18432:8192 $" parts
check_match "ldm: the scan line says so" "tb0: \\[LDM\\] p1 p2 p3$" dmesg
check "ldm without a table of contents reread" put_table ldm-badtoc
check_match "ldm without a table of contents: refused" "Failed to find a valid TOCBLOCK" dmesg
check_match "then the DOS entry is one partition" "^tb0p1:63:131009 $" parts
check "ldm with disagreeing private headers reread" put_table ldm-badprivhead
check_match "disagreeing private headers: refused" "ldm_validate_privheads\\(\\): Primary and backup PRIVHEADs don't match" dmesg
check_match "and the DOS entry is one partition" "^tb0p1:63:131009 $" parts

check "clear the table" put_table gpt-badprimary
checks_done partitions
