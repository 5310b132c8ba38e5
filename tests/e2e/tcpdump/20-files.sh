# tcpdump's options on lo, each over a few pings: -w with --print writes
# what it prints and -r reads back the same lines; -s 64 cuts each record
# in the file to 64 bytes with the packet's whole length beside it; -e
# prints lo's link header; --time-stamp-precision nano keeps the ring's
# nanoseconds in the file and in what -r prints; -J lists the host time
# stamp and -j host takes it; and (under strace) libpcap's ring versions:
# version 3 by default, version 2 with --immediate-mode, where each packet
# is handed over at once.

# pings <count> [size]: echoes over lo, quickly.
pings() {
	ping -c $1 -i 0.1 -s ${2:-56} 127.0.0.1 > /dev/null || fail "ping -c $1 over lo"
}

# u32 <file> <offset>: the little-endian 32-bit word at an offset.
u32() {
	od -A n -t u4 -j $2 -N 4 $1 | tr -d ' '
}

start_dump print -i lo --print -w /tmp/td/print.pcap icmp
pings 3
sleep 1.5
stop_dump print
[ "$(printed print)" = 6 ] || fail "--print -w printed $(printed print) packets, want 6"
tcpdump -n -r /tmp/td/print.pcap > /tmp/td/read.out 2> /tmp/td/read.err || fail "tcpdump -r of what -w wrote"
grep -v '^$' /tmp/td/print.out | cmp -s - /tmp/td/read.out || {
	fail "-r prints the lines --print printed"
	diff /tmp/td/print.out /tmp/td/read.out | sed -n '3,8s/^/E2E:   | /p'
}
# The classic file format: its magic number, microseconds, link type 1.
[ "$(od -A n -t x4 -N 4 /tmp/td/print.pcap | tr -d ' ')" = a1b2c3d4 ] || fail "the file's magic number"
[ "$(u32 /tmp/td/print.pcap 20)" = 1 ] || fail "the file's link type: $(u32 /tmp/td/print.pcap 20)"
now=$(date +%s)
ts=$(u32 /tmp/td/print.pcap 24)
[ $((now - ts)) -ge 0 ] && [ $((now - ts)) -lt 30 ] || fail "the first record's time $ts against the clock's $now"

# -s 64: every record cut to 64 bytes of its 542 (500 bytes of data, the
# ICMP, IP and link headers).
start_dump snap -i lo -s 64 -w /tmp/td/snap.pcap icmp
pings 2 500
sleep 1.5
stop_dump snap
grep -q "snapshot length 64 bytes" /tmp/td/snap.err || fail "tcpdump -s 64 says its snapshot length"
[ "$(captured snap)" = 4 ] || fail "-s 64 captured $(captured snap), want 4"
[ "$(u32 /tmp/td/snap.pcap 16)" = 64 ] || fail "the file's snapshot length: $(u32 /tmp/td/snap.pcap 16)"
for r in 0 1 2 3; do
	cap=$(u32 /tmp/td/snap.pcap $((24 + r * 80 + 8)))
	len=$(u32 /tmp/td/snap.pcap $((24 + r * 80 + 12)))
	[ "$cap/$len" = 64/542 ] || fail "record $r of the -s 64 file: $cap of $len bytes, want 64 of 542"
done
[ "$(stat -c %s /tmp/td/snap.pcap)" = $((24 + 4 * 80)) ] || fail "the -s 64 file holds four cut records"

# -e: lo's all-zero Ethernet header.
start_dump link -i lo -e icmp
pings 1
sleep 1.5
stop_dump link
[ "$(grep -c '00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype IPv4 (0x0800), length 98: 127.0.0.1 > 127.0.0.1: ICMP echo' /tmp/td/link.out)" = 2 ] ||
	fail "-e prints lo's link header on both echoes"

# Nanoseconds: the file's magic number says so, -r prints nine digits, and
# the ring's time stamps are not microseconds in disguise.
start_dump nano -i lo --time-stamp-precision nano -w /tmp/td/nano.pcap icmp
pings 5
sleep 1.5
stop_dump nano
[ "$(od -A n -t x4 -N 4 /tmp/td/nano.pcap | tr -d ' ')" = a1b23c4d ] || fail "the nanosecond file's magic number"
tcpdump -n --time-stamp-precision nano -r /tmp/td/nano.pcap > /tmp/td/nano.read 2> /dev/null
[ "$(grep -c '^[0-9:]*\.[0-9]\{9\} IP ' /tmp/td/nano.read)" = 10 ] || fail "-r prints ten time stamps with nine digits"
sed -n 's/^[0-9:]*\.[0-9]\{6\}\([0-9]\{3\}\) .*/\1/p' /tmp/td/nano.read | grep -vqx 000 ||
	fail "the nanosecond time stamps are whole microseconds"
sort -c /tmp/td/nano.read || fail "the time stamps of one capture go forward"

# Time stamp types: lo has the host's.
check_match "-J lists the host time stamp" "^  host \(Host\)$" tcpdump -J -i lo
start_dump tshost -i lo -j host icmp
pings 1
sleep 1.5
stop_dump tshost
[ "$(printed tshost)" = 2 ] || fail "-j host printed $(printed tshost), want 2"

# Ring versions, as libpcap asks for them.
for c in "v3::PACKET_VERSION, \[2\], 4) = 0" "v2:--immediate-mode:PACKET_VERSION, \[1\], 4) = 0"; do
	n=${c%%:*}
	opts=${c#*:}
	opts=${opts%%:*}
	strace -f -e trace=setsockopt -o /tmp/td/$n.strace tcpdump -Z root -n -i lo -c 2 $opts icmp > /tmp/td/$n.out 2> /tmp/td/$n.err &
	spid=$!
	i=0
	while ! grep -q "listening on" /tmp/td/$n.err; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "tcpdump $opts under strace listening"; break; }
		sleep 0.01
	done
	pings 1
	wait $spid || fail "tcpdump -c 2 $opts under strace exits with status 0"
	grep -q "${c##*:}" /tmp/td/$n.strace || { fail "tcpdump $opts: setsockopt(... ${c##*:})"; grep PACKET_ /tmp/td/$n.strace | sed 's/^/E2E:   | /'; }
	[ "$(printed $n)" = 2 ] || fail "tcpdump -c 2 $opts printed $(printed $n)"
done
checks_done files
