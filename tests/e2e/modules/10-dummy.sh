# A link of kind "dummy" with no module loaded: the kernel asks modprobe for
# "rtnl-link-dummy", which loads dummy (and its numdummies=1 interface
# dummy0). d0 gets its IPv4 settings directory, takes an address, counts and drops what it is sent; rmmod
# takes every dummy link away.
check_fails "dummy not loaded at first" grep -q "^dummy " /proc/modules
check "ip link add d0 type dummy" ip link add d0 type dummy
check_match "dummy loaded on demand" "^dummy " cat /proc/modules
check "d0 exists" test -d /sys/class/net/d0
check "dummy0 made at load" test -d /sys/class/net/dummy0
check_match "random locally administered address" "^1$" cat /sys/class/net/d0/addr_assign_type
f=$(cat /sys/class/net/d0/flags)
[ $((f & 0x80)) -ne 0 ] && [ $((f & 0x1000)) -eq 0 ] || fail "d0 flags $f: no ARP, no multicast"
check "d0 up" ip link set d0 up
# Its IPv4 settings directory: a default written reaches d0 until d0 has an
# address (the address makes every setting d0's own).
check_match "d0's settings directory" "^0$" cat /proc/sys/net/ipv4/conf/d0/forwarding
check "default/log_martians 1" sh -c "echo 1 > /proc/sys/net/ipv4/conf/default/log_martians"
check_match "d0 follows the default" "^1$" cat /proc/sys/net/ipv4/conf/d0/log_martians
check "default/log_martians 0" sh -c "echo 0 > /proc/sys/net/ipv4/conf/default/log_martians"
check_match "and back" "^0$" cat /proc/sys/net/ipv4/conf/d0/log_martians
check "address on d0" ip addr add 192.168.77.1/24 dev d0
check_match "d0 has its address" "inet 192.168.77.1/24" ip addr show dev d0
check "default/log_martians 1 again" sh -c "echo 1 > /proc/sys/net/ipv4/conf/default/log_martians"
check_match "d0 keeps its own now" "^0$" cat /proc/sys/net/ipv4/conf/d0/log_martians
check "default/log_martians back to 0" sh -c "echo 0 > /proc/sys/net/ipv4/conf/default/log_martians"
check "d0/forwarding 1" sh -c "echo 1 > /proc/sys/net/ipv4/conf/d0/forwarding"
check_match "all/forwarding stays 0" "^0$" cat /proc/sys/net/ipv4/conf/all/forwarding
check "d0/forwarding 0" sh -c "echo 0 > /proc/sys/net/ipv4/conf/d0/forwarding"
# IPv6 comes with the devices: ::1 on lo, a link-local address on every other device that is up.
check "lo up" ip link set lo up
check_match "lo has ::1" "inet6 ::1/128 scope host" ip -6 addr show dev lo
check_match "ifconfig shows ::1" "inet6 addr: ::1/128 Scope:Host" ifconfig lo
check_match "d0 has its link-local address" "inet6 fe80::[0-9a-f:]*/64 scope link" ip -6 addr show dev d0
check_match "ping6 over ::1" "3 packets transmitted, 3 packets received" ping6 -c 3 ::1
check_match "the link-local prefix route" "^fe80::/64 dev d0" ip -6 route
check "global address on d0" ip -6 addr add 2001:db8:77::1/64 dev d0
check_match "d0 lists it" "inet6 2001:db8:77::1/64 scope global" ip -6 addr show dev d0
check_match "with its prefix route" "^2001:db8:77::/64 dev d0" ip -6 route
check_match "ping6 to it" "1 packets transmitted, 1 packets received" ping6 -c 1 2001:db8:77::1
check "global address deleted" ip -6 addr del 2001:db8:77::1/64 dev d0
check_fails "the prefix route went with it" sh -c "ip -6 route | grep -q 2001:db8:77::"
# Router solicitations would go out of d0 during the count below: an MTU
# under IPv6's minimum takes d0 out of IPv6 first.
check "d0 out of IPv6" ip link set d0 mtu 1279
check_fails "no IPv6 address on d0 then" sh -c "ip -6 addr show dev d0 | grep -q inet6"
tx0=$(cat /sys/class/net/d0/statistics/tx_packets)
txb0=$(cat /sys/class/net/d0/statistics/tx_bytes)
# Three echo requests into the void (nothing answers: ping itself fails).
ping -c 3 -W 1 192.168.77.2 >/dev/null 2>&1
tx1=$(cat /sys/class/net/d0/statistics/tx_packets)
txb1=$(cat /sys/class/net/d0/statistics/tx_bytes)
[ $((tx1 - tx0)) -eq 3 ] || fail "d0 counts the 3 requests it dropped ($tx0 -> $tx1)"
# 56 bytes of data, 8 of ICMP, 20 of IP, 14 of Ethernet.
[ $((txb1 - txb0)) -eq $((3 * 98)) ] || fail "d0 counts their bytes ($txb0 -> $txb1)"
check_match "nothing received" "^0$" cat /sys/class/net/d0/statistics/rx_packets
echo "E2E: dummy d0 tx_packets $tx0 -> $tx1, tx_bytes $txb0 -> $txb1"
check_match "5-byte address: EINVAL" "Invalid argument" ip link add d1 address 02:00:00:00:01 type dummy
check_match "multicast address: EADDRNOTAVAIL" "Cannot assign requested address" \
	ip link add d1 address 01:00:5e:00:00:01 type dummy
check_match "zero address: EADDRNOTAVAIL" "Cannot assign requested address" \
	ip link add d1 address 00:00:00:00:00:00 type dummy
check_fails "no d1 after the refusals" test -e /sys/class/net/d1
check "unicast address taken" ip link add d1 address 02:00:00:00:00:01 type dummy
check_match "d1 has the address" "^02:00:00:00:00:01$" cat /sys/class/net/d1/address
check "d1 up" ip link set d1 up
check "carrier off" sh -c "echo 0 > /sys/class/net/d1/carrier"
check_match "carrier reads 0" "^0$" cat /sys/class/net/d1/carrier
check "ip link del d1" ip link del d1
check_fails "d1 gone" test -e /sys/class/net/d1
check "rmmod dummy" rmmod dummy
check_fails "d0 gone with the module" test -e /sys/class/net/d0
check_fails "d0's settings directory gone with it" test -e /proc/sys/net/ipv4/conf/d0
check_fails "dummy0 gone with the module" test -e /sys/class/net/dummy0
check_fails "dummy not loaded" grep -q "^dummy " /proc/modules
check "modprobe dummy numdummies=0" modprobe dummy numdummies=0
check_fails "no dummy0 with numdummies=0" test -e /sys/class/net/dummy0
check "links still made with numdummies=0" ip link add d2 type dummy
check "rmmod dummy again" rmmod dummy
checks_done dummy
