# Device objects: placement under /sys/devices with parents and class glue
# directories, release, names, rename and move, the uevent, dev and online
# files, class devices by number, attribute helpers, device messages with
# their dictionary, and the event layer (action names, sequence numbers).
varno_qemu_test(NAME ktest.device_core KTEST APPEND "ktest=device_core")
# A full event environment is refused with a warning; so is a device without
# any release callback, and the glue directory a failed move cannot make.
varno_qemu_test(NAME ktest.device_core_warn KTEST APPEND "ktest=device_core_warn" ALLOW warning
  EXPECT "add_uevent_var: too many keys" "add_uevent_var: buffer size too small"
         "Device 'ktdc_norelease' does not have a release\\(\\) function")
