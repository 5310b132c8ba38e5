# The latency histograms under debugfs: empty histograms before any
# sample, the enable rules, a real-time sleeper's wake-ups counted (the pid
# filter keeps the system's own threads out) with their maximum described,
# resets, late-timer offsets and malformed settings refused.
# Linked into suites of one, two and four processors.
H=/sys/kernel/debug/latency_hist
NCPU=$(grep -c ^processor /proc/cpuinfo)
# The sum of "#Total samples" over one histogram's per-CPU files.
samples() {
	cat $1/CPU* | awk '/^#Total samples:/ { n += $3 } END { print n + 0 }'
}
check_match "no samples yet" "^#Minimum latency: <undef> microseconds$" cat $H/wakeup/CPU0
check_match "no average yet" "^#Average latency: <undef> microseconds$" cat $H/wakeup/CPU0
check_match "bounds in the header" "^#There are 0 samples greater or equal than 10240 microseconds\.$" cat $H/wakeup/CPU0
check_match "every bin listed" "^10247$" sh -c "cat $H/wakeup/CPU0 | wc -l"
check_match "last bin" "^ 10239	               0$" cat $H/wakeup/CPU0
check_match "no maximum yet" "^\(none\)$" cat $H/wakeup/max_latency-CPU0
check_match "one file per CPU" "^$NCPU$" sh -c "ls $H/wakeup | grep -c '^CPU'"
check_match "enable reads 0" "^0$" cat $H/enable/wakeup
check_fails "timerandwakeup needs the other two" sh -c "echo 1 > $H/enable/timerandwakeup"
for bad in abc 1x -1 ' ' "$(printf '%070d' 1)"; do
	check_fails "enable '$bad' refused" sh -c "printf '%s' '$bad' > $H/enable/wakeup"
	check_fails "pid '$bad' refused" sh -c "printf '%s' '$bad' > $H/wakeup/pid"
done
check_match "still disabled" "^0$" cat $H/enable/wakeup

check "wakeup histogram on" sh -c "echo 1 > $H/enable/wakeup"
check "on again changes nothing" sh -c "echo 1 > $H/enable/wakeup"
check "late timers on" sh -c "echo 1 > $H/enable/missed_timer_offsets"
check "timerandwakeup now allowed" sh -c "echo 1 > $H/enable/timerandwakeup"
check "reset" sh -c "echo 1 > $H/wakeup/reset && echo 1 > $H/wakeup/sharedprio/reset && echo 1 > $H/missed_timer_offsets/reset && echo 1 > $H/timerandwakeup/reset"
# The sleeper's own pid filters both: its 20 wake-ups by its timer. It runs
# above the interrupt threads (priority 50): a timer that fires while one of
# them runs would not preempt it, and only timers that preempt are counted late.
# The histograms are emptied again once the filters are on: what other tasks
# did before (a host stall can make a system thread's wake-up the maximum) goes.
check_match "sleeper ran filtered" "^rt_sleeper: ok$" sh -c "echo \$\$ > $H/wakeup/pid && echo \$\$ > $H/missed_timer_offsets/pid && echo 1 > $H/wakeup/reset && echo 1 > $H/wakeup/sharedprio/reset && echo 1 > $H/missed_timer_offsets/reset && echo \$\$ > /tmp/sleeper.pid && exec /bin/rt_sleeper 80 20"
PID=$(cat /tmp/sleeper.pid)
check_match "pid filter reads back" "^$PID$" cat $H/wakeup/pid
# Its 20 timer wake-ups; the filter times any wake-up of that pid, so the
# shell's before the exec and a wait on the console may add some. A timer
# that fires before the sleeper is off the processor (a host stall past its
# 1 ms) wakes a running task: no wake-up latency, no sample. So at least half.
WAKE=$(( $(samples $H/wakeup) + $(samples $H/wakeup/sharedprio) ))
check "its wake-ups counted ($WAKE)" test "$WAKE" -ge 10 -a "$WAKE" -le 40
# The same stall makes the timer fire while the sleeper is still the running
# task, which does not count as a late wake-up of another: at most 20.
LATE=$(samples $H/missed_timer_offsets)
check "its late timers counted ($LATE)" test "$LATE" -ge 10 -a "$LATE" -le 20
check_match "its maximum described" "^$PID 80 [0-9]+ \(-?[0-9]+\) rt_sleeper <- -?[0-9]+ -?[0-9]+ .* [0-9]+\.[0-9]{6}$" sh -c "cat $H/wakeup/max_latency-CPU* $H/wakeup/sharedprio/max_latency-CPU*"
check_match "a timer's maximum" "^$PID 80 [0-9]+ \([0-9]+\) rt_sleeper <- " sh -c "cat $H/missed_timer_offsets/max_latency-CPU*"
# Bins and totals read together: a sample of another moment cannot come between them.
# (a host stall can make one longer than the last bin: those are counted apart in the header).
check_match "every sample in a bin" "^ok$" sh -c "cat $H/wakeup/CPU* $H/wakeup/sharedprio/CPU* | awk '/^#Total samples:/ { t += \$3 } /^#There are [0-9]+ samples greater/ { n += \$3 } !/^#/ { n += \$2 } END { print (n == t) ? \"ok\" : n \" in bins, \" t \" in all\" }'"
check "filters off" sh -c "echo 0 > $H/wakeup/pid && echo 0 > $H/missed_timer_offsets/pid"
check "late timers off" sh -c "echo 0 > $H/enable/missed_timer_offsets"
check_match "timerandwakeup went with them" "^0$" cat $H/enable/timerandwakeup
check "wakeup histogram off" sh -c "echo 0 > $H/enable/wakeup"
check "reset again" sh -c "echo 1 > $H/wakeup/reset && echo 1 > $H/missed_timer_offsets/reset"
check_match "reset empties" "^0$" echo $(samples $H/wakeup)
check_match "reset forgets the maximum" "^\(none\)$" cat $H/wakeup/max_latency-CPU0
checks_done latency-hist
