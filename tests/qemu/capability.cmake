# Capabilities and credentials of kernel threads; "no_file_caps" switches file capabilities off.
varno_qemu_test(NAME ktest.capability APPEND "ktest=capability" KTEST)
varno_qemu_test(NAME ktest.capability.no_file_caps APPEND "ktest=capability no_file_caps" KTEST)
