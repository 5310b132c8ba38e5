# The module is chosen by "security=kagami"; the trigger's first run starts
# the loader, after which the policy is activated.
K=/sys/kernel/security/kagami
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
check_match "module started" "KAGAMI Varno initialized" dmesg
check "control files before the loader" test -e $K/domain_policy -a -e $K/self_domain
check "the one major module: Aegis is not active" test ! -e /sys/kernel/security/aegis
/sbin/kagami-trigger
check_match "the loader was called" "Calling /sbin/kagami-init to load policy" dmesg
check "the loader ran" test -e /tmp/kagami-loader-ran
check_match "activation" "Mandatory Access Control activated" dmesg
check_match "version" "^2\.5\.0$" cat $K/version
check_match "built-in exception policy" "^initialize_domain /sbin/modprobe from any$" cat $K/exception_policy
check_match "profile read back" "^1-CONFIG=\{ mode=learning grant_log=yes reject_log=yes \}$" cat $K/profile
check_match "manager read back" "^/bin/busybox$" cat $K/manager
check_match "self_domain" "^<kernel>$" cat $K/self_domain
checks_done load
