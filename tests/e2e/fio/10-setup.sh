# fio's needs (device nodes, POSIX shared memory), the boot option
# fio_loops=<n> (each job repeated n times; 1 by default), and the helpers
# the other scripts run fio with.
mount -t devtmpfs devtmpfs /dev || fail "mount devtmpfs"
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || fail "mount /dev/shm"
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -e /etc/mtab ] || ln -s /proc/self/mounts /etc/mtab
FIO_LOOPS=1
for a in $(cat /proc/cmdline); do
	case $a in
	fio_loops=*) FIO_LOOPS=${a#*=} ;;
	esac
done
FO=/tmp/fio.out
FE=/tmp/fio.err

# fio_show: the end of the last run's messages and report, for a failure.
fio_show() {
	cat $FE $FO | grep -v "^ *$" | tail -${1:-12} | sed 's/^/E2E:   | /'
}

# fio_ok <what> <fio options...>: one fio run (global options first, then
# --name= sections); it must exit 0, every job must report "err= 0", and
# some I/O must have been done.
fio_ok() {
	what=$1
	shift
	status=0
	fio --output=$FO --loops=$FIO_LOOPS "$@" </dev/null 2>$FE >/dev/null || status=$?
	if [ $status -ne 0 ]; then
		fail "$what: fio exited with $status"
		fio_show
	elif grep -q "err= *[1-9-]" $FO || ! grep -q "err= 0" $FO; then
		fail "$what: a job reported an error"
		fio_show
	elif ! grep -Eq "issued rwts: total=([0-9]+,){0,2}[1-9]" $FO; then
		fail "$what: no I/O done"
		fio_show
	fi
	return 0
}

# fio_err <what> <errno> <fio options...>: the run must fail with the
# error number (fio's "err=<n>" for the job), not with a verification
# error.
fio_err() {
	what=$1
	want=$2
	shift 2
	status=0
	fio --output=$FO "$@" </dev/null 2>$FE >/dev/null || status=$?
	if [ $status -eq 0 ]; then
		fail "$what: fio succeeded"
		fio_show
	elif ! grep -q "err= *$want[:/ ]" $FO $FE; then
		fail "$what: no err=$want"
		fio_show
	fi
	return 0
}

# fio_issued <r|w|s>: the reads, writes or syncs fio issued in its last
# run, from the "issued rwts: total=R,W,T,S" lines (summed over the jobs).
fio_issued() {
	sed -n 's/.*issued rwts: total=\([0-9]*\),\([0-9]*\),[0-9]*,\([0-9]*\) .*/\1 \2 \3/p' $FO |
		awk -v f=$1 '{ s += (f == "r") ? $1 : (f == "w") ? $2 : $3 } END { print s + 0 }'
}

# tb_load <testblk options...>: testblk (re)loaded with the options.
tb_load() {
	grep -q "^testblk " /proc/modules && { rmmod testblk || fail "rmmod testblk"; }
	insmod /lib/modules/testblk.ko "$@" || fail "insmod testblk $*"
	for d in tb0 tb1; do
		[ -e /sys/block/$d ] || continue
		i=0
		while [ ! -b /dev/$d ] && [ $i -lt 100 ]; do
			sleep 0.05
			i=$((i + 1))
		done
	done
}

check_match "fio runs" "^fio-3" fio --version
tb_load nr_disks=2 size_mb=64 queues=4
check "tb0's node" test -b /dev/tb0
check "tb1's node" test -b /dev/tb1
fio_ok "a first write and verify" --filename=/dev/tb0 --size=1M --bs=4k --rw=write --verify=crc32c \
	--do_verify=1 --verify_fatal=1 --name=first
checks_done setup
