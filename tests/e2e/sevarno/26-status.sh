# The status page and the netlink notices: each enforcement switch and each
# policy load or boolean commit moves the page's sequence by two and sends
# one notice to the module's netlink group (the listener joins without
# privileges).
S=/sys/fs/sevarno
E=sevarno_e2e
B=$S/booleans/secret_readable

check_match "version 1, stable, permissive, a policy, unknown allowed" "^1 0 0 0 0$" $E status $S/status
check_match "never writable" "^write: EPERM$" $E status $S/status
check_match "one page only" "^size: EIO$" $E status $S/status
check_match "enforcing on: one notice" "^16 20 1$" $E notice "echo 1 > $S/enforce"
check_match "the page follows" "^1 2 1 0 0$" $E status $S/status
check_match "enforcing off" "^16 20 0$" $E notice "echo 0 > $S/enforce"
check_match "a boolean commit is a policy change" "^17 20 [0-9]+$" $E notice "echo 1 > $B && echo 1 > $S/commit_pending_bools"
check_match "the page shows its sequence number" "^1 6 0 [1-9][0-9]* 0$" $E status $S/status
check "the boolean off again" sh -c "echo 0 > $B && echo 1 > $S/commit_pending_bools"
check_match "a repeated value changes nothing" "^$" $E notice "echo 0 > $S/enforce"
checks_done status
