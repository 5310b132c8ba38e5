# Policy routing and the route settings with busybox's own tools: in a
# network namespace of its own, `ip rule` lists the three default rules, a
# rule by source sends `ip route get` to its table (and only for that
# source), a rule by input interface does so for every locally sent packet,
# a prohibit rule answers "Permission denied", deleting the rules restores
# the main table's answer; `route` adds and deletes a network route through
# the old ioctls and refuses a mask with holes; the net.ipv4.route settings
# read their defaults (in seconds and milliseconds where they are times) and
# take new values; flush takes a write and refuses a read; the route
# statistics files have their header and one line per possible processor;
# `route -n` reads the main table from /proc/net/route; route metrics set
# by `route` and `ip route` show in its MTU, Window and IRTT columns.

# A network namespace of its own (NSPID); inns runs a command in it.
new_netns

check "lo up" inns ip link set lo up
check "address 10.9.0.1" inns ip addr add 10.9.0.1/16 dev lo
check "address 10.8.1.1" inns ip addr add 10.8.1.1/24 dev lo
out=$(inns ip rule 2>&1)
echo "$out" | grep -Eq "^0:[[:space:]]+from all lookup local" || fail "the local rule at 0: $out"
echo "$out" | grep -Eq "^32766:[[:space:]]+from all lookup main" || fail "the main rule at 32766: $out"
echo "$out" | grep -Eq "^32767:[[:space:]]+from all lookup default" || fail "the default rule at 32767: $out"
[ "$(echo "$out" | wc -l)" -eq 3 ] || fail "three rules at first: $out"

check "a route in table 100" inns ip route add 198.51.100.0/24 dev lo table 100
check_match "table 100 lists it" "^198\.51\.100\.0/24 dev lo" inns ip route show table 100
check_fails "the main table has no route there" inns ip route get 198.51.100.7 from 10.9.0.1
check "rule from 10.9.0.0/16 to table 100" inns ip rule add from 10.9.0.0/16 table 100
check_match "it sorts second, at 32765" "^32765:[[:space:]]+from 10\.9\.0\.0/16 lookup 100" inns ip rule
check_match "a flow from 10.9.0.1 takes table 100" "^198\.51\.100\.7 from 10\.9\.0\.1 .*dev lo" \
	inns ip route get 198.51.100.7 from 10.9.0.1
check_fails "a flow from 10.8.1.1 does not" inns ip route get 198.51.100.7 from 10.8.1.1
check_fails "an equal rule is refused" inns ip rule add from 10.9.0.0/16 table 100 pref 32765
check_match "the local table has a trie of its own now" "^local 10\.9\.0\.1 dev lo" inns ip route show table local
check_fails "and main lists none of its routes" sh -c "nsenter -t $NSPID -n ip route show table main | grep -q '^local'"
check_match "rule prohibiting 10.8.1.0/24" "^$" inns ip rule add from 10.8.1.0/24 type prohibit pref 100
check_match "prohibit answers EACCES" "Permission denied" inns ip route get 198.51.100.7 from 10.8.1.1
check_match "local addresses still come first" "^local 10\.8\.1\.1 .*dev lo" \
	inns ip route get 10.8.1.1 from 10.8.1.1
check "prohibit rule deleted" inns ip rule del pref 100
check "source rule deleted" inns ip rule del from 10.9.0.0/16 table 100
check_fails "deleting it again fails" inns ip rule del from 10.9.0.0/16 table 100
check_fails "the default rules are the only ones again" inns ip route get 198.51.100.7 from 10.9.0.1
check "rule for packets of lo" inns ip rule add iif lo table 100
check_match "it names lo" "^32765:[[:space:]]+from all iif lo lookup 100" inns ip rule
check_match "locally sent packets take table 100" "^198\.51\.100\.7 .*dev lo" inns ip route get 198.51.100.7
check "interface rule deleted" inns ip rule del iif lo table 100
check_fails "and main answers again" inns ip route get 198.51.100.7

# The old route ioctls.
check "route add -net" inns route add -net 203.0.113.0 netmask 255.255.255.0 dev lo
check_match "ip route shows it" "^203\.0\.113\.0/24 dev lo" inns ip route
check_match "route -n lists it" "^203\.0\.113\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 +lo$" inns route -n
check_match "as /proc/net/route has it" "^lo	007100CB	00000000	0001	0	0	0	00FFFFFF	0	0	0 +$" \
	inns cat /proc/net/route
[ "$(inns head -1 /proc/net/route | wc -c)" -eq 128 ] || fail "/proc/net/route's heading is padded to 127 characters"
check_fails "the same route again is refused" inns route add -net 203.0.113.0 netmask 255.255.255.0 dev lo
check_fails "a mask with holes is refused" inns route add -net 203.0.112.0 netmask 255.0.255.0 dev lo
check_fails "a mask narrower than the address is refused" inns route add -net 203.0.113.1 netmask 255.255.255.0 dev lo
check_fails "no such device" inns route add -net 203.0.114.0 netmask 255.255.255.0 dev nosuch0
# route hands the ioctl one more than the metric, and the route takes one less.
check "route add -host with a metric" inns route add -host 203.0.115.9 metric 3 dev lo
check_match "with its priority" "^203\.0\.115\.9 dev lo .*metric 3" inns ip route
check_match "route -n lists a host route" "^203\.0\.115\.9 +0\.0\.0\.0 +255\.255\.255\.255 +UH +3 +0 +0 +lo$" inns route -n
check "route del -host" inns route del -host 203.0.115.9 metric 3
check "route del -net" inns route del -net 203.0.113.0 netmask 255.255.255.0
check_fails "both gone" sh -c "nsenter -t $NSPID -n ip route | grep -q '^203\.0\.11'"
check_fails "route -n lists neither" sh -c "nsenter -t $NSPID -n route -n | grep -q '^203\.0\.11'"
check_fails "/proc/net/route lists no routes of the local table" \
	sh -c "nsenter -t $NSPID -n cat /proc/net/route | grep -q '^lo	0[01]00090A'"

# Route metrics: the old tools' MSS, window and IRTT reach /proc/net/route
# (MTU is the advertised MSS with 40 bytes of headers, IRTT in milliseconds),
# and so does busybox ip's advmss beside a locked MTU.
check "route add with mss, window and irtt" \
	inns route add -net 203.0.116.0 netmask 255.255.255.0 dev lo mss 1400 window 5000 irtt 30
check_match "/proc/net/route has its metrics" "^lo	007400CB	00000000	0001	0	0	0	00FFFFFF	1400	5000	30 +$" \
	inns cat /proc/net/route
check "route del of the route with metrics" inns route del -net 203.0.116.0 netmask 255.255.255.0
check "ip route add with metrics" inns ip route add 203.0.117.0/24 dev lo mtu lock 1400 advmss 1360
check_match "and /proc/net/route shows them" "^lo	007500CB	00000000	0001	0	0	0	00FFFFFF	1400	0	0 +$" \
	inns cat /proc/net/route
check "ip route del of it" inns ip route del 203.0.117.0/24

# The route flush of this namespace: written, never read.
check "flush takes a write" inns sh -c 'echo 1 > /proc/sys/net/ipv4/route/flush'
check_fails "flush cannot be read" inns cat /proc/sys/net/ipv4/route/flush
kill $NSPID 2>/dev/null
wait $NSPID 2>/dev/null

# The settings (in the initial namespace only), with their defaults.
for row in "error_cost 250" "error_burst 1250" "gc_timeout 300" "gc_min_interval 0" "gc_min_interval_ms 500" \
	"gc_interval 60" "redirect_load 5" "redirect_number 9" "redirect_silence 5120" "gc_elasticity 8" \
	"mtu_expires 600" "min_pmtu 552" "min_adv_mss 256" "max_size 2147483647" "gc_thresh -1"; do
	set -- $row
	check_match "net.ipv4.route.$1 is $2" "^$2\$" cat /proc/sys/net/ipv4/route/$1
done
old=$(cat /proc/sys/net/ipv4/route/error_cost)
check "error_cost takes 500" sh -c 'echo 500 > /proc/sys/net/ipv4/route/error_cost'
check_match "error_cost reads 500" "^500$" cat /proc/sys/net/ipv4/route/error_cost
echo "$old" > /proc/sys/net/ipv4/route/error_cost
check "gc_min_interval_ms takes 2000" sh -c 'echo 2000 > /proc/sys/net/ipv4/route/gc_min_interval_ms'
check_match "gc_min_interval then reads 2 s" "^2$" cat /proc/sys/net/ipv4/route/gc_min_interval
echo 500 > /proc/sys/net/ipv4/route/gc_min_interval_ms
check "mtu_expires takes 300 s" sysctl -w net.ipv4.route.mtu_expires=300
check_match "mtu_expires reads 300" "^net\.ipv4\.route\.mtu_expires = 300$" sysctl net.ipv4.route.mtu_expires
sysctl -w net.ipv4.route.mtu_expires=600 >/dev/null 2>&1
check_fails "error_cost refuses text" sh -c 'echo many > /proc/sys/net/ipv4/route/error_cost'

# The route statistics files.
check_match "rt_cache is its header alone" "^Iface	Destination	Gateway 	Flags" cat /proc/net/rt_cache
[ "$(wc -l < /proc/net/rt_cache)" -eq 1 ] || fail "rt_cache has one line"
[ "$(head -1 /proc/net/rt_cache | wc -c)" -eq 128 ] || fail "rt_cache's header is padded to 127 characters"
check_match "stat/rt_cache header" "^entries  in_hit in_slow_tot in_slow_mc" cat /proc/net/stat/rt_cache
possible=$(cat /sys/devices/system/cpu/possible 2>/dev/null)
case "$possible" in
*-*) ncpu=$((${possible#*-} - ${possible%-*} + 1)) ;;
*) ncpu=1 ;;
esac
[ "$(grep -c '^[0-9a-f]\{8\}  ' /proc/net/stat/rt_cache)" -eq "$ncpu" ] ||
	fail "stat/rt_cache has one line per possible processor ($possible)"
slow=0
for v in $(awk 'NR > 1 { print $10 }' /proc/net/stat/rt_cache); do
	slow=$((slow + 0x$v))
done
[ $slow -gt 0 ] || fail "output routing counted its lookups"
checks_done iproute
