# The MP configuration table. QEMU's firmware (SeaBIOS) puts one in the BIOS
# area: with "acpi=off" it is the source of processors, buses, the IO-APIC
# and the interrupt routes.
varno_qemu_test(NAME boot.mptable APPEND "acpi=off apic=verbose" ALLOW panic ICOUNT
  EXPECT "found SMP MP-table at \\[mem 0x000f[0-9a-f]+-0x000f[0-9a-f]+\\] mapped at"
         "Intel MultiProcessor Specification v1.4$"
         "MPTABLE: OEM ID: BOCHSCPU$"
         "MPTABLE: APIC at: 0xFEE00000$"
         "Processor #0 \\(Bootup-CPU\\)$"
         "Bus #0 is PCI   $"
         "Bus #1 is ISA   $"
         "IOAPIC\\[0\\]: apic_id 0, version [0-9]+, address 0xfec00000, GSI 0-23$"
         "Int: type 0, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC INT 02$"
         "Lint: type 1, pol 0, trig 0, bus 01, IRQ 00, APIC ID ff, APIC LINT 01$"
         "Processors: 1$"
         "Kernel panic - not syncing: No working init found."
  REJECT "MPTABLE: (bad|checksum|null|no processors)" "(^|[^-])BIOS bug" "Your mptable is wrong")
# These boots keep exact guest time: a starved host cannot make the route
# the table gives the timer look dead.

# With ACPI the MADT supplies processors and IO-APICs: the table is found
# (and its memory kept) but not read.
varno_qemu_test(NAME boot.mptable_acpi ALLOW panic
  EXPECT "found SMP MP-table at \\[mem 0x000f[0-9a-f]+-0x000f[0-9a-f]+\\]"
         "Using ACPI \\(MADT\\) for SMP configuration information$"
         "Kernel panic - not syncing: No working init found."
  REJECT "Intel MultiProcessor Specification" "MPTABLE:")

# A pointer in the last KiB of base memory (placed by QEMU's loader device,
# found before the firmware's) names a table with a wrong checksum: the table
# is refused and nothing of it registered.
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mptable_blob.py
                ${CMAKE_CURRENT_BINARY_DIR}/mptable_bad_checksum.bin)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mptable_blob.py)
varno_qemu_test(NAME boot.mptable_bad_checksum APPEND "acpi=off" ALLOW panic ICOUNT
  QEMU_ARGS "-device loader,file=${CMAKE_CURRENT_BINARY_DIR}/mptable_bad_checksum.bin,addr=0x9ff80,force-raw=on"
  EXPECT "found SMP MP-table at \\[mem 0x0009ffe0-0x0009ffef\\]"
         "Intel MultiProcessor Specification v1.4$"
         "MPTABLE: checksum error!$"
         "BIOS bug, MP table errors detected!...$"
         "... disabling SMP support. \\(tell your hw vendor\\)$"
         "Kernel panic - not syncing: No working init found."
  REJECT "MPTABLE: OEM ID" "Processor #" "IOAPIC\\[0\\]" "Processors:")

# "update_mptable": QEMU's table lies in the write-protected BIOS area, so the
# in-place rewrite is refused and nothing is written.
varno_qemu_test(NAME boot.mptable_update_readonly APPEND "update_mptable" ALLOW panic
  EXPECT "mpf: f[0-9a-f]+$"
         "physptr: f[0-9a-f]+$"
         "mpc is readonly, please try alloc_mptable instead$"
         "Kernel panic - not syncing: No working init found."
  REJECT "use in-position replacing" "physptr new" "No spare slots")

# "alloc_mptable=8k": the table is copied into a reserved area; the pointer
# in ROM keeps its old address, so a copy of it goes to 0x3f0.
varno_qemu_test(NAME boot.mptable_update_alloc APPEND "alloc_mptable=8k" ALLOW panic
  EXPECT "e820: update e820_saved for early_reserve_e820$"
         "mpf: f[0-9a-f]+$"
         "mpf new: 3f0$"
         "physptr new: [0-9a-f]+$"
         "mpc_length [0-9a-f]+$"
         "Kernel panic - not syncing: No working init found."
  REJECT "mpc is readonly" "No spare slots" "please use alloc_mptable")
