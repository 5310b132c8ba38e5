/* Randomised region bases, the trampoline entry, and the NX options and report. */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "pgtable_env.h"
#include "host_prefix.h"
#include <asm/bootparam.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/setup.h>
#include "../../../arch/x86/mm/kaslr_internal.h"
#include "../../../arch/x86/mm/mm_internal.h"
#include "host_unprefix.h"

extern "C" {
extern int disable_nx;
extern int force_personality32;
int noexec_setup(char *str);
int nonx32_setup(char *str);
}

namespace {

constexpr unsigned long TB = 1UL << 40, G = 1UL << 30;

// Placing the regions overwrites the three base variables and kaslr_regions[0].size_tb, so each
// test starts from a full 64 TiB direct map and puts the globals back afterwards.
class Kaslr : public ::testing::Test {
protected:
	void SetUp() override
	{
		pgt_env::reset();
		kaslr_regions[0].size_tb = 64;
	}
	void TearDown() override
	{
		// pgt_env::reset() leaves vmalloc_base, vmemmap_base and boot_params alone. Without this
		// step a later test that expects the default bases would see the previous layout.
		page_offset_base = pgt_env::TEST_PAGE_OFFSET;
		vmalloc_base = VMALLOC_BASE_DEFAULT;
		vmemmap_base = VMEMMAP_BASE_DEFAULT;
		kaslr_regions[0].size_tb = 64;
		boot_params.hdr.loadflags = 0;
	}
};

TEST_F(Kaslr, DirectMapRegionShrinksToRamPlusPadding)
{
	// The size is the RAM plus 10 TiB of padding, capped at the region's current size: 1 + 10 =
	// 11, while 100 + 10 = 110 stays at 64.
	struct {
		unsigned long ram_tb, want_tb;
	} cases[] = { { 1, 11 }, { 100, 64 }, { 0, 10 } };
	for (auto &c : cases) {
		kaslr_regions[0].size_tb = 64;
		/* max_pfn of ram_tb TiB (plus one page for the 0 TiB case: rounds up to 1). */
		kaslr_place_regions(0x1234, c.ram_tb ? (c.ram_tb * TB) >> 12 : 0);
		EXPECT_EQ(kaslr_regions[0].size_tb, c.want_tb) << c.ram_tb;
	}
}

TEST_F(Kaslr, RegionsStayOrderedAlignedAndInside)
{
	/* 0x26d8b draws nearly all the remaining space for the memory map's gap. */
	const unsigned long seeds[] = { 0, 1, 0xdeadbeef, 0x123456789abcdefUL, ~0UL, 42, 0x26d8b };
	// RAM sizes in 4 KiB pages: 256 MiB is 65536 pages. 80 TiB plus padding exceeds 64, so that
	// case keeps the direct map at full size and leaves the least room for gaps.
	const unsigned long rams[] = { (256UL << 20) >> 12, (2 * TB) >> 12, (80 * TB) >> 12 };
	for (unsigned long ram : rams) {
		for (unsigned long seed : seeds) {
			kaslr_regions[0].size_tb = 64;
			kaslr_place_regions(seed, ram);
			// The lowest base allowed. From here to the limit checked after the loop are 119 TiB,
			// which must hold all the regions and their gaps.
			unsigned long prev_end = 0xffff880000000000UL;
			for (auto &r : kaslr_regions) {
				unsigned long base = *r.base;
				EXPECT_EQ(base % G, 0UL) << std::hex << seed;
				// Regions may touch but not overlap, and the array order must be the address
				// order.
				EXPECT_GE(base, prev_end) << std::hex << seed;
				prev_end = base + (r.size_tb << 40);
			}
			EXPECT_LE(prev_end, 0xffffff0000000000UL) << std::hex << seed;
		}
	}
}

TEST_F(Kaslr, SeedsGiveDifferentLayoutsAndEqualSeedsTheSame)
{
	kaslr_place_regions(1, (256UL << 20) >> 12);
	unsigned long a[3] = { page_offset_base, vmalloc_base, vmemmap_base };
	kaslr_regions[0].size_tb = 64;
	kaslr_place_regions(1, (256UL << 20) >> 12);
	EXPECT_EQ(page_offset_base, a[0]);
	EXPECT_EQ(vmalloc_base, a[1]);
	EXPECT_EQ(vmemmap_base, a[2]);
	kaslr_regions[0].size_tb = 64;
	kaslr_place_regions(2, (256UL << 20) >> 12);
	// One differing base is enough, since a single region may land in the same place for two
	// seeds.
	EXPECT_FALSE(page_offset_base == a[0] && vmalloc_base == a[1] && vmemmap_base == a[2]);
}

TEST_F(Kaslr, OffUnlessTheBootStageRandomised)
{
	boot_params.hdr.loadflags = 0;
	// A seed is supplied even here, so unchanged bases show that the missing flag stopped the
	// move. reset() does not clear it, and the second half uses the same value.
	pgt_env::set_random_long(0xfeedface);
	kernel_randomize_memory();
	EXPECT_EQ(page_offset_base, pgt_env::TEST_PAGE_OFFSET);
	EXPECT_EQ(vmalloc_base, VMALLOC_BASE_DEFAULT);
	EXPECT_EQ(vmemmap_base, VMEMMAP_BASE_DEFAULT);

	boot_params.hdr.loadflags = KASLR_FLAG;
	max_pfn = (256UL << 20) >> 12;
	kernel_randomize_memory();
	EXPECT_EQ(page_offset_base % G, 0UL);
	EXPECT_NE(vmalloc_base, VMALLOC_BASE_DEFAULT);
}

TEST_F(Kaslr, TrampolineEntry)
{
	/* Unrandomised: the direct map's own top-level entry. */
	init_level4_pgt[pgd_index(page_offset_base)] = __pgd(0x7000000UL | _PAGE_TABLE);
	init_trampoline();
	EXPECT_EQ(pgd_val(trampoline_pgd_entry), 0x7000000UL | _PAGE_TABLE);
	init_level4_pgt[pgd_index(page_offset_base)] = __pgd(0);

	/*
	 * Moved by 3 GiB inside its 512 GiB slot: entry i of the new PUD page is
	 * the direct map's entry for physical i GiB.
	 */
	boot_params.hdr.loadflags = KASLR_FLAG;
	// These are page frame numbers. An empty buffer of 12 pages at the window's start makes
	// alloc_low_pages() take its pages from there, within the 16 pages mapped below.
	pgt_buf_start = pgt_buf_end = pgt_env::RAM_WINDOW >> 12;
	pgt_buf_top = pgt_buf_start + 12;
	can_use_brk_pgt = true;
	page_offset_base = pgt_env::TEST_PAGE_OFFSET + 3 * G;
	/* Host memory behind the moved direct map's view of the table pages. */
	static void *moved = mmap((void *)(page_offset_base + pgt_env::RAM_WINDOW), 16 * 4096, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	// The mapping is static because MAP_FIXED_NOREPLACE would refuse the same range if the test
	// ran twice in one process.
	ASSERT_EQ(moved, (void *)(page_offset_base + pgt_env::RAM_WINDOW));
	pud_t *pud = (pud_t *)alloc_low_pages(1);
	// Every entry carries its own index in the address bits, so a copy from the wrong slot cannot
	// compare equal.
	for (int i = 0; i < 512; i++)
		pud[i] = __pud(((unsigned long)i << 30) | 0x1e3);
	init_level4_pgt[pgd_index(page_offset_base)] = __pgd(__pa(pud) | _PAGE_TABLE);
	init_trampoline();
	pud_t *tramp = (pud_t *)__va(pgd_val(trampoline_pgd_entry) & PTE_PFN_MASK);
	EXPECT_EQ(pgd_flags(trampoline_pgd_entry), _KERNPG_TABLE);
	// The 3 GiB shift puts physical 0 at entry 3. Entry 508 reads 511, the last one, and 509 wraps
	// to 0.
	for (int i : { 0, 1, 508, 509, 511 })
		EXPECT_EQ(pud_val(tramp[i]), pud_val(pud[(i + 3) % 512])) << i;
}

/* The processor's NX feature, read the same way the kernel does. */
bool host_has_nx()
{
	// Leaf 0x80000001 may be read only if the highest extended leaf reaches it; NX is bit 20 of
	// its EDX.
	return cpuid_eax(0x80000000) >= 0x80000001 && ((cpuid_edx(0x80000001) >> 20) & 1);
}

TEST(NoExec, OptionsAndReport)
{
	pgt_env::reset();
	char on[] = "on", off[] = "off", junk[] = "maybe";
	pteval_t saved = __supported_pte_mask;

	EXPECT_EQ(noexec_setup(nullptr), -22);
	struct {
		char *arg;
		// The order matters: an unknown word keeps the previous setting, so junk expects 1 after
		// off and 0 after on.
		int disable;
	} cases[] = { { off, 1 }, { junk, 1 }, { on, 0 }, { junk, 0 } };
	for (auto &c : cases) {
		EXPECT_EQ(noexec_setup(c.arg), 0);
		EXPECT_EQ(disable_nx, c.disable) << c.arg;
		EXPECT_EQ(!!(__supported_pte_mask & _PAGE_NX), !c.disable && host_has_nx()) << c.arg;
	}

	noexec_setup(off);
	x86_report_nx();
	noexec_setup(on);
	x86_report_nx();
	if (host_has_nx()) {
		// The fixed indices rely on the log being emptied by reset() and on noexec_setup()
		// printing nothing.
		EXPECT_EQ(pgt_env::log()[0], "NX (Execute Disable) protection: disabled by kernel command line option\n");
		EXPECT_EQ(pgt_env::log()[1], "NX (Execute Disable) protection: active\n");
	}
	__supported_pte_mask = saved;
}

TEST(NoExec, ThirtyTwoBitOption)
{
	char on[] = "on", off[] = "off", other[] = "of";
	force_personality32 = 0;
	EXPECT_EQ(nonx32_setup(off), 1);
	EXPECT_EQ(force_personality32, 0x400000);
	// Had "of" been read as "on", the value would have dropped to 0.
	EXPECT_EQ(nonx32_setup(other), 1);
	EXPECT_EQ(force_personality32, 0x400000);
	EXPECT_EQ(nonx32_setup(on), 1);
	EXPECT_EQ(force_personality32, 0);
}

} // namespace
