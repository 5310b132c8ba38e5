# Managed device resources: release order, groups, lookups, managed
# allocations, pages and actions; misuse that warns in a boot of its own.
varno_qemu_test(NAME ktest.devres APPEND "ktest=devres" KTEST)
varno_qemu_test(NAME ktest.devres_warn APPEND "ktest=devres_warn" KTEST ALLOW warning)
# I/O cookies and the managed mappings; invalid cookies warn (ten reports at most).
varno_qemu_test(NAME ktest.iomap APPEND "ktest=iomap" KTEST)
varno_qemu_test(NAME ktest.iomap_warn APPEND "ktest=iomap_warn" KTEST ALLOW warning
  EXPECT "Bad IO access at port 0x10000 \\(return inl\\(port\\)\\)")
# Managed DMA buffers and the required DMA mask.
varno_qemu_test(NAME ktest.dmam APPEND "ktest=dmam" KTEST)
# Component aggregation; removing an unknown component warns in a boot of its own.
varno_qemu_test(NAME ktest.component APPEND "ktest=component" KTEST)
varno_qemu_test(NAME ktest.component_warn APPEND "ktest=component_warn" KTEST ALLOW warning)
# The platform bus, device properties, attribute containers and transport
# classes, device core dumps (switching them off for good in a boot of its own).
varno_qemu_test(NAME ktest.platform APPEND "ktest=platform" KTEST)
# Platform MSI domains on the vector domain (and without parent), on test devices.
varno_qemu_test(NAME ktest.platform_msi APPEND "ktest=platform_msi" KTEST)
varno_qemu_test(NAME ktest.property APPEND "ktest=property" KTEST)
varno_qemu_test(NAME ktest.attribute_container APPEND "ktest=attribute_container" KTEST)
varno_qemu_test(NAME ktest.devcoredump APPEND "ktest=devcoredump" KTEST)
varno_qemu_test(NAME ktest.devcoredump_disable APPEND "ktest=devcoredump_disable" KTEST ALONE)
