# socat on unix sockets: a stream listener at a path and an abstract one,
# 16 MiB each way at once through a stream at a path (each side's program
# sends its file while it reads the other's); -u and -U one-way copies;
# datagrams answered to the sender's bound address; a seqpacket listener by
# socket type; a fork listener taking 20 clients at once; the listener's
# path options (unlink-early, mode=, user=); half-close with shut-down and
# without it (shut-none, ended by the -t timeout), and EOF passed each way.

# sc_unix_wait <case>: a listener of the case is up.
sc_unix_wait() {
	sc_wait $1 "listening on AF=1"
}

# Both ways at once: each end sends its 16 MiB while it receives the other's.
sc_bg unix-duplex -t 30 UNIX-LISTEN:$SC/duplex STDIO < $SC/big.b > $SC/duplex.at-listener
lpid=$SCPID
sc_unix_wait unix-duplex
sc unix-duplex -t 30 UNIX-CONNECT:$SC/duplex STDIO < $SC/big.a > $SC/duplex.at-client
sc_status "16 MiB each way, the client" unix-duplex $?
wait $lpid
sc_status "16 MiB each way, the listener" unix-duplex $?
sc_sum "16 MiB each way: the listener received the client's file" unix-duplex $SC/duplex.at-listener $sum_a
sc_sum "16 MiB each way: the client received the listener's file" unix-duplex $SC/duplex.at-client $sum_b
check_fails "the listener's path is gone with it" test -e $SC/duplex

# -u from left to right, -U from right to left, on an abstract name.
sc_bg unix-abstract -u ABSTRACT-LISTEN:varno-socat-$$ CREATE:$SC/abstract.got
lpid=$SCPID
sc_unix_wait unix-abstract
check_match "the abstract name in /proc/net/unix" " @varno-socat-$$$" cat /proc/net/unix
sc unix-abstract -U ABSTRACT-CONNECT:varno-socat-$$ OPEN:$SC/mid
sc_status "-U to an abstract listener, the client" unix-abstract $?
wait $lpid
sc_status "-u from an abstract listener" unix-abstract $?
sc_sum "1 MiB over an abstract name" unix-abstract $SC/abstract.got $sum_mid

# Datagrams: the receiver's cat answers each one to the sender's bound path.
sc_bg unix-dgram -t 30 UNIX-RECVFROM:$SC/dgram EXEC:cat
lpid=$SCPID
sc_wait unix-dgram "receiving on AF=1"
sc unix-dgram -t 5 STDIO UNIX-SENDTO:$SC/dgram,bind=$SC/dgram.client < $SC/small > $SC/dgram.got
sc_status "a datagram and its answer, the sender" unix-dgram $?
wait $lpid
sc_status "a datagram and its answer, the receiver" unix-dgram $?
sc_sum "the datagram answered whole" unix-dgram $SC/dgram.got $sum_small
sc_log "the receiver saw the sender's bound path" unix-dgram "receiving packet from AF=1 \"$SC/dgram.client\""

# Seqpacket: the generic socket addresses with type 5, a path in hex.
sp=$(printf '%s' $SC/seqpacket | od -An -tx1 | tr -d ' \n')
sc_bg unix-seqpacket -t 30 SOCKET-LISTEN:1:0:x$sp,type=5 EXEC:cat
lpid=$SCPID
sc_unix_wait unix-seqpacket
sc unix-seqpacket -t 10 STDIO SOCKET-CONNECT:1:0:x$sp,type=5 < $SC/mid > $SC/seqpacket.got
sc_status "seqpacket, the client" unix-seqpacket $?
wait $lpid
sc_status "seqpacket, the listener" unix-seqpacket $?
sc_sum "1 MiB echoed over seqpacket" unix-seqpacket $SC/seqpacket.got $sum_mid
rm -f $SC/seqpacket

# The listener's path: a file in its place is refused, and removed first
# with unlink-early; the socket gets mode= and user=.
: > $SC/fork
sc unix-inuse -u UNIX-LISTEN:$SC/fork CREATE:$SC/inuse.got
sc_status "a listener over a file" unix-inuse $? 1
sc_log "a listener over a file" unix-inuse "exists|Address already in use"
sc_bg unix-fork -t 30 UNIX-LISTEN:$SC/fork,fork,unlink-early,mode=640,user=1234 EXEC:cat
lpid=$SCPID
sc_unix_wait unix-fork
check_match "the listener's mode and owner" "^socket 640 1234$" stat -c '%F %a %u' $SC/fork
# Twenty clients at once, each with a file of its own echoed back.
i=0
while [ $i -lt 20 ]; do
	head -c $((65536 + i * 4099)) $SC/big.b | tail -c $((32768 + i * 4099)) > $SC/fork.$i
	i=$((i + 1))
done
i=0
pids=
while [ $i -lt 20 ]; do
	sc unix-fork-$i -t 60 STDIO UNIX-CONNECT:$SC/fork < $SC/fork.$i > $SC/fork.$i.got &
	pids="$pids $!"
	i=$((i + 1))
done
i=0
for p in $pids; do
	wait $p
	sc_status "fork client $i" unix-fork-$i $?
	sc_sum "fork client $i's file echoed" unix-fork-$i $SC/fork.$i.got $(sum_of $SC/fork.$i) ||
		sc_show_warnings unix-fork
	i=$((i + 1))
done
kill $lpid
wait $lpid
check_match "20 connections accepted" "^20$" grep -c "accepting connection" $SC/unix-fork.log
rm -f $SC/fork*

# Half-close: the client's shut-down (its default) passes its EOF, and the
# listener's program sends only after reading to that EOF.
for who in client listener; do
	rm -f $SC/half.sum
	if [ $who = client ]; then
		sc_bg unix-half-$who -t 30 UNIX-LISTEN:$SC/half "SYSTEM:md5sum > $SC/half.sum; cat $SC/big.b"
		lpid=$SCPID
		sc_unix_wait unix-half-$who
		sc unix-half-$who -t 30 UNIX-CONNECT:$SC/half,shut-down STDIO < $SC/big.a > $SC/half.got
		sc_status "EOF from the $who, the client" unix-half-$who $?
		wait $lpid
		sc_status "EOF from the $who, the listener" unix-half-$who $?
	else
		sc_bg unix-half-$who -t 30 UNIX-LISTEN:$SC/half,shut-down STDIO < $SC/big.a > $SC/half.got
		lpid=$SCPID
		sc_unix_wait unix-half-$who
		sc unix-half-$who -t 30 UNIX-CONNECT:$SC/half "SYSTEM:md5sum > $SC/half.sum; cat $SC/big.b"
		sc_status "EOF from the $who, the client" unix-half-$who $?
		wait $lpid
		sc_status "EOF from the $who, the listener" unix-half-$who $?
	fi
	check_match "EOF from the $who: the far end read all before it" "^$sum_a" cat $SC/half.sum
	sc_sum "EOF from the $who: the answer after it" unix-half-$who $SC/half.got $sum_b
done
# shut-none: the listener sees no EOF until the client gives up after its
# one-second -t and closes; the answer then meets a closed socket.
rm -f $SC/half.sum
sc_bg unix-shut-none UNIX-LISTEN:$SC/half "SYSTEM:md5sum > $SC/half.sum; cat $SC/mid"
lpid=$SCPID
sc_unix_wait unix-shut-none
sc unix-shut-none -t 1 UNIX-CONNECT:$SC/half,shut-none STDIO < $SC/small > $SC/half.got
sc_status "shut-none, the client after its timeout" unix-shut-none $?
sc_sum "shut-none: no answer before the close" unix-shut-none $SC/half.got $sum_empty
wait $lpid
sc_status "shut-none, the listener writing to a closed socket" unix-shut-none $? 1
sc_log "shut-none, the answer refused" unix-shut-none "Broken pipe|Connection reset by peer"
check_match "shut-none: the listener still read all" "^$sum_small" cat $SC/half.sum
rm -f $SC/half* $SC/*.got
sc_errs_note unix
checks_done unix
