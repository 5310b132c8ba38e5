# Drops: a capture on dummy0 with a small buffer is stopped (SIGSTOP)
# while socat sends 2000 datagrams of 1000 bytes through the device, then
# let go. The ring fills and the kernel drops the rest, counting them: the
# closing statistics must hold every datagram the stack sent ("received
# by filter"), some "dropped by kernel", and what tcpdump printed must be
# exactly the difference, for the version-3 ring (blocks) and for the
# version-2 one of --immediate-mode (frames).
yes 0123456789abcdef | head -c 2000000 > /tmp/td/flood
[ "$(stat -c %s /tmp/td/flood)" = 2000000 ] || fail "2000 datagrams' worth"
for c in "v3:" "v2:--immediate-mode"; do
	n=flood${c%%:*}
	start_dump $n -i dummy0 -B 64 -s 1100 ${c#*:} udp
	eval "kill -STOP \$dump_$n"
	udp0=$(snmp snmp Udp OutDatagrams)
	socat -b 1000 -u OPEN:/tmp/td/flood UDP4-SENDTO:10.9.0.2:9 || fail "socat's datagrams to 10.9.0.2"
	sent=$(($(snmp snmp Udp OutDatagrams) - udp0))
	eval "kill -CONT \$dump_$n"
	sleep 1.5
	stop_dump $n
	p=$(printed $n)
	r=$(received $n)
	d=$(dropped $n)
	[ "$sent" = 2000 ] || fail "$n: the stack sent $sent datagrams, want 2000"
	[ "$r" = "$sent" ] || fail "$n: $r received by filter, $sent sent"
	[ "$d" -gt 0 ] 2>/dev/null || fail "$n: no drops counted ($d) with the capture stopped"
	[ $((p + d)) = "$r" ] || fail "$n: printed $p + dropped $d is not the $r received"
	[ "$(captured $n)" = "$p" ] || fail "$n: $(captured $n) captured, $p printed"
	echo "E2E: tcpdump $n: $r received, $d dropped, $p printed"
done
checks_done drops
