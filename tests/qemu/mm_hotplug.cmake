# Memory hotplug on a memory module that no firmware table announces: QEMU
# puts it at 4 GiB; the suite adds it, puts it on and off line (migrating
# shmem pages out of it) and removes it. The suite changes the machine's
# memory, so it has a boot of its own.
set(VARNO_HOTPLUG_DIMM "-object memory-backend-ram,id=m1,size=128M" "-device pc-dimm,id=d1,memdev=m1")
varno_qemu_test(NAME ktest.mm.hotplug MEM "1G,slots=4,maxmem=4G" APPEND "ktest=mm_hotplug" KTEST ALONE
  TIMEOUT 240 QEMU_ARGS ${VARNO_HOTPLUG_DIMM}
  EXPECT "Offlined Pages 32768")
varno_qemu_test(NAME ktest.mm.hotplug_smp4 SMP 4 MEM "1G,slots=4,maxmem=4G" APPEND "ktest=mm_hotplug" KTEST ALONE
  TIMEOUT 240 QEMU_ARGS ${VARNO_HOTPLUG_DIMM}
  EXPECT "Offlined Pages 32768")
