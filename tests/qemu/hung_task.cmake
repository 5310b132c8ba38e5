# The hung-task detector reports a thread kept in uninterruptible sleep past a one-second timeout.
varno_qemu_test(NAME ktest.hung_task APPEND "ktest=hung_task" KTEST ALONE TIMEOUT 180
  EXPECT "INFO: task ktest_hung:[0-9]+ blocked for more than 1 seconds\\."
         "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message\\."
  REJECT "INFO: task ktest_busy")

# "hung_task_panic=1": the first report ends in a panic (the test runner's panic exit, status 5).
varno_qemu_test(NAME hung_task.panic APPEND "ktest=hung_task hung_task_panic=1" ALLOW panic STATUS 5
  TIMEOUT 180
  EXPECT "INFO: task ktest_hung:[0-9]+ blocked for more than 1 seconds\\."
         "Kernel panic - not syncing: hung_task: blocked tasks")
