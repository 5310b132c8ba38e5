# The time-keeping suite: monotonic time from several threads, jiffies against
# it, the setters' checks; and the wall clock, which the wrapper compares with
# the host's clock (QEMU's CMOS clock starts at the host's UTC time).
# Registered once the suite is linked (not on cmake/pending-sources.txt).
if(NOT ${CMAKE_SOURCE_DIR}/tests/kernel/timekeeping_ktest.cpp IN_LIST VARNO_PENDING_SOURCES)
set(_tk_log ${VARNO_TEST_LOGS}/ktest.timekeeping.log)
add_test(NAME qemu.ktest.timekeeping
  COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/timekeeping_wallclock.py ${VARNO_QEMU_RUN}
          --kernel ${VARNO_KERNIMG} --smp 1 --timeout 180 --log ${_tk_log}
          --append "${VARNO_BASE_APPEND} ktest=timekeeping" --ktest
          --expect "timekeeping: realtime \\d+\\.\\d{9}")
set_tests_properties(qemu.ktest.timekeeping PROPERTIES TIMEOUT 200 LABELS qemu)
endif()
# The time-keeper through a system sleep (suspend and resume called as the
# system-core sequence calls them); the suite moves the clocks, so it boots alone.
varno_qemu_test(NAME ktest.tk_suspend APPEND "ktest=tk_suspend" KTEST ALONE
  EXPECT "Suspended for 4[01]\\.[0-9]{3} seconds" "Suspended for 3\\.500 seconds")
