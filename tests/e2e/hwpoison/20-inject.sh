# An injected failure of a written anonymous page: recovered, the process
# gets SIGBUS when it touches the page, the frame counts as corrupted.
hc() { awk '/^HardwareCorrupted:/ { print $2 }' /proc/meminfo; }
c0=$(hc)
check_match "the poisoned page raises SIGBUS, its neighbour is intact" "^hwpoison: inject ok$" /bin/hwpoison inject
check_match "the injection is reported" "Injecting memory failure for page 0x[0-9a-f]+ at 0x[0-9a-f]+" dmesg
check_match "the dirty anonymous page is recovered" \
	"Memory failure: 0x[0-9a-f]+: recovery action for dirty LRU page: Recovered" dmesg
check_match "the task touching it is killed with a report" "Killing hwpoison:[0-9]+ due to hardware memory corruption" dmesg
c1=$(hc)
check "HardwareCorrupted grew by a page ($c0 -> $c1 kB)" [ "$c1" -eq $((c0 + 4)) ]
checks_done inject
