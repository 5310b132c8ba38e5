/*
 * The kernel's own page tables on the running machine.
 *
 * mm_pgtable: the direct map, the trimmed image mapping, fixmap slots, early
 * ioremap and TLB flushes.
 * mm_pgtable_pending: once the page allocator and the sparse memory model
 * run, I/O ranges mapped into a free kernel range and the validity tests of
 * kernel addresses.
 */
#include <asm/extable.h>
#include <varno/ktest.h>
#include <varno/early_ioremap.h>
#include <varno/io.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm_space.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <asm/fixmap.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

/* The entry that maps addr below the top-level entry pgd and its size, or null. */
static pte_t *walk_from(pgd_t *pgd, unsigned long addr, unsigned int *level)
{
	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	if (pud_large(*pud)) {
		*level = PG_LEVEL_1G;
		return (pte_t *)pud;
	}
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_large(*pmd)) {
		*level = PG_LEVEL_2M;
		return (pte_t *)pmd;
	}
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, addr);
}

/* The entry that maps addr in the loaded tables and its size, or null. */
static pte_t *walk(unsigned long addr, unsigned int *level)
{
	return walk_from((pgd_t *)__va(read_cr3() & PTE_PFN_MASK) + pgd_index(addr), addr, level);
}

/* The same in the kernel's reference tables. */
static pte_t *lookup_k(unsigned long addr, unsigned int *level)
{
	return walk_from(pgd_offset_k(addr), addr, level);
}

/* The physical address the tables translate addr to, or ~0 when unmapped. */
static unsigned long translate(unsigned long addr, unsigned int *level)
{
	pte_t *pte = walk(addr, level);
	if (!pte || !(pte_val(*pte) & _PAGE_PRESENT))
		return ~0UL;
	unsigned long shift = *level == PG_LEVEL_1G ? PUD_SHIFT : *level == PG_LEVEL_2M ? PMD_SHIFT : PAGE_SHIFT;
	unsigned long mask = *level == PG_LEVEL_4K ? PTE_PFN_MASK : (PTE_PFN_MASK & ~((1UL << shift) - 1));
	return (pte_val(*pte) & mask) | (addr & ((1UL << shift) - 1));
}

static void runs_on_final_tables(struct ktest *t)
{
	/*
	 * The kernel's tables are the final ones; a kernel thread runs on them
	 * or, lazily, on the tables of the last process that ran here, which
	 * share their kernel half (a flush for that process may already have
	 * moved this processor back to the kernel's own).
	 */
	unsigned long cr3 = read_cr3() & PTE_PFN_MASK;

	KTEST_EXPECT_EQ(t, (unsigned long)init_mm.pgd, (unsigned long)init_level4_pgt);
	KTEST_EXPECT(t, cr3 == __pa_symbol(init_level4_pgt) || cr3 == __pa(current->active_mm->pgd));
	KTEST_EXPECT_EQ(t, pgd_val(current->active_mm->pgd[pgd_index(__START_KERNEL_map)]),
			pgd_val(init_level4_pgt[pgd_index(__START_KERNEL_map)]));
	KTEST_EXPECT(t, max_pfn_mapped >= max_pfn);
	KTEST_EXPECT(t, pfn_range_is_mapped(0, 256));
	KTEST_EXPECT(t, !pfn_range_is_mapped(0, max_pfn_mapped + 1));
}

static void direct_map_translates(struct ktest *t)
{
	struct {
		unsigned long phys;
		unsigned int min_level, max_level;
	} cases[] = {
		{ 0x0, PG_LEVEL_4K, PG_LEVEL_4K },      /* the first 1 MiB is always 4 KiB */
		{ 0xf0000, PG_LEVEL_4K, PG_LEVEL_4K },  /* BIOS area */
		{ 0x9f000, PG_LEVEL_4K, PG_LEVEL_4K },
		{ __pa_symbol(_text), PG_LEVEL_4K, PG_LEVEL_1G },
		{ 64UL << 20, PG_LEVEL_2M, PG_LEVEL_1G }, /* well inside RAM */
		{ ((max_pfn - 1) << PAGE_SHIFT), PG_LEVEL_4K, PG_LEVEL_1G },
	};
	for (const auto &c : cases) {
		unsigned int level;
		unsigned long pa = translate((unsigned long)__va(c.phys), &level);
		if (pa != c.phys || level < c.min_level || level > c.max_level)
			ktest_fail(t, __FILE__, __LINE__, "phys %#lx: maps %#lx at level %u", c.phys, pa, level);
	}
}

static void direct_map_protections(struct ktest *t)
{
	unsigned int level;
	pte_t *pte = walk((unsigned long)__va(64UL << 20), &level);
	KTEST_ASSERT(t, pte);
	pteval_t v = pte_val(*pte);
	KTEST_EXPECT(t, v & _PAGE_RW);
	KTEST_EXPECT(t, !(v & _PAGE_USER));
	/* NX and G only where the processor takes them. */
	KTEST_EXPECT_EQ(t, v & _PAGE_NX, __supported_pte_mask & _PAGE_NX);
	KTEST_EXPECT_EQ(t, v & _PAGE_GLOBAL, __supported_pte_mask & _PAGE_GLOBAL);
	KTEST_EXPECT(t, direct_pages_count[PG_LEVEL_4K] >= 256);
}

static void image_mapping_trimmed(struct ktest *t)
{
	unsigned long text_slot = ((unsigned long)_text - __START_KERNEL_map) >> PMD_SHIFT;
	unsigned long end_slot = (ALIGN(_brk_end, PMD_SIZE) - 1 - __START_KERNEL_map) >> PMD_SHIFT;

	for (unsigned long i = 0; i < PTRS_PER_PMD; i++) {
		bool kept = i >= text_slot && i <= end_slot;
		if (kept != !pmd_none(level2_kernel_pgt[i]))
			ktest_fail(t, __FILE__, __LINE__, "slot %lu: %s", i, kept ? "missing" : "left mapped");
	}
}

/* Page-aligned data the fixmap tests map a second time. */
[[gnu::aligned(PAGE_SIZE)]] static u8 fix_page_a[PAGE_SIZE];
[[gnu::aligned(PAGE_SIZE)]] static u8 fix_page_b[PAGE_SIZE];

static void fixmap_set_and_clear(struct ktest *t)
{
	const enum fixed_addresses slots[] = { FIX_DBGP_BASE, FIX_TEXT_POKE0 };
	memset(fix_page_a, 0x5a, PAGE_SIZE);

	for (enum fixed_addresses idx : slots) {
		unsigned long va = fix_to_virt(idx);
		unsigned int level;
		int before = fixmaps_set;

		set_fixmap(idx, __pa_symbol(fix_page_a));
		KTEST_EXPECT_EQ(t, fixmaps_set, before + 1);
		KTEST_EXPECT_EQ(t, translate(va, &level), __pa_symbol(fix_page_a));
		KTEST_EXPECT_EQ(t, level, PG_LEVEL_4K);
		KTEST_EXPECT_EQ(t, ((volatile u8 *)va)[100], 0x5a);

		clear_fixmap(idx);
		pte_t *pte = walk(va, &level);
		KTEST_EXPECT(t, pte && pte_none(*pte));
	}
}

static void tlb_flush_after_change(struct ktest *t)
{
	const unsigned long va = fix_to_virt(FIX_DBGP_BASE);
	memset(fix_page_a, 0xaa, PAGE_SIZE);
	memset(fix_page_b, 0xbb, PAGE_SIZE);

	/* A short range flushes page by page, a long one flushes everything. */
	const unsigned long lengths[] = { PAGE_SIZE, 40 * PAGE_SIZE };
	for (unsigned long len : lengths) {
		set_fixmap(FIX_DBGP_BASE, __pa_symbol(fix_page_a));
		KTEST_EXPECT_EQ(t, *(volatile u8 *)va, 0xaa);

		unsigned int level;
		pte_t *pte = walk(va, &level);
		KTEST_ASSERT(t, pte);
		set_pte(pte, pfn_pte(__pa_symbol(fix_page_b) >> PAGE_SHIFT, PAGE_KERNEL));
		flush_tlb_kernel_range(va, va + len);
		KTEST_EXPECT_EQ(t, *(volatile u8 *)va, 0xbb);
	}
	clear_fixmap(FIX_DBGP_BASE);
}

static void early_ioremap_bios_area(struct ktest *t)
{
	const resource_size_t phys = 0xf0000;
	const unsigned long size = 0x10000;

	u8 *p = (u8 *)early_ioremap(phys, size);
	KTEST_ASSERT(t, p);
	/* Slot 0 is free at this point of start-up: the window's first address. */
	KTEST_EXPECT_EQ(t, (unsigned long)p, fix_to_virt(FIX_BTMAP_BEGIN));
	KTEST_EXPECT(t, !memcmp(p, __va(phys), size));
	/* The window's entries live in bm_pte: walked via the direct map, seen via the image. */
	unsigned int level;
	pte_t *walked = walk((unsigned long)p, &level);
	KTEST_ASSERT(t, walked);
	KTEST_EXPECT(t, is_early_ioremap_ptep((pte_t *)(__pa(walked) - phys_base + __START_KERNEL_map)));

	/* A second live mapping takes the next slot, with the offset kept. */
	u8 *q = (u8 *)early_memremap(phys + 0x123, 16);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_EQ(t, (unsigned long)q, fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS) + 0x123);
	KTEST_EXPECT(t, !memcmp(q, (u8 *)__va(phys) + 0x123, 16));

	early_memunmap(q, 16);
	early_iounmap(p, size);
	pte_t *pte = walk((unsigned long)p, &level);
	KTEST_EXPECT(t, pte && pte_none(*pte));

	/* Freed slots are reused lowest first. */
	u8 *r = (u8 *)early_memremap(0x1000, 1);
	KTEST_EXPECT_EQ(t, (unsigned long)r, fix_to_virt(FIX_BTMAP_BEGIN));
	early_memunmap(r, 1);
}

static void copy_from_early_mem_spans_chunks(struct ktest *t)
{
	/* 256 KiB starting one byte into a page: two chunks through the window. */
	static u8 buf[0x40000];
	const phys_addr_t src = (64UL << 20) + 1;

	copy_from_early_mem(buf, src, sizeof(buf));
	KTEST_EXPECT(t, !memcmp(buf, __va(src), sizeof(buf)));
}

/*
 * An unchecked register read that faults, through the unsafe-access fix-up.
 * Emulators may answer unknown registers without a fault, so the faulting
 * instruction stands in for the RDMSR: the fix-up does not look at it.
 */
static u64 rdmsr_unchecked(u32 msr, bool *faulted)
{
	u32 lo = 0xdead, hi = 0xbeef;
	u32 done = 0;
	asm volatile("1: ud2\n"
		     "   movl $1, %2\n"
		     "2:\n"
		     _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_rdmsr_unsafe)
		     : "+a"(lo), "+d"(hi), "+r"(done)
		     : "c"(msr));
	*faulted = !done;
	return ((u64)hi << 32) | lo;
}

static void faulting_msr_read_gives_zero(struct ktest *t)
{
	for (int i = 0; i < 2; i++) {
		bool faulted;
		u64 v = rdmsr_unchecked(0x4b564dff, &faulted);
		KTEST_EXPECT(t, faulted);
		KTEST_EXPECT_EQ(t, v, 0);
	}
}

/*
 * A faulting access of a batch of user accesses, through the fix-up that
 * flags the batch's error: execution goes on at the fix-up and the task's
 * uaccess_err is set.
 */
static void faulting_batched_access_sets_uaccess_err(struct ktest *t)
{
	u32 done = 0;
	current->thread.uaccess_err = 0;
	asm volatile("1: ud2\n"
		     "   movl $1, %0\n"
		     "2:\n"
		     _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_ext)
		     : "+r"(done));
	KTEST_EXPECT_EQ(t, done, 0u);
	KTEST_EXPECT_EQ(t, current->thread.uaccess_err, 1u);
	current->thread.uaccess_err = 0;
}

static void devmem_policy(struct ktest *t)
{
	/* QEMU's map: RAM up to 0x9fc00, the BIOS area at 0xf0000, RAM again from 1 MiB. */
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0x10), 2);  /* low RAM: reads see zeros */
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0xff), 1);  /* BIOS area */
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0x100), 0); /* RAM from 1 MiB */
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0xc0000), 1); /* no RAM, no exclusive claim */
	KTEST_EXPECT_EQ(t, devmem_is_allowed(0xfee00), 0); /* claimed by the local APIC */
}

KTEST_SUITE(mm_pgtable,
	    KTEST_CASE(runs_on_final_tables),
	    KTEST_CASE(direct_map_translates),
	    KTEST_CASE(direct_map_protections),
	    KTEST_CASE(image_mapping_trimmed),
	    KTEST_CASE(fixmap_set_and_clear),
	    KTEST_CASE(tlb_flush_after_change),
	    KTEST_CASE(early_ioremap_bios_area),
	    KTEST_CASE(copy_from_early_mem_spans_chunks),
	    KTEST_CASE(faulting_msr_read_gives_zero),
	    KTEST_CASE(faulting_batched_access_sets_uaccess_err),
	    KTEST_CASE(devmem_policy));

/* ---- mm_pgtable_pending ---- */

/* A hole of the layout between the vmalloc area and the memory map: nobody else maps here. */
static constexpr unsigned long TEST_VA = 0xffffe90000000000UL;

/*
 * The first mapping in the hole makes its top-level entry in the kernel's
 * own tables; this thread may run on the tables of an address space it
 * borrowed earlier (kept lazily), so the entry is copied into every
 * address space's tables, as the kernel does for its own new ranges.
 */
static int map_test_range(unsigned long size, phys_addr_t phys, pgprot_t prot)
{
	const int err = ioremap_page_range(TEST_VA, TEST_VA + size, phys, prot);
	if (!err)
		sync_global_pgds(TEST_VA, TEST_VA + size - 1, 0);
	return err;
}

/* Take down what a test mapped at [va, va + size): the entries, then the TLB. */
static void unmap_test_range(unsigned long va, unsigned long size)
{
	for (unsigned long a = va; a < va + size;) {
		unsigned int level;
		pte_t *e = lookup_k(a, &level);
		unsigned long step = level == PG_LEVEL_2M ? PMD_SIZE : level == PG_LEVEL_1G ? PUD_SIZE : PAGE_SIZE;
		if (e)
			set_pte(e, __pte(0));
		a += step;
	}
	flush_tlb_kernel_range(va, va + size);
}

static void maps_bios_area_in_pages(struct ktest *t)
{
	const unsigned long size = 0x10000;
	KTEST_ASSERT(t, !map_test_range(size, 0xf0000, PAGE_KERNEL_IO));

	unsigned int level;
	pte_t *e = lookup_k(TEST_VA + 0x3000, &level);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, level, PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, pte_pfn(*e), 0xf3);
	KTEST_EXPECT(t, !memcmp((void *)TEST_VA, __va(0xf0000), size));
	unmap_test_range(TEST_VA, size);
}

static void maps_aligned_range_with_one_large_entry(struct ktest *t)
{
	if (!ioremap_pmd_capable)
		KTEST_SKIP(t, "no 2 MiB I/O mappings (nohugeiomap)");
	/* Physical 2 MiB..4 MiB is RAM: its contents are known through the direct map. */
	KTEST_ASSERT(t, !map_test_range(PMD_SIZE, PMD_SIZE, PAGE_KERNEL));
	unsigned int level;
	pte_t *e = lookup_k(TEST_VA + 0x1234, &level);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, level, PG_LEVEL_2M);
	KTEST_EXPECT(t, !memcmp((void *)(TEST_VA + 0x1000), __va(PMD_SIZE + 0x1000), 64));
	unmap_test_range(TEST_VA, PMD_SIZE);
}

static int image_variable;

static void virt_addr_validity(struct ktest *t)
{
	struct {
		const char *what;
		unsigned long addr;
		bool valid;
	} cases[] = {
		{ "image data", (unsigned long)&image_variable, true },
		{ "direct map of RAM", (unsigned long)__va(16UL << 20), true },
		{ "vmalloc area", VMALLOC_START + PAGE_SIZE, false },
		{ "below the direct map", __PAGE_OFFSET_BASE - PAGE_SIZE, false },
		{ "direct map far past RAM", (unsigned long)__va((max_pfn << PAGE_SHIFT) + (1UL << 40)), false },
		{ "past the image area", __START_KERNEL_map + (1UL << 30) + PAGE_SIZE, false },
	};
	for (auto &c : cases)
		if (__virt_addr_valid(c.addr) != c.valid)
			ktest_fail(t, __FILE__, __LINE__, "%s (%#lx): expected %d", c.what, c.addr, c.valid);
}

static void kern_addr_validity(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, kern_addr_valid(0x0000800000000000UL), 0); /* not canonical */
	KTEST_EXPECT_EQ(t, kern_addr_valid((unsigned long)__va(16UL << 20)), 1);
	KTEST_EXPECT_EQ(t, kern_addr_valid((unsigned long)&image_variable), 1);
	KTEST_EXPECT_EQ(t, kern_addr_valid(TEST_VA + 0x123000), 0);
}

KTEST_SUITE(mm_pgtable_pending,
	    KTEST_CASE(maps_bios_area_in_pages),
	    KTEST_CASE(maps_aligned_range_with_one_large_entry),
	    KTEST_CASE(virt_addr_validity),
	    KTEST_CASE(kern_addr_validity));
