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
# Swap accounting is switched on, with swap on a testblk RAM disk.
set(_files ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644)
varno_e2e_check_suite(NAME cgroup SMP 1 TIMEOUT 600 PROGRAMS cgroup_e2e HOST_PROGRAMS ${VARNO_SETPRIV} FILES ${_files}
  APPEND "swapaccount=1")
varno_e2e_check_suite(NAME cgroup_smp4 SMP 4 TIMEOUT 600 PROGRAMS cgroup_e2e FILES ${_files} APPEND "swapaccount=1")
