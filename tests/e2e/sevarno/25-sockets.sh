# Socket checks: a new socket is checked in its class and labelled with its
# creator's domain, and a datagram to a local socket asks for sendto. (The
# denials' log lines are rate-limited with every other audit line while no
# audit daemon listens: the file checks before have used up the burst.)
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

check_match "socket class known to the policy" "^unix_dgram_socket$" ls $S/class
check_match "permissive: a domain without create still gets its socket" "^ok$" as bounded_t $E socket
check_match "an IPv6 bind may leave out the scope" "^ok$" $E udpbind6 :: 40002
check "enforce" sh -c "echo 1 > $S/enforce"
check_match "kernel_t makes a socket" "^ok$" $E socket
check_match "kernel_t sends and receives" "^ok$" $E dgram
check_match "user_t makes a socket" "^ok$" as user_t $E socket
check_match "user_t may not send to a socket" "^EACCES$" as user_t $E dgram
check_match "a local stream connection (its class unknown to the policy)" "^ok$" $E stream
check_match "bounded_t may not make a socket" "^EACCES$" as bounded_t $E socket
check_match "a permissive domain still may" "^ok$" as other_t $E socket
check_match "kernel_t binds a labelled port" "^ok$" $E udpbind 127.0.0.1 62001
check_match "user_t may not" "^EACCES$" as user_t $E udpbind 127.0.0.1 62001
check_match "a port the system hands out needs no name_bind" "^ok$" as user_t $E udpbind 127.0.0.1 40000
check_match "any node but the loopback one is refused" "^EACCES$" as user_t $E udpbind 0.0.0.0 40001
# (With no route the connect fails after the check, which is all that counts here.)
check_match "kernel_t may connect to a labelled port" "^(ECONNREFUSED|Network unreachable)$" $E tcpconnect 127.0.0.1 62010
check_match "user_t may not" "^EACCES$" as user_t $E tcpconnect 127.0.0.1 62010
check_match "other ports carry the initial port label" "^(ECONNREFUSED|Network unreachable)$" as user_t $E tcpconnect 127.0.0.1 62011
check_match "kernel_t reads the routing state" "^ok$" $E nlroute 18
check_match "user_t may not" "^EACCES$" as user_t $E nlroute 18
check_match "nor change it" "^EACCES$" as user_t $E nlroute 16
check_match "a message no table knows passes: the policy allows the unknown" "^ok$" $E nlroute 64
check_match "with a warning" "SEVarno: unrecognized netlink message: protocol=0 nlmsg_type=64 sclass=netlink_route_socket" dmesg
check "permissive again" sh -c "echo 0 > $S/enforce"
checks_done sockets
