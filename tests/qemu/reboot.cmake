# Orderly power-off and restart end the machine. A reset turns into QEMU's
# exit (-no-reboot); the power-off test makes a reset reboot the guest
# instead, so only a real power-off ends that run in time.
varno_qemu_test(NAME reboot.power_off APPEND "ktest=reboot_power_off" TIMEOUT 30 POWER_OFF
  QEMU_ARGS "-action reboot=reset"
  EXPECT "reboot test: notifier event 3$" "reboot: Power down$"
  REJECT "ktest: reboot_power_off.powers_off")

varno_qemu_test(NAME reboot.restart APPEND "ktest=reboot_restart" TIMEOUT 30 STATUS 0
  EXPECT "reboot test: notifier event 1$" "reboot: Restarting system$" "reboot: machine restart$"
  REJECT "ktest: reboot_restart.restarts")

# The BIOS restart (reboot=b): the kernel leaves long mode through the
# real-mode trampoline and jumps to the firmware's reset entry, which finds
# the CMOS shutdown status 0 and resets the machine. The firmware's debug
# port (0x402) is appended to the serial log: its resume lines show that the
# firmware got control, not a triple fault.
varno_qemu_test(NAME reboot.restart_bios APPEND "ktest=reboot_restart reboot=b" TIMEOUT 30 STATUS 0
  QEMU_ARGS "-chardev file,id=fw,path=${VARNO_TEST_LOGS}/reboot.restart_bios.log,append=on"
            "-device isa-debugcon,iobase=0x402,chardev=fw"
  EXPECT "reboot: machine restart$" "^In resume \\(status=0\\)$"
  REJECT "ktest: reboot_restart.restarts")
