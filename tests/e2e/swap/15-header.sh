# Swap headers swapon must refuse, each with its message in the log: a
# damaged signature, a header made for 64 KiB pages (its signature at the
# end of the first 64 KiB, none where a 4 KiB page ends) and a version
# other than 1; a good header on the same partition is taken afterwards.
B=/tmp/bdev
P=$B/tb1p1
# logged <text>: how many log lines hold text.
logged() { dmesg | grep -c -- "$1"; }
# refused <what> <text>: swapon of P fails, and text is logged once more.
refused() {
	n=$(logged "$2")
	check_fails "$1: swapon refuses it" swapon $P
	check "$1: \"$2\" logged" test "$(logged "$2")" -gt "$n"
	check_fails "$1: not listed in /proc/swaps" grep -q "^$P " /proc/swaps
}
# put <offset> <printf text>: bytes written into P at offset.
put() { printf "$2" | dd of=$P bs=1 seek=$1 conv=notrunc 2>/dev/null; }
SIG="Unable to find swap-space signature"

check "mkswap tb1p1" mkswap $P
put 4086 'SWAPSPACE1'
refused "a damaged signature" "$SIG"

# The header of a 64 KiB-page machine: version 1, last page 767, SWAPSPACE2 at 65526.
check "zero tb1p1's first 64 KiB" dd if=$B/zero of=$P bs=65536 count=1 conv=notrunc
put 1024 '\001\000\000\000\377\002\000\000'
put 65526 'SWAPSPACE2'
refused "a 64 KiB-page header" "$SIG"

check "mkswap tb1p1 again" mkswap $P
put 1024 '\002\000\000\000'
refused "version 2" "Unable to handle swap header version 2"

check "mkswap tb1p1 once more" mkswap $P
check "a good header is taken" swapon $P
check_match "and listed" "^$P +partition" cat /proc/swaps
check "swapoff tb1p1" swapoff $P
checks_done header
