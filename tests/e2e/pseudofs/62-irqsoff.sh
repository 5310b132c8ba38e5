# The critical-section latency tracers through tracefs. The test module's
# knobs hold interrupts off, preemption off, or both overlapping (the
# first half and the second) for a number of microseconds, all inside
# ktmod_trace_hold: each tracer's maximum is at least the part of the
# section it follows, and its trace shows the latency header with the
# section's start and end there; a section it does not follow is never the
# maximum; a reset forgets it; switching tracers while programs run is
# harmless. Linked into suites of one, two and four processors.
T=/sys/kernel/tracing
P=/sys/module/ktmod_trace/parameters
# Long enough that a stall of the system's own (a vCPU descheduled on a
# loaded host) seldom outlasts it.
HOLD=50000
check "insmod" insmod /lib/ktmod_trace.ko
check "no threshold" sh -c "echo 0 > $T/tracing_thresh"
for tracer in irqsoff preemptoff preemptirqoff; do
	check_match "$tracer listed" "(^| )$tracer( |$)" cat $T/available_tracers
done

L=/tmp/irqsoff.trace
# hold TRACER KNOB: KNOB held for HOLD us under TRACER, the maximum set to
# a quarter of it before: no shorter section of another CPU becomes a new
# maximum meanwhile (a section that began before a new maximum is not one).
# The maximum is saved in $L.max before the trace is read to $L: a trace
# read after it is that maximum's or a later one's.
hold() {
	echo $1 > $T/current_tracer && echo $((HOLD / 4)) > $T/tracing_max_latency && echo $HOLD > $P/$2 &&
		cat $T/tracing_max_latency > $L.max && cat $T/trace > $L
}

# A stall of the system's own longer than the hold (a loaded host) may take
# the maximum: the hold is made again, three times at most.
hold_owned() {
	for try in 1 2 3; do
		hold "$1" "$2" || return 1
		grep -q "^#  => started at: ktmod_trace_hold" $L && return 0
	done
	return 1
}

# followed TRACER KNOB MIN: the maximum is the section's, MIN us at least.
followed() {
	check "$1: $2 held" hold_owned "$1" "$2"
	check "$1: $2 measured $3 us at least" sh -c "test \$(cat $T/tracing_max_latency) -ge $3"
	check_match "$1: $2 latency header" "^# $1 latency trace v1\.1\.5 on " cat $L
	check_match "$1: $2 latency line" "^# latency: [0-9]+ us, #[0-9]+/[0-9]+, CPU#[0-9]+ \| \(M:preempt VP:0, KP:0, SP:0 HP:0 #P:[0-9]+\)$" cat $L
	check_match "$1: $2 started in the module" "^#  => started at: ktmod_trace_hold" cat $L
	check_match "$1: $2 ended in the module" "^#  => ended at:   ktmod_trace_hold" cat $L
}

# unfollowed TRACER KNOB: the section is not the maximum. Still at its
# floor when saved, nothing took the maximum, and the max buffer still
# holds an earlier trace (most likely an earlier hold's: the maximum read
# after the trace could pair it with a section of the system's own that
# ended between the two reads). Past its floor, another section took it.
unfollowed() {
	check "$1: $2 held" hold "$1" "$2"
	check "$1: $2 not measured" sh -c "test \$(cat $L.max) -eq $((HOLD / 4)) || ! grep -q '^#  => started at: ktmod_trace_hold' $L"
}

# The functions run inside the section: the trace clock's, read by the hold loop.
# Meanwhile the sections of every processor record their functions too, into
# buffers that fill at once and make a trace of a hundred thousand lines to
# read (minutes under emulation): small buffers keep only its end, where the
# hold's own loop is, and the size comes back at the end.
size=$(sed 's/.*expanded: //; s/[^0-9].*//' $T/buffer_size_kb)
check "small buffers" sh -c "echo 16 > $T/buffer_size_kb"
followed irqsoff irqs_off $HOLD
check_match "functions inside the section" " sched_clock <-trace_clock_local" cat $L
# Without them the traces stay short to read.
check "function tracing off" sh -c "echo nofunction-trace > $T/trace_options"
followed irqsoff both_off $((HOLD / 2))
unfollowed irqsoff preempt_off
followed preemptoff preempt_off $HOLD
followed preemptoff both_off $((HOLD / 2))
unfollowed preemptoff irqs_off
followed preemptirqoff irqs_off $HOLD
followed preemptirqoff preempt_off $HOLD
followed preemptirqoff both_off $HOLD
# Under nop no section can take the maximum between the reset and the read
# (under a latency tracer a stall of a loaded host could).
check "maximum kept under nop" sh -c "echo nop > $T/current_tracer && test \$(cat $T/tracing_max_latency) -ge $HOLD"
check "maximum reset" sh -c "echo 0 > $T/tracing_max_latency && test \$(cat $T/tracing_max_latency) -eq 0"
check_fails "a hold of over a second refused" sh -c "echo 1000001 > $P/irqs_off"
check_fails "not for instances" sh -c "mkdir $T/instances/lat && trap 'rmdir $T/instances/lat' EXIT && echo irqsoff > $T/instances/lat/current_tracer"

# Tracers switched on and off in a loop while two programs keep entering the kernel.
switch_loop() {
	(while :; do cat /proc/self/stat > /dev/null; done) &
	l1=$!
	(while :; do echo 1 > $P/irqs_off; ls /proc > /dev/null; done) &
	l2=$!
	rc=0
	for i in 1 2 3 4 5 6 7 8 9 10; do
		for t in irqsoff preemptoff preemptirqoff nop; do
			echo $t > $T/current_tracer || rc=1
		done
	done
	kill $l1 $l2
	wait $l1 $l2 2>/dev/null
	return $rc
}
check "tracers switched under load" switch_loop
check_match "still alive" "^nop$" cat $T/current_tracer
check_match "latency format restored" "^nolatency-format$" cat $T/trace_options
check "buffers back to $size KiB" sh -c "echo $size > $T/buffer_size_kb"
check "function tracing back on" sh -c "echo function-trace > $T/trace_options"
check "rmmod" rmmod ktmod_trace
rm -f $L $L.max
check "trace emptied" sh -c ": > $T/trace"
checks_done irqsoff
