# Real traffic through associations that ip xfrm made, both ends on lo of
# one namespace (IPv4 transforms on lo need its disable_xfrm and
# disable_policy settings off, and route_localnet and accept_local on for
# what leaves an IPv4 tunnel; IPv6 has no such settings): for each of ESP
# with cbc(aes) and hmac(sha256), ESP with rfc4106(gcm(aes)), AH with
# hmac(sha1) or hmac(sha256), in transport and tunnel mode over IPv4
# and IPv6 where they apply: busybox ping, a 1 MiB file over TCP each way
# between busybox nc and socat and a 1 MiB file over UDP each way with
# socat, each
# checked by its md5; then the association's counters: packets and
# sequence numbers as sent, bytes moved, no error counted.
[ -c /dev/urandom ] || mknod /tmp/urandom c 1 9
rnd=$([ -c /dev/urandom ] && echo /dev/urandom || echo /tmp/urandom)
check "a 1 MiB file for one end" dd if=$rnd of=/tmp/ipsec.a bs=64k count=16
check "a 1 MiB file for the other end" dd if=$rnd of=/tmp/ipsec.b bs=64k count=16
suma=$(md5sum < /tmp/ipsec.a | cut -d' ' -f1)
sumb=$(md5sum < /tmp/ipsec.b | cut -d' ' -f1)
cat > /tmp/ipsec-answer.sh <<'EOS'
#!/bin/sh
md5sum | cut -d' ' -f1 > $2
cat $1
EOS
chmod +x /tmp/ipsec-answer.sh
: > /tmp/ipsec.empty

# listening <tcp|udp> <port>: wait until a socket holds the port on any address.
listening() {
	hex=$(printf '%04X' $2)
	i=0
	while ! inns cat /proc/net/$1 /proc/net/${1}6 2>/dev/null | grep -q "^ *[0-9]*: [0-9A-F]*:$hex "; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "a $1 listener on port $2"; return 1; }
		sleep 0.01
	done
}

# pair <a> <b> <oa> <ob> <mode> <proto> <algorithm...>: associations
# between the outer ends oa and ob (SPIs 0x1000 one way, 0x1001 back) and
# policies out and in for the traffic between a and b.
pair() {
	a=$1 b=$2 oa=$3 ob=$4 mode=$5 proto=$6
	shift 6
	spi_ab=0x1000 spi_ba=0x1001
	xip xfrm state add src $oa dst $ob proto $proto spi $spi_ab mode $mode replay-window 32 "$@" &&
		xip xfrm state add src $ob dst $oa proto $proto spi $spi_ba mode $mode replay-window 32 "$@" &&
		for d in out in; do
			xip xfrm policy add src $a dst $b dir $d tmpl src $oa dst $ob proto $proto mode $mode &&
				xip xfrm policy add src $b dst $a dir $d tmpl src $ob dst $oa proto $proto mode $mode ||
				return 1
		done
}

# field <regex with one group>: that group of the first matching line of
# the association oa -> ob's statistics.
field() {
	xip -s xfrm state get src $oa dst $ob proto $proto spi $spi_ab | sed -n "s/$1/\\1/p" | head -1
}

# traffic <name> <a> <b> <ping>: ping, TCP and UDP from a to b and back.
traffic() {
	name=$1 a=$2 b=$3 png=$4
	check_match "$name: ping" "3 packets transmitted, 3 packets received" inns $png -c 3 -W 5 -I $a $b
	# The echo requests are the first packets: each went out and came in through the association.
	check_match "$name: the sequence numbers of three echo requests" "seq 0x3, oseq 0x3" \
		xip -s xfrm state get src $oa dst $ob proto $proto spi $spi_ab
	check_match "$name: three packets out and three in counted" "^6$" echo "$(field '^[[:space:]]*[0-9]*(bytes), \([0-9]*\)(packets)$')"
	rm -f /tmp/ipsec.got /tmp/ipsec.sum
	case $b in *:*) tcp=TCP6 ;; *) tcp=TCP4 ;; esac
	inns timeout 60 nc -l -p 9100 -e /tmp/ipsec-answer.sh /tmp/ipsec.b /tmp/ipsec.sum </tmp/ipsec.empty &
	lpid=$!
	listening tcp 9100
	# busybox nc cannot choose its source address: socat at this end. It
	# shuts down its sending side at the end of its input and reads the
	# answer to its end.
	inns socat -t 60 -T 60 - $tcp:[$b]:9100,bind=[$a] < /tmp/ipsec.a > /tmp/ipsec.got ||
		fail "$name: the TCP client exits with status 0"
	wait $lpid || fail "$name: the TCP listener exits with status 0"
	check_match "$name: 1 MiB over TCP one way" "^$suma$" cat /tmp/ipsec.sum
	check_match "$name: 1 MiB over TCP back" "^$sumb" md5sum /tmp/ipsec.got
	for dir in ab ba; do
		if [ $dir = ab ]; then from=$a to=$b file=/tmp/ipsec.a want=$suma; else from=$b to=$a file=/tmp/ipsec.b want=$sumb; fi
		case $to in *:*) sock=UDP6 ;; *) sock=UDP4 ;; esac
		rm -f /tmp/ipsec.udp
		nsenter -t $NSPID -n socat -u $sock-RECV:9101,bind=[$to],rcvbuf=8388608 CREATE:/tmp/ipsec.udp &
		upid=$!
		listening udp 9101
		# Datagrams of 1 KiB. lo queues each on the backlog of the processor
		# that sent it: a sender that moved could reorder them.
		check "$name: UDP sent" inns taskset 1 socat -u -b 1024 OPEN:$file $sock-SENDTO:[$to]:9101,bind=[$from]
		i=0
		while [ "$(wc -c < /tmp/ipsec.udp)" -lt 1048576 ] && [ $i -lt 1500 ]; do
			i=$((i + 1))
			sleep 0.02
		done
		kill $upid
		wait $upid 2>/dev/null
		check_match "$name: 1 MiB over UDP from $from" "^$want" md5sum /tmp/ipsec.udp
	done
	check_match "$name: no replay or integrity failure counted" "replay-window 0 replay 0 failed 0" \
		xip -s xfrm state get src $oa dst $ob proto $proto spi $spi_ab
	check_match "$name: no replay or integrity failure counted on the way back" "replay-window 0 replay 0 failed 0" \
		xip -s xfrm state get src $ob dst $oa proto $proto spi $spi_ba
	bytes=$(field '^[[:space:]]*\([0-9]*\)(bytes), [0-9]*(packets)$')
	[ "${bytes:-0}" -gt 2097152 ] || fail "$name: the bytes counted ($bytes) cover the 2 MiB sent"
	xip xfrm policy flush
	xip xfrm state flush
}

# lo drops nothing, but a receiver whose processor the host stalls would
# overflow a small buffer while the sender goes on: room for the whole
# mebibyte of datagrams, whatever each costs in buffer memory.
check "a receive buffer limit of 8 MiB" sh -c 'echo 8388608 > /proc/sys/net/core/rmem_max'
new_netns
check "lo up" xip link set lo up
check "transforms on lo" inns sh -c 'echo 0 > /proc/sys/net/ipv4/conf/lo/disable_xfrm'
check "policies on lo" inns sh -c 'echo 0 > /proc/sys/net/ipv4/conf/lo/disable_policy'
# What leaves a tunnel is routed anew, with a source of this host's own.
check "loopback addresses routed on lo" inns sh -c 'echo 1 > /proc/sys/net/ipv4/conf/lo/route_localnet'
check "local sources accepted on lo" inns sh -c 'echo 1 > /proc/sys/net/ipv4/conf/lo/accept_local'
for a in 1 2 11 12; do
	check "IPv6 address $a on lo" xip -6 addr add 2001:db8::$a/128 dev lo nodad
done
GCM="aead rfc4106(gcm(aes)) 0x00112233445566778899aabbccddeeff00112233 128"
while read name a b oa ob mode proto algs; do
	case $a in *:*) png=ping6 ;; *) png=ping ;; esac
	pair $a $b $oa $ob $mode $proto $algs || fail "$name: associations and policies"
	traffic $name $a $b $png
done <<EOL
esp4-transport 127.0.0.1 127.0.0.2 127.0.0.1 127.0.0.2 transport esp $ENC $AUTH
esp4-tunnel 127.0.0.1 127.0.0.2 127.0.0.11 127.0.0.12 tunnel esp $ENC $AUTH
gcm4-transport 127.0.0.1 127.0.0.2 127.0.0.1 127.0.0.2 transport esp $GCM
esp6-transport 2001:db8::1 2001:db8::2 2001:db8::1 2001:db8::2 transport esp $ENC $AUTH
esp6-tunnel 2001:db8::1 2001:db8::2 2001:db8::11 2001:db8::12 tunnel esp $ENC $AUTH
ah4-transport 127.0.0.1 127.0.0.2 127.0.0.1 127.0.0.2 transport ah auth hmac(sha1) 0x00112233445566778899aabbccddeeff00112233
ah6-tunnel 2001:db8::1 2001:db8::2 2001:db8::11 2001:db8::12 tunnel ah auth hmac(sha256) $KEY_SHA256
EOL
kill $NSPID
checks_done traffic
