# Debian's rt-tests (hackbench, pi_stress, cyclictest; dynamically linked,
# copied with their libraries) on four processors: see rt/10-rt-tests.sh.
# A short run: the 60-second latency figures come from
# benchmarks/rt/latency_bench.py.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _rt_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rt-check-lib.sh "E2E_SUITE=rt\n${_rt_lib}")
varno_e2e_image(NAME rt INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/rt-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        rt/10-rt-tests.sh:/etc/e2e.d/10-rt-tests.sh:644
  HOST_PROGRAMS /usr/bin/hackbench /usr/bin/pi_stress /usr/bin/cyclictest)
varno_e2e_test(NAME rt IMAGE rt SMP 4 TIMEOUT 300 QEMU_ARGS -m 512M
  EXPECT "^E2E: rt rt-tests ok"
  REJECT "E2E FAIL")
