# Only managers change the policy once it is loaded: a writer whose domain
# and program are not on the "manager" list is refused and reported.
K=/sys/kernel/security/kagami
echo "delete /bin/busybox" > $K/manager
check_match "a non-manager's write is refused" "^refused$" /bin/kwrite "<kernel> /bin/intruder" $K/domain_policy
check_match "the refusal is reported" \
	"<kernel> /bin/kwrite \( /bin/busybox \) is not permitted to update policies" dmesg
cat $K/domain_policy | grep -q "^<kernel> /bin/intruder$" && fail "a non-manager created a domain"
echo "<kernel> /bin/kwrite" > $K/manager
check_match "a manager domain may write" "^written$" /bin/kwrite "<kernel> /bin/invited" $K/domain_policy
check_match "its write took effect" "^<kernel> /bin/invited$" cat $K/domain_policy
printf '/bin/busybox\ndelete <kernel> /bin/kwrite\n' > $K/manager
check_match "the manager list reads back" "^/bin/busybox$" cat $K/manager
checks_done manager
