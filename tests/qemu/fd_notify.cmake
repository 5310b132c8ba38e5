# The notification core: queue limits and overflow, mark order and pinning, every file-operation hook with its
# mask, name and cookie, ignored masks against mount marks, children's flags, permission events, unmount and
# entry cookies, through a recording test backend; directory notification signals from a user program.
varno_qemu_test(NAME ktest.fd_notify APPEND "ktest=fd_notify" KTEST)
varno_qemu_test(NAME ktest.fd_notify.smp4 SMP 4 APPEND "ktest=fd_notify" KTEST)
varno_qemu_test(NAME ktest.uprog_fd_dnotify APPEND "ktest=uprog_fd_dnotify" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_dnotify.smp4 SMP 4 APPEND "ktest=uprog_fd_dnotify" KTEST TIMEOUT 300)
