# devtmpfs: mounted anywhere it shows the one instance the kernel keeps, with
# a node for every device that has a number (compared with /sys/dev/char);
# `mdev -s` with the hotplug helper set to mdev builds the same nodes from
# sysfs in a tmpfs; nodes made by user space stay when devices go.
mkdir -p /tmp/devt /tmp/devt2
check "mount devtmpfs" mount -t devtmpfs devtmpfs /tmp/devt
check "mount it a second time" mount -t devtmpfs devtmpfs /tmp/devt2

# Every numbered character device has its node, of its type and number.
nodes_match() {
	root=$1
	ok=0
	for d in /sys/dev/char/*; do
		[ -e "$d/uevent" ] || continue
		name=$(sed -n 's/^DEVNAME=//p' "$d/uevent")
		[ -n "$name" ] || continue
		want=$(basename "$d")
		got=$(stat -c '%t:%T' "$root/$name" 2>/dev/null)
		[ -c "$root/$name" ] || { echo "missing $root/$name ($want)"; ok=1; continue; }
		maj=$(printf '%d' "0x${got%%:*}")
		min=$(printf '%d' "0x${got##*:}")
		[ "$maj:$min" = "$want" ] || { echo "$root/$name is $maj:$min, not $want"; ok=1; }
	done
	return $ok
}
# check_nodes <what> <root>: like check, showing what differs.
check_nodes() {
	out=$(nodes_match "$2") || {
		fail "$1"
		echo "$out" | head -5 | sed 's/^/E2E:   | /'
	}
}
check_match "/sys/dev/char lists the memory devices" "^1:3$" ls /sys/dev/char
check_nodes "devtmpfs has a node for every character device" /tmp/devt
check_match "null is 0666" "^crw-rw-rw-" ls -l /tmp/devt/null
check_match "mem keeps the default 0600" "^crw-------" ls -l /tmp/devt/mem
check_match "kmsg is 0644" "^crw-r--r--" ls -l /tmp/devt/kmsg

# One instance: a name made through one mount shows in the other.
check "a file made by user space" touch /tmp/devt/e2e-user-file
check "shows in the other mount" test -e /tmp/devt2/e2e-user-file
rm -f /tmp/devt/e2e-user-file
check "the nodes work" sh -c "head -c 100 /tmp/devt/zero | wc -c | grep -q '^100$'"

# mdev -s builds the same tree in a tmpfs on /dev.
mount -t tmpfs tmpfs /dev
# No redirection to /dev/null before mdev has made it: it would be a plain file.
mdev -s || fail "mdev -s"
check_nodes "mdev made a node for every character device" /dev
umount /dev
umount /tmp/devt2
umount /tmp/devt
checks_done devtmpfs
