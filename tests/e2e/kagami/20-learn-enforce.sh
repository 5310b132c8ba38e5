# Learning mode adds what the domain's program did to the domain; enforcing
# mode then grants exactly that and refuses the rest.
K=/sys/kernel/security/kagami
mkdir -p /tmp/k
echo alpha > /tmp/k/a
echo beta > /tmp/k/b

# domain_of NAME: the domain's block of "domain_policy", read after a select.
domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

check_match "learning lets the read pass" "^read:alpha$" /bin/kprobe /tmp/k/a
check_match "the read was learned" "^file read /tmp/k/a$" domain_of "<kernel> /bin/kprobe"
check_match "the domain keeps its profile" "^use_profile 1$" domain_of "<kernel> /bin/kprobe"
check_match "stat counts the learning" "^Policy violation in learning mode: +[1-9]" cat $K/stat

check_match "the environment was learned" "^misc env PATH$" domain_of "<kernel> /bin/kprobe"

printf '<kernel> /bin/kprobe\nuse_profile 3\n' > $K/domain_policy
check_match "enforcing grants what was learned" "^read:alpha$" /bin/kprobe /tmp/k/a
check_match "enforcing refuses what the policy lacks" "^refused$" /bin/kprobe /tmp/k/b
check_match "the refusal is in the audit log" "mode=enforcing granted=no.*file read /tmp/k/b" \
	sh -c "cat $K/audit | tr '\\000\\n' '\\n '"
check_match "nothing was learned in enforcing mode" "^file read /tmp/k/a$" domain_of "<kernel> /bin/kprobe"
out=$(domain_of "<kernel> /bin/kprobe")
echo "$out" | grep -q "/tmp/k/b" && fail "enforcing mode added /tmp/k/b"

out=$(KAGAMI_UNLEARNED=1 /bin/kprobe /tmp/k/a 2>&1)
case "$out" in *read:alpha*) fail "an unlearned environment variable passed exec" ;; esac
check_match "the refused variable is logged" "granted=no.*misc env KAGAMI_UNLEARNED" \
	sh -c "cat $K/audit | tr '\\000\\n' '\\n '"

# The same policy in the child domain of env: with the environment reduced
# to one refused variable, the refusal is that of the last variable checked.
E=$(command -v env)
{ echo "<kernel> $E /bin/kprobe"; domain_of "<kernel> /bin/kprobe" | grep -v '^#' | grep -v '^<kernel>'; } > $K/domain_policy
check_match "a learned variable alone passes exec" "^read:alpha$" env -i PATH=/bin /bin/kprobe /tmp/k/a
out=$(env -i KAGAMI_UNLEARNED=1 /bin/kprobe /tmp/k/a 2>&1)
case "$out" in *read:alpha*) fail "an unlearned variable, the last one, passed exec" ;; esac

printf '<kernel> /bin/kprobe\nfile read /tmp/k/b\n' > $K/domain_policy
check_match "a granted line lets it pass" "^read:beta$" /bin/kprobe /tmp/k/b
checks_done learn-enforce
