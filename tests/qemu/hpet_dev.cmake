# The HPET character device on QEMU's three-comparator HPET: the platform
# keeps comparators 0 and 1, a program gets comparator 2; the block's
# registration lines.
varno_qemu_test(NAME ktest.hpet_dev APPEND "ktest=hpet_dev" KTEST
  EXPECT "hpet0: at MMIO 0xfed00000, IRQs 2, 8, [0-9]+"
         "hpet0: 3 comparators, 64-bit 100\\.000000 MHz counter")
