# The vDSO's time functions against the kernel's clocks (the time-stamp
# counter is the clock source on one processor), its images' tables, and the
# vsyscall emulation with synthetic fault frames.
varno_qemu_test(NAME ktest.vdso APPEND "ktest=vdso,vsyscall" KTEST ICOUNT)
# A clock source user mode cannot read: every fine-clock call is the system call.
varno_qemu_test(NAME ktest.vdso_hpet APPEND "ktest=vdso clocksource=hpet" KTEST ICOUNT
  EXPECT "clocksource: Switched to clocksource hpet")
# Without the page a call is an ordinary bad access.
varno_qemu_test(NAME ktest.vsyscall_none APPEND "ktest=vsyscall vsyscall=none" KTEST)
# Out-of-range "vdso32=" switches the 32-bit image off, with a warning.
varno_qemu_test(NAME ktest.vdso32_option APPEND "ktest=vdso vdso32=2" KTEST ALONE
  EXPECT "vdso32 values other than 0 and 1 are no longer allowed; vdso disabled")
# "vdso=0": 64-bit and x32 programs get no vDSO.
varno_qemu_test(NAME ktest.vdso_off APPEND "ktest=vdso vdso=0" KTEST ICOUNT)
# Two processors: each has its own getcpu descriptor.
varno_qemu_test(NAME ktest.vdso_smp2 APPEND "ktest=vdso" SMP 2 KTEST)
# "vsyscall=native": the page is mapped executable.
varno_qemu_test(NAME ktest.vsyscall_native APPEND "ktest=vsyscall vsyscall=native" KTEST)
