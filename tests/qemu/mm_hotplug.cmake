# Memory hotplug on a memory module that no firmware table announces: QEMU
# puts it at 4 GiB; the suite adds it, puts it on and off line (migrating
# shmem pages out of it) and removes it. The suite changes the machine's
# memory, so it has a boot of its own.
set(VARNO_HOTPLUG_DIMM "-object memory-backend-ram,id=m1,size=128M" "-device pc-dimm,id=d1,memdev=m1")
# Reserves larger than what stays free when the module goes are reset, with a report.
set(VARNO_HOTPLUG_EXPECT "Offlined Pages 32768" "mmap: vm.user_reserve_kbytes reset to [0-9]+"
  "mmap: vm.admin_reserve_kbytes reset to 8192")
varno_qemu_test(NAME ktest.mm.hotplug MEM "1G,slots=4,maxmem=4G" APPEND "ktest=mm_hotplug" KTEST ALONE
  TIMEOUT 240 QEMU_ARGS ${VARNO_HOTPLUG_DIMM}
  EXPECT ${VARNO_HOTPLUG_EXPECT})
varno_qemu_test(NAME ktest.mm.hotplug_smp4 SMP 4 MEM "1G,slots=4,maxmem=4G" APPEND "ktest=mm_hotplug" KTEST ALONE
  TIMEOUT 240 QEMU_ARGS ${VARNO_HOTPLUG_DIMM}
  EXPECT ${VARNO_HOTPLUG_EXPECT})
# Memory on a node that had nothing at boot: node 1 has neither memory nor
# processors, and the module at 4 GiB is node 1's. The suite adds it to the
# node, which comes on line with its device, serves allocations and goes
# again with the memory; later arrivals reuse its data.
foreach(smp 1 4)
  math(EXPR last_cpu "${smp} - 1")
  if(smp EQUAL 1)
    set(name ktest.mm.hotplug_node)
  else()
    set(name ktest.mm.hotplug_node_smp${smp})
  endif()
  varno_qemu_test(NAME ${name} SMP ${smp} MEM "1G,slots=4,maxmem=4G" APPEND "ktest=mm_hotplug_node" KTEST ALONE
    TIMEOUT 240 QEMU_ARGS "-object memory-backend-ram,id=m0,size=1G"
    "-numa node,nodeid=0,cpus=0-${last_cpu},memdev=m0" "-numa node,nodeid=1"
    "-object memory-backend-ram,id=m1,size=128M" "-device pc-dimm,id=d1,memdev=m1,node=1"
    EXPECT "Offlined Pages 32768")
endforeach()
