# Aegis: a profile for /bin/aegis_probe lets it read /etc/aegis/ok and
# refuses /etc/aegis/secret (enforce), records and allows both (complain,
# by replacement), and leaves it unconfined once removed; a malformed
# stream, or one naming a profile twice, is refused and the loaded policy
# stays.
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
# Records reach the log through printk without an audit daemon: no rate limit
# may drop the ones checked below.
echo 0 > /proc/sys/kernel/printk_ratelimit
A=/sys/kernel/security/aegis
echo ok-data > /etc/aegis/ok
echo secret-data > /etc/aegis/secret
P=/bin/aegis_probe
check "the aegis directory" test -f $A/.load
check "the one major module: KAGAMI is not active" test ! -e /sys/kernel/security/kagami
check_match "features" "^yes$" cat $A/features/domain/change_hat
check_match "unconfined before any load" "^ok /etc/aegis/secret$" $P /etc/aegis/secret

check "load the enforce profile" dd if=/etc/aegis/enforce.bin of=$A/.load bs=1M
check_match "listed" "^/bin/aegis_probe \(enforce\)$" cat $A/profiles
check_match "enforce: allowed file" "^ok /etc/aegis/ok$" $P /etc/aegis/ok
check_match "enforce: refused file" "^denied /etc/aegis/secret$" $P /etc/aegis/secret
check_match "enforce: a DENIED record" 'aegis="DENIED" operation="open" profile="/bin/aegis_probe" name="/etc/aegis/secret"' dmesg
check_match "loading it again is refused" "File exists" dd if=/etc/aegis/enforce.bin of=$A/.load bs=1M
check_match "one profile twice in a stream is refused" "File exists" dd if=/etc/aegis/dup.bin of=$A/.replace bs=1M
check_match "the loaded profile stays, listed once" "^1 enforce$" \
	sh -c "echo \$(grep -c aegis_probe $A/profiles) \$(cat $A/policy/profiles/*/mode)"

head -c 40 /etc/aegis/complain.bin > /tmp/short.bin
check_match "a truncated stream is refused" "Protocol error" dd if=/tmp/short.bin of=$A/.replace bs=1M
check_match "failed unpack record" 'info="failed to unpack profile"' dmesg
check_match "the loaded profile stays" "^denied /etc/aegis/secret$" $P /etc/aegis/secret

check "replace with the complain profile" dd if=/etc/aegis/complain.bin of=$A/.replace bs=1M
check_match "listed in complain mode" "^/bin/aegis_probe \(complain\)$" cat $A/profiles
check_match "mode file follows the replacement" "^complain$" sh -c "cat $A/policy/profiles/*/mode"
check_match "complain: refused file is read" "^ok /etc/aegis/secret$" $P /etc/aegis/secret
check_match "complain: an ALLOWED record" 'aegis="ALLOWED" operation="open" profile="/bin/aegis_probe" name="/etc/aegis/secret"' dmesg

check "replace with a profile renaming its own name" dd if=/etc/aegis/rename_self.bin of=$A/.replace bs=1M
check_match "listed once" "^1$" sh -c "grep -c aegis_probe $A/profiles"
check "remove the profile" sh -c "printf /bin/aegis_probe > $A/.remove"
check_match "its interface directory goes with it" "^$" sh -c "ls $A/policy/profiles; echo"
check_match "nothing listed" "^$" sh -c "cat $A/profiles; echo"
check_match "unconfined after removal" "^ok /etc/aegis/secret$" $P /etc/aegis/secret
check_fails "removing it again fails" sh -c "echo -n /bin/aegis_probe | dd of=$A/.remove"
check_match "current attribute" "^unconfined$" cat /proc/self/attr/current
check_match "one profile twice is refused by .load too" "File exists" dd if=/etc/aegis/dup.bin of=$A/.load bs=1M
check_match "and leaves nothing listed" "^$" sh -c "cat $A/profiles; echo"
checks_done policy
