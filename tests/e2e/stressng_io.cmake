# Debian's stress-ng file and I/O stressors on four processors: reads and
# writes through the page cache and around it, asynchronous I/O, splicing,
# copying, directories and names, locks, attributes, change notification and
# file mappings, one boot running a table of them one after another with
# --verify, two seconds each, on the boot's tmpfs. See
# stressng_io/10-stressors.sh for the table and the stressors left out; the
# boot options are the stressng boot's.
find_program(VARNO_STRESS_NG stress-ng PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_STRESS_NG)
  return()
endif()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _stressng_io_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/stressng_io-check-lib.sh "E2E_SUITE=stressng_io\n${_stressng_io_lib}")
varno_e2e_image(NAME stressng_io INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/stressng_io-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        stressng/setup.sh:/etc/stressng-setup.sh:644
        stressng/run-table.sh:/etc/stressng-run.sh:644
        stressng_io/10-stressors.sh:/etc/e2e.d/10-stressors.sh:644
  HOST_PROGRAMS ${VARNO_STRESS_NG})
varno_e2e_test(NAME stressng_io IMAGE stressng_io SMP 4 TIMEOUT 600
  APPEND "stressng_time=2" QEMU_ARGS -m 1G
  EXPECT "^E2E: stress-ng [0-9]+ stressors passed" "^E2E: stressng_io stressors ok"
  REJECT "E2E FAIL")
