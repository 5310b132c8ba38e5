/*
 * Answers questions about physical memory from one fixed table of RAM ranges, and backs struct
 * page with a static array. fake_ram_reset() points host_vmemmap at that array and zeroes it, so
 * it has to run before code that goes from a frame to its struct page.
 */
#include "fake_ram.h"

#include <cstring>

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <asm/pat.h>
#include <asm/setup.h>
#include "host_unprefix.h"

namespace {
struct Range {
	unsigned long start_pfn, end_pfn;
};
const Range RAM[] = { { 0x0, 0x9f }, { 0x100, 0x1000 }, { 0x1100, 0x2000 } };
struct page pages[RAM_END >> 12];
} // namespace

extern "C" {
unsigned long page_offset_base = 0x100000000000UL;
unsigned long phys_base;
void *high_memory = (void *)(0x100000000000UL + RAM_END);

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	const unsigned long end_pfn = start_pfn + nr_pages;
	int ret = -EINVAL;

	for (const auto &r : RAM) {
		unsigned long s = r.start_pfn > start_pfn ? r.start_pfn : start_pfn;
		unsigned long e = r.end_pfn < end_pfn ? r.end_pfn : end_pfn;
		if (s >= e)
			continue;
		// Only the overlap is passed on: frames 0x90 to 0x190 give func(0x90, 0xf) and func(0x100,
		// 0x90). A nonzero result ends the walk; no overlap leaves -EINVAL.
		ret = func(s, e - s, arg);
		if (ret)
			break;
	}
	return ret;
}

int page_is_ram(unsigned long pfn)
{
	for (const auto &r : RAM)
		if (pfn >= r.start_pfn && pfn < r.end_pfn)
			return 1;
	return 0;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) { return 0; }

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 1;
	return start >= 0xc0000000 ? 0 /* UC */ : 6 /* WB */;
}
}

void fake_ram_reset()
{
	host_vmemmap = pages;
	memset(pages, 0, sizeof(pages));
}

// pfn must be below RAM_END >> 12; there is no bounds check.
struct page *fake_ram_page(unsigned long pfn) { return &pages[pfn]; }
