/*
 * x86-64 memory start-up once the direct map exists: the sparse model and
 * the zones, the hand-over of boot memory to the page allocator, the release
 * of init memory, write protection of the kernel image, and the test whether
 * a kernel address is backed by a valid frame.
 */
#include <asm/iommu.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/page_services.h>
#include <varno/sparse.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptdump.h>
#include <asm/tlbflush.h>
#include <asm/setup.h>
#include <asm/fixmap.h>
#include <varno/kcore.h>
#include <varno/extable.h>
#include "mm_internal.h"

extern "C" {
int kernel_set_to_readonly;

/* Image layout (kernel.lds); the read-only data end is aligned to 2 MiB. */
extern char __start_rodata[], __end_rodata[], __end_rodata_hpage_align[];

/* Page attributes of the kernel direct map and image. */
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
}

extern "C" void __init paging_init(void)
{
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	sparse_init();

	/*
	 * Node 0 may have no memory of its own: it is marked again when its
	 * memory is registered, so the mask only names nodes that have some.
	 */
	node_clear_state(0, N_MEMORY);
	if (N_MEMORY != N_NORMAL_MEMORY)
		node_clear_state(0, N_NORMAL_MEMORY);

	zone_sizes_init();
}

extern "C" void __init mem_init(void)
{
	/* The bounce pool and IOMMU tables are carved from boot memory first. */
	pci_iommu_alloc();

	/*
	 * Node data, memory maps and usemaps stay reserved boot memory; tagged,
	 * they go back to the page allocator when hot-remove frees them.
	 */
	int nid;
	for_each_online_node(nid)
		register_page_bootmem_info_node(NODE_DATA(nid));

	free_all_bootmem();
	after_bootmem = 1;

	/* The vsyscall page is shown in /proc/kcore among the kernel's regions. */
	static struct kcore_list kcore_vsyscall;
	kclist_add(&kcore_vsyscall, (void *)VSYSCALL_ADDR, PAGE_SIZE, KCORE_OTHER);
	mem_init_print_info(nullptr);
}

extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin);
	unsigned long end_aligned = end & PAGE_MASK;

	if (WARN_ON(begin != begin_aligned || end != end_aligned)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;

	/* A freed page must not stay executable or read-only through this alias. */
	set_memory_nx(begin, (end - begin) >> PAGE_SHIFT);
	set_memory_rw(begin, (end - begin) >> PAGE_SHIFT);
	free_reserved_area((void *)begin, (void *)end, 0xcc, what);
}

extern "C" void free_initmem(void)
{
	/* The firmware map's start-up tables are init data. */
	e820_reallocate_tables();
	free_init_pages("unused kernel", (unsigned long)__init_begin, (unsigned long)__init_end);
}

extern "C" void __init free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

extern "C" void set_kernel_text_rw(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long end = PAGE_ALIGN((unsigned long)__stop___ex_table);

	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read write\n", start, end);
	/* Only the direct-map alias changes: the image mapping of text stays read-only. */
	set_memory_rw(start, (end - start) >> PAGE_SHIFT);
}

extern "C" void set_kernel_text_ro(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long end = PAGE_ALIGN((unsigned long)__stop___ex_table);

	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read only\n", start, end);
	set_memory_ro(start, (end - start) >> PAGE_SHIFT);
}

extern "C" void mark_rodata_ro(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long rodata_start = PAGE_ALIGN((unsigned long)__start_rodata);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;
	unsigned long text_end = PAGE_ALIGN((unsigned long)__stop___ex_table);
	unsigned long rodata_end = PAGE_ALIGN((unsigned long)__end_rodata);
	unsigned long all_end = ALIGN((unsigned long)_brk_end, PMD_SIZE);

	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	set_memory_ro(start, (end - start) >> PAGE_SHIFT);
	kernel_set_to_readonly = 1;

	/* Data, bss and brk lose execute permission; text keeps it. */
	set_memory_nx(text_end, (all_end - text_end) >> PAGE_SHIFT);

	/* The alignment gaps of the image are reachable through the direct map only: free them there. */
	free_init_pages("unused kernel", (unsigned long)__va(__pa_symbol(text_end)),
			(unsigned long)__va(__pa_symbol(rodata_start)));
	free_init_pages("unused kernel", (unsigned long)__va(__pa_symbol(rodata_end)),
			(unsigned long)__va(__pa_symbol(_sdata)));

	/* Nothing of the kernel may now be both writable and executable. */
	ptdump_walk_pgd_level_checkwx();
}

extern "C" int kern_addr_valid(unsigned long addr)
{
	if (!__is_canonical_address(addr))
		return 0;

	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return 0;
	/*
	 * A large page made not present loses its page-size bit and has no
	 * table below it: its frame is data (and unmapped), not a table.
	 */
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud) || !pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return pfn_valid(pud_pfn(*pud));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || !pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return pfn_valid(pmd_pfn(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(*pte))
		return 0;
	return pfn_valid(pte_pfn(*pte));
}
