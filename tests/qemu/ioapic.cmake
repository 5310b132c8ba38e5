# IO-APICs on the running kernel. QEMU's firmware overrides ISA IRQ0 to GSI 2
# and leaves the 8259's ExtINT pin unprogrammed, so the timer check passes on
# its first try through pin 2 (in exact guest time, where no host stall can
# starve the check into its fall-backs).
varno_qemu_test(NAME ktest.ioapic APPEND "ktest=ioapic" KTEST ICOUNT
  EXPECT "\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"
  REJECT "MP-BIOS bug" "trying to set up timer" "ExtINT in hardware")
# "noapic": the IO-APIC stays out of service and the 8259 delivers the timer.
varno_qemu_test(NAME ktest.ioapic_noapic APPEND "ktest=ioapic,vector noapic" KTEST
  REJECT "\\.\\.TIMER:" "IO APIC #")
# "no_timer_check" skips the tick test: the first try is taken as working.
varno_qemu_test(NAME ktest.ioapic_no_timer_check APPEND "ktest=ioapic no_timer_check" KTEST
  EXPECT "\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"
  REJECT "trying to set up timer")
# The boot-time routing messages and the IO-APIC part of the controller dump.
# The timer's pin stays unmasked after the check: interrupt 0 keeps the
# "timer" handler that drives the legacy clock event device.
varno_qemu_test(NAME ktest.ioapic_dump APPEND "ktest=ioapic apic=debug loglevel=8" KTEST
  EXPECT "ENABLING IO-APIC IRQs" "init IO_APIC IRQs" " apic 0 pin 0 not connected"
         "IOAPIC\\[0\\]: Set routing entry \\(0-2 -> 0x30 -> IRQ 0 Mode:0 Active:0 Dest:[0-9]+\\)"
         "number of MP IRQ sources: [0-9]+\\." "testing the IO APIC\\.+"
         "IO APIC #0\\.\\.\\.\\.\\.\\." "\\.\\.\\.\\. IRQ redirection table:"
         " pin02, enabled , edge , high, V\\(30\\), IRR\\(0\\), S\\(0\\), (physical|logical ), D\\([0-9A-F][0-9A-F]\\), M\\([0-7]\\)"
         "IRQ to pin mappings:" "IRQ0 -> 0:2" "\\.{36} done\\.")

# Firmware that names the wrong pin for the timer (no IRQ0 override): the
# tries through pin 0 fail, and the local APIC's LINT0 as a fixed interrupt
# (virtual wire) carries the timer; the local APIC suite finds LINT0 so.
# Whether the timer ticked during the checks' waits is a question of time:
# counted instructions keep a loaded host from answering it.
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/ioapic_initrd.py
                ${CMAKE_CURRENT_BINARY_DIR}/ioapic_no_timer_override.cpio)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/ioapic_initrd.py ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py)
varno_qemu_test(NAME ktest.ioapic_timer_fallback APPEND "ktest=ioapic,apic" KTEST ICOUNT
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/ioapic_no_timer_override.cpio
  EXPECT "ACPI: Table Upgrade: override \\[APIC-BOCHS -BXPC    \\]"
         "\\.\\.TIMER: vector=0x30 apic1=0 pin1=0 apic2=-1 pin2=-1"
         "\\.\\.MP-BIOS bug: 8254 timer not connected to IO-APIC"
         "\\.\\.\\.trying to set up timer \\(IRQ0\\) through the 8259A \\.\\.\\."
         "\\.\\.\\.\\.\\. \\(found apic 0 pin 0\\) \\.\\.\\."
         "\\.\\.\\.\\.\\.\\.\\. failed\\."
         "\\.\\.\\.trying to set up timer as Virtual Wire IRQ\\.\\.\\."
         "\\.\\.\\.\\.\\. works\\.")
