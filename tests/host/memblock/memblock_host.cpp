#include "memblock_host.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "host_prefix.h"
#include <varno/memblock.h>
#include <varno/gfp.h>
#include "host_unprefix.h"
#include "common/kmalloc_host.h"

extern "C" {
unsigned long page_offset_base;
unsigned long phys_base;
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;
}

namespace {
uint8_t *ram_buf;
} // namespace

namespace host {

uint8_t *ram()
{
	if (!ram_buf) {
		void *p = mmap(nullptr, RAM_SIZE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED)
			abort();
		ram_buf = static_cast<uint8_t *>(p);
	}
	return ram_buf;
}

void reset()
{
	page_offset_base = (unsigned long)ram();
	/* Arrays the registry moved into the slab go with every other live object. */
	kmalloc_host_reset();
	memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
	memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
	memblock.bottom_up = false;
	memblock.current_limit = ~(phys_addr_t)0;
	memblock.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions };
	memblock.reserved = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions };
	memblock_debug = 0;
	memblock_can_resize = 0;
	memblock_memory_in_slab = 0;
	memblock_reserved_in_slab = 0;
	system_has_some_mirror = false;
	host_log_reset();
}

HostLogLines &log() { return host_log(); }
std::vector<std::string> &warnings() { return host_warnings(); }
void set_slab_available(bool on) { kmalloc_host_set_available(on); }
long kmalloc_live() { return kmalloc_host_live(); }

} // namespace host

