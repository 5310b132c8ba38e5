# Named network namespaces with Debian's ip: `ip netns add` binds a new
# namespace under /run/netns, `ip netns list` shows it, `ip netns exec` runs
# a command in it (its lo alone, down; a change made there stays there), and
# `ip netns del` unbinds it; the errors of a second add and of an unknown
# name.
export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
mkdir -p /run/netns
check "a named namespace" $IP netns add kta
check "a second one" $IP netns add ktb
check_match "listed" '^kta' $IP netns list
check_match "both" '^ktb' $IP netns list
check_match "a namespace file bound under /run/netns" ' /run/netns/kta ' cat /proc/self/mountinfo
out=$($IP netns exec kta $IP -o link show 2>&1)
echo "$out" | grep -Eq '^1: lo: <LOOPBACK> mtu 65536 ' || fail "exec sees lo of its own, down: $out"
[ "$(echo "$out" | wc -l)" -eq 1 ] || fail "exec sees one device: $out"
check "lo up in kta" $IP netns exec kta $IP link set lo up
check_match "it stays up in kta" '^1: lo: <LOOPBACK,UP,LOWER_UP> ' $IP netns exec kta $IP link show lo
check_match "and ktb's is down" '^1: lo: <LOOPBACK> ' $IP netns exec ktb $IP link show lo
[ "$($IP netns exec kta readlink /proc/self/ns/net)" != "$(readlink /proc/self/ns/net)" ] ||
	fail "exec ran in this namespace"
check_match "a second add of the same name" 'Cannot create namespace file "/run/netns/kta": File exists' \
	$IP netns add kta
check_match "exec in an unknown one" 'Cannot open network namespace "nosuch": No such file or directory' \
	$IP netns exec nosuch true
check "deleted" $IP netns del kta
check "the other too" $IP netns del ktb
[ -z "$($IP netns list)" ] || fail "namespaces are left: $($IP netns list)"
grep -q ' /run/netns/kt' /proc/self/mountinfo && fail "a namespace file is still bound"
checks_done netns
