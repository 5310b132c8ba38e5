# The concurrent library containers driven from four processors at once, with the
# real RCU, work queues, irq_work and processor hotplug. Freed objects are poisoned
# by the allocator, so a reader that gets one too early sees it.
foreach(suite smp_trees smp_rhashtable smp_lists smp_percpu)
  varno_qemu_test(NAME ktest.kernel_build.${suite}_smp4 SMP 4 TIMEOUT 240
    APPEND "slub_debug=P ktest=${suite}" KTEST)
endforeach()
