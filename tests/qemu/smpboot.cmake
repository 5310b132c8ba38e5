# Secondary processors: each one announced and started through the trampoline,
# the total counted, on 1, 2, 4 and 8 processors.
foreach(smp 1 2 4 8)
  set(_expect "")
  if(smp GREATER 1)
    math(EXPR _last "${smp} - 1")
    set(_expect "x86: Booting SMP configuration:" "\\.\\.\\.\\. node +#0, CPUs: ")
    # Each processor's number is appended to the node line (messages of the
    # starting processors may split it).
    foreach(c RANGE 1 ${_last})
      list(APPEND _expect " +#${c}([^0-9]|$)")
    endforeach()
  endif()
  varno_qemu_test(NAME smpboot.smp${smp} SMP ${smp} TIMEOUT 240 ALLOW panic
    APPEND "cpu_init_udelay=10000"
    EXPECT "smpboot: Allowing ${smp} CPUs, 0 hotplug CPUs"
           ${_expect}
           "x86: Booted up 1 node, ${smp} CPUs"
           "smpboot: Total of ${smp} processors activated \\([0-9]+\\.[0-9]{2} BogoMIPS\\)"
           "Kernel panic - not syncing: No working init found.")
endforeach()

# More possible processors than the firmware lists: the rest are hotplug slots.
varno_qemu_test(NAME smpboot.possible_cpus SMP 2 ALLOW panic APPEND "possible_cpus=4"
  EXPECT "smpboot: Allowing 4 CPUs, 2 hotplug CPUs"
         "setup_percpu: NR_CPUS:512 nr_cpumask_bits:512 nr_cpu_ids:4"
         "smpboot: Total of 2 processors activated")
varno_qemu_test(NAME smpboot.possible_cpus_clamped SMP 1 ALLOW panic APPEND "possible_cpus=600"
  EXPECT "smpboot: 600 Processors exceeds NR_CPUS limit of 512"
         "smpboot: Allowing 512 CPUs, 511 hotplug CPUs")

# The in-kernel suites on four processors.
varno_qemu_test(NAME ktest.smpboot SMP 4 TIMEOUT 240 APPEND "ktest=smpboot" KTEST)
varno_qemu_test(NAME ktest.smpboot_hotplug SMP 4 TIMEOUT 240 APPEND "ktest=smpboot_hotplug" KTEST)

# Platform defaults and processor devices; CPU 0 stays in service unless an
# Intel processor is asked to offer it.
varno_qemu_test(NAME ktest.x86_platform SMP 2 APPEND "ktest=x86_platform" KTEST)
varno_qemu_test(NAME ktest.x86_platform.cpu0_hotplug SMP 2 APPEND "ktest=x86_platform cpu0_hotplug" KTEST)
# A reschedule for a possible but offline processor: one warning, no interrupt.
varno_qemu_test(NAME ktest.smpboot_warn SMP 1 APPEND "ktest=smpboot_warn possible_cpus=2" KTEST
  ALLOW warning EXPECT "sched: Unexpected reschedule of offline CPU#1!")

# Start-up failures: a processor the firmware does not list (possible_cpus=3 on
# two) and one that never answers (kept offline by maxcpus=1, then woken by a
# sender that delivers nothing).
varno_qemu_test(NAME ktest.smpboot_fail SMP 2 TIMEOUT 120
  APPEND "ktest=smpboot_fail possible_cpus=3 maxcpus=1" KTEST
  EXPECT "smpboot: native_cpu_up: bad cpu 2"
         "smpboot: do_boot_cpu failed\\(-1\\) to wakeup CPU#1")
