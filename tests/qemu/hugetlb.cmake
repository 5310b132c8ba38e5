# Huge-page pools: the in-kernel suite on a pool of eight 2 MiB pages, and the
# size options as the boot parses them.
varno_qemu_test(NAME ktest.hugetlb APPEND "ktest=hugetlb hugepages=8" KTEST)

# An unsupported size makes the next count be ignored; a count repeated
# without a size between is ignored too; the default pool gets the first.
varno_qemu_test(NAME boot.hugetlb_options
  APPEND "hugepagesz=4M hugepages=3 hugepages=2 hugepages=5" ALLOW panic
  EXPECT "hugepagesz: Unsupported page size 4 M"
         "hugepages = 3 preceded by an unsupported hugepagesz, ignoring"
         "hugepages= specified twice without interleaving hugepagesz=, ignoring"
         "HugeTLB registered 2 MB page size, pre-allocated 2 pages")

# Both sizes: the 1 GiB pages come from boot memory while the options are
# parsed, the 2 MiB ones at start-up; without default_hugepagesz= the 2 MiB
# pool is the default.
varno_qemu_test(NAME boot.hugetlb_gigantic MEM 3G
  APPEND "hugepagesz=1G hugepages=1 hugepagesz=2M hugepages=16" ALLOW panic
  EXPECT "HugeTLB registered 1 GB page size, pre-allocated 1 pages"
         "HugeTLB registered 2 MB page size, pre-allocated 16 pages")

# Faults in huge-page areas of a borrowed address space, fork included; hugetlbfs
# mounted on the root file system, its files by path, mapped and truncated.
varno_qemu_test(NAME ktest.hugetlb_fault APPEND "ktest=hugetlb_fault,hugetlbfs hugepages=8" KTEST)

# PMD-table sharing needs a whole gigabyte of 2 MiB pages; two processors, for
# a lock-free walk under way on one while the other lets go of the table.
varno_qemu_test(NAME ktest.hugetlb_pmd_share SMP 2 MEM 2G APPEND "ktest=hugetlb_pmd_share hugepages=512" KTEST)
# A SysV huge segment charged against the locked-memory limit warns that this is deprecated.
varno_qemu_test(NAME ktest.hugetlbfs_shm APPEND "ktest=hugetlbfs_shm hugepages=8" KTEST ALLOW warning
  EXPECT "hugetlbfs: .+ \\([0-9]+\\): Using mlock ulimits for SHM_HUGETLB is deprecated")
varno_qemu_test(NAME ktest.hugetlb_fault_smp4 SMP 4 APPEND "ktest=hugetlb_fault,hugetlbfs hugepages=8" KTEST)
# Mapped huge pages poisoned (their users signalled) and soft-offlined (moved
# through migration entries) by way of the reverse map. Alone: the poisoned
# pages stay out of the pool that the other huge-page suites expect whole.
varno_qemu_test(NAME ktest.hugetlb_rmap APPEND "ktest=hugetlb_rmap hugepages=8" KTEST ALONE)
varno_qemu_test(NAME ktest.hugetlb_rmap_smp4 SMP 4 APPEND "ktest=hugetlb_rmap hugepages=8" KTEST ALONE)
