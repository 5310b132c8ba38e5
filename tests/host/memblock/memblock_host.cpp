#include "memblock_host.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "host_prefix.h"
#include <varno/memblock.h>
#include <varno/gfp.h>
#include "host_unprefix.h"

extern "C" {
unsigned long page_offset_base;
unsigned long phys_base;
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;
int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
}

namespace {
HostLogLines log_lines;
std::vector<std::string> warn_list;
bool slab_on;
std::set<void *> live;
uint8_t *ram_buf;
} // namespace

namespace host {

uint8_t *ram()
{
	if (!ram_buf) {
		void *p = mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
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
	for (memblock_type *t : { &memblock.memory, &memblock.reserved })
		if (live.count(t->regions)) {
			live.erase(t->regions);
			free(t->regions);
		}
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
	slab_on = false;
	log_lines.clear();
	warn_list.clear();
}

HostLogLines &log() { return log_lines; }
std::vector<std::string> &warnings() { return warn_list; }
void set_slab_available(bool on) { slab_on = on; }
long kmalloc_live() { return (long)live.size(); }

} // namespace host

extern "C" {

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = log_lines.add(fmt, ap);
	va_end(ap);
	return n;
}

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	va_list ap;
	char buf[512];
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "Kernel panic - not syncing: %s", buf);
	abort();
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	warn_list.push_back(buf);
}

void warn_slowpath_null(const char *file, const int line) { warn_list.push_back(""); }
void host_warn_hit(const char *file, int line) { warn_list.push_back(""); }

void host_bug_hit(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

bool slab_is_available(void) { return slab_on; }

void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = calloc(1, size);
	live.insert(p);
	return p;
}

void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }

void kfree(const void *p)
{
	if (!p)
		return;
	live.erase(const_cast<void *>(p));
	free(const_cast<void *>(p));
}

} // extern "C"
