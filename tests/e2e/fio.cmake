# Debian's fio on testblk's RAM disks, four processors: every I/O engine it
# has for a block device (through the page cache and around it), block sizes
# from a sector to a megabyte, deep queues and several jobs on one disk,
# multi-queue and single-queue disks, the request-function path with its
# schedulers switched under a running job, slow disks whose requests merge,
# the disk statistics against what fio did, misaligned direct I/O and
# discards; every data job verifies what it wrote. The soak
# (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak.fio) repeats each job 20
# times; the boot option "fio_loops=<n>" sets the count by hand.
find_program(VARNO_FIO fio PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_FIO)
  message(WARNING "fio missing (scripts/install-deps.sh installs it): no e2e.fio")
  return()
endif()
varno_e2e_check_suite(NAME fio SMP 4 TIMEOUT 600
  FILES ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644
  HOST_PROGRAMS ${VARNO_FIO} QEMU_ARGS -m 1G)
if(VARNO_QEMU_SOAK)
  file(GLOB _fio_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fio/*.sh)
  set(_fio_expect "")
  foreach(s ${_fio_scripts})
    get_filename_component(n ${s} NAME)
    string(REGEX REPLACE "^[0-9]+-(.*)\\.sh$" "\\1" stem ${n})
    list(APPEND _fio_expect "^E2E: fio ${stem} ok")
  endforeach()
  varno_e2e_test(NAME soak.fio IMAGE fio SMP 4 TIMEOUT 3600 APPEND "fio_loops=20" QEMU_ARGS -m 1G
    EXPECT ${_fio_expect} REJECT "E2E FAIL")
endif()
