# The function tracer through tracefs: the call-site listings, the filter
# files with globs, "!" removal and commands, the "function" tracer's
# records with their callers and its "func_stack_trace" option, "function_graph" with nesting and
# durations, the PID filter, malformed filter words refused, function
# tracing in an instance, and tracing
# switched on and off repeatedly while programs run.
# The switching loop runs a busy program on every processor; the boot option
# "ftrace_switch_time=<seconds>" makes it go on for that long (the soak).
T=/sys/kernel/tracing
check_match "sites listed" "^vfs_read$" cat $T/available_filter_functions
check_match "nothing enabled" "^$" sh -c "cat $T/enabled_functions; echo"
check_match "filter starts empty" "^#### all functions enabled ####$" cat $T/set_ftrace_filter
check_match "notrace starts empty" "^#### no functions disabled ####$" cat $T/set_ftrace_notrace

# One function: its records name it and its caller.
check "filter one function" sh -c "echo vfs_read > $T/set_ftrace_filter"
check_match "filter reads back" "^vfs_read$" cat $T/set_ftrace_filter
check "function tracer" sh -c "echo function > $T/current_tracer && : > $T/trace"
check_match "its site is patched" "^vfs_read \(1\) " cat $T/enabled_functions
check "a read" cat /proc/version
check_match "traced with its caller" "^ +.+-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: vfs_read <-sys_read$" cat $T/trace
check_match "only that function" "^0$" sh -c "grep -v '^#' $T/trace | grep -vc ': vfs_read <-'"
check "tracer off" sh -c "echo nop > $T/current_tracer"
check_match "no site patched when off" "^$" sh -c "cat $T/enabled_functions; echo"

# The function tracer's option: each record followed by the stack that led to it.
check_fails "no tracer option under nop" grep -q func_stack_trace $T/trace_options
check "stack option" sh -c "echo function > $T/current_tracer && echo func_stack_trace > $T/trace_options && : > $T/trace"
check_match "option listed on" "^func_stack_trace$" cat $T/trace_options
check "a read with stacks" sh -c "read x < /proc/version"
check "recording off" sh -c "echo 0 > $T/tracing_on"
check_match "record then its stack" "^ +.+: <stack trace>$" cat $T/trace
check_match "the stack reaches the system call" "^ => sys_read(\+0x[0-9a-f]+/0x[0-9a-f]+)?$" cat $T/trace
check_match "no frame of the tracer itself" "^0$" sh -c "grep -Ec '^ => (function_stack_trace_call|ftrace_ops_list_func|ftrace_caller|ftrace_call|__trace_stack)' $T/trace"
check "option off" sh -c "echo nofunc_stack_trace > $T/trace_options && echo 1 > $T/tracing_on && : > $T/trace"
check_match "option listed off" "^nofunc_stack_trace$" cat $T/trace_options
check "a read without stacks" sh -c "read x < /proc/version"
check_fails "no stacks when off" grep -q "<stack trace>" $T/trace
check_match "unknown option refused" "Invalid argument" sh -c "(echo no_such_option > $T/trace_options) 2>&1"
check "stack option done" sh -c "echo nop > $T/current_tracer"

# Globs, removal with "!", and appending without truncation.
check "prefix glob" sh -c "echo 'vfs_rea*' > $T/set_ftrace_filter"
check_match "prefix matched vfs_read" "^vfs_read$" cat $T/set_ftrace_filter
check_match "prefix matched vfs_readv" "^vfs_readv$" cat $T/set_ftrace_filter
check "remove one" sh -c "echo '!vfs_readv' >> $T/set_ftrace_filter"
check_fails "removed" grep -q '^vfs_readv$' $T/set_ftrace_filter
check_match "the rest kept" "^vfs_read$" cat $T/set_ftrace_filter
check "suffix glob appended" sh -c "echo '*_getattr' >> $T/set_ftrace_filter"
check_match "suffix matched" "^vfs_getattr$" cat $T/set_ftrace_filter
check "notrace a function" sh -c "echo vfs_getattr > $T/set_ftrace_notrace"
check_match "notrace reads back" "^vfs_getattr$" cat $T/set_ftrace_notrace
check "notrace emptied" sh -c ": > $T/set_ftrace_notrace"
check "filter emptied" sh -c ": > $T/set_ftrace_filter"
check_match "empty again" "^#### all functions enabled ####$" cat $T/set_ftrace_filter

# Commands: a probe on a function turns recording off when it is entered.
check "traceoff command" sh -c "echo 'vfs_read:traceoff:1' > $T/set_ftrace_filter"
check_match "recording switched off" "^0$" cat $T/tracing_on
check_match "count used up" "^vfs_read:traceoff:count=0$" cat $T/set_ftrace_filter
check "command removed" sh -c "echo '!vfs_read:traceoff:0' >> $T/set_ftrace_filter && echo 1 > $T/tracing_on"
check_fails "no command left" grep -q traceoff $T/set_ftrace_filter
check_match "its site back to a no-op" "^$" sh -c "cat $T/enabled_functions; echo"
# "snapshot": a hit swaps the top-level buffer into the snapshot, COUNT times or without limit.
check "a marker to keep" sh -c ": > $T/trace && echo kept-by-snapshot > $T/trace_marker"
check "snapshot command" sh -c "echo 'vfs_read:snapshot:1' > $T/set_ftrace_filter"
check "reads hit it" sh -c "cat $T/tracing_on >/dev/null; cat $T/tracing_on >/dev/null"
check_match "snapshot count used up" "^vfs_read:snapshot:count=0$" cat $T/set_ftrace_filter
check_match "the marker in the snapshot" "kept-by-snapshot" cat $T/snapshot
check "unlimited snapshots" sh -c "echo 'vfs_read:snapshot' >> $T/set_ftrace_filter"
check_match "listed without limit" "^vfs_read:snapshot:unlimited$" cat $T/set_ftrace_filter
check "both removed" sh -c "echo '!vfs_read:snapshot' >> $T/set_ftrace_filter && echo '!vfs_read:snapshot:0' >> $T/set_ftrace_filter"
check_fails "no snapshot command left" grep -q snapshot $T/set_ftrace_filter
check_match "snapshot count refused" "Invalid argument" sh -c "(echo 'vfs_read:snapshot:x1' > $T/set_ftrace_filter) 2>&1"
check "snapshot freed" sh -c "echo 0 > $T/snapshot && : > $T/trace"
check_match "site a no-op again" "^$" sh -c "cat $T/enabled_functions; echo"

# Malformed words, each refused with EINVAL and leaving the filter as it was.
LONG=$(printf '%200s' | tr ' ' x)
for w in no_such_function_anywhere 'no_such_*' 'vfs_read:no_such_command' 'vfs_read:traceoff:12abc' \
	 ':mod:no_such_module' "$LONG"; do
	check_match "refused: $w" "Invalid argument" sh -c "(echo '$w' > $T/set_ftrace_filter) 2>&1"
done
check_match "command refused in notrace" "Invalid argument" sh -c "(echo 'vfs_read:traceoff' > $T/set_ftrace_notrace) 2>&1"
check_match "filter unchanged" "^#### all functions enabled ####$" cat $T/set_ftrace_filter
check_match "graph list full" "Device or resource busy" sh -c \
	"(head -40 $T/available_filter_functions | while read f; do echo \$f; done > $T/set_graph_function) 2>&1"
check "graph list emptied" sh -c ": > $T/set_graph_function"

# The graph tracer: one function's call tree with durations.
check "graph function" sh -c "echo vfs_read > $T/set_graph_function"
check "graph tracer" sh -c "echo function_graph > $T/current_tracer && : > $T/trace"
check "a read under the graph tracer" cat /proc/version
check "graph off" sh -c "echo 0 > $T/tracing_on"
check_match "graph header" "^# CPU  DURATION                  FUNCTION CALLS$" cat $T/trace
check_match "outer call opens" "^ [0-9]+\)               \|  vfs_read\(\) \{$" cat $T/trace
# A leaf at any depth below it: which of its callees are calls and which are inline is the compiler's.
check_match "nested leaf with duration" "^ [0-9]+\) . +[0-9]+(\.[0-9]+)? us +\|    (  )*[a-z_0-9]+\(\);$" cat $T/trace
check_match "outer call closes with duration" "^ [0-9]+\) . +[0-9]+(\.[0-9]+)? us +\|  \}$" cat $T/trace
check "graph reset" sh -c "echo nop > $T/current_tracer && echo 1 > $T/tracing_on && : > $T/set_graph_function"
# Its records, still in the buffer after the switch, read as the graph tracer prints them.
check_fails "no unknown records after the switch" grep -q "Unknown type" $T/trace
check_match "graph records after the switch" "vfs_read\(\) \{$" cat $T/trace
check "graph records emptied" sh -c ": > $T/trace"

# The graph tracer's options: listed with their defaults; the time and task
# columns, the function named at every closing brace, no duration column.
check "graph tracer for its options" sh -c "echo vfs_read > $T/set_graph_function && echo function_graph > $T/current_tracer"
check_match "graph options listed" "^funcgraph-irqs$" cat $T/trace_options
check_match "task column off at first" "^nofuncgraph-proc$" cat $T/trace_options
check_match "sleep counted at first" "^sleep-time$" cat $T/trace_options
check "time and task columns, named braces" sh -c "for o in funcgraph-abstime funcgraph-proc funcgraph-tail; do echo \$o > $T/trace_options; done; : > $T/trace"
check "a read with the columns" cat /proc/version
check "columns recorded" sh -c "echo 0 > $T/tracing_on"
check_match "header of the columns" "^#     TIME        CPU  TASK/PID         DURATION                  FUNCTION CALLS$" cat $T/trace
check_match "time, CPU and task of a call" "^ +[0-9]+\.[0-9]{6} \|   [0-9]+\)  *[^ ]+-[0-9]+ +\| +\|  vfs_read\(\) \{$" cat $T/trace
check_match "closing brace named" "^ +[0-9]+\.[0-9]{6} \|   [0-9]+\)  *[^ ]+-[0-9]+ +\| . +[0-9.]+ us +\|  \} /\* vfs_read \*/$" cat $T/trace
check "no duration column" sh -c "for o in nofuncgraph-abstime nofuncgraph-proc nofuncgraph-tail nofuncgraph-duration; do echo \$o > $T/trace_options; done"
check_match "header without durations" "^# CPU               FUNCTION CALLS$" cat $T/trace
check_match "call without duration" "^ [0-9]+\) vfs_read\(\) \{$" cat $T/trace
check_match "plain closing brace" "^ [0-9]+\) \}$" cat $T/trace
check "options back" sh -c "echo funcgraph-duration > $T/trace_options && echo nop > $T/current_tracer && echo 1 > $T/tracing_on && : > $T/set_graph_function"

# Interrupts: their entry marked, hidden from the output with "funcgraph-irqs"
# off, and what runs in interrupt context no longer recorded (the entry
# routine starts before that context is entered: it is still recorded).
check "timer interrupt traced" sh -c "echo smp_apic_timer_interrupt > $T/set_ftrace_filter && echo hrtimer_interrupt >> $T/set_ftrace_filter && echo function_graph > $T/current_tracer && : > $T/trace"
check "a sleep the timer ends" sleep 0.1
check "interrupts recorded" sh -c "echo 0 > $T/tracing_on"
check_match "interrupt entry marked" "^ [0-9]+\)   ==========> \|$" cat $T/trace
check_match "interrupt routine opens" "^ [0-9]+\)               \|  smp_apic_timer_interrupt\(\) \{$" cat $T/trace
check_match "its handler nested" "^ [0-9]+\) . +[0-9.]+ us +\|    hrtimer_interrupt\(\);$" cat $T/trace
check "interrupts hidden" sh -c "echo nofuncgraph-irqs > $T/trace_options"
check_match "nothing of them shown" "^0$" sh -c "grep -v '^#' $T/trace | grep -c ."
check "recording without interrupts" sh -c ": > $T/trace && echo 1 > $T/tracing_on && sleep 0.1 && echo 0 > $T/tracing_on && echo funcgraph-irqs > $T/trace_options"
check_match "the entry routine still recorded" "smp_apic_timer_interrupt\(\)" cat $T/trace
check_match "nothing run in the interrupt recorded" "^0$" sh -c "grep -c hrtimer_interrupt $T/trace"
check "interrupts back" sh -c "echo nop > $T/current_tracer && echo 1 > $T/tracing_on && : > $T/set_ftrace_filter"

# The PID filter: only the listed process is traced.
check_match "no pid at first" "^no pid$" cat $T/set_ftrace_pid
check "filter vfs_read again" sh -c "echo vfs_read > $T/set_ftrace_filter"
sh -c 'read x; cat /proc/version > /dev/null' < /dev/null &
check "pid of this shell" sh -c "echo $$ > $T/set_ftrace_pid"
check_match "pid listed" "^$$$" cat $T/set_ftrace_pid
check "traced under pid filter" sh -c "echo function > $T/current_tracer && : > $T/trace"
read x < /proc/version
check "pid tracing off" sh -c "echo 0 > $T/tracing_on"
check_match "the listed shell traced" "^ +[^ ]+-$$ " cat $T/trace
check_match "no other task" "^0$" sh -c "grep -v '^#' $T/trace | grep -vEc '^ *[^ ]+-$$ '"
check "pid filter dropped" sh -c ": > $T/set_ftrace_pid && echo nop > $T/current_tracer && echo 1 > $T/tracing_on && : > $T/set_ftrace_filter"
check_match "no pid again" "^no pid$" cat $T/set_ftrace_pid

# An instance traces with a client and filter of its own, beside the
# top-level array's; removing it takes its sites back.
I=$T/instances/ft
check "instance made" mkdir $I
check_match "its filter starts empty" "^#### all functions enabled ####$" cat $I/set_ftrace_filter
check "instance filter" sh -c "echo vfs_read > $I/set_ftrace_filter"
check "top-level filter" sh -c "echo vfs_getattr > $T/set_ftrace_filter"
check_match "top-level filter its own" "^vfs_getattr$" cat $T/set_ftrace_filter
check "function in the instance" sh -c "echo function > $I/current_tracer && : > $I/trace"
check "function at the top" sh -c "echo function > $T/current_tracer && : > $T/trace"
check "a read and a stat" sh -c "read x < /proc/version; stat / > /dev/null"
check "both off" sh -c "echo 0 > $I/tracing_on; echo 0 > $T/tracing_on"
check_match "instance traced its function" ": vfs_read <-sys_read$" cat $I/trace
check_match "instance only its function" "^0$" sh -c "grep -v '^#' $I/trace | grep -vc ': vfs_read <-'"
check_match "top level only its function" "^0$" sh -c "grep -v '^#' $T/trace | grep -vc ': vfs_getattr <-'"
check_match "both sites patched" "^vfs_read \(1\) " cat $T/enabled_functions
check "top level back to nop" sh -c "echo nop > $T/current_tracer && echo 1 > $T/tracing_on && : > $T/set_ftrace_filter"
check "instance removed while tracing" rmdir $I
check_match "no site patched after the instance" "^$" sh -c "cat $T/enabled_functions; echo"

# Tracing switched on and off while a program on every processor keeps
# entering the traced functions. With "ftrace_switch_time=<seconds>" (the
# soak) every function is then switched on and off for that long, and one
# round checks the busy programs' own records; the in-kernel suite checks
# the text bytes after every function was traced.
SWITCH_SECS=0
for a in $(cat /proc/cmdline); do
	case $a in ftrace_switch_time=*) SWITCH_SECS=${a#*=} ;; esac
done
BUSY=
for c in $(seq 0 $(($(nproc) - 1))); do
	taskset -c $c sh -c 'while :; do cat /proc/self/status > /dev/null; ls / > /dev/null; done' &
	BUSY="$BUSY $!"
done
switch_round() {
	check "tracing on ($1)" sh -c "echo function > $T/current_tracer"
	check "tracing off ($1)" sh -c "echo nop > $T/current_tracer"
}
check "a wide filter" sh -c "echo 'vfs_* *_read* do_*' > $T/set_ftrace_filter"
i=0
while [ $i -lt 4 ]; do
	switch_round $i
	i=$((i + 1))
done
check "filter emptied" sh -c ": > $T/set_ftrace_filter"
if [ "$SWITCH_SECS" -gt 0 ]; then
	check "every function traced" sh -c "echo function > $T/current_tracer && : > $T/trace"
	check "recording stopped" sh -c "cat /proc/version > /dev/null && echo 0 > $T/tracing_on"
	check "busy programs traced" grep -qE "^ +(cat|ls|sh)-[0-9]+ +\[[0-9]{3}\] " $T/trace
	check "every function off" sh -c "echo nop > $T/current_tracer && echo 1 > $T/tracing_on"
	END=$(($(date +%s) + SWITCH_SECS))
	while [ $(date +%s) -lt $END ]; do
		switch_round $i
		i=$((i + 1))
	done
fi
kill $BUSY
wait $BUSY 2>/dev/null
for p in $BUSY; do
	check_fails "busy program $p gone" kill -0 $p
done
check_match "all sites back to no-ops" "^$" sh -c "cat $T/enabled_functions; echo"
checks_done ftrace
