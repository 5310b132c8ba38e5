/*
 * Memory a PV guest trades with the hypervisor for device DMA, other
 * domains' frames mapped into a user address space, and the bounce-buffer
 * DMA operations on top: against the simulated hypervisor, whose free
 * machine frames lie below 4 MiB while the guest's own sit at 1 GiB.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xen-ops.h>
#include <varno/xen/swiotlb-xen.h>
#include <varno/xen/page.h>
#include <varno/xen/hypercall.h>
#include <varno/swiotlb.h>
#include <varno/bootmem.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/scatterlist.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

// Machine frames are guest frames shifted by 0x40000, so guest frame 0x20 sits on machine frame
// 0x40020, bus address 0x40020000, and a region that was never traded lies at or above 1 GiB. The
// free frames run from 0x10 (64 KiB) to 0x3ff, the end being exclusive. Several expectations below
// depend on the gap between the two ranges.
constexpr unsigned long OFFSET = 0x40000;	/* guest frame pfn is machine frame pfn + OFFSET */
constexpr unsigned long FREE_LOW = 0x10, FREE_HIGH = 0x400;

// Searches the log captured since the fixture's SetUp reset it, matching the text anywhere within
// a line.
bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

// Base fixture: a PV guest with a linear frame map and a stock of low free frames for the
// hypervisor to trade. Tests take pages with region(), call the code under test, then compare
// frames() before and after and read the recorded hypercalls. The derived fixtures call this SetUp
// first, because their own steps need the map and the free frames in place.
struct XenDma : ::testing::Test {
	u8 was_auto;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		// The feature flag is global, so the value found here is kept for TearDown to put back. A
		// test may set it to 1 in its body, even leave early on a failed ASSERT, and the next test
		// still starts from the saved value.
		was_auto = xen_features[XENFEAT_auto_translated_physmap];
		xen_features[XENFEAT_auto_translated_physmap] = 0;
		setup_p2m(16384, OFFSET);
		for (unsigned long m = FREE_LOW; m < FREE_HIGH; m++)
			hv.released.insert(m);
		swiotlb_force = SWIOTLB_NORMAL;
		dma.slot_unmaps.clear();
		dma.slot_syncs.clear();
		dma.boot_allocs.clear();
		dma.boot_frees.clear();
		dma.late_frees.clear();
		dma.tbl_given = {};
	}
	void TearDown() override { xen_features[XENFEAT_auto_translated_physmap] = was_auto; }

	/* n consecutive guest pages; the machine frames of the odd ones moved apart when scattered. */
	unsigned long region(unsigned int n, bool scattered)
	{
		// Only the first frame number is returned and callers address page i as first + i, so this
		// relies on guest_page() handing out consecutive pages. Scattering moves odd pages only:
		// guest frame 0x21 goes to machine frame 0x3021 while its neighbour 0x20 stays on 0x40020.
		// A region of one page is therefore never scattered.
		unsigned long pfn, first = 0;
		for (unsigned int i = 0; i < n; i++) {
			guest_page(&pfn);
			if (i == 0)
				first = pfn;
			if (scattered && (i & 1))
				move_frame(pfn, 0x3000 + pfn);
		}
		return first;
	}
	static void move_frame(unsigned long pfn, unsigned long mfn)
	{
		// The old reverse entry has to be dropped first: pfn_to_mfn() reads the forward map, which
		// the next line overwrites, and afterwards the old machine frame could no longer be found.
		mmu.m2p[pfn_to_mfn(pfn)] = ~0UL;
		__set_phys_to_machine(pfn, mfn);
		mmu.m2p[mfn] = pfn;
	}
	/* The update_va_mapping calls of the batches: address, entry, flags. */
	static std::vector<std::array<unsigned long, 3>> va_calls()
	{
		// The order of issue is kept, and the tests depend on it: for a region of n pages, entries
		// 0 to n-1 are the unmaps and n to 2n-1 the new mappings.
		std::vector<std::array<unsigned long, 3>> v;
		for (const Call &c : mmu.calls)
			if (c.op == __HYPERVISOR_update_va_mapping)
				v.push_back({ c.args[0], c.args[1], c.args[2] });
		return v;
	}
	// A snapshot by value, so one taken before a trade still holds the old machine frames
	// afterwards.
	static std::vector<unsigned long> frames(unsigned long pfn, unsigned int n)
	{
		std::vector<unsigned long> f;
		for (unsigned int i = 0; i < n; i++)
			f.push_back(pfn_to_mfn(pfn + i));
		return f;
	}
};

/* A region is traded for one aligned low run; the pages' entries and maps follow. */
TEST_F(XenDma, ContiguousRegionsTradeTheirFramesForOneLowRun)
{
	// The 17-bit case is the tightest: the run must end by 128 KiB, machine frame 0x20, and free
	// frames start at 0x10, so only the aligned runs of eight at 0x10 and 0x18 can serve. The
	// cases share one free set, which is not refilled between them, so adding cases or changing
	// their order can use up those runs.
	const struct {
		unsigned int order;
		unsigned int bits;
		unsigned long last_flags;	/* one page invalidated everywhere, or every TLB flushed */
	} cases[] = { { 0, 20, 6 }, { 2, 22, 5 }, { 3, 17, 5 } };

	for (const auto &c : cases) {
		SCOPED_TRACE(c.order);
		mmu.calls.clear();
		const unsigned int n = 1u << c.order;
		const unsigned long pfn = region(n, true);
		const std::vector<unsigned long> old = frames(pfn, n);
		// A non-zero pattern, so that the zero read back after the call can only come from the
		// call itself.
		memset(__va(pfn << PAGE_SHIFT), 0x5a, PAGE_SIZE << c.order);

		dma_addr_t handle = 0;
		ASSERT_EQ(xen_create_contiguous_region(pfn << PAGE_SHIFT, c.order, c.bits, &handle), 0);

		const std::vector<unsigned long> now = frames(pfn, n);
		// A run of n frames is aligned to its own size; for order 3 the first frame is a multiple
		// of 8.
		EXPECT_EQ(now[0] % n, 0u);
		EXPECT_LE((now[0] + n) << PAGE_SHIFT, 1UL << c.bits);
		for (unsigned int i = 0; i < n; i++) {
			EXPECT_EQ(now[i], now[0] + i);
			EXPECT_EQ(mfn_to_pfn(now[i]), pfn + i) << "the hypervisor's reverse map follows";
			EXPECT_TRUE(hv.released.count(old[i])) << "the scattered frames went back";
		}
		EXPECT_EQ(handle, (dma_addr_t)now[0] << PAGE_SHIFT);
		EXPECT_EQ(*(unsigned char *)__va(pfn << PAGE_SHIFT), 0) << "the region is zeroed first";

		/* Each page unmapped, then mapped again on its new frame; the last entry flushes. */
		const auto v = va_calls();
		ASSERT_EQ(v.size(), 2u * n);
		for (unsigned int i = 0; i < n; i++) {
			EXPECT_EQ(v[i][0], (unsigned long)__va((pfn + i) << PAGE_SHIFT));
			EXPECT_EQ(v[i][1], 0u);
			// The shift binds tighter than the mask, so this drops the 12 flag bits and then keeps
			// 36 bits of frame number, leaving out the entry's high attribute bits.
			EXPECT_EQ(v[n + i][1] >> PAGE_SHIFT & 0xfffffffffUL, now[i]);
			// With n = 4 the flags of calls 4 to 6 are 0 and call 7 carries the flush, so the
			// whole batch costs a single one.
			EXPECT_EQ(v[n + i][2], i == n - 1 ? c.last_flags : 0u);
		}
	}
}

TEST_F(XenDma, ARefusedExchangeKeepsTheFramesTheRegionHad)
{
	const unsigned long pfn = region(4, true);
	const std::vector<unsigned long> old = frames(pfn, 4);
	const size_t free_before = hv.released.size();
	// The call below asks for 24 bits, under this minimum, so the simulated hypervisor turns the
	// exchange down.
	hv.exchange_min_bits = 40;

	dma_addr_t handle;
	EXPECT_EQ(xen_create_contiguous_region(pfn << PAGE_SHIFT, 2, 24, &handle), -ENOMEM);
	EXPECT_EQ(frames(pfn, 4), old);
	EXPECT_EQ(hv.released.size(), free_before);
	const auto v = va_calls();
	ASSERT_EQ(v.size(), 8u);
	// Call 5 is the remap of page 1, an odd page that region() had moved. Its old frame does not
	// follow the linear offset, so a match shows that the recorded frame was restored rather than
	// one computed from the guest frame.
	EXPECT_EQ(v[5][1] >> PAGE_SHIFT & 0xfffffffffUL, old[1]) << "remapped on the old frames";
}

TEST_F(XenDma, RegionsAboveTwoMegabytesAreRefusedUntouched)
{
	// Order 10 means 1024 pages, 4 MiB, yet one real page is enough here: the refusal has to come
	// before any memory is zeroed, unmapped or exchanged.
	const unsigned long pfn = region(1, false);
	memset(__va(pfn << PAGE_SHIFT), 0x5a, PAGE_SIZE);
	dma_addr_t handle;
	EXPECT_EQ(xen_create_contiguous_region(pfn << PAGE_SHIFT, 10, 32, &handle), -ENOMEM);
	EXPECT_EQ(*(unsigned char *)__va(pfn << PAGE_SHIFT), 0x5a);
	EXPECT_TRUE(mmu.calls.empty());
	EXPECT_TRUE(hv.exchange_widths.empty());
}

TEST_F(XenDma, DestroyingARegionTakesSingleFramesForTheRun)
{
	const unsigned long pfn = region(4, true);
	dma_addr_t handle;
	ASSERT_EQ(xen_create_contiguous_region(pfn << PAGE_SHIFT, 2, 22, &handle), 0);
	const std::vector<unsigned long> run = frames(pfn, 4);
	// Forgets the calls that built the region, so the eight counted below (four unmaps, four
	// mappings) belong to the destroy alone.
	mmu.calls.clear();

	xen_destroy_contiguous_region(pfn << PAGE_SHIFT, 2);
	const std::vector<unsigned long> now = frames(pfn, 4);
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_TRUE(hv.released.count(run[i]));
		// The pages must not be left without memory: each gets some valid frame, with both maps
		// agreeing on it, though the frames need not be adjacent.
		EXPECT_NE(now[i], INVALID_P2M_ENTRY);
		EXPECT_EQ(mfn_to_pfn(now[i]), pfn + i);
	}
	EXPECT_EQ(hv.exchange_widths.back(), 0u) << "single frames come without an address limit";
	const auto v = va_calls();
	ASSERT_EQ(v.size(), 8u);
	EXPECT_EQ(v[7][2], 5u);
}

TEST_F(XenDma, AnEntryWrittenForAnotherDomainNamesIt)
{
	unsigned long pfn;
	auto *ptes = static_cast<pte_t *>(guest_page(&pfn));
	const pte_t val = { (0x777UL << PAGE_SHIFT) | _PAGE_PRESENT };
	xen_set_domain_pte(&ptes[3], val, 7);

	ASSERT_EQ(mmu.calls.size(), 1u);
	const Call &c = mmu.calls[0];
	EXPECT_EQ(c.op, (unsigned long)__HYPERVISOR_mmu_update);
	EXPECT_EQ(c.args[3], 7u);
	ASSERT_EQ(c.updates.size(), 1u);
	// The record names the entry by its machine address, so the table page's guest frame is
	// shifted by OFFSET; entry 3 lies 24 bytes in. The value's frame 0x777 belongs to another
	// domain and has no place in this guest's map.
	EXPECT_EQ(c.updates[0].first, ((pfn + OFFSET) << PAGE_SHIFT) + 3 * sizeof(pte_t));
	EXPECT_EQ(c.updates[0].second, val.pte) << "already a machine entry: not converted";
}

struct ForeignMap : XenDma {
	struct mm_struct mm {};
	struct vm_area_struct vma {};
	void SetUp() override
	{
		XenDma::SetUp();
		unsigned long pfn;
		// One guest page stands in for the user page table. The simulated walk indexes it by
		// distance from user_base, so ranges must start at or above that address and stay within
		// 512 pages.
		dma.user_ptes = static_cast<uint64_t *>(guest_page(&pfn));
		dma.user_base = 0x7f0000000000UL;
		vma.vm_mm = &mm;
		vma.vm_flags = VM_IO | VM_PFNMAP;
	}
	// The pointers refer to entries of mmu.calls, so collect them after the call under test.
	std::vector<const Call *> updates()
	{
		std::vector<const Call *> v;
		for (const Call &c : mmu.calls)
			if (c.op == __HYPERVISOR_mmu_update)
				v.push_back(&c);
		return v;
	}
	unsigned int full_flushes()
	{
		// Flushes are counted across all recorded calls, since one hypercall can carry several
		// extended operations.
		unsigned int n = 0;
		for (const Call &c : mmu.calls)
			for (const auto &e : c.exts)
				n += e.first == MMUEXT_TLB_FLUSH_ALL;
		return n;
	}
};

TEST_F(ForeignMap, ARangeIsWrittenInPassesOfSixteenAndFlushedOnce)
{
	const pgprot_t prot = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER);
	EXPECT_EQ(xen_remap_domain_gfn_range(&vma, dma.user_base, 0x9000, 20, prot, 5, nullptr), 20);

	const auto u = updates();
	ASSERT_EQ(u.size(), 2u);
	EXPECT_EQ(u[0]->updates.size(), 16u);
	EXPECT_EQ(u[1]->updates.size(), 4u);
	for (unsigned int i = 0; i < 20; i++) {
		// Page 17, for example, is record 1 of the second call.
		const auto &rec = u[i / 16]->updates[i % 16];
		EXPECT_EQ(rec.second, ((0x9000UL + i) << PAGE_SHIFT) | pgprot_val(prot) | _PAGE_SPECIAL);
		// Entries are 8 bytes wide, which leaves the low bits of the address free to carry the
		// kind of update.
		EXPECT_EQ(rec.first & 3, (uint64_t)MMU_NORMAL_PT_UPDATE);
	}
	EXPECT_EQ(u[0]->args[3], 5u) << "the owner is named";
	EXPECT_EQ(full_flushes(), 1u);
}

TEST_F(ForeignMap, ARefusedFrameGetsItsErrorAndTheRestOfThePassIsMapped)
{
	xen_pfn_t list[6] = { 0x100, 0x205, 0x309, 0x40c, 0x511, 0x612 };
	int errs[6];
	// Filled with a value that is neither 0 nor an error, so a slot the call failed to write shows
	// up, including those of frames that mapped.
	memset(errs, 0x7f, sizeof(errs));
	// Record 2 is refused: records 0 and 1 are applied, 2 gets the error, and a second call
	// carries records 3 to 5.
	mmu.refuse_update = 2;
	mmu.refuse_error = -EPERM;

	const int mapped = xen_remap_domain_gfn_array(&vma, dma.user_base, list, 6, errs, PAGE_SHARED, 3, nullptr);
	const int want[6] = { 0, 0, -EPERM, 0, 0, 0 };
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(errs[i], want[i]) << i;
	/* Only the call that went through counts; the two records before the refusal are mapped, uncounted. */
	EXPECT_EQ(mapped, 3);
	const auto u = updates();
	ASSERT_EQ(u.size(), 2u);
	EXPECT_EQ(u[1]->updates.size(), 3u) << "issued again from the record after the refused one";
	EXPECT_EQ(u[1]->updates[0].second >> PAGE_SHIFT & 0xfffffffffUL, 0x40cu);
	EXPECT_EQ(full_flushes(), 1u);
}

TEST_F(ForeignMap, ARefusalInTheLastCallIsTheResult)
{
	xen_pfn_t list[6] = { 0x100, 0x205, 0x309, 0x40c, 0x511, 0x612 };
	int errs[6];
	memset(errs, 0x7f, sizeof(errs));
	mmu.refuse_update = 5;
	mmu.refuse_error = -EPERM;

	// Five entries were mapped and their slots say 0, yet the result is the error: no call went
	// through in full, so there is no count to return. Callers who want to know what was mapped
	// have to read the slots.
	EXPECT_EQ(xen_remap_domain_gfn_array(&vma, dma.user_base, list, 6, errs, PAGE_SHARED, 3, nullptr), -EPERM);
	const int want[6] = { 0, 0, 0, 0, 0, -EPERM };
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(errs[i], want[i]) << i;
	EXPECT_EQ(updates().size(), 1u) << "nothing is left to issue after the refused record";
	EXPECT_EQ(full_flushes(), 1u);
}

TEST_F(ForeignMap, WithoutAnErrorArrayTheFirstRefusalEndsTheCall)
{
	mmu.refuse_update = 0;
	mmu.refuse_error = -EINVAL;
	// With nowhere to store an error per frame, the refusal of the very first record stops the
	// work: neither the rest of the first sixteen nor the last four are issued.
	EXPECT_EQ(xen_remap_domain_gfn_range(&vma, dma.user_base, 0x9000, 20, PAGE_SHARED, 5, nullptr), -EINVAL);
	EXPECT_EQ(updates().size(), 1u);
	EXPECT_EQ(full_flushes(), 1u) << "flushed on the way out too";
}

/* A translated guest places each foreign frame over a local page first. */
TEST_F(ForeignMap, ATranslatedGuestPlacesFramesOverItsOwnPages)
{
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	struct page *pages[3];
	for (struct page *&p : pages) {
		unsigned long pfn;
		guest_page(&pfn);
		p = pfn_to_page(pfn);
	}
	xen_pfn_t list[3] = { 0x500, 0x501, 0x777 };
	int errs[3] = { 9, 9, 9 };
	// This refuses a single frame inside a call that succeeds; foreign_call_error further down
	// makes the whole call fail. The two leave different results in the page table.
	hv.foreign_frame_error[0x501] = -ENOENT;

	EXPECT_EQ(xen_remap_domain_gfn_array(&vma, dma.user_base, list, 3, errs, PAGE_SHARED, 4, pages), 2);
	EXPECT_EQ(errs[0], 0);
	EXPECT_EQ(errs[1], -ENOENT);
	EXPECT_EQ(errs[2], 0);
	ASSERT_EQ(hv.foreign_added.size(), 3u);
	// The record holds the owning domain, its frame and the local frame it is placed over.
	EXPECT_EQ(hv.foreign_added[2], std::make_tuple(4u, 0x777UL, page_to_pfn(pages[2])));
	// Entry 1 is written as well, although its frame was refused with -ENOENT; only the error slot
	// tells the caller.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(dma.user_ptes[i] & PTE_PFN_MASK, page_to_pfn(pages[i]) << PAGE_SHIFT)
			<< "the call went through: the entry points at the local page";
	EXPECT_TRUE(dma.user_ptes[0] & _PAGE_SPECIAL);

	/* A refused call leaves the entry empty and its error in the slot. */
	dma.user_ptes[0] = 0;
	hv.foreign_call_error = -EPERM;
	EXPECT_EQ(xen_remap_domain_gfn_array(&vma, dma.user_base, list, 1, errs, PAGE_SHARED, 4, pages), 0);
	EXPECT_EQ(errs[0], -EPERM);
	EXPECT_EQ(dma.user_ptes[0], 0u);

	// All three local frames are taken out, including the second, over which nothing was placed.
	EXPECT_EQ(xen_unmap_domain_gfn_range(&vma, 3, pages), 0);
	EXPECT_EQ(hv.removed_from_physmap,
		  (std::vector<unsigned long>{ page_to_pfn(pages[0]), page_to_pfn(pages[1]), page_to_pfn(pages[2]) }));
	xen_features[XENFEAT_auto_translated_physmap] = 0;
}

/* The range form has no list and no error slots: a translated guest refuses it and places nothing. */
TEST_F(ForeignMap, ATranslatedGuestRefusesARangeWithoutErrorSlots)
{
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	struct page *pages[2];
	for (struct page *&p : pages) {
		unsigned long pfn;
		guest_page(&pfn);
		p = pfn_to_page(pfn);
	}
	// Local pages are passed, so the refusal does not come from their absence.
	EXPECT_EQ(xen_remap_domain_gfn_range(&vma, dma.user_base, 0x500, 2, PAGE_SHARED, 4, pages), -EOPNOTSUPP);
	EXPECT_TRUE(hv.foreign_added.empty());
	EXPECT_EQ(dma.user_ptes[0], 0u);
	EXPECT_EQ(dma.user_ptes[1], 0u);
	xen_features[XENFEAT_auto_translated_physmap] = 0;
}

/* ---- DMA through the bounce area ---- */

struct BounceDma : XenDma {
	// The device points at this field, so a test changes the device's reach by assigning to it,
	// and xen_swiotlb_set_dma_mask() writes through to it.
	u64 mask = DMA_BIT_MASK(32);
	struct device dev {};
	void SetUp() override
	{
		XenDma::SetUp();
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = DMA_BIT_MASK(32);
		/* A small area on low frames, as start-up leaves it. */
		unsigned long pfn = region(8, false);
		dma_addr_t h;
		// Order 3 gives 8 pages, 32 KiB, below 4 MiB. The virtual bounds and start_dma_addr set
		// next must describe this same run, or slot addresses would translate to something else.
		ASSERT_EQ(xen_create_contiguous_region(pfn << PAGE_SHIFT, 3, 22, &h), 0);
		xen_io_tlb_start = static_cast<char *>(__va(pfn << PAGE_SHIFT));
		xen_io_tlb_end = xen_io_tlb_start + 8 * PAGE_SIZE;
		start_dma_addr = h;
		// Slots are only counted, not checked against the area: each mapping advances next_slot by
		// its size rounded up to 2 KiB, and unmapping does not bring it back. A test that expects
		// addresses inside the area must map at most 32 KiB in total.
		dma.slots_left = 100;
		dma.next_slot = 0;
	}
	void TearDown() override
	{
		xen_io_tlb_start = xen_io_tlb_end = nullptr;
		XenDma::TearDown();
	}
	// Devices see machine addresses, so this goes through the frame map instead of shifting the
	// guest frame.
	static dma_addr_t bus(unsigned long pfn, unsigned long off = 0)
	{
		return ((dma_addr_t)pfn_to_mfn(pfn) << PAGE_SHIFT) + off;
	}
	bool in_area(dma_addr_t a)
	{
		return a >= start_dma_addr && a < start_dma_addr + 8 * PAGE_SIZE;
	}
};

TEST_F(BounceDma, APageGoesDirectUnlessItsFramesOrTheMaskSayOtherwise)
{
	// The 30-bit case bounces because these frames start at 0x40000000, one past the mask's
	// 0x3fffffff, while the area below 4 MiB stays reachable. A scattered buffer goes direct as
	// long as the mapping stays within one page.
	const unsigned long together = region(2, false), apart = region(2, true);
	const struct {
		const char *what;
		unsigned long pfn;
		size_t size;
		u64 mask;
		enum swiotlb_force force;
		bool bounced;
	} cases[] = {
		{ "two pages on consecutive frames under the mask", together, 2 * PAGE_SIZE, DMA_BIT_MASK(32), SWIOTLB_NORMAL, false },
		{ "two pages on frames apart", apart, 2 * PAGE_SIZE, DMA_BIT_MASK(32), SWIOTLB_NORMAL, true },
		{ "one page of a scattered buffer", apart, 100, DMA_BIT_MASK(32), SWIOTLB_NORMAL, false },
		{ "frames above a 30-bit mask", together, PAGE_SIZE, DMA_BIT_MASK(30), SWIOTLB_NORMAL, true },
		{ "bouncing forced", together, PAGE_SIZE, DMA_BIT_MASK(32), SWIOTLB_FORCE, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		mask = c.mask;
		swiotlb_force = c.force;
		const dma_addr_t a =
			xen_swiotlb_map_page(&dev, pfn_to_page(c.pfn), 0, c.size, DMA_TO_DEVICE, 0);
		EXPECT_FALSE(xen_swiotlb_dma_mapping_error(&dev, a));
		EXPECT_EQ(in_area(a), c.bounced);
		if (!c.bounced)
			EXPECT_EQ(a, bus(c.pfn));

		dma.slot_unmaps.clear();
		// Unmapping is told only the bus address, so whether a slot has to be returned must be
		// worked out from that.
		xen_swiotlb_unmap_page(&dev, a, c.size, DMA_TO_DEVICE, 0);
		EXPECT_EQ(dma.slot_unmaps.size(), c.bounced ? 1u : 0u) << "only a bounced mapping has a slot to give back";
	}
}

TEST_F(BounceDma, AMaskThatMissesTheAreaFailsTheBounce)
{
	// The mask ends at 0xfff and the lowest free frame starts at 0x10000, so the page has to
	// bounce and the slot it gets is out of reach too.
	mask = DMA_BIT_MASK(12);	/* not even the area is reachable */
	const unsigned long pfn = region(1, false);
	const dma_addr_t a = xen_swiotlb_map_page(&dev, pfn_to_page(pfn), 0, 64, DMA_FROM_DEVICE, 0);
	EXPECT_TRUE(xen_swiotlb_dma_mapping_error(&dev, a));
	EXPECT_EQ(dma.slot_unmaps.size(), 1u) << "the slot taken is released";

	// 16 bits reach 0xffff, still just short of the lowest address the area can have.
	EXPECT_EQ(xen_swiotlb_set_dma_mask(&dev, DMA_BIT_MASK(16)), -EIO);
	EXPECT_EQ(mask, DMA_BIT_MASK(12)) << "left unchanged";
	EXPECT_EQ(xen_swiotlb_set_dma_mask(&dev, DMA_BIT_MASK(32)), 0);
	EXPECT_EQ(mask, DMA_BIT_MASK(32));
	// Bus address 0 is the failure value, so it can never be a valid mapping.
	EXPECT_TRUE(xen_swiotlb_dma_mapping_error(&dev, 0));
	EXPECT_FALSE(xen_swiotlb_dma_mapping_error(&dev, 0x1000));
}

TEST_F(BounceDma, AListThatRunsOutOfSlotsGivesBackWhatItTook)
{
	struct scatterlist sg[5] = {};
	for (unsigned int i = 0; i < 5; i++) {
		const unsigned long pfn = region(2, true);	/* every entry straddles frames apart */
		sg[i].page_link = (unsigned long)pfn_to_page(pfn);
		// Bytes 100 to 4195 spill 100 bytes into the second page, whose frame is elsewhere, so
		// each entry needs a slot.
		sg[i].offset = 100;
		sg[i].length = PAGE_SIZE;
	}
	// Set after the loop, which assigns page_link whole and would wipe the end mark.
	sg[4].page_link |= SG_END;
	dma.slots_left = 3;

	EXPECT_EQ(xen_swiotlb_map_sg_attrs(&dev, sg, 5, DMA_BIDIRECTIONAL, 0), 0);
	EXPECT_EQ(dma.slot_unmaps.size(), 3u) << "entries 0 to 2 unmapped";
	EXPECT_EQ(sg[0].dma_length, 0u);
	EXPECT_TRUE(logged("swiotlb buffer is full"));

	/* With slots enough, each bounced entry gets a slot's bus address, the syncs reach the slots. */
	dma.slots_left = 10;
	dma.slot_unmaps.clear();
	// The three slots of the failed attempt used 12 KiB and these five use 20 KiB, which together
	// just fill the 32 KiB area; a sixth entry would fall outside it.
	ASSERT_EQ(xen_swiotlb_map_sg_attrs(&dev, sg, 5, DMA_BIDIRECTIONAL, 0), 5);
	for (unsigned int i = 0; i < 5; i++) {
		EXPECT_TRUE(in_area(sg[i].dma_address));
		EXPECT_EQ(sg[i].dma_length, PAGE_SIZE);
	}
	xen_swiotlb_sync_sg_for_cpu(&dev, sg, 5, DMA_BIDIRECTIONAL);
	EXPECT_EQ(dma.slot_syncs, std::vector<int>(5, SYNC_FOR_CPU));
	xen_swiotlb_unmap_sg_attrs(&dev, sg, 5, DMA_BIDIRECTIONAL, 0);
	EXPECT_EQ(dma.slot_unmaps.size(), 5u);
}

/* Start-up makes the area contiguous a segment at a time, widening the address limit as refused. */
TEST_F(BounceDma, StartUpWidensTheLimitSegmentBySegment)
{
	dma.tbl_nslabs_asked = 512;	/* 1 MiB: four segments of 256 KiB */
	hv.exchange_min_bits = 20;
	// The fixture's own area was exchanged at 22 bits, and that record would otherwise come first.
	hv.exchange_widths.clear();
	// The 1 MiB area needs four aligned runs of 64 frames. Under 20 bits at most three exist, at
	// 0x40, 0x80 and 0xc0, so the limit has to widen again, and frames up to 16 MiB are freed to
	// give it room.
	for (unsigned long m = FREE_HIGH; m < 0x1000; m++)
		hv.released.insert(m);

	ASSERT_EQ(xen_swiotlb_init(1, true), 0);
	EXPECT_EQ(xen_io_tlb_nslabs, 512u);
	EXPECT_EQ(dma.tbl_given.first, xen_io_tlb_start);
	EXPECT_EQ(dma.tbl_given.second, 512u);
	EXPECT_EQ(xen_io_tlb_end - xen_io_tlb_start, 512 * 2048);
	/* 18 and 19 refused, then every segment at 20 until the low frames run out. */
	ASSERT_GE(hv.exchange_widths.size(), 6u);
	EXPECT_EQ(hv.exchange_widths[0], 18u);
	EXPECT_EQ(hv.exchange_widths[1], 19u);
	EXPECT_EQ(hv.exchange_widths[2], 20u);
	for (size_t i = 3; i < hv.exchange_widths.size(); i++)
		EXPECT_GE(hv.exchange_widths[i], hv.exchange_widths[i - 1]) << "never back to 18";
	EXPECT_EQ(start_dma_addr, (u64)pfn_to_mfn(virt_to_pfn(xen_io_tlb_start)) << PAGE_SHIFT);
	EXPECT_TRUE(xen_swiotlb_dma_supported(&dev, DMA_BIT_MASK(32)));
	EXPECT_FALSE(xen_swiotlb_dma_supported(&dev, DMA_BIT_MASK(16)));
}

/*
 * An early area that cannot be placed goes back to the boot allocator it came
 * from (the page allocator does not run yet), and a second, smaller try is made.
 */
TEST_F(BounceDma, EarlyStartUpGivesARefusedAreaBackToTheBootAllocator)
{
	dma.tbl_nslabs_asked = 512;	/* 1 MiB: four segments */
	hv.exchange_widths.clear();
	/* The first segment is placed; the second is refused at every width from 18 to 32. */
	hv.exchange_ok_left = 1;
	// Widths 18 to 32 inclusive are 15 attempts, which uses up every try for the second segment
	// and leaves none to disturb the retry.
	hv.exchange_refusals = 15;

	ASSERT_EQ(xen_swiotlb_init(1, true), 0);
	ASSERT_EQ(dma.boot_allocs.size(), 2u);
	EXPECT_EQ(dma.boot_allocs[0].second, 1u << 20);
	ASSERT_EQ(dma.boot_frees.size(), 1u);
	// Address and size both match: the whole area is returned, including the segment already
	// placed.
	EXPECT_EQ(dma.boot_frees[0], dma.boot_allocs[0]);
	EXPECT_TRUE(dma.late_frees.empty());
	EXPECT_TRUE(logged("xen:swiotlb_xen: Lowering to 2MB"));
	/* The second try: the smallest the retry allows (1024 slabs), placed whole. */
	EXPECT_EQ(xen_io_tlb_nslabs, 1024u);
	// 1024 slabs of 2 KiB make 2 MiB, the size named in the log line.
	EXPECT_EQ(dma.boot_allocs[1].second, 2u << 20);
	EXPECT_EQ(dma.tbl_given.second, 1024u);
}

TEST_F(BounceDma, StartUpThatCannotBePlacedAtAllPanics)
{
	dma.tbl_nslabs_asked = 2048;
	// Above the 32 bits at which start-up stops widening, so retries cannot succeed either.
	hv.exchange_min_bits = 64;	/* nothing is ever placed */
	// The statement runs in a child process, so the panic and whatever start-up changed before it
	// do not reach this process, and TearDown runs as usual.
	EXPECT_DEATH(
		{
			xen_swiotlb_init(1, true);
		},
		"Kernel panic - not syncing: Failed to get contiguous memory for DMA from Xen!");
}

} // namespace
