# 7319 under the test board driver for QEMU's NE2000 ISA card: modprobe
# brings the library in first (modules.dep), eth0 comes up with the card's
# address and talks to QEMU's user-mode network: busybox arping sends ARP
# requests for the gateway 10.0.2.2 through a packet socket and QEMU answers.
# Then TCP: with a default route through the gateway, wget fetches the file
# http_serve.py serves on the host's loopback (QEMU forwards 10.0.2.2 there;
# the port is on the command line) and prints its md5, which the host compares
# with the file's own (its port and size are on the command line); wget then
# posts the file back (in base64: busybox wget would cut it at its first zero
# byte) and prints the md5 the server computed of what it got.
check "modprobe 7319 msg_enable=1" modprobe 7319 msg_enable=1
check "modprobe ne2k_test" modprobe ne2k_test
check_match "the library's banner at the first device" "NS7319 core library" sh -c "dmesg | tail -n 5"
check_match "7319 loaded as a dependency" "^7319 " cat /proc/modules
check_match "ne2k_test uses 7319" "^7319 [0-9]+ 1 ne2k_test" cat /proc/modules
check "eth0 exists" test -d /sys/class/net/eth0
check_match "eth0 has QEMU's address" "^52:54:00:12:34:56$" cat /sys/class/net/eth0/address
check_match "msg_enable parameter" "^1$" cat /sys/module/7319/parameters/msg_enable
check_fails "7319 in use" rmmod 7319
# Duplicate address detection and router solicitations would add IPv6
# frames to the ARP count below: eth0 starts outside IPv6 (an MTU under its
# minimum) and joins it after the count.
check "eth0 outside IPv6" ip link set eth0 mtu 1279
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
check "eth0 into IPv6" ip link set eth0 mtu 1500
check "default route via the gateway" ip route add default via 10.0.2.2 dev eth0
check_match "the default route is listed" "^default via 10.0.2.2 dev eth0" ip route show
port=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^e2e.http_port=//p')
bytes=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^e2e.http_bytes=//p')
[ -n "$port" ] && [ -n "$bytes" ] || fail "the server's port and file size on the command line"
# QEMU's card takes a frame whenever a full-size one fits before the
# boundary page, and it reads a write page equal to the boundary as an empty
# ring: a full-size frame that fills the ring exactly is then followed by one
# written over frames not yet read, which the driver finds as a garbage header
# and counts as a receive error. A host that starves the guest for a few
# milliseconds is enough. A receive window well under the ring (52 pages of
# 256 bytes, a full-size frame takes six) keeps the server from ever having
# that much in flight, so every receive error counted below is the driver's.
rmem=$(cat /proc/sys/net/ipv4/tcp_rmem)
check "a receive window under the card's ring" sh -c "echo 4096 16384 16384 > /proc/sys/net/ipv4/tcp_rmem"
rx0=$(cat /sys/class/net/eth0/statistics/rx_packets)
rxb0=$(cat /sys/class/net/eth0/statistics/rx_bytes)
tx0=$(cat /sys/class/net/eth0/statistics/tx_packets)
check "wget from the host" timeout 120 wget -q -O /tmp/f "http://10.0.2.2:$port/file"
echo "$rmem" > /proc/sys/net/ipv4/tcp_rmem
rx1=$(cat /sys/class/net/eth0/statistics/rx_packets)
rxb1=$(cat /sys/class/net/eth0/statistics/rx_bytes)
tx1=$(cat /sys/class/net/eth0/statistics/tx_packets)
size=$(wc -c < /tmp/f)
[ "$size" -eq "$bytes" ] || fail "the whole file arrived ($size of $bytes bytes)"
# The file needs at least one full segment per 1460 bytes; beyond the
# connection's own four (SYN, request, FIN, last ACK) the guest sends the
# acknowledgements that keep the server's window open.
[ $((rx1 - rx0)) -ge $((bytes / 1460)) ] || fail "eth0 received the file's segments ($rx0 -> $rx1)"
[ $((rxb1 - rxb0)) -gt "$bytes" ] || fail "eth0 counts the file's bytes ($rxb0 -> $rxb1)"
[ $((tx1 - tx0)) -gt 4 ] || fail "eth0 sent the acknowledgements ($tx0 -> $tx1)"
echo "E2E: ne2k wget md5 $(md5sum /tmp/f | cut -d' ' -f1)"
echo "E2E: ne2k wget eth0 rx $rx0 -> $rx1 ($rxb0 -> $rxb1 bytes), tx $tx0 -> $tx1"
txb0=$(cat /sys/class/net/eth0/statistics/tx_bytes)
tx0=$tx1
base64 /tmp/f > /tmp/f.b64
sent=$(timeout 120 wget -q -O - --post-file /tmp/f.b64 "http://10.0.2.2:$port/md5") || fail "wget --post-file"
tx1=$(cat /sys/class/net/eth0/statistics/tx_packets)
txb1=$(cat /sys/class/net/eth0/statistics/tx_bytes)
[ $((tx1 - tx0)) -ge $((bytes / 1460)) ] || fail "eth0 sent the file's segments ($tx0 -> $tx1)"
[ $((txb1 - txb0)) -gt "$bytes" ] || fail "eth0 counts the bytes it sent ($txb0 -> $txb1)"
echo "E2E: ne2k wget post md5 $sent"
echo "E2E: ne2k wget post eth0 tx $tx0 -> $tx1 ($txb0 -> $txb1 bytes)"
rm -f /tmp/f /tmp/f.b64
check_match "no receive errors" "^0$" cat /sys/class/net/eth0/statistics/rx_errors
# IPv6 over the link: the EUI-64 link-local address, and QEMU's router
# (fe80::2) resolved through neighbour discovery and answering echo requests.
# Its link-local address is usable once duplicate address detection is done.
i=0
while ip -6 addr show dev eth0 | grep -q tentative && [ $i -lt 10 ]; do sleep 1; i=$((i + 1)); done
check_fails "eth0's link-local address passed duplicate address detection" \
	sh -c "ip -6 addr show dev eth0 | grep -q tentative"
check_match "eth0 has its EUI-64 link-local address" "inet6 fe80::5054:ff:fe12:3456/64 scope link" \
	ip -6 addr show dev eth0
check_match "ping6 to the router's link-local address" "1 packets transmitted, 1 packets received" \
	ping6 -c 1 -W 5 fe80::2%eth0
check_match "the router's entry in the neighbour table" "^fe80::2 lladdr 52:56:00:00:00:02 router .*(REACHABLE|STALE|DELAY|PROBE)" \
	ip -6 neigh show dev eth0
check "default route removed" ip route del default
check "eth0 down" ip link set eth0 down
check "rmmod ne2k_test" rmmod ne2k_test
check_fails "eth0 gone" test -e /sys/class/net/eth0
check "rmmod 7319" rmmod 7319
checks_done ne2k
