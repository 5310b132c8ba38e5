# ss over real sockets of a namespace of its own, made by socat (a helper
# that never reads stands in for each server, so what arrives stays
# queued): a TCP listener on 127.0.0.1 and one on ::1, an established pair
# with 1000 bytes unread, UDP sockets on both families with a datagram
# unread, unix stream, datagram and sequential-packet sockets with paths
# and an abstract name, ip monitor's netlink socket and a packet socket on
# lo. Each shows with its state, addresses, queue figures and the inode its
# owner's file descriptor names; a state and port filter picks one end of
# the pair; -K leaves it alone (the kernel has no socket destruction for
# ss); the summary agrees with /proc/net/sockstat; ip tcp_metrics lists the
# peer once the connection has closed, and deletes it.
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
SS=/bin/ss
new_netns
check "lo up" inns $IP link set lo up
NEVER="SYSTEM:sleep 120,nofork"
inns socat TCP4-LISTEN:7777,bind=127.0.0.1,reuseaddr,fork "$NEVER" &
inns socat TCP6-LISTEN:7780,bind=[::1],reuseaddr "$NEVER" &
inns socat UDP4-RECV:7778,bind=127.0.0.1 "$NEVER" &
inns socat UDP6-RECV:7779,bind=[::1] "$NEVER" &
inns socat UNIX-LISTEN:/tmp/ipr-us,fork "$NEVER" &
inns socat ABSTRACT-LISTEN:ipr-abs "$NEVER" &
inns socat UNIX-RECV:/tmp/ipr-ud "$NEVER" &
inns socat UNIX-LISTEN:/tmp/ipr-usp,type=5 "$NEVER" &
inns socat -u INTERFACE:lo "$NEVER" &
inns $IP monitor link > /dev/null 2>&1 &

# wait_for <what> <file of the namespace's /proc/net> <extended regex>
wait_for() {
	i=0
	until grep -Eq "$3" /proc/$NSPID/net/$2; do
		i=$((i + 1))
		[ $i -lt 1000 ] || { fail "$1 in /proc/net/$2"; return 1; }
		sleep 0.01
	done
}
wait_for "the TCP listener" tcp ': 0100007F:1E61 00000000:0000 0A '
wait_for "the IPv6 TCP listener" tcp6 ': 00000000000000000000000001000000:1E64 0+:0000 0A '
wait_for "the UDP socket" udp ': 0100007F:1E62 '
wait_for "the IPv6 UDP socket" udp6 ': 00000000000000000000000001000000:1E63 '
wait_for "the unix listener" unix ' 00010000 0001 01 +[0-9]+ /tmp/ipr-us$'
wait_for "the abstract listener" unix ' 00010000 0001 01 +[0-9]+ @ipr-abs$'
wait_for "the datagram socket" unix ' 00000000 0002 01 +[0-9]+ /tmp/ipr-ud$'
wait_for "the sequential-packet listener" unix ' 00010000 0005 01 +[0-9]+ /tmp/ipr-usp$'
wait_for "the packet socket" packet ' 3 +0003 +1 '
(printf '%1000s' x; sleep 120) | inns socat - TCP4:127.0.0.1:7777 &
sleep 120 | inns socat - UNIX-CONNECT:/tmp/ipr-us &
Ucheck "a datagram to 127.0.0.1" sh -c "echo hello | nsenter -t $NSPID -n socat -u - UDP4-SENDTO:127.0.0.1:7778"
check "one to ::1" sh -c "echo hello | nsenter -t $NSPID -n socat -u - UDP6-SENDTO:[::1]:7779"
check "one to /tmp/ipr-ud" sh -c "echo hello | nsenter -t $NSPID -n socat -u - UNIX-SENDTO:/tmp/ipr-ud"
wait_for "the accepted end with 1000 bytes queued" tcp ': 0100007F:1E61 0100007F:[0-9A-F]{4} 01 00000000:000003E8 '
wait_for "the accepted unix end" unix ' 00000000 0001 03 +[0-9]+ /tmp/ipr-us$'

out=$(inns $SS -a -n -t 2>&1)
echo "$out" | grep -Eq '^LISTEN +0 +0 +127.0.0.1:7777 +0.0.0.0:\* *$' || fail "ss: the TCP listener: $out"
echo "$out" | grep -Eq '^LISTEN +0 +0 +\[::1\]:7780 +\*:\* *$' || fail "ss: the IPv6 listener: $out"
echo "$out" | grep -Eq '^ESTAB +1000 +0 +127.0.0.1:7777 +127.0.0.1:[0-9]+ *$' || fail "ss: the accepted end: $out"
cport=$(echo "$out" | sed -n 's/^ESTAB .* 127.0.0.1:\([0-9]*\) *127.0.0.1:7777 *$/\1/p')
[ -n "$cport" ] || fail "ss: the connecting end: $out"
# The UDP sockets' receive queues as /proc/net/udp and udp6 give them (the
# memory charged for what is queued).
rxq() {
	printf '%d' 0x$(inns cat /proc/net/$1 | awk -v a="$2" '$2 == a { split($5, q, ":"); print q[2] }')
}
out=$(inns $SS -a -n -u 2>&1)
echo "$out" | grep -Eq "^UNCONN +$(rxq udp 0100007F:1E62) +0 +127.0.0.1:7778 +0.0.0.0:\\* *\$" ||
	fail "ss: the UDP socket with its queue: $out"
echo "$out" | grep -Eq "^UNCONN +$(rxq udp6 00000000000000000000000001000000:1E63) +0 +\\[::1\\]:7779 +\\*:\\* *\$" ||
	fail "ss: the IPv6 one: $out"
out=$(inns $SS -a -n -x 2>&1)
echo "$out" | grep -Eq '^u_str +LISTEN +0 +0 +/tmp/ipr-us [0-9]+ ' || fail "ss: the unix listener: $out"
echo "$out" | grep -Eq '^u_str +LISTEN +0 +0 +@ipr-abs [0-9]+ ' || fail "ss: the abstract listener: $out"
echo "$out" | grep -Eq '^u_str +ESTAB +0 +0 +/tmp/ipr-us [0-9]+ ' || fail "ss: the accepted unix end: $out"
echo "$out" | grep -Eq '^u_seq +LISTEN +0 +0 +/tmp/ipr-usp [0-9]+ ' || fail "ss: the sequential-packet listener: $out"
echo "$out" | grep -Eq '^u_dgr +[A-Z]+ +0 +0 +/tmp/ipr-ud [0-9]+ ' || fail "ss: the datagram socket: $out"
out=$(inns $SS -a -n -0 2>&1)
echo "$out" | grep -Eq '^p_raw +UNCONN +[0-9]+ +0 +\*:lo +\* *$' || fail "ss: the packet socket: $out"
# ip binds its netlink socket to port 0: the kernel gives it the process's id.
MONPID=$(pidof ip)
check_match "ss: ip monitor's netlink socket" "^UNCONN +0 +0 +0:$MONPID +\\* *\$" inns $SS -a -n -f netlink

# With -p each socket is named by the inode its owner's descriptor shows.
ino_of() { readlink /proc/$1/fd/$2 | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p'; }
for p in $(pidof socat sleep); do
	for fd in $(ls /proc/$p/fd); do
		ino=$(ino_of $p $fd)
		[ -n "$ino" ] && echo "$ino $p $fd"
	done
done > /tmp/ipr-fds
check_match "the owners' descriptors" '^[0-9]+ [0-9]+ [0-9]+$' cat /tmp/ipr-fds
out=$(inns $SS -a -n -t -u -x -0 -e -p 2>&1)
for l in "127.0.0.1:7777 +0.0.0.0:\\*" "127.0.0.1:$cport +127.0.0.1:7777" "/tmp/ipr-us [0-9]+ +\\* 0 +users:\\(\\(\"socat\",pid=[0-9]+,fd=5\\)\\)" "\\*:lo "; do
	line=$(echo "$out" | grep -E "$l" | head -1)
	ino=$(echo "$line" | sed -n 's/.* ino:\([0-9]*\) .*/\1/p; s/^u_str *LISTEN *[0-9]* *[0-9]* *[^ ]* \([0-9]*\) .*/\1/p' | head -1)
	owners=$(echo "$line" | grep -Eo 'pid=[0-9]+,fd=[0-9]+' | sed 's/pid=\([0-9]*\),fd=\([0-9]*\)/\1 \2/')
	[ -n "$ino" ] && [ -n "$owners" ] || fail "ss -e -p: $l: no inode or owner: $line"
	echo "$owners" | while read -r pid fd; do
		grep -q "^$ino $pid $fd\$" /tmp/ipr-fds || echo "$pid $fd"
	done | grep -q . && fail "ss -e -p: $l: an owner's descriptor is not inode $ino: $line"
done

check_match "the connecting end by state and destination port" "^tcp +0 +0 +127.0.0.1:$cport +127.0.0.1:7777 *\$" \
	inns $SS -n state established '( dport = :7777 )'
[ "$(inns $SS -H -n state established '( dport = :7777 )' | wc -l)" -eq 1 ] || fail "the filter let more through"
check_match "the accepted end by its source port" "^tcp +1000 +0 +127.0.0.1:7777 +127.0.0.1:$cport *\$" \
	inns $SS -n state established '( sport = :7777 )'
[ -z "$(inns $SS -H -n state listening '( sport = :7777 )' -u)" ] || fail "a listening UDP socket on 7777"
check "ss -K" inns $SS -K -n state established '( dport = :7777 )'
check_match "the pair is still there" "^ESTAB +0 +0 +127.0.0.1:$cport +127.0.0.1:7777 *\$" inns $SS -n -t

# The summary counts what /proc/net/sockstat counts.
sum=$(inns $SS -s)
set -- $(inns cat /proc/net/sockstat | awk '/^sockets:/ { u = $3 } /^TCP:/ { a = $9; t = $7 } /^UDP:/ { d = $3 }
	END { print u, a, t, d }')
echo "$sum" | grep -Eq "^Total: $1\$" || fail "ss -s: Total $1: $sum"
echo "$sum" | grep -Eq "^TCP: +$2 \\(estab 2, closed 0, orphaned 0, timewait $3\\)\$" || fail "ss -s: TCP $2: $sum"
echo "$sum" | grep -Eq "^UDP	 +2 +$4 +1 *\$" || fail "ss -s: UDP: $sum"

check_match "TCP's metrics of the peer" '^127.0.0.1 age [0-9.]+sec .*source 127.0.0.1' inns $IP tcp_metrics show
check "a single peer's deleted" inns $IP tcp_metrics delete 127.0.0.1
[ -z "$(inns $IP tcp_metrics show)" ] || fail "metrics are left: $(inns $IP tcp_metrics show)"
# A connection the server ends cleanly leaves its round-trip time behind.
inns socat TCP4-LISTEN:7790,bind=127.0.0.1,reuseaddr 'SYSTEM:echo hi' &
wait_for "a listener on 7790" tcp ': 0100007F:1E6E 00000000:0000 0A '
check_match "a short connection" '^hi$' inns socat -T 5 - TCP4:127.0.0.1:7790
i=0
until inns $IP tcp_metrics show | grep -Eq '^127.0.0.1 age [0-9.]+sec .*rtt [0-9]+us rttvar [0-9]+us'; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "the closed connection's round-trip time in the metrics: $(inns $IP tcp_metrics show)"; break; }
	sleep 0.01
done
check "flushed" inns $IP tcp_metrics flush all
[ -z "$(inns $IP tcp_metrics show)" ] || fail "metrics are left after the flush: $(inns $IP tcp_metrics show)"
check_match "the family over generic netlink" '^Name: tcp_metrics' /usr/sbin/genl ctrl get name tcp_metrics
check_match "an unknown family" 'RTNETLINK answers: No such file or directory' /usr/sbin/genl ctrl get name nosuch

for p in $(pidof socat sleep); do
	[ "$p" = "$NSPID" ] || kill $p 2>/dev/null
done
kill $MONPID $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
rm -f /tmp/ipr-us /tmp/ipr-ud /tmp/ipr-usp /tmp/ipr-fds
checks_done sockets
