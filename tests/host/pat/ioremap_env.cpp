/*
 * Stands in for the vmalloc, set-memory, page-mapping and tracer calls that ioremap makes, noting
 * them in io_env so that a test can compare arguments and counts. Areas are cut from an address
 * that only grows and are found again through a map keyed by their start. ioremap_env_reset clears
 * the notes and rebuilds the RAM descriptors, but leaves the area map and the next address as they
 * are.
 */
#include "ioremap_env.h"
#include "fake_ram.h"

#include <cstring>
#include <map>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/vmalloc.h>
#include <asm/pat.h>
#include <asm/setup.h>
#include "host_unprefix.h"

IoEnv io_env;

namespace {
struct mem_section root0[SECTIONS_PER_ROOT];
std::map<unsigned long, struct vm_struct *> areas;
unsigned long next_area = 0xffffc90000000000UL;
} // namespace

extern "C" {
struct mem_section *mem_section[NR_SECTION_ROOTS];

int _set_memory_wb(unsigned long addr, int numpages) { io_env.set_memory_calls++; return 0; }
int _set_memory_wc(unsigned long addr, int numpages) { io_env.set_memory_calls++; return 0; }
int _set_memory_wt(unsigned long addr, int numpages) { io_env.set_memory_calls++; return 0; }
int _set_memory_uc(unsigned long addr, int numpages) { io_env.set_memory_calls++; return 0; }

void dump_stack(void) { io_env.dump_stacks++; }

void mmiotrace_ioremap(resource_size_t offset, unsigned long size, void *addr)
{
	io_env.traced.push_back({ false, offset, size, (unsigned long)addr });
}

void mmiotrace_iounmap(volatile void *addr) { io_env.traced.push_back({ true, 0, 0, (unsigned long)addr }); }

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	io_env.maps.push_back({ addr, end, phys_addr, pgprot_val(prot) });
	return io_env.map_result;
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	if (io_env.area_fails)
		return nullptr;
	auto *area = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
	area->addr = (void *)next_area;
	area->size = size + PAGE_SIZE;	/* with its guard page */
	area->flags = flags;
	area->caller = caller;
	next_area += size + PAGE_SIZE;
	areas[(unsigned long)area->addr] = area;
	io_env.live_areas++;
	return area;
}

struct vm_struct *find_vm_area(const void *addr)
{
	// Matches the exact start and nothing else: for an area at A, A + 0x10 finds nothing, so a
	// caller holding an offset address has to round it down first.
	auto it = areas.find((unsigned long)addr);
	return it == areas.end() ? nullptr : it->second;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	auto it = areas.find((unsigned long)addr);
	if (it == areas.end())
		return nullptr;
	struct vm_struct *area = it->second;
	areas.erase(it);
	// The descriptor stays allocated and now belongs to the caller, which has to kfree it.
	io_env.live_areas--;
	return area;
}

void free_vm_area(struct vm_struct *area)
{
	kfree(remove_vm_area(area->addr));
}
}

void ioremap_env_reset()
{
	io_env = IoEnv{};
	fake_ram_reset();
	// Frames 256 to 271 (1 MiB >> 12, 16 pages). This has to follow fake_ram_reset, which zeroes
	// the flags.
	for (unsigned long pfn = IO_FW_RAM >> 12; pfn < (IO_FW_RAM >> 12) + 16; pfn++)
		fake_ram_page(pfn)->flags |= 1UL << PG_reserved;
	memset(root0, 0, sizeof(root0));
	root0[0].section_mem_map = SECTION_HAS_MEM_MAP;
	mem_section[0] = root0;
}
