# Debian's stress-ng on four processors: one boot runs a table of stressors
# (processor, memory, fork and exec, pipes, signals, futexes, mappings,
# timers) one after another with --verify, two seconds each (clone for a
# number of clones instead), then a mix of them for ten seconds with every
# trace event recording; see
# stressng/10-stressors.sh for the table and the stressors left out. The soak
# (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak.stressng) runs each for a
# minute; the boot option "stressng_time=<seconds>" sets the length and
# "stressng_only=<name>,..." picks stressors when booting the image by hand.
find_program(VARNO_STRESS_NG stress-ng PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_STRESS_NG)
  message(WARNING "stress-ng missing (scripts/install-deps.sh installs it): no e2e.stressng")
  return()
endif()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _stressng_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/stressng-check-lib.sh "E2E_SUITE=stressng\n${_stressng_lib}")
varno_e2e_image(NAME stressng INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/stressng-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        stressng/setup.sh:/etc/stressng-setup.sh:644
        stressng/run-table.sh:/etc/stressng-run.sh:644
        stressng/10-stressors.sh:/etc/e2e.d/10-stressors.sh:644
        stressng/20-trace-events.sh:/etc/e2e.d/20-trace-events.sh:644
  HOST_PROGRAMS ${VARNO_STRESS_NG})
set(_stressng_runs "stressng 2 600")
# The soak's 71 rows of a minute each on four processors (clone by its count of
# 3,000) take well over an hour: two hours leave room for a loaded host.
if(VARNO_QEMU_SOAK)
  list(APPEND _stressng_runs "soak.stressng 60 7200")
endif()
foreach(_run ${_stressng_runs})
  separate_arguments(_run)
  list(GET _run 0 _name)
  list(GET _run 1 _secs)
  list(GET _run 2 _limit)
  varno_e2e_test(NAME ${_name} IMAGE stressng SMP 4 TIMEOUT ${_limit}
    APPEND "stressng_time=${_secs}" QEMU_ARGS -m 1G
    EXPECT "^E2E: stress-ng [0-9]+ stressors passed" "^E2E: stressng stressors ok" "^E2E: stressng trace-events ok"
    REJECT "E2E FAIL")
endforeach()
# The socket stressors over IPv4 loopback (TCP) on one processor too, each
# with --verify, five seconds.
varno_e2e_test(NAME stressng_sock IMAGE stressng SMP 1 TIMEOUT 300
  APPEND "stressng_time=5 stressng_only=sock,sockmany,sockabuse" QEMU_ARGS -m 1G
  EXPECT "^E2E: stress-ng 3 stressors passed" "^E2E: stressng stressors ok" "^E2E: stressng trace-events ok"
  REJECT "E2E FAIL")
