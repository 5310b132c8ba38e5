# The key service through Debian's keyutils: keyctl adds, reads, links,
# revokes and times out keys in the session and user keyrings, the root
# quota of /proc/key-users refuses past its limit, and a request for a
# missing key runs keyutils' /sbin/request-key, whose rules (ours) run
# handlers that instantiate or negate the key with keyctl.
K=/bin/keyctl
[ -x $K ] || fail "keyctl missing from the image"
[ -x /sbin/request-key ] || fail "request-key missing from the image"

# Every keyctl here is a child of init, which has no session keyring: a
# lookup of @s that may create one would join a new session for that one
# process, so the keys go into root's user keyring @u, which the user
# session keyring (searched in place of a session keyring) links.
k=$($K add user e2e:k1 hello @u)
check_match "keyctl add gives a serial" "^[0-9]+$" echo "$k"
check_match "keyctl print reads it back" "^hello$" $K print $k
check_match "keyctl describe" "^ *$k: alswrv-----v------------ +0 +0 user: e2e:k1$" $K describe $k
check_match "keyctl show lists it under @s" "user: e2e:k1$" $K show @s
check "keyctl update" $K update $k world
check_match "the updated payload" "^world$" $K print $k
check_match "a key in a session keyring of its own" "^in session$" \
	$K session - sh -c "$K print \$($K add user e2e:s1 'in session' @s)"
check_match "that session's key is found there only" "Required key not available" $K search @u user e2e:s1
r=$($K newring e2e:ring @u)
check "keyctl link into a keyring" $K link $k $r
check_match "found through the linked keyring" "^$k$" $K search $r user e2e:k1
check "keyctl unlink" $K unlink $k $r
check_match "gone from that keyring" "Required key not available" $K search $r user e2e:k1
check "keyctl revoke" $K revoke $k
check_match "a revoked key" "Key has been revoked" $K print $k
t=$($K add user e2e:t1 soon @u)
check "keyctl timeout" $K timeout $t 1
sleep 2
check_match "an expired key" "Key has expired" $K print $t
u=$($K add user e2e:u1 mine @u)
check_match "a key in the user keyring" "^mine$" $K print $u
check_match "found through @u" "^$u$" $K search @u user e2e:u1
check_match "/proc/keys shows it" "perm 3f010000 +0 +0 user +e2e:u1: 4$" \
	sh -c "grep ' e2e:u1: ' /proc/keys | sed 's/^[0-9a-f]* *//;s/^[^ ]* *[^ ]* *//'"

# The quota of root: room for two more keys, the third refused.
q=$(sed -n 's/^ *0: *[0-9]* [0-9]*\/[0-9]* \([0-9]*\)\/.*/\1/p' /proc/key-users)
check_match "root's quota line" "^[0-9]+$" echo "$q"
echo $((q + 3)) > /proc/sys/kernel/keys/root_maxkeys
check "first key under the quota" $K add user e2e:q1 q @u
check "second key under the quota" $K add user e2e:q2 q @u
check_match "the key past the quota" "Disk quota exceeded" $K add user e2e:q3 q @u
check_match "/proc/key-users at the limit" "^ *0: .* $((q + 2))/$((q + 3)) " cat /proc/key-users
echo 1000000 > /proc/sys/kernel/keys/root_maxkeys

# Construction by user space. The handlers log their arguments.
mkdir -p /etc/request-key.d
cat > /etc/request-key.conf <<'EOF'
create user e2e:inst:* * /bin/sh /tmp/rk-inst.sh %k %c %S %u %g %T %P
create user e2e:neg:* * /bin/sh /tmp/rk-neg.sh %k %S
create user e2e:none:* * /bin/sh /tmp/rk-none.sh
create user e2e:late:* * /bin/sh /tmp/rk-late.sh %k %c %S
EOF
cat > /tmp/rk-inst.sh <<'EOF'
echo "$@" >> /tmp/rk-inst.log
sleep 1
exec /bin/keyctl instantiate "$1" "$2" "$3"
EOF
cat > /tmp/rk-neg.sh <<'EOF'
echo "$@" >> /tmp/rk-neg.log
exec /bin/keyctl negate "$1" 30 "$2"
EOF
echo 'echo ran >> /tmp/rk-none.log' > /tmp/rk-none.sh
cat > /tmp/rk-late.sh <<'EOF'
/bin/keyctl instantiate "$1" "$2" "$3"
exit 3
EOF

# Two requests for the same missing key share one construction.
$K request2 user e2e:inst:1 "made by request-key" @u > /tmp/rk-a.out 2>&1 &
a=$!
$K request2 user e2e:inst:1 "made by request-key" @u > /tmp/rk-b.out 2>&1 &
b=$!
wait $a
wait $b
ka=$(cat /tmp/rk-a.out)
check_match "request2 gets the constructed key" "^[0-9]+$" echo "$ka"
check_match "the second requester gets the same key" "^$ka$" cat /tmp/rk-b.out
check_match "the key holds what the handler gave it" "^made by request-key$" $K print $ka
check_match "one program for two requests" "^1$" sh -c "wc -l < /tmp/rk-inst.log"
check_match "the program's arguments: key, call-out, session, uid, gid, no thread or process keyring" \
	"^$ka made by request-key [0-9]+ 0 0 0 0$" cat /tmp/rk-inst.log
check_match "a found key needs no program" "^$ka$" $K request2 user e2e:inst:1 "made by request-key" @u
check_match "one program still" "^1$" sh -c "wc -l < /tmp/rk-inst.log"
check_match "request without call-out finds it" "^$ka$" $K request user e2e:inst:1

check_match "a negated key" "Required key not available" $K request2 user e2e:neg:1 info @u
check_match "still negative, without the program" "Required key not available" $K request2 user e2e:neg:1 info @u
check_match "the negating program ran once" "^1$" sh -c "wc -l < /tmp/rk-neg.log"
check_match "a program that instantiates nothing" "Required key not available" $K request2 user e2e:none:1 info @u
check_match "its key stays negative" "Required key not available" $K request2 user e2e:none:1 info @u
check_match "that program ran once" "^1$" sh -c "wc -l < /tmp/rk-none.log"
check "a request with a destination links the key found" $K request2 user e2e:inst:1 "made by request-key" $r
check_match "the found key in that keyring" "^$ka$" $K search $r user e2e:inst:1
check_match "a program that instantiates and then fails" "^[0-9]+$" $K request2 user e2e:late:1 late @u
check_match "its key" "^late$" sh -c "$K print \$($K search @u user e2e:late:1)"
check_match "without a call-out nothing is constructed" "Required key not available" $K request user e2e:inst:2
# Spent authorisation keys and "_req" keyrings go with the collector's pass.
for i in $(seq 1 50); do
	grep -q "request_key_auth\|_req\." /proc/keys || break
	sleep 0.1
done
check_match "/proc/keys: no authorisation key left" "^0$" sh -c "grep -c 'request_key_auth\|_req\.' /proc/keys"
checks_done keys
