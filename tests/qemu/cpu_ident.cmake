# Processor identification on three emulated processors: the vendor, family
# and model line, the TLB sizes, and the in-kernel suite that checks the
# record against CPUID; then the options that hide features.
set(_done "Kernel panic - not syncing: No working init found.")

varno_qemu_test(NAME cpu_ident.haswell ALLOW panic QEMU_ARGS "-cpu Haswell"
  APPEND "ktest=cpu_ident" KTEST
  EXPECT "CPU0: Intel Core Processor \\(Haswell.*\\) \\(family: 0x6, model: 0x3c, stepping: 0x[0-9a-f]+\\)"
         "Last level iTLB entries: 4KB [0-9]+, 2MB [0-9]+, 4MB [0-9]+"
         "Last level dTLB entries: 4KB [0-9]+, 2MB [0-9]+, 4MB [0-9]+, 1GB [0-9]+"
  REJECT "vendor_id .* unknown")
varno_qemu_test(NAME cpu_ident.epyc ALLOW panic QEMU_ARGS "-cpu EPYC"
  APPEND "ktest=cpu_ident" KTEST
  EXPECT "CPU0: AMD EPYC Processor.* \\(family: 0x17, model: 0x1, stepping: 0x[0-9a-f]+\\)"
         "Last level dTLB entries: 4KB [0-9]+, 2MB [0-9]+, 4MB [0-9]+, 1GB [0-9]+"
  REJECT "vendor_id .* unknown")
varno_qemu_test(NAME cpu_ident.max ALLOW panic QEMU_ARGS "-cpu max"
  APPEND "ktest=cpu_ident" KTEST
  EXPECT "CPU0: .* \\(family: 0x[0-9a-f]+, model: 0x[0-9a-f]+, stepping: 0x[0-9a-f]+\\)"
  REJECT "vendor_id .* unknown")

# The options reach the record, the override sets and CR4 (the suite checks
# them against the command line).
varno_qemu_test(NAME cpu_ident.nosmap_nosmep QEMU_ARGS "-cpu max"
  APPEND "nosmap nosmep ktest=cpu_ident" KTEST)
varno_qemu_test(NAME cpu_ident.clearcpuid QEMU_ARGS "-cpu Haswell"
  APPEND "clearcpuid=293 noinvpcid nopku ktest=cpu_ident" KTEST
  EXPECT "x86: 'nopku' specified, disabling Memory Protection Keys")
