# Memory hot-plug from outside: QEMU's monitor plugs a memory module in, the
# guest probes it, puts it on line, fills it with tmpfs pages and takes it
# off line with the pages moved out (tests/e2e/mem_hotplug.py), on 1 and 4
# processors.
varno_e2e_image(NAME mem_hotplug INIT init/mem_hotplug.sh)
foreach(smp 1 4)
  add_test(NAME e2e.mem_hotplug.smp${smp} COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mem_hotplug.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/mem_hotplug.img --smp ${smp}
           --log ${VARNO_TEST_LOGS}/e2e.mem_hotplug.smp${smp}.log)
  set_tests_properties(e2e.mem_hotplug.smp${smp} PROPERTIES TIMEOUT 360 LABELS "qemu;e2e")
endforeach()
