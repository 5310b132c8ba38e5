# The programs tcpdump compiles, on a socket of our own: tcpdump -d prints
# one, pkt_filter_e2e attaches what -dd prints to a packet socket on lo
# (reading it back unchanged) and counts what the kernel lets through while
# a capture of the same expression runs beside it, over the same pings:
# both must receive every copy of every matching packet. Then the longest
# program against the option-memory limit, the programs the kernel must
# refuse, detaching and the filter lock (pkt_filter_e2e refusals); a
# capture in a network namespace of its own, seen in that namespace's
# /proc/net/packet only and seeing its lo only; and last, with every
# capture ended, no packet socket left in /proc/net/packet.
check_match "tcpdump -d prints the program" "^\(00[0-9]\) ret +#0$" tcpdump -d -i lo icmp
for c in "icmp:4:" "big:4:len > 1000" "syn:0:tcp[tcpflags] & tcp-syn != 0"; do
	n=${c%%:*}
	packets=${c#*:}
	packets=${packets%%:*}
	expr=${c#*:*:}
	[ $n = icmp ] && expr=icmp
	tcpdump -dd -i lo "$expr" > /tmp/td/$n.dd || fail "tcpdump -dd $expr"
	pkt_filter_e2e attach lo 3 < /tmp/td/$n.dd > /tmp/td/$n.own &
	own=$!
	i=0
	while ! grep -q "ready" /tmp/td/$n.own; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "pkt_filter_e2e ready with $expr"; sed 's/^/E2E:   | /' /tmp/td/$n.own; break; }
		sleep 0.01
	done
	start_dump f$n -i lo "$expr"
	ping -c 2 -i 0.1 -s 1200 127.0.0.1 > /dev/null || fail "ping over lo"
	wait $own || { fail "pkt_filter_e2e with $expr"; sed 's/^/E2E:   | /' /tmp/td/$n.own; }
	sleep 0.5
	stop_dump f$n
	got=$(sed -n 's/^pkt_filter_e2e: received \([0-9]*\)$/\1/p' /tmp/td/$n.own)
	[ "$got" = $((packets * 2)) ] || fail "our socket with tcpdump's program for '$expr' received $got, want $((packets * 2))"
	[ "$(received f$n)" = $((packets * 2)) ] || fail "tcpdump '$expr' received $(received f$n), want $((packets * 2))"
done
check_match "programs refused, detached and locked" "^pkt_filter_e2e: passed$" pkt_filter_e2e refusals

# A capture in a network namespace of its own: its socket is listed in that
# namespace's /proc/net/packet alone, and it sees that namespace's lo only.
new_netns
inns /bin/ip link set lo up
: > /tmp/td/ns.err
nsenter -t $NSPID -n tcpdump -Z root -n -i lo icmp > /tmp/td/ns.out 2>> /tmp/td/ns.err &
nsdump=$!
i=0
while ! grep -q "listening on" /tmp/td/ns.err; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "tcpdump in a namespace listening"; break; }
	sleep 0.01
done
[ "$(inns cat /proc/net/packet | wc -l)/$(wc -l < /proc/net/packet)" = 2/1 ] ||
	fail "the namespace's capture listed in its own /proc/net/packet only"
ping -c 2 -i 0.1 127.0.0.1 > /dev/null || fail "ping over the first namespace's lo"
inns ping -c 1 127.0.0.1 > /dev/null || fail "ping over the namespace's lo"
sleep 1.5
kill -INT $nsdump
wait $nsdump || fail "tcpdump in a namespace exits with status 0"
[ "$(grep -c ' ICMP echo' /tmp/td/ns.out)" = 2 ] || { fail "the namespace's capture sees its own echo alone"; sed 's/^/E2E:   | /' /tmp/td/ns.out; }
kill $NSPID

i=0
while [ "$(wc -l < /proc/net/packet)" != 1 ] && [ $i -lt 200 ]; do
	i=$((i + 1))
	sleep 0.01
done
[ "$(wc -l < /proc/net/packet)" = 1 ] || { fail "packet sockets left"; sed 's/^/E2E:   | /' /proc/net/packet; }
checks_done filters
