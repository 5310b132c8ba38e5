# Pipes: how writes fill and merge into the ring, wrap and resize, the buffers charged to each user and the
# limits, the file copy through the task's own pipe, nothing left behind; splice batches, single buffers and
# drains; then the user program's pipes, FIFOs, splice, tee and vmsplice with their errors (also through the
# 32-bit entry), and no pipe buffer or file left once it ends. On one processor and on four.
varno_qemu_test(NAME ktest.fd_pipe APPEND "ktest=fd_pipe,fd_splice,uprog_fd_pipes" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.fd_pipe_smp4 SMP 4 APPEND "ktest=fd_pipe,fd_splice,uprog_fd_pipes" KTEST TIMEOUT 300)
