# A task switches domain through "self_domain" only where its domain has a
# manual transition entry; ".process_status" reports a task's domain.
K=/sys/kernel/security/kagami
printf '<kernel> /bin/kself\ntask manual_domain_transition <kernel> /bin/switched\n' > $K/domain_policy
check_match "a granted manual transition" "^<kernel> /bin/switched$" /bin/kself "<kernel> /bin/switched"
check_match "an ungranted one is refused" "^refused$" /bin/kself "<kernel> /bin/elsewhere"
check_match "a malformed name is refused" "^refused$" /bin/kself "kernel"
check_match "the switched domain exists" "^<kernel> /bin/switched$" cat $K/domain_policy

exec 3<>$K/.process_status
echo "global-pid 1" >&3
status=$(cat <&3)
exec 3>&-
[ "$status" = "1 0 <kernel>" ] || fail ".process_status of process 1: '$status'"
checks_done self
