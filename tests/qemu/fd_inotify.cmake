# inotify and fanotify: merging of records, no record after a watch's removal record, the watch limit
# under racing instances and the fdinfo lines in the kernel; from user programs, the records
# of every kind of change, move cookies, one-shot and widened watches, queue overflow, unmount, fanotify mount
# marks, permission requests answered by a listener thread, the mark limit and the overflow record, the errors
# of every call, and nothing left behind once the programs end.
varno_qemu_test(NAME ktest.fd_inotify APPEND "ktest=fd_inotify,fd_fanotify" KTEST)
varno_qemu_test(NAME ktest.fd_inotify.smp4 SMP 4 APPEND "ktest=fd_inotify,fd_fanotify" KTEST)
varno_qemu_test(NAME ktest.uprog_fd_notify APPEND "ktest=uprog_fd_notify" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_notify_smp4 SMP 4 APPEND "ktest=uprog_fd_notify" KTEST TIMEOUT 300)
