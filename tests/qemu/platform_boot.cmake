# The PC platform pieces: legacy defaults, the ROM scan, and the I/O delay option.
varno_qemu_test(NAME ktest.platform_boot APPEND "ktest=platform_boot" KTEST)
varno_qemu_test(NAME ktest.platform_boot.io_delay APPEND "ktest=platform_boot io_delay=udelay" KTEST)
