# Links with Debian's ip in a network namespace of its own: the detailed,
# statistics and JSON listings of lo; a dummy device added, configured (up,
# down, MTU, name, address, queue length, alias) and removed, each change
# read back from the detailed listing; `ip -ts monitor` in the background
# catching the link change and the address adds (a new IPv6 address
# announced once); and the errors of requests the kernel refuses.
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
check "dummy loaded" insmod /lib/dummy.ko
new_netns

check_match "detailed listing of lo" \
	'^ *link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00 promiscuity 0 .*numtxqueues 1 numrxqueues 1 ' \
	inns $IP -d link show lo
check_match "addrgenmode from the IPv6 link attributes" ' addrgenmode eui64 ' inns $IP -d link show lo
check_match "lo's statistics" '^ *RX errors: *length *crc *frame *fifo *overrun' inns $IP -s -s link show lo
check_match "lo in JSON" '^\[\{"ifindex":1,"ifname":"lo","flags":\["LOOPBACK"\],"mtu":65536,' inns $IP -j link show
check "lo up" inns $IP link set lo up

# The monitor watches from here on; what it caught is read after the changes.
inns $IP -ts monitor link address > /tmp/ipr-mon 2>&1 &
i=0
until awk '$2 == 0 && $3 != 0 && $4 != "00000000" { found = 1 } END { exit !found }' /proc/$NSPID/net/netlink; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "the monitor's socket joined its groups"; break; }
	sleep 0.01
done
MONPID=$(pidof ip)

check "a dummy device" inns $IP link add kt0 type dummy
check_match "of kind dummy, down" '^2: kt0: <BROADCAST,NOARP> mtu 1500 .* state DOWN ' inns $IP -d link show kt0
check_match "its kind in the link information" '^ *dummy ' inns $IP -d link show kt0
check_match "its kind in JSON" '"linkinfo":\{"info_kind":"dummy"\}' inns $IP -j -d link show kt0
check_match "a second one of the same name is refused" "RTNETLINK answers: File exists" \
	inns $IP link add kt0 type dummy
check "up" inns $IP link set kt0 up
check_match "it is up" '^2: kt0: <BROADCAST,NOARP,UP,LOWER_UP> ' inns $IP link show kt0
check "mtu 1400" inns $IP link set kt0 mtu 1400
check "address" inns $IP link set kt0 address 02:11:22:33:44:55
check "txqueuelen 77" inns $IP link set kt0 txqueuelen 77
check "alias" inns $IP link set kt0 alias "kt zero"
check_match "MTU and queue length" '^2: kt0: .* mtu 1400 .* qlen 77$' inns $IP link show kt0
check_match "the address" '^ *link/ether 02:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff' inns $IP link show kt0
check_match "the alias" '^ *alias kt zero$' inns $IP -d link show kt0
check_match "all of it in JSON" '"mtu":1400,.*"txqlen":77,.*"address":"02:11:22:33:44:55",.*"ifalias":"kt zero"' \
	inns $IP -j -d link show kt0
check_match "an up device keeps its name" "Device or resource busy" inns $IP link set kt0 name kt1
check "down" inns $IP link set kt0 down
check "renamed" inns $IP link set kt0 name kt1
check_match "kt1 is index 2, down, with its settings" '^2: kt1: <BROADCAST,NOARP> mtu 1400 .* state DOWN .* qlen 77$' \
	inns $IP link show kt1
check_fails "no kt0 any more" inns $IP link show kt0
check "up again" inns $IP link set kt1 up
check "an address" inns $IP addr add 10.9.0.1/24 dev kt1
check "an IPv6 address" inns $IP -6 addr add 2001:db8:9::1/64 dev kt1

# Sent counters move with what goes out: a ping to a neighbour of the
# subnet leaves through kt1 (and goes nowhere).
set -- $(inns $IP -s link show kt1 | awk '/TX:/ { getline; print $1, $2 }')
txb=$1 txp=$2
inns ping -c 2 -W 1 10.9.0.2 >/dev/null 2>&1
set -- $(inns $IP -s link show kt1 | awk '/TX:/ { getline; print $1, $2 }')
[ -n "$txp" ] && [ "$2" -gt "$txp" ] && [ "$1" -gt "$txb" ] ||
	fail "kt1's sent counters did not move: $txb $txp, then $1 $2"
check_match "JSON statistics match" "\"tx\":\\{\"bytes\":$1,\"packets\":$2," inns $IP -s -j link show kt1

i=0
until grep -q 'inet 10.9.0.1/24' /tmp/ipr-mon && grep -q 'inet6 2001:db8:9::1/64' /tmp/ipr-mon; do
	i=$((i + 1))
	[ $i -lt 300 ] || break
	sleep 0.01
done
# Late copies of the IPv6 announcement would arrive within this.
sleep 0.2
kill $MONPID 2>/dev/null
wait $MONPID 2>/dev/null
grep -Eq '^\[[0-9T:.-]+\] 2: kt0: <BROADCAST,NOARP> mtu 1500 ' /tmp/ipr-mon || fail "the monitor saw kt0 added"
grep -Eq '^\[[0-9T:.-]+\] 2: kt1: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1400 ' /tmp/ipr-mon || fail "the monitor saw kt1 up"
# ip names the device by the name it first learnt for the index.
grep -Eq '^\[[0-9T:.-]+\] 2: kt[01] +inet 10.9.0.1/24 scope global kt1' /tmp/ipr-mon || fail "the monitor saw the address"
# A new IPv6 address is announced once, when it becomes usable.
n=$(grep -c 'inet6 2001:db8:9::1/64 scope global' /tmp/ipr-mon)
[ "$n" = 1 ] || fail "the monitor saw the IPv6 address announced once, not $n times"
grep -Eq 'truncated|interrupted|attribute' /tmp/ipr-mon && fail "the monitor complained: $(grep -E 'truncated|interrupted|attribute' /tmp/ipr-mon | head -1)"
[ -n "$E2E_FAILED" ] && sed 's/^/E2E:   | /' /tmp/ipr-mon | tail -12

check_match "an unknown device" 'Cannot find device "nosuch"' inns $IP link set nosuch up
check_match "a kind no module provides" "RTNETLINK answers: Operation not supported" inns $IP link add kt9 type bridge
check "deleted" inns $IP link del kt1
check_match "a deleted device is gone" 'Device "kt1" does not exist' inns $IP link show kt1
[ "$(inns $IP -o link show | wc -l)" -eq 1 ] || fail "lo alone is left: $(inns $IP -o link show)"
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
rm -f /tmp/ipr-mon
checks_done links
