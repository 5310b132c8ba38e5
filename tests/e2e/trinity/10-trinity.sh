# Debian's trinity, the system call fuzzer, as an unprivileged user on every
# processor: random calls with random (and deliberately hostile) arguments on
# random files, mappings and descriptors. Whatever a user asks, the kernel
# must neither oops nor warn: after the run /proc/sys/kernel/tainted must
# still be 0 and the kernel log must hold no "Oops", "BUG" or "WARNING".
#
# Options on the kernel command line:
#   trinity_time=<seconds>   run length (default 600)
#   trinity_args="<a> <b>"   further trinity options, "," for " " (-c,mmap)
#   trinity_family=<PF_NAME> socket descriptors of this family only (-P)
E2E_T=600
E2E_ARGS=
E2E_FDS="--disable-fds=sockets,perf"
for a in $(cat /proc/cmdline); do
	case $a in
	trinity_time=*) E2E_T=${a#*=} ;;
	trinity_args=*) E2E_ARGS=$(echo "${a#*=}" | tr , ' ') ;;
	trinity_family=*) E2E_FDS="--disable-fds=perf -P ${a#*=}" ;;
	esac
done

# The file systems the user may write to are kept small: trinity's random
# fallocate calls would otherwise fill each tmpfs to half the memory and the
# two together the whole of it (the OOM killer then keeps shooting children).
mount -o remount,size=192m /tmp || fail "remount /tmp"
mount -t devtmpfs devtmpfs /dev || fail "mount devtmpfs"
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm || fail "mount /dev/shm"
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
# The user's scratch directory: trinity makes its test files there.
echo "fuzz:x:1000:1000::/tmp/trinity:/bin/sh" >>/etc/passwd
echo "fuzz:x:1000:" >>/etc/group
mkdir -p /tmp/trinity
chown 1000:1000 /tmp/trinity
cd /tmp/trinity || fail "cd /tmp/trinity"

tainted=$(cat /proc/sys/kernel/tainted)
[ "$tainted" = 0 ] || fail "trinity: the kernel was tainted ($tainted) before the run"
echo "E2E: trinity for ${E2E_T}s as uid 1000 on $(grep -c ^processor /proc/cpuinfo) processors"
# trinity ends on SIGINT (printing its totals); one that does not is killed.
# No descriptors of perf events (it gives up when none of its random ones
# opens), and of sockets only those of one family when trinity_family names
# it: with every family, PF_UNIX or PF_INET trinity's main process itself
# dies now and then of a segmentation fault at address 0x21 (it reads past
# its table of IP protocols), the kernel quiet.
timeout -s INT -k 60 "$E2E_T" su -s /bin/sh fuzz -c \
	"cd /tmp/trinity && exec trinity -q -l off $E2E_FDS $E2E_ARGS" \
	>/tmp/trinity.out 2>&1
# The main process's messages (not every child's line) and the totals.
grep -v "^\[child" /tmp/trinity.out | tail -40
ran=$(sed -n 's/^\[main\] Ran \([0-9]*\) syscalls.*/\1/p' /tmp/trinity.out | tail -1)
[ "${ran:-0}" -gt 0 ] || fail "trinity: no system call ran"
tainted=$(cat /proc/sys/kernel/tainted)
faults=$(dmesg | grep -c -E "Oops|BUG|WARNING")
echo "E2E: trinity tainted=$tainted faults=$faults"
[ "$tainted" = 0 ] || fail "trinity: the kernel's taint is $tainted"
[ "$faults" = 0 ] || fail "trinity: $faults oops, BUG or WARNING lines in the kernel log"
# With its processes gone, no datagram socket of theirs is left in the
# tables (TCP's may linger in their closing states for a while).
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ "$(cat /proc/net/sockstat /proc/net/sockstat6 | grep -cE '^UDP(LITE)?6?: inuse 0( |$)')" = 4 ] && break
	sleep 1
done
check_match "no UDP or UDP-Lite socket left" "^4$" sh -c \
	"cat /proc/net/sockstat /proc/net/sockstat6 | grep -E '^UDP(LITE)?6?: ' | tee /proc/self/fd/2 | grep -cE '^UDP(LITE)?6?: inuse 0( |$)'"
cd /
checks_done trinity
