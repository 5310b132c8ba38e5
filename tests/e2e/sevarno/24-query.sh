# The query files: a request written to an open file, its answer read back
# from it; one request per open file; refused to a domain without the
# security class's permission.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }
K=sys_u:sys_r:kernel_t
U=sys_u:sys_r:user_t
FILE=4
PROCESS=2

check_match "a context is checked and given back" "^sys_u:object_r:file_t$" $E query $S/context sys_u:object_r:file_t
check_match "an unknown type is refused" "^EINVAL$" $E query $S/context sys_u:object_r:nosuch_t
# user_t may only look at secret files: getattr is the fifth file permission.
check_match "an access decision" "^10 ffffffff 0 ffffffff [0-9]+ 0$" $E query $S/access "$U sys_u:object_r:secret_t $FILE"
check_match "a new file takes its directory's type" "^sys_u:object_r:file_t$" $E query $S/create "$K sys_u:object_r:file_t $FILE"
check_match "a program's new domain" "^sys_u:sys_r:user_t$" $E query $S/create "$K sys_u:object_r:exec_t $PROCESS"
check_match "a named request" "^sys_u:object_r:file_t$" $E query $S/create "$K sys_u:object_r:file_t $FILE a+b%2Fc"
check_match "a name with its own rule, spelt with escapes" "^sys_u:object_r:secret_t$" $E query $S/create "$K sys_u:object_r:file_t $FILE top+secre%74"
echo x > "/tmp/top secret"
check_match "and a file made with that name" "^sys_u:object_r:secret_t$" $E getcon "/tmp/top secret"
check_match "another name keeps the directory's type" "^sys_u:object_r:file_t$" $E getcon /tmp/public
check_match "a broken escape in the name" "^EINVAL$" $E query $S/create "$K sys_u:object_r:file_t $FILE ab%2"
check_match "too many fields" "^EINVAL$" $E query $S/create "$K sys_u:object_r:file_t $FILE a b"
check_match "too few fields" "^EINVAL$" $E query $S/relabel "$K sys_u:object_r:file_t"
check_match "a relabel" "^sys_u:object_r:secret_t$" $E query $S/relabel "$K sys_u:object_r:secret_t $FILE"
check_match "a member" "^sys_u:object_r:secret_t$" $E query $S/member "$K sys_u:object_r:secret_t $FILE"
# Class 0 is no class: the new label takes the object defaults (the target's
# type, the object role), even under a policy whose first missing kernel
# class is a socket class.
check_match "class 0 is no class" "^sys_u:object_r:file_t$" $E query $S/create "$K sys_u:object_r:file_t 0"
check "load the policy that lacks the socket class first" sh -c "cat /etc/sevarno/classes.pol > $S/load"
check_match "and under it too" "^sys_u:object_r:file_t$" $E query $S/create "$K sys_u:object_r:file_t 0"
check "back to the test policy" sh -c "cat /etc/sevarno/test.pol > $S/load"
check_match "one request per open file" "^EBUSY$" $E query $S/context sys_u:object_r:file_t sys_u:object_r:file_t
check_match "the contexts of a user kernel_t may reach" "^2$" $E query $S/user "$K sys_u"
check_match "user_t is one" "^sys_u:sys_r:user_t$" $E query $S/user "$K sys_u"
check_match "other_t the other" "^sys_u:sys_r:other_t$" $E query $S/user "$K sys_u"
check_match "an unknown user is refused" "^EINVAL$" $E query $S/user "$K nosuch_u"
V=$S/validatetrans
check "kernel_t may change a file's type" sh -c "echo 'sys_u:object_r:file_t sys_u:object_r:secret_t $FILE $K' > $V"
check_fails "user_t may not" sh -c "echo 'sys_u:object_r:file_t sys_u:object_r:secret_t $FILE $U' > $V"
check "keeping the type is open to all" sh -c "echo 'sys_u:object_r:file_t sys_u:object_r:file_t $FILE $U' > $V"
check_fails "three fields are refused" sh -c "echo 'sys_u:object_r:file_t sys_u:object_r:file_t $FILE' > $V"
check "enforce" sh -c "echo 1 > $S/enforce"
check_match "user_t may not ask" "^EACCES$" as user_t $E query $S/access "\"$U sys_u:object_r:secret_t $FILE\""
check "permissive again" sh -c "echo 0 > $S/enforce"
checks_done query
