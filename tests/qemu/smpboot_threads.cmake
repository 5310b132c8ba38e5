# Per-CPU hotplug threads and the CPU death handshake, on one and on four processors.
varno_qemu_test(NAME ktest.smpboot_threads APPEND "ktest=smpboot_threads" KTEST)
varno_qemu_test(NAME ktest.smpboot_threads_smp4 SMP 4 APPEND "ktest=smpboot_threads" KTEST)
# Two of four processors started: the death handshake runs on a possible processor that is offline.
varno_qemu_test(NAME ktest.smpboot_threads_maxcpus SMP 4 APPEND "maxcpus=2 ktest=smpboot_threads" KTEST)
