/*
 * What becomes of the start-up page tables of a PV guest: the kernel
 * image's 2 MiB mappings outside the kernel, a separately mapped
 * start-of-day map torn down and its pages given back, the map moved into
 * its virtual area, and the small page-table helpers of the start-up.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/page.h>
#include <varno/xen/interface.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable_64.h>
#include <asm/fixmap.h>
#include <asm/setup.h>
#include <asm/e820.h>
#include "../../../arch/x86/xen/mmu.h"
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

using namespace xensim;

extern struct e820entry xen_e820_map[];
extern u32 xen_e820_map_entries;

extern "C" {
void area_set_pte(pte_t *ptep, pte_t pte);
void area_set_pmd(pmd_t *pmdp, pmd_t pmd);
void area_alloc_pte(struct mm_struct *mm, unsigned long pfn);
void area_release_pte(unsigned long pfn);
}

namespace {

constexpr unsigned long FRAMES = 8192;
/* Machine frame = pseudo-physical + BASE; 2 MiB aligned, so large mappings stay aligned. */
constexpr unsigned long BASE = 0x100000;
/* A large, present, writable, accessed and dirty entry; an empty one with only accessed and dirty. */
constexpr u64 LARGE = 0xe3, ONLY_AD = 0x60;

u64 machine_entry(unsigned long pfn, u64 flags)
{
	return ((u64)pfn_to_mfn(pfn) << PAGE_SHIFT) | flags;
}

struct XenStartupTables : ::testing::Test {
	struct pv_mmu_ops saved_ops;
	unsigned long saved_brk;
	pgd_t *saved_pgd;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		setup = SetupSim{};
		setup_p2m(FRAMES, BASE);
		saved_ops = pv_mmu_ops;
		saved_brk = _brk_end;
		saved_pgd = init_mm.pgd;
		unsigned long pfn;
		init_mm.pgd = static_cast<pgd_t *>(guest_page(&pfn));
		memset(level2_kernel_pgt, 0, sizeof(pmd_t) * PTRS_PER_PMD);
	}
	void TearDown() override
	{
		pv_mmu_ops = saved_ops;
		_brk_end = saved_brk;
		init_mm.pgd = saved_pgd;
		memset(level2_kernel_pgt, 0, sizeof(pmd_t) * PTRS_PER_PMD);
		xen_features[XENFEAT_auto_translated_physmap] = 0;
	}
};

std::vector<pmd_t *> cleared_pmds;
void record_set_pmd(pmd_t *pmd, pmd_t val)
{
	cleared_pmds.push_back(pmd);
	*pmd = val;
}

/*
 * The kernel occupies _text up to the end of its break area rounded up to
 * 2 MiB; every other 2 MiB mapping in the range goes, empty ones are left
 * alone, and the walk steps from the start address itself.
 */
TEST_F(XenStartupTables, ImageMappingsOutsideTheKernelGo)
{
	const unsigned long text = (unsigned long)_text;
	const unsigned int k = pmd_index(text);
	/* The rows below look at the entries from k - 3 to k + 5. */
	if (k < 3 || k + 5 > 511)
		GTEST_SKIP() << "_text lies too close to a gigabyte boundary for this layout";
	/* The kernel's break area ends just past its second 2 MiB page. */
	_brk_end = text + PMD_SIZE + 1;
	pv_mmu_ops.set_pmd = record_set_pmd;

	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		level2_kernel_pgt[i].pmd = ((u64)(i + 1) << 21) | LARGE;
	level2_kernel_pgt[k + 3].pmd = ONLY_AD;

	cleared_pmds.clear();
	/* Not 2 MiB aligned: the entries seen are the ones the steps from here land in. */
	/* Start-up runs with preemption off, as the batch flush needs. */
	preempt_disable();
	xen_cleanhighmap(text - 2 * PMD_SIZE + 0x1000, text + 4 * PMD_SIZE + 0x1000);
	preempt_enable();
	const struct { int index; bool cleared; } rows[] = {
		{ -3, false },	/* before the start */
		{ -2, true }, { -1, true },	/* below _text */
		{ 0, false }, { 1, false },	/* the kernel and its break area */
		{ 2, true },	/* past the break area's end */
		{ 3, false },	/* empty but for accessed and dirty: not written */
		{ 4, true },	/* the last step lands on the end itself: included */
		{ 5, false },	/* beyond the end */
	};
	for (const auto &row : rows)
		EXPECT_EQ(level2_kernel_pgt[k + row.index].pmd == 0, row.cleared) << row.index;
	EXPECT_EQ(cleared_pmds.size(), 4u) << "only entries that are set are written";
	EXPECT_EQ(level2_kernel_pgt[k + 3].pmd, ONLY_AD);

	/* A range running past the table's last entry stops there instead of wrapping round. */
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		level2_kernel_pgt[i].pmd = ((u64)(i + 1) << 21) | LARGE;
	const unsigned long gig_below = (text & ~(PUD_SIZE - 1)) - PUD_SIZE;
	cleared_pmds.clear();
	preempt_disable();
	xen_cleanhighmap(gig_below + 510 * PMD_SIZE, gig_below + PUD_SIZE + 4 * PMD_SIZE);
	preempt_enable();
	EXPECT_EQ(level2_kernel_pgt[510].pmd, 0u);
	EXPECT_EQ(level2_kernel_pgt[511].pmd, 0u);
	EXPECT_NE(level2_kernel_pgt[0].pmd, 0u);
	EXPECT_NE(level2_kernel_pgt[1].pmd, 0u);
	EXPECT_EQ(cleared_pmds.size(), 2u);
}

unsigned int unpins(const std::vector<Call> &calls, std::vector<unsigned long> *mfns = nullptr)
{
	unsigned int n = 0;
	for (const Call &c : calls)
		for (const auto &e : c.exts)
			if (e.first == MMUEXT_UNPIN_TABLE) {
				n++;
				if (mfns)
					mfns->push_back(e.second);
			}
	return n;
}

bool made_writable(unsigned long pfn)
{
	for (const auto &u : mmu.va_updates)
		if (u.first == (unsigned long)__va(pfn << PAGE_SHIFT) && (u.second & _PAGE_RW))
			return true;
	return false;
}

/*
 * A map with its own top-level entry: a page table of three frames (a gap,
 * then a frame the walk must not reach), a 2 MiB and a 1 GiB mapping. The
 * pages go back to the boot allocator writable, the tables with them; only
 * the relocated map's tables, pinned by this kernel, are unpinned first.
 */
TEST_F(XenStartupTables, SeparateMapIsTornDownAndGivenBack)
{
	const struct { const char *name; unsigned long vaddr; bool unpin; bool gigabyte; } rows[] = {
		{ "relocated map at 2^40", 1UL << 40, true, false },
		{ "Xen's map at its own entry", 1UL << 39, false, true },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		pv_mmu_ops.set_pgd = xen_set_pgd;
		pv_mmu_ops.set_pud = xen_set_pud;
		pv_mmu_ops.set_pmd = xen_set_pmd;
		setup.reserved = { { 0, 4UL << 30 } };
		mmu.calls.clear();
		mmu.va_updates.clear();

		unsigned long upfn, mpfn, ppfn;
		auto *pud = static_cast<pud_t *>(guest_page(&upfn));
		auto *pmd = static_cast<pmd_t *>(guest_page(&mpfn));
		auto *pte = static_cast<pte_t *>(guest_page(&ppfn));
		for (unsigned long i = 0; i < 3; i++)
			pte[i].pte = machine_entry(6000 + i, 0x63);
		pte[4].pte = machine_entry(6004, 0x63);
		pmd[0].pmd = machine_entry(ppfn, _KERNPG_TABLE);
		pmd[3].pmd = machine_entry(6144, LARGE);
		pmd[5].pmd = ONLY_AD;
		pud[0].pud = machine_entry(mpfn, _KERNPG_TABLE);
		if (row.gigabyte)
			pud[1].pud = machine_entry(0, LARGE);
		const unsigned long index = pgd_index(row.vaddr);
		init_mm.pgd[index].pgd = machine_entry(upfn, _KERNPG_TABLE);
		for (unsigned long pfn : { upfn, mpfn, ppfn })
			SetPagePinned(pfn_to_page(pfn));

		preempt_disable();
		xen_cleanmfnmap(row.vaddr);
		preempt_enable();

		EXPECT_EQ(init_mm.pgd[index].pgd, 0u);
		for (unsigned long pfn : { upfn, mpfn, ppfn }) {
			EXPECT_FALSE(PagePinned(pfn_to_page(pfn))) << pfn;
			EXPECT_TRUE(made_writable(pfn)) << pfn;
		}
		std::vector<unsigned long> unpinned;
		EXPECT_EQ(unpins(mmu.calls, &unpinned), row.unpin ? 3u : 0u);
		if (row.unpin)
			EXPECT_EQ(unpinned, (std::vector<unsigned long>{ pfn_to_mfn(ppfn), pfn_to_mfn(mpfn),
									  pfn_to_mfn(upfn) }))
				<< "each table once its entries are gone";
		for (unsigned long pfn : { 6000UL, 6001UL, 6002UL }) {
			EXPECT_FALSE(memblock_is_region_reserved(pfn << PAGE_SHIFT, PAGE_SIZE)) << pfn;
			EXPECT_TRUE(made_writable(pfn)) << pfn;
		}
		EXPECT_FALSE(memblock_is_region_reserved(6144UL << PAGE_SHIFT, PMD_SIZE));
		if (row.gigabyte) {
			EXPECT_FALSE(memblock_is_region_reserved(0, PUD_SIZE));
		} else {
			EXPECT_TRUE(memblock_is_region_reserved(6004UL << PAGE_SHIFT, PAGE_SIZE))
				<< "the walk of a page table ends at its first empty entry";
			EXPECT_FALSE(made_writable(6004));
			for (unsigned long pfn : { upfn, mpfn, ppfn })
				EXPECT_FALSE(memblock_is_region_reserved(pfn << PAGE_SHIFT, PAGE_SIZE)) << pfn;
		}
	}
}

/*
 * Once the allocator works: the map moves into its area, the start-of-day
 * array is poisoned and the start-of-day record names the new map; the
 * image's mappings of Xen's page-table area go. The shared-info set-up that
 * ends the step publishes the frame list into the page at its fixmap slot.
 */
TEST_F(XenStartupTables, MapMovesIntoItsAreaAndTheListIsPublished)
{
	area_reset();
	pv_mmu_ops.set_pte = area_set_pte;
	pv_mmu_ops.set_pmd = area_set_pmd;
	pv_mmu_ops.alloc_pte = area_alloc_pte;
	pv_mmu_ops.release_pte = area_release_pte;
	xen_max_p2m_pfn = FRAMES;
	unsigned long pt_pfn;
	void *pt = guest_page(&pt_pfn);
	xen_start_info->pt_base = (unsigned long)pt;
	xen_start_info->nr_pt_frames = 4;
	_brk_end = (unsigned long)_text + PMD_SIZE;
	level2_kernel_pgt[pmd_index((unsigned long)pt)].pmd = machine_entry(pt_pfn & ~511UL, LARGE);
	const unsigned long *old = mmu.mfn_list.data();
	ASSERT_EQ(xen_start_info->mfn_list, (unsigned long)old);

	preempt_disable();
	xen_pagetable_p2m_setup();
	preempt_enable();

	EXPECT_TRUE(area_contains((unsigned long)xen_p2m_addr));
	EXPECT_EQ(xen_start_info->mfn_list, (unsigned long)xen_p2m_addr);
	for (unsigned long pfn : { 0UL, 4095UL, FRAMES - 1 }) {
		EXPECT_EQ(old[pfn], ~0UL) << "the start-of-day array names no frames any more";
		EXPECT_EQ(get_phys_to_machine(pfn), pfn + BASE) << pfn;
	}
	EXPECT_EQ(level2_kernel_pgt[pmd_index((unsigned long)pt)].pmd, 0u);

	static std::vector<unsigned int> fixmaps;
	fixmaps.clear();
	pv_mmu_ops.set_fixmap = [](unsigned idx, phys_addr_t, pgprot_t) { fixmaps.push_back(idx); };
	struct shared_info *saved_shared = HYPERVISOR_shared_info;
	EXPECT_TRUE(run_until_shared_page_store(xen_setup_shared_info)) << "the list goes into the shared page";
	EXPECT_EQ(fixmaps, std::vector<unsigned int>{ FIX_PARAVIRT_BOOTMAP });
	EXPECT_EQ((unsigned long)HYPERVISOR_shared_info, fix_to_virt(FIX_PARAVIRT_BOOTMAP));
	HYPERVISOR_shared_info = saved_shared;
	area_reset();
	reset(false);
}

std::vector<std::pair<pgd_t *, u64>> pgd_writes;
void record_set_pgd(pgd_t *pgd, pgd_t val)
{
	pgd_writes.emplace_back(pgd, val.pgd);
	*pgd = val;
}

/*
 * Xen's start-of-day array in a range the memory map reserves: it moves to
 * the first free RAM, mapped at 2^40 by tables laid out before its data and
 * pinned bottom up; Xen's p2m frames go back (the page tables among them
 * writable again, the array's own frames left as they are) and the
 * start-of-day record names the new array.
 */
TEST_F(XenStartupTables, P2mInAReservedRangeMovesToFreeRam)
{
	/* Xen's p2m frames 6990-7019; the array itself from 7000, as the page tables say. */
	const unsigned long old = xen_start_info->mfn_list;
	ASSERT_LT(old, __START_KERNEL_map);
	ASSERT_NE(pgd_index(old), 1u);
	ASSERT_NE(pgd_index(old), 2u);
	xen_start_info->first_p2m_pfn = 6990;
	xen_start_info->nr_p2m_frames = 30;
	unsigned long upfn, mpfn, ppfn;
	auto *pud = static_cast<pud_t *>(guest_page(&upfn));
	auto *pmd = static_cast<pmd_t *>(guest_page(&mpfn));
	auto *pte = static_cast<pte_t *>(guest_page(&ppfn));
	init_mm.pgd[pgd_index(old)].pgd = machine_entry(upfn, _KERNPG_TABLE);
	pud[pud_index(old)].pud = machine_entry(mpfn, _KERNPG_TABLE);
	pmd[pmd_index(old)].pmd = machine_entry(ppfn, _KERNPG_TABLE);
	pte[pte_index(old)].pte = machine_entry(7000, 0x63);
	init_mm.pgd[1].pgd = machine_entry(upfn, _KERNPG_TABLE);	/* Xen's own entry for its area */
	this_cpu_write(xen_cr3, (unsigned long)__pa(init_mm.pgd));

	xen_e820_map[0] = { 0, FRAMES << PAGE_SHIFT, E820_RAM };
	xen_e820_map_entries = 1;
	setup.reserved = { { 0, 5000UL << PAGE_SHIFT }, { 6990UL << PAGE_SHIFT, 7020UL << PAGE_SHIFT } };
	pv_mmu_ops.set_pgd = record_set_pgd;
	pgd_writes.clear();
	mmu.calls.clear();
	mmu.va_updates.clear();
	unsigned long *const old_p2m = xen_p2m_addr;
	const std::vector<unsigned long> before(old_p2m, old_p2m + FRAMES);

	xen_relocate_p2m();

	/* 16 data pages need one PTE page, one middle and one upper page: 5000 upper, 5001 middle, 5002 PTEs. */
	EXPECT_EQ(xen_p2m_addr, reinterpret_cast<unsigned long *>(1UL << 40));
	/* Nothing of the host backs 2^40: the array is read where its data pages are. */
	xen_p2m_addr = old_p2m;
	auto *data = static_cast<unsigned long *>(__va(5003UL << PAGE_SHIFT));
	EXPECT_EQ(std::vector<unsigned long>(data, data + FRAMES), before);
	auto *npud = static_cast<u64 *>(__va(5000UL << PAGE_SHIFT));
	auto *npmd = static_cast<u64 *>(__va(5001UL << PAGE_SHIFT));
	auto *npte = static_cast<u64 *>(__va(5002UL << PAGE_SHIFT));
	EXPECT_EQ(npud[0], machine_entry(5001, _PAGE_TABLE));
	EXPECT_EQ(npud[1], 0u);
	EXPECT_EQ(npmd[0], machine_entry(5002, _PAGE_TABLE));
	EXPECT_EQ(npmd[1], 0u);
	for (unsigned long i = 0; i < 16; i++)
		EXPECT_EQ(npte[i], machine_entry(5003 + i, pgprot_val(PAGE_KERNEL) & __supported_pte_mask)) << i;
	EXPECT_EQ(npte[16], 0u);
	std::vector<std::pair<unsigned int, unsigned long>> pins;
	for (const Call &c : mmu.calls)
		for (const auto &e : c.exts)
			pins.push_back(e);
	EXPECT_EQ(pins, (std::vector<std::pair<unsigned int, unsigned long>>{
				{ MMUEXT_PIN_L1_TABLE, 5002 + BASE }, { MMUEXT_PIN_L2_TABLE, 5001 + BASE },
				{ MMUEXT_PIN_L3_TABLE, 5000 + BASE } }));
	for (unsigned long pfn : { 5000UL, 5001UL, 5002UL }) {
		bool read_only = false;
		for (const auto &u : mmu.va_updates)
			if (u.first == (unsigned long)__va(pfn << PAGE_SHIFT) && !(u.second & _PAGE_RW))
				read_only = true;
		EXPECT_TRUE(read_only) << "a table page is read-only before it is pinned: " << pfn;
	}
	ASSERT_EQ(pgd_writes.size(), 2u);
	EXPECT_EQ(pgd_writes[0].first, init_mm.pgd + 2);
	EXPECT_EQ(pgd_writes[0].second, machine_entry(5000, _PAGE_TABLE));
	EXPECT_EQ(pgd_writes[1].first, init_mm.pgd + 1);
	EXPECT_EQ(pgd_writes[1].second, 0u);

	EXPECT_TRUE(memblock_is_region_reserved(5000UL << PAGE_SHIFT, 19 * PAGE_SIZE));
	EXPECT_FALSE(memblock_is_region_reserved(6990UL << PAGE_SHIFT, 30 * PAGE_SIZE));
	for (unsigned long pfn : { 6990UL, 6999UL, 7017UL, 7019UL })
		EXPECT_TRUE(made_writable(pfn)) << pfn;
	for (unsigned long pfn : { 7000UL, 7008UL, 7015UL })
		EXPECT_FALSE(made_writable(pfn)) << "the old array's own frames: " << pfn;
	EXPECT_EQ(xen_start_info->mfn_list, 1UL << 40);
	EXPECT_EQ(xen_start_info->first_p2m_pfn, 5000u);
	EXPECT_EQ(xen_start_info->nr_p2m_frames, 19u);

	/* With no free RAM for the tables and the array the guest stops. */
	xen_start_info->mfn_list = old;
	setup.reserved = { { 0, FRAMES << PAGE_SHIFT } };
	EXPECT_DEATH(xen_relocate_p2m(), "BUG");

	xen_e820_map_entries = 0;
	reset(false);
}

/* The start-up helpers: entries made machine, pages remapped, a word read, pages given back. */
TEST_F(XenStartupTables, StartupHelpers)
{
	unsigned long pfn;
	auto *table = static_cast<pte_t *>(guest_page(&pfn));
	table[0].pte = (100UL << PAGE_SHIFT) | 0x63;
	table[1].pte = 100UL << PAGE_SHIFT;	/* not present: left as it is */
	xen_p2m_addr[200] = INVALID_P2M_ENTRY;
	table[2].pte = (200UL << PAGE_SHIFT) | 0x63;	/* no machine frame: emptied */
	convert_pfn_mfn(table);
	EXPECT_EQ(table[0].pte, ((100 + BASE) << PAGE_SHIFT) | 0x63);
	EXPECT_EQ(table[1].pte, 100UL << PAGE_SHIFT);
	EXPECT_EQ(table[2].pte, 0u);

	mmu.va_updates.clear();
	set_page_prot(table, PAGE_KERNEL_RO);
	ASSERT_EQ(mmu.va_updates.size(), 1u);
	EXPECT_EQ(mmu.va_updates[0].first, (unsigned long)table);
	EXPECT_EQ(mmu.va_updates[0].second & PTE_PFN_MASK, (pfn + BASE) << PAGE_SHIFT);
	EXPECT_EQ(mmu.va_updates[0].second & _PAGE_RW, 0u);
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	set_page_prot_flags(table, PAGE_KERNEL, 2);
	EXPECT_EQ(mmu.va_updates.size(), 1u) << "nothing to tell Xen when it translates";
	xen_features[XENFEAT_auto_translated_physmap] = 0;

	table[7].pte = 0x1122334455667788UL;
	setup.ro_maps.clear();
	const phys_addr_t at = (pfn << PAGE_SHIFT) + 7 * sizeof(pte_t);
	EXPECT_EQ(xen_read_phys_ulong(at), 0x1122334455667788UL);
	EXPECT_EQ(setup.ro_maps, std::vector<uint64_t>{ at });

	setup.reserved = { { 0, 64UL << 20 } };
	mmu.va_updates.clear();
	xen_free_ro_pages(6000UL << PAGE_SHIFT, 3 * PAGE_SIZE);
	EXPECT_EQ(mmu.va_updates.size(), 3u);
	for (const auto &u : mmu.va_updates)
		EXPECT_NE(u.second & _PAGE_RW, 0u);
	EXPECT_FALSE(memblock_is_region_reserved(6000UL << PAGE_SHIFT, 3 * PAGE_SIZE));
	EXPECT_TRUE(memblock_is_region_reserved(6003UL << PAGE_SHIFT, PAGE_SIZE));
}

bool reserved_page(phys_addr_t pa)
{
	for (const auto &r : setup.reserved)
		if (r.first == pa && r.second == pa + PAGE_SIZE)
			return true;
	return false;
}

/* The start-of-day record, the store's page when there is one, the console's outside the initial domain. */
TEST_F(XenStartupTables, SpecialPagesAreReserved)
{
	const struct { const char *name; unsigned long store_mfn; bool initial; bool store, console; } rows[] = {
		{ "guest with a store", 300 + BASE, false, true, true },
		{ "guest without a store yet", 0, false, false, true },
		{ "initial domain: its console is Xen's", 300 + BASE, true, true, false },
	};
	const enum xen_domain_type saved_type = xen_domain_type;
	xen_domain_type = XEN_PV_DOMAIN;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		setup.reserved.clear();
		xen_start_info->store_mfn = row.store_mfn;
		xen_start_info->console.domU.mfn = 301 + BASE;
		xen_start_info->flags = row.initial ? SIF_INITDOMAIN : 0;
		xen_reserve_special_pages();
		EXPECT_TRUE(reserved_page(__pa(xen_start_info)));
		EXPECT_EQ(reserved_page(300UL << PAGE_SHIFT), row.store);
		EXPECT_EQ(reserved_page(301UL << PAGE_SHIFT), row.console);
		EXPECT_EQ(setup.reserved.size(), 1u + row.store + row.console);
	}
	xen_start_info->flags = 0;
	xen_domain_type = saved_type;
}

} // namespace
