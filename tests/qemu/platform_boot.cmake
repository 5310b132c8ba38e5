# The PC platform pieces: legacy defaults, the ROM scan, and the I/O delay option.
varno_qemu_test(NAME ktest.platform_boot APPEND "ktest=platform_boot" KTEST)
varno_qemu_test(NAME ktest.platform_boot.io_delay APPEND "ktest=platform_boot io_delay=udelay" KTEST)
# The firmware memory map under /sys/firmware/memmap against the map the
# boot log prints, run-time ranges added and removed, and the iSCSI boot
# table search over a made-up first megabyte.
varno_qemu_test(NAME ktest.firmware_memmap APPEND "ktest=firmware_memmap" KTEST
  EXPECT "BIOS-e820: \\[mem 0x0000000000000000-0x000000000009fbff\\] usable$"
         "firmware_memmap: 0: 0x0-0x9fbff System RAM$"
         "firmware_memmap: [0-9]+ ranges match the firmware map$")
