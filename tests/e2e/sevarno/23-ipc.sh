# System V IPC objects and keys carry their creator's label: each step asks
# the policy (create, write and send, read and receive, attach), in
# enforcing mode.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "kernel_t sends and receives a message" "^ok$" $E msg
check_match "kernel_t uses a semaphore" "^ok$" $E sem
check_match "kernel_t attaches shared memory" "^ok$" $E shm
check_match "user_t uses a semaphore" "^ok$" as user_t $E sem
check_match "user_t makes a queue but may not send a message" "^msgsnd: EACCES$" as user_t $E msg
check_match "user_t may not make shared memory" "^shmget: EACCES$" as user_t $E shm
check_match "a key carries its creator's label" "^sys_u:sys_r:kernel_t$" $E key
check_match "user_t may not add a key" "EACCES" as user_t $E key
check_match "keycreate chooses a new key's label" "^sys_u:sys_r:user_t$" $E key sys_u:sys_r:user_t
check_match "only where the domain may create such keys" "^keycreate: EACCES$" $E key sys_u:sys_r:other_t
check "permissive again" sh -c "echo 0 > $S/enforce"
check_match "permissive: the refused send goes through" "^ok$" as user_t $E msg
checks_done ipc
