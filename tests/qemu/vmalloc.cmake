# vmalloc areas and the per-CPU allocator in the kernel: guard pages,
# vmap/vm_map_ram, deferred vfree, the /proc/vmallocinfo lines and per-CPU
# copies on every possible CPU, with the embedded first chunk (one and four
# processors) and the page one.
varno_qemu_test(NAME ktest.mm.vmalloc APPEND "ktest=mm_vmalloc" KTEST
  EXPECT "percpu: Embedded [0-9]+ pages/cpu @.* s[0-9]+ r8192 d[0-9]+ u[0-9]+")
varno_qemu_test(NAME ktest.mm.vmalloc_smp4 SMP 4 APPEND "ktest=mm_vmalloc" KTEST)
varno_qemu_test(NAME ktest.mm.vmalloc_percpu_page APPEND "percpu_alloc=page ktest=mm_vmalloc" KTEST
  EXPECT "percpu: [0-9]+ 4K pages/cpu @.* s[0-9]+ r8192 d[0-9]+")
