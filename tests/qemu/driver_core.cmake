# The driver core on a bus of the test's own: probe order and failures,
# deferred probing in dependency order, bind/unbind through sysfs,
# asynchronous probing, notifier events, bus lists and interfaces, classes.
varno_qemu_test(NAME ktest.driver_core KTEST APPEND "ktest=driver_core")
varno_qemu_test(NAME ktest.driver_core_smp KTEST SMP 2 APPEND "ktest=driver_core")
