# The /proc registry (creation, listing order and its end, directory link counts, removal under an open file and
# under a running read), /proc from a user program (process lookups, fd links and fdinfo, exe/cwd/root and ns
# links, hidepid, another user's links, map_files)
# and readers walking every per-process file while processes fork and exit, on one processor and on four; the
# soak walks for a minute on four (cmake -DVARNO_QEMU_SOAK=ON).
varno_qemu_test(NAME ktest.procfs APPEND "ktest=procfs" KTEST)
varno_qemu_test(NAME ktest.procfs.smp4 SMP 4 APPEND "ktest=procfs" KTEST)
varno_qemu_test(NAME ktest.uprog_procfs APPEND "ktest=uprog_procfs" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_procfs.smp4 SMP 4 APPEND "ktest=uprog_procfs" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_procfs SMP 4 APPEND "ktest=uprog_procfs_soak" KTEST ALONE TIMEOUT 900)
endif()
# Registrations refused with a warning by design (a name taken, a parent missing, an empty or over-long name,
# a process number, a permanently empty directory, a mode not of a file; removing a missing name).
varno_qemu_test(NAME ktest.procfs_warn KTEST APPEND "ktest=procfs_warn" ALLOW warning
  EXPECT "proc_dir_entry '/proc/ktest_warn_dup' already registered"
         "name 'ktest_warn_absent/x'" "name len 0" "name len 2[0-9][0-9]" "create '/proc/4711' by hand"
         "attempt to add to permanently empty directory" "name 'ktest_warn_absent'")
