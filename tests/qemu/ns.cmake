# Namespaces from in-kernel suites: unshare and setns of namespace sets, nested pid
# namespaces with their init and teardown, user namespaces with identity maps and
# setgroups, UTS namespaces, the per-user namespace limits and a user program that unshares
# three namespaces; System V IPC and POSIX message queues from user programs (ipc_uprog:
# the IPC namespace and its limits among them) and under a security module of the test's
# own that refuses one check at a time (ipc_security); on one processor and on four.
varno_qemu_test(NAME ktest.ns APPEND "ktest=ns_set,ns_pid,ns_user,ns_uprog,ipc_uprog,ipc_security" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.ns_smp4 SMP 4 APPEND "ktest=ns_set,ns_pid,ns_user,ns_uprog,ipc_uprog,ipc_security" KTEST TIMEOUT 300)
