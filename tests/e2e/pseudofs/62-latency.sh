# The wake-up latency tracers through tracefs: wakeup_rt follows a
# real-time sleeper's wake-ups and keeps the trace of the worst one in the
# max buffer, shown by "trace" with its latency header; the max buffer is
# the tracer's while it is current, one tracer of the family at a time, and
# malformed settings are refused.
# Linked into suites of one, two and four processors.
T=/sys/kernel/tracing
check "no threshold" sh -c "echo 0 > $T/tracing_thresh"
check "wakeup_rt selected" sh -c "echo wakeup_rt > $T/current_tracer"
check_match "wakeup_rt current" "^wakeup_rt$" cat $T/current_tracer
check_match "latency format on" "^latency-format$" cat $T/trace_options
check "maximum cleared" sh -c "echo 0 > $T/tracing_max_latency"
check_match "real-time sleeper ran" "^rt_sleeper: ok$" /bin/rt_sleeper 50 20
# A fast machine may measure 0 us: the latency header alone says a maximum was recorded.
check_match "a maximum in microseconds" "^[0-9]+$" cat $T/tracing_max_latency
# The trace, with every function run on the woken task's CPU while it waited, is read once
# (each reading formats it all again: seconds under emulation).
L=/tmp/latency.trace
check "trace read" sh -c "cat $T/trace > $L"
check_match "latency trace header" "^# wakeup_rt latency trace v1\.1\.5 on " cat $L
check_match "latency line" "^# latency: [0-9]+ us, #[0-9]+/[0-9]+, CPU#[0-9]+ \| \(M:preempt VP:0, KP:0, SP:0 HP:0 #P:[0-9]+\)$" cat $L
check_match "the woken task" "^#    \| task: .+-[0-9]+ \(uid:[0-9]+ nice:-?[0-9]+ policy:[12] rt_prio:[0-9]+\)$" cat $L
check_match "its wake-up" " [0-9]+: *[0-9]+:[RSDTtXZxKWPNn?] +\+ \[[0-9]{3}\] +[0-9]+: *[0-9]+:[RSDTtXZxKWPNn?] " cat $L
check_match "its switch" " [0-9]+: *[0-9]+:[RSDTtXZxKWPNn?] ==> \[[0-9]{3}\] +[0-9]+: *[0-9]+:[RSDTtXZxKWPNn?] " cat $L
check_match "functions run on its CPU while it waited" ": [A-Za-z_][A-Za-z0-9_.]* <-[A-Za-z_]" cat $L
# The same as a call tree with "display-graph".
check "graph display" sh -c "echo display-graph > $T/trace_options && echo 0 > $T/tracing_max_latency"
check_match "real-time sleeper ran again" "^rt_sleeper: ok$" /bin/rt_sleeper 50 20
check "graph trace read" sh -c "cat $T/trace > $L"
check_match "graph header" "^#     TIME         TASK/PID       \|\|\|\|  DURATION                  FUNCTION CALLS$" cat $L
# What the waiting CPU ran may have been calls without calls of their own
# (a loop around one function): a call with a body or a leaf call shows it.
check_match "their call tree" "\|  +[A-Za-z_][A-Za-z0-9_.]*\(\)( \{|;)$" cat $L
rm -f $L
check "graph display off" sh -c "echo nodisplay-graph > $T/trace_options"
check_fails "snapshot refused while it runs" sh -c "echo 1 > $T/snapshot"
check_fails "snapshot unreadable while it runs" cat $T/snapshot
check_fails "wakeup_dl not for instances" sh -c "mkdir $T/instances/lat && trap 'rmdir $T/instances/lat' EXIT && echo wakeup_dl > $T/instances/lat/current_tracer"
check_fails "one wakeup tracer at a time" sh -c "mkdir $T/instances/lat && trap 'rmdir $T/instances/lat' EXIT && echo wakeup > $T/instances/lat/current_tracer"
# Malformed settings: each write must fail and leave the value.
check "a threshold" sh -c "echo 100 > $T/tracing_thresh"
check_match "threshold in microseconds" "^100$" cat $T/tracing_thresh
for bad in abc -5 12x ' ' 0x; do
	check_fails "threshold '$bad' refused" sh -c "echo '$bad' > $T/tracing_thresh"
	check_fails "maximum '$bad' refused" sh -c "echo '$bad' > $T/tracing_max_latency"
done
check_match "threshold kept" "^100$" cat $T/tracing_thresh
check "threshold off" sh -c "echo 0 > $T/tracing_thresh"
check "back to nop" sh -c "echo nop > $T/current_tracer"
check_match "latency format restored" "^nolatency-format$" cat $T/trace_options
check "snapshot usable again" sh -c "echo 0 > $T/snapshot"
check "trace emptied" sh -c ": > $T/trace"
checks_done latency
