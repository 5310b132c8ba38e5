# The kernel symbol table: symbol strings, lookups and the symbol listing.
varno_qemu_test(NAME ktest.kernel_build.kallsyms APPEND "ktest=kallsyms" KTEST)

# A deliberate warning: its report names the warning function, and its back
# trace the function that called it, as "name+0xoffset/0xsize".
varno_qemu_test(NAME kallsyms.warn_trace APPEND "ktest=kallsyms_warn" KTEST ALLOW warning TIMEOUT 60
  EXPECT "WARNING: CPU: [0-9]+ PID: [0-9]+ at tests/kernel/kallsyms_ktest.cpp:[0-9]+ ktest_ksym_warn_inner\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "ktest: kallsyms_warn: deliberate warning$"
         "Call Trace:$[\\s\\S]* \\[<[0-9a-f]{16}>\\] (\\? )?ktest_ksym_warn_outer\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "ktest: kallsyms_warn.warning_back_trace PASS")

# Module symbols and the module listing over hand-made module records; the
# report line lists the formed ones newest first with their flags.
varno_qemu_test(NAME ktest.kernel_build.kallsyms_module APPEND "ktest=kallsyms_module" KTEST)
varno_qemu_test(NAME ktest.kernel_build.module_listing APPEND "ktest=module_listing" KTEST
  EXPECT "Modules linked in: ktest_fake_c\\(O-\\) ktest_fake_b\\(\\+\\) ktest_fake_a\\(O\\)( [^ ]+)* \\[last unloaded: ktest_gone\\]$")

# Initcalls are named through the symbol table: the debug trace prints
# "name+0x0/0xsize", and "initcall_blacklist=" skips the one named.
varno_qemu_test(NAME kallsyms.initcall_names APPEND "debug initcall_debug initcall_blacklist=sbf_init"
  ALLOW panic TIMEOUT 60
  EXPECT "calling  prandom_init\\+0x0/0x[0-9a-f]+ @ 1$"
         "initcall prandom_init\\+0x0/0x[0-9a-f]+ returned 0 after [0-9]+ usecs"
  REJECT "calling  sbf_init")
