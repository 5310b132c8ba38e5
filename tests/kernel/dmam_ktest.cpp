/*
 * Managed DMA memory: buffers freed at release or explicitly (once), and
 * the mask a device needs to reach all of memory.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/dma-mapping.h>
#include <varno/irqflags.h>
#include <varno/string.h>
#include <asm/setup.h>

#include "devres_ktest_dev.h"

namespace {

void managed_buffers(struct ktest *t)
{
	TestDevice d;
	dma_addr_t h1 = 0, h2 = 0, h3 = 0;
	u64 mask = DMA_BIT_MASK(64);

	KTEST_ASSERT(t, d.dev);
	d.dev->dma_mask = &mask;
	d.dev->coherent_dma_mask = mask;
	auto *a = static_cast<char *>(dmam_alloc_coherent(d.dev, 3 * PAGE_SIZE, &h1, GFP_KERNEL));
	auto *b = static_cast<char *>(dmam_alloc_coherent(d.dev, 100, &h2, GFP_KERNEL));
	auto *c = static_cast<char *>(dmam_alloc_noncoherent(d.dev, PAGE_SIZE, &h3, GFP_KERNEL));

	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT(t, h1 && h2 && h3 && h1 != h2);
	memset(a, 1, 3 * PAGE_SIZE);
	memset(c, 3, PAGE_SIZE);
	/* Freed now: its record goes with it, nothing left to free at release. */
	dmam_free_coherent(d.dev, 100, b, h2);
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 2);
}

/*
 * Managed buffers take the same way as dma_alloc_coherent: a device without a
 * mask gets none, and a 32-bit device's memory lies below 4 GiB even where
 * ordinary pages come from above (the 5 GiB boot runs this suite too).
 */
void managed_buffers_honour_the_mask(struct ktest *t)
{
	TestDevice none;
	dma_addr_t h = 0;

	KTEST_ASSERT(t, none.dev);
	KTEST_EXPECT(t, dmam_alloc_coherent(none.dev, PAGE_SIZE, &h, GFP_KERNEL) == nullptr);
	KTEST_EXPECT_EQ(t, devres_release_all(none.dev), 0);

	TestDevice d32;
	u64 mask = DMA_BIT_MASK(32);
	KTEST_ASSERT(t, d32.dev);
	d32.dev->dma_mask = &mask;
	d32.dev->coherent_dma_mask = mask;
	int got = 0;
	for (int i = 0; i < 8; i++) {
		void *v = dmam_alloc_coherent(d32.dev, 4 * PAGE_SIZE, &h, GFP_KERNEL);
		if (!v)
			continue;
		got++;
		KTEST_CASE_EQ(t, "below 4 GiB", h + 4 * PAGE_SIZE - 1 <= 0xffffffffULL, true);
	}
	KTEST_EXPECT_EQ(t, got, 8);
	KTEST_EXPECT_EQ(t, devres_release_all(d32.dev), 8);
}

void required_mask(struct ktest *t)
{
	static const struct {
		unsigned long max_pfn;
		u64 mask;
	} cases[] = {
		{ 0x100000, 0xffffffffULL },
		{ 0x100001, 0x1ffffffffULL },
		{ 0x8000, 0x7ffffffULL },
		{ 0x300000, 0x3ffffffffULL },
	};
	const unsigned long saved = max_pfn;

	for (const auto &c : cases) {
		max_pfn = c.max_pfn;
		const u64 got = dma_get_required_mask(nullptr);

		max_pfn = saved;
		KTEST_EXPECT_EQ(t, got, c.mask);
	}
}

} // namespace

KTEST_SUITE(dmam, KTEST_CASE(managed_buffers), KTEST_CASE(managed_buffers_honour_the_mask),
	    KTEST_CASE(required_mask));
