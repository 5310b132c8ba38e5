# The sysctl handlers and the registration engine, with registrations while a directory or link
# of theirs is being unregistered (one processor and four).
varno_qemu_test(NAME ktest.sysctl APPEND "ktest=sysctl" KTEST)
varno_qemu_test(NAME ktest.sysctl_smp4 SMP 4 APPEND "ktest=sysctl" KTEST)
