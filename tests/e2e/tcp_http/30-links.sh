# Links with busybox's own tools, in a network namespace of its own: "lo" is
# the only device there and it is down; `ip link set lo up` brings it up;
# three pings move its counters by six packets each way (busybox's ip has
# no -s: ifconfig and /proc/net/dev show them); `ip link set lo mtu 1280`
# takes; a device that is up keeps its name, a down one is renamed and back;
# `ip link add` of an unknown kind is refused with EOPNOTSUPP and adds
# nothing.

# A network namespace of its own (NSPID); inns runs a command in it.
new_netns

out=$(inns ip -o link show 2>&1)
[ "$(echo "$out" | wc -l)" -eq 1 ] || fail "a new namespace lists one device: $out"
echo "$out" | grep -Eq '^1: lo: <LOOPBACK> mtu 65536 ' || fail "it is lo, down: $out"

check "lo up" inns ip link set lo up
check_match "lo is up and running" '^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 ' inns ip -o link show lo

# lo's received and sent packets and bytes, as /proc/net/dev gives them.
lo_counts() {
	inns cat /proc/net/dev | awk '$1 == "lo:" { print $3, $2, $11, $10 }'
}
set -- $(lo_counts)
rxp=$1 rxb=$2 txp=$3 txb=$4
[ -n "$txb" ] || fail "lo's line in /proc/net/dev"
check "three pings of 127.0.0.1" inns ping -c 3 127.0.0.1
# Three requests and three replies of 84 bytes each (IPv4 header, ICMP header, 56 bytes), counted without the
# link header; lo counts each as sent and as received.
set -- $(lo_counts)
[ "$(($1 - rxp)) $(($2 - rxb)) $(($3 - txp)) $(($4 - txb))" = "6 504 6 504" ] ||
	fail "the pings moved lo's counters by $(($1 - rxp)) $(($2 - rxb)) $(($3 - txp)) $(($4 - txb)), not 6 504 6 504"
check_match "ifconfig shows the received packets" "RX packets:$1 " inns ifconfig lo
check_match "ifconfig shows the sent bytes" "TX bytes:$4 " inns ifconfig lo

check "mtu 1280" inns ip link set lo mtu 1280
check_match "lo's MTU is 1280" '^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 1280 ' inns ip -o link show lo
check_match "ifconfig shows it" 'MTU:1280 ' inns ifconfig lo

check_match "an up device keeps its name" "Device or resource busy" inns ip link set lo name lo2
check "lo down" inns ip link set lo down
check "renamed while down" inns ip link set lo name lo2
check_match "lo2 is index 1, down" '^1: lo2: <LOOPBACK> mtu 1280 ' inns ip -o link show lo2
check_fails "no lo any more" inns ip link show lo
check "renamed back" inns ip link set lo2 name lo

check_match "a link of an unknown kind is refused" "RTNETLINK answers: Operation not supported" \
	inns ip link add kt0 type nosuchkind
check_fails "and its add fails" inns ip link add kt0 type nosuchkind
[ "$(inns ip -o link show | wc -l)" -eq 1 ] || fail "the refused add left a device"
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
checks_done links
