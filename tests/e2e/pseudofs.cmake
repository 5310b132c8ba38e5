# The kernel described through its files: one boot of busybox with the check
# scripts of pseudofs/ (see varno_e2e_check_suite), Debian's strace
# (dynamically linked, copied with its libraries) tracing busybox, and Debian's
# ipcmk, ipcs and ipcrm on System V IPC objects.
find_program(VARNO_STRACE strace PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_STRACE)
  message(WARNING "strace missing (scripts/install-deps.sh installs it): e2e.pseudofs fails its strace checks")
  set(VARNO_STRACE "")
endif()
# Debian's IPC tools (ipcmk, ipcs, ipcrm) for the System V IPC checks.
set(VARNO_IPC_TOOLS "")
foreach(_tool ipcmk ipcs ipcrm)
  find_program(VARNO_TOOL_${_tool} ${_tool} PATHS /usr/bin NO_DEFAULT_PATH)
  if(VARNO_TOOL_${_tool})
    list(APPEND VARNO_IPC_TOOLS ${VARNO_TOOL_${_tool}})
  else()
    message(WARNING "${_tool} missing on the build machine: e2e.pseudofs fails its IPC checks")
  endif()
endforeach()
varno_e2e_check_suite(NAME pseudofs PROGRAMS sysctl_calls kmsg_ring trap_report
  HOST_PROGRAMS ${VARNO_STRACE} ${VARNO_IPC_TOOLS} SMP 2)
