# The killer's vm sysctls, their defaults and ranges, and oom_score_adj's range.
check_match "panic_on_oom is 0" "^0$" cat /proc/sys/vm/panic_on_oom
check_match "oom_kill_allocating_task is 0" "^0$" cat /proc/sys/vm/oom_kill_allocating_task
check_match "oom_dump_tasks is 1" "^1$" cat /proc/sys/vm/oom_dump_tasks
check_fails "panic_on_oom 3 is refused" sh -c 'echo 3 > /proc/sys/vm/panic_on_oom'
check_match "panic_on_oom stays 0" "^0$" cat /proc/sys/vm/panic_on_oom
check_fails "oom_score_adj 1001 is refused" sh -c 'echo 1001 > /proc/self/oom_score_adj'
check_fails "oom_score_adj -1001 is refused" sh -c 'echo -1001 > /proc/self/oom_score_adj'
checks_done sysctls
