# The system-wide TCP settings under /proc/sys/net/ipv4 with their start-up
# values: the limits sized from the established hash (half of it for
# orphans and TIME-WAIT records, a 256th but at least 128 for pending
# requests), the buffer triples, and the range-checked pacing ratios.
ehash=$(dmesg | sed -n 's/.*TCP established hash table entries: \([0-9]*\) .*/\1/p')
check_match "the established hash size in the boot log" "^[0-9]+$" echo "$ehash"
half=$((ehash / 2))
backlog=$((ehash / 256))
[ $backlog -ge 128 ] || backlog=128
for row in "tcp_max_orphans $half" "tcp_max_tw_buckets $half" "tcp_max_syn_backlog $backlog" \
	"tcp_app_win 31" "tcp_low_latency 0" "tcp_moderate_rcvbuf 1" "tcp_thin_linear_timeouts 0" \
	"tcp_pacing_ss_ratio 200" "tcp_pacing_ca_ratio 120"; do
	set -- $row
	check_match "net.ipv4.$1 is $2" "^$2$" cat /proc/sys/net/ipv4/$1
done
check_match "tcp_rmem" "^4096	87380	[0-9]+$" cat /proc/sys/net/ipv4/tcp_rmem
check_match "tcp_wmem" "^4096	16384	[0-9]+$" cat /proc/sys/net/ipv4/tcp_wmem
check_match "tcp_mem" "^[0-9]+	[0-9]+	[0-9]+$" cat /proc/sys/net/ipv4/tcp_mem
check_fails "tcp_pacing_ss_ratio 1001 refused" sh -c 'echo 1001 > /proc/sys/net/ipv4/tcp_pacing_ss_ratio'
check "tcp_pacing_ca_ratio takes 1000" sh -c 'echo 1000 > /proc/sys/net/ipv4/tcp_pacing_ca_ratio'
check_match "tcp_pacing_ca_ratio reads 1000" "^1000$" cat /proc/sys/net/ipv4/tcp_pacing_ca_ratio
echo 120 > /proc/sys/net/ipv4/tcp_pacing_ca_ratio
rmem=$(cat /proc/sys/net/ipv4/tcp_rmem)
check_fails "a tcp_rmem of 0 refused" sh -c 'echo "0 87380 100000" > /proc/sys/net/ipv4/tcp_rmem'
check_match "tcp_rmem unchanged" "^$rmem$" cat /proc/sys/net/ipv4/tcp_rmem
checks_done settings
