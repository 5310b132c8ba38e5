# Devices seen from user space: one boot of busybox with the check scripts of
# devices/ (see varno_e2e_check_suite).
varno_e2e_check_suite(NAME devices SMP 2 PROGRAMS random_e2e)
