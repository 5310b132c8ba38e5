# The fair class on the live run queue: CPU time by weight, lazy wake-up preemption.
varno_qemu_test(NAME ktest.sched_fair APPEND "ktest=sched_fair" KTEST ICOUNT)
