# Thermal throttling events and AMD threshold blocks (made up on bank 0's MISC register, which QEMU
# keeps as plain storage; QEMU has neither thermal sensors nor threshold blocks), and the thermal,
# threshold and deferred-error vectors sent as IPIs.
foreach(n 1 4)
  varno_qemu_test(NAME ktest.therm_throt.smp${n} SMP ${n} APPEND "ktest=therm_throt,mce_amd" KTEST)
endforeach()
# A threshold tree whose second bank cannot be made (its name is taken, which warns): the first
# bank's directory goes too.
varno_qemu_test(NAME ktest.mce_amd_warn APPEND "ktest=mce_amd_warn" KTEST ALLOW warning)
