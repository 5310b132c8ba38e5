# Socket checks: a new socket is checked in its class and labelled with its
# creator's domain, and a datagram to a local socket asks for sendto. (The
# denials' log lines are rate-limited with every other audit line while no
# audit daemon listens: the file checks before have used up the burst.)
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

check_match "socket class known to the policy" "^unix_dgram_socket$" ls $S/class
check_match "permissive: a domain without create still gets its socket" "^ok$" as bounded_t $E socket
check "enforce" sh -c "echo 1 > $S/enforce"
check_match "kernel_t makes a socket" "^ok$" $E socket
check_match "kernel_t sends and receives" "^ok$" $E dgram
check_match "user_t makes a socket" "^ok$" as user_t $E socket
check_match "user_t may not send to a socket" "^EACCES$" as user_t $E dgram
check_match "a local stream connection (its class unknown to the policy)" "^ok$" $E stream
check_match "bounded_t may not make a socket" "^EACCES$" as bounded_t $E socket
check_match "a permissive domain still may" "^ok$" as other_t $E socket
check "permissive again" sh -c "echo 0 > $S/enforce"
checks_done sockets
