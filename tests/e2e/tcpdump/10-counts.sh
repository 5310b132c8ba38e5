# Debian's tcpdump on lo, one capture per filter running side by side over
# a known mix of traffic: ICMP echoes (three small, two of 1200 bytes),
# ICMPv6 echoes over ::1, one TCP connection and ten UDP datagrams, all
# made by busybox ping, ping6 and nc. Each capture must print exactly the
# packets its filter matches, counted apart from it: the stack's own send
# counters in /proc/net/snmp and /proc/net/snmp6 for each protocol, two
# SYN segments for the connection, none for "vlan". libpcap leaves out the
# outgoing copy of each lo packet, so tcpdump prints each packet once
# while the kernel hands it over twice (going out and coming in): the
# statistics tcpdump prints at the end ("received by filter") must be twice
# what it printed, none "dropped by kernel". libpcap reads the direction of
# each copy from the address in its ring frame: -Q in prints what the full
# capture does and -Q out on lo nothing, with both copies received. While
# they run, /proc/net/packet lists their sockets.
/bin/ip link set lo up
mkdir -p /tmp/td
: > /tmp/td/empty

# start_dump <name> <tcpdump options...>: tcpdump in the background as
# root, its printed lines in /tmp/td/<name>.out and its messages in
# <name>.err; returns once it says it listens (it prints that after its
# filter is attached).
start_dump() {
	sd_n=$1
	shift
	: > /tmp/td/$sd_n.err
	tcpdump -Z root -n "$@" > /tmp/td/$sd_n.out 2>> /tmp/td/$sd_n.err &
	eval "dump_$sd_n=$!"
	sd_i=0
	while ! grep -q "listening on" /tmp/td/$sd_n.err; do
		sd_i=$((sd_i + 1))
		[ $sd_i -lt 500 ] || { fail "tcpdump $sd_n listening"; sed 's/^/E2E:   | /' /tmp/td/$sd_n.err; return 1; }
		sleep 0.01
	done
}

# stop_dump <name>...: interrupt each capture (after the traffic had time
# to reach it: a ring block is handed over by its timer after a second)
# and wait for it to print its statistics.
stop_dump() {
	for sd_n; do
		eval "kill -INT \$dump_$sd_n"
	done
	for sd_n; do
		eval "wait \$dump_$sd_n" || fail "tcpdump $sd_n exits with status 0"
	done
}

# printed <name>: the number of packets a capture printed; received and
# dropped <name>: its closing statistics.
printed() {
	grep -c '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.' /tmp/td/$1.out
}
captured() {
	sed -n 's/^\([0-9]*\) packets\{0,1\} captured$/\1/p' /tmp/td/$1.err
}
received() {
	sed -n 's/^\([0-9]*\) packets\{0,1\} received by filter$/\1/p' /tmp/td/$1.err
}
dropped() {
	sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' /tmp/td/$1.err
}

# snmp <file> <group> <field>: a counter of /proc/net/snmp (two lines per
# group, names then values) or /proc/net/snmp6 (name value).
snmp() {
	if [ "$1" = snmp6 ]; then
		awk -v f="$3" '$1 == f { print $2 }' /proc/net/snmp6
	else
		awk -v g="$2:" -v f="$3" '$1 == g { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col[f] }' /proc/net/snmp
	fi
}

# The filters, by name: name, expression.
set -- \
	icmp "icmp" \
	tcpport "tcp port 7002" \
	udpdst "udp and dst port 7001" \
	ip6 "ip6" \
	big "len > 1000" \
	syn "tcp[tcpflags] & tcp-syn != 0" \
	vlan "vlan" \
	not22 "not port 22" \
	all ""
names=
while [ $# -ge 2 ]; do
	start_dump $1 -i lo $2
	names="$names $1"
	shift 2
done
start_dump inbound -i lo -Q in
start_dump outbound -i lo -Q out
# /proc/net/packet: one running raw socket of every protocol on lo (index
# 1) per capture, root's.
[ "$(awk 'NR > 1 && $3 == 3 && $4 == "0003" && $5 == 1 && $6 == 1 && $8 == 0' /proc/net/packet | wc -l)" = 11 ] ||
	{ fail "/proc/net/packet lists the eleven captures"; sed 's/^/E2E:   | /' /proc/net/packet; }

icmp0=$(snmp snmp Icmp OutMsgs)
icmp60=$(snmp snmp6 - Icmp6OutMsgs)
tcp0=$(snmp snmp Tcp OutSegs)
udp0=$(snmp snmp Udp OutDatagrams)

check "ping 127.0.0.1" ping -c 3 -i 0.2 127.0.0.1
check "ping 127.0.0.1 with 1200 bytes" ping -c 2 -i 0.2 -s 1200 127.0.0.1
check "ping6 ::1" ping6 -c 2 -i 0.2 ::1
# One TCP connection with a few bytes each way.
echo "from the listener" > /tmp/td/l.in
nc -l -p 7002 < /tmp/td/l.in > /tmp/td/l.got &
lpid=$!
i=0
while ! cat /proc/net/tcp /proc/net/tcp6 | grep -q "^ *[0-9]*: 0*:1B5A 0*:0000 0A"; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "nc listening on port 7002"; break; }
	sleep 0.01
done
echo "from the client" | nc 127.0.0.1 7002 > /tmp/td/c.got
wait $lpid
check_match "the listener got the client's line" "^from the client$" cat /tmp/td/l.got
# Ten datagrams from socat to a socat that only receives.
socat -u UDP4-RECV:7001,bind=127.0.0.1 OPEN:/tmp/td/u.got,creat,append &
upid=$!
i=0
while ! grep -q "^ *[0-9]*: 0100007F:1B59 " /proc/net/udp; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "socat listening on UDP port 7001"; break; }
	sleep 0.01
done
(for i in 1 2 3 4 5 6 7 8 9 10; do echo "datagram $i"; sleep 0.02; done) | socat -u STDIN UDP4-SENDTO:127.0.0.1:7001
i=0
while [ "$(wc -l < /tmp/td/u.got)" -lt 10 ] && [ $i -lt 300 ]; do
	i=$((i + 1))
	sleep 0.01
done
check_match "the UDP listener got ten datagrams" "^10$" wc -l < /tmp/td/u.got
kill $upid 2>/dev/null

icmp=$(($(snmp snmp Icmp OutMsgs) - icmp0))
icmp6=$(($(snmp snmp6 - Icmp6OutMsgs) - icmp60))
tcp=$(($(snmp snmp Tcp OutSegs) - tcp0))
udp=$(($(snmp snmp Udp OutDatagrams) - udp0))
[ $icmp -eq 10 ] || fail "ICMP messages sent: $icmp, want 10 (five echoes and their replies)"
[ $icmp6 -eq 4 ] || fail "ICMPv6 messages sent: $icmp6, want 4"
[ $udp -ge 1 ] || fail "UDP datagrams sent: $udp"
sleep 1.5
stop_dump $names inbound outbound

# want <name> <count>: the capture printed <count> packets, and its
# statistics hold them with the outgoing copies.
want() {
	p=$(printed $1)
	[ "$p" = "$2" ] || { fail "tcpdump $1 printed $p packets, want $2"; sed -n '1,4s/^/E2E:   | /p' /tmp/td/$1.out; }
	[ "$(captured $1)" = "$p" ] || fail "tcpdump $1 says $(captured $1) captured, printed $p"
	[ "$1" = outbound ] || [ "$(received $1)" = $(($2 * 2)) ] ||
		fail "tcpdump $1: $(received $1) received by filter, want $(($2 * 2))"
	[ "$(dropped $1)" = 0 ] || fail "tcpdump $1: $(dropped $1) dropped by kernel"
}
total=$((icmp + icmp6 + tcp + udp))
want icmp $icmp
want tcpport $tcp
want udpdst $udp
want ip6 $icmp6
want big 4
want syn 2
want vlan 0
want not22 $total
want all $total
want inbound $total
want outbound 0
[ "$(received outbound)" = $((total * 2)) ] || fail "tcpdump -Q out: $(received outbound) received by filter, want $((total * 2))"
# What the captures printed agrees line by line with the full one (each
# socket takes its own time stamp: the lines are compared without them;
# tcpdump ends its output with an empty line when interrupted). Compared in
# sorted order: two packets sent at once from two processors reach each
# capture socket in the order their senders get to it, which may differ
# from one socket to the next.
lines() {
	grep -v '^$' /tmp/td/$1.out | cut -d' ' -f2- | sort
}
grep -q ' > 127.0.0.1.7002: Flags \[S\]' /tmp/td/syn.out || fail "the SYN to port 7002 among the SYN segments"
grep -q ' 127.0.0.1.7002 > .*: Flags \[S\.\]' /tmp/td/syn.out || fail "the SYN-ACK among the SYN segments"
for c in "icmp: ICMP " "big:length 1208$" "ip6:^IP6 " "tcpport:^IP 127.0.0.1.[0-9]* > 127.0.0.1.[0-9]*: Flags" "not22:" "inbound:"; do
	n=${c%%:*}
	lines all | grep -- "${c#*:}" > /tmp/td/want.l
	lines $n > /tmp/td/got.l
	cmp -s /tmp/td/got.l /tmp/td/want.l || {
		fail "the $n capture holds the lines of the full one that match /${c#*:}/"
		diff /tmp/td/got.l /tmp/td/want.l | sed -n '4,9p' | sed 's/^/E2E:   | /'
	}
done
checks_done counts
