/*
 * Supplies the globals and kernel services that the page-table code links against, on top of one
 * mapped window of host memory. Tests describe RAM as lists of ranges; memblock_find_in_range()
 * picks free space from them inside the window, and memblock_reserve() records it as taken. Boot
 * allocations and __get_free_pages() share that path, so reserved_ranges is their common record of
 * use. Log lines and warnings are collected for the tests to read. reset() must run first, because
 * it maps the window and installs the handler that lets a warning continue.
 */
#include "pgtable_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <ucontext.h>
#include <sys/mman.h>

#include "host_prefix.h"
#include <asm/pgtable.h>
#include <asm/bootparam.h>
#include <varno/init.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <asm/hardirq.h>
#include <asm/paravirt_types.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include "host_unprefix.h"
#include <new>
#include "common/warn_list_host.h"

extern "C" {
unsigned long page_offset_base = pgt_env::TEST_PAGE_OFFSET;
unsigned long phys_base;
unsigned long max_pfn, max_low_pfn, max_pfn_mapped;
unsigned long _brk_start, _brk_end;
unsigned long mmu_cr4_features;
char _text[1];
struct boot_params boot_params;
// Page alignment is required because a table's address is stored in entries and registers whose
// low 12 bits hold flags.
alignas(4096) pgd_t init_level4_pgt[PTRS_PER_PGD];
alignas(4096) pmd_t level2_kernel_pgt[PTRS_PER_PMD];
volatile unsigned long jiffies;
DEFINE_PER_CPU(int, __preempt_count);
}

/* One record of __bug_table, as the kernel's BUG and WARN macros emit it. */
struct bug_record {
	// Relative to this field's own address, so the trapping instruction is at &bug_addr_disp +
	// bug_addr_disp.
	int32_t bug_addr_disp;
	int32_t file_disp;
	uint16_t line;
	uint16_t flags;
};
// The linker defines these bounds itself for a section whose name is a valid C identifier.
extern "C" const struct bug_record __start___bug_table[], __stop___bug_table[];

namespace {
// Byte ranges, each half-open: the second value is the first address past the range.
std::vector<std::pair<uint64_t, uint64_t>> memblock_ram, e820_ram, reserved_ranges;
std::vector<std::string> log_lines;
unsigned long random_long;
unsigned long brk_next;
alignas(4096) char brk_area[64 * 4096];

// Ranges that only touch do not overlap: [0x1000, 0x2000) and [0x2000, 0x3000) give false.
bool overlaps_reserved(uint64_t s, uint64_t e)
{
	for (auto &r : reserved_ranges)
		if (s < r.second && r.first < e)
			return true;
	return false;
}

/*
 * WARN_ON and BUG plant ud2 with a record in __bug_table: a warning is noted
 * and stepped over, as the kernel's trap handler does; a BUG ends the process.
 */
void on_sigill(int, siginfo_t *, void *ctx)
{
	auto *uc = static_cast<ucontext_t *>(ctx);
	unsigned long ip = uc->uc_mcontext.gregs[REG_RIP];
	for (const bug_record *b = __start___bug_table; b < __stop___bug_table; b++) {
		if ((unsigned long)&b->bug_addr_disp + b->bug_addr_disp != ip)
			continue;
		// Bit 0 of the flags marks a warning. A BUG record leaves the loop and ends in abort(), as
		// does an address with no record.
		if (b->flags & 1) {
			host_warn_list().push_back("WARN_ON");
			// ud2 is two bytes long. Without the step, returning from the handler would run it
			// again and trap forever.
			uc->uc_mcontext.gregs[REG_RIP] += 2;
			return;
		}
		break;
	}
	fprintf(stderr, "kernel BUG at ip %#lx\n", ip);
	abort();
}
} // namespace

namespace pgt_env {

void reset()
{
	static bool mapped;
	if (!mapped) {
		void *want = (void *)(TEST_PAGE_OFFSET + RAM_WINDOW);
		void *p = mmap(want, RAM_WINDOW_PAGES * 4096, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		// Comparing with the wanted address catches MAP_FAILED and also a host kernel that takes
		// the address as a mere hint.
		if (p != want) {
			fprintf(stderr, "cannot map the host RAM window\n");
			abort();
		}
		struct sigaction sa = {};
		sa.sa_sigaction = on_sigill;
		// Needed for the handler to receive the context whose instruction pointer it changes.
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGILL, &sa, nullptr);
		mapped = true;
	}
	// Addressed through the constant rather than __va(), since a test may have moved
	// page_offset_base and it is restored only below.
	memset((void *)(TEST_PAGE_OFFSET + RAM_WINDOW), 0, RAM_WINDOW_PAGES * 4096);
	memset(init_level4_pgt, 0, sizeof(init_level4_pgt));
	memset(level2_kernel_pgt, 0, sizeof(level2_kernel_pgt));
	page_offset_base = TEST_PAGE_OFFSET;
	memblock_ram.clear();
	e820_ram.clear();
	reserved_ranges.clear();
	log_lines.clear();
	host_warn_list().clear();
	brk_next = 0;
	max_pfn_mapped = 0;
	for (auto &c : direct_pages_count)
		c = 0;
	after_bootmem = 0;
	free_pages_left = -1;
	pages_freed = 0;
}

// Ranges should be in ascending order: the top-down search starts at the last one.
void set_memblock_ram(std::vector<std::pair<uint64_t, uint64_t>> ranges) { memblock_ram = std::move(ranges); }
void set_e820_ram(std::vector<std::pair<uint64_t, uint64_t>> ranges) { e820_ram = std::move(ranges); }
const std::vector<std::pair<uint64_t, uint64_t>> &reserved() { return reserved_ranges; }
const std::vector<std::string> &log() { return log_lines; }
const std::vector<std::string> &warnings() { return host_warn_list(); }
bool logged(const std::string &needle)
{
	for (auto &l : log_lines)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}
// This seed, the exclusive I/O list and the MTRR answers are not touched by reset(), so a value
// set by one test lasts until it is set again.
void set_random_long(unsigned long v) { random_long = v; }
std::vector<std::pair<uint64_t, uint64_t>> exclusive_io;
uint8_t mtrr_type = 0xff;
uint8_t mtrr_uniform = 1;
long free_pages_left = -1;
int pages_freed;

} // namespace pgt_env

extern "C" {

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// One entry per call, so tests can compare by index.
	log_lines.push_back(host_vformat_unleveled(fmt, ap));
	va_end(ap);
	return 0;
}

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// Goes to stderr and not to log_lines, because the process ends here and no test could read
	// the list.
	fprintf(stderr, "Kernel panic - not syncing: %s\n", host_vformat(fmt, ap).c_str());
	va_end(ap);
	abort();
}

void *extend_brk(size_t size, size_t align)
{
	// Rounds up to align, which must be a power of two: offset 0x1010 with align 0x1000 becomes
	// 0x2000.
	brk_next = (brk_next + align - 1) & ~(align - 1);
	if (brk_next + size > sizeof(brk_area))
		abort();
	void *p = brk_area + brk_next;
	brk_next += size;
	return p;
}

void early_memtest(phys_addr_t, phys_addr_t) {}

// The region must lie within a single range; two adjacent ranges are not joined.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	for (auto &r : memblock_ram)
		if (base >= r.first && base + size <= r.second)
			return true;
	return false;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	reserved_ranges.push_back({ base, base + size });
	return 0;
}

/*
 * Top-down, like the kernel's: the highest free fit inside [start, end), kept
 * inside the host-backed window so the caller can write the pages.
 */
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	// Clamping to the window matters because other physical addresses in the RAM lists have no
	// host memory behind them.
	start = std::max<uint64_t>(start, pgt_env::RAM_WINDOW);
	end = std::min<uint64_t>(end, pgt_env::RAM_WINDOW + pgt_env::RAM_WINDOW_PAGES * 4096);
	for (auto it = memblock_ram.rbegin(); it != memblock_ram.rend(); ++it) {
		uint64_t lo = std::max<uint64_t>(it->first, start), hi = std::min<uint64_t>(it->second, end);
		// Written as a sum because hi can be below lo after clamping, and hi - size could then
		// wrap.
		if (hi < lo + size)
			continue;
		// With the window free and one page wanted, the first candidate is 0x70ff000; if that is
		// reserved, 0x70fe000 is next.
		for (uint64_t cand = (hi - size) & ~(align - 1); cand >= lo; cand -= align) {
			if (!overlaps_reserved(cand, cand + size))
				return cand;
			// The next subtraction would wrap below zero and pass the loop test as a huge address.
			if (cand < align)
				break;
		}
	}
	// Zero can mean failure because the window starts well above it.
	return 0;
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				  int nid)
{
	// The caller's address limits and node are ignored; the whole window is searched.
	phys_addr_t pa = memblock_find_in_range(pgt_env::RAM_WINDOW, pgt_env::RAM_WINDOW + pgt_env::RAM_WINDOW_PAGES * 4096,
						size, align);
	if (!pa)
		return nullptr;
	memblock_reserve(pa, size);
	return __va(pa);
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn, int *out_nid)
{
	// The caller starts with *idx at -1 and gets -1 back at the end. Starts round up and ends
	// round down, leaving out partial pages: [0x1800, 0x3800) gives frames 2 to 3, which is one
	// page.
	int i = *idx + 1;
	if (i >= (int)memblock_ram.size()) {
		*idx = -1;
		return;
	}
	*idx = i;
	*out_start_pfn = (memblock_ram[i].first + 4095) >> 12;
	*out_end_pfn = memblock_ram[i].second >> 12;
	if (out_nid)
		*out_nid = 0;
}

int e820_any_mapped(u64 start, u64 end, unsigned type)
{
	if (type != 1)
		return 0;
	// Any overlap counts; the range need not be fully covered.
	for (auto &r : e820_ram)
		if (start < r.second && r.first < end)
			return 1;
	return 0;
}

/* Pages after boot come from the same host window. */
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	// The budget counts calls, whatever their order: with 2 left, two calls may succeed and the
	// third returns 0. A negative value skips both checks.
	if (pgt_env::free_pages_left == 0)
		return 0;
	if (pgt_env::free_pages_left > 0)
		pgt_env::free_pages_left--;
	// A block is aligned to its own size, so order 1 gives 8 KiB on an 8 KiB boundary.
	phys_addr_t pa = memblock_find_in_range(pgt_env::RAM_WINDOW, pgt_env::RAM_WINDOW + pgt_env::RAM_WINDOW_PAGES * 4096,
						4096UL << order, 4096UL << order);
	if (!pa)
		return 0;
	memblock_reserve(pa, 4096UL << order);
	memset(__va(pa), 0, 4096UL << order);
	return (unsigned long)__va(pa);
}
// Only counted, in pages: order 2 adds 4. The reservation stays, so the address is not handed out
// again before reset().
void free_pages(unsigned long addr, unsigned int order) { pgt_env::pages_freed += 1 << order; }

unsigned long kaslr_get_random_long(const char *purpose) { return random_long; }

void add_timer(struct timer_list *) {}
/* The tracepoints stay off here: RCU watching for an idle-loop call is never asked for. */
void rcu_irq_enter_irqson(void) {}
void rcu_irq_exit_irqson(void) {}
// A fixed pattern keeps runs repeatable.
void get_random_bytes(void *buf, int nbytes) { memset(buf, 0x5a, (size_t)nbytes); }

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = pgt_env::mtrr_uniform;
	return pgt_env::mtrr_type;
}
}

extern "C" {
/* RAM is what the firmware map says; exclusive I/O ranges are set by the tests. */
int page_is_ram(unsigned long pfn) { return e820_any_mapped((u64)pfn << 12, ((u64)pfn + 1) << 12, 1); }
int iomem_is_exclusive(u64 addr)
{
	for (auto &r : pgt_env::exclusive_io)
		if (addr >= r.first && addr < r.second)
			return 1;
	return 0;
}

enum system_states system_state = SYSTEM_BOOTING;
int arch_ioremap_pud_supported(void) { return 1; }
/* One host processor: every processor is this one, run with interrupts off. */
int on_each_cpu(void (*func)(void *), void *info, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}
int arch_ioremap_pmd_supported(void) { return 1; }
/* No other processor: a call for the others serves none. */
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) {}
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
}

/* Page-table isolation is never on in these tests. */
extern "C" {
int kaiser_enabled = 0;
}

/*
 * What the page-table code reaches of address spaces: the kernel's own
 * (whose page_table_lock guards kernel table fills), the paravirtual table
 * notifications (no-ops, as on bare hardware), split locks and whole pages
 * for middle-level tables, and one processor.
 */
extern "C" {
struct mm_struct init_mm;
DEFINE_PER_CPU(int, cpu_number);

static void host_alloc_table(struct mm_struct *, unsigned long) {}
static void host_release_table(unsigned long) {}
// Value-initialised first, so any hook not assigned here stays null and must not be called.
struct pv_mmu_ops pv_mmu_ops = [] {
	struct pv_mmu_ops ops = {};
	ops.alloc_pte = host_alloc_table;
	ops.alloc_pmd = host_alloc_table;
	ops.alloc_pud = host_alloc_table;
	ops.release_pte = host_release_table;
	ops.release_pmd = host_release_table;
	return ops;
}();

void kaiser_flush_tlb_on_return_to_user(void) {}
// Relies on the owning mm pointer having been stored in page->index.
struct mm_struct *pgd_page_get_mm(struct page *page) { return (struct mm_struct *)page->index; }

bool ptlock_alloc(struct page *page)
{
	// The nothrow form turns exhaustion into a null pointer, which the caller sees as false
	// instead of an exception.
	page->ptl = new (std::nothrow) spinlock_t;
	if (page->ptl)
		spin_lock_init(page->ptl);
	return page->ptl != nullptr;
}
void ptlock_free(struct page *page)
{
	delete page->ptl;
	// Cleared so that no stale lock pointer remains in the page once the lock is gone.
	page->ptl = nullptr;
}

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	// Shares the free_pages_left budget, so a test can make table allocations fail here too.
	unsigned long addr = __get_free_pages(gfp, order);
	return addr ? virt_to_page((void *)addr) : nullptr;
}
void __free_pages(struct page *page, unsigned int order) {}
}
