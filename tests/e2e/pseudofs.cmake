# The kernel described through its files: one boot of busybox with the check
# scripts of pseudofs/ (see varno_e2e_check_suite).
varno_e2e_check_suite(NAME pseudofs PROGRAMS sysctl_calls kmsg_ring trap_report SMP 2)
