# Control groups in the running kernel: cgroups made and removed, css
# references returning to zero, tasks moved between css sets, and the
# version-1 mount options, mounts inside a cgroup namespace, who may name
# the release agent, the lookups, the cpuset domain partitions and the
# deadline bandwidth a cancelled move into a cpuset gives back.
varno_qemu_test(NAME ktest.cgroup APPEND "ktest=cgroup" KTEST)
varno_qemu_test(NAME ktest.cgroup_smp4 SMP 4 APPEND "ktest=cgroup" KTEST)
# The cpuset controller's node checks on the two-node machine.
varno_qemu_test(NAME ktest.cpuset_nodes_two_nodes SMP 2 APPEND "ktest=cpuset_nodes" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
# The same suite on four processors with freed objects poisoned: a read of
# /proc/<pid>/cpuset that went through a hierarchy root freed by an unmount
# faults. (Shares the boot of the other poisoned four-processor suites.)
varno_qemu_test(NAME ktest.cpuset_nodes_slub_poison SMP 4 APPEND "slub_debug=P ktest=cpuset_nodes" KTEST)
# The same with swap accounting on: memory-plus-swap charges on a version-1 hierarchy.
varno_qemu_test(NAME ktest.cgroup_swapaccount APPEND "ktest=cgroup swapaccount=1" KTEST)
varno_qemu_test(NAME ktest.cgroup_swapaccount_smp4 SMP 4 APPEND "ktest=cgroup swapaccount=1" KTEST)
