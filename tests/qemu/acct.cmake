# Accounting: the process accounting record's number encodings, delay
# accounting of I/O, swap-in and reclaim waits, and the figures user space
# reads in /proc/<pid>/stat and schedstat. The records themselves are
# checked by the uprog suite's acct_records program.
varno_qemu_test(NAME ktest.acct APPEND "ktest=acct" KTEST)
