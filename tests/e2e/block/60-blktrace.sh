# Block I/O tracing of a testblk disk: the ioctls with the relay files
# (tests/user/blktrace_e2e.c), and the sysfs group "trace" sets a trace
# up (act_mask by names or a hexadecimal number, malformed values refused)
# and the "blk" tracer prints a direct write's steps, queued, allocated,
# issued and completed, with the sector, the size and the writer, also in
# the block tools' classic form.
B=/tmp/bdev
T=/sys/kernel/tracing
S=/sys/block/tb0/trace
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=4
check_match "no trace yet" "^0$" cat $S/enable
check_match "settings of no trace" "^disabled$" cat $S/pid
check_fails "no trace to remove" sh -c "echo 0 > $S/enable"
check "trace on" sh -c "echo 1 > $S/enable"
check_match "trace enabled" "^1$" cat $S/enable
check_fails "a second trace refused" sh -c "echo 1 > $S/enable"
check_match "every category by default" "^read,write,flush,sync,queue,requeue,issue,complete,fs,pc,notify,ahead,meta,discard,drv_data,fua$" cat $S/act_mask
check_match "whole disk by default" "^0$" cat $S/start_lba
check_match "to its end" "^8192$" cat $S/end_lba
check "categories by name, any case" sh -c "echo READ,Write > $S/act_mask"
check_match "names read back" "^read,write$" cat $S/act_mask
check "hexadecimal mask" sh -c "echo 0x6 > $S/act_mask"
check_match "mask read back" "^write,flush$" cat $S/act_mask
check "a leading hex digit is a number" sh -c "echo flush > $S/act_mask"
check_match "flush read as 0xf" "^read,write,flush,sync$" cat $S/act_mask
for bad in read,bogus nothing ' ,x'; do
	check_fails "act_mask '$bad' refused" sh -c "echo '$bad' > $S/act_mask"
done
for a in pid start_lba end_lba; do
	check_fails "$a 'x' refused" sh -c "echo x > $S/$a"
done
check "all categories" sh -c "echo ffff > $S/act_mask"
check_fails "blk not for instances" sh -c "mkdir $T/instances/blk && trap 'rmdir $T/instances/blk' EXIT && echo blk > $T/instances/blk/current_tracer"
check "blk tracer" sh -c "echo blk > $T/current_tracer && : > $T/trace"
check "a direct write of 4 KiB at sector 8" dd if=$B/zero of=$B/tb0 bs=4k count=1 seek=1 oflag=direct
MM=$(cat /sys/block/tb0/dev)
DEV=$(printf '%3d,%-3d' ${MM%:*} ${MM#*:})
# A direct write is submitted under the write's plug: queued, given a
# request and plugged by the writer, which unplugs it implicitly (its depth
# of one) as it sleeps for the write to end, inserting it into its software
# queue; the queue's run, handed on by that unplug, issues it.
for act in Q G I; do
	check_match "$act line" "dd-[0-9]+ +\[[0-9]{3}\] .+: $DEV +$act +WS 8 \+ 8 \[dd\]$" cat $T/trace
done
check_match "D line" ": $DEV +D +WS 8 \+ 8 \[.+\]$" cat $T/trace
check_match "plug line of the direct write" ": $DEV +P +N \[dd\]$" cat $T/trace
check_match "unplug line of the direct write" ": $DEV +UT +N \[dd\] 1$" cat $T/trace
check_match "completion line" ": $DEV +C +WS 8 \+ 8 \[0\]$" cat $T/trace
check_match "seven records" "^# entries-in-buffer/entries-written: 7/7 " cat $T/trace
check "only reads recorded" sh -c "echo read > $S/act_mask && : > $T/trace"
check "another direct write" dd if=$B/zero of=$B/tb0 bs=4k count=1 oflag=direct
check "a direct read" dd if=$B/tb0 of=/dev/null bs=4k count=1 skip=2 iflag=direct
check_fails "the write filtered out" grep -q " WS 0 + 8 " $T/trace
check_match "the read recorded" ": $DEV +D +RS? 16 \+ 8 \[dd\]$" cat $T/trace
# Writeback submits under a plug: plugged, then unplugged with its depth.
check "all categories again" sh -c "echo ffff > $S/act_mask && : > $T/trace"
check "buffered writes written back" sh -c "dd if=$B/zero of=$B/tb0 bs=64k count=4 2>/dev/null && sync"
check_match "plug line" ": $DEV +P +N \[.+\]$" cat $T/trace
check_match "unplug line with its depth" ": $DEV +U +N \[.+\] [0-9]+$" cat $T/trace
check "only reads once more" sh -c "echo read > $S/act_mask && : > $T/trace"
check "a direct read again" dd if=$B/tb0 of=/dev/null bs=4k count=1 skip=2 iflag=direct
check "long action names" sh -c "echo verbose > $T/trace_options"
check_match "verbose names" ": $DEV +issue +RS? 16 \+ 8 \[dd\]$" cat $T/trace
check "short names again" sh -c "echo noverbose > $T/trace_options"
# "blk_classic": the block tools' line, with device, CPU, time and pid in front, without the core's columns.
check "classic lines" sh -c "echo blk_classic > $T/trace_options"
check_match "classic option set" "^blk_classic$" cat $T/trace_options
check_match "classic header" "^# DEV   CPU TIMESTAMP     PID ACT FLG$" cat $T/trace
check_match "classic read line" "^$DEV +[0-9]+ +[0-9]+\.[0-9]{9} +[0-9]+ +D +RS? 16 \+ 8 \[dd\]$" cat $T/trace
check_fails "no context columns" grep -Eq "dd-[0-9]+ +\[[0-9]{3}\]" $T/trace
check_fails "no context-info while classic" grep -q "^context-info$" $T/trace_options
check "the core's columns again" sh -c "echo noblk_classic > $T/trace_options"
check_match "context-info back" "^context-info$" cat $T/trace_options
check_fails "no classic header" grep -q "^# DEV " $T/trace
check_match "context columns back" "dd-[0-9]+ +\[[0-9]{3}\] .+: $DEV +D +RS? 16 \+ 8 \[dd\]$" cat $T/trace
check "nop tracer" sh -c "echo nop > $T/current_tracer && : > $T/trace"
check "trace off" sh -c "echo 0 > $S/enable"
check_match "trace gone" "^0$" cat $S/enable
# The ioctls and the relay files, as a trace reader uses them.
check_match "ioctl traces" "^blktrace_e2e: ok$" /bin/blktrace_e2e $B/tb0 /sys/kernel/debug
check "rmmod testblk" rmmod testblk
checks_done blktrace
