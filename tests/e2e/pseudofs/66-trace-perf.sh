# Performance counters on system-call events: a counter on the id of
# "sys_enter_getppid" or "sys_exit_getppid" counts the calls of the
# counting process (one probe per direction serves every such counter),
# and two counters at once count the same calls; an event of another call
# counts none of them; a filter set on the counter decides which calls count.
T=/sys/kernel/tracing
S=$T/events/syscalls
check_match "enter counted" "^tp_count: 5$" sh -c "/bin/tp_count \$(cat $S/sys_enter_getppid/id) 5 getppid"
check_match "exit counted" "^tp_count: 4$" sh -c "/bin/tp_count \$(cat $S/sys_exit_getppid/id) 4 getppid"
check_match "another call's event counts none" "^tp_count: 0$" sh -c "/bin/tp_count \$(cat $S/sys_enter_getpgid/id) 3 getppid"
check_match "two counters at once" "^tp_count: 2 tp_count: 2 $" sh -c "(/bin/tp_count \$(cat $S/sys_enter_getppid/id) 2 getppid & /bin/tp_count \$(cat $S/sys_exit_getppid/id) 2 getppid; wait) | tr '\n' ' '"
# A filter on the record's fields: set once, it decides what counts.
check_match "filter passes the calls" "^tp_count: 3$" sh -c "TP_FILTER='__syscall_nr >= 0' /bin/tp_count \$(cat $S/sys_enter_getppid/id) 3 getppid"
check_match "filter rejects the calls" "^tp_count: 0$" sh -c "TP_FILTER='__syscall_nr == 99999' /bin/tp_count \$(cat $S/sys_enter_getppid/id) 3 getppid"
check_match "filter of a bad field refused" "^tp_count: filter refused: Invalid argument$" sh -c "TP_FILTER='nosuch == 1' /bin/tp_count \$(cat $S/sys_enter_getppid/id) 3 getppid"
checks_done trace-perf
