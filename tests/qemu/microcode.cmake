# Early microcode from a crafted initial RAM disk. The emulated processors are
# named models without the hypervisor bit, so the loader is enabled.
set(_ucode_gen ${CMAKE_CURRENT_SOURCE_DIR}/microcode_initrd.py)
foreach(_kind intel_bad amd_chipset amd_bad intel_apply amd_apply)
  execute_process(COMMAND ${VARNO_PYTHON} ${_ucode_gen} ${_kind}
                  ${CMAKE_CURRENT_BINARY_DIR}/microcode_${_kind}.cpio)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ucode_gen})

# A malformed Intel file is passed over silently and start-up goes on.
varno_qemu_test(NAME microcode.intel_bad_file ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_intel_bad.cpio
  QEMU_ARGS "-cpu Haswell,-hypervisor"
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "microcode: microcode updated early")

# The container that lists this processor becomes the patch cache at the "fs"
# level: the chipset-specific patch is reported and skipped.
varno_qemu_test(NAME microcode.amd_container ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_amd_chipset.cpio
  QEMU_ARGS "-cpu EPYC,-hypervisor"
  EXPECT "microcode: Patch-ID 0x01000010: chipset-specific code unsupported."
         "Kernel panic - not syncing: No working init")

# A file with a wrong magic is ignored; under a hypervisor nothing is looked at.
varno_qemu_test(NAME microcode.amd_bad_magic ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_amd_bad.cpio
  QEMU_ARGS "-cpu EPYC,-hypervisor"
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "microcode: (?!CPU0: patch_level=0x[0-9a-f]+$|Microcode Update Driver: )")
varno_qemu_test(NAME microcode.hypervisor ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_amd_chipset.cpio
  QEMU_ARGS "-cpu EPYC"
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "microcode:")

# Updates newer than the running level are handed to the update registers; the emulated
# processor keeps its level, which the loader takes as a refusal, silently.
varno_qemu_test(NAME microcode.intel_apply ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_intel_apply.cpio
  QEMU_ARGS "-cpu Haswell,-hypervisor"
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "microcode: microcode updated early")
varno_qemu_test(NAME microcode.amd_apply ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/microcode_amd_apply.cpio
  QEMU_ARGS "-cpu EPYC,-hypervisor"
  EXPECT "Kernel panic - not syncing: No working init"
  REJECT "microcode: Patch-ID")

# The late driver: sysfs files, update files through the firmware loader, the
# per-CPU calls each on its own processor, refusals, hotplug and resume. The
# final suite repeats the hotplug case once start-up is over, when a processor
# seen for the first time asks for its file.
varno_qemu_test(NAME ktest.microcode_late QEMU_ARGS "-cpu Haswell,-hypervisor" TIMEOUT 240
  APPEND "ktest=microcode_late,microcode_late_running" KTEST)
varno_qemu_test(NAME ktest.microcode_late_smp4 SMP 4 QEMU_ARGS "-cpu Haswell,-hypervisor" TIMEOUT 240
  APPEND "ktest=microcode_late,microcode_late_running" KTEST)
