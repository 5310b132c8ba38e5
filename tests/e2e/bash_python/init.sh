#!/bin/sh
# /init of the bash and python3 boots: Debian's dynamically linked bash runs
# a script of its own features (its output must equal what the same bash
# printed on the build machine), then python3.11 runs modules of its own
# test suite. The kernel command line names the set of modules:
# "pytests=ci" (the default) or "pytests=full"; the unix-socket tests of
# test_socket, asyncio and logging run in both, as a second run, and
# multiprocessing's POSIX semaphore, shared-memory and connection-passing
# tests as a third; "pyruns=" names those
# further runs instead ("pytests=none pyruns=tcp": the TCP run alone). Tests that need what this
# kernel does not have are listed, each with its reason, in
# /etc/python-exclude.txt. Ends with "E2E: end".
export PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root TMPDIR=/tmp LANG=C.UTF-8 TERM=dumb
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
# The descriptor links bash's process substitution (and python's tests) use.
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr
hostname varno
# The loopback interface and its name, as a distribution's start-up sets
# them: python's tests of internet sockets serve on localhost.
ip link set lo up
echo "127.0.0.1 localhost" >/etc/hosts
# A serial line has no window size; give the console the usual one, as a
# terminal would (busybox's stty reports no size at all for 0x0).
stty rows 24 cols 80

echo "E2E: bash: $(bash --version | head -1)"
if [ "$(bash --version | head -1)" = "$(cat /etc/bash-version.txt)" ]; then
	echo "E2E: bash version matches the build machine's"
fi
mkdir -p /tmp/bash
(cd /tmp/bash && bash /etc/features.bash </dev/null >/tmp/bash.out 2>&1)
echo "E2E: bash script status $?"
if cmp -s /tmp/bash.out /etc/features.expected; then
	echo "E2E: bash script output matches the build machine's ($(wc -l </tmp/bash.out) lines)"
else
	echo "E2E: bash script output differs from the build machine's:"
	diff /etc/features.expected /tmp/bash.out | head -40 | sed 's/^/E2E:   | /'
fi

# Credit the seed made with the image (RNDADDENTROPY), as a seed service
# does at boot: without it the pool may fill only minutes later, and a test
# reading it blocking would wait that long.
python3 -c 'import fcntl, struct
seed = open("/etc/random-seed", "rb").read()
with open("/dev/urandom", "wb") as f:
    fcntl.ioctl(f, 0x40085203, struct.pack("ii", 8 * len(seed), len(seed)) + seed)' &&
	echo "E2E: random seed credited"

set -- $(tr ' ' '\n' </proc/cmdline | sed -n 's/^pytests=//p')
mode=${1:-ci}
# The runs that keep only the tests their "-match" line names, in order:
# "pyruns=tcp" (names joined by commas) replaces the default list.
set -- $(tr ' ' '\n' </proc/cmdline | sed -n 's/^pyruns=//p')
runs=$(echo "${1:-unix,ipc}" | tr ',' ' ')
modules=$(sed -n "s/^$mode: //p" /etc/python-tests.txt)
# The exclusion list without its reasons: one test id a line.
sed -e 's/[[:space:]]*#.*//' -e '/^$/d' /etc/python-exclude.txt >/tmp/python-ignore.txt
echo "E2E: $(wc -l </tmp/python-ignore.txt) tests excluded"
if [ -n "$modules" ]; then
	echo "E2E: python3 $(python3 --version 2>&1), $mode tests: $modules"
	(cd /tmp && python3 -m test -v --timeout 900 --ignorefile /tmp/python-ignore.txt $modules)
	echo "E2E: python3 regrtest status $?"
fi
# Each further run: only the tests of its modules that its patterns name.
set -f
for run in $runs; do
	match=
	for p in $(sed -n "s/^$run-match: //p" /etc/python-tests.txt); do
		match="$match -m $p"
	done
	mods=$(sed -n "s/^$run: //p" /etc/python-tests.txt)
	use=$(sed -n "s/^$run-use: //p" /etc/python-tests.txt)
	echo "E2E: python3 $run tests: $mods"
	(cd /tmp && python3 -m test -v --timeout 900 --ignorefile /tmp/python-ignore.txt ${use:+-u $use} $match $mods)
	echo "E2E: python3 $run regrtest status $?"
done
set +f
echo "E2E: end"
while :; do sleep 1000; done
