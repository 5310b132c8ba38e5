# Task inspection and device-managed pools in the kernel build; interrupt
# polling moving a dead processor's work, on two processors.
varno_qemu_test(NAME ktest.kernel_build.taskinfo SMP 2 APPEND "ktest=taskinfo" KTEST)
varno_qemu_test(NAME ktest.kernel_build.genalloc_devm APPEND "ktest=genalloc_devm" KTEST)
varno_qemu_test(NAME ktest.kernel_build.irq_poll_hotplug SMP 2 TIMEOUT 240
  APPEND "ktest=irq_poll_hotplug" KTEST)
