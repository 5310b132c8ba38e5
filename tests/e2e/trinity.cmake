# Debian's trinity, the system call fuzzer, as an unprivileged user on four
# processors for ten minutes (trinity/10-trinity.sh): no oops, no warning, no
# taint. Soak only (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak.trinity);
# the boot options "trinity_time=<seconds>" and "trinity_args=<a>,<b>" set the
# length and add trinity options when booting the image by hand.
if(NOT VARNO_QEMU_SOAK)
  return()
endif()
find_program(VARNO_TRINITY trinity PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
if(NOT VARNO_TRINITY)
  message(WARNING "trinity missing (apt-get install trinity): no e2e.soak.trinity")
  return()
endif()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _trinity_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/trinity-check-lib.sh "E2E_SUITE=trinity\n${_trinity_lib}")
varno_e2e_image(NAME trinity INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/trinity-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        trinity/10-trinity.sh:/etc/e2e.d/10-trinity.sh:644
  HOST_PROGRAMS ${VARNO_TRINITY})
varno_e2e_test(NAME soak.trinity IMAGE trinity SMP 4 TIMEOUT 1800
  APPEND "trinity_time=600" QEMU_ARGS -m 1G
  EXPECT "^E2E: trinity tainted=0 faults=0" "^E2E: trinity trinity ok"
  REJECT "E2E FAIL")
