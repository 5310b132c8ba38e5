# Domain transitions at exec follow the exception policy: a child domain by
# default, initialize_domain (masked by no_initialize_domain), keep_domain,
# aggregators, and reset_domain refusing a namespace that is not there.
K=/sys/kernel/security/kagami

where() {
	/bin/krun /bin/kwhere 2>&1
}

exception() {
	printf '%s\n' "$@" > $K/exception_policy
}

check_match "a child domain by default" "^<kernel> /bin/krun /bin/kwhere$" where
exception 'initialize_domain /bin/kwhere from <kernel> /bin/krun'
check_match "initialize_domain" "^<kernel> /bin/kwhere$" where
exception 'no_initialize_domain /bin/kwhere from <kernel> /bin/krun'
check_match "no_initialize_domain masks it" "^<kernel> /bin/krun /bin/kwhere$" where
exception 'delete initialize_domain /bin/kwhere from <kernel> /bin/krun' \
	'delete no_initialize_domain /bin/kwhere from <kernel> /bin/krun' 'keep_domain <kernel> /bin/krun'
check_match "keep_domain" "^<kernel> /bin/krun$" where
exception 'no_keep_domain /bin/kwhere from <kernel> /bin/krun'
check_match "no_keep_domain excepts a program" "^<kernel> /bin/krun /bin/kwhere$" where
exception 'delete keep_domain <kernel> /bin/krun' 'delete no_keep_domain /bin/kwhere from <kernel> /bin/krun' \
	'aggregator /bin/kwh\* /bin/kwhere-any'
check_match "an aggregator renames the program" "^<kernel> /bin/krun /bin/kwhere-any$" where
exception 'delete aggregator /bin/kwh\* /bin/kwhere-any' 'reset_domain /bin/kwhere from any'
out=$(where)
case "$out" in "<"*) fail "reset_domain into a missing namespace ran: $out" ;; esac
check_match "the refusal is reported" "Domain '</bin/kwhere>' not ready" dmesg
exception 'delete reset_domain /bin/kwhere from any'
check_match "back to the default" "^<kernel> /bin/krun /bin/kwhere$" where

# The name of a matched execute entry names the child domain; an entry whose
# name matches but whose condition does not is no match and names nothing.
printf '%s\n' '<kernel> /bin/krun' 'file execute /bin/kwh\* task.uid=4242' > $K/domain_policy
check_match "a failed condition leaves the program's name" "^<kernel> /bin/krun /bin/kwhere$" where
printf '%s\n' '<kernel> /bin/krun' 'file execute /bin/kwh\* task.uid=0' > $K/domain_policy
# (kwhere's read takes the backslash of the pattern's "\*" away)
check_match "the matched entry's name names the domain" '^<kernel> /bin/krun /bin/kwh\*$' where
printf '%s\n' '<kernel> /bin/krun' 'delete file execute /bin/kwh\* task.uid=4242' \
	'delete file execute /bin/kwh\* task.uid=0' > $K/domain_policy
checks_done transitions
