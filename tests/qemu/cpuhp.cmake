# Processor hotplug, cross-processor calls and stop-machine: the single-processor
# paths on one processor, the full set (calls everywhere, stop-machine holding every
# processor, taking processors down and back) on four.
varno_qemu_test(NAME ktest.cpuhp APPEND "ktest=cpuhp,smp_call,stop_machine,cpu_hotplug" KTEST)
varno_qemu_test(NAME ktest.cpuhp_smp4 SMP 4 TIMEOUT 240
  APPEND "ktest=cpuhp,smp_call,stop_machine,cpu_hotplug" KTEST)
# The dynamic states run out: the refusal warns, so alone with warnings allowed.
varno_qemu_test(NAME ktest.cpuhp_warn APPEND "ktest=cpuhp_warn" KTEST ALLOW warning
  EXPECT "No more dynamic states available for CPU hotplug")
# A startup failing in a bring-up's online section: the processor is taken
# back down and comes up again once the state is gone. Alone: in a shared boot
# a later suite's timed sleep once hung after it.
varno_qemu_test(NAME ktest.cpuhp_rollback SMP 4 APPEND "ktest=cpu_hotplug_rollback" KTEST ALONE)
# Processors held back at boot by "maxcpus=" are present and come up on request.
varno_qemu_test(NAME ktest.cpuhp_maxcpus SMP 4 TIMEOUT 240 APPEND "maxcpus=2 ktest=cpu_hotplug" KTEST
  EXPECT "smpboot: Total of 2 processors activated")
# Started with one processor allowed, the image runs the uniprocessor code until
# a second one comes up on request.
varno_qemu_test(NAME ktest.cpuhp_maxcpus1 SMP 2 TIMEOUT 240 APPEND "maxcpus=1 ktest=cpu_hotplug" KTEST
  EXPECT "smpboot: Total of 1 processors activated" "SMP alternatives: switching to SMP code")
# Boot options that limit the processors brought up.
varno_qemu_test(NAME smp_maxcpus1 SMP 4 APPEND "maxcpus=1" ALLOW panic
  EXPECT "smpboot: Total of 1 processors activated")
varno_qemu_test(NAME smp_nosmp SMP 4 APPEND "nosmp" ALLOW panic
  EXPECT "smpboot: SMP disabled" "smpboot: Total of 1 processors activated")
varno_qemu_test(NAME smp_nr_cpus SMP 4 APPEND "nr_cpus=2" ALLOW panic
  EXPECT "Processor 2/0x2 ignored" "smpboot: Allowing 2 CPUs, 0 hotplug CPUs"
         "smpboot: Total of 2 processors activated")
