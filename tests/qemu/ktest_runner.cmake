# The in-kernel test runner's per-case watchdog, with a limit of one second: the report of a case
# that outlives it names the case, the runner's thread and each processor's run queue and
# timers (pending softirqs and their threads, the wheel's next bucket, the tick).
# Counted guest time: a host stall cannot stretch the short case past the limit.
varno_qemu_test(NAME ktest.ktest_watchdog APPEND "ktest=ktest_watchdog ktest_watchdog=1" KTEST ALONE ICOUNT
  EXPECT "ktest: watchdog: ktest_watchdog.long_case_is_reported_once still running after 1 s$"
         "ktest: watchdog: runner [^ ]+/[0-9]+ state [0-9]+ policy 0 prio 120 class fair "
         "ktest: watchdog: cpu0: curr .* rt_throttled 0 .* rt_period_timer (armed|idle)$"
         "ktest: watchdog: cpu0 timers: pending (0x)?[0-9a-f]+. ktimersoftd/0 state [0-9]+ on_rq [01] raised .*. jiffies [0-9]+ wheel clk [0-9]+ next -?[0-9]+( [(]none[)])? idle [01]. tick stopped [01] timer (in|off) -?[0-9]+ ns$"
  REJECT "ktest: watchdog: ktest_watchdog.short_case_is_not_reported")
