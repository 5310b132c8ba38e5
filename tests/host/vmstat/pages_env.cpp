/*
 * Supplies the kernel globals and services that the code under test links against, and keeps the
 * log, counters and C-library memory that tests inspect or steer. This state is process-wide, so a
 * test calls reset() first to avoid inheriting values from the one before. Boot-memory and
 * __vmalloc requests share one helper that applies the size limit and remembers each block, and
 * release_blocks() later frees them together.
 */
#include <varno/mutex.h>
#include <cstdlib>
#include <cstring>

#include "vmstat/pages_env.h"

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mminit.h>
#include <varno/gfp.h>
#include <varno/nodemask.h>
#include <varno/smp.h>
#include <varno/vmalloc.h>
#include <varno/sched.h>
#include <asm/pgtable_types.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"
#include "common/physmem_host.h"

namespace pages_env {

HostLogLines &log_lines = host_log();
int early_allocs, vmallocs;
unsigned long fail_bigger_than = ~0UL;
std::vector<unsigned int> taints;
int stack_dumps;

namespace {
std::vector<void *> host_blocks;
struct pglist_data *node0;

void *host_alloc(unsigned long size)
{
	if (size > fail_bigger_than)
		return nullptr;
	void *p = std::calloc(1, size);
	host_blocks.push_back(p);
	return p;
}
} // namespace

void reset()
{
	physmem_host_init();
	// The node descriptor is allocated once and kept out of host_blocks, so node_data[0] stays
	// valid after release_blocks().
	if (!node0) {
		node0 = (struct pglist_data *)std::calloc(1, sizeof(*node0));
		node_data[0] = node0;
	}
	node0->node_start_pfn = 0;
	node0->node_spanned_pages = PHYSMEM_HOST_PAGES;
	node0->node_present_pages = PHYSMEM_HOST_PAGES;
	nodes_clear(node_states[N_MEMORY]);
	node_set(0, node_states[N_MEMORY]);
	host_cpus_reset(1);
	host_log_reset();
	early_allocs = vmallocs = 0;
	fail_bigger_than = ~0UL;
	pages_host_from_reserves(false);
	taints.clear();
	stack_dumps = 0;
}

void release_blocks()
{
	for (void *p : host_blocks)
		std::free(p);
	// Emptying the list keeps a second call from freeing the same blocks twice.
	host_blocks.clear();
}

std::vector<std::string> texts() { return host_log_texts(); }
size_t warnings() { return host_warnings().size(); }

} // namespace pages_env

using namespace pages_env;

extern "C" {
/* The host has no memory hotplug: registrations on the chain are only accepted. */
int register_memory_notifier(struct notifier_block *nb)
{
	return 0;
}

int __preempt_count;
/* The system-sleep mutex the suspend-time mask changes run under. */
struct mutex pm_mutex;
DEFINE_PER_CPU(int, cpu_number);
struct pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_states[NR_NODE_STATES];
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long totalram_pages;
gfp_t gfp_allowed_mask = (gfp_t)0x3ffffff;
// Nothing here advances the clock and reset() leaves it alone, so time moves only when a test
// writes it, and the value carries over to the next test.
volatile unsigned long jiffies;
/* The vmalloc area lies far from host heap addresses. */
unsigned long vmalloc_base = 0xffffc90000000000UL;

void add_taint(unsigned int flag, int) { taints.push_back(flag); }
void dump_stack(void) { stack_dumps++; }
void print_modules(void) {}
/* The task the bad-page reports name. */
static struct task_struct tester_task = [] {
	struct task_struct t = {};
	std::strcpy(t.comm, "tester");
	return t;
}();
struct task_struct *current_task = &tester_task;

int cpu_to_node(int cpu) { return 0; }
int early_pfn_to_nid(unsigned long pfn) { return 0; }

void __free_pages_ok(struct page *page, unsigned int order)
{
	// The head flag alone picks the path; order is not looked at.
	if (PageHead(page))
		free_compound_page(page);
	else
		free_hot_cold_page(page, false);
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	// Counted before the attempt, so refusals count too: halving 8 << 20 bytes down to a 64 KiB
	// limit takes 8 calls.
	early_allocs++;
	return host_alloc(size);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	vmallocs++;
	return host_alloc(size);
}

/* The fallback of tables that the page allocator cannot give: only ever fails here. */
void *vzalloc(unsigned long size)
{
	vmallocs++;
	return nullptr;
}
void *vzalloc_node(unsigned long size, int node)
{
	vmallocs++;
	return nullptr;
}
// The vzalloc fakes never return memory and __vmalloc blocks belong to release_blocks(), so no
// caller has a block to free here, and a call stops the test program.
void vfree(const void *addr) { std::abort(); }
}
