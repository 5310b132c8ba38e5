# Descriptor tables (numbers, growth, duplication, close-on-exec, fork's copy, a table shared by threads on four
# processors) and the seek and transfer rules of reads and writes.
varno_qemu_test(NAME ktest.fd APPEND "ktest=fd_table,fd_rw" KTEST)
varno_qemu_test(NAME ktest.fd.smp4 SMP 4 APPEND "ktest=fd_table,fd_rw" KTEST)
