# Debian's iperf3 at both ends of the loopback device, over 127.0.0.1 and
# ::1, one server (iperf3 -s -D) for every run: TCP with one stream, four,
# reversed and both ways, sendfile (-Z), no delay (-N), a 536-byte MSS, a
# 32 KiB window, 1-byte and 128 KiB writes, eight streams each way (their
# buffers can take TCP past the middle limit of tcp_mem in this guest, where
# receive queues get pruned), a fixed client port twice in a row (the second
# SYN meets the first connection's TIME-WAIT), and the congestion controls
# by name; UDP at 50 Mbit/s, with 8 KiB datagrams and reversed. Each run's
# --json report is read back: for TCP what the receiver counted, for UDP no
# datagram lost or out of order. The iperf3 server closes its data sockets
# at the end of a run without reading what is still queued, so an unpaced
# run may end with up to the send and receive buffers' worth in flight (the
# close resets those connections); so may a paced run (-b), whose end, sent
# on the control connection, can overtake more than its last write (seen:
# two 128 KiB writes unread at four processors). Then no checksum or header error in /proc/net/snmp,
# /proc/net/snmp6 and /proc/net/netstat, and /proc/net/sockstat back at the
# TCP sockets in use before, with no orphan and no memory left charged.
# Last TCP over a 1500-byte loopback device in a namespace of its own.
# iperf3 checks no payload (with -Z it sends its buffer file, which its
# private mapping of the file never writes: zeros); the fetches and nc
# before compare what arrives.
check "lo up" ip link set lo up
# iperf3 fills its buffers from /dev/urandom, and daemon(3) attaches the
# server's standard streams to /dev/null only when that is the null device
# (the earlier redirections left a plain file there).
[ -c /dev/urandom ] || mknod /dev/urandom c 1 9
[ -c /dev/null ] || { rm -f /dev/null; mknod /dev/null c 1 3; }

# snmp_get <file under /proc/net> <table> <name>: a counter of a two-line
# table (/proc/net/snmp, netstat) or of a name-value list (snmp6, table "-").
snmp_get() {
	awk -v t="$2:" -v n="$3" '
		t == "-:" && $1 == n { print $2; exit }
		$1 == t && !h { for (i = 2; i <= NF; i++) if ($i == n) c = i; h = 1; next }
		$1 == t && h { if (c) print $c; exit }' /proc/net/$1
}
err_counters="snmp Ip InHdrErrors
snmp Ip InAddrErrors
snmp Tcp InErrs
snmp Tcp InCsumErrors
snmp Udp InErrors
snmp Udp InCsumErrors
netstat IpExt InCsumErrors
netstat TcpExt TCPAbortOnMemory
snmp6 - Ip6InHdrErrors
snmp6 - Udp6InErrors
snmp6 - Udp6InCsumErrors"
err_now() {
	echo "$err_counters" | while read f t n; do
		echo "$f $t $n $(snmp_get $f $t $n)"
	done
}
sockstat_get() { # <file> <protocol> [field]: the sockets in use, or the value after the field's name
	awk -v p="$2:" -v f="${3:-inuse}" '$1 == p { for (i = 2; i < NF; i++) if ($i == f) print $(i + 1) }' /proc/net/$1
}
# What TCP recovers from, told not judged: retransmissions, segments
# queued out of order, packets a full receive backlog dropped (the second
# column of /proc/net/softnet_stat, hexadecimal, per processor).
backlog_drops() {
	awk '{ n += ("0x" $2) + 0 } END { print n + 0 }' /proc/net/softnet_stat 2>/dev/null
}
recovered() {
	echo "$(snmp_get snmp Tcp RetransSegs) $(snmp_get netstat TcpExt TCPOFOQueue) $(backlog_drops)"
}
rec_before=$(recovered)
errs_before=$(err_now)
tcp_before=$(sockstat_get sockstat TCP)
tcp6_before=$(sockstat_get sockstat6 TCP6)
tcpmem_before=$(sockstat_get sockstat TCP mem)
check_match "TCP's sockets in use in /proc/net/sockstat" "^[0-9]+$" echo "$tcp_before"

# json_flat <file>: iperf3's --json report as lines of path=value
# (end.sum_sent.bytes=...), the members of arrays of objects under their
# array's name.
json_flat() {
	awk '{ l = $0; sub(/^[ \t]+/, "", l) }
	l ~ /^"[^"]*":[ \t]*\[?\{$/ { k = l; sub(/^"/, "", k); sub(/".*/, "", k); path[++d] = k; next }
	l ~ /^\}\]?,?$/ { d--; next }
	l ~ /^"[^"]*":/ { k = l; sub(/^"/, "", k); sub(/".*/, "", k); v = l; sub(/^"[^"]*":[ \t]*/, "", v)
		sub(/,$/, "", v); p = ""; for (i = 1; i <= d; i++) p = p path[i] "."; print p k "=" v }' "$1"
}
jget() { # <path>: its first value in the last run's report
	sed -n "s/^$1=//p" /tmp/iperf.flat | head -1
}

# The most a stream can have in flight at the end of a run: a full send
# buffer and a full receive buffer.
inflight=$(($(cut -f3 /proc/sys/net/ipv4/tcp_wmem) + $(cut -f3 /proc/sys/net/ipv4/tcp_rmem)))

# iperf_server: an iperf3 server on port 5201 (in the namespace of
# IPERF_NS, a command prefix such as inns, when set), waited for.
iperf_server() {
	check "iperf3 server $IPERF_NS" $IPERF_NS iperf3 -s -D -p 5201
	i=0
	while ! $IPERF_NS cat /proc/net/tcp /proc/net/tcp6 | grep -q "^ *[0-9]*: [0-9A-F]*:1451 [0-9A-F]*:0000 0A"; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "iperf3's listener on port 5201 $IPERF_NS"; break; }
		sleep 0.01
	done
}
IPERF_NS=
iperf_server

# iperf_run <address> <what> <iperf3 options...>: one client run with its
# report flattened into /tmp/iperf.flat; 0 when it ran.
iperf_run() {
	addr=$1 what="$2 over $1"
	shift 2
	status=0
	$IPERF_NS timeout 60 iperf3 -c $addr -J "$@" > /tmp/iperf.json 2>&1 || status=$?
	json_flat /tmp/iperf.json > /tmp/iperf.flat
	[ $status -eq 0 ] && [ -z "$(jget error)" ] && return 0
	fail "iperf3 $what: status $status $(jget error)"
	head -5 /tmp/iperf.json | sed 's/^/E2E:   | /'
	return 1
}

# tcp_bytes <what> <paced|bounded> [_bidir_reverse]: the receiver counted
# every byte sent but what the streams can hold in flight.
tcp_bytes() {
	sent=$(jget end.sum_sent$3.bytes) got=$(jget end.sum_received$3.bytes)
	streams=$(jget start.test_start.num_streams)
	case "$sent,$got" in
	,* | *, | *[!0-9,]*) fail "$1: no byte counts in the report ($sent, $got)"; return ;;
	esac
	[ "$got" -gt 0 ] || fail "$1: nothing received"
	[ "$got" -le "$sent" ] || fail "$1: $got bytes received of $sent sent"
	# Paced or not, the server's close may leave what the buffers hold unread.
	[ $((sent - got)) -le $((streams * inflight)) ] ||
		fail "$1: $got bytes received of $sent sent, more than $streams streams hold in flight"
}

# tcp_case <address> <paced|bounded> <iperf3 options...>
tcp_case() {
	a=$1 how=$2
	shift 2
	iperf_run $a "$*" "$@" || return
	tcp_bytes "$* over $a" $how
	case " $* " in
	*" --bidir "*) tcp_bytes "$* over $a, the reverse way" $how _bidir_reverse ;;
	esac
}

# udp_case <address> <iperf3 options...>: at these rates nothing may be
# lost or reordered on the loopback device. The loopback device drops
# nothing, but a receiver whose processor the host stalls would overflow
# the default buffer while the sender goes on: the sockets get room for
# the whole run (-w, with the limit raised below).
udp_case() {
	a=$1
	shift
	iperf_run $a "$*" -u -w 2M "$@" || return
	n=$(jget end.sum_received.packets) lost=$(jget end.sum_received.lost_packets)
	ooo=$(sed -n 's/^end\.streams\.udp\.out_of_order=//p' /tmp/iperf.flat | head -1)
	echo "E2E: tcp_http: iperf3 -u $* over $a: $lost of $n datagrams lost, $ooo out of order"
	[ -n "$n" ] && [ "$n" -gt 0 ] || fail "UDP $* over $a: no datagram received"
	[ "$lost" = 0 ] || fail "UDP $* over $a: $lost of $n datagrams lost"
	[ "$ooo" = 0 ] || fail "UDP $* over $a: $ooo datagrams out of order"
}

start=$(cut -d' ' -f1 /proc/uptime)
for row in "-t 1" "-t 1 -P 4" "-t 1 -R" "-t 1 --bidir" "-n 256M -Z" "-n 256M -N" "-n 256M -M 536" \
	"-n 128M -w 32K" "-n 64K -l 1" "-n 256M -l 128K" "-t 1 --bidir -P 8"; do
	tcp_case 127.0.0.1 bounded $row
done
for row in "-t 1" "-t 1 -P 4" "-t 1 -R" "-t 1 --bidir" "-n 256M -Z"; do
	tcp_case ::1 bounded $row
done
rmem_max=$(cat /proc/sys/net/core/rmem_max) wmem_max=$(cat /proc/sys/net/core/wmem_max)
echo 4194304 > /proc/sys/net/core/rmem_max
echo 4194304 > /proc/sys/net/core/wmem_max
for a in 127.0.0.1 ::1; do
	tcp_case $a paced -n 8M -b 200M
	udp_case $a -b 50M -t 1
done
udp_case 127.0.0.1 -l 8K -t 1
udp_case 127.0.0.1 -R -t 1
echo $rmem_max > /proc/sys/net/core/rmem_max
echo $wmem_max > /proc/sys/net/core/wmem_max

# The same client port twice: the server's side of the first connection,
# closed first after a drained run, waits in TIME-WAIT (06) when the second
# SYN comes (a run whose last write was left unread ends in a reset
# instead, and leaves nothing).
tcp_case 127.0.0.1 paced -n 8M -b 200M --cport 40001
if [ "$(jget end.sum_sent.bytes)" = "$(jget end.sum_received.bytes)" ]; then
	cat /proc/net/tcp /proc/net/tcp6 | grep -Eq "^ *[0-9]+: [0-9A-F]+:1451 [0-9A-F]+:9C41 06" ||
		fail "the first connection from port 40001 in TIME-WAIT"
else
	echo "E2E: tcp_http: the first run from port 40001 ended with its last write unread"
fi
tcp_case 127.0.0.1 paced -n 8M -b 200M --cport 40001

for cc in cubic reno; do
	grep -qw $cc /proc/sys/net/ipv4/tcp_available_congestion_control || {
		fail "$cc among the congestion controls"
		continue
	}
	tcp_case 127.0.0.1 bounded -n 128M -C $cc || continue
	check_match "-C $cc: the client's congestion control" "^\"$cc\"$" jget end.sender_tcp_congestion
	check_match "-C $cc: the server's congestion control" "^\"$cc\"$" jget end.receiver_tcp_congestion
done
echo "E2E: tcp_http: iperf3 runs from $start s to $(cut -d' ' -f1 /proc/uptime) s of guest uptime"
check_match "the iperf3 server still listens" "^ *[0-9]+: [0-9A-F]+:1451 [0-9A-F]+:0000 0A" \
	cat /proc/net/tcp /proc/net/tcp6

set -- $rec_before $(recovered)
echo "E2E: tcp_http: iperf3 runs: $(($4 - $1)) TCP segments retransmitted, $(($5 - $2)) queued out of order," \
	"$(($6 - $3)) packets dropped by a full receive backlog"
# A loopback device of 1500 bytes in a namespace of its own: TCP's
# segmentation-offload packets are larger than that MTU and go out whole
# over ::1 as over 127.0.0.1 (the device takes them), refused by no
# fragmentation check.
new_netns
check "lo up in a namespace of its own" inns ip link set lo up
check "lo's MTU 1500 there" inns ip link set lo mtu 1500
ns_fragfails() {
	inns cat /proc/net/snmp6 | awk '$1 == "Ip6FragFails" { print $2 }'
}
fragfails=$(ns_fragfails)
IPERF_NS=inns
iperf_server
for a in ::1 127.0.0.1; do
	tcp_case $a paced -n 8M -b 200M
	tcp_case $a bounded -n 64M
done
IPERF_NS=
[ -n "$fragfails" ] && [ "$(ns_fragfails)" = "$fragfails" ] ||
	fail "TCP with a 1500-byte MTU: Ip6FragFails went from $fragfails to $(ns_fragfails)"

kill $(pidof iperf3) 2>/dev/null
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
errs_after=$(err_now)
while read f t n v; do
	w=$(echo "$errs_after" | awk -v f=$f -v t=$t -v n=$n '$1 == f && $2 == t && $3 == n { print $4 }')
	[ -n "$v" ] || fail "$t $n in /proc/net/$f"
	[ "$v" = "$w" ] || fail "$t $n in /proc/net/$f went from $v to $w"
done <<EOF
$errs_before
EOF
# No socket left: the closes run to their end within a moment.
i=0
tcp_left() {
	echo "$(sockstat_get sockstat TCP) $(sockstat_get sockstat6 TCP6) $(sockstat_get sockstat TCP orphan)" \
		"$(sockstat_get sockstat TCP mem)"
}
while [ "$(tcp_left)" != "$tcp_before $tcp6_before 0 $tcpmem_before" ] && [ $i -lt 300 ]; do
	i=$((i + 1))
	sleep 0.01
done
check_match "TCP's sockets in use back at $tcp_before" "^TCP: inuse $tcp_before " cat /proc/net/sockstat
check_match "TCP6's sockets in use back at $tcp6_before" "^TCP6: inuse $tcp6_before$" cat /proc/net/sockstat6
check_match "no TCP orphan left" "^TCP: .* orphan 0 " cat /proc/net/sockstat
check_match "TCP's memory back at $tcpmem_before pages" "^TCP: .* mem $tcpmem_before$" cat /proc/net/sockstat
rm -f /tmp/iperf.json /tmp/iperf.flat
checks_done iperf
