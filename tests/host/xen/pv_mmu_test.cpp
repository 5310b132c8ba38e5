/*
 * The paravirtual MMU operations of a PV guest against the simulated
 * hypervisor: entry conversions both ways, writes into pinned and unpinned
 * tables, page-table pages joining and leaving a pinned address space, and
 * the user top-level table.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/page.h>
#include <varno/xen/xen-ops.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <asm/tlbflush.h>
#include <varno/preempt.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable.h>
#include <varno/sched.h>
#include <varno/list.h>
#include "../../../arch/x86/xen/multicalls.h"
#include "../../../arch/x86/xen/mmu.h"
#include <asm/fixmap.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

constexpr unsigned long OFFSET = 0x40000;
constexpr u64 NX = 1ULL << 63;

struct XenPvMmu : ::testing::Test {
	u8 was_auto;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		was_auto = xen_features[XENFEAT_auto_translated_physmap];
		xen_features[XENFEAT_auto_translated_physmap] = 0;
		setup_p2m(16384, OFFSET);
	}
	void TearDown() override
	{
		xen_features[XENFEAT_auto_translated_physmap] = was_auto;
		for (struct page *p : touched)
			p->flags &= ~(1UL << PG_pinned);
	}
	/* A zeroed guest page standing for a page-table page. */
	template <typename T> T *table(unsigned long *pfn_out = nullptr)
	{
		unsigned long pfn;
		T *t = static_cast<T *>(guest_page(&pfn));
		touched.push_back(pfn_to_page(pfn));
		if (pfn_out)
			*pfn_out = pfn;
		return t;
	}
	u64 machine(const void *p)
	{
		unsigned long pa = __pa(p);
		return ((pa >> 12) + OFFSET) << 12 | (pa & 0xfff);
	}
	std::vector<struct page *> touched;
};

TEST_F(XenPvMmu, EntryConversionsBothWays)
{
	xen_p2m_addr[6] = INVALID_P2M_ENTRY;
	set_phys_range_identity(7, 8);
	const struct {
		const char *what;
		u64 kernel, stored;
	} to_machine[] = {
		{ "not present: unchanged", 0x5000 | 0x62, 0x5000 | 0x62 },
		{ "RAM frame with low and high flags", 0x5000 | 0x63 | NX, ((5 + OFFSET) << 12) | 0x63 | NX },
		{ "frame missing from the map: empty", 0x6000 | 0x63, 0 },
		{ "identity frame", 0x7000 | 0x63, 0x7000 | 0x63 },
	};
	for (const auto &row : to_machine) {
		EXPECT_EQ(xen_make_pte(row.kernel).pte, row.stored) << row.what;
		EXPECT_EQ(xen_make_pmd(row.kernel).pmd, row.stored) << row.what;
		EXPECT_EQ(xen_make_pud(row.kernel).pud, row.stored) << row.what;
		EXPECT_EQ(xen_make_pgd(row.kernel).pgd, row.stored) << row.what;
	}
	const struct {
		const char *what;
		u64 stored, kernel;
	} to_kernel[] = {
		{ "not present: unchanged", 0x1234000 | 0x2, 0x1234000 | 0x2 },
		{ "our machine frame", ((9 + OFFSET) << 12) | 0x67 | NX, 0x9000 | 0x67 | NX },
		/* Frame 100 as a machine frame is nobody's: the table and the map disagree. */
		{ "a machine frame that is not ours: not present, flags kept", (100UL << 12) | 0x67 | NX,
		  0x66 | NX },
	};
	for (const auto &row : to_kernel) {
		EXPECT_EQ(xen_pte_val(pte_t{ row.stored }), row.kernel) << row.what;
		EXPECT_EQ(xen_pmd_val(pmd_t{ row.stored }), row.kernel) << row.what;
		EXPECT_EQ(xen_pud_val(pud_t{ row.stored }), row.kernel) << row.what;
		EXPECT_EQ(xen_pgd_val(pgd_t{ row.stored }), row.kernel) << row.what;
	}
}

TEST_F(XenPvMmu, StartUpEntriesOfTheP2mArrayStayReadOnly)
{
	/* The host test's list lies below the kernel image area, as a relocated array would. */
	static struct start_info si;
	si = *xen_start_info;
	si.first_p2m_pfn = 100;
	si.nr_p2m_frames = 4;
	xen_start_info = &si;
	const struct {
		unsigned long pfn;
		bool writable;
	} table[] = { { 99, true }, { 100, false }, { 103, false }, { 104, true } };
	for (const auto &row : table) {
		u64 v = xen_make_pte_init((row.pfn << 12) | 0x63).pte;
		EXPECT_EQ((v & _PAGE_RW) != 0, row.writable) << row.pfn;
		EXPECT_EQ(v >> 12, row.pfn + OFFSET) << row.pfn;
	}
}

TEST_F(XenPvMmu, PteWritesGoDirectOrIntoTheLazyBatch)
{
	pte_t *pt = table<pte_t>();
	preempt_disable();
	xen_set_pte(&pt[3], pte_t{ 0xabc063 });
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_FALSE(mmu.calls[0].batched);
	EXPECT_EQ(mmu.calls[0].updates, (std::vector<std::pair<uint64_t, uint64_t>>{ { machine(&pt[3]), 0xabc063 } }));
	/* The page is the hypervisor's to write: the guest's store did not happen. */
	EXPECT_EQ(pt[3].pte, 0u);

	mmu = Mmu{ .lazy_mode = 0 };
	setup_p2m(16384, OFFSET);
	paravirt_enter_lazy_mmu();
	for (int i = 0; i < 5; i++)
		xen_set_pte_at(nullptr, 0, &pt[i], pte_t{ (u64)i << 12 | 1 });
	EXPECT_TRUE(mmu.calls.empty());
	xen_leave_lazy_mmu();
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].updates.size(), 5u);
	EXPECT_EQ(mmu.calls[0].updates[4].first, machine(&pt[4]));

	/* Protection changes preserve the accessed and dirty bits Xen may set meanwhile. */
	mmu.calls.clear();
	pte_t old = xen_ptep_modify_prot_start(nullptr, 0, &pt[7]);
	EXPECT_EQ(old.pte, pt[7].pte);
	xen_ptep_modify_prot_commit(nullptr, 0, &pt[7], pte_t{ 0x5005 });
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].updates[0].first, machine(&pt[7]) | MMU_PT_UPDATE_PRESERVE_AD);
	preempt_enable();
}

/* What a tracer attached to the entry-write events sees. */
std::vector<std::string> pte_events;

TEST_F(XenPvMmu, AnEntryWriteWithItsAddressSpaceIsTracedOnce)
{
	static void (*const on_set_pte)(void *, pte_t *, pte_t) = [](void *, pte_t *, pte_t) {
		pte_events.push_back("xen_mmu_set_pte");
	};
	static void (*const on_set_pte_at)(void *, struct mm_struct *, unsigned long, pte_t *, pte_t) =
		[](void *, struct mm_struct *, unsigned long, pte_t *, pte_t) { pte_events.push_back("xen_mmu_set_pte_at"); };
	static struct tracepoint_func set_pte_probe[2] = { { (void *)on_set_pte, nullptr, 10 }, {} };
	static struct tracepoint_func set_pte_at_probe[2] = { { (void *)on_set_pte_at, nullptr, 10 }, {} };
	__tracepoint_xen_mmu_set_pte.funcs = set_pte_probe;
	__tracepoint_xen_mmu_set_pte_at.funcs = set_pte_at_probe;
	static_key_slow_inc(&__tracepoint_xen_mmu_set_pte.key);
	static_key_slow_inc(&__tracepoint_xen_mmu_set_pte_at.key);
	pte_events.clear();

	pte_t *pt = table<pte_t>();
	preempt_disable();
	xen_set_pte(&pt[1], pte_t{ 0x1063 });
	xen_set_pte_at(nullptr, 0x7f0000001000UL, &pt[2], pte_t{ 0x2063 });
	paravirt_enter_lazy_mmu();
	xen_set_pte_at(nullptr, 0x7f0000002000UL, &pt[3], pte_t{ 0x3063 });
	xen_leave_lazy_mmu();
	preempt_enable();

	static_key_slow_dec(&__tracepoint_xen_mmu_set_pte.key);
	static_key_slow_dec(&__tracepoint_xen_mmu_set_pte_at.key);
	__tracepoint_xen_mmu_set_pte.funcs = nullptr;
	__tracepoint_xen_mmu_set_pte_at.funcs = nullptr;
	EXPECT_EQ(pte_events, (std::vector<std::string>{ "xen_mmu_set_pte", "xen_mmu_set_pte_at", "xen_mmu_set_pte_at" }));
	EXPECT_EQ(mmu.calls.size(), 3u) << "every write still reaches Xen";
}

TEST_F(XenPvMmu, UpperWritesAreStoresUntilTheTableIsPinned)
{
	unsigned long pfn;
	pmd_t *pmd = table<pmd_t>(&pfn);
	pud_t *pud = table<pud_t>();
	xen_set_pmd(&pmd[1], pmd_t{ 0x1111063 });
	xen_set_pud(&pud[2], pud_t{ 0x2222063 });
	EXPECT_EQ(pmd[1].pmd, 0x1111063u);
	EXPECT_EQ(pud[2].pud, 0x2222063u);
	EXPECT_TRUE(mmu.calls.empty());

	SetPagePinned(pfn_to_page(pfn));
	xen_set_pmd(&pmd[1], pmd_t{ 0x3333063 });
	EXPECT_EQ(pmd[1].pmd, 0x1111063u);
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].updates, (std::vector<std::pair<uint64_t, uint64_t>>{ { machine(&pmd[1]), 0x3333063 } }));
}

TEST_F(XenPvMmu, TopLevelWritesReachTheUserTableBelowIndex256)
{
	unsigned long pfn;
	pgd_t *pgd = table<pgd_t>(&pfn);
	static struct mm_struct mm;
	mm.pgd = pgd;
	ASSERT_EQ(xen_pgd_alloc(&mm), 0);
	auto *user = reinterpret_cast<pgd_t *>(page_private(pfn_to_page(pfn)));
	ASSERT_NE(user, nullptr);
	/* Its only entry is the vsyscall table's. */
	for (int i = 0; i < 511; i++)
		ASSERT_EQ(user[i].pgd, 0u) << i;
	EXPECT_EQ(user[511].pgd, xen_make_pgd(__pa(level3_user_vsyscall) | _PAGE_TABLE).pgd);
	EXPECT_EQ(xen_get_user_pgd(&pgd[255]), &user[255]);
	EXPECT_EQ(xen_get_user_pgd(&pgd[256]), nullptr);

	xen_set_pgd(&pgd[10], pgd_t{ 0x10063 });
	xen_set_pgd(&pgd[300], pgd_t{ 0x30063 });
	EXPECT_EQ(pgd[10].pgd, 0x10063u);
	EXPECT_EQ(user[10].pgd, 0x10063u);
	EXPECT_EQ(pgd[300].pgd, 0x30063u);
	EXPECT_EQ(user[300].pgd, 0u);
	EXPECT_TRUE(mmu.calls.empty());

	/* Pinned: both entries change in one batch. */
	SetPagePinned(pfn_to_page(pfn));
	xen_set_pgd(&pgd[11], pgd_t{ 0x11063 });
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].updates, (std::vector<std::pair<uint64_t, uint64_t>>{
		{ machine(&pgd[11]), 0x11063 }, { machine(&user[11]), 0x11063 } }));
	ClearPagePinned(pfn_to_page(pfn));

	xen_pgd_free(&mm, pgd);
	EXPECT_EQ(page_private(pfn_to_page(pfn)), 0u);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	SetPagePinned(pfn_to_page(pfn));
	EXPECT_DEATH(xen_pgd_alloc(&mm), "BUG");
}

/*
 * Loading CR3 asks Xen for both top-level tables of the space in one batch;
 * what the kernel reads back follows at once, what Xen has loaded once the
 * batch is issued. In a context switch (lazy CPU mode) the request waits
 * for the switch's end.
 */
TEST_F(XenPvMmu, Cr3LoadsBothTablesAndTracksWhatXenLoaded)
{
	unsigned long pfn;
	pgd_t *pgd = table<pgd_t>(&pfn);
	static struct mm_struct mm;
	mm.pgd = pgd;
	ASSERT_EQ(xen_pgd_alloc(&mm), 0);
	auto *user = reinterpret_cast<pgd_t *>(page_private(pfn_to_page(pfn)));
	ASSERT_NE(user, nullptr);
	const unsigned long cr3 = pfn << 12;

	this_cpu_write(xen_current_cr3, 0);
	/* Loaded with preemption off, as in a context switch. */
	preempt_disable();
	xen_write_cr3(cr3);
	EXPECT_EQ(xen_read_cr3(), cr3);
	EXPECT_EQ(this_cpu_read(xen_current_cr3), cr3);
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].exts, (std::vector<std::pair<unsigned int, unsigned long>>{
		{ MMUEXT_NEW_BASEPTR, pfn + OFFSET }, { MMUEXT_NEW_USER_BASEPTR, (__pa(user) >> 12) + OFFSET } }));

	/* A table with no user half: the user base pointer is cleared. */
	unsigned long other;
	table<pgd_t>(&other);
	mmu.calls.clear();
	mmu.lazy_mode = PARAVIRT_LAZY_CPU;
	xen_write_cr3(other << 12);
	EXPECT_EQ(xen_read_cr3(), other << 12);
	EXPECT_TRUE(mmu.calls.empty());
	EXPECT_EQ(this_cpu_read(xen_current_cr3), cr3);
	mmu.lazy_mode = PARAVIRT_LAZY_NONE;
	xen_mc_flush();
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].exts, (std::vector<std::pair<unsigned int, unsigned long>>{
		{ MMUEXT_NEW_BASEPTR, other + OFFSET }, { MMUEXT_NEW_USER_BASEPTR, 0 } }));
	EXPECT_EQ(this_cpu_read(xen_current_cr3), other << 12);

	/* A fault address comes from the vCPU's shared record. */
	xen_write_cr2(0xdead000);
	EXPECT_EQ(xen_read_cr2(), 0xdead000u);
	preempt_enable();
	xen_pgd_free(&mm, pgd);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(xen_write_cr3(cr3), "BUG");
}

/*
 * Flushes are commands: local ones for this vCPU, remote ones with a mask of
 * the other online vCPUs asked for (never this one), one page by address.
 */
TEST_F(XenPvMmu, TlbFlushesBecomeCommands)
{
	xen_flush_tlb();
	xen_flush_tlb_single(0x12345678);
	xen_flush_tlb_all();
	struct cpumask cpus = {};
	cpumask_set_cpu(0, &cpus);
	cpumask_set_cpu(2, &cpus);
	cpumask_set_cpu(3, &cpus);
	xen_flush_tlb_others(&cpus, nullptr, 0x40000000, TLB_FLUSH_ALL);
	xen_flush_tlb_others(&cpus, nullptr, 0x40000000, 0x40001000);
	xen_flush_tlb_others(&cpus, nullptr, 0x40000000, 0x40002000);
	cpumask_clear(&cpus);
	xen_flush_tlb_others(&cpus, nullptr, 0, TLB_FLUSH_ALL);

	std::vector<std::pair<unsigned int, unsigned long>> exts;
	std::vector<uint64_t> masks;
	for (const Call &c : mmu.calls) {
		exts.insert(exts.end(), c.exts.begin(), c.exts.end());
		masks.insert(masks.end(), c.masks.begin(), c.masks.end());
	}
	EXPECT_EQ(exts, (std::vector<std::pair<unsigned int, unsigned long>>{
		{ MMUEXT_TLB_FLUSH_LOCAL, 0 }, { MMUEXT_INVLPG_LOCAL, 0x12345000 }, { MMUEXT_TLB_FLUSH_ALL, 0 },
		{ MMUEXT_TLB_FLUSH_MULTI, 0 }, { MMUEXT_INVLPG_MULTI, 0x40000000 }, { MMUEXT_TLB_FLUSH_MULTI, 0 } }));
	/* This is vCPU 0: only 2 and 3 are asked. */
	EXPECT_EQ(masks, (std::vector<uint64_t>{ 0xc, 0xc, 0xc }));
}

/*
 * A remote flush queued in lazy MMU mode keeps its CPU mask behind its one
 * command, and an update written for another domain names that domain: a
 * later command or update of this domain takes an entry of its own instead
 * of being appended behind either.
 */
TEST_F(XenPvMmu, QueuedRecordsOnlyContinueTheirOwnArray)
{
	unsigned long pfn;
	auto *ptes = table<pte_t>(&pfn);
	struct cpumask cpus = {};
	cpumask_set_cpu(2, &cpus);
	cpumask_set_cpu(3, &cpus);

	preempt_disable();
	mmu.lazy_mode = PARAVIRT_LAZY_MMU;
	xen_flush_tlb_others(&cpus, nullptr, 0, TLB_FLUSH_ALL);
	xen_mc_batch();
	xen_do_pin(MMUEXT_PIN_L1_TABLE, pfn);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	xen_set_domain_pte(&ptes[1], pte_t{ (0x777UL << PAGE_SHIFT) | _PAGE_PRESENT }, 7);
	xen_set_pte(&ptes[2], pte_t{ (0x888UL << PAGE_SHIFT) | _PAGE_PRESENT });
	EXPECT_TRUE(mmu.calls.empty());
	xen_leave_lazy_mmu();
	preempt_enable();

	ASSERT_EQ(mmu.calls.size(), 4u);
	EXPECT_EQ(mmu.calls[0].exts, (std::vector<std::pair<unsigned int, unsigned long>>{ { MMUEXT_TLB_FLUSH_MULTI, 0 } }));
	EXPECT_EQ(mmu.calls[0].masks, (std::vector<uint64_t>{ 0xc }));
	EXPECT_EQ(mmu.calls[1].exts,
		  (std::vector<std::pair<unsigned int, unsigned long>>{ { MMUEXT_PIN_L1_TABLE, pfn + OFFSET } }));
	EXPECT_EQ(mmu.calls[2].args[3], 7u);
	EXPECT_EQ(mmu.calls[2].updates.size(), 1u);
	EXPECT_EQ(mmu.calls[3].args[3], (unsigned long)DOMID_SELF);
	EXPECT_EQ(mmu.calls[3].updates,
		  (std::vector<std::pair<uint64_t, uint64_t>>{ { machine(&ptes[2]), (0x888UL << PAGE_SHIFT) | _PAGE_PRESENT } }));
}

TEST_F(XenPvMmu, PageTablePagesJoinAndLeaveAPinnedSpace)
{
	unsigned long pgd_pfn, pte_pfn, pmd_pfn;
	static struct mm_struct mm;
	mm.pgd = table<pgd_t>(&pgd_pfn);
	table<pte_t>(&pte_pfn);
	table<pmd_t>(&pmd_pfn);
	preempt_disable();

	/* Not pinned: nothing now, the whole table is made read-only when it is. */
	xen_alloc_pte(&mm, pte_pfn);
	EXPECT_TRUE(mmu.calls.empty());
	EXPECT_FALSE(PagePinned(pfn_to_page(pte_pfn)));

	SetPagePinned(pfn_to_page(pgd_pfn));
	const u64 ro = xen_make_pte((pte_pfn << 12) | (__PAGE_KERNEL_RO & __supported_pte_mask)).pte;
	xen_alloc_pte(&mm, pte_pfn);
	ASSERT_EQ(mmu.calls.size(), 2u);
	EXPECT_EQ(mmu.multicalls, 1u);
	EXPECT_EQ(mmu.calls[0].op, (unsigned long)__HYPERVISOR_update_va_mapping);
	EXPECT_EQ(mmu.calls[0].args[0], (unsigned long)__va(pte_pfn << 12));
	EXPECT_EQ(mmu.calls[0].args[1], ro);
	EXPECT_EQ(mmu.calls[1].exts, (std::vector<std::pair<unsigned int, unsigned long>>{
		{ MMUEXT_PIN_L1_TABLE, pte_pfn + OFFSET } }));
	EXPECT_TRUE(PagePinned(pfn_to_page(pte_pfn)));

	/* A middle page is only made read-only. */
	mmu.calls.clear();
	xen_alloc_pmd(&mm, pmd_pfn);
	ASSERT_EQ(mmu.calls.size(), 1u);
	EXPECT_EQ(mmu.calls[0].op, (unsigned long)__HYPERVISOR_update_va_mapping);

	/* Leaving: unpin first, then writable again. */
	mmu.calls.clear();
	xen_release_pte(pte_pfn);
	ASSERT_EQ(mmu.calls.size(), 2u);
	EXPECT_EQ(mmu.calls[0].exts, (std::vector<std::pair<unsigned int, unsigned long>>{
		{ MMUEXT_UNPIN_TABLE, pte_pfn + OFFSET } }));
	EXPECT_EQ(mmu.calls[1].op, (unsigned long)__HYPERVISOR_update_va_mapping);
	EXPECT_NE(mmu.calls[1].args[1] & _PAGE_RW, 0u);
	EXPECT_FALSE(PagePinned(pfn_to_page(pte_pfn)));
	/* Released twice: nothing more to undo. */
	mmu.calls.clear();
	xen_release_pte(pte_pfn);
	EXPECT_TRUE(mmu.calls.empty());
	preempt_enable();
}

TEST_F(XenPvMmu, KernelAddressesToMachineAddresses)
{
	unsigned long pfn;
	char *page = table<char>(&pfn);
	EXPECT_EQ(arbitrary_virt_to_machine(page + 0x123), ((pfn + OFFSET) << 12) | 0x123);
	EXPECT_EQ(arbitrary_virt_to_mfn(page), pfn + OFFSET);
	/* Outside the direct map: the kernel's entry holds the machine frame. */
	mmu.kernel_ptes[0xffffc90000004000UL] = (0x1234UL << 12) | 0x63 | NX;
	EXPECT_EQ(arbitrary_virt_to_machine(reinterpret_cast<void *>(0xffffc90000004010UL)), 0x1234010u);

	/* Read-only and writable again through update_va_mapping; an unmapped address is left. */
	make_lowmem_page_readonly(page);
	make_lowmem_page_readwrite(page);
	make_lowmem_page_readonly(reinterpret_cast<void *>(0xffffc90000008000UL));
	ASSERT_EQ(mmu.va_updates.size(), 2u);
	EXPECT_EQ(mmu.va_updates[0].second & _PAGE_RW, 0u);
	EXPECT_NE(mmu.va_updates[1].second & _PAGE_RW, 0u);
	EXPECT_EQ(mmu.va_updates[0].second >> 12, pfn + OFFSET);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(arbitrary_virt_to_machine(reinterpret_cast<void *>(0xffffc90000008000UL)), "BUG");
}


/* Fixmap slots: the guest's pages by frame, the APICs on the page of all ones, the rest by machine address. */
TEST_F(XenPvMmu, FixmapSlotsMapWhatXenMeansByTheirAddresses)
{
	setup = SetupSim{};
	const unsigned long pfn = 40;
	const u64 own = (u64)(pfn + OFFSET) << 12;	/* its machine frame */
	const u64 dummy = ((u64)pfn_to_mfn(__pa(dummy_mapping) >> 12) << 12) & PTE_PFN_MASK;
	const struct { const char *what; unsigned idx; u64 phys; u64 frame; } rows[] = {
		{ "a boot-time slot", FIX_BTMAP_END + 3, pfn << 12, own },
		{ "the read-only IDT", FIX_RO_IDT, pfn << 12, own },
		{ "text poking", FIX_TEXT_POKE0, pfn << 12, own },
		{ "the local APIC", FIX_APIC_BASE, 0xfee00000, dummy },
		{ "an IO-APIC", FIX_IO_APIC_BASE_0 + 1, 0xfec01000, dummy },
		{ "the shared-info page", FIX_PARAVIRT_BOOTMAP, 0x7654000, 0x7654000 },
		{ "an early console", FIX_EARLYCON_MEM_BASE, 0xfed00000, 0xfed00000 },
	};
	for (const auto &row : rows) {
		xen_set_fixmap(row.idx, row.phys, PAGE_KERNEL_RO);
		EXPECT_EQ(setup.fixmap[row.idx] & PTE_PFN_MASK, row.frame) << row.what;
		/* The APIC slots are mapped writable whatever was asked. */
		const bool apic = row.frame == dummy;
		EXPECT_EQ((setup.fixmap[row.idx] & _PAGE_RW) != 0, apic) << row.what;
	}
	EXPECT_TRUE(setup.user_vsyscall.empty());
	xen_set_fixmap(VSYSCALL_PAGE, pfn << 12, PAGE_KERNEL_RO);
	ASSERT_EQ(setup.user_vsyscall.size(), 1u);
	EXPECT_EQ(setup.user_vsyscall[0].first, (unsigned long)level3_user_vsyscall);
	EXPECT_EQ(setup.user_vsyscall[0].second, setup.fixmap[VSYSCALL_PAGE]);
	EXPECT_EQ(setup.fixmap[VSYSCALL_PAGE] & PTE_PFN_MASK, own);

	/* The page behind the APIC slots reads as all ones once the table is filled. */
	xen_init_mmu_ops();
	EXPECT_EQ(pv_mmu_ops.set_fixmap, &xen_set_fixmap);
	EXPECT_EQ((unsigned char)dummy_mapping[0], 0xff);
	EXPECT_EQ((unsigned char)dummy_mapping[4095], 0xff);
}

} // namespace

/*
 * Pinning whole tables: what Xen sees, in order, flattened from the
 * batches. "ro"/"rw" are remaps of a page (by frame), "+flush" asks Xen to
 * flush this vCPU's TLB; "pin1", "pin4" and "unpin" are the table commands.
 */
struct XenPin : XenPvMmu {
	struct Table {
		pgd_t *pgd;
		pgd_t *user;
		unsigned long pgd_pfn, pud_pfn, pmd_pfn, pte_pfn[2], user_pfn;
	};
	spinlock_t locks[2];
	struct mm_struct mm = {};

	u64 entry(unsigned long pfn) { return ((pfn + OFFSET) << 12) | _PAGE_TABLE; }

	/* A user half of one upper, one middle and two PTE pages; a kernel-half entry that is never walked. */
	Table build(bool with_user_pages = true)
	{
		Table t = {};
		t.pgd = table<pgd_t>(&t.pgd_pfn);
		mm.pgd = t.pgd;
		EXPECT_EQ(xen_pgd_alloc(&mm), 0);
		t.user = reinterpret_cast<pgd_t *>(page_private(pfn_to_page(t.pgd_pfn)));
		t.user_pfn = __pa(t.user) >> 12;
		touched.push_back(virt_to_page(t.user));
		unsigned long kpud;
		table<pud_t>(&kpud);
		t.pgd[300].pgd = entry(kpud);
		if (!with_user_pages)
			return t;
		pud_t *pud = table<pud_t>(&t.pud_pfn);
		pmd_t *pmd = table<pmd_t>(&t.pmd_pfn);
		t.pgd[0].pgd = entry(t.pud_pfn);
		/* An upper entry with only the accessed and dirty bits counts as empty. */
		pud[1].pud = _PAGE_ACCESSED | _PAGE_DIRTY;
		pud[0].pud = entry(t.pmd_pfn);
		for (int i = 0; i < 2; i++) {
			table<pte_t>(&t.pte_pfn[i]);
			spin_lock_init(&locks[i]);
			pfn_to_page(t.pte_pfn[i])->ptl = &locks[i];
			pmd[i * 3].pmd = entry(t.pte_pfn[i]);
		}
		return t;
	}
	std::vector<std::string> seen()
	{
		std::vector<std::string> out;
		for (const Call &c : mmu.calls) {
			if (c.op == __HYPERVISOR_update_va_mapping) {
				std::string s = (c.args[1] & _PAGE_RW) ? "rw " : "ro ";
				s += std::to_string((c.args[1] >> 12 & ((1UL << 40) - 1)) - OFFSET);
				if (c.args[2] & 1)
					s += "+flush";
				out.push_back(s);
			}
			for (auto &[cmd, mfn] : c.exts) {
				const char *name = cmd == MMUEXT_PIN_L1_TABLE ? "pin1 " :
						   cmd == MMUEXT_PIN_L4_TABLE ? "pin4 " :
						   cmd == MMUEXT_UNPIN_TABLE ? "unpin " : "cmd ";
				out.push_back(name + std::to_string(mfn - OFFSET));
			}
		}
		mmu.calls.clear();
		return out;
	}
	static std::string n(const char *what, unsigned long pfn) { return what + std::to_string(pfn); }
	void TearDown() override
	{
		xen_pgd_free(&mm, mm.pgd);
		XenPvMmu::TearDown();
	}
};

TEST_F(XenPin, ATableIsPinnedBottomUpAndUnpinnedTopDown)
{
	Table t = build();
	preempt_disable();
	__xen_pgd_pin(&mm, t.pgd);
	EXPECT_EQ(seen(), (std::vector<std::string>{
		n("ro ", t.pud_pfn), n("ro ", t.pmd_pfn),
		n("ro ", t.pte_pfn[0]), n("pin1 ", t.pte_pfn[0]),
		n("ro ", t.pte_pfn[1]), n("pin1 ", t.pte_pfn[1]),
		n("ro ", t.pgd_pfn) + "+flush", n("pin4 ", t.pgd_pfn),
		n("ro ", t.user_pfn) + "+flush", n("pin4 ", t.user_pfn) }));
	/* Each PTE page's lock was held until Xen had pinned it, and no longer. */
	EXPECT_FALSE(raw_spin_is_locked(&locks[0].rlock));
	EXPECT_FALSE(raw_spin_is_locked(&locks[1].rlock));
	for (unsigned long pfn : { t.pgd_pfn, t.pud_pfn, t.pmd_pfn, t.pte_pfn[0], t.pte_pfn[1], t.user_pfn })
		EXPECT_TRUE(PagePinned(pfn_to_page(pfn))) << pfn;
	/* Pinned once: a second pin remaps nothing again, only the top-level commands repeat. */
	__xen_pgd_pin(&mm, t.pgd);
	EXPECT_EQ(seen(), (std::vector<std::string>{ n("pin4 ", t.pgd_pfn), n("pin4 ", t.user_pfn) }));

	__xen_pgd_unpin(&mm, t.pgd);
	EXPECT_EQ(seen(), (std::vector<std::string>{
		n("unpin ", t.pgd_pfn), n("unpin ", t.user_pfn), n("rw ", t.user_pfn) + "+flush",
		n("rw ", t.pud_pfn), n("rw ", t.pmd_pfn),
		n("unpin ", t.pte_pfn[0]), n("rw ", t.pte_pfn[0]),
		n("unpin ", t.pte_pfn[1]), n("rw ", t.pte_pfn[1]),
		n("rw ", t.pgd_pfn) + "+flush" }));
	EXPECT_FALSE(raw_spin_is_locked(&locks[0].rlock));
	for (unsigned long pfn : { t.pgd_pfn, t.pud_pfn, t.pte_pfn[1], t.user_pfn })
		EXPECT_FALSE(PagePinned(pfn_to_page(pfn))) << pfn;
	preempt_enable();
}

TEST_F(XenPin, AnEmptyUserHalfPinsOnlyTheTopPages)
{
	Table t = build(false);
	preempt_disable();
	__xen_pgd_pin(&mm, t.pgd);
	preempt_enable();
	EXPECT_EQ(seen(), (std::vector<std::string>{
		n("ro ", t.pgd_pfn) + "+flush", n("pin4 ", t.pgd_pfn),
		n("ro ", t.user_pfn) + "+flush", n("pin4 ", t.user_pfn) }));
}

/*
 * Exit: this vCPU switches to the kernel's table itself; vCPU 2 holds the
 * space lazily and leaves it; vCPU 3's switch away was never issued, so it
 * loads the kernel's table. Only then is the table unpinned.
 */
TEST_F(XenPin, ExitMakesEveryVcpuLetGoBeforeTheUnpin)
{
	Table t = build();
	static std::vector<std::pair<int, unsigned long>> loads;
	loads.clear();
	auto *saved_write_cr3 = pv_mmu_ops.write_cr3;
	pv_mmu_ops.write_cr3 = [](unsigned long cr3) {
		loads.emplace_back(host_cpu, cr3);
		mmu.calls.push_back(Call{ .op = 1000 + (unsigned long)host_cpu });
	};
	for (unsigned int cpu = 0; cpu < NR_VCPUS; cpu++)
		set_cpu_online(cpu, true);
	struct mm_struct *saved_mm = current->mm;
	current->mm = &mm;
	/* Each vCPU's state through the accessors the guest itself uses. */
	auto on_vcpu = [](int cpu, struct mm_struct *active, int state, unsigned long cr3) {
		const int self = host_cpu;
		host_cpu = cpu;
		this_cpu_write(cpu_tlbstate.active_mm, active);
		this_cpu_write(cpu_tlbstate.state, state);
		this_cpu_write(xen_current_cr3, cr3);
		host_cpu = self;
	};
	on_vcpu(0, &mm, TLBSTATE_OK, 0);
	on_vcpu(1, &mm, TLBSTATE_OK, 0);
	on_vcpu(2, &mm, TLBSTATE_LAZY, 0);
	on_vcpu(3, nullptr, 0, __pa(t.pgd));
	cpumask_clear(mm_cpumask(&mm));
	cpumask_set_cpu(0, mm_cpumask(&mm));
	cpumask_set_cpu(1, mm_cpumask(&mm));
	cpumask_set_cpu(2, mm_cpumask(&mm));

	/* Never pinned: every vCPU lets go, nothing is unpinned. */
	xen_exit_mmap(&mm);
	EXPECT_EQ(mmu.cross_calls, (std::vector<int>{ 1, 2, 3 }));
	/* vCPU 1 uses the space normally (it is switching away itself): it is left alone. */
	EXPECT_EQ(mmu.left_mm, (std::vector<int>{ 2 }));
	const unsigned long kernel = __pa(swapper_pg_dir);
	EXPECT_EQ(loads, (std::vector<std::pair<int, unsigned long>>{ { 0, kernel }, { 3, kernel } }));
	EXPECT_EQ(mmu.calls.size(), 2u);

	preempt_disable();
	__xen_pgd_pin(&mm, t.pgd);
	preempt_enable();
	mmu.calls.clear();
	mmu.cross_calls.clear();
	loads.clear();
	this_cpu_write(cpu_tlbstate.active_mm, &mm);
	xen_exit_mmap(&mm);
	ASSERT_GE(mmu.calls.size(), 2u);
	/* The loads come first, then the unpin of the whole table. */
	EXPECT_EQ(mmu.calls[0].op, 1000u);
	EXPECT_EQ(mmu.calls[1].op, 1003u);
	mmu.calls.erase(mmu.calls.begin(), mmu.calls.begin() + 2);
	std::vector<std::string> unpin = seen();
	ASSERT_FALSE(unpin.empty());
	EXPECT_EQ(unpin.front(), n("unpin ", t.pgd_pfn));
	EXPECT_FALSE(PagePinned(pfn_to_page(t.pgd_pfn)));

	current->mm = saved_mm;
	pv_mmu_ops.write_cr3 = saved_write_cr3;
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		on_vcpu(cpu, nullptr, 0, 0);
}

/* A save pins every table; afterwards only the ones it pinned are unpinned. */
TEST_F(XenPin, SavePinsWhatWasUnpinnedAndUndoesOnlyThat)
{
	Table a = build(false);
	struct mm_struct mm_a = mm;
	mm = {};
	Table b = build(false);
	list_add(&virt_to_page(a.pgd)->lru, &pgd_list);
	list_add(&virt_to_page(b.pgd)->lru, &pgd_list);
	preempt_disable();
	__xen_pgd_pin(&mm_a, a.pgd);
	seen();

	xen_mm_pin_all();
	EXPECT_EQ(seen(), (std::vector<std::string>{
		n("ro ", b.pgd_pfn) + "+flush", n("pin4 ", b.pgd_pfn),
		n("ro ", b.user_pfn) + "+flush", n("pin4 ", b.user_pfn) }));
	EXPECT_TRUE(PageSavePinned(virt_to_page(b.pgd)));
	EXPECT_FALSE(PageSavePinned(virt_to_page(a.pgd)));

	xen_mm_unpin_all();
	EXPECT_EQ(seen(), (std::vector<std::string>{
		n("unpin ", b.pgd_pfn), n("unpin ", b.user_pfn), n("rw ", b.user_pfn) + "+flush",
		n("rw ", b.pgd_pfn) + "+flush" }));
	preempt_enable();
	EXPECT_FALSE(PageSavePinned(virt_to_page(b.pgd)));
	EXPECT_TRUE(PagePinned(virt_to_page(a.pgd)));
	EXPECT_FALSE(PagePinned(virt_to_page(b.pgd)));

	list_del(&virt_to_page(a.pgd)->lru);
	list_del(&virt_to_page(b.pgd)->lru);
	xen_pgd_free(&mm_a, a.pgd);
}
