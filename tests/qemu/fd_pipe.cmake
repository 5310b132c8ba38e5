# Pipes: how writes fill and merge into the ring, wrap and resize, the buffers charged to each user and the
# limits, the file copy through the task's own pipe, nothing left behind; then the user program's pipes, FIFOs,
# splice, tee and vmsplice with their errors, and no pipe buffer or file left once it ends. On one processor
# and on four.
varno_qemu_test(NAME ktest.fd_pipe APPEND "ktest=fd_pipe,uprog_fd_pipes" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.fd_pipe_smp4 SMP 4 APPEND "ktest=fd_pipe,uprog_fd_pipes" KTEST TIMEOUT 300)
