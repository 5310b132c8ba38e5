# The kernel described through its files: one boot of busybox with the check
# scripts of pseudofs/ (see varno_e2e_check_suite), Debian's strace
# (dynamically linked, copied with its libraries) tracing busybox, and Debian's
# ipcmk, ipcs and ipcrm on System V IPC objects, Debian's auditctl, and
# keyutils' keyctl and request-key.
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
# Debian's auditctl (auditd) adds, lists and deletes audit rules.
find_program(VARNO_AUDITCTL auditctl PATHS /usr/sbin NO_DEFAULT_PATH)
if(NOT VARNO_AUDITCTL)
  message(WARNING "auditctl missing (scripts/install-deps.sh installs auditd): e2e.pseudofs fails its audit checks")
  set(VARNO_AUDITCTL "")
endif()
# Debian's keyctl and request-key (keyutils) on the key service.
set(VARNO_KEYUTILS "")
foreach(_tool /bin/keyctl /sbin/request-key)
  if(EXISTS ${_tool})
    list(APPEND VARNO_KEYUTILS ${_tool})
  else()
    message(WARNING "${_tool} missing (scripts/install-deps.sh installs keyutils): e2e.pseudofs fails its key checks")
  endif()
endforeach()
# The test module with a trace event of its own, for the tracing checks of
# modules (65-trace-modules.sh), and tp_count, a tracepoint counter.
varno_e2e_check_suite(NAME pseudofs TIMEOUT 600 PROGRAMS sysctl_calls kmsg_ring trap_report audit_nl rt_sleeper tp_count
  HOST_PROGRAMS ${VARNO_STRACE} ${VARNO_IPC_TOOLS} ${VARNO_AUDITCTL} ${VARNO_KEYUTILS}
  FILES ${VARNO_MODULE_DIR}/ktmod_trace.ko:/lib/ktmod_trace.ko:644 SMP 2)
