# The PC platform pieces: legacy defaults, the ROM scan, and the I/O delay option.
varno_qemu_test(NAME ktest.platform_pieces APPEND "ktest=platform_pieces" KTEST)
varno_qemu_test(NAME ktest.platform_pieces.io_delay APPEND "ktest=platform_pieces io_delay=udelay" KTEST)
