# Persistent reservations through the block-device ioctls, kept by testblk
# in memory: flags a command does not allow are not supported, a key must
# be registered to reserve, another key's reservation is refused until
# released or preempted, and clearing drops every registration.
B=/tmp/bdev
P="/bin/pr_e2e $B/tb1"
check_match "register, reserve, reserve again, release" "^0 0 0 0$" $P reg,0,0x11,0 rsv,0x11,1,0 rsv,0x11,1,0 rel,0x11,1,0
check_match "an unregistered key reserves nothing" "^-13$" $P rsv,0x22,1,0
check_match "another key's reservation is refused" "^0 0 -16$" $P reg,0,0x22,0 rsv,0x11,2,0 rsv,0x22,2,0
check_match "a release by the wrong type is refused" "^-22 0$" $P rel,0x11,1,0 rel,0x11,2,0
check_match "preempting takes the key and the reservation" "^0 0 -13 0$" $P rsv,0x11,1,0 pre,0x22,0x11,3,0 rsv,0x11,1,0 rel,0x22,3,0
check_match "a key replaced by ignoring the old one" "^0 0$" $P reg,0x99,0x33,1 rsv,0x33,1,1
check_match "preempt and abort" "^0 0$" $P abort,0x22,0x33,1,0 rel,0x22,1,0
check_match "flags each command does not allow" "^-95 -95 -95 -95 -95 -95$" \
	$P reg,0x22,0x44,2 rsv,0x22,1,2 rel,0x22,1,1 pre,0x22,0x22,1,1 abort,0x22,0x22,1,1 clr,0x22,1
check_match "clear drops every key" "^0 -13 -13$" $P clr,0x22,0 rsv,0x22,1,0 clr,0x22,0
checks_done pr
