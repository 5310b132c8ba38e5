# Debian's stress-ng memory stressors on four processors with swap in use:
# 384 MiB of memory and swap on a testblk RAM disk, first the disk alone,
# then zswap in front of it with a small pool, each stressor with --verify,
# four seconds (vm for a number of operations), and swap_e2e
# overfilling the pool; swapoff brings everything back and the root file system's
# files read as before. See stressng_swap/10-stressors.sh for the table and
# the stressors left out; the boot options are the stressng boot's.
find_program(VARNO_STRESS_NG stress-ng PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_STRESS_NG)
  return()
endif()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _stressng_swap_lib)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/stressng_swap-check-lib.sh "E2E_SUITE=stressng_swap\n${_stressng_swap_lib}")
varno_e2e_image(NAME stressng_swap INIT init/checks.sh
  FILES ${CMAKE_CURRENT_BINARY_DIR}/stressng_swap-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644
        stressng/setup.sh:/etc/stressng-setup.sh:644
        stressng/run-table.sh:/etc/stressng-run.sh:644
        stressng_swap/10-stressors.sh:/etc/e2e.d/10-stressors.sh:644
  PROGRAMS swap_e2e HOST_PROGRAMS ${VARNO_STRESS_NG})
varno_e2e_test(NAME stressng_swap IMAGE stressng_swap SMP 4 TIMEOUT 600
  APPEND "stressng_time=4" QEMU_ARGS -m 384M
  EXPECT "^E2E: stress-ng 4 stressors passed" "^E2E: stress-ng 2 stressors passed" "^E2E: stressng_swap stressors ok"
  REJECT "E2E FAIL")
