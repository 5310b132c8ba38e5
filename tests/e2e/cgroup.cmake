# Control groups seen from user space: the default hierarchy with the pids
# controller, a version-1 hierarchy with the freezer and pids controllers,
# and tasks forking and exiting while they are moved. One boot on 1
# processor, one on 4 (cgroup_smp4/ links the scripts).
# Debian's setpriv drops the administrative capability for the devices checks.
set(VARNO_SETPRIV "")
if(EXISTS /usr/bin/setpriv)
  set(VARNO_SETPRIV /usr/bin/setpriv)
else()
  message(WARNING "/usr/bin/setpriv missing: e2e.cgroup fails a devices check")
endif()
varno_e2e_check_suite(NAME cgroup SMP 1 PROGRAMS cgroup_e2e HOST_PROGRAMS ${VARNO_SETPRIV})
varno_e2e_check_suite(NAME cgroup_smp4 SMP 4 PROGRAMS cgroup_e2e)
