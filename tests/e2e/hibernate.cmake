# Hibernation across two boots of one machine: its memory lives in a file
# that the second boot reuses, and a testblk disk in a range of it that both
# kernels leave alone (memmap=) holds the swap area. The first boot writes
# the image and powers off; the second names the disk in /sys/power/resume
# and runs on in the first boot's processes.
set(_dir ${CMAKE_CURRENT_BINARY_DIR})
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/check-lib.sh _lib)
file(WRITE ${_dir}/hibernate-check-lib.sh "E2E_SUITE=hibernate\n${_lib}")
varno_e2e_image(NAME hibernate INIT init/checks.sh
  FILES ${_dir}/hibernate-check-lib.sh:/etc/e2e.d/00-lib.sh:644
        hibernate/10-hibernate.sh:/etc/e2e.d/10-hibernate.sh:644
        ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644)
# One pair of boots: name, the words for both kernels' command lines, and the
# line the loading must print (the compressed or the plain reader).
function(varno_hibernate_pair name words loader)
  set(_ram ${_dir}/${name}.ram)
  set(_qemu -object memory-backend-file,id=hibram,size=256M,mem-path=${_ram},share=on -machine memory-backend=hibram)
  set(_append "memmap=64M$0x8000000 ${words}")
  add_test(NAME e2e.${name}_save
    COMMAND ${VARNO_PYTHON} ${VARNO_QEMU_RUN} --kernel ${CMAKE_BINARY_DIR}/kernimg
      --initrd ${VARNO_E2E_DIR}/hibernate.img --smp 1 --timeout 300
      --append "${VARNO_E2E_APPEND} ${_append} hibstage=1" --log ${VARNO_TEST_LOGS}/e2e.${name}_save.log
      --expect "^E2E: hibernating" --expect "PM: S\\|" --expect-power-off --reject "E2E FAIL"
      --qemu-arg=-object --qemu-arg=memory-backend-file,id=hibram,size=256M,mem-path=${_ram},share=on
      --qemu-arg=-machine --qemu-arg=memory-backend=hibram)
  set_tests_properties(e2e.${name}_save PROPERTIES TIMEOUT 300 LABELS "qemu;e2e" FIXTURES_SETUP ${name}_image)
  varno_e2e_test(NAME ${name}_resume IMAGE hibernate TIMEOUT 300 APPEND "${_append} hibstage=2"
    QEMU_ARGS ${_qemu}
    EXPECT "${loader}" "^E2E: back from the image" "^E2E: hibernate resumed ok" REJECT "E2E FAIL")
  set_tests_properties(e2e.${name}_resume PROPERTIES FIXTURES_REQUIRED ${name}_image)
  # The memory file goes once the second boot is done with it.
  add_test(NAME e2e.${name}_cleanup COMMAND ${CMAKE_COMMAND} -E rm -f ${_ram})
  set_tests_properties(e2e.${name}_cleanup PROPERTIES FIXTURES_CLEANUP ${name}_image LABELS e2e)
endfunction()

varno_hibernate_pair(hibernate "" "PM: Loading and decompressing image data")
# "hibernate=nocompress": plain pages, no checksum.
varno_hibernate_pair(hibernate_plain "hibernate=nocompress" "PM: Loading image data pages")
