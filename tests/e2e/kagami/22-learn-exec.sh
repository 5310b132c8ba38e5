# A program executed from a learning domain is learned with the execution's
# program path and first argument as the entry's condition, and runs in a
# child domain created with the parent's profile.
K=/sys/kernel/security/kagami

domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

printf '<kernel> /bin/kexec\nuse_profile 1\n' > $K/domain_policy
check_match "the child reads in learning mode" "^read:alpha$" /bin/kexec /tmp/k/a
check_match "the execution was learned with its condition" \
	'^file execute /bin/kprobe exec\.realpath="/bin/kprobe" exec\.argv\[0\]="/bin/kprobe"$' domain_of "<kernel> /bin/kexec"
check_match "the child domain took the parent's profile" "^use_profile 1$" domain_of "<kernel> /bin/kexec /bin/kprobe"
check_match "the child domain learned its read" "^file read /tmp/k/a$" domain_of "<kernel> /bin/kexec /bin/kprobe"
check_match "the new domain is in the audit log" "use_profile 1" sh -c "cat $K/audit | tr '\\000\\n' '\\n '"
checks_done learn-exec
