/*
 * Host "RAM" and memory map for memory-management tests (physmem_host.h).
 */
#include "host_prefix.h"
#include <varno/mm.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
unsigned long page_offset_base;
unsigned long phys_base;
}

namespace {

char *ram;
struct page *map;
std::once_flag once;

void init_descriptors()
{
	// Zeroing has to come first, since _mapcount and the zone links are then written over the
	// zeros. Each lru head ends up pointing at itself, which list code reads as empty.
	std::memset(static_cast<void *>(map), 0, PHYSMEM_HOST_PAGES * sizeof(struct page));
	for (unsigned long pfn = 0; pfn < PHYSMEM_HOST_PAGES; pfn++) {
		struct page *page = &map[pfn];
		atomic_set(&page->_mapcount, -1);
		set_page_links(page, pfn < PHYSMEM_HOST_DMA_PAGES ? ZONE_DMA : ZONE_DMA32, 0, pfn);
		INIT_LIST_HEAD(&page->lru);
	}
}

// Runs during static initialisation, so tests need no explicit call. A static constructor in
// another file may run earlier and must call physmem_host_init() itself before it uses the RAM.
struct AutoInit {
	AutoInit() { physmem_host_init(); }
} auto_init;

} // namespace

extern "C" {

void physmem_host_init(void)
{
	std::call_once(once, [] {
		ram = static_cast<char *>(std::aligned_alloc(2UL << 20, PHYSMEM_HOST_BYTES));
		map = static_cast<struct page *>(
			std::aligned_alloc(64, PHYSMEM_HOST_PAGES * sizeof(struct page)));
		if (!ram || !map)
			std::abort();
		init_descriptors();
		page_offset_base = reinterpret_cast<unsigned long>(ram);
		host_direct_map = reinterpret_cast<unsigned long>(ram);
		host_vmemmap = map;
	});
}

char *physmem_host_base(void) { return ram; }
struct page *physmem_host_map(void) { return map; }

bool physmem_host_contains(const void *p, size_t len)
{
	auto a = reinterpret_cast<unsigned long>(p);
	auto base = reinterpret_cast<unsigned long>(ram);
	// Checking len before the subtraction keeps it from wrapping. For 4096 bytes, offset 64 MiB -
	// 4096 is the last one accepted.
	return a >= base && len <= PHYSMEM_HOST_BYTES && a - base <= PHYSMEM_HOST_BYTES - len;
}

void physmem_host_reset_map(void) { init_descriptors(); }

} // extern "C"
