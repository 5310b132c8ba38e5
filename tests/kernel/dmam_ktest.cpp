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

	KTEST_ASSERT(t, d.dev);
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

KTEST_SUITE(dmam, KTEST_CASE(managed_buffers), KTEST_CASE(required_mask));
