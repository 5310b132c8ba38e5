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
