/*
 * Kernel page tables once the page allocator and the sparse memory model
 * run: I/O ranges mapped into a free kernel range, and the validity tests of
 * kernel addresses.
 */
#include <varno/ktest.h>
#include <varno/io.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>

/* A hole of the layout between the vmalloc area and the memory map: nobody else maps here. */
static constexpr unsigned long kTestVa = 0xffffe90000000000UL;

static pte_t *lookup_k(unsigned long addr, unsigned int *level)
{
	pgd_t *pgd = pgd_offset_k(addr);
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
	KTEST_ASSERT(t, !ioremap_page_range(kTestVa, kTestVa + size, 0xf0000, PAGE_KERNEL_IO));

	unsigned int level;
	pte_t *e = lookup_k(kTestVa + 0x3000, &level);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, level, PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, pte_pfn(*e), 0xf3);
	KTEST_EXPECT(t, !memcmp((void *)kTestVa, __va(0xf0000), size));
	unmap_test_range(kTestVa, size);
}

static void maps_aligned_range_with_one_large_entry(struct ktest *t)
{
	if (!ioremap_pmd_capable)
		KTEST_SKIP(t, "no 2 MiB I/O mappings (nohugeiomap)");
	/* Physical 2 MiB..4 MiB is RAM: its contents are known through the direct map. */
	KTEST_ASSERT(t, !ioremap_page_range(kTestVa, kTestVa + PMD_SIZE, PMD_SIZE, PAGE_KERNEL));
	unsigned int level;
	pte_t *e = lookup_k(kTestVa + 0x1234, &level);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, level, PG_LEVEL_2M);
	KTEST_EXPECT(t, !memcmp((void *)(kTestVa + 0x1000), __va(PMD_SIZE + 0x1000), 64));
	unmap_test_range(kTestVa, PMD_SIZE);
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
	KTEST_EXPECT_EQ(t, kern_addr_valid(kTestVa + 0x123000), 0);
}

KTEST_SUITE(mm_pgtable_pending,
	    KTEST_CASE(maps_bios_area_in_pages),
	    KTEST_CASE(maps_aligned_range_with_one_large_entry),
	    KTEST_CASE(virt_addr_validity),
	    KTEST_CASE(kern_addr_validity));
