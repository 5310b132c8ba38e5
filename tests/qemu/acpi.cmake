# Early ACPI tables: the root pointer and every table the root lists are
# reported once; QEMU's firmware gives a revision-0 pointer and an RSDT.
set(VARNO_ACPI_TABLE "[0-9A-F]{16} [0-9A-F]{6} \\(v0[0-9] BOCHS  BXPC     00000001 BXPC 00000001\\)$")
varno_qemu_test(NAME boot.acpi_tables ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] ACPI: Early table checksum verification disabled$"
         "^\\[[ 0-9.]+\\] ACPI: RSDP 0x00000000000[EF][0-9A-F]{4} 000014 \\(v00 BOCHS \\)$"
         "^\\[[ 0-9.]+\\] ACPI: RSDT 0x${VARNO_ACPI_TABLE}"
         "^\\[[ 0-9.]+\\] ACPI: FACP 0x${VARNO_ACPI_TABLE}"
         "^\\[[ 0-9.]+\\] ACPI: DSDT 0x${VARNO_ACPI_TABLE}"
         "^\\[[ 0-9.]+\\] ACPI: FACS 0x[0-9A-F]{16} 000040$"
         "^\\[[ 0-9.]+\\] ACPI: APIC 0x${VARNO_ACPI_TABLE}"
         "Kernel panic - not syncing: No working init found."
  REJECT "not present" "Invalid zero length" "multiple APIC/MADT")

# Two NUMA nodes described by the affinity tables (SRAT, SLIT), a package each.
set(VARNO_ACPI_TWO_NODES "-smp 2,sockets=2,cores=1,threads=1"
  "-object memory-backend-ram,id=m0,size=128M -object memory-backend-ram,id=m1,size=128M"
  "-numa node,nodeid=0,cpus=0,memdev=m0" "-numa node,nodeid=1,cpus=1,memdev=m1"
  "-numa dist,src=0,dst=1,val=21")

# Checksums of every table checked on request; QEMU's tables all pass, so the
# affinity tables still give two nodes.
varno_qemu_test(NAME boot.acpi_verify SMP 2 APPEND "acpi_force_table_verification acpi_apic_instance=2 loglevel=8"
  ALLOW panic QEMU_ARGS ${VARNO_ACPI_TWO_NODES}
  EXPECT "ACPI: Shall use APIC/MADT table 2$"
         "ACPI: Early table checksum verification enabled$"
         "ACPI: SRAT 0x${VARNO_ACPI_TABLE}"
         "ACPI: SRAT: Node 1 PXM 1 \\[mem 0x08000000-0x0fffffff\\]$"
         "NUMA: Initialized distance table, cnt=2$"
         "Kernel panic - not syncing: No working init found."
  REJECT "invalid checksum" "No NUMA configuration found")

# "acpi=off": no table is looked for, so the affinity tables are not read either.
varno_qemu_test(NAME boot.acpi_off SMP 2 APPEND "acpi=off" ALLOW panic QEMU_ARGS ${VARNO_ACPI_TWO_NODES}
  EXPECT "^\\[[ 0-9.]+\\] No NUMA configuration found$"
         "Kernel panic - not syncing: No working init found."
  REJECT "ACPI: RSDP" "ACPI: Early table checksum" "SRAT")

# Table upgrades from the initial RAM disk: a newer DSDT replaces QEMU's and
# an SSDT no firmware table matches is added.
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py
                ${CMAKE_CURRENT_BINARY_DIR}/acpi_upgrade.cpio)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py)
varno_qemu_test(NAME boot.acpi_table_upgrade ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/acpi_upgrade.cpio
  EXPECT "ACPI: DSDT ACPI table found in initrd \\[kernel/firmware/acpi/dsdt.aml\\]\\[0x28\\]$"
         "ACPI: SSDT ACPI table found in initrd \\[kernel/firmware/acpi/ssdt.aml\\]\\[0x28\\]$"
         "ACPI: Table Upgrade: override \\[DSDT-BOCHS -BXPC    \\]$"
         "ACPI: DSDT 0x[0-9A-F]{16} 000028 \\(v01 BOCHS  BXPC     00000002 VRNO 00000001\\)$"
         "ACPI: Table Upgrade: install \\[SSDT-VARNO -TESTSSDT\\]$"
         "ACPI: SSDT 0x[0-9A-F]{16} 000028 \\(v01 VARNO  TESTSSDT 00000001 VRNO 00000001\\)$"
         "Kernel panic - not syncing: No working init found."
  REJECT "ACPI OVERRIDE")

# Broken upgrades are refused one by one and the firmware's own tables stay:
# a bad checksum, length fields longer and shorter than the file, a file
# shorter than a table header. The files under /sys/firmware/acpi/tables are
# then the firmware's tables (the acpi_sysfs suite compares them).
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py
                ${CMAKE_CURRENT_BINARY_DIR}/acpi_bad_upgrade.cpio bad)
varno_qemu_test(NAME ktest.acpi_bad_upgrade APPEND "ktest=acpi_sysfs" KTEST
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/acpi_bad_upgrade.cpio
  EXPECT "ACPI: ACPI OVERRIDE: Bad table checksum \\[kernel/firmware/acpi/dsdt_sum.aml\\]$"
         "ACPI: ACPI OVERRIDE: File length does not match table length \\[kernel/firmware/acpi/ssdt_long.aml\\]$"
         "ACPI: ACPI OVERRIDE: File length does not match table length \\[kernel/firmware/acpi/ssdt_short.aml\\]$"
         "ACPI: ACPI OVERRIDE: Table smaller than ACPI header \\[kernel/firmware/acpi/tiny.aml\\]$"
         "ACPI: DSDT 0x[0-9A-F]{16} [0-9A-F]{6} \\(v01 BOCHS  BXPC     00000001 BXPC 00000001\\)$"
         "acpi_sysfs: [0-9]+ table files match the firmware's tables$"
  REJECT "Table Upgrade" "LONGLEN" "SHORTLEN")

# The table files and the mapping list after start-up, on q35 and pc.
varno_qemu_test(NAME ktest.acpi_sysfs APPEND "ktest=acpi_sysfs" KTEST
  EXPECT "acpi_sysfs: [0-9]+ table files match the firmware's tables$")
varno_qemu_test(NAME ktest.acpi_sysfs.q35 SMP 4 APPEND "ktest=acpi_sysfs" KTEST QEMU_ARGS "-M q35"
  EXPECT "acpi_sysfs: [0-9]+ table files match the firmware's tables$")

# The interpreter's operating-system services, on pc and on q35.
varno_qemu_test(NAME ktest.acpi_osl APPEND "ktest=acpi_osl" KTEST)
varno_qemu_test(NAME ktest.acpi_osl.q35 SMP 4 APPEND "ktest=acpi_osl" KTEST QEMU_ARGS "-M q35")
varno_qemu_test(NAME ktest.acpi_osl_time APPEND "ktest=acpi_osl_time" KTEST ICOUNT)
