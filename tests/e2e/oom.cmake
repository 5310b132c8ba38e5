# The out-of-memory killer under QEMU's 256 MiB, on one processor and on four:
# a process that allocates until the machine is full is killed with the
# report and the task dump; a larger process with oom_score_adj -1000 and an
# idle one live on with their memory intact, and the victim's memory comes
# back. A fork bomb under RLIMIT_NPROC ends with EAGAIN. The vm sysctls of
# the killer keep their ranges. oom_smp4/ holds links to the same scripts.
varno_e2e_check_suite(NAME oom PROGRAMS oom_hog TIMEOUT 400 QEMU_ARGS -m 256M)
varno_e2e_check_suite(NAME oom_smp4 SMP 4 PROGRAMS oom_hog TIMEOUT 400 QEMU_ARGS -m 256M)
