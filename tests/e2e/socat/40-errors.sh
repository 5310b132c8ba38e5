# What the kernel refuses, as socat reports it: connects to a stale socket
# path, a regular file, an abstract name nobody holds and a socket of
# another type; a datagram to a stream socket; a second listener on a TCP
# port and a second UDP socket on a port.
sc_bg err-stale UNIX-LISTEN:$SC/stale EXEC:cat
lpid=$SCPID
sc_wait err-stale "listening on"
kill -9 $lpid
wait $lpid 2>/dev/null
sc_bg err-stream UNIX-LISTEN:$SC/stream EXEC:cat
spid=$SCPID
sc_wait err-stream "listening on"
sc_bg err-dgram UNIX-RECVFROM:$SC/dgram EXEC:cat
dpid=$SCPID
sc_wait err-dgram "receiving on"
sc_bg err-tcp TCP4-LISTEN:47800,bind=127.0.0.1,reuseaddr EXEC:cat
tpid=$SCPID
sc_wait err-tcp "listening on"
sc_bg err-udp UDP4-RECVFROM:47801,bind=127.0.0.1 EXEC:cat
upid=$SCPID
sc_wait err-udp "receiving on"
: > $SC/regular
# <case>|<error socat prints>|<socat's second address>
while IFS='|' read c want a; do
	[ -n "$c" ] || continue
	sc err-$c -u OPEN:$SC/small $a
	sc_status "$c refused" err-$c $? 1
	sc_log "$c refused" err-$c "$want"
done <<EOT
stale-path|connect\\(.*\\): Connection refused|UNIX-CONNECT:$SC/stale
regular-file|connect\\(.*\\): Connection refused|UNIX-CONNECT:$SC/regular
no-path|connect\\(.*\\): No such file or directory|UNIX-CONNECT:$SC/none
abstract|connect\\(.*\\): Connection refused|ABSTRACT-CONNECT:varno-socat-nobody
stream-to-dgram|connect\\(.*\\): Protocol wrong type for socket|UNIX-CONNECT:$SC/dgram
dgram-to-stream|sendto\\(.*\\): Protocol wrong type for socket|UNIX-SENDTO:$SC/stream
tcp-listen-twice|bind\\(.*\\): Address already in use|TCP4-LISTEN:47800,bind=127.0.0.1
udp-bind-twice|bind\\(.*\\): Address already in use|UDP4-RECVFROM:47801,bind=127.0.0.1
EOT
kill $spid $dpid $tpid $upid
wait $spid $dpid $tpid $upid
rm -f $SC/stale $SC/stream $SC/dgram $SC/regular
sc_errs_note errors
checks_done errors
