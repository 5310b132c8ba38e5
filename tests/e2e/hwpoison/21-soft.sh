# Soft offlining a written anonymous page: its data moves to another frame,
# the old frame is retired (counted as corrupted).
hc() { awk '/^HardwareCorrupted:/ { print $2 }' /proc/meminfo; }
c0=$(hc)
check_match "the soft-offlined page keeps its data" "^hwpoison: soft ok$" /bin/hwpoison soft
check_match "the soft offline is reported" "Soft offlining page 0x[0-9a-f]+ at 0x[0-9a-f]+" dmesg
c1=$(hc)
check "HardwareCorrupted grew by a page ($c0 -> $c1 kB)" [ "$c1" -eq $((c0 + 4)) ]
checks_done soft
