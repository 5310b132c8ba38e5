# Every trace event switched on while stress-ng loads all processors for
# ten seconds: every event directory has its "format" file, the kernel
# stays untainted (no oops, no warning), the buffers fill and are read back,
# and no processor loses a record other than by overwriting its oldest
# ones (no commit overruns, no dropped events: the ring is in overwrite
# mode, so what is lost is at most what did not fit).
T=/sys/kernel/tracing
check_match "no event directory without a format file" "^0$" sh -c "n=0; for d in $T/events/*/*/; do [ -f \${d}format ] || n=\$((n + 1)); done; echo \$n"
TAINT0=$(cat /proc/sys/kernel/tainted)
check "buffers emptied" sh -c ": > $T/trace"
check "every event on" sh -c "echo 1 > $T/events/enable"
check_match "every event reads on" "^1$" cat $T/events/enable
mkdir -p /tmp/stress-ng-trace
( cd /tmp/stress-ng-trace && timeout -s KILL 100 stress-ng --cpu 4 --fork 4 --pipe 2 --timer 2 --vm 2 --vm-bytes 32M \
	--timeout 10s > /tmp/stress-ng-trace.out 2>&1 )
check "every event off" sh -c "echo 0 > $T/events/enable"
check_match "stress-ng completed under tracing" "successful run completed" cat /tmp/stress-ng-trace.out
check_match "kernel untainted" "^$TAINT0$" cat /proc/sys/kernel/tainted
check_match "records kept" "^[1-9][0-9]*$" sh -c "cat $T/per_cpu/cpu*/stats | awk '/^entries:/ { n += \$2 } END { print n }'"
check_match "no commit overruns" "^0$" sh -c "cat $T/per_cpu/cpu*/stats | awk '/^commit overrun:/ { n += \$3 } END { print n }'"
check_match "no dropped events" "^0$" sh -c "cat $T/per_cpu/cpu*/stats | awk '/^dropped events:/ { n += \$3 } END { print n }'"
check_match "the trace reads back" "sched_switch: prev_comm=" sh -c "head -c 2000000 $T/trace"
check "buffers emptied again" sh -c ": > $T/trace"
checks_done trace-events
