# The firmware tables in /sys/firmware/acpi/tables hold whole, checksummed
# tables (tests/user/acpi_tables.c), and busybox's poweroff ends the machine
# through ACPI soft-off: QEMU must exit by itself with status 0, on q35 and
# on pc, with 1 and 4 processors. (A late kernel message such as the TSC's
# refined calibration may follow a line on the console before its newline.)
varno_e2e_image(NAME acpi_poweroff INIT init/acpi-poweroff.sh PROGRAMS acpi_tables)
foreach(shape "q35;1" "pc;4")
  list(GET shape 0 machine)
  list(GET shape 1 smp)
  add_test(NAME e2e.acpi_poweroff_${machine}_smp${smp}
    COMMAND ${VARNO_PYTHON} ${VARNO_QEMU_RUN} --kernel ${CMAKE_BINARY_DIR}/kernimg
      --initrd ${VARNO_E2E_DIR}/acpi_poweroff.img --smp ${smp} --timeout 180
      --append "${VARNO_E2E_APPEND}" --qemu-arg=-M --qemu-arg=${machine}
      --log ${VARNO_TEST_LOGS}/e2e.acpi_poweroff_${machine}_smp${smp}.log
      --expect-power-off
      --expect "^E2E: acpi table file DSDT$" --expect "^E2E: acpi table file FACP$"
      --expect "^E2E: acpi pm_profile [0-9]+$"
      --expect "^acpi_tables: DSDT [0-9]+ bytes, sum 0$"
      --expect "^E2E: acpi tables ok"
      --expect "^E2E: ioport [0-9a-f]+-[0-9a-f]+ : ACPI PM1a_EVT_BLK$"
      --expect "^E2E: ioport [0-9a-f]+-[0-9a-f]+ : ACPI PM1a_CNT_BLK$"
      --expect "^E2E: ioport [0-9a-f]+-[0-9a-f]+ : ACPI PM_TMR$"
      --expect "^E2E: ioport [0-9a-f]+-[0-9a-f]+ : ACPI GPE0_BLK$" --expect "^E2E: acpi powering off$"
      --expect "reboot: Power down$"
      --reject "E2E FAIL" --reject "acpi_tables: FAIL")
  set_tests_properties(e2e.acpi_poweroff_${machine}_smp${smp} PROPERTIES TIMEOUT 240 LABELS "qemu;e2e")
endforeach()
