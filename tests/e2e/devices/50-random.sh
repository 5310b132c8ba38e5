# The random devices through nodes of their own, the random sysctl files
# and getrandom (which seeds the pool like an entropy daemon when the
# machine has not gathered enough yet).
mkdir -p /tmp/rnd
R=/tmp/rnd
mknod $R/random c 1 8
mknod $R/urandom c 1 9
[ -e /dev/urandom ] || ln -s $R/urandom /dev/urandom

check_match "urandom gives 256 bytes" "^256$" sh -c "dd if=$R/urandom bs=64 count=4 2>/dev/null | wc -c"
check_match "urandom gives 1 MiB" "^1048576$" sh -c "dd if=$R/urandom bs=1048576 count=1 2>/dev/null | wc -c"
check "write to urandom" sh -c "echo seed > $R/urandom"
check_match "poolsize" "^4096$" cat /proc/sys/kernel/random/poolsize
check_match "entropy_avail is a count" "^[0-9]+$" cat /proc/sys/kernel/random/entropy_avail
check_match "boot_id is a UUID" "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$" \
	cat /proc/sys/kernel/random/boot_id
check "boot_id stays" sh -c "[ \"\$(cat /proc/sys/kernel/random/boot_id)\" = \"\$(cat /proc/sys/kernel/random/boot_id)\" ]"
check "uuid changes" sh -c "[ \"\$(cat /proc/sys/kernel/random/uuid)\" != \"\$(cat /proc/sys/kernel/random/uuid)\" ]"
check_fails "read_wakeup_threshold refuses 4" sh -c "echo 4 > /proc/sys/kernel/random/read_wakeup_threshold"
check_match "read_wakeup_threshold kept" "^64$" cat /proc/sys/kernel/random/read_wakeup_threshold
check_match "getrandom" "^random_e2e: ok$" /bin/random_e2e $R/random

checks_done random
