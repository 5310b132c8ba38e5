# kexec: the test image carried in a newc archive (the initial RAM disk) as
# "kexec/kernimg"; the suites load it and boot into it.
set(VARNO_KEXEC_CPIO ${CMAKE_CURRENT_BINARY_DIR}/kexec-kernimg.cpio)
add_custom_command(OUTPUT ${VARNO_KEXEC_CPIO}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/kexec-root/kexec
  COMMAND ${CMAKE_COMMAND} -E copy ${VARNO_TEST_KERNIMG} ${CMAKE_CURRENT_BINARY_DIR}/kexec-root/kexec/kernimg
  COMMAND sh -c "cd ${CMAKE_CURRENT_BINARY_DIR}/kexec-root && printf 'kexec\\nkexec/kernimg\\n' | cpio --quiet -o -H newc > ${VARNO_KEXEC_CPIO}"
  DEPENDS ${VARNO_TEST_KERNIMG} kernimg_test VERBATIM)
add_custom_target(kexec_cpio ALL DEPENDS ${VARNO_KEXEC_CPIO})

# The checks that need no reboot (with a range of legacy persistent memory),
# and the file loader's errors and a load.
varno_qemu_test(NAME kexec KTEST APPEND "ktest=kexec memmap=16M!400M" MEM 512M)
varno_qemu_test(NAME kexec_file KTEST APPEND "ktest=kexec_file" MEM 512M INITRD ${VARNO_KEXEC_CPIO})

# The crash reservation: its protection while a crash image is loaded, the
# image's ELF core headers, the register notes, the crash entry, shrinking.
# The crash image is the test image itself, whose memory size (init_size,
# ~62 MiB) no longer leaves room for the other segments in 64 MiB: 96 MiB,
# as the crash boots below reserve.
varno_qemu_test(NAME kexec_crash_mem KTEST SMP 2 MEM 512M INITRD ${VARNO_KEXEC_CPIO}
  APPEND "ktest=kexec_crash_mem crashkernel=96M")

# "crashkernel=...,high" on a machine with memory above 4 GiB: the main part
# goes high and a low part of 256 MiB is added below 4 GiB.
varno_qemu_test(NAME kexec_crash_high KTEST MEM 5G APPEND "ktest=kexec crashkernel=256M,high"
  EXPECT "Reserving 256MB of low memory at [0-9]+MB for crashkernel \\(System low RAM: [0-9]+MB\\)"
         "Reserving 256MB of memory at ([5-9][0-9]{3}|[0-9]{5,})MB for crashkernel")

# Every boot into a second kernel below may warn once from the local APIC
# set-up, by design: a local timer interrupt (vector 0xef) that fires after
# the first kernel turned interrupts off and before it masked the timer
# (the panic report of a crash spans many ticks) stays in the IRR of the
# APIC it then software-disables. The second kernel's set-up drains pending
# interrupts before it enables its APIC; an IRR bit cannot reach the
# processor while the APIC is off and interrupts are disabled, so the drain
# runs out its budget of about a second and reports it, and start-up goes
# on. Only that warning is allowed; every other one still fails the test.
set(VARNO_KEXEC_OTHER_WARNING "WARNING: CPU: [0-9]+ PID: [0-9]+ at (?!arch/x86/kernel/apic/apic[.]cpp:)")

# kexec_file_load of kernimg, then a reboot into it: the second kernel runs
# its own suite, named on the command line it was given.
varno_qemu_test(NAME kexec_reboot MEM 512M INITRD ${VARNO_KEXEC_CPIO} APPEND "ktest=kexec_reboot" TIMEOUT 240
  ALLOW warning
  EXPECT "kexec_core: Starting new kernel$"
         "Command line: earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_second kexec_marker=second-boot"
         "kexec test: second kernel up, command line: .*kexec_marker=second-boot"
         "ktest: kexec_second.kexec_second_boot PASS"
         "ktest: summary passed=1 failed=0"
  REJECT "FAIL" "${VARNO_KEXEC_OTHER_WARNING}")

# The same on two processors: the other one is stopped with an NMI and saves
# its registers first.
varno_qemu_test(NAME kexec_crash_smp SMP 2 MEM 512M INITRD ${VARNO_KEXEC_CPIO}
  APPEND "ktest=kexec_crash crashkernel=96M" TIMEOUT 240 ALLOW panic warning
  EXPECT "ktest: suite kexec_crash \\(1 cases\\)"
         "Command line: elfcorehdr=0x[0-9a-f]+ earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_crash_second"
         "kexec test: found the VMCOREINFO note of the crashed kernel"
         "ktest: summary passed=2 failed=0"
  REJECT "FAIL" "${VARNO_KEXEC_OTHER_WARNING}")

# kexec_load of kernimg by a user program (with its error cases first), then
# the reboot call's kexec command.
varno_qemu_test(NAME kexec_load_reboot MEM 512M INITRD ${VARNO_KEXEC_CPIO} APPEND "ktest=kexec_load_reboot"
  TIMEOUT 240 ALLOW warning
  EXPECT "kexec_load: errors as expected"
         "kexec_load: loaded$"
         "kexec_core: Starting new kernel$"
         "Command line: earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_second kexec_marker=second-boot"
         "ktest: kexec_second.kexec_second_boot PASS"
         "ktest: summary passed=1 failed=0"
  REJECT "FAIL" "${VARNO_KEXEC_OTHER_WARNING}")

# A crash kernel in "crashkernel=" memory takes over after a deliberate panic
# and finds the crashed kernel's VMCOREINFO note through "elfcorehdr=".
varno_qemu_test(NAME kexec_crash MEM 512M INITRD ${VARNO_KEXEC_CPIO} APPEND "ktest=kexec_crash crashkernel=96M"
  TIMEOUT 240 ALLOW panic warning
  EXPECT "Reserving 96MB of memory at [0-9]+MB for crashkernel"
         "ktest: suite kexec_crash \\(1 cases\\)"
         "Command line: elfcorehdr=0x[0-9a-f]+ earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_crash_second"
         "kexec test: found the VMCOREINFO note of the crashed kernel"
         "ktest: kexec_crash_second.kexec_crash_second_boot PASS"
         "ktest: kexec_crash_second.kexec_crash_second_vmcore PASS"
         "ktest: summary passed=2 failed=0"
  REJECT "FAIL" "${VARNO_KEXEC_OTHER_WARNING}")
