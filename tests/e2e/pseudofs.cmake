# The kernel described through its files: one boot of busybox with every
# check script of pseudofs/ in /etc/e2e.d. Each script is sourced by
# init/checks.sh in name order, checks with the functions of 00-lib.sh and
# ends with `checks_done <name>`, which prints "E2E: pseudofs <name> ok" when
# none of its checks failed; every failed check prints "E2E FAIL: ...". The
# test expects one "ok" line per script (named after the file, without its
# number and ".sh") and rejects any failure line.
file(GLOB _pseudofs_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/pseudofs/*.sh)
set(_pseudofs_files "")
set(_pseudofs_expect "")
foreach(s ${_pseudofs_scripts})
  get_filename_component(n ${s} NAME)
  list(APPEND _pseudofs_files pseudofs/${n}:/etc/e2e.d/${n}:644)
  string(REGEX REPLACE "^[0-9]+-(.*)\\.sh$" "\\1" stem ${n})
  if(NOT stem STREQUAL "lib")
    list(APPEND _pseudofs_expect "^E2E: pseudofs ${stem} ok")
  endif()
endforeach()
# User programs the scripts run, in /bin.
set(_pseudofs_programs sysctl_calls kmsg_ring)
varno_e2e_image(NAME pseudofs INIT init/checks.sh FILES ${_pseudofs_files}
  PROGRAMS ${_pseudofs_programs})
varno_e2e_test(NAME pseudofs IMAGE pseudofs SMP 2 TIMEOUT 300
  EXPECT ${_pseudofs_expect}
  REJECT "E2E FAIL")
