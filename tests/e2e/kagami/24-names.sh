# Learned entries show the canonical names of what was touched: a process's
# own proc directory as proc:/self, bytes outside the printable range as
# octal escapes, directories with a trailing slash.
K=/sys/kernel/security/kagami

domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

echo x > "/tmp/k/sp ace"
D="<kernel> /bin/kpaths"
printf '%s\nuse_profile 1\n' "$D" > $K/domain_policy
/bin/kpaths
check_match "the own proc directory is proc:/self" "^file read proc:/self/status$" domain_of "$D"
check_match "a space is an octal escape" '^file read /tmp/k/sp\\040ace$' domain_of "$D"
check_match "a new directory has its slash" "^file mkdir /tmp/k/newdir/ 0[0-7]+$" domain_of "$D"
checks_done names
