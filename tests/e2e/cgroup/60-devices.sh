# The devices controller on a version-1 hierarchy: a shell moved into a
# cgroup that denies c 1:3 (the null device) can neither open nor create that
# device while other devices and other cgroups still work; a default-deny
# cgroup opens only what its exceptions allow; restrictions reach the
# descendants; malformed rules are refused with their errors.
V=/tmp/devcg
mkdir -p $V /tmp/dv
# Nodes of our own: the image's /dev holds no memory devices.
N=/tmp/dv/null
Z=/tmp/dv/zero
mknod $N c 1 3
mknod $Z c 1 5

# write_err <file> <value>: the error text of the write, or "ok".
write_err() {
	sh -c "echo '$2' > $1" 2>&1 | sed -n 's/.*: //p' | head -1 | grep . || echo ok
}

# in_cg <cgroup> <shell command>: runs the command in a shell moved into the cgroup first.
in_cg() {
	sh -c "echo \$\$ > $V/$1/tasks && $2"
}

check_match "devices listed in /proc/cgroups" "^devices	0	[0-9]+	1$" cat /proc/cgroups
check_match "devices not offered on the default hierarchy" "^none$" \
	sh -c "grep -q devices /sys/fs/cgroup/cgroup.controllers && echo offered || echo none"
check "mount the devices hierarchy" mount -t cgroup -o devices none $V
check_match "devices files on the root" "^devices.list$" ls $V
check_match "the root allows every device" "^a \*:\* rwm$" cat $V/devices.list
check "mkdir d" mkdir $V/d
if [ -x /usr/bin/setpriv ]; then
	check_match "a writer without the administrative capability" "write error: Operation not permitted$" \
		/usr/bin/setpriv --bounding-set=-sys_admin sh -c "echo 'c 1:3 r' > $V/d/devices.deny && echo ok"
	check_match "the refused rule was not taken" "^a \*:\* rwm$" cat $V/d/devices.list
fi
check "mkdir d/g" mkdir $V/d/g
check_match "a new child allows every device" "^a \*:\* rwm$" cat $V/d/devices.list

check "deny c 1:3 in d" sh -c "echo 'c 1:3 rwm' > $V/d/devices.deny"
check_match "d still reads as allowing all" "^a \*:\* rwm$" cat $V/d/devices.list
check_match "d: reading $N refused" "can't open '$N': Operation not permitted" \
	in_cg d "cat $N"
check_match "d: writing $N refused" "can't create $N: Operation not permitted" \
	in_cg d "echo x > $N"
check_match "d: mknod c 1 3 refused" "Operation not permitted" in_cg d "mknod $V.null c 1 3"
check_match "d: another node of 1:3 refused" "Operation not permitted" \
	sh -c "mknod /tmp/null2 c 1 3 && echo \$\$ > $V/d/tasks && cat /tmp/null2"
check_match "d: $Z still reads" "^4$" in_cg d "head -c 4 $Z | wc -c"
check_match "d: mknod c 1 5 allowed" "^c$" in_cg d "mknod /tmp/zero2 c 1 5 && stat -c %F /tmp/zero2 | cut -c1"
check_match "d: mknod of a FIFO allowed" "^fifo$" in_cg d "mknod /tmp/fifo1 p && stat -c %F /tmp/fifo1"
check_match "the root cgroup still opens $N" "^ok$" sh -c "cat $N && cat /tmp/null2 && echo ok"
check_match "d/g got d's restriction" "can't open '$N': Operation not permitted" \
	in_cg d/g "cat $N"
check_match "allow all in a cgroup with a child" "^Invalid argument$" write_err $V/d/devices.allow a
check "lifting d's exception" sh -c "echo 'c 1:3 rwm' > $V/d/devices.allow"
check_match "d: $N opens again" "^ok$" in_cg d "cat $N && echo ok"
check_match "d/g keeps its own copy" "Operation not permitted" in_cg d/g "cat $N"
check "d/g lifts it, its parent no longer imposing it" sh -c "echo 'c 1:3 rwm' > $V/d/g/devices.allow"
check_match "d/g: $N opens again" "^ok$" in_cg d/g "cat $N && echo ok"
check "deny c 1:3 w in d again" sh -c "echo 'c 1:3 w' > $V/d/devices.deny"
check_match "d/g may not lift its parent's exception" "^Operation not permitted$" \
	write_err $V/d/g/devices.allow "c 1:3 w"
# Back from deny-all to allow-all, a child takes its parent's exceptions again.
check "mkdir d/h" mkdir $V/d/h
check "d/h denies all" sh -c "echo a > $V/d/h/devices.deny"
check "d/h allows all again" sh -c "echo a > $V/d/h/devices.allow"
check_match "d/h: $N reads" "^ok$" in_cg d/h "cat $N && echo ok"
check_match "d/h: writing $N refused as in d" "can't create $N: Operation not permitted" \
	in_cg d/h "echo x > $N"
check "rmdir d/h" rmdir $V/d/h

# A default-deny cgroup: an allow list.
check "mkdir e" mkdir $V/e
check "e denies all" sh -c "echo a > $V/e/devices.deny"
check_match "e lists nothing" "^$" cat $V/e/devices.list
check_match "e: nothing opens" "can't open '$Z': Operation not permitted" in_cg e "cat $Z"
check "allow c 1:5 r in e" sh -c "echo 'c 1:5 r' > $V/e/devices.allow"
check_match "e lists its exception" "^c 1:5 r$" cat $V/e/devices.list
check_match "e: $Z reads" "^4$" in_cg e "head -c 4 $Z | wc -c"
check_match "e: $Z may not be written" "Operation not permitted" in_cg e "echo x > $Z"
check_match "e: mknod needs m" "Operation not permitted" in_cg e "mknod /tmp/zero3 c 1 5"
check_match "e: mknod of a FIFO allowed" "^fifo$" in_cg e "mknod /tmp/fifo2 p && stat -c %F /tmp/fifo2"
check "mkdir e/f" mkdir $V/e/f
check_match "e/f starts with e's list" "^c 1:5 r$" cat $V/e/f/devices.list
check_match "e/f may not get more than e" "^Operation not permitted$" write_err $V/e/f/devices.allow "c 1:3 rw"
check_match "e/f may not allow all under a deny parent" "^Operation not permitted$" write_err $V/e/f/devices.allow a
check "e denies c 1:5 r" sh -c "echo 'c 1:5 r' > $V/e/devices.deny"
check_match "the restriction reached e/f" "^empty$" sh -c "test -s $V/e/f/devices.list && echo listed || echo empty"
check_match "e/f: $Z no longer reads" "Operation not permitted" in_cg e/f "cat $Z"

# Malformed and edge-case rules written to e's allow file: refused with
# their error, or accepted as the list then shows.
while IFS='|' read -r rule want; do
	check_match "rule '$rule'" "^$want$" write_err $V/e/devices.allow "$rule"
done <<'EOF'
x 1:3 r|Invalid argument
c1:3 r|Invalid argument
c 1:3 rwx|Invalid argument
c 1:3|Invalid argument
c 1:3  |Invalid argument
c 1:3  r|Invalid argument
c a:3 r|Invalid argument
c 1-3 r|Invalid argument
c 1:3:4 r|Invalid argument
c :3 r|Invalid argument
c 123456789012:1 r|Invalid argument
c 4294967296:1 r|Invalid argument
c 1:3 rwmq|ok
b *:* m|ok
b *:* m|ok
c 4294967294:* w|ok
EOF
# The second b *:* m merged into the first.
check_match "e lists the accepted rules in order" "^c 1:3 rwm,b \*:\* m,c 4294967294:\* w,$" \
	sh -c "cat $V/e/devices.list | tr '\n' ,"

for d in d/g d e/f e; do
	check "rmdir $d" rmdir $V/$d
done
rm -f $N $Z /tmp/null2 /tmp/zero2 /tmp/fifo1 /tmp/fifo2
for i in $(seq 1 50); do
	grep -q "^devices	[1-9][0-9]*	1	" /proc/cgroups && break
	sleep 0.1
done
check "umount devices" umount $V
checks_done devices
