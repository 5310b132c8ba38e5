# Packet checks under a policy that checks every packet: a datagram over
# the loopback reaches a kernel_t socket; one to a socket labelled user_t
# is refused at the socket (a packet denial recorded) and never queued, and
# so is a connection request; user_t's own datagrams are refused on their
# way out.
S=/sys/fs/sevarno
E=sevarno_e2e

ip link set lo up 2>/dev/null
check "load the policy that checks every packet" sh -c "cat /etc/sevarno/net.pol > $S/load"
check_match "MLS off again, and the reload says so" "SEVarno: Disabling MLS support\.\.\." dmesg
check_match "every range is dropped" "^sys_u:object_r:secret_t$" $E getcon /tmp/secret
check_match "a label made under MLS loses its range" "^sys_u:object_r:file_t$" $E getcon /tmp/low
check_match "it checks the network always" "^1$" cat $S/policy_capabilities/always_check_network
check "enforce" sh -c "echo 1 > $S/enforce"
check_match "a kernel_t socket receives" "^received$" $E udpdrop sys_u:sys_r:kernel_t 40040
out=$($E udpdrop sys_u:sys_r:user_t 40041)
check_match "a user_t socket's datagram is refused with a record" \
	"avc:  denied  \{ recv \} for .*saddr=127.0.0.1 .*dest=40041 .*scontext=sys_u:sys_r:user_t tcontext=sys_u:object_r:unlabeled_t tclass=packet permissive=0" \
	echo "$out"
check_match "and is never queued" "^dropped$" echo "$out"
check_match "a connection to a kernel_t listener is made" "^connected$" $E tcpdrop sys_u:sys_r:kernel_t 40050
out=$($E tcpdrop sys_u:sys_r:user_t 40051)
check_match "a connection request to a user_t listener is refused with a record" \
	"avc:  denied  \{ recv \} for .*dest=40051 .*scontext=sys_u:sys_r:user_t .*tclass=packet permissive=0" echo "$out"
check_match "and never answered" "^pending$" echo "$out"
check_match "kernel_t sends" "^ok$" $E udpsend 127.0.0.1 40060
check_match "a datagram user_t may not send is refused to the sender" "^ECONNREFUSED$" \
	sh -c "echo sys_u:sys_r:user_t > /proc/self/attr/current && $E udpsend 127.0.0.1 40061"
check "permissive" sh -c "echo 0 > $S/enforce"
out=$($E udpdrop sys_u:sys_r:user_t 40042 wait)
check_match "permissive: the refusal is recorded" "denied  \{ recv \} .*tclass=packet permissive=1" echo "$out"
check_match "and the datagram delivered" "^received$" echo "$out"
checks_done net
