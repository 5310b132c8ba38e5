# The ELF loader through exec: a static program checking its auxiliary
# vector, stack, break and randomisation; a 32-bit i386 program; an x32 program; Debian's
# dynamically linked busybox with its dynamic loader; small made-up ELF
# files for the refusals and the failures after the point of no return.
varno_qemu_test(NAME ktest.exec_elf APPEND "ktest=exec_elf" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.exec_elf_smp4 SMP 4 APPEND "ktest=exec_elf" KTEST TIMEOUT 300)
# An x32 program (32-bit ELF for x86-64, x32 system calls switched on), and one on the C library making the
# x32-only rt_sigtimedwait, timer_create and move_pages calls.
varno_qemu_test(NAME ktest.exec_x32 APPEND "ktest=exec_x32 syscall.x32=1" KTEST TIMEOUT 300)
# Old a.out programs of each magic, made by the suite, and the refusals.
varno_qemu_test(NAME ktest.exec_aout APPEND "ktest=exec_aout" KTEST TIMEOUT 300)
