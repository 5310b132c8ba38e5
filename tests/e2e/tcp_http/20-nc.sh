# busybox nc on both ends of a loopback connection, data both ways with a
# half-close. nc shuts down its sending side at EOF on its input and exits
# at EOF from its peer, so each leg has one plain nc and one that runs an
# answering script (-e): the script reads the peer's stream to its end (the
# peer's FIN after its shutdown), notes the md5 of what it read, and only
# then sends its own file back over the half-closed connection. The first
# leg has the client shut down first, the second the listener; the third
# has a client that sends nothing.
[ -c /dev/urandom ] || mknod /tmp/urandom c 1 9
rnd=$([ -c /dev/urandom ] && echo /dev/urandom || echo /tmp/urandom)
check "a 3 MiB file for the listener" dd if=$rnd of=/tmp/nc.a bs=64k count=48
check "a 2 MiB file for the client" dd if=$rnd of=/tmp/nc.b bs=64k count=32
suma=$(md5sum < /tmp/nc.a | cut -d' ' -f1)
sumb=$(md5sum < /tmp/nc.b | cut -d' ' -f1)
# An empty input: /dev holds no null device in this boot.
: > /tmp/nc.empty
sum0=$(md5sum < /tmp/nc.empty | cut -d' ' -f1)
# The answering script: <file to send> <where to note the md5 read>.
cat > /tmp/nc-answer.sh <<'EOF'
#!/bin/sh
md5sum | cut -d' ' -f1 > $2
cat $1
EOF
chmod +x /tmp/nc-answer.sh

# nc's listener takes an IPv6 socket when it can (the client's connection
# to 127.0.0.1 then reaches it as a mapped IPv4 address), an IPv4 one when
# not: the tables of both are searched.
nc_conns() {
	cat /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# nc_listening <port>: wait until a listener holds the port on any address
# (state 0A).
nc_listening() {
	hex=$(printf '%04X' $1)
	i=0
	while ! nc_conns | grep -q "^ *[0-9]*: 0*:$hex 0*:0000 0A"; do
		i=$((i + 1))
		[ $i -lt 500 ] || {
			fail "nc's listener on port $1"
			nc_conns | sed 's/^/E2E:   | /'
			return 1
		}
		sleep 0.01
	done
}

rm -f /tmp/nc.got-a /tmp/nc.got-b /tmp/nc.sum
# The client's input ends first: the listener's script sends only after
# reading the client's FIN.
nc -l -p 9001 -e /tmp/nc-answer.sh /tmp/nc.a /tmp/nc.sum </tmp/nc.empty &
lpid=$!
nc_listening 9001
nc 127.0.0.1 9001 < /tmp/nc.b > /tmp/nc.got-a || fail "the client of port 9001 exits with status 0"
wait $lpid || fail "the listener of port 9001 exits with status 0"
check_match "port 9001: the listener received the client's bytes" "^$sumb$" cat /tmp/nc.sum
check_match "port 9001: the client received the listener's bytes after its shutdown" "^$suma" \
	md5sum /tmp/nc.got-a

rm -f /tmp/nc.sum
# The listener's input ends first: the client's script sends only after
# reading the listener's FIN.
nc -l -p 9002 < /tmp/nc.a > /tmp/nc.got-b &
lpid=$!
nc_listening 9002
nc 127.0.0.1 9002 -e /tmp/nc-answer.sh /tmp/nc.b /tmp/nc.sum </tmp/nc.empty ||
	fail "the client of port 9002 exits with status 0"
wait $lpid || fail "the listener of port 9002 exits with status 0"
check_match "port 9002: the client received the listener's bytes" "^$suma$" cat /tmp/nc.sum
check_match "port 9002: the listener received the client's bytes after its shutdown" "^$sumb" \
	md5sum /tmp/nc.got-b

rm -f /tmp/nc.sum /tmp/nc.got-a
# An empty direction: a client that sends nothing still gets all.
nc -l -p 9003 -e /tmp/nc-answer.sh /tmp/nc.a /tmp/nc.sum </tmp/nc.empty &
lpid=$!
nc_listening 9003
nc 127.0.0.1 9003 < /tmp/nc.empty > /tmp/nc.got-a || fail "the silent client exits with status 0"
wait $lpid || fail "the listener of the silent client exits with status 0"
check_match "the listener of the silent client read nothing" "^$sum0$" cat /tmp/nc.sum
check_match "the silent client received the listener's bytes" "^$suma" md5sum /tmp/nc.got-a

# No connection of the three is left behind but in TIME-WAIT (06): the
# last ACK of a close may still be on its way for a moment.
nc_open='^ *[0-9]+: [0-9A-F]+:(2329|232A|232B) [0-9A-F]+:[0-9A-F]+ 0[1-57-9AB]|^ *[0-9]+: [0-9A-F]+:[0-9A-F]+ [0-9A-F]+:(2329|232A|232B) 0[1-57-9AB]'
i=0
while nc_conns | grep -Eq "$nc_open" && [ $i -lt 200 ]; do
	i=$((i + 1))
	sleep 0.01
done
left=$(nc_conns | grep -E "$nc_open")
[ -z "$left" ] || {
	fail "no nc connection left open"
	echo "$left" | sed 's/^/E2E:   | /'
}
rm -f /tmp/nc.a /tmp/nc.b /tmp/nc.got-a /tmp/nc.got-b /tmp/nc.sum /tmp/nc.empty /tmp/nc-answer.sh /tmp/urandom
checks_done nc
