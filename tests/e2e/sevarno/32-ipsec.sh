# Labelled IPsec: the ipsec policy lets kernel_t label associations and
# policies and lets user_t's traffic use them (tests/user/sevarno_ipsec.c
# has the table of requests and the traffic over the loopback); then the
# same under the network peer controls, where each packet's peer is
# checked against its interface, node and receiving socket. The loopback
# skips IPsec by default (disable_xfrm, disable_policy): switched on here.
S=/sys/fs/sevarno
C=/proc/sys/net/ipv4/conf/lo

ip link set lo up 2>/dev/null
check "IPsec on the loopback" sh -c "echo 0 > $C/disable_xfrm && echo 0 > $C/disable_policy"
check "load the IPsec policy" sh -c "cat /etc/sevarno/ipsec.pol > $S/load"
check "enforce" sh -c "echo 1 > $S/enforce"
out=$(sevarno_ipsec 2>&1)
echo "$out"
check_match "labelled associations, policies and traffic" "^sevarno_ipsec: passed$" echo "$out"
check "load it with the network peer controls" sh -c "cat /etc/sevarno/ipsecnet.pol > $S/load"
check_match "which check every packet's peer" "^1$" cat $S/policy_capabilities/network_peer_controls
out=$(sevarno_ipsec 2>&1)
echo "$out"
check_match "the same under the peer controls" "^sevarno_ipsec: passed$" echo "$out"
check "permissive again" sh -c "echo 0 > $S/enforce"
check "the loopback's default again" sh -c "echo 1 > $C/disable_xfrm && echo 1 > $C/disable_policy"
checks_done ipsec
