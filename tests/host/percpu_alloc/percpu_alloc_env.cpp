/*
 * Host versions of what mm/percpu.cpp calls outside itself (see
 * percpu_alloc_env.h). The image's static per-CPU data is a 437824-byte
 * page-aligned block named like the linker's symbols.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include "../../../mm/percpu-internal.h"
#include "host_unprefix.h"
#include "percpu_alloc/percpu_alloc_env.h"
#include "common/manual_work_host.h"
#include "common/warn_list_host.h"

// Backs the allocator with ordinary host memory and records what it does, so that tests can
// inspect the log, the page counts and the chunk traffic. Messages go from varno_printk through
// log_text into log_lines, which env_log exposes. A dynamic chunk gets its whole buffer and a fake
// page at creation; populating and depopulating it then only move counters, and pcpu_addr_to_page
// searches the pages registered so far. The log, counters and failure switches are globals that
// outlive a test, so each test has to reset those it relies on.
asm(".data\n"
    ".globl __per_cpu_start\n.globl __per_cpu_end\n.globl __per_cpu_load\n"
    ".p2align 12\n"
    "__per_cpu_start:\n__per_cpu_load:\n"
    ".fill 437824, 1, 0x5c\n"
    "__per_cpu_end:\n"
    ".previous\n");

namespace {
std::vector<std::string> log_lines;
bool line_open;
EnvChunks chunks;
// Allocated with new and never deleted, so no destructor runs at exit and the map stays usable
// until the process ends.
std::map<struct pcpu_chunk *, struct page *> &chunk_pages = *new std::map<struct pcpu_chunk *, struct page *>;
/* Boot memory is never returned; kept here so that it is not reported as leaked. */
std::vector<void *> &boot_memory = *new std::vector<void *>;

// Strips the leading pairs of \001 and a level character, then splits the text into entries: \001,
// '6', "a\nb\n" becomes "<6>a" and "<6>b". A 'c' pair extends the last entry if its line is still
// open; otherwise it starts a new one, with level '?' if no other pair gave one.
void log_text(const std::string &formatted)
{
	const char *p = formatted.c_str();
	char level = '?';
	bool cont = false;
	while (p[0] == '\001' && p[1]) {
		if (p[1] == 'c')
			cont = true;
		else
			level = p[1];
		p += 2;
	}
	if (!cont || !line_open) {
		log_lines.push_back(std::string("<") + level + ">");
		line_open = true;
	}
	for (; *p; p++) {
		if (*p == '\n') {
			// Only closes the line; the next entry is pushed when another character arrives, so a
			// trailing newline leaves no empty entry.
			line_open = false;
			continue;
		}
		if (!line_open) {
			log_lines.push_back(std::string("<") + level + ">");
			line_open = true;
		}
		log_lines.back() += *p;
	}
}
} // namespace

int env_mapped_pages;

// Keeps nr_cpu_ids and both masks in step, numbering CPUs from 0 without gaps: n = 11 sets bits 0
// to 10, making the first word 0x7ff.
void env_set_cpus(unsigned int n)
{
	nr_cpu_ids = n;
	std::memset(&__cpu_possible_mask, 0, sizeof(__cpu_possible_mask));
	std::memset(&__cpu_online_mask, 0, sizeof(__cpu_online_mask));
	for (unsigned int i = 0; i < n; i++) {
		__cpu_possible_mask.bits[i / 64] |= 1UL << (i % 64);
		__cpu_online_mask.bits[i / 64] |= 1UL << (i % 64);
	}
}

std::vector<std::string> &env_log() { return log_lines; }
std::vector<std::string> &env_warnings() { return host_warn_list(); }
void env_logs_clear()
{
	log_lines.clear();
	host_warn_list().clear();
	// Must go with the clearing: a continuation arriving with line_open still set would append to
	// back() of an empty vector.
	line_open = false;
}
size_t env_work_pending() { return host_work_pending(); }
void env_run_work() { host_run_work(); }
EnvChunks &env_chunks() { return chunks; }

extern "C" {
unsigned int nr_cpu_ids = 4;
struct cpumask __cpu_possible_mask = { { 0xf } };
struct cpumask __cpu_online_mask = { { 0xf } };
int __preempt_count;
int cpu_number;
unsigned long page_offset_base;
unsigned long phys_base;
unsigned long vmalloc_base = 0xffffc90000000000UL;

/* ---- boot memory ---- */
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	// The size is rounded up to a multiple of the alignment for aligned_alloc, so 5000 bytes take
	// 8192.
	void *p = std::aligned_alloc(4096, (size + 4095) & ~4095UL);
	std::memset(p, 0, size);
	boot_memory.push_back(p);
	return p;
}
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, min_addr, max_addr, nid);
}
/* Whole blocks only: partial frees (unit tails) are kept, as boot memory would. */
void __memblock_free_early(phys_addr_t base, phys_addr_t size) {}

/* ---- objects ---- */
void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = std::malloc(size ? size : 1);
	// Memory not requested as zeroed is filled with 0xa5, so code that wrongly counts on zeroes
	// shows up.
	std::memset(p, (flags & __GFP_ZERO) ? 0 : 0xa5, size);
	return p;
}
void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void kfree(const void *p) { std::free((void *)p); }
void kvfree(const void *p) { std::free((void *)p); }
void *vzalloc(unsigned long size) { return __kmalloc(size, __GFP_ZERO); }
bool slab_is_available(void) { return true; }

/* ---- log ---- */
int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = host_vformat(fmt, ap);
	va_end(ap);
	log_text(s);
	return (int)s.size();
}
void dump_stack(void) {}
void varno_panic(const char *fmt, ...) { std::abort(); }

/* ---- the page layout's vmalloc side ---- */
void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	// The area is real memory from the start, which is why __pcpu_map_pages needs only to count.
	vm->addr = std::aligned_alloc(4096, vm->size);
	boot_memory.push_back(vm->addr);
}
struct page *vmalloc_to_page(const void *addr) { return nullptr; }
}

/* ---- dynamic chunks over host buffers ---- */
int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages)
{
	env_mapped_pages += nr_pages;
	return 0;
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	if (chunks.fail_populate)
		return -12;
	// Counts the page range once, not once per unit: 8 pages add 8 even with four units.
	chunks.populated_pages += page_end - page_start;
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	chunks.depopulated_pages += page_end - page_start;
}

struct pcpu_chunk *pcpu_create_chunk(void)
{
	if (chunks.fail_create)
		return nullptr;
	struct pcpu_chunk *chunk = pcpu_alloc_chunk();
	if (!chunk)
		return nullptr;
	size_t bytes = (size_t)pcpu_nr_units * (size_t)pcpu_unit_size;
	chunk->data = std::aligned_alloc(4096, bytes);
	chunk->base_addr = chunk->data;
	auto *pg = (struct page *)std::calloc(1, sizeof(struct page));
	// Stores the chunk in the page, so that an address resolved by pcpu_addr_to_page leads back to
	// its chunk.
	pg->index = (unsigned long)chunk;
	chunk_pages[chunk] = pg;
	chunks.created++;
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	chunks.destroyed++;
	std::free(chunk_pages[chunk]);
	chunk_pages.erase(chunk);
	// The buffer goes before the chunk, because its pointer is read from the chunk itself.
	std::free(chunk->data);
	pcpu_free_chunk(chunk);
}

struct page *pcpu_addr_to_page(void *addr)
{
	for (auto &[chunk, pg] : chunk_pages) {
		char *base = (char *)chunk->base_addr;
		if ((char *)addr >= base && (char *)addr < base + (size_t)pcpu_nr_units * pcpu_unit_size)
			return pg;
	}
	// Reached for an address outside every chunk made by pcpu_create_chunk, including one in the
	// first chunk, which is never registered here.
	std::abort();
}
