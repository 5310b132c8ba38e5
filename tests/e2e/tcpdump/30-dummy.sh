# tcpdump on dummy0 of the dummy module, which sends every packet into the
# void: each echo to 10.9.0.2 shows once, going out, and is received once.
# A capture puts the device in promiscuous mode unless told -p: the
# device's promiscuity count holds one per capture (and one for ip's own
# "promisc on") and drops back to where it was after; the flag in sysfs
# follows the count, while ip link shows PROMISC only for what ip itself
# asked. -Q out prints every echo and -Q in
# none, both receiving them; -e prints the device's own address as the
# source. Then the "any" device's cooked capture (datagram sockets on
# every device) sees lo's echoes once each and dummy0's; last, a capture
# on a second dummy device that is brought down, up and deleted.
check "dummy loaded" insmod /lib/dummy.ko
# No IPv6 on dummy0: its router solicitations and listener reports would be
# packets of its own there, which a capture counts while it starts (before
# tcpdump's filter is in) and the exact counts below would not hold.
check "no IPv6 on dummy0" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/dummy0/disable_ipv6'
check "dummy0 up" /bin/ip link set dummy0 up
check "an address on dummy0" /bin/ip addr add 10.9.0.1/24 dev dummy0
mac=$(cat /sys/class/net/dummy0/address)

# promisc <count> [asked]: dummy0's promiscuity count, the PROMISC flag in
# sysfs agreeing with it, and in ip link when ip asked for it.
promisc() {
	n=$(/bin/ip -d link show dummy0 | sed -n 's/.* promiscuity \([0-9]*\) .*/\1/p')
	[ "$n" = $1 ] || fail "dummy0's promiscuity count is $n, want $1"
	flags=$(($(cat /sys/class/net/dummy0/flags) & 0x100))
	if /bin/ip link show dummy0 | grep -q '[<,]PROMISC[,>]'; then shown=1; else shown=0; fi
	want=0/0
	[ $1 -gt 0 ] && want=256/${2:-0}
	[ "$flags/$shown" = $want ] || fail "dummy0 with promiscuity $1: flag $flags in sysfs, shown $shown by ip link"
}

# echoes <count>: pings to the nobody beyond dummy0 (no answer comes).
echoes() {
	ping -c $1 -i 0.1 -W 1 10.9.0.2 > /dev/null
}

promisc 0
start_dump d1 -i dummy0 icmp
promisc 1
start_dump d2 -i dummy0 -e icmp
promisc 2
start_dump dp -i dummy0 -p icmp
promisc 2
start_dump dout -i dummy0 -Q out icmp
start_dump din -i dummy0 -Q in icmp
promisc 4
echoes 4
sleep 1.5
stop_dump d1 d2 dp dout din
promisc 0
for n in d1 d2 dp dout din; do
	want=4
	[ $n = din ] && want=0
	[ "$(printed $n)" = $want ] || fail "tcpdump $n on dummy0 printed $(printed $n), want $want"
	[ "$(received $n)/$(dropped $n)" = 4/0 ] || fail "tcpdump $n on dummy0: $(received $n) received, $(dropped $n) dropped, want 4 and 0"
done
[ "$(grep -c "^[0-9:.]* $mac > [0-9a-f:]*, ethertype IPv4 (0x0800), length 98: 10.9.0.1 > 10.9.0.2: ICMP echo request" /tmp/td/d2.out)" = 4 ] ||
	{ fail "-e on dummy0 prints its address $mac as the source"; sed -n '1,2s/^/E2E:   | /p' /tmp/td/d2.out; }

# ip's own promiscuous mode counts beside the captures'.
check "promisc on" /bin/ip link set dummy0 promisc on
promisc 1 1
start_dump d3 -i dummy0 icmp
promisc 2 1
stop_dump d3
promisc 1 1
check "promisc off" /bin/ip link set dummy0 promisc off
promisc 0

# The cooked capture of every device.
start_dump any -i any -e icmp
ping -c 1 127.0.0.1 > /dev/null || fail "ping over lo"
echoes 1
sleep 1.5
stop_dump any
# The any device's link type is the cooked header, version 2 (its libpcap name ends in SLL2).
grep -Eq "link-type [A-Z_]*SLL2 " /tmp/td/any.err || fail "-i any: a cooked capture"
[ "$(printed any)/$(received any)" = 3/5 ] || fail "-i any printed $(printed any) of $(received any) received, want 3 of 5"
grep -q "^[0-9:.]* lo *In  ifindex 1 00:00:00:00:00:00 ethertype IPv4 (0x0800), length 104: 127.0.0.1 > 127.0.0.1: ICMP echo request" /tmp/td/any.out ||
	{ fail "-i any: the echo coming in on lo"; sed 's/^/E2E:   | /' /tmp/td/any.out; }
grep -q "^[0-9:.]* dummy0 Out ifindex [0-9]* $mac ethertype IPv4 (0x0800), length 104: 10.9.0.1 > 10.9.0.2" /tmp/td/any.out ||
	fail "-i any: the echo going out of dummy0"

# A device going down under a capture, coming back and going away: the
# socket stops, reports the fault to poll (libpcap then waits for the
# device to come back), runs again once the device is up and captures
# what it sends then; when the device is deleted, tcpdump ends with
# libpcap's words for that.
check "dummy1 made" /bin/ip link add dummy1 type dummy
check "dummy1 up" /bin/ip link set dummy1 up
check "an address on dummy1" /bin/ip addr add 10.9.1.1/24 dev dummy1
# running <R>: the single packet socket's "running" column.
running() {
	r=$(awk 'NR == 2 { print $6 }' /proc/net/packet)
	[ "$r/$(wc -l < /proc/net/packet)" = $1/2 ] || { fail "$2: the socket's running state $r, want $1"; sed 's/^/E2E:   | /' /proc/net/packet; }
}
start_dump gone -i dummy1 -l icmp
running 1 "dummy1 up"
check "dummy1 down" /bin/ip link set dummy1 down
running 0 "dummy1 down"
sleep 0.3
kill -0 $dump_gone 2>/dev/null || fail "tcpdump waits while dummy1 is down"
check "dummy1 up again" /bin/ip link set dummy1 up
running 1 "dummy1 up again"
ping -c 2 -i 0.1 -W 1 10.9.1.2 > /dev/null
sleep 1.5
grep -c "IP 10.9.1.1 > 10.9.1.2: ICMP echo request" /tmp/td/gone.out | grep -qx 2 ||
	{ fail "the echoes on dummy1 after it came back"; sed "s/^/E2E:   | /" /tmp/td/gone.out; }
check "dummy1 deleted" /bin/ip link del dummy1
i=0
while kill -0 $dump_gone 2>/dev/null && [ $i -lt 500 ]; do
	i=$((i + 1))
	sleep 0.01
done
kill -0 $dump_gone 2>/dev/null && { fail "tcpdump still running after dummy1 was deleted"; kill -INT $dump_gone; }
wait $dump_gone && fail "tcpdump exits with status 0 after dummy1 was deleted"
grep -q "The interface disappeared" /tmp/td/gone.err ||
	{ fail "tcpdump says \"The interface disappeared\""; sed 's/^/E2E:   | /' /tmp/td/gone.err; }
checks_done dummy
