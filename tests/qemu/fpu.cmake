# FPU state and the sleeping primitives on the running kernel. The default
# processor model offers XSAVE with MPX and protection keys but no AVX;
# Haswell adds AVX (the YMM halves are checked too); "noxsave" falls back to
# the 512-byte legacy image; "eagerfpu=off" switches lazily through the
# device-not-available trap and gives up the eager-only components.
varno_qemu_test(NAME ktest.fpu_wait APPEND "ktest=fpu,wait" KTEST
  EXPECT "x86/fpu: Using 'eager' FPU context switches.")
varno_qemu_test(NAME ktest.fpu_haswell APPEND "ktest=fpu" KTEST QEMU_ARGS "-cpu Haswell"
  EXPECT "x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'"
         "x86/fpu: Enabled xstate features 0x[0-9a-f]+, context size is [0-9]+ bytes, using 'standard' format.")
varno_qemu_test(NAME ktest.fpu_noxsave APPEND "ktest=fpu noxsave" KTEST QEMU_ARGS "-cpu Haswell"
  EXPECT "x86/fpu: Legacy x87 FPU detected."
  REJECT "Supporting XSAVE feature")
varno_qemu_test(NAME ktest.fpu_lazy APPEND "ktest=fpu eagerfpu=off" KTEST
  EXPECT "x86/fpu: Using 'lazy' FPU context switches."
         "x86/fpu: eagerfpu switching disabled, disabling the following xstate features: 0x218.")
# complete_all() with more than two waiters warns by design.
varno_qemu_test(NAME ktest.wait_warn APPEND "ktest=wait_warn" KTEST
  EXPECT "complete_all\\(\\) with 3 waiters" ALLOW warning)
