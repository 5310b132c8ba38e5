# Labels and decisions: a secret file, labelled through its extended
# attribute, opened from user_t (denied), kernel_t (allowed) and other_t (a
# permissive domain), in permissive and then in enforcing mode.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }

echo public > /tmp/public
echo secret > /tmp/secret
check_match "unlabelled file reads as file_t" "^sys_u:object_r:file_t$" $E getcon /tmp/secret
check_match "relabel to secret_t" "^ok$" $E setcon /tmp/secret sys_u:object_r:secret_t
check_match "label read back" "^sys_u:object_r:secret_t$" $E getcon /tmp/secret
check_match "a label is never removed" "^EACCES$" $E rmcon /tmp/secret
check_match "process entries carry the process's label" "^sys_u:sys_r:user_t$" as user_t "$E getcon /proc/self/"
# A context the policy does not know: refused and audited for an owner
# without capabilities, stored as written for an administrator of the
# policy (kernel_t as root), and read as unlabeled by anyone else.
echo mine > /tmp/mine
chown 1000 /tmp/mine
ownset() { $E setxattr /tmp/mine security.sevarno "$1" 1000; }
check_match "unknown type refused" "^EINVAL$" ownset sys_u:object_r:nosuch_t
check_match "malformed context refused" "^EINVAL$" ownset sys_u-object_r
check_match "the owner may relabel to a known type" "^ok$" ownset sys_u:object_r:file_t
check_match "an administrator stores an unknown context" "^ok$" $E setcon /tmp/mine sys_u:object_r:nosuch_t
check_match "and reads it as written" "^sys_u:object_r:nosuch_t$" $E getcon /tmp/mine
check_match "others read it as unlabeled" "^sys_u:object_r:unlabeled_t$" $E getcon /tmp/mine 1000
check_match "an administrator's malformed context is stored too" "^ok$" $E setcon /tmp/mine sys_u-object_r
check_fails "unknown domain refused" sh -c "echo sys_u:sys_r:nosuch_t > /proc/self/attr/current"
check_fails "malformed domain refused" sh -c "echo garbage > /proc/self/attr/current"
check_match "user_t runs" "^sys_u:sys_r:user_t$" as user_t cat /proc/self/attr/current
check_match "new file takes the directory's type" "^sys_u:object_r:file_t$" \
	as user_t "echo x > /tmp/made && $E getcon /tmp/made"

# Permissive: the denial is logged once and the open succeeds.
check_match "permissive open" "^ok$" as user_t $E open /tmp/secret
check_match "permissive denial logged" "avc:  denied  \{ read \} .*tcontext=sys_u:object_r:secret_t tclass=file permissive=1" dmesg

check "enforce" sh -c "echo 1 > $S/enforce"
check_match "enforcing" "^1$" cat $S/enforce
check_match "user_t denied" "^EACCES$" as user_t $E open /tmp/secret
check_match "enforced denial logged" "avc:  denied  \{ read \} .*tclass=file permissive=0" dmesg
check_match "user_t reads public" "^ok$" as user_t $E open /tmp/public
check_match "user_t still sees its attributes" "secret" as user_t "ls /tmp"
check_match "kernel_t allowed" "^ok$" $E open /tmp/secret
check_match "permissive domain allowed" "^ok$" as other_t $E open /tmp/secret
check_match "a bounded domain gets no more than its bound" "^EACCES$" as bounded_t $E open /tmp/secret
check_match "user_t relabel refused" "^EACCES$" as user_t $E setcon /tmp/public sys_u:object_r:secret_t
check_fails "user_t may not switch enforcing off" as user_t "echo 0 > $S/enforce"
check_match "still enforcing" "^1$" cat $S/enforce

# A boolean switches a conditional rule: pending until committed.
B=$S/booleans/secret_readable
check_match "boolean file" "^0 0$" cat $B
check "set pending" sh -c "echo 5 > $B"
check_match "pending shown" "^0 1$" cat $B
check_match "not in force before the commit" "^EACCES$" as user_t $E open /tmp/secret
check "commit" sh -c "echo 1 > $S/commit_pending_bools"
check_match "committed" "^1 1$" cat $B
check_match "the boolean lets user_t read" "^ok$" as user_t $E open /tmp/secret
check_fails "user_t may not set booleans" as user_t "echo 0 > $B"
check "switch it off" sh -c "echo 0 > $B && echo 1 > $S/commit_pending_bools"
check_match "denied again" "^EACCES$" as user_t $E open /tmp/secret
cp /bin/$E /tmp/trans
$E setcon /tmp/trans sys_u:object_r:exec_t > /dev/null
check_match "an inherited descriptor is kept in the same domain" "^secret$" sh -c "exec 3< /tmp/secret; exec $E readfd 3"
check_match "and revoked across a transition" "^empty$" sh -c "exec 3< /tmp/secret; exec /tmp/trans readfd 3"
check_match "or closed where the descriptor limit keeps the null file out" "^Bad file descriptor$" \
	sh -c "exec 9< /tmp/secret; ulimit -n 5; exec /tmp/trans readfd 9"
check "switch it on for the reload" sh -c "echo 1 > $B && echo 1 > $S/commit_pending_bools"

# Domain transitions on exec: by the policy's rule for exec_t, and by the
# "exec" attribute; user_t may not run exec_t in its own domain.
cp /bin/$E /tmp/trans
check_match "label a program exec_t" "^ok$" $E setcon /tmp/trans sys_u:object_r:exec_t
check_match "exec moves kernel_t to user_t" "^sys_u:sys_r:user_t$" /tmp/trans con
check_match "the program keeps its domain" "^sys_u:sys_r:kernel_t$" $E con
# Without new privileges the step to user_t (not bounded by kernel_t) is
# refused: the program runs in the caller's domain and the refusal is audited.
check_match "no new privileges keeps kernel_t" "^sys_u:sys_r:kernel_t$" $E nnpexec /tmp/trans con
check_match "and the refused step is audited" \
	"op=security_bounded_transition seresult=denied oldcontext=sys_u:sys_r:kernel_t newcontext=sys_u:sys_r:user_t" \
	$E errors "$E nnpexec /tmp/trans con"
# The refusal of an owner's unknown context (above) leaves a record too; it
# is read only here, after the first reader of the audit socket: with audit
# on, the denials the earlier checks find in the kernel log come late.
check_match "an owner's unknown context is audited with the value" ' op=setxattr invalid_context="sys_u:object_r:nosuch_t"$' \
	$E errors "$E setxattr /tmp/mine security.sevarno sys_u:object_r:nosuch_t 1000"
check_match "exec attribute chooses the domain" "^sys_u:sys_r:other_t$" \
	sh -c "echo sys_u:sys_r:other_t > /proc/self/attr/exec && exec $E con"
check_match "previous domain after exec" "^sys_u:sys_r:kernel_t$" \
	sh -c "echo sys_u:sys_r:other_t > /proc/self/attr/exec && exec cat /proc/self/attr/prev"
check_fails "user_t may not run exec_t" as user_t /tmp/trans con
check_match "an ignored signal stays ignored in the same domain" "^ignored$" sh -c "trap '' USR1; exec $E sigusr1"
check_match "and is reset across a transition" "^default$" sh -c "trap '' USR1; exec /tmp/trans sigusr1"

# A second load replaces the policy and keeps every label.
check "reload" sh -c "cat /etc/sevarno/test.pol > $S/load"
check_match "classes rebuilt by the reload" "^4$" cat $S/class/file/index
check_match "label kept over reload" "^sys_u:object_r:secret_t$" $E getcon /tmp/secret
check_match "boolean kept over reload" "^1 1$" cat $B
check_match "user_t allowed by the boolean after reload" "^ok$" as user_t $E open /tmp/secret
check "switch the boolean off" sh -c "echo 0 > $B && echo 1 > $S/commit_pending_bools"
check_match "user_t denied after reload" "^EACCES$" as user_t $E open /tmp/secret
check "permissive again" sh -c "echo 0 > $S/enforce"
check_match "user_t allowed when permissive" "^ok$" as user_t $E open /tmp/secret

# "current" from a process with a second thread: that thread goes on in the
# old domain, so the new one must be bounded by it (refused even when
# permissive). A traced process's step asks its tracer for ptrace on the
# new domain.
check_match "a threaded process may not step out of its bounds" "^EPERM$" $E threadcon sys_u:sys_r:user_t
check_match "it keeps its domain" "^sys_u:sys_r:kernel_t$" $E con
check_match "and the refused step is audited" \
	"op=security_bounded_transition seresult=denied oldcontext=sys_u:sys_r:kernel_t newcontext=sys_u:sys_r:user_t" \
	$E errors "$E threadcon sys_u:sys_r:user_t"
check_match "a threaded process may narrow to a domain it bounds" "^ok sys_u:sys_r:bounded_t$" \
	as user_t $E threadcon sys_u:sys_r:bounded_t
check_match "a traced process's step asks its tracer" \
	"avc:  denied  \{ ptrace \} .*tcontext=sys_u:sys_r:user_t tclass=process" $E avc "$E tracedcon sys_u:sys_r:user_t"

# Attribute values: empty, a newline or a leading zero byte clear; a context
# the policy does not know is kept as it is for "fscreate" when the writer
# holds the policy administrator's capability, else refused and audited.
check_match "fscreate set" "^ok sys_u:object_r:secret_t$" $E attr fscreate sys_u:object_r:secret_t
check_match "a leading zero byte clears" "^ok $" $E attr fscreate NUL
check_match "an unknown fscreate context from an administrator is taken" "^ok " \
	$E attr fscreate sys_u:object_r:nosuch_t
check_match "refused without the capability" "^EINVAL$" $E attr fscreate sys_u:object_r:nosuch_t nocap
check_match "and audited" 'op=fscreate invalid_context="sys_u:object_r:nosuch_t"' \
	$E errors "$E attr fscreate sys_u:object_r:nosuch_t nocap"
check_match "the same text for exec is refused" "^EINVAL$" $E attr exec sys_u:object_r:nosuch_t
checks_done files
