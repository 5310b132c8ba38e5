# socat between kinds: a unix listener relaying each of its connections to
# a TCP listener whose cat echoes (16 MiB there and back, then three
# clients at once); an unnamed pipe echoing, a named pipe read by cat; a
# program's pipeline on the far side of a TCP connection (SYSTEM: what
# comes back is the md5 of what it read); and a raw pseudo-terminal whose
# slave a program reads, answering once it has read all so that the
# master is not closed under unread data.

sc_bg relay-tcp -t 30 TCP4-LISTEN:47700,bind=127.0.0.1,reuseaddr,fork EXEC:cat
tpid=$SCPID
sc_wait relay-tcp "listening on"
sc_bg relay-unix -t 30 UNIX-LISTEN:$SC/relay,fork TCP4:127.0.0.1:47700
upid=$SCPID
sc_wait relay-unix "listening on"
sc relay-client -t 30 STDIO UNIX-CONNECT:$SC/relay < $SC/big.a > $SC/relay.got
sc_status "unix to TCP relay" relay-client $?
sc_sum "unix to TCP relay: 16 MiB there and back" relay-client $SC/relay.got $sum_a
pids=
for i in 0 1 2; do
	sc relay-client-$i -t 30 STDIO UNIX-CONNECT:$SC/relay < $SC/mid > $SC/relay.$i.got &
	pids="$pids $!"
done
i=0
for pid in $pids; do
	wait $pid
	sc_status "unix to TCP relay, client $i of three" relay-client-$i $?
	sc_sum "unix to TCP relay, client $i of three" relay-client-$i $SC/relay.$i.got $sum_mid
	i=$((i + 1))
done
kill $upid $tpid
wait $upid $tpid
check_match "the relay made four TCP connections" "^4$" grep -c "accepting connection" $SC/relay-tcp.log

# Pipes: one echoing what socat writes, a named one read by another program.
sc pipe-echo -t 5 STDIO PIPE < $SC/mid > $SC/pipe.got
sc_status "an unnamed pipe's echo" pipe-echo $?
sc_sum "an unnamed pipe's echo" pipe-echo $SC/pipe.got $sum_mid
sc_bg pipe-named -u OPEN:$SC/mid PIPE:$SC/fifo
ppid=$SCPID
i=0
while [ ! -p $SC/fifo ] && [ $i -lt 500 ]; do
	i=$((i + 1))
	sleep 0.01
done
timeout 60 cat $SC/fifo > $SC/pipe.got
wait $ppid
sc_status "a named pipe, the writer" pipe-named $?
sc_sum "a named pipe read by cat" pipe-named $SC/pipe.got $sum_mid

# A pipeline behind a TCP listener over ::1, on pipes: it answers with the
# md5 of what it read to the client's EOF.
sc_bg system-tcp -t 30 TCP6-LISTEN:47701,bind=[::1],reuseaddr "SYSTEM:md5sum | head -c 32,pipes"
lpid=$SCPID
sc_wait system-tcp "listening on"
sc system-client -t 30 STDIO TCP6:[::1]:47701 < $SC/big.b > $SC/system.got
sc_status "a pipeline behind TCP, the client" system-client $?
wait $lpid
sc_status "a pipeline behind TCP, the listener" system-tcp $?
check_match "the pipeline's answer: the md5 of all it read" "^$sum_b$" cat $SC/system.got

# A raw pseudo-terminal: socat's program sends 1 MiB to the master and waits
# for the reader's "done" before it ends.
[ -c /dev/ptmx ] || mknod /dev/ptmx c 5 2
mkdir -p /dev/pts
grep -q "^devpts /dev/pts " /proc/mounts || check "mount devpts" mount -t devpts devpts /dev/pts
rm -f $SC/pty.done
sc_bg pty -t 30 "SYSTEM:cat $SC/mid; head -c 5 > $SC/pty.done" PTY,raw,echo=0,link=$SC/pty,wait-slave
lpid=$SCPID
i=0
while [ ! -e $SC/pty ] && [ $i -lt 500 ]; do
	i=$((i + 1))
	sleep 0.01
done
timeout 60 sh -c "head -c 1048576 > $SC/pty.got; echo done" < $SC/pty > $SC/pty
check "the pseudo-terminal's reader" [ $? = 0 ]
wait $lpid
sc_status "a raw pseudo-terminal, socat" pty $?
sc_sum "1 MiB through a raw pseudo-terminal" pty $SC/pty.got $sum_mid
check_match "the reader's answer through the pseudo-terminal" "^done$" cat $SC/pty.done
rm -f $SC/relay* $SC/pipe.* $SC/fifo $SC/system.* $SC/pty.*
sc_errs_note relays
checks_done relays
