# Deleted policy is reclaimed by the collector that closing a written
# control file starts: the policy memory in "stat" goes back down.
K=/sys/kernel/security/kagami

policy_memory() {
	sed -n 's/^Memory used by policy: *\([0-9]*\).*/\1/p' $K/stat
}

before=$(policy_memory)
{
	echo "<kernel> /bin/scratch"
	i=0
	while [ $i -lt 40 ]; do
		echo "file read /tmp/scratch/file$i"
		i=$((i + 1))
	done
} > $K/domain_policy
grown=$(policy_memory)
[ "$grown" -gt "$before" ] || fail "adding a domain did not charge policy memory ($before -> $grown)"
echo "delete <kernel> /bin/scratch" > $K/domain_policy
# The collector runs in its own thread; wait (bounded) for it to finish.
i=0
while [ $i -lt 200 ] && [ "$(policy_memory)" -ge "$grown" ]; do
	sleep 0.1
	i=$((i + 1))
done
[ "$(policy_memory)" -lt "$grown" ] || fail "the deleted domain was not reclaimed"
cat $K/domain_policy | grep -q "^<kernel> /bin/scratch$" && fail "the deleted domain is still listed"
# A policy quota below what is used refuses every new record.
echo "Memory used by policy: 1" > $K/stat
printf '<kernel> /bin/overquota\nfile read /tmp/overquota\n' > $K/domain_policy
echo "Memory used by policy: 0" > $K/stat
cat $K/domain_policy | grep -q "^<kernel> /bin/overquota$" && fail "a domain was made over the policy quota"
check_match "with the quota lifted the domain is made" "^<kernel> /bin/overquota$" \
	sh -c "printf '<kernel> /bin/overquota\n' > $K/domain_policy; cat $K/domain_policy"
check_match "the policy in force is intact" "^file read /tmp/k/a$" cat $K/domain_policy
checks_done collect
