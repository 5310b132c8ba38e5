# 7319 under the test board driver for QEMU's NE2000 ISA card: modprobe
# brings the library in first (modules.dep), eth0 comes up with the card's
# address and talks to QEMU's user-mode network: busybox arping sends ARP
# requests for the gateway 10.0.2.2 through a packet socket and QEMU answers.
# (TCP is not built yet, so no wget here.)
check "modprobe 7319 msg_enable=1" modprobe 7319 msg_enable=1
check "modprobe ne2k_test" modprobe ne2k_test
check_match "the library's banner at the first device" "NS7319 core library" sh -c "dmesg | tail -n 5"
check_match "7319 loaded as a dependency" "^7319 " cat /proc/modules
check_match "ne2k_test uses 7319" "^7319 [0-9]+ 1 ne2k_test" cat /proc/modules
check "eth0 exists" test -d /sys/class/net/eth0
check_match "eth0 has QEMU's address" "^52:54:00:12:34:56$" cat /sys/class/net/eth0/address
check_match "msg_enable parameter" "^1$" cat /sys/module/7319/parameters/msg_enable
check_fails "7319 in use" rmmod 7319
check "eth0 up" ip link set eth0 up
check "eth0 address" ip addr add 10.0.2.15/24 dev eth0
tx0=$(cat /sys/class/net/eth0/statistics/tx_packets)
txb0=$(cat /sys/class/net/eth0/statistics/tx_bytes)
rx0=$(cat /sys/class/net/eth0/statistics/rx_packets)
check_match "the gateway answers ARP" "Received [1-9][0-9]* response" arping -c 3 -w 5 -I eth0 10.0.2.2
check_match "and so does the name server" "Received [1-9][0-9]* response" arping -c 1 -w 5 -I eth0 10.0.2.3
tx1=$(cat /sys/class/net/eth0/statistics/tx_packets)
txb1=$(cat /sys/class/net/eth0/statistics/tx_bytes)
rx1=$(cat /sys/class/net/eth0/statistics/rx_packets)
[ "$tx1" -gt "$tx0" ] || fail "eth0 sent frames ($tx0 -> $tx1)"
[ "$rx1" -gt "$rx0" ] || fail "eth0 received frames ($rx0 -> $rx1)"
# ARP requests are 42-byte frames: each goes out padded to 60.
[ $((txb1 - txb0)) -eq $((60 * (tx1 - tx0))) ] || fail "42-byte frames counted as 60 bytes ($txb0 -> $txb1)"
echo "E2E: ne2k eth0 tx $tx0 -> $tx1, rx $rx0 -> $rx1"
check_match "no receive errors" "^0$" cat /sys/class/net/eth0/statistics/rx_errors
check "eth0 down" ip link set eth0 down
check "rmmod ne2k_test" rmmod ne2k_test
check_fails "eth0 gone" test -e /sys/class/net/eth0
check "rmmod 7319" rmmod 7319
checks_done ne2k
