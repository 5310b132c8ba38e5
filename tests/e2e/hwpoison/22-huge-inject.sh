# An injected failure of a written private huge page: the whole huge page is
# taken out of service (every frame of it counts as corrupted), the process
# gets SIGBUS for it when it touches it, the next huge page keeps its data.
hc() { awk '/^HardwareCorrupted:/ { print $2 }' /proc/meminfo; }
c0=$(hc)
check_match "the poisoned huge page raises SIGBUS, its neighbour is intact" "^hwpoison: huge-inject ok$" \
	/bin/hwpoison huge-inject
check_match "the mapped huge page is unmapped and recovered later" \
	"Memory failure: 0x[0-9a-f]+: recovery action for huge page: Delayed" dmesg
c1=$(hc)
check "HardwareCorrupted grew by a huge page ($c0 -> $c1 kB)" [ "$c1" -eq $((c0 + 2048)) ]
checks_done huge-inject
