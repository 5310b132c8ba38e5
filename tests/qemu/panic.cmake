# The end of the panic path, on the boot's own final panic ("No working init
# found"): "panic=" picks between restarting at once, after a countdown, or
# never. A restart ends the machine (QEMU runs with -no-reboot, status 0).
varno_qemu_test(NAME panic.restart_at_once APPEND "panic=-1" ALLOW panic STATUS 0 TIMEOUT 60
  EXPECT "Kernel panic - not syncing: No working init found"
  REJECT "Rebooting in" "end Kernel panic")

varno_qemu_test(NAME panic.countdown APPEND "panic=1" ALLOW panic STATUS 0 TIMEOUT 60
  EXPECT "Kernel panic - not syncing: No working init found"
         "Rebooting in 1 seconds\\.\\.$"
  REJECT "end Kernel panic")

varno_qemu_test(NAME panic.forever APPEND "panic=0" ALLOW panic TIMEOUT 60
  STOP_ON "---\\x5b end Kernel panic - not syncing: No working init found"
  EXPECT "---\\x5b end Kernel panic - not syncing: No working init found"
  REJECT "Rebooting in")

# The panic report says where the image runs against its link address.
varno_qemu_test(NAME panic.kernel_offset ALLOW panic TIMEOUT 60
  EXPECT "Kernel panic - not syncing: No working init found" "Kernel Offset: disabled$")
