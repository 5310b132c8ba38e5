/* Early ioremap slots: lowest-first, exact release, size limits and the leak check. */
#include <gtest/gtest.h>

#include <vector>

#include "pgtable_env.h"
#include "host_prefix.h"
#include <varno/early_ioremap.h>
#include <asm/fixmap.h>
#include "host_unprefix.h"

namespace {
struct WindowWrite {
	unsigned int idx;
	unsigned long phys;
	pgprotval_t prot;
};
std::vector<WindowWrite> writes;
} // namespace

/* The window setter: record what early ioremap asks for. */
extern "C" void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	writes.push_back({ (unsigned int)idx, (unsigned long)phys, pgprot_val(flags) });
}

namespace {

constexpr unsigned long WINDOW = 0xffffffffff200000UL;

class EarlyIoremap : public ::testing::Test {
protected:
	void SetUp() override
	{
		pgt_env::reset();
		writes.clear();
		early_ioremap_setup();
	}
	void TearDown() override { EXPECT_EQ(check_early_ioremap_leak(), 0) << "test left a slot in use"; }
};

TEST_F(EarlyIoremap, FirstMappingTakesSlotZero)
{
	void *p = early_memremap(0x1000, 1);
	EXPECT_EQ((unsigned long)p, WINDOW);
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].idx, (unsigned)FIX_BTMAP_BEGIN);
	EXPECT_EQ(writes[0].phys, 0x1000UL);
	EXPECT_EQ(writes[0].prot, pgprot_val(PAGE_KERNEL));
	early_memunmap(p, 1);
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[1].prot, 0UL) << "unmapping clears the entry";
}

TEST_F(EarlyIoremap, OffsetsPagesAndProtections)
{
	/* 0x2000 bytes from 0xf0ff0 touch three pages; the offset is kept. */
	void *p = early_memremap_ro(0xf0ff0, 0x2000);
	EXPECT_EQ((unsigned long)p, WINDOW + 0xff0);
	ASSERT_EQ(writes.size(), 3u);
	for (unsigned int k = 0; k < 3; k++) {
		EXPECT_EQ(writes[k].idx, (unsigned)FIX_BTMAP_BEGIN - k);
		EXPECT_EQ(writes[k].phys, 0xf0000UL + k * 0x1000);
		EXPECT_EQ(writes[k].prot, pgprot_val(PAGE_KERNEL_RO));
	}
	void *q = early_ioremap(0xfed00000, 0x400);
	EXPECT_EQ((unsigned long)q, WINDOW + 0x40000) << "second slot";
	early_iounmap(q, 0x400);
	early_memunmap(p, 0x2000);
	EXPECT_EQ(writes.size(), 3u + 1 + 1 + 3);
}

TEST_F(EarlyIoremap, NinthMappingFindsNoSlot)
{
	std::vector<void *> maps;
	for (int i = 0; i < 8; i++) {
		maps.push_back(early_memremap(0x100000 + i * 0x1000, 0x1000));
		EXPECT_EQ((unsigned long)maps.back(), WINDOW + i * 0x40000UL);
	}
	EXPECT_EQ(early_memremap(0x200000, 0x10), nullptr);
	ASSERT_FALSE(pgt_env::warnings().empty());
	EXPECT_EQ(pgt_env::warnings().back(), "__early_ioremap(00200000, 00000010) not found slot\n");
	/* A freed slot in the middle is the next one taken. */
	early_memunmap(maps[3], 0x1000);
	void *again = early_memremap(0x300000, 0x10);
	EXPECT_EQ(again, maps[3]);
	maps[3] = again;
	for (int i = 0; i < 8; i++)
		early_memunmap(maps[i], i == 3 ? 0x10 : 0x1000);
}

TEST_F(EarlyIoremap, SizeLimitsOfOneSlot)
{
	struct {
		unsigned long phys, size;
		bool ok;
	} cases[] = {
		{ 0x100000, 0x40000, true },  /* exactly 64 pages */
		{ 0x100001, 0x40000, false }, /* one byte in: 65 pages */
		{ 0x100000, 0, false },       /* empty */
		{ ~0UL - 0xf, 0x20, false },  /* wraps around */
	};
	for (auto &c : cases) {
		size_t warned = pgt_env::warnings().size();
		void *p = early_memremap(c.phys, c.size);
		EXPECT_EQ(p != nullptr, c.ok) << std::hex << c.phys << "+" << c.size;
		if (p)
			early_memunmap(p, c.size);
		else
			EXPECT_GT(pgt_env::warnings().size(), warned);
	}
	/* A failed attempt leaves slot 0 free. */
	void *p = early_memremap(0x1000, 1);
	EXPECT_EQ((unsigned long)p, WINDOW);
	early_memunmap(p, 1);
}

TEST_F(EarlyIoremap, UnmapNeedsTheSameAddressAndSize)
{
	void *p = early_memremap(0x5000, 0x100);
	early_memunmap(p, 0x200);
	EXPECT_EQ(pgt_env::warnings().back(), "early_iounmap(ffffffffff200000, 00000200) [0] size not consistent 00000100\n");
	EXPECT_EQ(check_early_ioremap_leak(), 1);
	EXPECT_TRUE(pgt_env::warnings().back().find("Debug warning: early ioremap leak of 1 areas detected.") !=
		    std::string::npos);

	early_memunmap((char *)p + 1, 0x100);
	EXPECT_EQ(pgt_env::warnings().back(), "early_iounmap(ffffffffff200001, 00000100) not found slot\n");
	early_memunmap(p, 0x100);
}

} // namespace
