# Addresses with Debian's ip on a dummy device of a namespace of its own:
# IPv4 and IPv6 addresses added with lifetimes and shown counting down,
# changed and replaced (forever, deprecated at a preferred lifetime of 0),
# deleted one by one, flushed by family and all at once, each listing read
# back after the change; and the errors of malformed and unknown requests.
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
new_netns
check "lo up" inns $IP link set lo up
check "a dummy device" inns $IP link add kt0 type dummy
check "up" inns $IP link set kt0 up

check "an IPv4 address with lifetimes" inns $IP addr add 10.9.0.1/24 dev kt0 valid_lft 300 preferred_lft 100
check "a second, forever" inns $IP addr add 10.9.0.2/24 dev kt0
check "an IPv6 address with lifetimes" \
	inns $IP -6 addr add 2001:db8::1/64 dev kt0 valid_lft 300 preferred_lft 200 nodad
check "a second IPv6 one" inns $IP -6 addr add 2001:db8:1::1/64 dev kt0 nodad
out=$(inns $IP addr show dev kt0)
echo "$out" | grep -Eq '^    inet 10.9.0.1/24 scope global dynamic kt0$' || fail "10.9.0.1 is dynamic: $out"
echo "$out" | grep -Eq '^       valid_lft (300|29[0-9])sec preferred_lft (100|9[0-9])sec$' ||
	fail "its lifetimes: $out"
echo "$out" | grep -Eq '^    inet 10.9.0.2/24 scope global secondary kt0$' || fail "10.9.0.2 is secondary: $out"
echo "$out" | grep -Eq '^    inet6 2001:db8::1/64 scope global nodad dynamic *$' || fail "2001:db8::1 is dynamic: $out"
echo "$out" | grep -Eq '^       valid_lft (300|29[0-9])sec preferred_lft (200|19[0-9])sec$' ||
	fail "its lifetimes: $out"
echo "$out" | grep -Eq '^    inet6 fe80::[0-9a-f:]+/64 scope link *$' || fail "the link-local address: $out"
check_match "the prefix route of the IPv4 address" '^10.9.0.0/24 proto kernel scope link src 10.9.0.1 ' \
	inns $IP route show dev kt0
check_match "the prefix route of the IPv6 one, expiring" '^2001:db8::/64 proto kernel metric 256 expires [0-9]+sec' \
	inns $IP -6 route show dev kt0
check_match "the lifetimes in JSON" '"local":"10.9.0.1","prefixlen":24,.*"valid_life_time":(300|29[0-9]),"preferred_life_time":(100|9[0-9])' \
	inns $IP -j addr show dev kt0
check_match "-4 lists IPv4 only" '^    inet 10.9.0.1/24' inns $IP -4 addr show dev kt0
inns $IP -4 addr show dev kt0 | grep -q inet6 && fail "-4 lists an IPv6 address"
inns $IP -6 addr show dev kt0 | grep -q 'inet ' && fail "-6 lists an IPv4 address"

# A change sets the flags it is given: nodad goes with it.
check "change to deprecated" inns $IP -6 addr change 2001:db8::1/64 dev kt0 valid_lft 500 preferred_lft 0
check_match "deprecated" '^    inet6 2001:db8::1/64 scope global deprecated dynamic *$' inns $IP -6 addr show dev kt0
check_match "with its new lifetimes" '^       valid_lft (500|49[0-9])sec preferred_lft 0sec$' inns $IP -6 addr show dev kt0
check "replace to forever" inns $IP addr replace 10.9.0.1/24 dev kt0 valid_lft forever preferred_lft forever
check_match "10.9.0.1 is forever" '^    inet 10.9.0.1/24 scope global kt0$' inns $IP -4 addr show dev kt0
[ "$(inns $IP -4 -o addr show dev kt0 | grep -c 'inet 10.9.0.1/')" -eq 1 ] || fail "replace added a second 10.9.0.1"
check "delete the secondary" inns $IP addr del 10.9.0.2/24 dev kt0
inns $IP addr show dev kt0 | grep -q '10.9.0.2' && fail "10.9.0.2 is left"
check_match "a deleted address again" "RTNETLINK answers: Cannot assign requested address" \
	inns $IP addr del 10.9.0.2/24 dev kt0
check_match "an address added twice" "RTNETLINK answers: File exists" inns $IP addr add 10.9.0.1/24 dev kt0
check_match "a malformed address" 'Error: any valid prefix is expected rather than "10.9.300.1/24"' \
	inns $IP addr add 10.9.300.1/24 dev kt0
check_match "an unknown device" 'Cannot find device "nosuch"' inns $IP addr add 10.1.1.1/24 dev nosuch

check "flush IPv6" inns $IP -6 addr flush dev kt0
out=$(inns $IP addr show dev kt0)
echo "$out" | grep -q 'inet6' && fail "IPv6 addresses are left: $out"
echo "$out" | grep -q 'inet 10.9.0.1/24' || fail "the IPv4 address went with them: $out"
check "add some more" inns $IP addr add 10.9.1.1/24 dev kt0
check "flush all" inns $IP addr flush dev kt0
out=$(inns $IP addr show dev kt0)
echo "$out" | grep -q 'inet' && fail "addresses are left: $out"
[ -z "$(inns $IP route show dev kt0)" ] || fail "prefix routes are left: $(inns $IP route show dev kt0)"
check_match "lo keeps its own" '^    inet 127.0.0.1/8 scope host lo$' inns $IP addr show dev lo
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
checks_done addrs
