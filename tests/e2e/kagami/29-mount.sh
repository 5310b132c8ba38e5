# Mount checks: a learning run records the program's mount and unmount;
# enforcing then refuses a mount elsewhere; an unknown type is refused by
# the check itself in every mode.
K=/sys/kernel/security/kagami
mkdir -p /tmp/m1 /tmp/m2

domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

D="<kernel> /bin/kagami_mount"
printf '%s\nuse_profile 1\n' "$D" > $K/domain_policy
out=$(/bin/kagami_mount none /tmp/m1 tmpfs)
[ "$out" = "$(printf 'mount ok\numount ok')" ] || fail "learning run: $out"
check_match "the mount was learned" "^file mount none /tmp/m1/ tmpfs 0x0$" domain_of "$D"
check_match "the unmount was learned" "^file unmount /tmp/m1/$" domain_of "$D"
check_match "an unknown type fails in the check" "^mount refused: No such device$" /bin/kagami_mount none /tmp/m1 nosuchfs
printf '%s\nuse_profile 3\n' "$D" > $K/domain_policy
out=$(/bin/kagami_mount none /tmp/m1 tmpfs)
[ "$out" = "$(printf 'mount ok\numount ok')" ] || fail "enforcing, learned mount: $out"
check_match "enforcing refuses another mount point" "^mount refused: Operation not permitted$" \
	/bin/kagami_mount none /tmp/m2 tmpfs
checks_done mount
