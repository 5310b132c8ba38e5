# Aegis exec rules: px moves the probe into the profile named by the
# program's path, ix keeps it in its own, ux makes it unconfined, no exec
# rule refuses the exec; an unconfined exec attaches by path, or goes to
# the profile change_profile set for the next exec.
A=/sys/kernel/security/aegis
P=/bin/aegis_probe
Q=/bin/aegis_peer
check "load the exec policy" dd if=/etc/aegis/exec.bin of=$A/.load bs=1M
out=$($P @exec=$Q /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "denied /etc/aegis/ok
ok /etc/aegis/secret" ] || { fail "px: the peer's rules"; echo "$out" | sed 's/^/E2E:   | /'; }
out=$($P @exec=$P /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "ok /etc/aegis/ok
denied /etc/aegis/secret" ] || { fail "ix: the probe's own rules"; echo "$out" | sed 's/^/E2E:   | /'; }
check_match "an unconfined exec attaches by path" "^denied /etc/aegis/ok$" $Q /etc/aegis/ok
# change_profile: tested only, refused for a missing profile, and at the next exec
check "permprofile" sh -c "printf 'permprofile /bin/aegis_peer' > /proc/self/attr/current"
check_fails "changeprofile to a missing profile" sh -c "printf 'changeprofile /nope' > /proc/self/attr/current"
out=$(sh -c "printf 'exec /bin/aegis_peer' > /proc/self/attr/exec && exec $P /etc/aegis/ok /etc/aegis/secret")
[ "$out" = "denied /etc/aegis/ok
ok /etc/aegis/secret" ] || { fail "onexec: the peer's rules"; echo "$out" | sed 's/^/E2E:   | /'; }
# A confined probe's own onexec (written through a descriptor its unconfined
# shell opened): taken at its exec, refused with -EPERM once the probe has set
# no_new_privs or when its tracer (the probe, in a profile without
# sys_ptrace) may not follow, like any other transition; the probe then goes
# on under its own rules.
onexec_probe() {
	sh -c 'exec 5<>/proc/self/attr/exec; exec "$0" "$@"' $P "$@"
}
check "replace: onexec rules" dd if=/etc/aegis/onexec.bin of=$A/.replace bs=1M
out=$(onexec_probe @onexec=$Q @exec=$Q /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "onexec 0
denied /etc/aegis/ok
ok /etc/aegis/secret" ] || { fail "confined onexec: the peer's rules"; echo "$out" | sed 's/^/E2E:   | /'; }
out=$(onexec_probe @onexec=$Q @nnp @exec=$Q /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "onexec 0
nnp 0
exec -1
ok /etc/aegis/ok
denied /etc/aegis/secret" ] || { fail "no_new_privs refuses the onexec"; echo "$out" | sed 's/^/E2E:   | /'; }
out=$(onexec_probe @onexec=$Q @tracedexec=$Q /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "onexec 0
exec -1
ok /etc/aegis/ok
denied /etc/aegis/secret" ] || { fail "a tracer without sys_ptrace stops the onexec"; echo "$out" | sed 's/^/E2E:   | /'; }
check "replace: ux" dd if=/etc/aegis/exec_ux.bin of=$A/.replace bs=1M
out=$($P @exec=$Q /etc/aegis/ok /etc/aegis/secret)
[ "$out" = "ok /etc/aegis/ok
ok /etc/aegis/secret" ] || { fail "ux: unconfined"; echo "$out" | sed 's/^/E2E:   | /'; }
check "replace: no exec rule" dd if=/etc/aegis/enforce.bin of=$A/.replace bs=1M
check_match "no exec rule: refused" "^exec -13$" $P @exec=$Q /etc/aegis/ok
check_match "the exec record" 'aegis="DENIED" operation="exec" profile="/bin/aegis_probe" name="/bin/aegis_peer"' dmesg
# a policy namespace: made by the load that names it, listed with its prefix,
# a target of change_profile, removed with everything in it
check "load into namespace child" dd if=/etc/aegis/ns.bin of=$A/.load bs=1M
check_match "listed with the namespace" "^:child:///bin/aegis_peer \(enforce\)$" cat $A/profiles
check_match "its interface directory" "^/bin/aegis_peer$" sh -c "cat $A/policy/namespaces/child/profiles/bin.aegis_peer.*/name"
out=$(sh -c "printf 'exec :child:/bin/aegis_peer' > /proc/self/attr/exec && exec $P /etc/aegis/ok /etc/aegis/secret")
[ "$out" = "denied /etc/aegis/ok
ok /etc/aegis/secret" ] || { fail "onexec into the namespace"; echo "$out" | sed 's/^/E2E:   | /'; }
check_match "the record names the namespace" 'namespace="root//child" profile="/bin/aegis_peer" name="/etc/aegis/ok"' dmesg
check "remove the namespace" sh -c "printf :child: > $A/.remove"
check_fails "its directory is gone" test -d $A/policy/namespaces/child
check "remove the probe's profile" sh -c "printf /bin/aegis_probe > $A/.remove"
check "remove the peer's profile" sh -c "printf /bin/aegis_peer > $A/.remove"
check_match "nothing listed" "^$" sh -c "cat $A/profiles; echo"
checks_done exec
