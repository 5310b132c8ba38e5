/*
 * Stands in for the kernel services that the slab allocator calls, so the allocator can run inside
 * an ordinary test process. Log lines go to slab_log under log_lock and warnings to counters; the
 * accessors declared in the header read both back, and slab_log_clear resets them together. Call
 * slab_env_boot before using the allocator: it sets up page memory and caches once per process and
 * empties the log on each call. Many fakes just return a fixed answer, while a few follow the
 * slab_env_ variables that a test may set.
 */
#include "slab_env.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "host_prefix.h"
#include <varno/init.h>
#include <varno/cpuhotplug.h>
#include <varno/vmalloc.h>
#include <varno/mmzone.h>
#include <varno/vmstat.h>
#include <varno/sched.h>
#include <asm/stacktrace.h>
#include "host_unprefix.h"
#include "common/ud2_trap_host.h"

namespace {
// Guards slab_log. It is not recursive, so code that holds it must not call a function here that
// takes it again.
std::mutex log_lock;
HostLogLines slab_log;
/* Warnings through the slow path; "ud2" ones are counted by ud2_trap_host.cpp. */
std::atomic<int> warnings{0};
// Index 1 sums the deltas for NR_SLAB_UNRECLAIMABLE, index 0 those for the other items.
std::atomic<long> zone_slab[2];
std::mutex random_lock;
// The fixed seed gives the same sequence of numbers in each run.
std::mt19937 random_gen(12345);
} // namespace

const void *slab_env_last_vfree;
struct notifier_block *slab_env_memory_nb;
bool slab_env_echo_log;
bool slab_env_alias_fails;
std::vector<unsigned long> slab_env_stack_frames = { 0x1000, 0x1001, 0x1002, 0x1003, 0x1004 };
char slab_env_stack[16384] __attribute__((aligned(16)));

// The order of these directives matters: it puts slab_env_ro_string between __start_rodata and
// __end_rodata and keeps the 64 bytes from _stext to _etext outside that range.
asm(".section .rodata.slab_env,\"a\"\n"
    ".globl __start_rodata\n__start_rodata:\n"
    ".globl slab_env_ro_string\nslab_env_ro_string: .asciz \"constant\"\n"
    ".globl __end_rodata\n__end_rodata:\n"
    ".globl _stext\n_stext: .skip 64\n"
    ".globl _etext\n_etext:\n"
    ".previous\n");

void slab_env_boot()
{
	static std::once_flag once;
	// Threads that arrive during the first boot wait here until it is complete. SYSTEM_RUNNING is
	// set last, once pages and caches exist.
	std::call_once(once, [] {
		physmem_host_init();
		kmem_cache_init();
		system_state = SYSTEM_RUNNING;
	});
	// Outside the call_once, so later callers also start with an empty log and no warnings.
	slab_log_clear();
}

// The walk over slab_caches takes no lock here, so call this while no other thread creates or
// destroys a cache.
long slab_env_settled_pages()
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		kmem_cache_shrink(s);
	return pages_host_live_pages();
}

std::vector<std::string> slab_log_texts()
{
	// The texts are copied under the lock, so the caller can go through the result while other
	// threads keep logging.
	std::lock_guard<std::mutex> g(log_lock);
	std::vector<std::string> out;
	for (const auto &l : slab_log.lines())
		out.push_back(l.text);
	return out;
}

void slab_log_clear()
{
	std::lock_guard<std::mutex> g(log_lock);
	slab_log.clear();
	warnings = 0;
	ud2_traps_reset();
}

bool slab_log_has(const std::string &text)
{
	for (const auto &l : slab_log_texts())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

int slab_env_warnings() { return warnings.load() + ud2_traps(); }
long slab_env_zone_slab_pages() { return zone_slab[1].load(); }

namespace {
struct pglist_data node0;
/* The task every test thread runs as: tracking records its pid. */
struct task_struct env_task = [] {
	// Fields other than pid stay zero.
	struct task_struct t = {};
	t.pid = SLAB_ENV_PID;
	return t;
}();
}

extern "C" {
struct task_struct *current_task = &env_task;
// Only the first entry is filled; the rest are null.
struct pglist_data *node_data[MAX_NUMNODES] = { &node0 };
nodemask_t node_states[NR_NODE_STATES] = { { { 1UL } }, { { 1UL } }, { { 1UL } }, { { 1UL } } };
/* A second, memory-less node: caches size their node arrays for it. */
int nr_node_ids = 2;
gfp_t gfp_allowed_mask = __GFP_BITS_MASK;
int nr_online_nodes = 1;
int cpu_to_node(int cpu) { return 0; }
int __preempt_count;
int cpu_number;
// Nothing here advances the clock.
volatile unsigned long jiffies = 1000;
enum system_states system_state;
unsigned long vmalloc_base = 0xffffc90000000000UL;

void add_timer(struct timer_list *timer) {}

/* No sysfs here: start-up never reaches FULL, so only aliases are asked for, and accepted unless refused. */
int sysfs_slab_add(struct kmem_cache *s) { return 0; }
int sysfs_slab_alias(struct kmem_cache *s, const char *name) { return slab_env_alias_fails ? -ENOMEM : 0; }
void sysfs_slab_remove(struct kmem_cache *s) {}

/* No cpusets or memory policies: other nodes are searched in node 0's (empty) zone list. */
bool cpusets_in_use;
unsigned int mempolicy_slab_node(void) { return 0; }
unsigned int read_mems_allowed_begin(void) { return 0; }
bool read_mems_allowed_retry(unsigned int seq) { return false; }
bool __cpuset_node_allowed(int node, gfp_t gfp_mask) { return true; }
// Steps to the first entry whose zone index is at most highest_zoneidx and whose node is in nodes;
// a null nodes accepts every node. With a limit of 1, an entry of index 2 is passed over. The
// entry with a null zone ends the list and is returned too, so the caller must test z->zone.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	while (z->zone && (zonelist_zone_idx(z) > (int)highest_zoneidx ||
			   (nodes && !node_isset(zonelist_node_idx(z), *nodes))))
		z++;
	return z;
}

int register_memory_notifier(struct notifier_block *nb)
{
	slab_env_memory_nb = nb;
	return 0;
}

/* Each chosen host "processor" in turn, from this thread, with interrupts off. */
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), void (*func)(void *), void *info,
		      bool wait, gfp_t gfp_flags)
{
	// The loop overwrites both variables. Without the restore at the end the caller would carry on
	// as the last processor visited.
	int self = host_cpu, self_nr = cpu_number;
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		// cond_func is asked about online processors only.
		if (!cpu_online(cpu) || !cond_func(cpu, info))
			continue;
		unsigned long flags;
		host_cpu = cpu;
		cpu_number = cpu;
		local_irq_save(flags);
		// func finishes before the next processor's turn, so all calls are done on return,
		// whatever wait says.
		func(info);
		local_irq_restore(flags);
	}
	host_cpu = self;
	cpu_number = self_nr;
}

void get_random_bytes(void *buf, int nbytes)
{
	std::lock_guard<std::mutex> g(random_lock);
	for (int i = 0; i < nbytes; i++)
		((unsigned char *)buf)[i] = (unsigned char)random_gen();
}

int printk_deferred(const char *fmt, ...)
{
	std::lock_guard<std::mutex> g(log_lock);
	va_list ap;
	va_start(ap, fmt);
	int n = slab_log.add(fmt, ap);
	va_end(ap);
	return n;
}

int varno_printk(const char *fmt, ...)
{
	std::lock_guard<std::mutex> g(log_lock);
	va_list ap;
	va_start(ap, fmt);
	int n = slab_log.add(fmt, ap);
	va_end(ap);
	// back() needs at least one line, hence the check. log_lock is still held, so no other thread
	// can clear the lines in between.
	if (slab_env_echo_log && !slab_log.lines().empty()) {
		fprintf(stderr, "%s\n", slab_log.lines().back().text.c_str());
		fflush(stderr);
	}
	return n;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) { warnings++; }
void warn_slowpath_null(const char *file, const int line) { warnings++; }

// Writes to stderr and not to slab_log, since the process ends here and only a death test can look
// at the text.
[[noreturn]] void varno_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "panic: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

void dump_stack(void) {}

/* The walker's contract: skip frames, store what fits, end with ULONG_MAX while there is room. */
void save_stack_trace(struct stack_trace *trace)
{
	// With the five default frames, skip 2 and room for 4, this stores 0x1002, 0x1003 and 0x1004,
	// and ULONG_MAX takes the fourth place; with room for 3 there is no end mark. Storing goes on
	// from nr_entries and skip is used up, so a caller must set both again before reusing a trace.
	for (unsigned long addr : slab_env_stack_frames) {
		if (trace->skip > 0) {
			trace->skip--;
			continue;
		}
		if (trace->nr_entries >= trace->max_entries)
			return;
		trace->entries[trace->nr_entries++] = addr;
	}
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = ULONG_MAX;
}
void add_taint(unsigned int flag, int lockdep_ok) {}
const char *print_tainted(void) { return "Tainted: B"; }

void get_online_cpus(void) {}
void put_online_cpus(void) {}
void get_online_mems(void) {}
void put_online_mems(void) {}
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	// Reports success without calling startup, even when invoke is true, and keeps neither
	// callback.
	return 0;
}

unsigned int get_random_int(void)
{
	std::lock_guard<std::mutex> g(random_lock);
	return (unsigned int)random_gen();
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	// The zone is ignored, so all zones share the counters. A negative delta takes pages off
	// again.
	zone_slab[item == NR_SLAB_UNRECLAIMABLE] += delta;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return false; }
int is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }
// Frees nothing, so the made-up addresses from vmalloc and vzalloc can be passed in.
void vfree(const void *addr) { slab_env_last_vfree = addr; }
/* A recognisable address in the vmalloc range; nothing behind it is touched. */
void *vmalloc(unsigned long size) { return (void *)(vmalloc_base + 0x10000); }
// The offset differs from vmalloc's, so the address tells which of the two was called.
void *vzalloc(unsigned long size) { return (void *)(vmalloc_base + 0x20000); }

const void *host_current_stack(void) { return slab_env_stack; }

bool host_copy_byte_nofault(u8 *dst, const u8 *src)
{
	// Compared as numbers before any access: 0xffff is refused untouched, 0x10000 goes on to the
	// copy.
	if ((unsigned long)src < SLAB_ENV_UNMAPPED_END || (unsigned long)dst < SLAB_ENV_UNMAPPED_END)
		return false;
	*dst = *src;
	return true;
}
}
