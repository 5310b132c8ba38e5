# Register maps on a fake bus: formats, access rules, paging windows, fields,
# raw, bulk, multi-register and asynchronous transfers, patches.
varno_qemu_test(NAME ktest.regmap APPEND "ktest=regmap" KTEST)
# What warns by design: a patch of no entries.
varno_qemu_test(NAME ktest.regmap_warnings APPEND "ktest=regmap_warnings" KTEST ALLOW warning
  EXPECT "invalid registers number \\(0\\)")
# Register caches (flat, tree, compressed): write-through, cache-only and
# bypass modes, syncs, dropped ranges, defaults read from the device.
varno_qemu_test(NAME ktest.regcache APPEND "ktest=regcache" KTEST)
# A map's debugfs directory: name, range, registers, access, window dumps and
# the cache switches (a forced cache_only taints the kernel: a boot of its own).
varno_qemu_test(NAME ktest.regmap_debugfs APPEND "ktest=regmap_debugfs" KTEST ALONE)
# Interrupt chips on a register map: masks at registration, unmasking at the
# bus unlock, nested delivery with acknowledgement, trigger types.
varno_qemu_test(NAME ktest.regmap_irq APPEND "ktest=regmap_irq" KTEST)
# The I2C and SPI register-map buses over fake adapters and controllers.
varno_qemu_test(NAME ktest.regmap_bus APPEND "ktest=regmap_bus" KTEST)
