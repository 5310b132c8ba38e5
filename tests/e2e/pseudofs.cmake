# The kernel described through its files: one boot of busybox with the check
# scripts of pseudofs/ (see varno_e2e_check_suite), and Debian's strace
# (dynamically linked, copied with its libraries) tracing busybox.
find_program(VARNO_STRACE strace PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_STRACE)
  message(WARNING "strace missing (scripts/install-deps.sh installs it): e2e.pseudofs fails its strace checks")
  set(VARNO_STRACE "")
endif()
varno_e2e_check_suite(NAME pseudofs PROGRAMS sysctl_calls kmsg_ring trap_report HOST_PROGRAMS ${VARNO_STRACE}
  SMP 2)
