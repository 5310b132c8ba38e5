# The MADT pass: QEMU's processors, its IO-APIC (id 0 at 0xfec00000, GSI 0-23)
# and its interrupt source overrides move interrupt routing to the IO-APIC.
set(VARNO_IOAPIC_LINE "IOAPIC\\[0\\]: apic_id 0, version [0-9]+, address 0xfec00000, GSI 0-23$")
varno_qemu_test(NAME boot.madt SMP 2 APPEND "loglevel=8" ALLOW panic
  EXPECT "ACPI: LAPIC \\(acpi_id\\[0x00\\] lapic_id\\[0x00\\] enabled\\)$"
         "ACPI: LAPIC \\(acpi_id\\[0x01\\] lapic_id\\[0x01\\] enabled\\)$"
         "ACPI: IOAPIC \\(id\\[0x00\\] address\\[0xfec00000\\] gsi_base\\[0\\]\\)$"
         "${VARNO_IOAPIC_LINE}"
         "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 0 global_irq 2 dfl dfl\\)$"
         "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 9 global_irq 9 high level\\)$"
         "ACPI: PM-Timer IO Port: 0x608$"
         "Using ACPI \\(MADT\\) for SMP configuration information$"
         "ACPI: HPET id: 0x[0-9a-f]+ base: 0xfed00000$"
         "Kernel panic - not syncing: No working init found."
  REJECT "Invalid BIOS MADT" "Error parsing" "conflicts with" "Unable to locate IOAPIC")

# "acpi=noirq": processors from the MADT, but the IO-APICs are left alone
# (by ACPI: the firmware's MP table then supplies them).
varno_qemu_test(NAME boot.madt_noirq APPEND "acpi=noirq loglevel=8" ALLOW panic
  EXPECT "Using ACPI for processor \\(LAPIC\\) configuration information$"
         "Kernel panic - not syncing: No working init found."
  REJECT "ACPI: IOAPIC \\(" "Using ACPI \\(MADT\\)")

# "noapic": the IO-APIC probe is skipped.
varno_qemu_test(NAME boot.madt_noapic APPEND "noapic loglevel=8" ALLOW panic
  EXPECT "ACPI: Skipping IOAPIC probe due to 'noapic' option.$"
         "Using ACPI for processor \\(LAPIC\\) configuration information$"
         "Kernel panic - not syncing: No working init found."
  REJECT "ACPI: IOAPIC \\(")

# A MADT upgrade with a wrong checksum is refused and the firmware's table is used.
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/madt_initrd.py
                ${CMAKE_CURRENT_BINARY_DIR}/madt_bad_checksum.cpio)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/madt_initrd.py
             ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py)
varno_qemu_test(NAME boot.madt_bad_checksum ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/madt_bad_checksum.cpio
  EXPECT "ACPI: ACPI OVERRIDE: Bad table checksum \\[kernel/firmware/acpi/apic.aml\\]$"
         "${VARNO_IOAPIC_LINE}"
         "Using ACPI \\(MADT\\) for SMP configuration information$"
         "Kernel panic - not syncing: No working init found."
  REJECT "0xfec10000" "Table Upgrade: override .APIC")
