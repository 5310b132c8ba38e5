# The io controller on testblk disks: a legacy blkio hierarchy's throttle
# files and what they refuse, the per-group statistics counting exactly a
# group's direct I/O, a byte limit holding a reader back (a lower bound of
# the guest's clock, which no host speed can shorten) and releasing held
# bios when lifted, cfq's trace notes naming a queue's control group, then
# io.max and io.stat on the default hierarchy. A
# parent's limit caps its children together on the default hierarchy, and
# only the parent's own I/O on a legacy one.
B=/tmp/bdev
T=/lib/block-tables
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=2 size_mb=64 request_fn=1
check "an msdos table on tb0" sh -c "gzip -dc $T/msdos.img.gz | dd of=$B/tb0 bs=1M 2>/dev/null && blockdev --rereadpt $B/tb0"
D0=$(cat /sys/block/tb0/dev)
D1=$(cat /sys/block/tb1/dev)
P1=$(cat /sys/block/tb0/tb0p1/dev)
G=/tmp/blkio
mkdir -p $G
check "mount a blkio hierarchy" mount -t cgroup -o blkio none $G
check "the root has reset_stats" test -e $G/blkio.reset_stats
check "make group a" mkdir $G/a
R=$G/a/blkio.throttle.read_bps_device
check "read_bps_device takes a limit" sh -c "echo '$D1 1048576' > $R"
check_match "and lists it" "^$D1 1048576$" cat $R
check "blanks after the device number" sh -c "echo '$D1    2097152' > $R"
check_match "the new limit replaced the old" "^$D1 2097152$" cat $R
check_fails "no other line" grep -v "^$D1 " $R
# input : the refusal's text. A major or minor wider than its field names
# no device, though packed together they would make tb1's number, and so
# does one past 32 bits, though its low bits are tb1's.
M1=${D1%:*}; m1=${D1#*:}
for c in "${D1}100:Invalid argument" "x:y 100:Invalid argument" "$D1 abc:Invalid argument" \
	 "4000:0 100:No such device" "$P1 100:No such device" \
	 "$M1:$((m1 + (M1 << 20))) 100:No such device" "$((M1 + 4096)):$m1 100:No such device" \
	 "$((M1 + 4294967296)):$m1 100:No such device" "$M1:$((m1 + 4294967296)) 100:No such device"; do
	in=${c%:*}; why=${c##*:}
	check_match "read_bps_device refuses '$in'" "$why" sh -c "echo -n '$in' > $R"
done
check_match "a refusal changes nothing" "^$D1 2097152$" cat $R
check "a rate past 64 bits" sh -c "echo '$D1 18446744073709551916' > $R"
check_fails "is no limit at all, not the rate its low bits make" grep -q . $R
check "0 removes the limit" sh -c "echo '$D1 0' > $R"
check_match "and the device leaves the file" "^$" sh -c "cat $R | wc -c | tr -d ' ' | sed 's/^0$//'"
check "write_iops_device takes a limit" sh -c "echo '$D1 4294967296' > $G/a/blkio.throttle.write_iops_device"
check_fails "a rate past 32 bits is no limit at all" grep -q . $G/a/blkio.throttle.write_iops_device

# Statistics: 16 direct reads and 8 direct writes of 4 KiB from a task in a.
in_a() { sh -c "echo \$\$ > $G/a/cgroup.procs && exec $*"; }
check "reads from a" in_a dd if=$B/tb1 of=/dev/null bs=4k count=16 iflag=direct
check "writes from a" in_a dd if=$B/zero of=$B/tb1 bs=4k count=8 oflag=direct
S=$G/a/blkio.throttle.io_serviced
check_match "io_serviced counts a's reads" "^$D1 Read 16$" cat $S
check_match "io_serviced counts a's writes" "^$D1 Write 8$" cat $S
check_match "io_serviced's device total" "^$D1 Total 24$" cat $S
check_match "io_serviced ends with the sum" "^Total 24$" sh -c "tail -1 $S"
check_match "io_service_bytes counts a's bytes" "^$D1 Read 65536$" cat $G/a/blkio.throttle.io_service_bytes
check_match "io_service_bytes's total" "^$D1 Total 98304$" cat $G/a/blkio.throttle.io_service_bytes
check "a second group" mkdir $G/b
check_match "b has seen nothing" "^Total 0$" cat $G/b/blkio.throttle.io_serviced
# A task whose I/O context another task shares stays where it is; alone again, it moves.
check_match "a task sharing its I/O context is not moved" "^shared child errno 22 self errno 22 alone errno 0$" \
	/bin/blkcg_e2e sharedio $G/b
# cfq's files of the same group: weights, and its own view of a's I/O.
check_match "the root's weight is its leaf weight" "^1000$" cat $G/blkio.weight
check_match "a new group weighs 500" "^500$" cat $G/a/blkio.weight
check_match "weight refuses 5" "Numerical result out of range" sh -c "echo 5 > $G/a/blkio.weight"
check "weight takes 1000" sh -c "echo 1000 > $G/a/blkio.weight"
check_match "weight reads 1000" "^1000$" cat $G/a/blkio.weight
W=$G/a/blkio.weight_device
check "weight_device takes a device's weight" sh -c "echo '$D1 300' > $W"
check_match "and lists it" "^$D1 300$" cat $W
check_match "weight_device refuses 5" "Numerical result out of range" sh -c "echo '$D1 5' > $W"
check_match "weight_device refuses text" "Invalid argument" sh -c "echo '$D1 heavy' > $W"
check_match "weight_device refuses a weight past 64 bits" "Numerical result out of range" \
	sh -c "echo '$D1 18446744073709551916' > $W"
check "default drops the device's weight" sh -c "echo '$D1 default' > $W"
check_match "and its line" "^0$" sh -c "wc -l < $W | tr -d ' '"
check_match "a's own tasks weigh 500 against its children" "^500$" cat $G/a/blkio.leaf_weight
check "the root's weight_device is its leaf weight's" sh -c "echo '$D1 300' > $G/blkio.weight_device"
check_match "and lists it as such" "^$D1 300$" cat $G/blkio.leaf_weight_device
check "default drops it" sh -c "echo '$D1 default' > $G/blkio.leaf_weight_device"
check_match "cfq's io_serviced counts a's reads" "^$D1 Read 16$" cat $G/a/blkio.io_serviced
check_match "sectors: 24 requests of 8" "^$D1 192$" cat $G/a/blkio.sectors
check_match "nothing queued now" "^$D1 Total 0$" cat $G/a/blkio.io_queued
check_match "service time was spent" "^$D1 Total [1-9][0-9]*$" cat $G/a/blkio.io_service_time
check "reset_stats" sh -c "echo 1 > $G/a/blkio.reset_stats"
check_match "a's counts are back to 0" "^$D1 Total 0$" cat $S
check_match "cfq's too" "^$D1 Total 0$" cat $G/a/blkio.io_service_time
# A removed child's I/O stays in its parent's recursive counts.
check "a child group" mkdir $G/a/c
check "reads from a/c" sh -c "echo \$\$ > $G/a/c/cgroup.procs && exec dd if=$B/tb1 of=/dev/null bs=4k count=16 iflag=direct"
check "rmdir a/c" rmdir $G/a/c
check_match "a's recursive count keeps the child's reads" "^$D1 Read 16$" cat $G/a/blkio.io_serviced_recursive
check_match "a's own count has none" "^$D1 Read 0$" cat $G/a/blkio.io_serviced
check_match "nor the child's service time" "^$D1 Total [1-9][0-9]*$" cat $G/a/blkio.io_service_time_recursive
check_match "nor its wait" "^$D1 Total [1-9][0-9]*$" cat $G/a/blkio.io_wait_time_recursive
check_match "nor its slices' time" "^$D1 [1-9][0-9]*$" cat $G/a/blkio.time_recursive
check_match "sectors_recursive" "^$D1 128$" cat $G/a/blkio.sectors_recursive
# cfq's notes in a trace name the control group of the queue they tell of.
TR=/sys/kernel/tracing
check "trace tb1" sh -c "echo 1 > /sys/block/tb1/trace/enable && echo blk > $TR/current_tracer && : > $TR/trace"
check "a read from b" sh -c "echo \$\$ > $G/b/cgroup.procs && exec dd if=$B/tb1 of=/dev/null bs=4k count=1 iflag=direct"
check_match "cfq's note names b" " m +N cfq[0-9]+S[N ] /b insert_request$" cat $TR/trace
check "trace off" sh -c "echo nop > $TR/current_tracer && echo 0 > /sys/block/tb1/trace/enable"

# 2 MiB at 1 MiB/s: the first slice's tenth of a second goes at once, the
# rest takes at least 1.9 s; 1.5 s leaves room for the clock's grain.
check "limit a's reads to 1 MiB/s" sh -c "echo '$D1 1048576' > $R"
t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
check "a throttled read of 2 MiB" in_a dd if=$B/tb1 of=/dev/null bs=4k count=512 iflag=direct
t1=$(cut -d' ' -f1 /proc/uptime | tr -d .)
check "it took at least 1.5 s" test $((t1 - t0)) -ge 150
check_match "every throttled bio was issued once" "^$D1 Read 512$" cat $S
# At 4 KiB/s 64 KiB would take 16 s: lifting the limit releases what is held.
check "limit a's reads to 4 KiB/s" sh -c "echo '$D1 4096' > $R"
check "reset_stats" sh -c "echo 1 > $G/a/blkio.reset_stats"
in_a dd if=$B/tb1 of=/dev/null bs=4k count=16 iflag=direct 2>/dev/null &
reader=$!
n=0
while ! grep -q "^$D1 Read [1-9]" $S && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
check "lift the limit" sh -c "echo '$D1 0' > $R"
check "the held reader finishes" wait $reader
check_match "all 16 reads issued" "^$D1 Read 16$" cat $S
# Legacy groups stand alone: a's limit holds back a's own reads only, so 64
# KiB from a child takes far less than the 16 s the limit would make of it.
check "limit a's reads to 4 KiB/s again" sh -c "echo '$D1 4096' > $R"
check "a child group a/d" mkdir $G/a/d
t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
check "reads from a/d" sh -c "echo \$\$ > $G/a/d/cgroup.procs && exec dd if=$B/tb1 of=/dev/null bs=4k count=16 iflag=direct"
t1=$(cut -d' ' -f1 /proc/uptime | tr -d .)
check "a's limit did not hold a/d back" test $((t1 - t0)) -lt 800
check "rmdir a/d" rmdir $G/a/d
check "rmdir a and b" rmdir $G/a $G/b
check "umount blkio" umount $G
# The removed groups go in the background, and the hierarchy with them.
for i in $(seq 1 100); do
	grep -q "^blkio	0	" /proc/cgroups && break
	sleep 0.1
done
check_match "io is back on the default hierarchy" "^blkio	0	" cat /proc/cgroups

# The default hierarchy: io.max and io.stat.
check "mount cgroup2" mount -t cgroup2 none $G
check "enable io" sh -c "echo +io > $G/cgroup.subtree_control"
check "make group c" mkdir $G/c
M=$G/c/io.max
check "io.max takes a read limit" sh -c "echo '$D1 rbps=1048576' > $M"
check_match "io.max lists it with the rest unlimited" "^$D1 rbps=1048576 wbps=max riops=max wiops=max$" cat $M
check "io.max takes two at once" sh -c "echo '$D1 wiops=100 riops=50' > $M"
check_match "io.max keeps what was not named" "^$D1 rbps=1048576 wbps=max riops=50 wiops=100$" cat $M
check_match "io.max refuses 0" "Numerical result out of range" sh -c "echo '$D1 rbps=0' > $M"
check_match "io.max refuses an unknown key" "Invalid argument" sh -c "echo '$D1 foo=1' > $M"
check_match "io.max refuses a token without =" "Invalid argument" sh -c "echo '$D1 rbps' > $M"
check_match "a refused line changes nothing" "^$D1 rbps=1048576 wbps=max riops=50 wiops=100$" cat $M
check "io.max takes a rate past 64 bits" sh -c "echo '$D1 wbps=18446744073709551916 rbps=18446744073709551916' > $M"
check_match "as no limit, not the rate its low bits make" "^$D1 rbps=max wbps=max riops=50 wiops=100$" cat $M
check "io.max takes the read limit again" sh -c "echo '$D1 rbps=1048576' > $M"
check "max lifts limits" sh -c "echo '$D1 rbps=max riops=max wiops=max' > $M"
check_match "no limit left, no line" "^0$" sh -c "wc -l < $M | tr -d ' '"
check_match "io.stat is empty before any I/O" "^0$" sh -c "wc -l < $G/c/io.stat | tr -d ' '"
check "reads from c" sh -c "echo \$\$ > $G/c/cgroup.procs && exec dd if=$B/tb1 of=/dev/null bs=4k count=16 iflag=direct"
check_match "io.stat counts c's reads" "^$D1 rbytes=65536 wbytes=0 rios=16 wios=0$" cat $G/c/io.stat
W=$G/c/io.weight
check_match "io.weight of a new group" "^default 100$" cat $W
check "io.weight takes a device's weight" sh -c "echo '$D1 300' > $W"
check_match "and lists it" "^$D1 300$" cat $W
check_match "io.weight refuses a device weight of 0" "Numerical result out of range" sh -c "echo '$D1 0' > $W"
check "default drops the device's weight" sh -c "echo '$D1 default' > $W"
check_match "only the default is left" "^1$" sh -c "wc -l < $W | tr -d ' '"
check "io.weight takes 'default 250'" sh -c "echo 'default 250' > $W"
check_match "io.weight reads 250" "^default 250$" cat $W
check "io.weight takes a bare number in any base" sh -c "echo 0x1f4 > $W"
check_match "io.weight reads 500" "^default 500$" cat $W
check_match "io.weight refuses 10001" "Numerical result out of range" sh -c "echo 10001 > $W"
# 2^64 + 300: a number past 64 bits is out of range, not the weight its low bits make.
for v in "18446744073709551916" "default 18446744073709551916" "$D1 18446744073709551916"; do
	check_match "io.weight refuses '$v'" "Numerical result out of range" sh -c "echo '$v' > $W"
done
check_match "the refusals left the weight alone" "^default 500$" cat $W
check_match "and set no device's weight" "^1$" sh -c "wc -l < $W | tr -d ' '"
check "rmdir c" rmdir $G/c
# On the default hierarchy a parent's limit caps its children together: two
# children reading 1 MiB each under a parent held to 1 MiB/s take at least
# 1.9 s (1.5 s leaves room for the clock's grain), though neither has a limit.
check "make p" mkdir $G/p
check "enable io below p" sh -c "echo +io > $G/p/cgroup.subtree_control"
check "make p/c1 and p/c2" mkdir $G/p/c1 $G/p/c2
check "limit p's reads to 1 MiB/s" sh -c "echo '$D1 rbps=1048576' > $G/p/io.max"
in_g() { sh -c "echo \$\$ > $G/$1/cgroup.procs && exec dd if=$B/tb1 of=/dev/null bs=4k count=256 iflag=direct"; }
t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
in_g p/c1 2>/dev/null &
r1=$!
in_g p/c2 2>/dev/null &
r2=$!
check "p/c1's reader finishes" wait $r1
check "p/c2's reader finishes" wait $r2
t1=$(cut -d' ' -f1 /proc/uptime | tr -d .)
check "the two together took at least 1.5 s" test $((t1 - t0)) -ge 150
check_match "p/c1 counts its own reads" "^$D1 rbytes=1048576 wbytes=0 rios=256 wios=0$" cat $G/p/c1/io.stat
check_match "p's io.stat sums both children" "^$D1 rbytes=2097152 wbytes=0 rios=512 wios=0$" cat $G/p/io.stat
check "rmdir p's children and p" rmdir $G/p/c1 $G/p/c2 $G/p
check "umount cgroup2" umount $G
check "rmmod testblk" rmmod testblk
checks_done blkcg
