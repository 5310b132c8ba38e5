# The driver core on a bus of the test's own: probe order and failures,
# deferred probing in dependency order, bind/unbind through sysfs,
# asynchronous probing, notifier events, bus lists and interfaces, classes,
# and binders racing with deletion, unbinding, unregistration and the
# platform override (the two-processor boot meets the override race).
# A failing probe is reported at warning level; a rejecting one (-ENODEV)
# only at debug level.
varno_qemu_test(NAME ktest.driver_core KTEST APPEND "ktest=driver_core"
  EXPECT "kt_fails: probe of kt_order0 failed with error -12"
  REJECT "kt_rejects: probe of")
varno_qemu_test(NAME ktest.driver_core_smp KTEST SMP 2 APPEND "ktest=driver_core")
