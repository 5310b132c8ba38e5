# Memory plugged into a node that had nothing at boot: QEMU's node 0 gets
# 2 MiB, too little for node data (the kernel numbers it node 1), node 1 the
# processors and the rest. The module goes in on QEMU's node 0; the guest
# probes it into node 1, which comes on line with its device, puts it on
# line, off line and on again, and fills memory until it spills into node 1
# (init/mem_hotplug_node.sh), on 1 and 4 processors.
varno_e2e_image(NAME mem_hotplug_node INIT init/mem_hotplug_node.sh)
set(VARNO_MEM_HOTPLUG_NODE_STEPS
  "no node 1 at boot,probe,node 1 on line,block in node 1,added offline,online,memtotal grew,node 1 has the memory,offline,memtotal back,again,allocation on node 1,node 1 memory freed")
foreach(smp 1 4)
  math(EXPR last_cpu "${smp} - 1")
  add_test(NAME e2e.mem_hotplug_node.smp${smp} COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mem_hotplug.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/mem_hotplug_node.img --smp ${smp}
           --log ${VARNO_TEST_LOGS}/e2e.mem_hotplug_node.smp${smp}.log
           --qemu-arg "-object memory-backend-ram,id=n0,size=2M"
           --qemu-arg "-object memory-backend-ram,id=n1,size=1022M"
           --qemu-arg "-numa node,nodeid=0,memdev=n0"
           --qemu-arg "-numa node,nodeid=1,cpus=0-${last_cpu},memdev=n1"
           --dimm-node 0 --steps "${VARNO_MEM_HOTPLUG_NODE_STEPS}")
  set_tests_properties(e2e.mem_hotplug_node.smp${smp} PROPERTIES TIMEOUT 360 LABELS "qemu;e2e")
endforeach()
