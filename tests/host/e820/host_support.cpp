#include "host_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>


unsigned long max_pfn;
unsigned long page_offset_base;
/* The crash-dump code's record of the map's end, which "memmap=exactmap" sets. */
unsigned long saved_max_pfn;

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

namespace {
HostLogLines log;
std::string early_text;
std::vector<host::MemblockCall> mb_calls;
uint64_t mb_alloc_result;

} // namespace

extern "C" {

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log.add(fmt, ap);
	va_end(ap);
	return 0;
}

void early_printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_text += buf;
	/* Also on stderr, so death tests can see what was said before a panic. */
	fprintf(stderr, "early console: %s", buf);
}

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "Kernel panic - not syncing: ");
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "\n");
	va_end(ap);
	abort();
}


/* A warning from the format engine means a malformed format string in the code under test. */
void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	fprintf(stderr, "WARNING at %s:%d: %s\n", file, line, fmt);
	abort();
}

void warn_slowpath_null(const char *file, const int line)
{
	fprintf(stderr, "WARNING at %s:%d\n", file, line);
	abort();
}

void memblock_allow_resize(void) { mb_calls.push_back({ "allow_resize", 0, 0 }); }
int memblock_add(uint64_t base, uint64_t size)
{
	mb_calls.push_back({ "add", base, size });
	return 0;
}
void memblock_trim_memory(uint64_t align) { mb_calls.push_back({ "trim", align, 0 }); }
void memblock_dump_all(void) {}
uint64_t __memblock_alloc_base(uint64_t size, uint64_t align, uint64_t max_addr)
{
	mb_calls.push_back({ "alloc", size, align });
	return mb_alloc_result;
}
}

namespace host {
std::vector<LogLine> log_lines() { return log.lines(); }
void reset_log()
{
	log.clear();
	early_text.clear();
}
std::string early_console_text() { return early_text; }
std::vector<MemblockCall> &memblock_calls() { return mb_calls; }
void set_memblock_alloc_result(uint64_t addr) { mb_alloc_result = addr; }
} // namespace host

/* The allocation window is not trimmed here: the PC's trimming has its own host test (platform). */
/* Physical memory of the tests is host memory at page_offset_base: a mapping is the address. */
extern "C" void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	/* The kernel's early window is 64 pages; a longer request fails there too. */
	unsigned long first = phys_addr & ~0xfffUL;
	unsigned long last = (phys_addr + size + 0xfff) & ~0xfffUL;
	if (!size || (last - first) / 4096 > 64)
		return nullptr;
	return __va(phys_addr);
}

extern "C" void early_memunmap(void *addr, unsigned long size) {}

/* The platform's hooks: the PC's memory set-up unless a test installs another. */
struct x86_init_ops x86_init = [] {
	struct x86_init_ops ops = {};
	ops.resources.memory_setup = default_machine_specific_memory_setup;
	return ops;
}();

extern "C" void arch_remove_reservations(struct resource *avail)
{
}
