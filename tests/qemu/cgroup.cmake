# Control groups in the running kernel: cgroups made and removed, css
# references returning to zero, tasks moved between css sets, and the
# version-1 mount options.
varno_qemu_test(NAME ktest.cgroup APPEND "ktest=cgroup" KTEST)
varno_qemu_test(NAME ktest.cgroup_smp4 SMP 4 APPEND "ktest=cgroup" KTEST)
