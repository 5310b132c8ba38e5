# Aegis hats: a stream holding a hat before its parent loads; the probe
# enters the hat through /proc/self/attr/current (token 1a2b), is checked
# against the hat's rules, and returns with the token; a wrong return token
# kills it (a return only tested, or with records quiet, too), and an unknown
# hat is refused; a task waiting in a hat outlives its replacement.
A=/sys/kernel/security/aegis
P=/bin/aegis_probe
# The shell that execs the probe opens its own attribute files first, unconfined.
probe() {
	sh -c 'exec 3<>/proc/self/attr/current 4</proc/self/attr/current; exec "$0" "$@"' $P "$@"
}
check "load a hat and its parent" dd if=/etc/aegis/hat.bin of=$A/.load bs=1M
check_match "the hat is listed after its parent" "^/bin/aegis_probe//sub \(enforce\)$" cat $A/profiles
check_match "the hat's directory" "^sub$" sh -c "cat $A/policy/profiles/bin.aegis_probe.*/profiles/sub.*/name"
out=$(probe /etc/aegis/ok @cur @hat=1a2b=sub @cur /etc/aegis/ok /etc/aegis/secret @ret=1a2b @cur /etc/aegis/ok)
exp="ok /etc/aegis/ok
current /bin/aegis_probe (enforce)
hat 0
current /bin/aegis_probe//sub (enforce)
denied /etc/aegis/ok
ok /etc/aegis/secret
hat 0
current /bin/aegis_probe (enforce)
ok /etc/aegis/ok"
[ "$out" = "$exp" ] || { fail "into the hat and back"; echo "$out" | sed 's/^/E2E:   | /'; }
check_match "the change_hat record" 'aegis="DENIED" operation="open" profile="/bin/aegis_probe//sub" name="/etc/aegis/ok"' dmesg
check_match "an unknown hat is refused" "^hat -2$" probe @hat=5=nosuch
out=$(probe @hat=5=sub @ret=6 /etc/aegis/secret; echo status=$?)
echo "$out" | grep -q "^status=137$" || { fail "a wrong return token kills"; echo "$out" | sed 's/^/E2E:   | /'; }
echo "$out" | grep -q "^ok /etc/aegis/secret$" && fail "the killed probe went on"
check_match "the kill record" 'aegis="KILLED" operation="change_hat" profile="/bin/aegis_probe//sub"' dmesg
# permhat tests a change without making it: the right token leaves the probe
# in its hat, a wrong one kills it as the change would (no guessing by test)
out=$(probe @hat=1a2b=sub @pret=1a2b @cur)
exp="hat 0
permhat 0
current /bin/aegis_probe//sub (enforce)"
[ "$out" = "$exp" ] || { fail "permhat stays in the hat"; echo "$out" | sed 's/^/E2E:   | /'; }
for cmd in @pret=6 @phat=6=sub; do
	out=$(probe @hat=5=sub $cmd /etc/aegis/secret; echo status=$?)
	echo "$out" | grep -q "^status=137$" || { fail "permhat with a wrong token kills: $cmd"; echo "$out" | sed 's/^/E2E:   | /'; }
done
check_match "permhat with the right token" "^permhat 0$" probe @hat=5=sub @phat=5=sub
# the audit mode "quiet" drops the kill record, not the kill
M=/sys/module/aegis/parameters
check "audit quiet" sh -c "printf quiet > $M/audit"
out=$(probe @hat=5=sub @ret=6 /etc/aegis/secret; echo status=$?)
check "audit normal" sh -c "printf normal > $M/audit"
echo "$out" | grep -q "^status=137$" || { fail "quiet: a wrong return token kills"; echo "$out" | sed 's/^/E2E:   | /'; }
# the attribute commands' refusals, from the unconfined shell
check_fails "exec written to current" sh -c "printf 'exec /bin/aegis_probe' > /proc/self/attr/current"
check_match "its record" 'aegis="DENIED" operation="setprocattr" info="current" error=-22' dmesg
check_fails "prev outside a hat" cat /proc/self/attr/prev
check_fails "changehat without a token" sh -c "printf 'changehat zz^sub' > /proc/self/attr/current"
check_match "its log line" "Aegis: change_hat: Invalid input 'zz\^sub'" dmesg
check_fails "changehat 0^" sh -c "printf 'changehat 0^' > /proc/self/attr/current"
check_match "its log line" "Aegis: change_hat: Invalid input, NULL hat and NULL magic" dmesg
check_fails "changehat while unconfined" sh -c "printf 'changehat 5^sub' > /proc/self/attr/current"
check "remove the parent and its hat" sh -c "printf /bin/aegis_probe > $A/.remove"
check_match "both gone" "^$" sh -c "cat $A/profiles; echo"
# A task waits in a hat while a renaming replacement whose own hat of that
# name comes first replaces it: the task's hat lives on.
mkfifo /tmp/aegis_fifo
check "load a hat that reads a pipe" dd if=/etc/aegis/hat_fifo.bin of=$A/.load bs=1M
probe @hat=1a2b=sub /tmp/aegis_fifo @cur > /tmp/aegis_hat.out &
waiter=$!
# until the probe is in its hat, then a moment for it to block in the open
for i in $(seq 100); do
	pid=$(pidof aegis_probe) && grep -q //sub /proc/$pid/attr/current 2>/dev/null && break
	sleep 0.1
done
sleep 0.3
check "replace it under a new name, hat first" dd if=/etc/aegis/rename_hat.bin of=$A/.replace bs=1M
check_match "the new hat is listed" "^/bin/aegis_peer//sub \(enforce\)$" cat $A/profiles
# a writer in the background: a probe refused its open leaves it to be ended
(echo x > /tmp/aegis_fifo) &
writer=$!
wait $waiter
kill $writer 2>/dev/null
check_match "the task in the replaced hat goes on" "^current /bin/aegis_(probe|peer)//sub \(enforce\)$" \
	cat /tmp/aegis_hat.out
check "remove the new profile" sh -c "printf /bin/aegis_peer > $A/.remove"
check_match "all gone" "^$" sh -c "cat $A/profiles; echo"
checks_done hat
