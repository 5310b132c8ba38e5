# Peer labels through the socket option: a local stream connection carries
# each end's domain to the other; TCP over the loopback has no labelled
# network traffic here, so its peers have no label; a datagram socket has
# no peer at all. A local socket with SO_PASSSEC gets each message's sender
# context as a control record.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

check_match "local stream peers carry the connecting domain" \
	"^server: sys_u:sys_r:kernel_t client: sys_u:sys_r:kernel_t short: ERANGE 21$" $E peercon unix
check_match "and follow the domain" "^server: sys_u:sys_r:user_t client: sys_u:sys_r:user_t short: ERANGE 19$" \
	as user_t $E peercon unix
ip link set lo up 2>/dev/null
check_match "loopback TCP: no labelled traffic, no peer label" \
	"^server: ENOPROTOOPT client: ENOPROTOOPT short: ENOPROTOOPT 1$" $E peercon tcp
check_match "a local datagram carries its sender's context with SO_PASSSEC" "^passsec: sys_u:sys_r:user_t" \
	as user_t $E passsec dgram
check_match "and a stream's data" "^passsec: sys_u:sys_r:kernel_t" $E passsec stream
check_match "a datagram socket has no peer label" "^server: ENOPROTOOPT client: ENOPROTOOPT short: ENOPROTOOPT 1$" \
	$E peercon udp
checks_done peers
