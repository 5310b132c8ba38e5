# In enforcing mode a refusal is put to a supervisor reading "query": its
# answer allows or denies the request.
K=/sys/kernel/security/kagami
echo /bin/kagami_supervisor > $K/manager
echo gamma > /tmp/k/c

# ask VERDICT [COUNT]: runs the supervisor in the background, for COUNT
# answers (one by default), until it holds the query file open.
ask() {
	rm -f /tmp/k/ready
	/bin/kagami_supervisor "$1" /tmp/k/ready "${2:-1}" > /tmp/k/sup.out 2>&1 &
	sup=$!
	i=0
	while [ ! -e /tmp/k/ready ] && [ $i -lt 300 ]; do
		sleep 0.1
		i=$((i + 1))
	done
}

ask 1
check_match "an allowing answer lets the request pass" "^read:gamma$" /bin/kprobe /tmp/k/c
wait $sup || fail "the allowing supervisor failed: $(cat /tmp/k/sup.out)"
check_match "the question carried the request" "^question Q[0-9]+-0$" cat /tmp/k/sup.out

ask 2
check_match "a denying answer refuses it" "^refused$" /bin/kprobe /tmp/k/c
wait $sup || fail "the denying supervisor failed: $(cat /tmp/k/sup.out)"
# "Retry" repeats the search and asks again with the retry count raised; the
# second "retry" asks a third time, which the supervisor's exit denies.
ask 3 2
check_match "retried answers end refused" "^refused$" /bin/kprobe /tmp/k/c
wait $sup || fail "the retrying supervisor failed: $(cat /tmp/k/sup.out)"
check_match "the repeated question carries its retry count" "^question Q[0-9]+-1$" cat /tmp/k/sup.out

# An answer whose low 8 bits are 0 is no answer: the same question is read again.
ask 256 2
check_match "an empty answer does not allow" "^refused$" /bin/kprobe /tmp/k/c
wait $sup || fail "the empty-answer supervisor failed: $(cat /tmp/k/sup.out)"
[ "$(sort /tmp/k/sup.out | uniq -d | grep -c '^question Q[0-9]*-0$')" = 1 ] ||
	fail "an empty answer did not leave the question pending: $(cat /tmp/k/sup.out)"

check_match "no supervisor: refused at once" "^refused$" /bin/kprobe /tmp/k/c
checks_done query
