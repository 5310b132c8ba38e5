# Aegis settings through /sys/module/aegis/parameters: the global mode
# overrides a profile's, the audit mode "quiet" silences records but not
# refusals nor kill mode's kills, the profile digest is published; locking
# the policy (last, it cannot be undone) refuses every change. The mode and
# audit words are compared whole: a trailing newline is part of the word.
A=/sys/kernel/security/aegis
M=/sys/module/aegis/parameters
P=/bin/aegis_probe
denials() { dmesg | grep -c 'aegis="DENIED"'; }
check_match "global mode" "^enforce$" cat $M/mode
check_match "audit mode" "^normal$" cat $M/audit
check_fails "a mode with a capital letter" sh -c "printf Complain > $M/mode"
check_fails "an unknown audit mode" sh -c "printf loud > $M/audit"
check_fails "a mode word with its newline" sh -c "echo complain > $M/mode"
check "load the enforce profile" dd if=/etc/aegis/enforce.bin of=$A/.load bs=1M
check_match "its digest" "^[0-9a-f]{40}$" sh -c "cat $A/policy/profiles/bin.aegis_probe.*/sha1"
check "global complain mode" sh -c "printf complain > $M/mode"
check_match "complain everywhere" "^ok /etc/aegis/secret$" $P /etc/aegis/secret
check "global enforce mode" sh -c "printf enforce > $M/mode"
check_match "enforced again" "^denied /etc/aegis/secret$" $P /etc/aegis/secret
before=$(denials)
check "audit quiet" sh -c "printf quiet > $M/audit"
check_match "quiet: still refused" "^denied /etc/aegis/secret$" $P /etc/aegis/secret
[ "$(denials)" = "$before" ] || fail "quiet: no record"
check "quiet: global complain" sh -c "printf complain > $M/mode"
check_match "quiet complain: still allowed" "^ok /etc/aegis/secret$" $P /etc/aegis/secret
check "quiet: global enforce" sh -c "printf enforce > $M/mode"
check "audit normal" sh -c "printf normal > $M/audit"
check_match "normal: recorded again" "^denied /etc/aegis/secret$" $P /etc/aegis/secret
[ "$(denials)" -gt "$before" ] || fail "normal: a record"
check "global kill mode" sh -c "printf kill > $M/mode"
out=$($P /etc/aegis/secret /etc/aegis/ok; echo status=$?)
echo "$out" | grep -q "^status=137$" || { fail "kill mode: the denial kills"; echo "$out" | sed 's/^/E2E:   | /'; }
check_match "kill mode: the record" 'aegis="KILLED" operation="open" profile="/bin/aegis_probe" name="/etc/aegis/secret"' dmesg
check "kill mode: audit quiet" sh -c "printf quiet > $M/audit"
out=$($P /etc/aegis/secret /etc/aegis/ok; echo status=$?)
check "kill mode: audit normal" sh -c "printf normal > $M/audit"
echo "$out" | grep -q "^status=137$" || { fail "kill mode, quiet: the denial kills"; echo "$out" | sed 's/^/E2E:   | /'; }
# a capability denial is recorded once per processor and profile, yet kills each time
check "replace: without sys_admin" dd if=/etc/aegis/nocap.bin of=$A/.replace bs=1M
for i in 1 2; do
	out=$(taskset -c 0 $P @host; echo status=$?)
	echo "$out" | grep -q "^status=137$" || { fail "kill mode: capability denial $i kills"; echo "$out" | sed 's/^/E2E:   | /'; }
done
check "global enforce mode again" sh -c "printf enforce > $M/mode"
check_fails "writing .load at an offset" sh -c "dd if=/etc/aegis/enforce.bin of=$A/.load bs=1 seek=1 count=4"
check "lock the policy" sh -c "echo 1 > $M/lock_policy"
check_fails "locked: no parameter change" sh -c "echo 0 > $M/debug"
check_fails "locked: mode unreadable" cat $M/mode
check_match "locked: audit readable" "^normal$" cat $M/audit
check_fails "locked: no removal" sh -c "printf /bin/aegis_probe | dd of=$A/.remove"
check_match "locked: the record" 'aegis="STATUS" operation="profile_remove" info="policy_locked" error=-13' dmesg
check_match "locked: the profile stays" "^denied /etc/aegis/secret$" $P /etc/aegis/secret
checks_done params
