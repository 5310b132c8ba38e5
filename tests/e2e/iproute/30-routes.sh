# Routes, rules, neighbours and their tables with Debian's ip on a dummy
# device of a namespace of its own: IPv4 routes with metrics in the main
# table and in tables 100 and 200 (add, replace, change, get, del, flush),
# an IPv6 route and its lookup, a rule sending a source to table 100, static
# neighbours (add, replace, del), the neighbour tables with a per-device
# setting changed, the multicast addresses, and a batch of commands; and the
# errors of requests the kernel refuses.
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
new_netns
check "lo up" inns $IP link set lo up
check "a dummy device" inns $IP link add kt0 type dummy
check "up" inns $IP link set kt0 up
check "an address" inns $IP addr add 10.9.0.1/24 dev kt0
check "an IPv6 address" inns $IP -6 addr add 2001:db8::1/64 dev kt0 nodad

check "a route with metrics" inns $IP route add 10.10.0.0/16 via 10.9.0.254 dev kt0 metric 5 \
	mtu 1300 advmss 1200 hoplimit 9 window 5000 rtt 30ms
check_match "listed with them" \
	'^10.10.0.0/16 via 10.9.0.254 dev kt0 metric 5 mtu 1300 window 5000 rtt 30ms advmss 1200 hoplimit 9 *$' \
	inns $IP route show
check_match "and in JSON" '"metrics":\[\{"mtu":1300,"window":5000,"rtt":30,"advmss":1200,"hoplimit":9\}\]' \
	inns $IP -j route show 10.10.0.0/16
check_match "its lookup" '^10.10.1.1 via 10.9.0.254 dev kt0 src 10.9.0.1 ' inns $IP route get 10.10.1.1
check_match "the lookup of a neighbour of the subnet" '^10.9.0.7 dev kt0 src 10.9.0.1 ' inns $IP route get 10.9.0.7
check "change its gateway" inns $IP route change 10.10.0.0/16 via 10.9.0.253 dev kt0 metric 5 mtu 1280
check_match "changed" '^10.10.0.0/16 via 10.9.0.253 dev kt0 metric 5 mtu 1280 *$' inns $IP route show
[ "$(inns $IP route show 10.10.0.0/16 | wc -l)" -eq 1 ] || fail "change left two routes: $(inns $IP route show)"
check "replace it" inns $IP route replace 10.10.0.0/16 dev kt0 metric 5
check_match "replaced" '^10.10.0.0/16 dev kt0 scope link metric 5 *$' inns $IP route show
check_match "a change of a route that is not there" "RTNETLINK answers: No such file or directory" \
	inns $IP route change 10.77.0.0/16 dev kt0
check_match "a second add of the same" "RTNETLINK answers: File exists" inns $IP route add 10.10.0.0/16 dev kt0 metric 5

check "a route in table 100" inns $IP route add 10.11.0.0/16 via 10.9.0.254 table 100
check "a second in table 100" inns $IP route add 10.12.0.0/16 dev kt0 table 100 advmss 1000
check "one in table 200" inns $IP route add 10.11.0.0/16 dev kt0 table 200
check_match "table 100 lists its two" '^10.12.0.0/16 dev kt0 scope link advmss 1000 *$' inns $IP route show table 100
[ "$(inns $IP route show table 100 | wc -l)" -eq 2 ] || fail "table 100: $(inns $IP route show table 100)"
check_match "table 200 its one" '^10.11.0.0/16 dev kt0 scope link *$' inns $IP route show table 200
inns $IP route show | grep -q '^10.11.0.0/16' && fail "the main table shows table 100's route"
check_match "all tables" '^10.11.0.0/16 via 10.9.0.254 dev kt0 table 100 *$' inns $IP route show table all
check_match "the local table" '^local 10.9.0.1 dev kt0 proto kernel scope host src 10.9.0.1 *$' \
	inns $IP route show table local

check "a rule for a source" inns $IP rule add from 10.9.0.1 table 100 pref 1000
check "one for a destination" inns $IP rule add to 10.12.0.0/16 table 100 pref 1001
check_match "listed" '^1000:	from 10.9.0.1 lookup 100 *$' inns $IP rule show
check_match "both" '^1001:	from all to 10.12.0.0/16 lookup 100 *$' inns $IP rule show
check_match "the source rule steers a lookup" '^10.11.3.4 from 10.9.0.1 via 10.9.0.254 dev kt0 table 100 ' \
	inns $IP route get 10.11.3.4 from 10.9.0.1
check_match "the destination rule too" '^10.12.3.4 dev kt0 table 100 src 10.9.0.1 ' inns $IP route get 10.12.3.4
check_match "without them the main table" 'RTNETLINK answers: Network is unreachable' inns $IP route get 10.11.3.4
# Forwarding is off in a new namespace: what comes in for another host has no route.
check_match "a lookup as if received" 'RTNETLINK answers: No route to host' \
	inns $IP route get 10.11.3.4 from 10.9.5.1 iif lo
check "rule deleted" inns $IP rule del pref 1000
check "the other by its selector" inns $IP rule del to 10.12.0.0/16 table 100
out=$(inns $IP rule show)
[ "$out" = "$(printf '0:\tfrom all lookup local\n32766:\tfrom all lookup main\n32767:\tfrom all lookup default')" ] ||
	fail "the default rules alone are left: $out"
check_match "IPv6 rules" '^32766:	from all lookup main' inns $IP -6 rule show

check "delete in table 200" inns $IP route del 10.11.0.0/16 dev kt0 table 200
[ -z "$(inns $IP route show table 200)" ] || fail "table 200 is not empty"
check "flush table 100" inns $IP route flush table 100
[ -z "$(inns $IP route show table 100)" ] || fail "table 100 is not empty: $(inns $IP route show table 100)"
check_match "delete from a table that does not exist" "RTNETLINK answers: No such process" \
	inns $IP route del 10.13.0.0/16 table 555
check_match "a gateway no route reaches" "RTNETLINK answers: Network is unreachable" \
	inns $IP route add 10.14.0.0/16 via 10.99.0.1
check_match "a route over an unknown device" 'Cannot find device "nosuch"' inns $IP route add 10.14.0.0/16 dev nosuch
check_match "a malformed destination" 'Error: any valid prefix is expected rather than "300.1.1.1"' \
	inns $IP route get 300.1.1.1

check "an IPv6 route" inns $IP -6 route add 2001:db8:1::/48 via 2001:db8::fe dev kt0 metric 9 mtu 1400
check_match "listed" '^2001:db8:1::/48 via 2001:db8::fe dev kt0 metric 9 mtu 1400 pref medium *$' inns $IP -6 route show
check_match "its lookup" '^2001:db8:1::5 via 2001:db8::fe dev kt0 src 2001:db8::1 metric 9 ' \
	inns $IP -6 route get 2001:db8:1::5
check_match "a link-local gateway needs its device" "RTNETLINK answers: Invalid argument" \
	inns $IP -6 route add 2001:db8:9::/48 via fe80::1
check "deleted" inns $IP -6 route del 2001:db8:1::/48
inns $IP -6 route show | grep -q '2001:db8:1::' && fail "the IPv6 route is left"

check "a neighbour" inns $IP neigh add 10.9.0.5 lladdr 02:00:00:00:00:05 dev kt0
check_match "listed" '^10.9.0.5 lladdr 02:00:00:00:00:05 PERMANENT *$' inns $IP neigh show dev kt0
check "replaced" inns $IP neigh replace 10.9.0.5 lladdr 02:00:00:00:00:06 dev kt0 nud reachable
check_match "with its new address and state" '^10.9.0.5 dev kt0 lladdr 02:00:00:00:00:06 REACHABLE *$' \
	inns $IP neigh show
check_match "with -s its use" '^10.9.0.5 dev kt0 lladdr 02:00:00:00:00:06 .*used [0-9]+/[0-9]+/[0-9]+' \
	inns $IP -s neigh show
check "an IPv6 neighbour" inns $IP -6 neigh add 2001:db8::5 lladdr 02:00:00:00:00:07 dev kt0
check_match "listed" '^2001:db8::5 lladdr 02:00:00:00:00:07 PERMANENT *$' inns $IP -6 neigh show dev kt0
check "deleted" inns $IP neigh del 10.9.0.5 dev kt0
# A deleted entry stays, failed, until it is collected.
inns $IP neigh show dev kt0 | grep -q 'lladdr 02:00:00:00:00:06' && fail "the deleted neighbour keeps its address"
check_match "deleting one that is not there" "RTNETLINK answers: No such file or directory" \
	inns $IP neigh del 10.9.0.77 dev kt0
check_match "a neighbour on an unknown device" 'Cannot find device "nosuch"' \
	inns $IP neigh add 10.9.0.6 lladdr 02:00:00:00:00:05 dev nosuch

check_match "the ARP table's limits" '^    thresh1 128 thresh2 512 thresh3 1024 gc_int 30000 *$' \
	inns $IP ntable show name arp_cache
check_match "kt0's parameters" '^    dev kt0 *$' inns $IP ntable show name arp_cache dev kt0
check_match "and their values" '^    gc_stale 60000 delay_probe 5000 queue [0-9]+ *$' inns $IP ntable show dev kt0
check_match "the table's statistics" '^    stats allocs [0-9]+ destroys [0-9]+ hash_grows [0-9]+ *$' \
	inns $IP -s ntable show name arp_cache
check "a per-device setting" inns $IP ntable change name arp_cache dev kt0 queue 9
check_match "it took" 'delay_probe 5000 queue 9 *$' inns $IP ntable show name arp_cache dev kt0
check_match "lo's is left alone" 'delay_probe 5000 queue 31 *$' inns $IP ntable show name arp_cache dev lo

check_match "kt0's multicast link addresses" '^	link  33:33:00:00:00:01' inns $IP maddr show dev kt0
check_match "its IPv4 all-hosts group" '^	inet  224.0.0.1' inns $IP maddr show dev kt0
check_match "its IPv6 all-nodes group" '^	inet6 ff02::1' inns $IP maddr show dev kt0

# A batch: everything in it runs, in order; a failing line stops it unless
# -force is given, which goes on past it and still fails.
{
	echo "link set kt0 mtu 1450"
	echo "addr add 10.20.0.1/24 dev kt0"
	i=0
	while [ $i -lt 40 ]; do
		echo "route add 10.30.$i.0/24 via 10.20.0.2 metric $i"
		i=$((i + 1))
	done
	echo "neigh add 10.20.0.3 lladdr 02:00:00:00:00:03 dev kt0"
} > /tmp/ipr-batch
out=$(inns $IP -batch /tmp/ipr-batch 2>&1) || fail "a batch: $out"
check_match "its MTU" '^2: kt0: .* mtu 1450 ' inns $IP link show kt0
[ "$(inns $IP route show | grep -c '^10.30.[0-9]*.0/24 via 10.20.0.2 dev kt0 ')" -eq 40 ] ||
	fail "the batch's 40 routes: $(inns $IP route show | grep -c '^10.30.')"
check_match "its neighbour" '^10.20.0.3 lladdr 02:00:00:00:00:03 PERMANENT' inns $IP neigh show dev kt0
printf 'route del 10.30.0.0/24\nroute del 10.99.0.0/24\nroute del 10.30.1.0/24\n' > /tmp/ipr-batch
check_match "a failing line stops a batch" 'Command failed /tmp/ipr-batch:2' inns $IP -batch /tmp/ipr-batch
check_match "after the line before it" '^10.30.1.0/24 ' inns $IP route show
check_fails "-force goes on but fails" inns $IP -force -batch /tmp/ipr-batch
inns $IP route show | grep -q '^10.30.1.0/24 ' && fail "-force did not run the last line"
check "flush the main table" inns $IP route flush root 10.30.0.0/16
[ -z "$(inns $IP route show | grep '^10.30.')" ] || fail "routes are left after the flush"
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null
rm -f /tmp/ipr-batch
checks_done routes
