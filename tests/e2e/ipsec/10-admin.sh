# Debian's ip xfrm managing associations and policies in a namespace of its
# own, with ip xfrm monitor listening from the start: add, get, list,
# update and delete of associations (in transport and tunnel mode, IPv4
# and IPv6, with selectors), their counters at zero, the requests this
# system does not offer, then policies with selectors (addresses, ports,
# protocols), priorities and actions, and last malformed requests, each
# refused with the error the tool prints and leaving nothing behind. The
# monitor must have seen every change.
IP=/bin/ip
xip() { inns $IP "$@"; }
KEY_AES=0x00112233445566778899aabbccddeeff
KEY_SHA256=0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
ENC="enc cbc(aes) $KEY_AES"
AUTH="auth-trunc hmac(sha256) $KEY_SHA256 128"
# sa_lines: how many associations the listing shows.
sa_lines() { xip xfrm state list | grep -c '^src '; }
pol_lines() { xip xfrm policy list | grep -c '^src '; }
# monitor_ready <log>: a policy of its own added and deleted until the
# monitor writing to log reports it (it joins its groups as it starts).
monitor_ready() {
	i=0
	while ! grep -q "^src 127.0.0.9/32 dst 127.0.0.9/32" $1; do
		i=$((i + 1))
		[ $i -lt 100 ] || { fail "the monitor listening"; return 1; }
		xip xfrm policy add src 127.0.0.9 dst 127.0.0.9 dir fwd action block >/dev/null 2>&1
		xip xfrm policy delete src 127.0.0.9 dst 127.0.0.9 dir fwd >/dev/null 2>&1
		sleep 0.05
	done
}

new_netns
check "lo up" xip link set lo up
nsenter -t $NSPID -n $IP xfrm monitor > /tmp/ipsec-monitor.log 2>&1 &
MONPID=$!
monitor_ready /tmp/ipsec-monitor.log

check "an ESP association in transport mode without a selector" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100 mode transport $ENC $AUTH
check "an ESP association in tunnel mode" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x101 mode tunnel reqid 7 $ENC $AUTH
check "an association with a selector of addresses, protocol and ports" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x102 mode transport $ENC $AUTH \
	sel src 127.0.0.1/32 dst 127.0.0.2/32 proto udp sport 5000 dport 5001
check "an AH association" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto ah spi 0x103 mode transport auth 'hmac(sha1)' \
	0x00112233445566778899aabbccddeeff00112233
check "an IPv6 association" \
	xip xfrm state add src 2001:db8::1 dst 2001:db8::2 proto esp spi 0x104 mode transport $ENC $AUTH
check_match "the same association twice" "File exists" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100 mode transport $ENC $AUTH
check_match "five associations listed" "^5$" sa_lines
check_match "get finds the association by its SPI" "proto esp spi 0x00000100\(256\) reqid 0\(0x00000000\) mode transport" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check_match "a transport association without a selector takes its own family" "sel src 0.0.0.0/0 dst 0.0.0.0/0" \
	xip xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check_match "the tunnel association keeps its request id" "mode tunnel" \
	xip xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x101
check_match "the selector as given" "sel src 127.0.0.1/32 dst 127.0.0.2/32 proto udp sport 5000 dport 5001" \
	xip xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x102
check_match "the keys as given" "enc cbc\(aes\) $KEY_AES \(128 bits\)" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check_match "AH's default truncation" "auth-trunc hmac\(sha1\) 0x00112233445566778899aabbccddeeff00112233 \(160 bits\) 96" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto ah spi 0x103
check_match "the IPv6 association" "proto esp spi 0x00000104" \
	xip xfrm state get src 2001:db8::1 dst 2001:db8::2 proto esp spi 0x104
check_match "a new association's counters" "0\(bytes\), 0\(packets\)" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check_match "a new association's error counts" "replay-window 0 replay 0 failed 0" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check "update sets a soft lifetime" \
	xip xfrm state update src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100 mode transport $ENC $AUTH limit time-soft 100
check_match "the updated lifetime" "expire add: soft 100\(sec\), hard 0\(sec\)" \
	xip -s xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x100
check_match "update of an association that does not exist" "No such process" \
	xip xfrm state update src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x1ff mode transport $ENC $AUTH
# Not offered by this system's configuration interface: the tool says so.
check_match "count of the associations" "Operation not supported" xip xfrm state count
check_match "an SPI allocation" "Operation not supported" \
	xip xfrm state allocspi src 127.0.0.1 dst 127.0.0.2 proto esp mode transport
check "delete by SPI" xip xfrm state delete src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x102
check_match "get of the deleted association" "No such process" \
	xip xfrm state get src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x102
check_match "delete of the deleted association" "No such process" \
	xip xfrm state delete src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x102
check "flush of the AH associations" xip xfrm state flush proto ah
check_match "three associations left" "^3$" sa_lines
check "deleteall" xip xfrm state deleteall
check_match "none left" "^0$" sa_lines

# Policies.
check "an outbound policy with addresses, protocol, port and priority" \
	xip xfrm policy add src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out priority 100 \
	tmpl src 127.0.0.1 dst 127.0.0.2 proto esp mode transport
check "an inbound IPv6 policy for a source port" \
	xip xfrm policy add src 2001:db8::/64 dst 2001:db8:1::/48 proto udp sport 53 dir in priority 7 \
	tmpl src 2001:db8::1 dst 2001:db8:1::1 proto esp mode tunnel
check "a blocking forward policy for ICMP" \
	xip xfrm policy add src 127.0.0.3 dst 127.0.0.4 proto icmp type 8 code 0 dir fwd action block
check_match "the same policy twice" "File exists" \
	xip xfrm policy add src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out priority 100 \
	tmpl src 127.0.0.1 dst 127.0.0.2 proto esp mode transport
check_match "three policies listed" "^3$" pol_lines
check_match "get by selector" "dir out priority 100" \
	xip xfrm policy get src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out
check_match "the selector as given" "src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80" \
	xip xfrm policy get src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out
check_match "the IPv6 selector as given" "src 2001:db8::/64 dst 2001:db8:1::/48 proto udp sport 53" \
	xip xfrm policy get src 2001:db8::/64 dst 2001:db8:1::/48 proto udp sport 53 dir in
check_match "the ICMP selector and the action" "action block" \
	xip -s xfrm policy get src 127.0.0.3 dst 127.0.0.4 proto icmp type 8 code 0 dir fwd
check_match "get of a selector no policy has" "No such file or directory" \
	xip xfrm policy get src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 81 dir out
check "update changes the priority" \
	xip xfrm policy update src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out priority 5 \
	tmpl src 127.0.0.1 dst 127.0.0.2 proto esp mode transport
check_match "the new priority" "dir out priority 5 " \
	xip xfrm policy get src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80 dir out
check_match "still three policies" "^3$" pol_lines
check "delete by selector" xip xfrm policy delete src 127.0.0.3 dst 127.0.0.4 proto icmp type 8 code 0 dir fwd
check_match "delete of the deleted policy" "No such file or directory" \
	xip xfrm policy delete src 127.0.0.3 dst 127.0.0.4 proto icmp type 8 code 0 dir fwd
check_match "count of the policies" "Operation not supported" xip xfrm policy count
check_match "hash thresholds" "Operation not supported" xip xfrm policy set hthresh4 24 24
check "flush" xip xfrm policy flush
check_match "no policy left" "^0$" pol_lines

# Malformed requests: refused, nothing made.
check_match "an unknown encryption algorithm" "RTNETLINK answers: Invalid argument" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x200 mode transport enc 'cbc(foo)' $KEY_AES
check_match "an AES key of 5 bytes" "RTNETLINK answers: Invalid argument" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x201 mode transport enc 'cbc(aes)' 0x0011223344
check_match "an authentication key of the wrong length for its truncation" "RTNETLINK answers" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x202 mode transport $ENC \
	auth-trunc 'hmac(sha256)' $KEY_SHA256 512
check_match "an AEAD key too short for its salt" "RTNETLINK answers: Invalid argument" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x203 mode transport aead 'rfc4106(gcm(aes))' 0x0011 128
# The crypto API of this system has no deflate.
grep -q '^name *: deflate' /proc/crypto ||
	check_match "IPcomp with deflate, which the crypto API lacks" "RTNETLINK answers: Invalid argument" \
		xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto comp spi 0x204 mode transport comp deflate
check_match "IPcomp with an index beyond 16 bits" "SPI value is too large" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto comp spi 0x10000 mode transport comp lzo
check_match "an ESP association without encryption" "\"enc\" or \"aead\" is required" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x205 mode transport $AUTH
check_match "a selector with a prefix of 33 bits" "any valid prefix is expected" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x206 mode transport $ENC sel src 127.0.0.1/33
check_match "a policy with a prefix of 33 bits" "any valid prefix is expected" \
	xip xfrm policy add src 127.0.0.1/33 dst 127.0.0.2 dir out
check_match "a transport association of one family for a selector of the other" "RTNETLINK answers" \
	xip xfrm state add src 127.0.0.1 dst 127.0.0.2 proto esp spi 0x207 mode transport $ENC sel src 2001:db8::1 dst 2001:db8::2
check_match "no association made" "^0$" sa_lines
check_match "no policy made" "^0$" pol_lines

kill $MONPID
wait $MONPID 2>/dev/null
check_match "the monitor saw an association added" "^src 127.0.0.1 dst 127.0.0.2$" cat /tmp/ipsec-monitor.log
check_match "the monitor saw the update" "^Updated src 127.0.0.1 dst 127.0.0.2$" cat /tmp/ipsec-monitor.log
# One by SPI, three by deleteall (which deletes what it lists, one by one).
check_match "the monitor saw each association deleted" "^4$" grep -c "^Deleted src [^/]* dst [^/]*$" /tmp/ipsec-monitor.log
check_match "the monitor saw the flush of AH" "^Flushed state proto ah" cat /tmp/ipsec-monitor.log
check_match "the monitor saw the policy added" "^src 127.0.0.0/8 dst 127.0.0.2/32 proto tcp dport 80" cat /tmp/ipsec-monitor.log
check_match "the monitor saw the policy updated" "^Updated src 127.0.0.0/8 dst 127.0.0.2/32" cat /tmp/ipsec-monitor.log
check_match "the monitor saw the policy deleted" "^Deleted src 127.0.0.3/32 dst 127.0.0.4/32" cat /tmp/ipsec-monitor.log
check_match "the monitor saw the policy flush" "^Flushed policy ptype main" cat /tmp/ipsec-monitor.log
kill $NSPID
checks_done admin
