# Register maps on a fake bus: formats, access rules, paging windows, fields,
# raw, bulk, multi-register and asynchronous transfers, patches.
varno_qemu_test(NAME ktest.regmap APPEND "ktest=regmap" KTEST)
# What warns by design: a patch of no entries.
varno_qemu_test(NAME ktest.regmap_warnings APPEND "ktest=regmap_warnings" KTEST ALLOW warning
  EXPECT "invalid registers number \\(0\\)")
