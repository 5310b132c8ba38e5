/*
 * Page attributes and device mappings on the real page tables: protection
 * and cache-mode round trips on a page of the direct map (entry bits read
 * back through lookup_address), the read-only-data and text protections,
 * changes of no page or a negative count, a large page made not present,
 * and ioremap of device ranges with its memory-type bookkeeping.
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <asm/io.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/setup.h>

extern "C" char __start_rodata[], __end_rodata[];

static pteval_t entry_flags(unsigned long addr, unsigned int *level)
{
	pte_t *pte = lookup_address(addr, level);

	return pte ? pte_val(*pte) & ~PTE_PFN_MASK : 0;
}

static void ro_nx_round_trip_on_kmalloc_page(struct ktest *t)
{
	void *buf = kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	const unsigned long addr = PAGE_ALIGN((unsigned long)buf);
	unsigned int level;

	KTEST_EXPECT_EQ(t, set_memory_ro(addr, 1), 0);
	/* A single page changed: its large page was split. */
	KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_RW, 0UL);
	KTEST_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
	/* The neighbour keeps its protection. */
	KTEST_EXPECT_EQ(t, entry_flags(addr + PAGE_SIZE, &level) & _PAGE_RW, (pteval_t)_PAGE_RW);
	KTEST_EXPECT_EQ(t, set_memory_rw(addr, 1), 0);
	KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_RW, (pteval_t)_PAGE_RW);

	if (__supported_pte_mask & _PAGE_NX) {
		KTEST_EXPECT_EQ(t, set_memory_x(addr, 1), 0);
		KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_NX, 0UL);
		KTEST_EXPECT_EQ(t, set_memory_nx(addr, 1), 0);
		KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_NX, (pteval_t)_PAGE_NX);
	}
	/* Still writable and readable after all that. */
	*(volatile int *)addr = 42;
	KTEST_EXPECT_EQ(t, *(volatile int *)addr, 42);
	kfree(buf);
}

static void uc_round_trip_tracks_the_page_type(struct ktest *t)
{
	unsigned long addr = __get_free_page(GFP_KERNEL);
	KTEST_ASSERT(t, addr != 0);
	unsigned int level;

	KTEST_EXPECT_EQ(t, set_memory_uc(addr, 1), 0);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(entry_flags(addr, &level))),
			_PAGE_CACHE_MODE_UC_MINUS);
	if (pat_enabled()) {
		KTEST_EXPECT_EQ(t, lookup_memtype(__pa(addr)), _PAGE_CACHE_MODE_UC_MINUS);
		/* One reservation per RAM page: a second mode is refused. */
		KTEST_EXPECT_EQ(t, set_memory_wc(addr, 1), -EBUSY);
	}
	KTEST_EXPECT_EQ(t, set_memory_wb(addr, 1), 0);
	KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_CACHE_MASK, 0UL);
	KTEST_EXPECT_EQ(t, lookup_memtype(__pa(addr)), _PAGE_CACHE_MODE_WB);
	free_page(addr);
}

static void static_protections_hold(struct ktest *t)
{
	const unsigned long ro = (unsigned long)__start_rodata;
	unsigned int level;

	/* Read-only data stays read-only through its direct-map alias too. */
	KTEST_EXPECT_EQ(t, set_memory_rw((unsigned long)__va(__pa_symbol(ro)), 1), 0);
	KTEST_EXPECT_EQ(t, entry_flags((unsigned long)__va(__pa_symbol(ro)), &level) & _PAGE_RW, 0UL);
	/* Text stays executable. */
	if (__supported_pte_mask & _PAGE_NX) {
		KTEST_EXPECT_EQ(t, set_memory_nx((unsigned long)_text, 1), 0);
		KTEST_EXPECT_EQ(t, entry_flags((unsigned long)_text, &level) & _PAGE_NX, 0UL);
	}
}

static void slow_virt_to_phys_matches_pa(struct ktest *t)
{
	void *p = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, p != nullptr);
	KTEST_EXPECT_EQ(t, slow_virt_to_phys(p), (phys_addr_t)__pa(p));
	KTEST_EXPECT_EQ(t, slow_virt_to_phys(_text), (phys_addr_t)__pa_symbol(_text));
	kfree(p);
}

static void ioremap_of_the_isa_window_is_the_direct_map(struct ktest *t)
{
	void *vga = ioremap_nocache(0xb8000, 4000);
	KTEST_EXPECT(t, vga == __va(0xb8000));
	iounmap(vga);	/* nothing to undo */
}

static void ioremap_of_the_io_apic_page(struct ktest *t)
{
	const phys_addr_t ioapic = 0xfec00000;
	char *p = static_cast<char *>(ioremap_nocache(ioapic + 0x10, 16));
	KTEST_ASSERT(t, p != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 0x10UL);
	KTEST_EXPECT_EQ(t, slow_virt_to_phys(p), ioapic + 0x10);
	unsigned int level;
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(entry_flags((unsigned long)p, &level))),
			_PAGE_CACHE_MODE_UC_MINUS);
	/* The IO-APIC answers with its identification register through the window. */
	writel(1, p - 0x10);
	const u32 id_version = readl(p);
	KTEST_EXPECT(t, (id_version & 0xff) != 0xff);

	if (pat_enabled()) {
		/* WT and WC over a UC- reservation are both granted as UC-. */
		void *wt = ioremap_wt(ioapic, PAGE_SIZE);
		KTEST_ASSERT(t, wt != nullptr);
		KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(entry_flags((unsigned long)wt, &level))),
				_PAGE_CACHE_MODE_UC_MINUS);
		iounmap(wt);
		void *wc = ioremap_wc(ioapic, PAGE_SIZE);
		KTEST_ASSERT(t, wc != nullptr);
		KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(entry_flags((unsigned long)wc, &level))),
				_PAGE_CACHE_MODE_UC_MINUS);
		iounmap(wc);
	}
	iounmap(p);
	KTEST_EXPECT_EQ(t, lookup_memtype(ioapic), _PAGE_CACHE_MODE_UC_MINUS);
}

/*
 * A whole 2 MiB page of the direct map made not present stays one entry,
 * with no table below it: the validity walk answers "not mapped" for it
 * instead of reading its frame, now unmapped, as a page table.
 */
static void not_present_large_page_is_not_valid(struct ktest *t)
{
	struct page *block = alloc_pages(GFP_KERNEL, PMD_SHIFT - PAGE_SHIFT);
	KTEST_ASSERT(t, block != nullptr);
	unsigned long addr = (unsigned long)page_address(block);
	const int pages = 1 << (PMD_SHIFT - PAGE_SHIFT);
	unsigned int level;

	KTEST_EXPECT_EQ(t, kern_addr_valid(addr + 5 * PAGE_SIZE), 1);
	KTEST_ASSERT(t, set_memory_np(addr, pages) == 0);
	const pteval_t flags = entry_flags(addr, &level);
	if (level == PG_LEVEL_2M) {
		KTEST_EXPECT_EQ(t, flags & (_PAGE_PRESENT | _PAGE_PSE), 0UL);
		KTEST_EXPECT_EQ(t, kern_addr_valid(addr + 5 * PAGE_SIZE), 0);
	}
	/* Present again, and a large page again. */
	unsigned long a = addr;
	KTEST_EXPECT_EQ(t, change_page_attr_set_clr(&a, pages, __pgprot(_PAGE_PRESENT), __pgprot(0), 0, 0,
						    nullptr), 0);
	KTEST_EXPECT_EQ(t, entry_flags(addr, &level) & _PAGE_PRESENT, (pteval_t)_PAGE_PRESENT);
	KTEST_EXPECT_EQ(t, kern_addr_valid(addr + 5 * PAGE_SIZE), 1);
	__free_pages(block, PMD_SHIFT - PAGE_SHIFT);
	if (level != PG_LEVEL_2M)
		KTEST_SKIP(t, "the block's direct map was in 4 KiB pages already");
}

/*
 * Changes of no page do nothing, a negative count is refused: the reserving
 * cache-mode changes reached the memory-type tracker with an empty range,
 * and any change ran on through every page above the address.
 */
static void changes_of_no_page_or_a_negative_count(struct ktest *t)
{
	static int (*const set[])(unsigned long, int) = { set_memory_uc, set_memory_wc, set_memory_wt,
							   set_memory_ro, set_memory_np };
	unsigned long addr = __get_free_page(GFP_KERNEL);
	KTEST_ASSERT(t, addr != 0);
	unsigned int level;
	const pteval_t before = entry_flags(addr, &level);

	for (auto fn : set) {
		KTEST_EXPECT_EQ(t, fn(addr, 0), 0);
		KTEST_EXPECT_EQ(t, fn(addr, -1), -EINVAL);
		KTEST_EXPECT_EQ(t, entry_flags(addr, &level), before);
		KTEST_EXPECT_EQ(t, entry_flags(addr + PAGE_SIZE, &level) & (_PAGE_PRESENT | _PAGE_RW),
				(pteval_t)(_PAGE_PRESENT | _PAGE_RW));
	}
	/* The page holds no reservation: a real one still succeeds. */
	KTEST_EXPECT_EQ(t, set_memory_uc(addr, 1), 0);
	KTEST_EXPECT_EQ(t, set_memory_wb(addr, 1), 0);
	free_page(addr);
}

static void ioremap_refuses_ordinary_ram(struct ktest *t)
{
	if (!ktest_named("mm_cpa_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	unsigned long addr = __get_free_page(GFP_KERNEL);
	KTEST_ASSERT(t, addr != 0);
	/* Warns once "ioremap on RAM at ...". */
	KTEST_EXPECT(t, ioremap_cache(__pa(addr), PAGE_SIZE) == nullptr);
	free_page(addr);
}

KTEST_SUITE(mm_cpa, KTEST_CASE(ro_nx_round_trip_on_kmalloc_page),
	    KTEST_CASE(uc_round_trip_tracks_the_page_type), KTEST_CASE(static_protections_hold),
	    KTEST_CASE(slow_virt_to_phys_matches_pa),
	    KTEST_CASE(ioremap_of_the_isa_window_is_the_direct_map),
	    KTEST_CASE(ioremap_of_the_io_apic_page), KTEST_CASE(not_present_large_page_is_not_valid),
	    KTEST_CASE(changes_of_no_page_or_a_negative_count));

/* Separate: its one-time warning would fail a suite run that rejects warnings. */
KTEST_SUITE(mm_cpa_warn, KTEST_CASE(ioremap_refuses_ordinary_ram));
