/*
 * The physical-to-machine map of a PV guest: lookups both ways, identity
 * and missing ranges, and the grant mappings recorded in it.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/page.h>
#include <varno/xen/interface.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <asm/page.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/grant_table.h>
#include <asm/pgtable_types.h>
#include <varno/bvec.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include "host_unprefix.h"

using namespace xensim;

extern "C" {
void area_set_pte(pte_t *ptep, pte_t pte);
void area_set_pmd(pmd_t *pmdp, pmd_t pmd);
void area_alloc_pte(struct mm_struct *mm, unsigned long pfn);
void area_release_pte(unsigned long pfn);
/* The block layer's own count of a bio chain's segments. */
unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio, bool no_sg_merge);
}

namespace {

constexpr unsigned long NR = 1000;
/* Machine frames 256..1255: most of them are also below the map's bound as frame numbers. */
constexpr unsigned long OFFSET = 256;

struct XenP2m : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		setup_p2m(NR, OFFSET);
	}
	void TearDown() override { xen_features[XENFEAT_auto_translated_physmap] = 0; }
};

TEST_F(XenP2m, StartOfDayListIsAdoptedWholePages)
{
	EXPECT_EQ(xen_p2m_addr, mmu.mfn_list.data());
	EXPECT_EQ(xen_p2m_size, 1024u);
	EXPECT_EQ(xen_max_p2m_pfn, 1024u);
	EXPECT_EQ(machine_to_phys_nr, NR + OFFSET);
	for (unsigned long pfn = NR; pfn < 1024; pfn++)
		EXPECT_EQ(xen_p2m_addr[pfn], INVALID_P2M_ENTRY) << pfn;

	/* An auto-translated guest has no list to adopt. */
	reset(false);
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	setup_p2m(NR, OFFSET);
	EXPECT_EQ(xen_p2m_addr, nullptr);
	EXPECT_EQ(xen_p2m_size, 0u);
	EXPECT_EQ(pfn_to_mfn(5), 5u);
	EXPECT_EQ(mfn_to_pfn(5 + OFFSET), 5 + OFFSET);
}

TEST_F(XenP2m, LookupsByRange)
{
	/* Raise the bound as the memory map would, with one extra-memory region. */
	xen_max_p2m_pfn = 4096;
	xen_extra_mem[3] = { 2000, 100 };
	xen_p2m_addr[7] = FOREIGN_FRAME(0x777);
	set_phys_range_identity(10, 12);
	const struct {
		const char *what;
		unsigned long pfn, raw, mfn;
	} table[] = {
		{ "RAM", 5, 5 + OFFSET, 5 + OFFSET },
		{ "foreign: flag masked off", 7, FOREIGN_FRAME(0x777), 0x777 },
		{ "identity: flag masked off", 11, IDENTITY_FRAME(11), 11 },
		{ "missing tail of the list", NR + 3, INVALID_P2M_ENTRY, INVALID_P2M_ENTRY },
		{ "beyond the list, inside an extra region", 2050, INVALID_P2M_ENTRY, INVALID_P2M_ENTRY },
		{ "beyond the list, outside every region", 3000, IDENTITY_FRAME(3000), 3000 },
		{ "at the bound", 4096, IDENTITY_FRAME(4096), 4096 },
		{ "far beyond", 1UL << 40, IDENTITY_FRAME(1UL << 40), 1UL << 40 },
	};
	for (const auto &row : table) {
		EXPECT_EQ(__pfn_to_mfn(row.pfn), row.raw) << row.what;
		EXPECT_EQ(pfn_to_mfn(row.pfn), row.mfn) << row.what;
	}
}

TEST_F(XenP2m, ReverseLookupTrustsOnlyConsistentAnswers)
{
	/* Frame 20's machine frame claims frame 30 in Xen's table; 40's read faults. */
	mmu.m2p[20 + OFFSET] = 30;
	mmu.faulting.insert(&mmu.m2p[40 + OFFSET]);
	set_phys_range_identity(50, 51);
	const struct {
		const char *what;
		unsigned long mfn, pfn;
	} table[] = {
		{ "consistent", 5 + OFFSET, 5 },
		{ "the forward map disagrees", 20 + OFFSET, INVALID_P2M_ENTRY },
		{ "the table's read faults", 40 + OFFSET, INVALID_P2M_ENTRY },
		{ "no entry in the table, an identity frame", 50, 50 },
		{ "no entry in the table, RAM by position", 100, INVALID_P2M_ENTRY },
		{ "beyond the table and the map: identity", 3000, 3000 },
	};
	for (const auto &row : table)
		EXPECT_EQ(mfn_to_pfn(row.mfn), row.pfn) << row.what;
}

TEST_F(XenP2m, IdentityRanges)
{
	const struct {
		const char *what;
		unsigned long s, e, count;
		unsigned long first_written, end_written;
	} table[] = {
		{ "inside", 100, 110, 10, 100, 110 },
		{ "clipped to the list", 1020, 1100, 4, 1020, 1024 },
		{ "start after end", 200, 150, 0, 0, 0 },
		{ "start beyond the list", 1024, 2000, 0, 0, 0 },
	};
	for (const auto &row : table) {
		setup_p2m(NR, OFFSET);
		std::vector<unsigned long> before = mmu.mfn_list;
		EXPECT_EQ(set_phys_range_identity(row.s, row.e), row.count) << row.what;
		for (unsigned long pfn = 0; pfn < 1024; pfn++) {
			bool in = pfn >= row.first_written && pfn < row.end_written;
			EXPECT_EQ(xen_p2m_addr[pfn], in ? IDENTITY_FRAME(pfn) : before[pfn]) << row.what << " " << pfn;
		}
	}
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	std::vector<unsigned long> before = mmu.mfn_list;
	EXPECT_EQ(set_phys_range_identity(100, 110), 10u);
	EXPECT_EQ(mmu.mfn_list, before);
}

TEST_F(XenP2m, StoresBeyondTheListOnlyOfMissing)
{
	EXPECT_TRUE(set_phys_to_machine(5, 0x1234));
	EXPECT_EQ(pfn_to_mfn(5), 0x1234u);
	EXPECT_TRUE(__set_phys_to_machine(5000, INVALID_P2M_ENTRY));
	EXPECT_EQ(xen_alloc_p2m_entry(5), 0);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(__set_phys_to_machine(5000, 0x99), "BUG");
}

/* In a PV domain the peer's ring pages are mapped by Xen writing the entries of a fresh kernel area. */
TEST_F(XenP2m, BackEndMapsRingPagesThroughTheAreasEntries)
{
	constexpr uint16_t PEER = 9;
	xenbus_ring_ops_init();
	foreign_grants[{ PEER, 61 }] = ForeignGrant{ std::vector<char>(4096), 0x4242, false, 0 };
	foreign_grants[{ PEER, 62 }] = ForeignGrant{ std::vector<char>(4096), 0x4343, false, 0 };
	struct xenbus_device dev = {};
	dev.nodename = "device/vif/9";
	dev.otherend_id = PEER;
	grant_ref_t refs[2] = { 61, 62 };
	void *addr = nullptr;
	ASSERT_EQ(xenbus_map_ring_valloc(&dev, refs, 2, &addr), 0);
	ASSERT_NE(addr, nullptr);
	const unsigned long mfns[2] = { 0x4242, 0x4343 };
	for (int i = 0; i < 2; i++) {
		unsigned int level;
		pte_t *pte = lookup_address((unsigned long)addr + i * 4096UL, &level);
		ASSERT_NE(pte, nullptr);
		EXPECT_EQ(pte->pte >> 12, mfns[i]) << i;
		EXPECT_TRUE(pte->pte & 1) << i;
	}
	pte_t *first;
	unsigned int level;
	first = lookup_address((unsigned long)addr, &level);
	EXPECT_EQ(xenbus_unmap_ring_vfree(&dev, addr), 0);
	EXPECT_TRUE(grant_handles.empty());
	/* The area went with the mapping: Xen cleared its entries before. */
	EXPECT_EQ(first->pte, 0u);
	EXPECT_EQ(lookup_address((unsigned long)addr, &level), nullptr);
}

/* Two bio segments merge only when the first ends where the second's machine frame begins. */
TEST_F(XenP2m, BioSegmentsMergeOnlyWhenNeighboursInMachineMemory)
{
	struct bio_vec a = { pfn_to_page(20), 4096, 0 }, b = { pfn_to_page(21), 512, 0 };
	EXPECT_TRUE(xen_biovec_phys_mergeable(&a, &b));
	/* The first segment ends inside its page: the second would have to start in the same frame. */
	a.bv_len = 2048;
	EXPECT_FALSE(xen_biovec_phys_mergeable(&a, &b));
	a.bv_len = 4096;
	/* Neighbours as guest frames, not as machine frames. */
	xen_p2m_addr[21] = 0x999;
	EXPECT_FALSE(xen_biovec_phys_mergeable(&a, &b));
	xen_p2m_addr[21] = 21 + OFFSET;
}

/*
 * The block layer's segment count under Xen: pages adjacent as guest frames
 * form one segment only while their machine frames are adjacent too, or the
 * device would be handed one range spanning two unrelated machine frames.
 */
TEST_F(XenP2m, BlockSegmentsFollowMachineFrames)
{
	struct request_queue q = {};
	q.limits.cluster = 1;
	q.limits.seg_boundary_mask = ~0UL;
	q.limits.max_segment_size = 1u << 20;
	struct bio_vec vecs[3] = { { pfn_to_page(20), 4096, 0 }, { pfn_to_page(21), 4096, 0 },
				   { pfn_to_page(22), 4096, 0 } };
	struct bio bio = {};
	bio.bi_io_vec = vecs;
	bio.bi_vcnt = 3;
	bio.bi_iter.bi_size = 3 * 4096;

	EXPECT_EQ(__blk_recalc_rq_segments(&q, &bio, false), 1u);

	/* Frame 21 sits elsewhere in machine memory: 20 | 21 22 */
	xen_p2m_addr[21] = 0x999;
	xen_p2m_addr[22] = 0x99a;
	bio.bi_seg_front_size = bio.bi_seg_back_size = 0;
	EXPECT_EQ(__blk_recalc_rq_segments(&q, &bio, false), 2u);
	EXPECT_EQ(bio.bi_seg_front_size, 4096u);
	EXPECT_EQ(bio.bi_seg_back_size, 2u * 4096);

	/* Outside Xen only the guest's own addresses count. */
	xen_domain_type = XEN_NATIVE;
	EXPECT_EQ(__blk_recalc_rq_segments(&q, &bio, false), 1u);
	xen_domain_type = XEN_PV_DOMAIN;
	xen_p2m_addr[21] = 21 + OFFSET;
	xen_p2m_addr[22] = 22 + OFFSET;
}

TEST_F(XenP2m, GrantMappingsAreRecordedAndOnlyTheyRemoved)
{
	/* Frames 600..602 are ballooned out, 603 is not. */
	for (unsigned long pfn = 600; pfn < 603; pfn++)
		xen_p2m_addr[pfn] = INVALID_P2M_ENTRY;
	/* The entry Xen wrote for the contains-pte mapping: in frame 700, at byte 0x18. */
	auto *pte_page = static_cast<u64 *>(__va(700UL << 12));
	pte_page[3] = (0xabcdeUL << 12) | 0x67;

	struct page *pages[4] = { pfn_to_page(600), pfn_to_page(601), pfn_to_page(602), pfn_to_page(603) };
	struct gnttab_map_grant_ref map[4] = {};
	map[0].dev_bus_addr = 0x11111UL << 12;
	map[1].flags = GNTMAP_contains_pte | GNTMAP_host_map;
	map[1].host_addr = ((700 + OFFSET) << 12) | 0x18;
	map[2].status = GNTST_bad_gntref;	/* refused: not recorded */
	map[2].dev_bus_addr = 0x33333UL << 12;
	map[3].dev_bus_addr = 0x44444UL << 12;
	EXPECT_EQ(set_foreign_p2m_mapping(map, nullptr, pages, 4), 0);
	EXPECT_EQ(xen_p2m_addr[600], FOREIGN_FRAME(0x11111));
	EXPECT_EQ(xen_p2m_addr[601], FOREIGN_FRAME(0xabcde));
	EXPECT_EQ(xen_p2m_addr[602], INVALID_P2M_ENTRY);
	/* Not ballooned: warned about, recorded anyway. */
	EXPECT_EQ(xen_p2m_addr[603], FOREIGN_FRAME(0x44444));
	EXPECT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(pfn_to_mfn(601), 0xabcdeu);

	struct gnttab_unmap_grant_ref unmap[4] = {};
	EXPECT_EQ(clear_foreign_p2m_mapping(unmap, nullptr, pages, 2), 0);
	EXPECT_EQ(xen_p2m_addr[600], INVALID_P2M_ENTRY);
	EXPECT_EQ(xen_p2m_addr[601], INVALID_P2M_ENTRY);

	/* A plain frame, or a missing one, is not a grant mapping: refused, left alone. */
	struct page *plain[1] = { pfn_to_page(10) };
	EXPECT_EQ(clear_foreign_p2m_mapping(unmap, nullptr, plain, 1), -EINVAL);
	EXPECT_EQ(xen_p2m_addr[10], 10 + OFFSET);
	struct page *missing[1] = { pfn_to_page(602) };
	EXPECT_EQ(clear_foreign_p2m_mapping(unmap, nullptr, missing, 1), -EINVAL);

	/* A contains-pte address whose frame the reverse table does not know. */
	struct gnttab_map_grant_ref bad[1] = {};
	bad[0].flags = GNTMAP_contains_pte;
	bad[0].host_addr = 100UL << 12;
	struct page *one[1] = { pfn_to_page(602) };
	EXPECT_EQ(set_foreign_p2m_mapping(bad, nullptr, one, 1), -EINVAL);
	EXPECT_EQ(xen_p2m_addr[602], INVALID_P2M_ENTRY);
}

/*
 * The map moved into its virtual area: a guest of 8,192 frames whose map
 * has a missing page at 5120 and an identity stretch at 6144, extra memory
 * up to 16,384. Where nothing is the guest's own, shared read-only pages
 * (2 MiB of guest memory) and page tables (1 GiB) stand in; a store of a
 * real frame there gets a private page first.
 */
TEST(P2mArea, TheMapMovesIntoItsAreaAndSharesWhatHasNoFrames)
{
	constexpr unsigned long FRAMES = 8192, BASE = 0x100000;
	reset(false);
	host_log_reset();
	area_reset();
	setup_p2m(FRAMES, BASE);
	const struct pv_mmu_ops saved = pv_mmu_ops;
	pv_mmu_ops.set_pte = area_set_pte;
	pv_mmu_ops.set_pmd = area_set_pmd;
	pv_mmu_ops.alloc_pte = area_alloc_pte;
	pv_mmu_ops.release_pte = area_release_pte;
	for (unsigned long pfn = 5120; pfn < 5632; pfn++)
		xen_p2m_addr[pfn] = INVALID_P2M_ENTRY;
	EXPECT_EQ(set_phys_range_identity(6144, 7168), 1024u);
	xen_extra_mem[0] = { FRAMES, FRAMES };
	xen_max_p2m_pfn = 2 * FRAMES;

	xen_vmalloc_p2m_tree();
	bool announced = false;
	for (const std::string &line : host_log_texts())
		announced |= line.find("p2m virtual area at ") != std::string::npos &&
			     line.find(", size is 40000000") != std::string::npos;
	EXPECT_TRUE(announced) << "8 bytes for each of 2^27 frames";
	EXPECT_EQ(xen_max_p2m_pfn, 1UL << 27);
	EXPECT_EQ(xen_p2m_size, 1UL << 27);
	EXPECT_TRUE(area_contains((unsigned long)xen_p2m_addr));
	EXPECT_EQ(xen_p2m_last_pfn, 2 * FRAMES);

	/* What the map says, through the area. */
	const struct { unsigned long pfn, want; } rows[] = {
		{ 0, BASE }, { 5119, 5119 + BASE }, { 5120, INVALID_P2M_ENTRY }, { 5631, INVALID_P2M_ENTRY },
		{ 6144, IDENTITY_FRAME(6144) }, { 7167, IDENTITY_FRAME(7167) }, { 8191, 8191 + BASE },
		{ 8192, INVALID_P2M_ENTRY }, { 16383, INVALID_P2M_ENTRY },	/* extra memory: missing */
		{ 16384, IDENTITY_FRAME(16384) }, { 300000, IDENTITY_FRAME(300000) },
	};
	for (const auto &row : rows) {
		EXPECT_EQ(get_phys_to_machine(row.pfn), row.want) << row.pfn;
		EXPECT_EQ(__pfn_to_mfn(row.pfn), row.want) << row.pfn;
	}

	/* Shared pages take what they say already, and nothing else, without a page of their own. */
	const unsigned int faults = area.faults;
	EXPECT_TRUE(__set_phys_to_machine(5200, INVALID_P2M_ENTRY));
	EXPECT_TRUE(__set_phys_to_machine(6200, IDENTITY_FRAME(6200)));
	EXPECT_FALSE(__set_phys_to_machine(5200, 0x777));
	EXPECT_FALSE(__set_phys_to_machine(6200, INVALID_P2M_ENTRY));
	EXPECT_EQ(area.faults - faults, 4u) << "each store hit a read-only page";
	EXPECT_EQ(get_phys_to_machine(5200), INVALID_P2M_ENTRY);

	/* A real frame where the page is shared: a private copy, the rest of it unchanged. */
	EXPECT_TRUE(set_phys_to_machine(5200, 0x777));
	EXPECT_EQ(get_phys_to_machine(5200), 0x777u);
	EXPECT_EQ(get_phys_to_machine(5201), INVALID_P2M_ENTRY);
	EXPECT_TRUE(set_phys_to_machine(6200, 0x888));
	EXPECT_EQ(get_phys_to_machine(6200), 0x888u);
	EXPECT_EQ(get_phys_to_machine(6201), IDENTITY_FRAME(6201)) << "a private copy of an identity page";

	/* In a gigabyte behind a shared page table: a table of its own first, then the page. */
	const uint64_t *shared_table = area.tables[1];
	const size_t tables_told = area.announced.size();
	const uint64_t generation = HYPERVISOR_shared_info->arch.p2m_generation;
	EXPECT_TRUE(set_phys_to_machine(300000, 0x999));
	EXPECT_EQ(get_phys_to_machine(300000), 0x999u);
	EXPECT_EQ(get_phys_to_machine(300001), IDENTITY_FRAME(300001));
	EXPECT_EQ(get_phys_to_machine(600000), IDENTITY_FRAME(600000)) << "the next gigabyte still shares";
	EXPECT_NE(area.tables[1], shared_table);
	EXPECT_EQ(area.tables[2], shared_table) << "the next gigabyte keeps the shared table";
	EXPECT_EQ(area.announced.size(), tables_told + 1) << "the new table is told to the MMU";
	EXPECT_EQ(HYPERVISOR_shared_info->arch.p2m_generation - generation, 4u) << "two installations, each bracketed";
	EXPECT_EQ(xen_p2m_last_pfn, 300000u);
	EXPECT_EQ(HYPERVISOR_shared_info->arch.max_pfn, 300000u);

	/* The tools' frame list: a mid page per gigabyte with frames, the shared one elsewhere. */
	xen_build_mfn_list_list();
	xen_setup_mfn_list_list();
	const struct arch_shared_info &arch = HYPERVISOR_shared_info->arch;
	EXPECT_EQ(arch.p2m_vaddr, (unsigned long)xen_p2m_addr);
	EXPECT_EQ(arch.p2m_generation, 0u);
	const unsigned long top_pfn = mfn_to_pfn(arch.pfn_to_mfn_frame_list_list);
	ASSERT_NE(top_pfn, INVALID_P2M_ENTRY);
	const auto *top = static_cast<const unsigned long *>(__va(top_pfn << PAGE_SHIFT));
	const auto *mid0 = static_cast<const unsigned long *>(__va(mfn_to_pfn(top[0]) << PAGE_SHIFT));
	const auto *mid1 = static_cast<const unsigned long *>(__va(mfn_to_pfn(top[1]) << PAGE_SHIFT));
	EXPECT_NE(top[0], top[1]);
	EXPECT_EQ(top[2], top[3]) << "gigabytes without frames share the missing mid page";
	/* Each mid entry names the machine frame of the p2m page for those 512 frames. */
	const auto *leaf0 = static_cast<const unsigned long *>(__va(mfn_to_pfn(mid0[0]) << PAGE_SHIFT));
	EXPECT_EQ(leaf0[1], 1 + BASE);
	const auto *leaf300000 = static_cast<const unsigned long *>(__va(mfn_to_pfn(mid1[(300000 / 512) % 512]) << PAGE_SHIFT));
	EXPECT_EQ(leaf300000[300000 % 512], 0x999u);

	/*
	 * Another CPU has won the top entry of the fourth gigabyte with its own
	 * mid page but not yet stored its pointer: a store there takes the
	 * winner's page by its frame, and the shared missing mid page keeps
	 * naming the missing leaf everywhere.
	 */
	auto *top_w = const_cast<unsigned long *>(top);
	const unsigned long *mid_missing = static_cast<const unsigned long *>(__va(mfn_to_pfn(top[2]) << PAGE_SHIFT));
	const unsigned long missing_leaf = mid_missing[0];
	unsigned long winner_pfn;
	auto *winner = static_cast<unsigned long *>(guest_page(&winner_pfn));
	for (unsigned int i = 0; i < 512; i++)
		winner[i] = missing_leaf;
	top_w[3] = pfn_to_mfn(winner_pfn);
	constexpr unsigned long RACED = 3 * 262144 + 1000;
	EXPECT_TRUE(set_phys_to_machine(RACED, 0xaaa));
	EXPECT_EQ(get_phys_to_machine(RACED), 0xaaau);
	for (unsigned int i = 0; i < 512; i++)
		ASSERT_EQ(mid_missing[i], missing_leaf) << "the shared mid page was written at " << i;
	const unsigned int raced_mid = (RACED / 512) % 512;
	ASSERT_NE(winner[raced_mid], missing_leaf) << "the winner's page names the new leaf";
	const auto *raced_leaf = static_cast<const unsigned long *>(__va(mfn_to_pfn(winner[raced_mid]) << PAGE_SHIFT));
	EXPECT_EQ(raced_leaf[RACED % 512], 0xaaau);
	EXPECT_EQ(top[3], pfn_to_mfn(winner_pfn)) << "the winner keeps the top entry";

	pv_mmu_ops = saved;
	memset(xen_extra_mem, 0, sizeof(xen_extra_mem));
	area_reset();
	reset(false);
}

} // namespace
