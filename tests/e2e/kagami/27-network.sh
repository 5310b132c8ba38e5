# Network checks: a learning run records the program's bind and send;
# enforcing then refuses other ports.
K=/sys/kernel/security/kagami
ip link set lo up 2>/dev/null

domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

D="<kernel> /bin/kagami_net"
printf '%s\nuse_profile 1\n' "$D" > $K/domain_policy
out=$(/bin/kagami_net 5000 5001)
[ "$out" = "$(printf 'bind ok\nsend ok')" ] || fail "learning run: $out"
check_match "the bind was learned" "^network inet dgram bind 127\.0\.0\.1 5000$" domain_of "$D"
check_match "the send was learned" "^network inet dgram send 127\.0\.0\.1 5001$" domain_of "$D"
printf '%s\nuse_profile 3\n' "$D" > $K/domain_policy
out=$(/bin/kagami_net 5000 5001)
[ "$out" = "$(printf 'bind ok\nsend ok')" ] || fail "enforcing, learned ports: $out"
check_match "enforcing refuses another bind port" "^bind refused: Operation not permitted$" /bin/kagami_net 6000 5001
check_match "enforcing refuses another send port" "^send refused: Operation not permitted$" /bin/kagami_net 5000 6001
checks_done network
