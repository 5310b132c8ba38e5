# Automatic NUMA balancing: switched off, nothing moves; on, with a short scan period, a
# process that runs on node 1 gets the memory it first touched on node 0
# moved to node 1 (every page, contents hashed); the scanner's and the
# hinting faults' counters in /proc/vmstat count them.
sw=/proc/sys/kernel
check_match "scan delay tunable" "^1000$" cat $sw/numa_balancing_scan_delay_ms
check_match "scan size tunable" "^256$" cat $sw/numa_balancing_scan_size_mb
check_fails "scan size refuses 0" sh -c "echo 0 > $sw/numa_balancing_scan_size_mb"
echo 0 > $sw/numa_balancing_scan_delay_ms
echo 100 > $sw/numa_balancing_scan_period_min_ms
echo 0 > $sw/numa_balancing
check_match "switched off, memory stays" "^numa_balance stay ok$" /bin/numa_balance stay
echo 1 > $sw/numa_balancing
moved0=$(awk '/^numa_pages_migrated /{print $2}' /proc/vmstat)
check_match "memory follows the process" "^numa_balance follow ok$" /bin/numa_balance follow
vm=$(cat /proc/vmstat)
check_match "pages were armed" "^numa_pte_updates [1-9]" echo "$vm"
check_match "hinting faults were taken" "^numa_hint_faults [1-9]" echo "$vm"
moved=$(( $(awk '/^numa_pages_migrated /{print $2}' /proc/vmstat) - moved0 ))
check_match "every page's move was counted ($moved)" "^ok$" sh -c "[ $moved -ge 2048 ] && echo ok"
echo 0 > $sw/numa_balancing
echo 1000 > $sw/numa_balancing_scan_delay_ms
echo 1000 > $sw/numa_balancing_scan_period_min_ms
checks_done balancing
