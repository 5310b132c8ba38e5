# The input layer seen from user space: one boot of busybox with the check
# scripts of input/ (see varno_e2e_check_suite).
varno_e2e_check_suite(NAME input)
