# The tracing core through tracefs: the header of an empty trace, the trace
# marker's lines in "trace" with their context columns, "trace_pipe"
# waiting for a write and then streaming it, the recording switch, buffer
# sizes, clocks, options, tracers, the scheduler's events and instances
# with buffers and events of their own.
# Linked into suites of one, two and four processors.
T=/sys/kernel/tracing
NCPU=$(grep -c ^processor /proc/cpuinfo)
check "empty the trace" sh -c ": > $T/trace"
check_match "tracer line" "^# tracer: nop$" cat $T/trace
check_match "empty counts" "^# entries-in-buffer/entries-written: 0/0   #P:$NCPU$" cat $T/trace
check_match "column legend" "^#           TASK-PID   CPU#  \|\|\|\|\|\|\|   TIMESTAMP  FUNCTION$" cat $T/trace
check_match "tracing_on reads 1" "^1$" cat $T/tracing_on
check_match "available tracers" "^hwlat mmiotrace blk wakeup_dl wakeup_rt wakeup preemptirqoff preemptoff irqsoff function_graph function nop$" cat $T/available_tracers
check_match "current tracer" "^nop$" cat $T/current_tracer
check_fails "unknown tracer refused" sh -c "echo no_such_tracer > $T/current_tracer"

# The marker saves no name: the writer shows as "sh" once the command-line
# recorder has seen it, "<...>" before.
LINE='^ +(sh|<\.\.\.>)-[0-9]+ +\[[0-9]{3}\] [.dXNnpLZzHhs][.dXNnpLZzHhs][.L][.ZzHhs][.0-9a-f][.0-9a-f][.0-9a-f] +[0-9]+\.[0-9]{6}: tracing_mark_write: '
check "marker write" sh -c "echo hello-marker > $T/trace_marker"
check "marker without newline" sh -c "printf no-newline > $T/trace_marker"
check_match "marker line" "${LINE}hello-marker$" cat $T/trace
check_match "newline added" "${LINE}no-newline$" cat $T/trace
check_match "two entries counted" "^# entries-in-buffer/entries-written: 2/2 " cat $T/trace
check "long marker in one write" sh -c "printf '%2000s' | tr ' ' x | dd of=$T/trace_marker bs=2000 count=1"
check_match "long marker cut at 1024" "^1024$" sh -c "grep -o 'x*\$' $T/trace | awk '{ print length }'"

# A reader started before the write waits, gets the write, and consumes it.
check "empty again" sh -c ": > $T/trace"
cat $T/trace_pipe > /tmp/trace_pipe.out &
PIPE=$!
sleep 1
check_fails "pipe reader waits" test -s /tmp/trace_pipe.out
check "marker while reading" sh -c "echo pipe-one > $T/trace_marker"
sleep 1
check_match "pipe streamed it" "${LINE}pipe-one$" cat /tmp/trace_pipe.out
check "second marker" sh -c "echo pipe-two > $T/trace_marker"
sleep 1
check_match "pipe streams on" "${LINE}pipe-two$" cat /tmp/trace_pipe.out
kill $PIPE
wait $PIPE 2>/dev/null
check_match "pipe consumed what it read" "^# entries-in-buffer/entries-written: 0/" cat $T/trace

check "recording off" sh -c "echo 0 > $T/tracing_on"
check_match "tracing_on reads 0" "^0$" cat $T/tracing_on
check_fails "marker refused while off" sh -c "echo off-marker > $T/trace_marker"
check "recording on" sh -c "echo 1 > $T/tracing_on"

check_match "size before use" "^[0-9]+ \(expanded: 1408\)$" cat $T/buffer_size_kb
check "resize" sh -c "echo 1024 > $T/buffer_size_kb"
check_match "size read back" "^1024$" cat $T/buffer_size_kb
check_match "per-CPU size" "^1024$" cat $T/per_cpu/cpu0/buffer_size_kb
check_match "total size" "^$((1024 * NCPU))$" cat $T/buffer_total_size_kb
check_fails "size 0 refused" sh -c "echo 0 > $T/buffer_size_kb"
# 2^54 + 64 KiB: its byte count wraps to 64 KiB.
check_fails "size past the byte range refused" sh -c "echo 18014398509482048 > $T/buffer_size_kb"
check_match "size kept after a refused resize" "^1024$" cat $T/buffer_size_kb
check "marker after resize" sh -c "echo resized > $T/trace_marker"
check_match "marker kept after resize" "${LINE}resized$" cat $T/trace
check_match "per-CPU trace files" "^cpu0$" ls $T/per_cpu

check_match "clocks" "^\[local\] global counter uptime perf mono mono_raw x86-tsc$" cat $T/trace_clock
check "counter clock" sh -c "echo counter > $T/trace_clock"
check_match "counter clock chosen" "^local global \[counter\] " cat $T/trace_clock
check "marker on the counter clock" sh -c "echo counted > $T/trace_marker"
check_match "counter clock clears and prints counts" "^ +(sh|<\.\.\.>)-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+: tracing_mark_write: counted$" cat $T/trace
check_fails "unknown clock refused" sh -c "echo sundial > $T/trace_clock"
check "local clock again" sh -c "echo local > $T/trace_clock"

check_match "options listed" "^overwrite$" cat $T/trace_options
check "clear an option" sh -c "echo nooverwrite > $T/trace_options"
check_match "option cleared" "^nooverwrite$" cat $T/trace_options
check_match "option file reads 0" "^0$" cat $T/options/overwrite
check "set it through its file" sh -c "echo 1 > $T/options/overwrite"
check_match "option set" "^overwrite$" cat $T/trace_options
check_fails "unknown option refused" sh -c "echo nosuchoption > $T/trace_options"
# The nop tracer's own options: one it accepts, one it refuses.
check_match "nop options listed clear" "^notest_nop_accept$" cat $T/trace_options
check "nop accepts its option" sh -c "echo test_nop_accept > $T/trace_options"
check_match "accepted option set" "^test_nop_accept$" cat $T/trace_options
check_match "its file reads 1" "^1$" cat $T/options/test_nop_accept
check_fails "nop refuses its other option" sh -c "echo test_nop_refuse > $T/trace_options"
check_match "refused option stays clear" "^notest_nop_refuse$" cat $T/trace_options
check "accepted option cleared" sh -c "echo notest_nop_accept > $T/trace_options"
check "context off" sh -c "echo nocontext-info > $T/trace_options"
check "marker without context" sh -c "echo bare > $T/trace_marker"
check_match "line without context" "^tracing_mark_write: bare$" cat $T/trace
check "context on" sh -c "echo context-info > $T/trace_options"

# Snapshots: the main buffer moves into the max buffer and recording goes on.
check_match "snapshot freed at first" "^# \* Snapshot is freed \*$" cat $T/snapshot
check "empty before a snapshot" sh -c ": > $T/trace"
check "marker for the snapshot" sh -c "echo before-snapshot > $T/trace_marker"
check "take a snapshot" sh -c "echo 1 > $T/snapshot"
check_match "snapshot holds the record" "${LINE}before-snapshot$" cat $T/snapshot
check_fails "main buffer empty after it" grep -q before-snapshot $T/trace
check "marker after the snapshot" sh -c "echo after-snapshot > $T/trace_marker"
check_match "recording goes on" "${LINE}after-snapshot$" cat $T/trace
check_fails "per-CPU snapshot cannot allocate" sh -c "echo 1 > $T/per_cpu/cpu0/snapshot"
check "clear the snapshot" sh -c "echo 2 > $T/snapshot"
check_match "cleared snapshot stays allocated" "^# \* Snapshot is allocated \*$" cat $T/snapshot
check "free the snapshot" sh -c "echo 0 > $T/snapshot"
check_match "snapshot freed" "^# \* Snapshot is freed \*$" cat $T/snapshot
check_match "max latency" "^0$" cat $T/tracing_max_latency
check "set max latency" sh -c "echo 250 > $T/tracing_max_latency"
check_match "max latency read back" "^250$" cat $T/tracing_max_latency
check_match "threshold" "^0$" cat $T/tracing_thresh

# Per-CPU statistics and raw pages.
check_match "stats entries" "^entries: [0-9]+$" cat $T/per_cpu/cpu0/stats
check_match "stats times" "^oldest event ts: +[0-9]+\.[0-9]{6}$" cat $T/per_cpu/cpu0/stats
check_match "stats read events" "^read events: [0-9]+$" cat $T/per_cpu/cpu0/stats
check "raw page marker" sh -c "echo raw-page-marker > $T/trace_marker"
check_match "raw pages carry the record" "raw-page-marker" sh -c "for c in $T/per_cpu/cpu*; do grep -q '^entries: [1-9]' \$c/stats && dd if=\$c/trace_pipe_raw bs=4096 count=1 2>/dev/null; done | tr -c 'a-z-' '\\n'"

# Scheduler events: their description, switching them on one by one, by
# system and through set_event, and their records in the trace.
E=$T/events/sched
check_match "events listed" "^sched:sched_switch$" cat $T/available_events
check_match "format names the event" "^name: sched_switch$" cat $E/sched_switch/format
check_match "format has the common fields" "^[[:space:]]field:unsigned short common_type;[[:space:]]offset:0;[[:space:]]size:2;[[:space:]]signed:0;$" cat $E/sched_switch/format
check_match "format has an array field" "^[[:space:]]field:char prev_comm\[16\];[[:space:]]offset:16;[[:space:]]size:16;[[:space:]]signed:1;$" cat $E/sched_switch/format
check_match "format has the state" "^[[:space:]]field:long prev_state;[[:space:]]offset:40;[[:space:]]size:8;[[:space:]]signed:1;$" cat $E/sched_switch/format
check_match "format has the print format" "^print fmt: \"prev_comm=%s prev_pid=%d " cat $E/sched_switch/format
check_match "event id" "^[0-9]+$" cat $E/sched_switch/id
# The core's own records described as events of the system "ftrace":
# formats and filters, the function event's fixed ID, and nothing to switch.
F=$T/events/ftrace
check_match "function format: name" "^name: function$" cat $F/function/format
check_match "function format: ID" "^ID: 1$" cat $F/function/format
check_match "function format: ip" "^[[:space:]]field:unsigned long ip;[[:space:]]offset:16;[[:space:]]size:8;[[:space:]]signed:0;$" cat $F/function/format
check_match "function format: parent_ip" "^[[:space:]]field:unsigned long parent_ip;[[:space:]]offset:24;[[:space:]]size:8;[[:space:]]signed:0;$" cat $F/function/format
check_match "function print format" '^print fmt: " %lx <-- %lx", REC->ip, REC->parent_ip$' cat $F/function/format
check_match "function id" "^1$" cat $F/function/id
check_match "kernel stack: open array" "^[[:space:]]field:unsigned long caller;[[:space:]]offset:24;[[:space:]]size:0;[[:space:]]signed:0;$" cat $F/kernel_stack/format
check_match "user stack: eight slots" "^[[:space:]]field:unsigned long caller\[8\];[[:space:]]offset:24;[[:space:]]size:64;[[:space:]]signed:0;$" cat $F/user_stack/format
check_match "branch: length kept as written" "^[[:space:]]field:char func\[30\+1\];[[:space:]]offset:20;[[:space:]]size:31;[[:space:]]signed:1;$" cat $F/branch/format
check_match "graph exit: fields as listed" "calltime;.*rettime;.*overrun;.*depth;" sh -c "tr '\\n' ' ' < $F/funcgraph_exit/format"
check_match "fourteen ftrace events" "^14$" sh -c "ls $F | grep -cvE '^(enable|filter)$'"
check_match "ftrace events have no switch" "^context_switch/filter context_switch/format$" sh -c "cd $F && echo context_switch/*"
check_fails "function event has no enable file" test -e $F/function/enable
check_fails "function event has no trigger file" test -e $F/function/trigger
check_fails "no ftrace event listed" grep -q "^ftrace:" $T/available_events
check_fails "set_event refuses ftrace:function" sh -c "echo ftrace:function > $T/set_event"
check_match "ftrace system reads off" "^0$" cat $F/enable
check_fails "ftrace system cannot be switched on" sh -c "echo 1 > $F/enable"
check "ftrace event takes a filter" sh -c "echo 'size > 2' > $F/kernel_stack/filter"
check_match "ftrace filter read back" "^size > 2$" cat $F/kernel_stack/filter
check "ftrace filter cleared" sh -c "echo 0 > $F/kernel_stack/filter"
check_match "header page" "field: local_t commit;[[:space:]]offset:8;[[:space:]]size:8;[[:space:]]signed:1;" cat $T/events/header_page
check_match "event off" "^0$" cat $E/sched_switch/enable
check_match "system off" "^0$" cat $E/enable
check "empty for events" sh -c ": > $T/trace"
check "switch on" sh -c "echo 1 > $E/sched_switch/enable"
check_match "event on" "^1$" cat $E/sched_switch/enable
check_match "system mixed" "^X$" cat $E/enable
# A shell that sleeps five times: the scripts themselves run in init, and a
# processor saves a name only at a switch after it has written a record, so
# one short-lived shell may go unnamed on a machine of several processors.
sh -c 'for i in 1 2 3 4 5; do sleep 0.2; done'
check "switch off" sh -c "echo 0 > $E/sched_switch/enable"
check_match "switch records" "^ +.+-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: sched_switch: prev_comm=.+ prev_pid=[0-9]+ prev_prio=[0-9]+ prev_state=(R\+?|[SDTtZXxKWPN|]+) ==> next_comm=.+ next_pid=[0-9]+ next_prio=[0-9]+$" cat $T/trace
check_match "switched tasks' names saved" "^[0-9]+ sh$" cat $T/saved_cmdlines
check_match "a sleeping task switched out" "sched_switch: prev_comm=.+ prev_state=S ==> " cat $T/trace
check_fails "bad enable value refused" sh -c "echo 2 > $E/sched_switch/enable"
check "select through set_event" sh -c "echo sched:sched_process_fork > $T/set_event"
check_match "set_event lists it" "^sched:sched_process_fork$" cat $T/set_event
check "a fork" sh -c "ls / > /dev/null"
check_match "fork record" "sched_process_fork: comm=.+ pid=[0-9]+ child_comm=.+ child_pid=[0-9]+$" cat $T/trace
check_fails "unknown event refused" sh -c "echo sched:no_such_event > $T/set_event"
check "whole system on" sh -c "echo 1 > $E/enable"
check_match "all on" "^1$" cat $E/enable
check "wake-ups" sh -c "sleep 0.1"
check "truncating set_event clears" sh -c ": > $T/set_event"
check_match "all off again" "^0$" cat $T/events/enable
check_match "wakeup record" "sched_wakeup: comm=.+ pid=[0-9]+ prio=[0-9]+ target_cpu=[0-9]{3}$" cat $T/trace
check_match "exit record" "sched_process_exit: comm=.+ pid=[0-9]+ prio=[0-9]+$" cat $T/trace

# Event filters: a filter keeps only the matching records; a bad one is
# refused, runs unfiltered and shows its error under its text.
check_match "no filter" "^none$" cat $E/sched_switch/filter
check "filter on prio" sh -c "echo 'prev_prio < 100' > $E/sched_switch/filter"
check_match "filter shown" "^prev_prio < 100$" cat $E/sched_switch/filter
check "filter on pid" sh -c "echo 'prev_pid != 0 && next_pid != 0' > $E/sched_switch/filter"
check "empty for filtered events" sh -c ": > $T/trace"
check "switch on under a filter" sh -c "echo 1 > $E/sched_switch/enable"
sleep 1
check "switch off under a filter" sh -c "echo 0 > $E/sched_switch/enable"
check_match "filtered records kept" "sched_switch: prev_comm=.+ prev_pid=[1-9][0-9]* .* next_pid=[1-9][0-9]* " cat $T/trace
check_fails "idle switches filtered out" grep -Eq "sched_switch: .*(prev_pid=0 |next_pid=0 )" $T/trace
for bad in "prev_prio <|Meaningless filter expression" "nosuchfield == 1|Field not found" \
	   "prev_prio == abc|Illegal integer value" "prev_comm < 3|Illegal operation for field type" \
	   "(prev_prio == 1|Unbalanced parens" "prev_prio = 1|Invalid operator" \
	   "!prev_prio == 1|Illegal use of '!'"; do
	f=${bad%%|*}
	e=${bad#*|}
	check_fails "bad filter '$f' refused" sh -c "echo '$f' > $E/sched_switch/filter"
	check_match "bad filter '$f' reported" "^parse_error: $e$" cat $E/sched_switch/filter
done
check "filter removed" sh -c "echo 0 > $E/sched_switch/filter"
check_match "filter gone" "^none$" cat $E/sched_switch/filter
# Globs on a name field and on the producing task's name.
check "glob filters" sh -c "echo 'prev_comm ~ s* && comm == sh' > $E/sched_switch/filter"
check "empty for the glob filters" sh -c ": > $T/trace"
check "switch on under the glob filters" sh -c "echo 1 > $E/sched_switch/enable"
sleep 1
check "switch off under the glob filters" sh -c "echo 0 > $E/sched_switch/enable && echo 0 > $E/sched_switch/filter"
check_match "the shell's switches kept" "sched_switch: prev_comm=sh prev_pid=" cat $T/trace
check_fails "other tasks' switches dropped" sh -c "grep sched_switch $T/trace | grep -v 'sched_switch: prev_comm=sh prev_pid='"

# A system's filter goes to the events of the system that have its
# fields; the others keep theirs. Only a failure stays in its file.
check_match "system filter help" "^### global filter ###$" cat $E/filter
check "system filter" sh -c "echo 'prev_pid != 0' > $E/filter"
check_match "given to the switch event" "^prev_pid != 0$" cat $E/sched_switch/filter
check_match "not to the wake-up event" "^none$" cat $E/sched_wakeup/filter
check_match "system file shows help again" "^### global filter ###$" cat $E/filter
check_fails "system filter no event has refused" sh -c "echo 'nosuchfield == 1' > $E/filter"
check_match "system filter failure reported" "^parse_error: Couldn't find or set field in one of a subsystem's events$" cat $E/filter
check_match "the switch event keeps its filter" "^prev_pid != 0$" cat $E/sched_switch/filter
check "system filter cleared" sh -c "echo 0 > $E/filter"
check_match "switch filter cleared with it" "^none$" cat $E/sched_switch/filter
check_match "system file help after clearing" "^### global filter ###$" cat $E/filter

# The event PID filter keeps the records of the listed tasks only.
check "empty for the PID filter" sh -c ": > $T/trace"
check "list this shell" sh -c "echo $$ > $T/set_event_pid"
check_match "PID listed" "^$$\$" cat $T/set_event_pid
# ">" would truncate the list first; ">>" adds to it.
check_fails "PID out of range refused" sh -c "echo 99999999 >> $T/set_event_pid"
check_match "list kept after a refused write" "^$$\$" cat $T/set_event_pid
check "fork on under the PID filter" sh -c "echo 1 > $E/sched_process_fork/enable; echo 1 > $E/sched_switch/enable"
check "forks here and in a child" sh -c "sh -c true; true"
check "fork off under the PID filter" sh -c "echo 0 > $E/enable"
check_match "listed task's fork kept" "sched_process_fork: comm=.+ pid=$$ child_comm=" cat $T/trace
check_fails "other tasks' forks dropped" sh -c "grep sched_process_fork $T/trace | grep -v ' pid=$$ child_comm='"
check_match "switches of the listed task kept" "sched_switch: .*(prev|next)_pid=$$ " cat $T/trace
check_fails "switches between other tasks dropped" sh -c "grep sched_switch $T/trace | grep -v 'prev_pid=$$ ' | grep -v 'next_pid=$$ '"
# With "event-fork" a listed task's children are listed while they live.
check_fails "a child not listed without event-fork" sh -c "grep -qx \$\$ $T/set_event_pid"
check "event-fork on" sh -c "echo 1 > $T/options/event-fork"
check "a child of the listed shell listed" sh -c "grep -qx \$\$ $T/set_event_pid"
check "a child that exits" sh -c "echo \$\$ > /tmp/event-fork-child"
check_fails "the exited child left the list" grep -qx "$(cat /tmp/event-fork-child)" $T/set_event_pid
check_match "the listed shell stays" "^$$\$" cat $T/set_event_pid
check "event-fork off" sh -c "echo 0 > $T/options/event-fork"
check_fails "children not listed again" sh -c "grep -qx \$\$ $T/set_event_pid"
check "PID filter cleared" sh -c ": > $T/set_event_pid"
check_fails "PID list empty" grep -q . $T/set_event_pid

# Triggers: traceoff on an event stops recording, a count is used up only
# by firings that change something, a filter decides which records fire.
F=$E/sched_process_fork
check_match "no triggers yet" "^# Available triggers:$" cat $F/trigger
check_match "trigger commands" "^# traceon traceoff snapshot stacktrace enable_event disable_event$" cat $F/trigger
check "traceoff on fork" sh -c "echo traceoff > $F/trigger"
check_match "trigger listed" "^traceoff:unlimited$" cat $F/trigger
check_match "event on for its trigger" "^0\*$" cat $F/enable
check_fails "one on/off trigger per event" sh -c "echo traceon >> $F/trigger"
check "a fork stops tracing" sh -c "ls / > /dev/null"
check_match "tracing stopped" "^0$" cat $T/tracing_on
check "removed by the other name" sh -c "echo '!traceon' >> $F/trigger"
check_match "trigger gone" "^# Available triggers:$" cat $F/trigger
check_match "event off again" "^0$" cat $F/enable
check "tracing on again" sh -c "echo 1 > $T/tracing_on"
check "counted trigger with a filter" sh -c "echo 'traceoff:1 if child_pid < 0' > $F/trigger"
check_match "count and filter listed" "^traceoff:count=1 if child_pid < 0$" cat $F/trigger
check "a fork the filter rejects" sh -c "ls / > /dev/null"
check_match "tracing still on" "^1$" cat $T/tracing_on
check_match "count kept" "^traceoff:count=1 " cat $F/trigger
check "remove the counted trigger" sh -c "echo '!traceoff' >> $F/trigger"
check_fails "unknown trigger refused" sh -c "echo bogus >> $F/trigger"
check_fails "bad count refused" sh -c "echo 'traceoff:x' >> $F/trigger"
check_fails "bad trigger filter refused" sh -c "echo 'traceoff if nosuch == 1' >> $F/trigger"
# Every check forks: marker and trigger go in one shell, the next fork fires it.
check "marker, then a snapshot trigger" sh -c "echo trigger-snap > $T/trace_marker; echo 'snapshot:1' > $F/trigger"
check "a fork takes the snapshot" sh -c "ls / > /dev/null"
check_match "triggered snapshot holds the marker" "${LINE}trigger-snap$" cat $T/snapshot
check_match "count used up" "^snapshot:count=0$" cat $F/trigger
check "remove the snapshot trigger" sh -c "echo '!snapshot' >> $F/trigger"
check "free the triggered snapshot" sh -c "echo 0 > $T/snapshot"
# A stack trace follows the record that fired it; enable_event holds its
# target registered but quiet until the first firing lets its records in.
check "empty for stacktrace" sh -c ": > $T/trace"
check "fork on" sh -c "echo 1 > $F/enable"
check "stacktrace trigger" sh -c "echo 'stacktrace:1 if child_pid > 0' > $F/trigger"
check "a fork records a stack" sh -c "ls / > /dev/null"
check "fork off" sh -c "echo 0 > $F/enable"
check_match "stack trace recorded" "^ +.+-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: <stack trace>$" cat $T/trace
check_match "stack names a caller" "^ => [a-z_][a-z0-9_.]*$" sh -c "grep -A8 'stack trace' $T/trace"
check_match "stack after the fork record" "sched_process_fork: .*" sh -c "grep -B1 '<stack trace>' $T/trace | head -1"
check_match "stacktrace count used" "^stacktrace:count=0 if child_pid > 0$" cat $F/trigger
check "remove stacktrace" sh -c "echo '!stacktrace' >> $F/trigger"
# The "stacktrace" and "userstacktrace" options: every event record is
# followed by the kernel stack and the recording task's user stack.
check "empty for the stack options" sh -c ": > $T/trace"
check "stack options on" sh -c "echo stacktrace > $T/trace_options; echo userstacktrace > $T/trace_options; echo sym-userobj > $T/trace_options"
check "fork on with the options" sh -c "echo 1 > $F/enable"
check "a fork with both stacks" sh -c "ls / > /dev/null"
check "fork and options off" sh -c "echo 0 > $F/enable; echo nostacktrace > $T/trace_options; echo nouserstacktrace > $T/trace_options"
check_match "kernel stack after the fork record" "<stack trace>" sh -c "grep -A1 'sched_process_fork: ' $T/trace | head -2"
check_match "kernel stack names a caller" "^ => [a-z_][a-z0-9_.]*$" sh -c "grep -A4 '<stack trace>' $T/trace"
check_match "user stack recorded" ": <user stack trace>$" cat $T/trace
# This script's shell (pid 1, alive while the trace is read) forked too: its addresses name its file.
check_match "user stack in the shell's file" "^ => /[^ ]+\\[\\+0x[0-9a-f]+\\]$" sh -c "grep -A3 '<user stack trace>' $T/trace"
check "sym-userobj off" sh -c "echo nosym-userobj > $T/trace_options"
check_match "user addresses alone without it" "^ =>  <[0-9a-f]{16}>$" sh -c "grep -A3 '<user stack trace>' $T/trace"
check "empty after the stack options" sh -c ": > $T/trace"
W=$E/sched_process_exit
check "empty for enable_event" sh -c ": > $T/trace"
# Every command here forks: the trigger fires on forks of one shell only,
# which reads the files with its built-in read until its own fork.
check "enable exits on one shell's fork" sh -c "echo \"enable_event:sched:sched_process_exit:1 if parent_pid == \$\$\" > $F/trigger; read c < $F/trigger; echo \$c > /tmp/trig.list; read b < $W/enable; echo \$b > /tmp/trig.before; ls / > /dev/null; read a < $W/enable; echo \$a > /tmp/trig.after"
check_match "enable_event listed with its count" "^enable_event:sched:sched_process_exit:count=1 if parent_pid == [0-9]+$" cat /tmp/trig.list
check_match "target soft-disabled before the fork" "^0\*$" cat /tmp/trig.before
check_match "target recording after it" "^1\*$" cat /tmp/trig.after
check_match "count used by the fork" "^enable_event:sched:sched_process_exit:count=0 if parent_pid == [0-9]+$" cat $F/trigger
check_match "exit recorded after it" "sched_process_exit: comm=.+ pid=[0-9]+ prio=[0-9]+$" cat $T/trace
check "remove enable_event" sh -c "echo '!enable_event:sched:sched_process_exit' >> $F/trigger"
check_match "target free again" "^1$" cat $W/enable
check "target off" sh -c "echo 0 > $W/enable"
check_match "target off reads 0" "^0$" cat $W/enable
for bad in "enable_event:sched" "enable_event:nosuch:event" "enable_event:sched:sched_process_exit:x" \
	   "stacktrace:" "stacktrace if" "disable_event:sched:sched_process_exit when pid == 1"; do
	check_fails "bad trigger '$bad' refused" sh -c "echo '$bad' >> $F/trigger"
done
check_match "nothing left attached" "^# Available triggers:$" cat $F/trigger
check_match "fork off after refusals" "^0$" cat $F/enable
check_match "exit off after refusals" "^0$" cat $W/enable

# System-call events: the entry with the arguments, the exit with the
# result, a filter on an argument, and a trigger on a system-call event.
S=$T/events/syscalls
check_match "syscall events listed" "^syscalls:sys_enter_write$" cat $T/available_events
check_match "exit events listed" "^syscalls:sys_exit_write$" cat $T/available_events
check_match "enter format: number" "^[[:space:]]field:int __syscall_nr;[[:space:]]offset:16;[[:space:]]size:4;[[:space:]]signed:1;$" cat $S/sys_enter_write/format
check_match "enter format: argument" "^[[:space:]]field:size_t count;[[:space:]]offset:40;[[:space:]]size:8;[[:space:]]signed:0;$" cat $S/sys_enter_write/format
check_match "enter print format" '^print fmt: "fd: 0x%08lx, buf: 0x%08lx, count: 0x%08lx", \(\(unsigned long\)\(REC->fd\)\), ' cat $S/sys_enter_write/format
check_match "exit format: result" "^[[:space:]]field:long ret;[[:space:]]offset:24;[[:space:]]size:8;[[:space:]]signed:1;$" cat $S/sys_exit_write/format
check "empty for syscalls" sh -c ": > $T/trace"
check "only writes of 11 bytes" sh -c "echo 'count == 11' > $S/sys_enter_write/filter"
check "write events on" sh -c "echo 1 > $S/sys_enter_write/enable; echo 1 > $S/sys_exit_write/enable"
check "a write of 11 bytes" sh -c "echo hello-sysc > /dev/null"
check "write events off" sh -c "echo 0 > $S/sys_enter_write/enable; echo 0 > $S/sys_exit_write/enable"
check_match "entry with its arguments" "^ +sh-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: sys_write\(fd: 1, buf: [0-9a-f]+, count: b\)$" cat $T/trace
check_match "exit with its result" ": sys_write -> 0xb$" cat $T/trace
check_fails "other writes filtered out" grep -Eq "sys_write\(fd: [0-9]+, buf: [0-9a-f]+, count: ([0-9ac-f]|[0-9a-f][0-9a-f]+)\)" $T/trace
check "filter removed" sh -c "echo 0 > $S/sys_enter_write/filter"
check "traceoff on writes of 37 bytes" sh -c "echo 'traceoff:1 if count == 37' > $S/sys_enter_write/trigger"
check_match "syscall event on for its trigger" "^0\*$" cat $S/sys_enter_write/enable
check "a short write keeps tracing" sh -c "echo x > /dev/null"
check_match "still on" "^1$" cat $T/tracing_on
check "a write of 37 bytes stops it" sh -c "printf '%36s\\n' x > /dev/null"
check_match "tracing off by the syscall trigger" "^0$" cat $T/tracing_on
check "remove the syscall trigger" sh -c "echo '!traceoff' >> $S/sys_enter_write/trigger"
check_match "syscall event off" "^0$" cat $S/sys_enter_write/enable
check "tracing on after the syscall trigger" sh -c "echo 1 > $T/tracing_on"

# Kprobe events: an event defined on a kernel function with fetch
# arguments records them when the function runs; a busy event is kept;
# malformed definitions are refused and leave nothing behind.
K=$T/kprobe_events
check_fails "no kprobe events yet" grep -q . $K
check "define a kprobe event" sh -c "echo 'p:kwrite sys_write fd=%di:s32 count=%dx:u64 buf=%si' > $K"
check_match "definition listed" "^p:kprobes/kwrite sys_write fd=%di:s32 count=%dx:u64 buf=%si$" cat $K
check_match "kprobe event format: argument" "^[[:space:]]field:s32 fd;[[:space:]]offset:24;[[:space:]]size:4;[[:space:]]signed:1;$" cat $T/events/kprobes/kwrite/format
check_match "kprobe event print format" '^print fmt: "\(%lx\) fd=%d count=%Lu buf=0x%Lx", REC->__probe_ip, REC->fd, REC->count, REC->buf$' cat $T/events/kprobes/kwrite/format
check "empty for kprobe events" sh -c ": > $T/trace"
check "only writes of 12 bytes" sh -c "echo 'count == 12' > $T/events/kprobes/kwrite/filter"
check "kprobe event on" sh -c "echo 1 > $T/events/kprobes/kwrite/enable"
check "a write of 12 bytes" sh -c "echo hello-kprob > /dev/null"
check_fails "enabled event not deleted" sh -c "echo '-:kwrite' >> $K"
check_fails "truncation refused while enabled" sh -c ": > $K"
check "kprobe event off" sh -c "echo 0 > $T/events/kprobes/kwrite/enable"
check_match "kprobe record" "^ +sh-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: kwrite: \(sys_write\+0x0/0x[0-9a-f]+\) fd=1 count=12 buf=0x[0-9a-f]+$" cat $T/trace
check_fails "other writes filtered out" grep -Eq "kwrite: .* count=([0-9]|1[013-9]|[2-9][0-9]|[0-9]{3,}) " $T/trace
check_match "profile counts hits" "^  kwrite +[1-9][0-9]* +0$" cat $T/kprobe_profile
check "a return event" sh -c "echo 'r:kwret sys_write ret=\$retval:s64' >> $K"
check_match "return definition listed" "^r:kprobes/kwret sys_write ret=\\\$retval:s64$" cat $K
# The registered probes, the functions never probed and the global switch in debugfs.
D=/sys/kernel/debug/kprobes
check_match "probe listed with its kind" "^[0-9a-fx]+  k  sys_write\+0x0 " cat $D/list
check_match "return probe listed with its kind" "^[0-9a-fx]+  r  sys_write\+0x0 " cat $D/list
check_match "blacklisted function listed" "^0x[0-9a-f]+-0x[0-9a-f]+[[:space:]]do_int3$" cat $D/blacklist
check_match "probes armed" "^1$" cat $D/enabled
check "probes disarmed" sh -c "echo 0 > $D/enabled"
check_match "switch reads disarmed" "^0$" cat $D/enabled
check "probes armed again" sh -c "echo 1 > $D/enabled"
check_match "switch reads armed" "^1$" cat $D/enabled
check_fails "switch refuses other words" sh -c "echo maybe > $D/enabled"
check "only returns of 12" sh -c "echo 'ret == 12' > $T/events/kprobes/kwret/filter"
check "empty for the return event" sh -c ": > $T/trace"
check "return event on" sh -c "echo 1 > $T/events/kprobes/kwret/enable"
check "a write returning 12" sh -c "echo hello-kretp > /dev/null"
check "return event off" sh -c "echo 0 > $T/events/kprobes/kwret/enable"
check_match "return record" ": kwret: \\([a-z_0-9]+\\+0x[0-9a-f]+/0x[0-9a-f]+ <- sys_write\\) ret=12$" cat $T/trace
check "delete the return event" sh -c "echo '-:kwret' >> $K"
# Files of an event still open when it is deleted answer with an error,
# never with the freed event's memory.
E=$T/events/kprobes/kwrite
check "deleted under its open files, which then refuse" sh -c "exec 3<$E/format 4<>$E/enable 5<>$E/filter 6<$E/id 7<>$E/trigger
	echo '-:kwrite' >> $K || exit 1
	for fd in 3 4 5 6 7; do ! cat <&\$fd >/dev/null 2>&1 || exit 1; done
	! echo 1 >&4 2>/dev/null && ! echo 'count == 1' >&5 2>/dev/null && ! echo traceoff >&7 2>/dev/null"
check_fails "definition gone" grep -q kwrite $K
check_fails "event directory gone" test -e $T/events/kprobes
check "a name made from the probe point" sh -c "echo 'p sys_read' > $K"
check_match "made name" "^p:kprobes/p_sys_read_0 sys_read$" cat $K
check "truncation deletes every event" sh -c ": > $K"
check_fails "all gone" grep -q . $K
for bad in "x sys_write" "p:" "p:/ev sys_write" "p:grp/ sys_write" "p" "p:ev no_such_function_for_kprobes" \
	   "p:ev sys_write+2" "p:ev sys_write+x" "p:ev sys_write a=%nosuchreg" "p:ev sys_write a=%di:u7" \
	   "p:ev sys_write a=\$stack:u32" "p:ev sys_write a=\$stack9999" "p:ev sys_write a=\$retval" \
	   "p:ev sys_write __probe_ip=%di" "p:ev sys_write a=%di a=%si" "p:ev sys_write 1a=%di" \
	   "p:ev sys_write a=+8(%di" "p:ev sys_write a=di" "p:ev.x sys_write" "-:nosuch" "-:" "r:ev sys_write+4" \
	   "p:ev entry_SYSCALL_64"; do
	check_fails "bad probe '$bad' refused" sh -c "echo '$bad' >> $K"
done
check_fails "nothing defined by refused lines" grep -q . $K
check_fails "no kprobe event directory" test -e $T/events/kprobes

# Every event prints one line: the scheduler's switches and a new task's
# line follow one another with no empty line between them, in the trace
# and in what trace_pipe streams.
N=$T/events/task/task_newtask
check "empty for one line per event" sh -c ": > $T/trace"
check "switches and a new task recorded" sh -c "echo 1 > $T/events/sched/sched_switch/enable; echo 1 > $N/enable; ls / > /dev/null; sleep 0.1; echo 0 > $N/enable; echo 0 > $T/events/sched/sched_switch/enable"
check_match "a new task's line" ": task_newtask: pid=[0-9]+ comm=.+ clone_flags=[0-9a-f]+ oom_score_adj=-?[0-9]+$" cat $T/trace
check_match "a switch's line" ": sched_switch: prev_comm=" cat $T/trace
check_match "no empty line in the trace" "^0$" sh -c "grep -c '^\$' $T/trace"
check_match "every other line a header line" "^0$" sh -c "grep -cvE '^#|: (sched_switch|task_newtask): ' $T/trace"
check "the records streamed through trace_pipe" sh -c "timeout 2 cat $T/trace_pipe > /tmp/one-line.pipe; true"
check_match "the pipe's new task line" ": task_newtask: pid=[0-9]+ " cat /tmp/one-line.pipe
check_match "no empty line in the pipe" "^0$" sh -c "grep -c '^\$' /tmp/one-line.pipe"

# An instance has its own buffer, switch, files and events.
I=$T/instances/e2e_trace
check "make an instance" mkdir $I
check_fails "top-level files stay at the top" test -e $I/saved_cmdlines
check_fails "no top-level options in an instance" test -e $I/options/trace_printk
check "instance marker" sh -c "echo in-instance > $I/trace_marker"
check_match "instance trace has it" "${LINE}in-instance$" cat $I/trace
check_fails "top level does not" grep -q in-instance $T/trace
check "instance event on" sh -c "echo 1 > $I/events/sched/sched_process_fork/enable"
check "a fork for the instance" sh -c "ls / > /dev/null"
check_match "instance has the fork" "sched_process_fork: comm=.+ pid=[0-9]+ child_comm=" cat $I/trace
check "instance's new-task event on" sh -c "echo 1 > $I/events/task/task_newtask/enable"
check "a new task for the instance" sh -c "ls / > /dev/null"
check "instance's new-task event off" sh -c "echo 0 > $I/events/task/task_newtask/enable"
check_match "instance has the new task" ": task_newtask: pid=[0-9]+ " cat $I/trace
check_match "no empty line in the instance's trace" "^0$" sh -c "grep -c '^\$' $I/trace"
check_match "top level still has its events off" "^0$" cat $T/events/enable
check "instance off" sh -c "echo 0 > $I/tracing_on"
check_match "top level still on" "^1$" cat $T/tracing_on
check_fails "instance busy while a file is open" sh -c "exec 3<$I/trace; rmdir $I"
check_fails "instance busy while an event file is open" sh -c "exec 3<$I/events/sched/sched_process_fork/enable; rmdir $I"
check_fails "instance busy while a system's file is open" sh -c "exec 3<$I/events/sched/enable; rmdir $I"
check_fails "instance busy while its event list is open" sh -c "exec 3<$I/set_event; rmdir $I"
# An instance's traceoff trigger stops the top level; removing the
# instance takes its triggers with it.
check "instance traceoff trigger" sh -c "echo traceoff > $I/events/sched/sched_process_fork/trigger"
check "a fork fires it" sh -c "ls / > /dev/null"
check_match "top level stopped by the instance's trigger" "^0$" cat $T/tracing_on
check "remove the instance with its trigger" sh -c "rmdir $I && echo 1 > $T/tracing_on"
check "a fork after the removal" sh -c "ls / > /dev/null"
check_match "trigger gone with the instance" "^1$" cat $T/tracing_on

# The hardware latency detector: its settings keep the width below the
# window; selected with no threshold it takes 10 us, and a threshold set
# while it runs is its own for the next run while the global one comes
# back. Its thread spins with interrupts off: the first pass of a fresh
# thread (its code not yet translated) and the host's own interrupts give
# gaps well beyond 1 us.
H=$T/hwlat_detector
check_match "hwlat width" "^500000$" cat $H/width
check_match "hwlat window" "^1000000$" cat $H/window
check_fails "a width as long as the window refused" sh -c "echo 1000000 > $H/width"
check_fails "a window as short as the width refused" sh -c "echo 500000 > $H/window"
check_fails "a width that is no number refused" sh -c "echo x > $H/width"
check "a short window" sh -c "echo 100000 > $H/width && echo 300000 > $H/window"
check_match "the width taken" "^100000$" cat $H/width
check "no threshold" sh -c "echo 0 > $T/tracing_thresh && : > $T/trace"
check "hwlat selected" sh -c "echo hwlat > $T/current_tracer"
check_match "threshold of 10 us" "^10$" cat $T/tracing_thresh
check "threshold of 1 us for this run" sh -c "echo 1 > $T/tracing_thresh"
check_match "its thread samples" "hwlatd" ps
check "let it sample" sleep 1
check_fails "one array at a time" sh -c "mkdir $T/instances/hw && trap 'rmdir $T/instances/hw' EXIT && echo hwlat > $T/instances/hw/current_tracer"
check "hwlat off" sh -c "echo nop > $T/current_tracer"
check_fails "its thread is gone" sh -c "ps | grep -q '[h]wlatd'"
check_match "a sample recorded" "^ +(hwlatd|<\\.\\.\\.>)-[0-9]+ +\[[0-9]{3}\] .{7} +[0-9]+\.[0-9]{6}: #1 +inner/outer\(us\): +[0-9]+/[0-9]+ +ts:[0-9]+\.[0-9]{9}" cat $T/trace
check_match "the global threshold back" "^0$" cat $T/tracing_thresh
check "hwlat again" sh -c "echo hwlat > $T/current_tracer"
check_match "its own threshold kept" "^1$" cat $T/tracing_thresh
check "hwlat off again" sh -c "echo nop > $T/current_tracer && : > $T/trace && echo 1000000 > $H/window && echo 500000 > $H/width"

# RCU's event: the texts of a context switch and a scheduler tick.
check "rcu event on" sh -c ": > $T/trace && echo 1 > $T/events/rcu/rcu_utilization/enable"
check "a sleep for switches and ticks" sleep 0.1
check "rcu event off" sh -c "echo 0 > $T/events/rcu/rcu_utilization/enable"
check_match "rcu event format" "^print fmt: \"%s\", REC->s$" cat $T/events/rcu/rcu_utilization/format
check_match "a context switch marked" ": rcu_utilization: Start context switch$" cat $T/trace
check_match "its end marked" ": rcu_utilization: End context switch$" cat $T/trace
check_match "a tick marked" ": rcu_utilization: Start scheduler-tick$" cat $T/trace

# The tracing rows of /proc/sys/kernel: off at boot, switchable, malformed values refused.
for row in ftrace_dump_on_oops traceoff_on_warning; do
	check_match "$row off" "^0$" cat /proc/sys/kernel/$row
	check "$row on" sh -c "echo 1 > /proc/sys/kernel/$row"
	check_match "$row reads on" "^1$" cat /proc/sys/kernel/$row
	check_fails "$row 'abc' refused" sh -c "echo abc > /proc/sys/kernel/$row"
	check "$row off again" sh -c "echo 0 > /proc/sys/kernel/$row"
done
# Echoing events to the console needs the boot option "tp_printk": without it the row stays 0.
check_match "tracepoint_printk off" "^0$" cat /proc/sys/kernel/tracepoint_printk
check "tracepoint_printk written" sh -c "echo 1 > /proc/sys/kernel/tracepoint_printk"
check_match "tracepoint_printk still off without tp_printk" "^0$" cat /proc/sys/kernel/tracepoint_printk
checks_done trace
