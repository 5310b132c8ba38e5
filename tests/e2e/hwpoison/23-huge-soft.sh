# Soft offlining a written private huge page: it migrates with its data to
# another huge page, and the old one is retired whole.
hc() { awk '/^HardwareCorrupted:/ { print $2 }' /proc/meminfo; }
c0=$(hc)
check_match "the soft-offlined huge page keeps its data" "^hwpoison: huge-soft ok$" /bin/hwpoison huge-soft
c1=$(hc)
check "HardwareCorrupted grew by a huge page ($c0 -> $c1 kB)" [ "$c1" -eq $((c0 + 2048)) ]
checks_done huge-soft
