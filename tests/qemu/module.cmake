# The module loader with the test modules of tests/modules: loading, linking
# against another module, refusals with their messages, unloading, memory
# protections; the x86-64 relocations; whole-file reads.
varno_qemu_test(NAME ktest.module_load APPEND "ktest=module_load" KTEST ALONE TIMEOUT 180
  EXPECT "ktmod_bad_crc: disagrees about version of symbol ktmod_export_add$"
         "ktmod_bad_crc: Unknown symbol ktmod_export_add \\(err -22\\)$"
         "ktmod_unknown: Unknown symbol ktmod_nobody_exports_this \\(err -2\\)$"
         "ktmod_bad_layout: disagrees about version of symbol module_layout$"
         "ktmod_vermagic: version magic '[^ ]+ SMP mod_unload modversions ' should be '[^ ]+ SMP preempt mod_unload modversions '$"
         "module: overflow in relocation type 10 val ffffffff8[0-9a-f]+$"
         "module: `ktmod_bad_reloc' likely not compiled with -mcmodel=kernel$"
         "Module len [0-9]+ truncated$"
         "ktmod_use: Unknown symbol ktmod_export_add \\(err -2\\)$"
         "ktmod_dup: exports duplicate symbol ktmod_export_add \\(owned by ktmod_export\\)$"
         "ktmod_export: bad vermagic: kernel tainted\\.$"
         "Spectre V2 : System may be vulnerable to spectre v2$"
         "ktmod_noretpoline: loading module not compiled with retpoline compiler\\.$"
         "module_calls: passed$")
varno_qemu_test(NAME ktest.module_load_smp4 SMP 4 APPEND "ktest=module_load" KTEST ALONE TIMEOUT 180)
varno_qemu_test(NAME ktest.module_arch APPEND "ktest=module_arch" KTEST
  EXPECT "module: ktest_reloc: Unknown rela relocation: 4$")
varno_qemu_test(NAME ktest.kernel_read_file APPEND "ktest=kernel_read_file" KTEST)
varno_qemu_test(NAME ktest.module_blacklist APPEND "ktest=module_blacklist module_blacklist=ktmod_expor,ktmod_use,x" KTEST ALONE)
varno_qemu_test(NAME ktest.module_disabled APPEND "ktest=module_disabled nomodule" KTEST ALONE)
# The 6174 module on the framework stand-ins: attach, detach, digital I/O.
varno_qemu_test(NAME ktest.mod_6174 APPEND "ktest=mod_6174" KTEST
  EXPECT "ktest6174: I/O port conflict \\(0x300,4\\)$" "no devices specified$")
# The dummy module's load failing midway (a refused interface) leaves nothing.
varno_qemu_test(NAME ktest.mod_dummy APPEND "ktest=mod_dummy" KTEST)
