# Descriptor tables: numbers, growth, duplication, close-on-exec and fork's copy; a table shared by threads on four processors.
varno_qemu_test(NAME ktest.fd APPEND "ktest=fd_table" KTEST)
varno_qemu_test(NAME ktest.fd.smp4 SMP 4 APPEND "ktest=fd_table" KTEST)
