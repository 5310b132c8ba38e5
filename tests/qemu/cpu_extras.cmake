# Processor extras at start-up on three emulated processors: the Spectre
# variant 2 mitigation chosen per vendor and its boot options, and the delay
# calibration with its "lpj=" option. Each also runs the in-kernel suite.
set(_done "Kernel panic - not syncing: No working init found.")

# Haswell: Intel with SMEP, so the return stack buffer is not refilled.
varno_qemu_test(NAME cpu_extras.haswell ALLOW panic QEMU_ARGS "-cpu Haswell"
  EXPECT "Spectre V2 : Mitigation: Full generic retpoline"
         "Calibrating delay loop \\(skipped\\), value calculated using timer frequency.. [0-9]+\\.[0-9][0-9] BogoMIPS \\(lpj=[0-9]+\\)"
         "${_done}"
  REJECT "Spectre V2 : Filling RSB" "Spectre V2 : .*AMD" "selected on command line")
varno_qemu_test(NAME ktest.cpu_extras.haswell APPEND "ktest=cpu_extras" KTEST QEMU_ARGS "-cpu Haswell")

# EPYC: AMD, so the AMD retpoline unless LFENCE is found not to serialise;
# the emulators here do not keep the decode-configuration bit that makes it
# so, and the generic retpoline follows (the suite checks the pairing).
varno_qemu_test(NAME cpu_extras.epyc ALLOW panic QEMU_ARGS "-cpu EPYC"
  EXPECT "Spectre V2 : (LFENCE not serializing. Switching to generic retpoline|Mitigation: Full AMD retpoline)"
         "Spectre V2 : Mitigation: Full (AMD|generic) retpoline" "${_done}"
  REJECT "Spectre V2 : Filling RSB" "selected on command line")
varno_qemu_test(NAME ktest.cpu_extras.epyc APPEND "ktest=cpu_extras" KTEST QEMU_ARGS "-cpu EPYC")

varno_qemu_test(NAME ktest.cpu_extras.max APPEND "ktest=cpu_extras" KTEST QEMU_ARGS "-cpu max")

# The options act: off, the flag, an unknown value, the AMD choice on Intel, generic on AMD.
varno_qemu_test(NAME cpu_extras.v2_off ALLOW panic QEMU_ARGS "-cpu Haswell" APPEND "spectre_v2=off"
  EXPECT "Spectre V2 : off selected on command line." "${_done}"
  REJECT "Spectre V2 : Mitigation")
varno_qemu_test(NAME cpu_extras.nospectre_v2 ALLOW panic QEMU_ARGS "-cpu EPYC"
  APPEND "nospectre_v2 ktest=cpu_extras" KTEST
  REJECT "Spectre V2")
varno_qemu_test(NAME cpu_extras.v2_unknown ALLOW panic QEMU_ARGS "-cpu Haswell" APPEND "spectre_v2=offx"
  EXPECT "Spectre V2 : unknown option \\(offx\\). Switching to AUTO select"
         "Spectre V2 : Mitigation: Full generic retpoline" "${_done}")
varno_qemu_test(NAME cpu_extras.v2_amd_on_intel ALLOW panic QEMU_ARGS "-cpu Haswell"
  APPEND "spectre_v2=retpoline,amd"
  EXPECT "Spectre V2 : retpoline,amd selected but CPU is not AMD. Switching to AUTO select"
         "Spectre V2 : Mitigation: Full generic retpoline" "${_done}")
varno_qemu_test(NAME cpu_extras.v2_generic_on_amd QEMU_ARGS "-cpu EPYC"
  APPEND "spectre_v2=retpoline,generic ktest=cpu_extras" KTEST
  EXPECT "Spectre V2 : retpoline,generic selected on command line."
         "Spectre V2 : Mitigation: Full generic retpoline")

# A preset loop count is taken as given.
varno_qemu_test(NAME cpu_extras.lpj ALLOW panic APPEND "lpj=4000000"
  EXPECT "Calibrating delay loop \\(skipped\\) preset value.. 2000.00 BogoMIPS \\(lpj=4000000\\)"
         "${_done}")
