# Tracing and a module (the test module ktmod_trace, /lib/ktmod_trace.ko,
# whose parameter "poke" makes a hit of its event with the value written
# and "enter" enters its traced function ktmod_trace_switch): its event
# listed after insmod and gone after rmmod; a kprobe event defined on one
# of its functions before it is loaded, armed at each load; the function
# command enable_event switching its event when the function runs, and
# holding the module meanwhile; a performance counter on the event's id
# counting the hits of the writing process.
T=/sys/kernel/tracing
E=$T/events/ktmod_trace/ktmod_trace_hit
P=/sys/module/ktmod_trace/parameters
check "empty the trace" sh -c ": > $T/trace"
check_fails "no module events before insmod" test -d $T/events/ktmod_trace
check_fails "not listed before insmod" grep -q "^ktmod_trace:" $T/available_events

# A kprobe event on the module's function, defined and enabled before the module exists.
check "kprobe event before the module" sh -c "echo 'p:kpmod ktmod_trace:ktmod_trace_poke v=%di:s32' >> $T/kprobe_events"
check_match "kprobe event listed" "^p:kprobes/kpmod ktmod_trace:ktmod_trace_poke v=%di:s32$" cat $T/kprobe_events
check "kprobe event enabled" sh -c "echo 1 > $T/events/kprobes/kpmod/enable"

check "insmod" insmod /lib/ktmod_trace.ko
check_match "event listed" "^ktmod_trace:ktmod_trace_hit$" cat $T/available_events
check_match "the newest events listed first" "^ktmod_trace:ktmod_trace_hit kprobes:kpmod $" \
	sh -c "head -n 2 $T/available_events | tr '\\n' ' '"
check_match "its format, the enumeration name resolved" "^print fmt: \"value=%d cookie=%lx\", REC->value, REC->cookie & 255$" cat $E/format
check_match "its fields" "^.field:int value;.offset:16;.size:4;.signed:1;$" cat $E/format
check "event on" sh -c "echo 1 > $E/enable"
check "a hit" sh -c "echo 42 > $P/poke"
check_match "recorded" ": ktmod_trace_hit: value=42 cookie=0$" cat $T/trace
check_match "kprobe armed at load" ": kpmod: \(ktmod_trace_poke\+0x0/0x[0-9a-f]+( \[ktmod_trace\])?\) v=42$" cat $T/trace
check_match "the module's event and its kprobe one line each" "^0$" sh -c "grep -c '^\$' $T/trace"
check_match "filter" "^0$" sh -c "echo 'value != 13' > $E/filter && : > $T/trace && echo 13 > $P/poke && grep -c 'ktmod_trace_hit: value=13' $T/trace"
check "filter off" sh -c "echo 0 > $E/filter && echo 0 > $E/enable"

# A counter on the event's id counts the hits of the writing process.
check_match "perf counts hits" "^tp_count: 3$" sh -c "/bin/tp_count \$(cat $E/id) 3 write $P/poke 7"

# The function command: the module's event soft-disabled, switched on by the function's entry.
check "enable_event command" sh -c "echo 'ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:1' >> $T/set_ftrace_filter"
check_match "command listed" "^ktmod_trace_switch.*:enable_event:ktmod_trace:ktmod_trace_hit:count=1$" cat $T/set_ftrace_filter
check_match "event soft-disabled" "^0\*$" cat $E/enable
check "a hit while soft-disabled" sh -c ": > $T/trace && echo 5 > $P/poke"
check_fails "not recorded" grep -q "ktmod_trace_hit: value=5 " $T/trace
check "the function runs" sh -c "echo 1 > $P/enter"
check_match "switched on" "^1\*$" cat $E/enable
check_match "count used up" ":enable_event:ktmod_trace:ktmod_trace_hit:count=0$" cat $T/set_ftrace_filter
check "a hit when on" sh -c "echo 6 > $P/poke"
check_match "recorded when on" ": ktmod_trace_hit: value=6 cookie=0$" cat $T/trace
check_fails "rmmod refused while the command holds the event" rmmod ktmod_trace
check "command removed" sh -c "echo '!ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:0' >> $T/set_ftrace_filter"
check_fails "command gone" grep -q ":enable_event:" $T/set_ftrace_filter
check "event off" sh -c "echo 0 > $E/enable"

# Removed: its events and their directory go, the kprobe event stays and is armed again at the next load.
check "rmmod" rmmod ktmod_trace
check_fails "event gone" grep -q "^ktmod_trace:" $T/available_events
check_fails "directory gone" test -d $T/events/ktmod_trace
check_match "kprobe event kept" "^p:kprobes/kpmod ktmod_trace:ktmod_trace_poke v=%di:s32$" cat $T/kprobe_events
check "insmod again" sh -c "insmod /lib/ktmod_trace.ko && : > $T/trace && echo 77 > $P/poke"
check_match "kprobe armed again" ": kpmod: \(ktmod_trace_poke\+0x0/0x[0-9a-f]+( \[ktmod_trace\])?\) v=77$" cat $T/trace
check "kprobe event off and deleted" sh -c "echo 0 > $T/events/kprobes/kpmod/enable && echo '-:kpmod' >> $T/kprobe_events"
check "rmmod again" rmmod ktmod_trace
check "trace emptied" sh -c ": > $T/trace"
checks_done trace-modules
