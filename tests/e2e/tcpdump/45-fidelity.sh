# What the captures hold, byte for byte: a 256 KiB TCP transfer over lo
# (segments of up to 64 KiB on a device with a 64 KiB MTU), captured with
# a 128-byte snapshot into the version-3 ring and whole into the version-2
# one (64 MiB of it, a thousand frames of 64 KiB: busybox nc writes 1 KiB at
# a time and the connection's segments and acknowledgements are many), must
# show the sender's segments covering the file's bytes with
# nothing dropped; and frames sent with an 802.1Q tag in them
# (pkt_filter_e2e vlan) must match "vlan" and show their tag, priority and
# inner type again, though the receive path takes the tag out of the frame.
yes 0123456789abcdef | head -c 262144 > /tmp/td/seg
for c in "segv3:-s 128" "segv2:--immediate-mode -B 65536"; do
	n=${c%%:*}
	start_dump $n -i lo ${c#*:} tcp port 7003
	# The listener's input stays open: at its end nc would close its side
	# and the client stop sending.
	sleep 10 | nc -l -p 7003 > /tmp/td/seg.got &
	lpid=$!
	i=0
	while ! cat /proc/net/tcp /proc/net/tcp6 | grep -q "^ *[0-9]*: 0*:1B5B 0*:0000 0A"; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "nc listening on port 7003"; break; }
		sleep 0.01
	done
	nc 127.0.0.1 7003 < /tmp/td/seg > /dev/null
	wait $lpid
	cmp -s /tmp/td/seg /tmp/td/seg.got || fail "$n: the listener got the file"
	sleep 1.5
	stop_dump $n
	# The bytes the client's data segments cover, each once: a segment
	# lost on a loaded machine is sent again and captured twice.
	sum=$(sed -n 's/^[0-9:.]* IP 127\.0\.0\.1\.[0-9]* > 127\.0\.0\.1\.7003: .*, seq \([0-9]*\):\([0-9]*\),.*, length [1-9][0-9]*$/\1 \2/p' \
		/tmp/td/$n.out | sort -n | awk '$2 > end { c += $2 - ($1 > end ? $1 : end); end = $2 } END { print c + 0 }')
	[ "$sum" = 262144 ] || fail "$n: the client's segments cover $sum bytes, want 262144"
	[ "$(dropped $n)" = 0 ] || fail "$n: $(dropped $n) dropped by kernel"
	[ "$(received $n)" = $(($(printed $n) * 2)) ] || fail "$n: $(received $n) received, $(printed $n) printed"
done

start_dump vlan -i lo -e vlan
check "tagged frames sent" pkt_filter_e2e vlan 3
sleep 1.5
stop_dump vlan
[ "$(printed vlan)/$(received vlan)" = 3/6 ] || fail "vlan printed $(printed vlan) of $(received vlan) received, want 3 of 6"
[ "$(grep -c '^[0-9:.]* 00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype 802\.1Q (0x8100), length 60: vlan 5, p 3, ethertype Unknown (0x88b5)' /tmp/td/vlan.out)" = 3 ] ||
	{ fail "the tagged frames shown with their tag"; sed -n '1,3s/^/E2E:   | /p' /tmp/td/vlan.out; }
checks_done fidelity
