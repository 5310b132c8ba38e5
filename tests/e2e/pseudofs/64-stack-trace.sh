# The stack tracer through tracefs and its sysctl: the notice while it was
# never on, the deepest chain with depths that fall frame by frame and
# sizes that are their differences, restarting the search, its own filter,
# the "ftrace_enabled" switch freezing it, and malformed sizes refused.
T=/sys/kernel/tracing
S=/proc/sys/kernel/stack_tracer_enabled
check_match "never enabled: no entries" "^        Depth    Size   Location    \(0 entries\)$" cat $T/stack_trace
check_match "never enabled: the notice" "^#  Stack tracer disabled$" cat $T/stack_trace
check_match "no maximum yet" "^0$" cat $T/stack_max_size
check_match "sysctl off" "^0$" cat $S
check_match "tracing switch on" "^1$" cat /proc/sys/kernel/ftrace_enabled

check "stack tracer on" sh -c "echo 1 > $S"
check "some work" sh -c "ls -R /sys/kernel > /dev/null"
check_match "a maximum" "^[1-9][0-9]*$" cat $T/stack_max_size
check_match "frames listed" "^ +0\) +[0-9]+ +[0-9]+   [a-z_A-Z].*\+0x[0-9a-f]+/0x[0-9a-f]+$" cat $T/stack_trace
# Depths fall from the first frame down; each size is the depth minus the next frame's, the last its depth.
check_match "depths and sizes agree" "^ok [1-9]" sh -c "grep -E '^ +[0-9]+\)' $T/stack_trace | awk '
	{ d[NR] = \$2; s[NR] = \$3 }
	END { for (i = 1; i <= NR; i++) {
		want = i < NR ? d[i] - d[i + 1] : d[i];
		if (s[i] != want || (i < NR && d[i] < d[i + 1])) { print \"bad row \" i; exit }
	      }
	      print \"ok \" NR }'"
check_match "every site patched" "^vfs_read \(1\) " cat $T/enabled_functions
check "sysctl 2" sh -c "echo 2 > $S"
check "sysctl 1 again" sh -c "echo 1 > $S"
check_match "registered once" "^vfs_read \(1\) " cat $T/enabled_functions

# Restarting the search: 0, then a new maximum from the next calls.
check "maximum reset" sh -c "echo 0 > $T/stack_max_size"
check "more work" sh -c "ls -R /sys/kernel > /dev/null"
check_match "a new maximum" "^[1-9][0-9]*$" cat $T/stack_max_size

# The tracing switch: off freezes the tracer with its client still registered.
check "tracing switched off" sh -c "echo 0 > /proc/sys/kernel/ftrace_enabled && echo 0 > $T/stack_max_size"
check "work while off" sh -c "ls -R /sys/kernel > /dev/null"
check_match "nothing measured while off" "^0$" cat $T/stack_max_size
check_match "no site patched while off" "^$" sh -c "cat $T/enabled_functions; echo"
check "tracing switched on" sh -c "echo 1 > /proc/sys/kernel/ftrace_enabled"
check "work while on" sh -c "ls -R /sys/kernel > /dev/null"
check_match "measured again" "^[1-9][0-9]*$" cat $T/stack_max_size

# Malformed sizes: refused, the maximum kept.
check "a known maximum" sh -c "echo 12345 > $T/stack_max_size"
for c in "abc:Invalid argument" "-1:Invalid argument" "12x:Invalid argument" \
	 "99999999999999999999999:Numerical result out of range"; do
	check_match "size refused: ${c%%:*}" "${c#*:}" sh -c "(echo '${c%%:*}' > $T/stack_max_size) 2>&1"
done
check "off" sh -c "echo 0 > $S"
check_match "maximum kept" "^12345$" cat $T/stack_max_size
check_match "sites back to no-ops" "^$" sh -c "cat $T/enabled_functions; echo"

# Its own filter: only vfs_read is measured, so the chain starts there.
check "filter vfs_read" sh -c "echo vfs_read > $T/stack_trace_filter"
check_match "filter reads back" "^vfs_read$" cat $T/stack_trace_filter
check "restart with the filter" sh -c "echo 0 > $T/stack_max_size && echo 1 > $S"
check "a read" cat /proc/version
check "off again" sh -c "echo 0 > $S"
check_match "chain starts at vfs_read" "^ +0\) +[0-9]+ +[0-9]+   vfs_read\+0x5/" cat $T/stack_trace
check_match "only vfs_read patched then" "^$" sh -c "cat $T/enabled_functions; echo"
check "filter emptied" sh -c ": > $T/stack_trace_filter"
check "maximum cleared" sh -c "echo 0 > $T/stack_max_size"
checks_done stack-trace
