# socat over TCP and UDP, on 127.0.0.1 and on ::1 alike: a fork listener
# with reuseaddr echoing through cat to clients with the socket options
# socat sets (connect-timeout's non-blocking connect, nodelay, keepalive
# with its timers, buffer sizes, an MSS), five of them at once, keepalive
# probes on an idle connection, 16 MiB each
# way, the listener started again at once on its port; a client closing
# with linger=0 resets its peer; one fixed source port twice in a row (the
# second bind refused while the first connection waits out its TIME-WAIT,
# allowed with reuseaddr); a connect to a closed port refused. UDP: a
# UDP-LISTEN echo, a UDP-RECVFROM answering the sender with the packet's
# destination and device (packet info), a datagram to a closed port
# reported through the error queue only with recverr on; the control
# messages of a datagram sent with IP options, TOS and TTL; a table of
# socket options on TCP clients, set or refused; IPv4 peers of IPv6
# sockets through mapped addresses, and a broadcast on 127.255.255.255.

# sc_listen_wait <case>: a listener or receiver of the case is up.
sc_listen_wait() {
	sc_wait $1 "listening on|receiving on"
}

# <version> <address for socat> <address as socat prints it> <option prefix>
for fam in "4 127.0.0.1 127.0.0.1 ip" "6 [::1] \[0000:0000:0000:0000:0000:0000:0000:0001\] ipv6"; do
	set -- $fam
	v=$1 at=$2 addr=$3 ipx=$4
	p=$((47000 + v * 100))

	# The echo listener and its clients, one option set each, with the
	# segments TCP must at least send for it: an MSS of 536 cuts 1 MiB each
	# way into 3912 segments or more (Tcp OutSegs counts what an offload
	# packet holds).
	sc_bg tcp$v-echo -t 30 TCP$v-LISTEN:$p,bind=$at,reuseaddr,fork EXEC:cat
	lpid=$SCPID
	sc_listen_wait tcp$v-echo
	n=0
	for e in "connect-timeout=5 0" "nodelay 0" "keepalive,keepidle=1,keepintvl=1,keepcnt=3 0" \
		"so-rcvbuf=16384,so-sndbuf=16384 0" "mss=536 3912"; do
		set -- $e
		o=$1
		segs=$(snmp_get snmp Tcp OutSegs)
		sc tcp$v-echo-$n -t 30 STDIO TCP$v:$at:$p,$o < $SC/mid > $SC/tcp.got
		sc_status "TCP$v client with $o" tcp$v-echo-$n $?
		sc_sum "TCP$v client with $o: 1 MiB echoed" tcp$v-echo-$n $SC/tcp.got $sum_mid
		segs=$(($(snmp_get snmp Tcp OutSegs) - segs))
		[ $segs -ge $2 ] || fail "TCP$v client with $o: $segs segments sent, $2 or more"
		n=$((n + 1))
	done
	# Five at once, 256 KiB apiece.
	pids=
	i=0
	while [ $i -lt 5 ]; do
		head -c $((262144 + i * 977)) $SC/big.a > $SC/tcp.$i
		sc tcp$v-many-$i -t 60 STDIO TCP$v:$at:$p,nodelay < $SC/tcp.$i > $SC/tcp.$i.got &
		pids="$pids $!"
		i=$((i + 1))
	done
	i=0
	for pid in $pids; do
		wait $pid
		sc_status "TCP$v client $i of five" tcp$v-many-$i $?
		sc_sum "TCP$v client $i of five echoed" tcp$v-many-$i $SC/tcp.$i.got $(sum_of $SC/tcp.$i)
		i=$((i + 1))
	done
	# Keepalive's timers: probes go out while the client's input waits
	# five seconds before it comes (two of them for the time socat may take
	# to connect on a loaded host), and the connection lives on.
	probes=$(snmp_get netstat TcpExt TCPKeepAlive)
	{ sleep 5; cat $SC/small; } | sc tcp$v-keepalive -t 30 STDIO TCP$v:$at:$p,keepalive,keepidle=1,keepintvl=1,keepcnt=3 \
		> $SC/tcp.got
	sc_status "TCP$v keepalive on an idle connection" tcp$v-keepalive $?
	sc_sum "TCP$v keepalive: the echo after the idle time" tcp$v-keepalive $SC/tcp.got $sum_small
	now=$(snmp_get netstat TcpExt TCPKeepAlive)
	[ "$now" -ge $((probes + 2)) ] || fail "TCP$v keepalive: TcpExt TCPKeepAlive from $probes to $now, two probes or more"
	kill $lpid
	wait $lpid
	# The same port again at once (reuseaddr), 16 MiB each way.
	sc_bg tcp$v-duplex -t 30 TCP$v-LISTEN:$p,bind=$at,reuseaddr STDIO < $SC/big.b > $SC/tcp.at-listener
	lpid=$SCPID
	sc_listen_wait tcp$v-duplex
	sc tcp$v-duplex -t 30 TCP$v:$at:$p STDIO < $SC/big.a > $SC/tcp.at-client
	sc_status "TCP$v 16 MiB each way, the client" tcp$v-duplex $?
	wait $lpid
	sc_status "TCP$v 16 MiB each way, the listener" tcp$v-duplex $?
	sc_sum "TCP$v 16 MiB each way: the listener received" tcp$v-duplex $SC/tcp.at-listener $sum_a
	sc_sum "TCP$v 16 MiB each way: the client received" tcp$v-duplex $SC/tcp.at-client $sum_b

	# linger=0 and a close instead of a shutdown: the peer is reset.
	rsts=$(snmp_get snmp Tcp OutRsts)
	sc_bg tcp$v-linger -u TCP$v-LISTEN:$((p + 1)),bind=$at,reuseaddr CREATE:$SC/tcp.got
	lpid=$SCPID
	sc_listen_wait tcp$v-linger
	sc tcp$v-linger -u OPEN:$SC/small TCP$v:$at:$((p + 1)),linger=0,shut-close
	sc_status "TCP$v linger=0, the client" tcp$v-linger $?
	wait $lpid
	sc_status "TCP$v linger=0, the listener" tcp$v-linger $?
	sc_log "TCP$v linger=0: the listener reads a reset" tcp$v-linger "read\(.*\): Connection reset by peer"
	[ "$(snmp_get snmp Tcp OutRsts)" -gt "$rsts" ] || fail "TCP$v linger=0: Tcp OutRsts moved from $rsts"

	# One source port twice in a row: the first connection's TIME-WAIT
	# holds it against a plain bind, not against reuseaddr (each on a port
	# of its own: a TIME-WAIT left by a plain bind holds off reuseaddr too).
	for r in "" ,reuseaddr; do
		[ -z "$r" ] && sp=$((p + 3)) || sp=$((p + 5))
		for k in 1 2; do
			c=tcp$v-bind$r-$k
			sc_bg $c -u TCP$v-LISTEN:$((p + 2)),bind=$at,reuseaddr CREATE:$SC/tcp.got
			lpid=$SCPID
			sc_listen_wait $c
			sc $c -u OPEN:$SC/small TCP$v:$at:$((p + 2)),bind=$at:$sp$r
			st=$?
			if [ -z "$r" ] && [ $k = 2 ]; then
				sc_status "TCP$v source port $sp bound again" $c $st 1
				sc_log "TCP$v source port $sp bound again" $c "bind\(.*\): Address already in use"
				kill $lpid
				wait $lpid
				continue
			fi
			sc_status "TCP$v source port $sp$r, connection $k" $c $st
			[ $st = 0 ] || kill $lpid
			wait $lpid
			sc_status "TCP$v source port $sp$r, its listener $k" $c $?
			sc_sum "TCP$v source port $sp$r, connection $k" $c $SC/tcp.got $sum_small
			sc_log "TCP$v source port $sp$r, connection $k from it" $c \
				"accepting connection from AF=[0-9]+ $addr:$sp"
		done
	done

	# A closed port, with a plain and with a non-blocking connect.
	for o in "" ,connect-timeout=5; do
		sc tcp$v-refused$o -u OPEN:$SC/small TCP$v:$at:$((p + 4))$o
		sc_status "TCP$v connect$o to a closed port" tcp$v-refused$o $? 1
		sc_log "TCP$v connect$o to a closed port" tcp$v-refused$o "connect\(.*\): Connection refused"
	done

	# UDP-LISTEN takes the first datagram's sender for its peer.
	head -c 40000 $SC/big.b > $SC/udp.data
	sc_bg udp$v-listen -t 5 UDP$v-LISTEN:$((p + 10)),bind=$at EXEC:cat
	lpid=$SCPID
	sc_listen_wait udp$v-listen
	sc udp$v-listen -t 5 STDIO UDP$v:$at:$((p + 10)) < $SC/udp.data > $SC/udp.got
	sc_status "UDP$v echo, the client" udp$v-listen $?
	kill $lpid
	wait $lpid
	sc_sum "UDP$v echo of five datagrams" udp$v-listen $SC/udp.got $(sum_of $SC/udp.data)

	# UDP-RECVFROM answers the sender; packet info names its destination.
	rm -f $SC/udp.info
	if [ $v = 4 ]; then
		pi=ip-pktinfo
		vars='$SOCAT_IP_DSTADDR $SOCAT_IP_IF'
	else
		pi=ipv6-recvpktinfo
		vars='$SOCAT_IPV6_DSTADDR $SOCAT_IPV6_IF'
	fi
	sc_bg udp$v-recvfrom -t 30 UDP$v-RECVFROM:$((p + 11)),$pi "SYSTEM:echo $vars > $SC/udp.info; cat"
	lpid=$SCPID
	sc_listen_wait udp$v-recvfrom
	sc udp$v-recvfrom -t 5 STDIO UDP$v-SENDTO:$at:$((p + 11)) < $SC/small > $SC/udp.got
	sc_status "UDP$v sendto and the answer, the sender" udp$v-recvfrom $?
	wait $lpid
	sc_status "UDP$v recvfrom with $pi" udp$v-recvfrom $?
	sc_sum "UDP$v datagram answered" udp$v-recvfrom $SC/udp.got $sum_small
	check_match "UDP$v $pi: the destination and device" "^$addr lo$" cat $SC/udp.info

	# A closed port: its ICMP error is queued for the sender with recverr
	# on, and only then.
	for o in "" ,$ipx-recverr; do
		sc udp$v-err$o -t 1 STDIO UDP$v-SENDTO:$at:$((p + 12))$o < $SC/small > $SC/udp.got
		sc_status "UDP$v sendto$o a closed port" udp$v-err$o $?
		if [ -n "$o" ]; then
			sc_log "UDP$v sendto$o a closed port: the error" udp$v-err$o "recvmsg\(\): Connection refused"
		elif grep -q "Connection refused" $SC/udp$v-err.log; then
			fail "UDP$v sendto a closed port: an error reported without recverr"
			sc_show udp$v-err
		fi
	done
	sc_errs_note "inet IPv$v"
done

# The receive control messages of a UDP socket for datagrams sent with IP
# options, a TOS and a TTL: socat hands them to its program as variables,
# the options as they came (receive-options) and as a reply would carry
# them (return-options). Four no-operations are not echoed (an empty
# message); a record-route option with one slot arrives with the sender's
# address in it, and is echoed with it and an end-of-options byte.
# <options sent> <options received> <options to return>
n=0
while read sent rcvd ret; do
	[ -n "$sent" ] || continue
	c=udp-cmsg-$n
	n=$((n + 1))
	rm -f $SC/udp.info
	sc_bg $c -u UDP4-RECVFROM:47493,ip-recvopts,ip-retopts,ip-recvttl,ip-recvtos \
		"SYSTEM:env | grep ^SOCAT_IP_ | sort > $SC/udp.info; cat > $SC/udp.got"
	lpid=$SCPID
	sc_listen_wait $c
	sc $c -u OPEN:$SC/small UDP4-SENDTO:127.0.0.1:47493,ipoptions=$sent,tos=16,ttl=33
	sc_status "a datagram with IP options $sent, the sender" $c $?
	wait $lpid
	sc_status "a datagram with IP options $sent, the receiver" $c $?
	sc_sum "a datagram with IP options $sent" $c $SC/udp.got $sum_small
	[ "$ret" = - ] && ret=
	for want in "SOCAT_IP_OPTIONS=$rcvd" "SOCAT_IP_TTL=33" "SOCAT_IP_TOS=16" "SOCAT_IP_TYPE_7=$ret"; do
		check_match "the control messages of a datagram with options $sent: $want" "^$want$" cat $SC/udp.info
	done
done <<EOT
x01010101 x01010101 -
x0707040000000001 x0707087f00000101 x0707087f00000100
EOT
sc_errs_note "inet IP options"

# Socket, TCP and IP options on a TCP client: what the system has is set and
# the echo comes back whole; the send low-water mark and a router alert on
# a TCP socket are refused with their errors.
sc_bg tcp-opts -t 30 TCP4-LISTEN:47494,bind=127.0.0.1,reuseaddr,fork EXEC:cat
lpid=$SCPID
sc_listen_wait tcp-opts
sc_bg tcp6-opts -t 30 TCP6-LISTEN:47495,bind=[::1],reuseaddr,fork,defer-accept=1 EXEC:cat
l6pid=$SCPID
sc_listen_wait tcp6-opts
n=0
while read t o want; do
	[ -n "$t" ] || continue
	[ $t = 4 ] && to=TCP4:127.0.0.1:47494 || to=TCP6:[::1]:47495
	c=tcp-opt-$n
	n=$((n + 1))
	sc $c -t 30 STDIO $to,$o < $SC/small > $SC/tcp.got
	st=$?
	if [ "$want" = ok ]; then
		sc_status "TCP$t client with $o" $c $st
		sc_sum "TCP$t client with $o: the echo" $c $SC/tcp.got $sum_small
	else
		sc_status "TCP$t client with $o refused" $c $st 1
		sc_log "TCP$t client with $o refused" $c "setsockopt\(.*\): $(echo $want | tr _ ' ')"
	fi
done <<EOT
4 cork ok
4 dontroute ok
4 linger2=5 ok
4 oobinline ok
4 priority=3 ok
4 quickack ok
4 rcvlowat=1 ok
4 reuseport ok
4 syncnt=3 ok
4 timestamp ok
4 tos=16 ok
4 ttl=32 ok
4 window-clamp=16384 ok
4 mtudiscover=0 ok
4 freebind ok
4 mss-late=600 ok
4 ipoptions=x01010101 ok
4 recvtos ok
4 recvttl ok
4 recvopts ok
4 retopts ok
4 sndlowat=1 Protocol_not_available
4 routeralert=1 Invalid_argument
6 unicast-hops=5 ok
6 ipv6only=1 ok
6 recvhoplimit ok
6 recvpktinfo ok
6 dontroute ok
6 cork ok
6 ipv6-tclass=16 ok
6 window-clamp=4096 ok
EOT
kill $lpid $l6pid
wait $lpid $l6pid
sc_errs_note "inet socket options"

# IPv6 sockets on any address serve IPv4 peers through mapped addresses:
# a TCP6 listener's echo to a TCP4 client, a UDP6 receiver's answer to a
# UDP4 sender.
sc_bg mapped-tcp -t 30 TCP6-LISTEN:47491,reuseaddr EXEC:cat
lpid=$SCPID
sc_listen_wait mapped-tcp
sc mapped-tcp -t 30 STDIO TCP4:127.0.0.1:47491 < $SC/mid > $SC/tcp.got
sc_status "a TCP4 client of a TCP6 listener" mapped-tcp $?
wait $lpid
sc_status "a TCP6 listener with a TCP4 client" mapped-tcp $?
sc_sum "a TCP6 listener's echo to a TCP4 client" mapped-tcp $SC/tcp.got $sum_mid
sc_log "the TCP4 client seen at its mapped address" mapped-tcp \
	"accepting connection from AF=10 \[0000:0000:0000:0000:0000:ffff:7f00:0001\]:"
sc_bg mapped-udp -t 30 UDP6-RECVFROM:47492 EXEC:cat
lpid=$SCPID
sc_listen_wait mapped-udp
sc mapped-udp -t 5 STDIO UDP4-SENDTO:127.0.0.1:47492 < $SC/small > $SC/udp.got
sc_status "a UDP4 sender to a UDP6 receiver" mapped-udp $?
wait $lpid
sc_status "a UDP6 receiver of a UDP4 sender" mapped-udp $?
sc_sum "a UDP6 receiver's answer to a UDP4 sender" mapped-udp $SC/udp.got $sum_small
sc_log "the UDP4 sender seen at its mapped address" mapped-udp \
	"receiving packet from AF=10 \[0000:0000:0000:0000:0000:ffff:7f00:0001\]:"

# A broadcast on lo's network, to a receiver of every datagram to its port.
sc_bg udp-bcast -u UDP4-RECV:47490 CREATE:$SC/udp.got
lpid=$SCPID
sc_wait udp-bcast "starting data transfer loop"
sc udp-bcast -u OPEN:$SC/small UDP4-DATAGRAM:127.255.255.255:47490,broadcast
sc_status "a broadcast to 127.255.255.255" udp-bcast $?
i=0
while [ "$(wc -c < $SC/udp.got)" -lt 3000 ] && [ $i -lt 300 ]; do
	i=$((i + 1))
	sleep 0.01
done
kill $lpid
wait $lpid
sc_sum "the broadcast received" udp-bcast $SC/udp.got $sum_small
sc_errs_note "inet mapped and broadcast"
rm -f $SC/tcp.* $SC/udp.*
checks_done inet
