# Processor, cache, topology, node and memory-block devices through sysfs; on
# four processors one of them is taken off line through its "online" file.
varno_qemu_test(NAME ktest.cpu_devices APPEND "ktest=cpu_devices" KTEST)
varno_qemu_test(NAME ktest.cpu_devices_smp4 SMP 4 TIMEOUT 240 APPEND "ktest=cpu_devices" KTEST)
# The firmware loader: direct loads, errors, caller buffers, the user-space
# fallback driven through sysfs, names kept across a sleep.
varno_qemu_test(NAME ktest.firmware_loader TIMEOUT 240 APPEND "ktest=firmware_loader" KTEST)
