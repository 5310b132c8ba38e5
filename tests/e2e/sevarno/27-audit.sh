# Audit rules on labels: a rule naming the subject's type, role or user
# selects that domain's system calls; a field, operator or name the module
# refuses leaves the rule dormant (it selects nothing, and the refusal is
# logged); after a policy load the rule is compiled again and still selects.
S=/sys/fs/sevarno
E=sevarno_e2e
U="echo sys_u:sys_r:user_t > /proc/self/attr/current && cat /proc/self/attr/current >/dev/null"
K="cat /proc/self/attr/current >/dev/null"

rule() { $E auditrule "$@" | tr '\n' ' '; }
check_match "a user_t type rule selects user_t's calls" "^rule: ok records: [1-9][0-9]* $" rule 15 eq user_t "$U"
check_match "and not kernel_t's" "^rule: ok records: 0 $" rule 15 eq user_t "$K"
check_match "not equal: the other way round" "^rule: ok records: [1-9][0-9]* $" rule 15 ne user_t "$K"
check_match "a role rule" "^rule: ok records: [1-9][0-9]* $" rule 14 eq sys_r "$U"
check_match "a user rule" "^rule: ok records: [1-9][0-9]* $" rule 13 eq sys_u "$K"
for bad in "15 lt user_t" "15 eq nosuch_t" "14 eq nosuch_r" "13 eq nosuch_u" "16 eq s0-s1" "16 eq s0"; do
	set -- $bad
	check_match "refused: field $1 $2 $3 selects nothing" "^rule: ok records: 0 $" rule $1 $2 $3 "$U"
	check_match "and is logged" "audit rule for LSM '$3' is invalid" dmesg
done
check_match "a load compiles the rule again" "^rule: ok records: [1-9][0-9]* $" \
	rule 15 eq user_t "cat /etc/sevarno/test.pol > $S/load && $U"
# A boolean commit's audit record passes the record filter, and an exclude
# rule on the subject's type (user_t's, so that the commit's record and the
# marker stay) makes that filter ask the policy while the commit is under
# way: the commit must neither stall nor lose its hold on the policy.
B=$S/booleans/secret_readable
check_match "a boolean commit under an exclude rule on labels" "^rule: ok records: [0-9]+ $" \
	rule 15 eq user_t "echo 1 > $B && echo 1 > $S/commit_pending_bools" exclude
check_match "the commit took" "^1 1$" cat $B
check "and the boolean goes back" sh -c "echo 0 > $B && echo 1 > $S/commit_pending_bools"
check_match "read back" "^0 0$" cat $B
checks_done audit
