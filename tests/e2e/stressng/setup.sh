# What both stress-ng boots do first: read their boot options, mount what
# stress-ng wants and enter its scratch directory.
#   stressng_time=<seconds>         run length of each stressor (default 2)
#   stressng_only=<name>,<name>...  run only these stressors of the table
E2E_T=2
E2E_ONLY=
for a in $(cat /proc/cmdline); do
	case $a in
	stressng_time=*) E2E_T=${a#*=} ;;
	stressng_only=*) E2E_ONLY=${a#*=} ;;
	esac
done

# stress-ng wants the device nodes (/dev/null, /dev/zero, /dev/urandom),
# POSIX shared memory in /dev/shm, /dev/fd, and a directory for its scratch
# files (the current one). It finds the mount points in /etc/mtab; without
# it fanotify marks only the root mount, sees none of the events of its
# files in /tmp and ends with 0 bogo operations.
mount -t devtmpfs devtmpfs /dev || fail "mount devtmpfs"
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || fail "mount /dev/shm"
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -e /etc/mtab ] || ln -s /proc/self/mounts /etc/mtab
mkdir -p /tmp/stress-ng
cd /tmp/stress-ng || fail "cd /tmp/stress-ng"
