# Patching on the boot processor: crafted alternative and paravirtual sites,
# then text_poke and the lock prefixes after the image is write-protected.
varno_qemu_test(NAME ktest.alternative APPEND "ktest=alternative,paravirt,text_poke" KTEST
  EXPECT "Booting paravirtualized kernel on bare hardware")
# QEMU's default processor (AMD family 6) takes the K8 NOPs; every patch step is reported.
varno_qemu_test(NAME ktest.alternative_debug
  APPEND "ktest=alternative debug-alternative loglevel=8" KTEST
  EXPECT "apply_alternatives: alt table [0-9a-f]+ -> [0-9a-f]+"
         "apply_alternatives: feat: 3\\*32\\+21, old: \\([0-9a-f]+, len: 5\\), repl: \\([0-9a-f]+, len: 5\\), pad: 0"
         "[0-9a-f]+: final_insn: (eb|e9) "
         "[0-9a-f]+: .0:5. optimized NOPs: 66 66 90 66 90$")
# An Intel family 6 processor (the long NOP table), lock prefixes kept.
varno_qemu_test(NAME ktest.alternative_intel
  APPEND "ktest=alternative,paravirt,text_poke noreplace-smp debug-alternative loglevel=8"
  KTEST QEMU_ARGS "-cpu Haswell"
  EXPECT "[0-9a-f]+: .0:5. optimized NOPs: 0f 1f 44 00 00$"
  REJECT "alternatives_smp_module_add")
# One processor present, a second possible: the lock prefixes switch to the
# uniprocessor form with their ranges recorded, kprobes stay off them and a
# range leaves the list only under text_mutex.
varno_qemu_test(NAME ktest.text_poke_possible2 APPEND "possible_cpus=2 ktest=text_poke" KTEST)
