/*
 * Mapping runs of pages into VT-d I/O page tables, on domains of the
 * suite's own that no unit walks: superpages where both page numbers are
 * aligned and the run fills one, 4 KiB entries otherwise, nothing for a
 * protection without access, and an entry that is already set kept as it
 * is with a critical message and a warning each time (hence a boot that
 * allows warnings). Unmapping lists the table pages it unlinks for the
 * caller to free after invalidation.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "../../drivers/iommu/intel-iommu_internal.h"
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/intel-iommu.h>
#include <varno/mm.h>
#include <varno/numa.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>

namespace {

constexpr u64 RW = DMA_PTE_READ | DMA_PTE_WRITE;

/* A 4-level domain that no unit walks: its table writes need no cache flushing. */
struct dmar_domain *new_domain(int superpage)
{
	auto *d = static_cast<struct dmar_domain *>(kzalloc(sizeof(struct dmar_domain), GFP_KERNEL));
	if (!d)
		return nullptr;
	d->nid = NUMA_NO_NODE;
	d->gaw = 48;
	d->agaw = 2;
	d->iommu_coherency = 1;
	d->iommu_superpage = superpage;
	d->pgd = reinterpret_cast<struct dma_pte *>(get_zeroed_page(GFP_KERNEL));
	if (!d->pgd) {
		kfree(d);
		return nullptr;
	}
	return d;
}

void free_domain(struct dmar_domain *d)
{
	dma_pte_free_pagetable(d, 0, (1UL << (48 - VTD_PAGE_SHIFT)) - 1);
	kfree(d);
}

/* The entry of a page at a level; ~0 when a missing entry or a superpage above ends the walk. */
u64 entry_at(struct dmar_domain *d, unsigned long pfn, int level)
{
	struct dma_pte *table = d->pgd;
	for (int l = d->agaw + 2;; l--) {
		const u64 v = table[(pfn >> (9 * (l - 1))) & 511].val;
		if (l == level)
			return v;
		if (!(v & RW) || (v & DMA_PTE_LARGE_PAGE))
			return ~0ULL;
		table = static_cast<struct dma_pte *>(__va(v & VTD_PAGE_MASK));
	}
}

void runs_map_as_superpages_or_pages(struct ktest *t)
{
	struct Case {
		const char *name;
		int superpage;
		unsigned long iov, phys, n;
		int prot;
		int ret;
		int sp_entries; /* level-2 entries with the superpage bit, from iov on */
		unsigned long leaf_first, leaves; /* 4 KiB entries expected from leaf_first on */
	};
	const Case cases[] = {
		{ "aligned 512 pages", 1, 0x200, 0x400, 512, RW, 0, 1, 0, 0 },
		{ "physical page not aligned", 1, 0x200, 0x401, 512, RW, 0, 0, 0x200, 512 },
		{ "513 aligned pages", 1, 0x200, 0x400, 513, RW, 0, 1, 0x400, 1 },
		/* A whole level-2 table of superpages: the table holding them stays. */
		{ "1 GiB of 2 MiB superpages", 1, 0x40000, 0x80200, 0x40000, RW, 0, 512, 0, 0 },
		{ "superpages not available", 0, 0x200, 0x400, 512, RW, 0, 0, 0x200, 512 },
		{ "read only", 1, 0x10, 0x20, 3, DMA_PTE_READ, 0, 0, 0x10, 3 },
		{ "no access", 1, 0x200, 0x400, 512, 0, -EINVAL, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		struct dmar_domain *d = new_domain(c.superpage);
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, __domain_mapping(d, c.iov, nullptr, c.phys, c.n, c.prot), c.ret);
		const u64 prot = static_cast<u64>(c.prot) & RW;
		if (c.sp_entries) {
			int wrong_sp = 0;
			for (int i = 0; i < c.sp_entries; i++)
				wrong_sp += entry_at(d, c.iov + 512UL * i, 2) !=
					    (((c.phys + 512UL * i) << 12) | DMA_PTE_LARGE_PAGE | prot);
			KTEST_CASE_EQ(t, c.name, wrong_sp, 0);
		} else if (c.leaves) {
			const u64 l2 = entry_at(d, c.leaf_first, 2);
			KTEST_CASE_EQ(t, c.name, l2 & (DMA_PTE_LARGE_PAGE | RW), RW);
		}
		int wrong = 0;
		for (unsigned long i = 0; i < c.leaves; i++) {
			const unsigned long pfn = c.leaf_first + i;
			wrong += entry_at(d, pfn, 1) != ((c.phys + (pfn - c.iov)) << 12 | prot);
		}
		KTEST_CASE_EQ(t, c.name, wrong, 0);
		/* Nothing past the run. */
		KTEST_CASE_EQ(t, c.name, entry_at(d, c.iov + c.n, 1) == 0 || entry_at(d, c.iov + c.n, 1) == ~0ULL, true);
		if (c.ret) {
			bool empty = true;
			for (int i = 0; i < 512; i++)
				empty &= d->pgd[i].val == 0;
			KTEST_CASE_EQ(t, c.name, empty, true);
		}
		free_domain(d);
	}
}

/* Every mapping over a set entry reports and warns; the entry keeps its old value. */
void mapping_over_a_set_entry_keeps_it(struct ktest *t)
{
	if (!ktest_named("intel_iommu_pte"))
		KTEST_SKIP(t, "warns by design: run it by name");
	struct dmar_domain *d = new_domain(0);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, __domain_mapping(d, 0x10, nullptr, 0x20, 1, RW) == 0);
	static char text[16384], dict[64];
	for (int i = 0; i < 6; i++) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, "remap", __domain_mapping(d, 0x10, nullptr, 0x30, 1, RW), 0);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, "message",
			      strstr(text, "DMAR: ERROR: DMA PTE for vPFN 0x10 already set (to 20003 not 30003)\n") !=
				      nullptr,
			      true);
		KTEST_CASE_EQ(t, "warning", strstr(text, "WARNING: CPU:") != nullptr, true);
		KTEST_CASE_EQ(t, "old entry", entry_at(d, 0x10, 1), (0x20ULL << 12) | RW);
	}
	free_domain(d);
}

/*
 * Unmapping hands back the table pages it unlinks instead of freeing them
 * (the caller frees them once the units' caches are invalidated): a table
 * whose whole span goes is on the list, a partly unmapped one stays in
 * place, and unmapping the whole domain lists every table, the top one
 * first, and leaves the domain without one.
 */
void unmapping_lists_tables_for_later(struct ktest *t)
{
	struct dmar_domain *d = new_domain(0);
	KTEST_ASSERT(t, d);
	constexpr unsigned long GIB = 512 * 512;
	KTEST_ASSERT(t, __domain_mapping(d, 0, nullptr, 0x8000001, 1024, RW) == 0);
	KTEST_ASSERT(t, __domain_mapping(d, GIB, nullptr, 0x9000001, 1, RW) == 0);
	auto count = [](struct page *list) {
		int n = 0;
		for (; list; list = static_cast<struct page *>(list->freelist))
			n++;
		return n;
	};

	struct dma_pte *const l1_low = static_cast<struct dma_pte *>(__va(entry_at(d, 0, 2) & VTD_PAGE_MASK));
	struct page *list = domain_unmap(d, 0, 511);
	KTEST_EXPECT_EQ(t, count(list), 1);
	KTEST_EXPECT(t, list == virt_to_page(l1_low));
	KTEST_EXPECT_EQ(t, entry_at(d, 0, 2), 0ULL);
	KTEST_EXPECT_EQ(t, entry_at(d, 512, 1), (0x8000001ULL + 512) << 12 | RW);
	dma_free_pagelist(list);

	list = domain_unmap(d, 512, 515);
	KTEST_EXPECT(t, list == nullptr);
	KTEST_EXPECT_EQ(t, entry_at(d, 515, 1), 0ULL);
	KTEST_EXPECT_EQ(t, entry_at(d, 516, 1), (0x8000001ULL + 516) << 12 | RW);

	struct dma_pte *const top = d->pgd;
	list = domain_unmap(d, 0, (1UL << (48 - VTD_PAGE_SHIFT)) - 1);
	KTEST_EXPECT(t, d->pgd == nullptr);
	KTEST_EXPECT(t, list == virt_to_page(top));
	/* The top, the level-3 table, two level-2 and two level-1 tables. */
	KTEST_EXPECT_EQ(t, count(list), 6);
	dma_free_pagelist(list);
	kfree(d);
}

} // namespace

KTEST_SUITE(intel_iommu_pte, KTEST_CASE(runs_map_as_superpages_or_pages), KTEST_CASE(mapping_over_a_set_entry_keeps_it),
	    KTEST_CASE(unmapping_lists_tables_for_later));
