# Core dumps: core-file names, the dump primitives, whole dumps of a crashing
# program (registers, memory, threads, refused targets, root-only dumps); then
# gdb reads the core the suite printed.
varno_qemu_test(NAME ktest.coredump APPEND "ktest=coredump" KTEST ALONE TIMEOUT 300
                EXPECT "Pid [0-9]+\\(core_crash\\) can only dump core to fully qualified path!"
                       "Skipping core dump")
set_tests_properties(qemu.ktest.coredump PROPERTIES FIXTURES_SETUP coredump_core)
add_test(NAME coredump.gdb
         COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/coredump_gdb.py --log ${VARNO_TEST_LOGS}/ktest.coredump.log
                 --program ${CMAKE_BINARY_DIR}/tests/user/core_crash)
set_tests_properties(coredump.gdb PROPERTIES FIXTURES_REQUIRED coredump_core LABELS qemu TIMEOUT 180)
