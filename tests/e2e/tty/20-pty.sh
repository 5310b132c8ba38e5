# Pseudo terminals: devpts mounted at /dev/pts serves /dev/ptmx; the test
# program makes pairs, passes data in canonical and raw mode (one whole line
# per read while a writer streams 10,000 short lines), relays 1 MiB,
# uses packet mode, window sizes, signals and hang-ups, and bad requests.
# A second instance with max=3 refuses the fourth terminal.
[ -c /dev/ptmx ] || mknod /dev/ptmx c 5 2
[ -c /dev/tty ] || mknod /dev/tty c 5 0
mkdir -p /dev/pts
check "mount devpts" mount -t devpts -o newinstance,mode=620,ptmxmode=666 devpts /dev/pts
check_match "devpts in /proc/mounts" "^devpts /dev/pts devpts .*mode=620,ptmxmode=666" cat /proc/mounts
check_match "the instance's ptmx" "^crw-rw-rw- .* 5, +2 .*ptmx$" ls -l /dev/pts
check_match "kernel.pty.max" "^4096$" cat /proc/sys/kernel/pty/max
check_match "kernel.pty.reserve" "^1024$" cat /proc/sys/kernel/pty/reserve

/bin/pty_e2e 2>&1 | tee /tmp/pty_e2e.out | sed 's/^/E2E: pty | /'
grep -q "^pty_e2e: ok$" /tmp/pty_e2e.out || fail "pty_e2e"
check_match "no terminal left" "^0$" cat /proc/sys/kernel/pty/nr

mkdir -p /tmp/pts2
check "mount a second instance" mount -t devpts -o max=3,ptmxmode=666 devpts /tmp/pts2
check_match "its options" "^devpts /tmp/pts2 devpts .*mode=600,ptmxmode=666,max=3" cat /proc/mounts
check_match "its max" "^pty_e2e: limit ok$" /bin/pty_e2e limit /tmp/pts2/ptmx 3
check "unmount it" umount /tmp/pts2
check_fails "a bad option" mount -t devpts -o max=1048577 devpts /tmp/pts2

checks_done pty
