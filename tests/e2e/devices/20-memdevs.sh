# The memory devices of major 1 through nodes of their own (so the checks
# do not depend on who populated /dev): null, zero, full, port, mem, the
# empty minors, and /proc/devices.
mkdir -p /tmp/memdev
M=/tmp/memdev
mknod $M/mem c 1 1
mknod $M/hole c 1 2
mknod $M/null c 1 3
mknod $M/port c 1 4
mknod $M/zero c 1 5
mknod $M/full c 1 7
mknod $M/past c 1 12

check_match "/proc/devices lists the memory major" "^  1 mem$" cat /proc/devices
check_match "/proc/devices has the block heading after the characters" "^Block devices:$" cat /proc/devices
check_match "/proc/devices starts with the character heading" "^Character devices:$" head -1 /proc/devices

# null swallows writes and reads as empty.
check "write to null" sh -c "echo data > $M/null"
check_match "null reads empty" "^0$" sh -c "cat $M/null | wc -c"

# zero and full read as zeros, in any amount.
check_match "zero gives 3 MiB" "^3145728$" sh -c "dd if=$M/zero bs=1048576 count=3 2>/dev/null | wc -c"
check_match "zero gives only zeros" "^0$" sh -c "dd if=$M/zero bs=65536 count=4 2>/dev/null | tr -d '\\000' | wc -c"
check_match "full reads zeros" "^0$" sh -c "dd if=$M/full bs=4096 count=2 2>/dev/null | tr -d '\\000' | wc -c"
check_match "write to full has no space" "No space left on device" sh -c "echo x > $M/full"

# Empty minors and minors past the table have no device.
check_match "minor 2 has no device" "No such device or address" cat $M/hole
check_match "minor 12 has no device" "No such device or address" cat $M/past

# /dev/port stops at the last port: 4 bytes from 0xfffc.
check_match "port stops at 0xffff" "^4$" sh -c "dd if=$M/port bs=1 skip=65532 count=10 2>/dev/null | wc -c"

# /dev/mem: the first megabyte reads as zeros (and takes writes without
# effect), the BIOS area outside RAM is real, RAM above it is refused.
check_match "low RAM reads as zeros" "^0$" sh -c "dd if=$M/mem bs=4096 skip=16 count=4 2>/dev/null | tr -d '\\000' | wc -c"
check "a write to low RAM is accepted" sh -c "dd if=$M/zero of=$M/mem bs=4096 seek=16 count=1 conv=notrunc 2>/dev/null"
check_fails "the BIOS area is not blank" sh -c "[ \$(dd if=$M/mem bs=4096 skip=255 count=1 2>/dev/null | tr -d '\\000' | wc -c) = 0 ]"
check_match "RAM above the first megabyte is refused" "Operation not permitted" dd if=$M/mem of=$M/null bs=4096 skip=4096 count=1
check_match "writes to RAM are refused" "Operation not permitted" dd if=$M/zero of=$M/mem bs=4096 seek=4096 count=1 conv=notrunc
check_match "reading past the end of memory faults" "Bad address" dd if=$M/mem of=$M/null bs=4096 skip=268435456 count=1

rm -rf $M
checks_done memdevs
