# What an association or a policy must refuse, on lo of a namespace of its
# own. Inbound policies and lo's disable_policy setting: a datagram and a
# ping in the clear pass while lo is exempt and are dropped once it is not
# (ICMP and ICMPv6 check their policy themselves). An ESP packet captured
# with a raw socket (the datagram inside never shows in it) and sent again
# is refused as a replay, and refused again after the association is
# replaced by one with other keys, counted as an integrity failure. A
# blocking policy refuses a send outbound and drops inbound. An
# association with hard and soft time limits expires and goes, as ip xfrm
# monitor reports.
new_netns
check "lo up" xip link set lo up
check "an IPv6 address on lo" xip -6 addr add 2001:db8::1/128 dev lo nodad
check "another IPv6 address on lo" xip -6 addr add 2001:db8::2/128 dev lo nodad

# recv_udp <address> <port> <file>: a receiver of datagrams (its pid in UPID).
recv_udp() {
	case $1 in *:*) sock=UDP6 ;; *) sock=UDP4 ;; esac
	: > $3
	nsenter -t $NSPID -n socat -u $sock-RECV:$2,bind=[$1] OPEN:$3,append &
	UPID=$!
	hex=$(printf '%04X' $2)
	i=0
	while ! inns cat /proc/net/udp /proc/net/udp6 | grep -q "^ *[0-9]*: [0-9A-F]*:$hex "; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "a receiver on port $2"; return 1; }
		sleep 0.01
	done
}
# send_udp <from> <to> <port> <text>
send_udp() {
	case $2 in *:*) sock=UDP6 ;; *) sock=UDP4 ;; esac
	echo "$4" | inns socat -u - $sock-SENDTO:[$2]:$3,bind=[$1]
}
# settle: what is on its way through lo arrives.
settle() { sleep 0.2; }

check "an inbound policy for UDP" xip xfrm policy add src 127.0.0.1 dst 127.0.0.2 proto udp dport 7000 dir in \
	tmpl proto esp mode transport
check "an inbound policy for ICMP" xip xfrm policy add src 127.0.0.1 dst 127.0.0.2 proto icmp dir in \
	tmpl proto esp mode transport
check "an inbound policy for ICMPv6" xip xfrm policy add src 2001:db8::1 dst 2001:db8::2 proto ipv6-icmp dir in \
	tmpl proto esp mode transport
recv_udp 127.0.0.2 7000 /tmp/ipsec.clear
check "a datagram in the clear while lo is exempt" send_udp 127.0.0.1 127.0.0.2 7000 clear-exempt
check_match "a ping in the clear while lo is exempt" "1 packets received" inns ping -c 1 -W 2 -I 127.0.0.1 127.0.0.2
check "lo not exempt from policies" inns sh -c 'echo 0 > /proc/sys/net/ipv4/conf/lo/disable_policy'
check "a datagram in the clear sent" send_udp 127.0.0.1 127.0.0.2 7000 clear-refused
check_match "a ping in the clear refused" "0 packets received" inns ping -c 1 -W 1 -I 127.0.0.1 127.0.0.2
check_match "a ping6 in the clear refused" "0 packets received" inns ping6 -c 1 -W 1 -I 2001:db8::1 2001:db8::2
settle
kill $UPID
check_match "the exempt datagram arrived" "^clear-exempt$" cat /tmp/ipsec.clear
check_fails "the refused datagram did not" grep -q clear-refused /tmp/ipsec.clear
check "flush" xip xfrm policy flush

# Replay and a wrong key.
check "transforms on lo" inns sh -c 'echo 0 > /proc/sys/net/ipv4/conf/lo/disable_xfrm'
KEY2_AES=0xffeeddccbbaa99887766554433221100
KEY2_SHA256=0xffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100
check "an association" xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000 mode transport \
	replay-window 32 $ENC $AUTH
for d in out in; do
	check "a $d policy for UDP to port 7000" xip xfrm policy add src 127.0.0.1 dst 127.0.0.2 proto udp dport 7000 \
		dir $d tmpl proto esp mode transport
done
nsenter -t $NSPID -n socat -u IP4-RECV:50 CREATE:/tmp/ipsec.esp &
cpid=$!
i=0
while ! inns cat /proc/net/raw | grep -q "^ *[0-9]*: 00000000:0032 "; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "a raw socket for ESP"; break; }
	sleep 0.01
done
recv_udp 127.0.0.2 7000 /tmp/ipsec.got
check "a datagram through the association" send_udp 127.0.0.1 127.0.0.2 7000 the-secret-datagram
settle
kill $cpid
check_match "it arrived" "^the-secret-datagram$" cat /tmp/ipsec.got
check_match "one ESP packet captured" "seq 0x1, oseq 0x1" xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000
[ -s /tmp/ipsec.esp ] || fail "the captured ESP packet"
check_fails "the datagram does not show in the ESP packet" grep -q the-secret /tmp/ipsec.esp
# socat leaves out the IPv4 header it reads: the capture begins with the SPI.
check_match "the capture is the association's first packet" "^0000000 00 00 20 00 00 00 00 01" od -A d -t x1 /tmp/ipsec.esp
# resend: the captured packet to 127.0.0.2 again, as protocol 50 in the clear.
resend() { inns socat -u OPEN:/tmp/ipsec.esp IP4-SENDTO:127.0.0.2:50,bind=127.0.0.1; }
check "the packet sent again" resend
settle
check_match "the copy refused as a replay" "replay-window 0 replay 1 failed 0" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000
check "the association deleted" xip xfrm state delete src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000
check "the association again with another key" xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000 \
	mode transport replay-window 32 enc 'cbc(aes)' $KEY2_AES auth-trunc 'hmac(sha256)' $KEY2_SHA256 128
check "the packet sent to the new association" resend
settle
check_match "refused as an integrity failure" "replay-window 0 replay 0 failed 1" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000
check_match "nothing delivered for it" "0\(bytes\), 0\(packets\)" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2000
kill $UPID
check_match "only the first datagram arrived" "^1$" grep -c the-secret-datagram /tmp/ipsec.got
check "flush of the policies" xip xfrm policy flush
check "flush of the associations" xip xfrm state flush

# Blocking policies.
check "an outbound blocking policy" xip xfrm policy add src 127.0.0.1 dst 127.0.0.2 proto udp dport 7001 dir out \
	action block
check "an inbound blocking policy" xip xfrm policy add src 127.0.0.1 dst 127.0.0.2 proto udp dport 7002 dir in \
	action block
check_match "a send the outbound policy blocks" "Operation not permitted" send_udp 127.0.0.1 127.0.0.2 7001 blocked
recv_udp 127.0.0.2 7002 /tmp/ipsec.blocked
check "a send that only the inbound policy blocks" send_udp 127.0.0.1 127.0.0.2 7002 blocked-in
settle
kill $UPID
check_fails "the inbound policy dropped it" grep -q blocked-in /tmp/ipsec.blocked
check "flush of the blocking policies" xip xfrm policy flush

# Lifetimes.
nsenter -t $NSPID -n $IP xfrm monitor > /tmp/ipsec-expire.log 2>&1 &
MONPID=$!
monitor_ready /tmp/ipsec-expire.log
# Its age is read from the clock (hundredths of a second since boot), not
# counted in polls: a loaded host makes each poll far longer than its sleep.
uptime_cs() { awk '{ split($1, t, "."); print t[1] * 100 + t[2] }' /proc/uptime; }
added=$(uptime_cs)
check "an association that lives 2 s" xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2001 \
	mode transport $ENC $AUTH limit time-soft 1 limit time-hard 2
while xip xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x2001 >/dev/null 2>&1; do
	[ $(( $(uptime_cs) - added )) -lt 2000 ] || { fail "the association goes after 2 s"; break; }
	sleep 0.1
done
lived=$(( $(uptime_cs) - added ))
[ $lived -ge 100 ] || fail "the association lived 1 s at least ($lived hundredths)"
sleep 0.2
kill $MONPID
wait $MONPID 2>/dev/null
check_match "the monitor saw the soft expiry" "^Expired src 127.0.0.1 dst 127.0.0.2$" cat /tmp/ipsec-expire.log
check_match "the soft one first, then the hard one" "^hard 0 hard 1$" \
	sh -c "grep -o 'hard [01]' /tmp/ipsec-expire.log | tr '\n' ' ' | sed 's/ \$//'"
kill $NSPID
checks_done faults
