# The production image (./run.sh's: no in-kernel tests, benchmarks or runner)
# takes the same road through start-up; there a test option is just an
# option nobody knows. Every other boot test uses the test image.
set(_varno_test_kernimg ${VARNO_KERNIMG})
set(VARNO_KERNIMG ${CMAKE_BINARY_DIR}/kernimg)
varno_qemu_test(NAME boot.production APPEND "ktest=all kbench"
  ALLOW panic
  EXPECT "Kernel command line: .*ktest=all kbench"
         "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel."
  REJECT "ktest: " "kbench: ")
set(VARNO_KERNIMG ${_varno_test_kernimg})
