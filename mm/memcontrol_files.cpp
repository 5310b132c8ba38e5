/*
 * The memory controller's control files: the legacy hierarchy's
 * "memory.*" counters, limits, statistics and switches, and the default
 * hierarchy's "current", "low", "high", "max", "events" and "stat".
 */
#include "memcontrol_internal.h"
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/string.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include "slabinfo.h"
#include <varno/vmscan.h>
#include <varno/pagemap.h>
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/kernel.h>

namespace {

// Bounds the reclaim rounds: mem_cgroup_resize_limit() multiplies it by the group count, while
// memory_max_write() uses it as it is.
constexpr int MEMCG_CHARGE_RETRIES_FILES = 5;

// The type half of a file's private_ value. _OOM_TYPE has no page counter behind it, so
// counter_of() must not be reached with it.
enum res_type { _MEM, _MEMSWAP, _OOM_TYPE, _KMEM, _TCP };
enum { RES_USAGE, RES_LIMIT, RES_MAX_USAGE, RES_FAILCNT, RES_SOFT_LIMIT };

// Packs counter and attribute into cftype::private_, so that one handler serves many files.
// "kmem.tcp.failcnt" is _TCP (4) and RES_FAILCNT (3), giving 0x40003; memfile_type() gets 4 back
// from the upper half and memfile_attr() 3 from the lower. Each half has 16 bits.
constexpr unsigned long memfile_private(int type, int attr) { return ((unsigned long)type << 16) | (unsigned)attr; }
constexpr int memfile_type(unsigned long val) { return (int)((val >> 16) & 0xffff); }
constexpr int memfile_attr(unsigned long val) { return (int)(val & 0xffff); }

/* Serialises every limit change made through the files. */
DEFINE_MUTEX(memcg_limit_mutex);

using memcg::mem_cgroup_stat_names;
using memcg::mem_cgroup_events_names;
using memcg::mem_cgroup_lru_names;

struct mem_cgroup *of_memcg(struct kernfs_open_file *of) { return memcg::from_css(of_css(of)); }
struct cftype *of_cft(struct kernfs_open_file *of) { return (struct cftype *)of->kn->priv; }
// For seq_show handlers: the seq_file's private_ holds the kernfs_open_file, from which the group
// is found as for a write.
struct mem_cgroup *sf_memcg(struct seq_file *sf) { return of_memcg((struct kernfs_open_file *)sf->private_); }

/* Sum of a statistic over the subtree. */
long tree_stat(struct mem_cgroup *memcg, int idx)
{
	struct mem_cgroup *iter;
	// Kept signed, because one group's reading may be negative and has to cancel against the
	// others; callers that need an unsigned value deal with a negative sum themselves.
	long val = 0;

	for_each_mem_cgroup_tree(iter, memcg)
		val += memcg::mem_cgroup_read_stat(iter, idx);
	return val;
}

unsigned long tree_events(struct mem_cgroup *memcg, int idx)
{
	struct mem_cgroup *iter;
	unsigned long val = 0;

	for_each_mem_cgroup_tree(iter, memcg)
		val += memcg::mem_cgroup_read_events(iter, idx);
	return val;
}

// Maps the type half of private_ to the group's counter. A type without a counter is a mistake in
// the file tables, not bad user input, so it ends in BUG().
struct page_counter *counter_of(struct mem_cgroup *memcg, int type)
{
	switch (type) {
	case _MEM: return &memcg->memory;
	case _MEMSWAP: return &memcg->memsw;
	case _KMEM: return &memcg->kmem;
	case _TCP: return &memcg->tcpmem;
	}
	BUG();
}

// Shared read handler of the counter files. Counters are kept in pages and shown in bytes, except
// for failcnt, which is a number of events.
u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct mem_cgroup *memcg = memcg::from_css(css);
	struct page_counter *counter = counter_of(memcg, memfile_type(cft->private_));

	switch (memfile_attr(cft->private_)) {
	case RES_USAGE:
		// Memory and memory plus swap go through mem_cgroup_usage(), which answers from statistics
		// for the root. The kmem and tcp counters are read directly, for the root as well.
		if (counter == &memcg->memory)
			return (u64)memcg::mem_cgroup_usage(memcg, false) * PAGE_SIZE;
		if (counter == &memcg->memsw)
			return (u64)memcg::mem_cgroup_usage(memcg, true) * PAGE_SIZE;
		return (u64)page_counter_read(counter) * PAGE_SIZE;
	case RES_LIMIT: return (u64)counter->limit * PAGE_SIZE;
	case RES_MAX_USAGE: return (u64)counter->watermark * PAGE_SIZE;
	case RES_FAILCNT: return counter->failcnt;
	case RES_SOFT_LIMIT: return (u64)memcg->soft_limit * PAGE_SIZE;
	}
	BUG();
}

// Any write resets the value; the text in buf is never looked at. Only the max_usage and failcnt
// files may use this handler, since any other attribute reaches BUG().
ssize_t mem_cgroup_reset(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	struct page_counter *counter = counter_of(memcg, memfile_type(of_cft(of)->private_));

	switch (memfile_attr(of_cft(of)->private_)) {
	case RES_MAX_USAGE: page_counter_reset_watermark(counter); break;
	case RES_FAILCNT: counter->failcnt = 0; break;
	default: BUG();
	}
	return (ssize_t)nbytes;
}

/* A new limit of memory, or of memory plus swap (which may not go below the memory limit). */
int mem_cgroup_resize_limit(struct mem_cgroup *memcg, unsigned long limit, bool memsw)
{
	struct page_counter *counter = memsw ? &memcg->memsw : &memcg->memory;
	// The budget grows with the number of groups that reclaim has to work through: a count of 3
	// gives 15 passes without progress before -EBUSY.
	int retries = MEMCG_CHARGE_RETRIES_FILES * mem_cgroup_count_children(memcg);
	unsigned long oldusage = page_counter_read(counter);
	bool enlarge = false;
	int ret;

	// Each pass tries to set the limit and, if the usage is still too high, reclaims and tries
	// again. The old limit stays in force until page_counter_limit() succeeds, so a write that
	// fails or is interrupted changes nothing but the usage.
	for (;;) {
		if (signal_pending(current))
			return -EINTR;
		{
			// Held for the checks and the update only, and dropped before reclaim, which can take
			// long. Another writer may change either limit in between, so both checks are repeated
			// on every pass.
			MutexGuard guard(memcg_limit_mutex);
			// Keeps memory.limit <= memsw.limit. With memory at 100 pages and memsw at 200, asking
			// for 300 pages of memory is refused until memsw has been raised; going below 100 on
			// both takes memory first.
			if (!memsw && limit > memcg->memsw.limit)
				return -EINVAL;
			if (memsw && limit < memcg->memory.limit)
				return -EINVAL;
			// Compared before the update, as counter->limit afterwards already holds the new
			// value.
			if (limit > counter->limit)
				enlarge = true;
			ret = page_counter_limit(counter, limit);
		}
		if (!ret)
			break;
		// Swapping a page out does not lower memory plus swap, so swapping is allowed only when
		// the plain memory limit is being changed.
		try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, !memsw);
		unsigned long curusage = page_counter_read(counter);

		// Only a pass that fails to bring the usage below the lowest value seen so far costs a
		// retry. With oldusage at 500, a reading of 480 is free and becomes the new mark; a
		// following 480 or 490 counts against the budget.
		if (curusage >= oldusage) {
			if (--retries <= 0)
				return -EBUSY;
		} else {
			oldusage = curusage;
		}
	}
	// A larger limit may let tasks stuck in the group's out-of-memory handling go on, so they are
	// told once the limit is in place and the mutex is released.
	if (enlarge)
		memcg::memcg_oom_recover(memcg);
	return 0;
}

// Write handler of the limit and soft limit files. The text is parsed into pages before the file
// is looked at, and "-1" stands for no limit.
ssize_t mem_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long nr_pages;
	int ret;

	buf = strim(buf);
	ret = page_counter_memparse(buf, "-1", &nr_pages);
	if (ret)
		return ret;
	switch (memfile_attr(of_cft(of)->private_)) {
	case RES_LIMIT:
		// The root cannot be limited, whichever counter is named; its soft limit is not covered by
		// this check.
		if (memcg::is_root(memcg))
			return -EINVAL;
		switch (memfile_type(of_cft(of)->private_)) {
		case _MEM:
			ret = mem_cgroup_resize_limit(memcg, nr_pages, false);
			break;
		case _MEMSWAP:
			ret = mem_cgroup_resize_limit(memcg, nr_pages, true);
			break;
		case _KMEM: {
			// No reclaim is tried here, unlike for memory and memsw: when the usage is already
			// above the new limit, the error goes straight back to the writer.
			MutexGuard guard(memcg_limit_mutex);
			ret = page_counter_limit(&memcg->kmem, nr_pages);
			break;
		}
		case _TCP: {
			MutexGuard guard(memcg_limit_mutex);
			ret = page_counter_limit(&memcg->tcpmem, nr_pages);
			/* From the first limit on, the group's new sockets are charged. */
			if (!ret && !memcg->tcpmem_active) {
				// Raised once per group, as tcpmem_active is tested first and stays set even if
				// the limit is later lifted. The global count goes up before the group's own flag
				// is set, so the flag is not turned on ahead of the switch it depends on.
				__atomic_add_fetch(&memcg_sockets_enabled_key, 1, __ATOMIC_RELAXED);
				WRITE_ONCE(memcg->tcpmem_active, true);
			}
			break;
		}
		default:
			ret = -EINVAL;
		}
		break;
	case RES_SOFT_LIMIT:
		memcg->soft_limit = nr_pages;
		ret = 0;
		break;
	}
	// An error is returned as it is; a ret of 0 becomes the full length, which tells the writer
	// that everything was consumed.
	return ret ?: (ssize_t)nbytes;
}

// Reclaims until the group's memory counter is zero or five passes have freed nothing. The written
// text is ignored, and the write succeeds even if pages remain, so a caller who needs an empty
// group must read the usage afterwards.
ssize_t mem_cgroup_force_empty_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	int retries = 5;

	if (memcg::is_root(memcg))
		return -EINVAL;
	// Pages waiting in per-CPU batches are not on an LRU list yet, and reclaim would not find
	// them.
	lru_add_drain_all();
	/* Pages stocked ahead for the group are charged but on no list: reclaim cannot free them. */
	memcg::drain_all_stock_wait(memcg);
	while (retries && page_counter_read(&memcg->memory)) {
		if (signal_pending(current))
			return -EINTR;
		// Passes that free something cost no retry. After an empty one, wait up to a tenth of a
		// second for writeback to make pages reclaimable.
		if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true)) {
			retries--;
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
		}
	}
	return (ssize_t)nbytes;
}

u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return memcg::from_css(css)->use_hierarchy;
}

int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct mem_cgroup *memcg = memcg::from_css(css);
	struct mem_cgroup *parent = memcg::from_css(css->parent);

	// Writing the present value succeeds before any other check, even below a hierarchical parent
	// or with children online.
	if (memcg->use_hierarchy == val)
		return 0;
	// Below a hierarchical parent the setting is fixed, so the only write that succeeds there is
	// the no-op above.
	if (parent && parent->use_hierarchy)
		return -EINVAL;
	if (val != 0 && val != 1)
		return -EINVAL;
	/* Counters of existing children were linked (or not) when they were made. */
	if (css_has_online_children(css))
		return -EBUSY;
	memcg->use_hierarchy = val;
	return 0;
}

u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)mem_cgroup_swappiness(memcg::from_css(css));
}

int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// The range is 0 to 100 inclusive.
	if (val > 100)
		return -EINVAL;
	// The root has no value of its own to set: writing its file changes the system-wide
	// vm_swappiness.
	if (css->parent)
		memcg::from_css(css)->swappiness = (int)val;
	else
		vm_swappiness = (int)val;
	return 0;
}

u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return memcg::from_css(css)->move_charge_at_immigrate;
}

int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	if (val > 3)
		return -EINVAL;
	memcg::from_css(css)->move_charge_at_immigrate = (unsigned long)val;
	return 0;
}

int mem_cgroup_oom_control_read(struct seq_file *sf, void *v)
{
	struct mem_cgroup *memcg = sf_memcg(sf);

	seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
	// Any nonzero under_oom is shown as 1.
	seq_printf(sf, "under_oom %d\n", READ_ONCE(memcg->under_oom) ? 1 : 0);
	return 0;
}

int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct mem_cgroup *memcg = memcg::from_css(css);

	// The root has no parent and cannot have its OOM killer turned off.
	if (!css->parent || (val != 0 && val != 1))
		return -EINVAL;
	// The new value is stored before the recovery call below, so that tasks woken by it see the
	// killer enabled again.
	WRITE_ONCE(memcg->oom_kill_disable, (int)val);
	if (!val)
		memcg::memcg_oom_recover(memcg);
	return 0;
}

// Prints the group's own numbers first, then the effective limits, then the same statistics summed
// over the subtree with a "total_" prefix. Statistics and list sizes are in bytes, events are
// plain counts.
int memcg_stat_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = sf_memcg(m);
	struct mem_cgroup *mi;
	/* "swap" only where memory plus swap is accounted. */
	const int nstats = memcg::memsw_accounting() ? MEM_CGROUP_STAT_SWAP + 1 : MEM_CGROUP_STAT_SWAP;

	// Leaving swap out by shortening the loop works only while MEM_CGROUP_STAT_SWAP is the last
	// index printed; a statistic placed after it would vanish together with it.
	for (int i = 0; i < nstats; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_stat_names[i], (unsigned long)memcg::mem_cgroup_read_stat(memcg, i) * PAGE_SIZE);
	for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_events_names[i], memcg::mem_cgroup_read_events(memcg, i));
	// The mask 1u << i selects a single list, and node -1 means all nodes.
	for (int i = 0; i < NR_LRU_LISTS; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_lru_names[i], memcg::nr_lru_pages(memcg, 1u << i, -1) * PAGE_SIZE);

	unsigned long memory = PAGE_COUNTER_MAX;

	// The tightest limit on the way up is the one that binds. A group limited to 512 pages below a
	// parent limited to 256 reports 256 pages; with no limit anywhere, the starting
	// PAGE_COUNTER_MAX remains.
	for (mi = memcg; mi; mi = memcg::parent_of(mi))
		memory = memory < mi->memory.limit ? memory : mi->memory.limit;
	seq_printf(m, "hierarchical_memory_limit %llu\n", (unsigned long long)memory * PAGE_SIZE);
	if (memcg::memsw_accounting()) {
		unsigned long memsw = PAGE_COUNTER_MAX;

		for (mi = memcg; mi; mi = memcg::parent_of(mi))
			memsw = memsw < mi->memsw.limit ? memsw : mi->memsw.limit;
		seq_printf(m, "hierarchical_memsw_limit %llu\n", (unsigned long long)memsw * PAGE_SIZE);
	}

	for (int i = 0; i < nstats; i++)
		seq_printf(m, "total_%s %llu\n", mem_cgroup_stat_names[i], (unsigned long long)tree_stat(memcg, i) * PAGE_SIZE);
	for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++)
		seq_printf(m, "total_%s %llu\n", mem_cgroup_events_names[i], (unsigned long long)tree_events(memcg, i));
	for (int i = 0; i < NR_LRU_LISTS; i++) {
		unsigned long long val = 0;

		for_each_mem_cgroup_tree(mi, memcg)
			val += memcg::nr_lru_pages(mi, 1u << i, -1) * PAGE_SIZE;
		seq_printf(m, "total_%s %llu\n", mem_cgroup_lru_names[i], val);
	}
	return 0;
}

int memcg_numa_stat_show(struct seq_file *m, void *v)
{
	// One output line: its label and the set of LRU lists added up for it.
	struct Row {
		const char *name;
		unsigned int lru_mask;
	};
	constexpr unsigned int file = (1u << LRU_INACTIVE_FILE) | (1u << LRU_ACTIVE_FILE);
	constexpr unsigned int anon = (1u << LRU_INACTIVE_ANON) | (1u << LRU_ACTIVE_ANON);
	// The "total" mask has one bit for every list: with five lists, (1 << 5) - 1 = 31. It
	// therefore also covers the unevictable list, which neither "file" nor "anon" contains.
	const Row rows[] = {
		{ "total", (1u << NR_LRU_LISTS) - 1 },
		{ "file", file },
		{ "anon", anon },
		{ "unevictable", 1u << LRU_UNEVICTABLE },
	};
	struct mem_cgroup *memcg = sf_memcg(m);
	struct mem_cgroup *iter;
	int nid;

	// The group alone: the sum over all nodes, then one N<id>= field for each node that has
	// memory. These are pages, not bytes as in the "stat" file.
	for (const Row &r : rows) {
		seq_printf(m, "%s=%lu", r.name, memcg::nr_lru_pages(memcg, r.lru_mask, -1));
		for_each_node_mask(nid, node_states[N_MEMORY])
			seq_printf(m, " N%d=%lu", nid, memcg::nr_lru_pages(memcg, r.lru_mask, nid));
		seq_putc(m, '\n');
	}
	// The same rows for the whole subtree. The tree is walked again for each field while pages
	// keep moving, so the node values need not add up exactly to the first number.
	for (const Row &r : rows) {
		unsigned long nr = 0;

		for_each_mem_cgroup_tree(iter, memcg)
			nr += memcg::nr_lru_pages(iter, r.lru_mask, -1);
		seq_printf(m, "hierarchical_%s=%lu", r.name, nr);
		for_each_node_mask(nid, node_states[N_MEMORY]) {
			nr = 0;
			for_each_mem_cgroup_tree(iter, memcg)
				nr += memcg::nr_lru_pages(iter, r.lru_mask, nid);
			seq_printf(m, " N%d=%lu", nid, nr);
		}
		seq_putc(m, '\n');
	}
	return 0;
}

// Reads the counter directly, without the root case of mem_cgroup_usage(); the file is not created
// on the root.
u64 memory_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&memcg::from_css(css)->memory) * PAGE_SIZE;
}

// Prints "max" for an unlimited value, the same word the write handlers accept, so what was read
// can be written back. With 4096-byte pages, 25600 pages print as 104857600.
void show_pages(struct seq_file *sf, unsigned long pages)
{
	if (pages == PAGE_COUNTER_MAX)
		seq_puts(sf, "max\n");
	else
		seq_printf(sf, "%llu\n", (unsigned long long)pages * PAGE_SIZE);
}

int memory_low_show(struct seq_file *m, void *v)
{
	show_pages(m, READ_ONCE(sf_memcg(m)->low));
	return 0;
}

ssize_t memory_low_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long low;
	int err = page_counter_memparse(strim(buf), "max", &low);

	if (err)
		return err;
	// Only stores the value; nothing is reclaimed or charged here.
	WRITE_ONCE(of_memcg(of)->low, low);
	return (ssize_t)nbytes;
}

int memory_high_show(struct seq_file *m, void *v)
{
	show_pages(m, READ_ONCE(sf_memcg(m)->high));
	return 0;
}

ssize_t memory_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long high;
	int err = page_counter_memparse(strim(buf), "max", &high);

	if (err)
		return err;
	unsigned long nr_pages = page_counter_read(&memcg->memory);

	WRITE_ONCE(memcg->high, high);
	// One reclaim attempt for the excess: with 1000 pages in use and a new high of 800, 200 are
	// asked for. The result is ignored, because high is not a hard limit and the write succeeds
	// whatever is left.
	if (nr_pages > high)
		try_to_free_mem_cgroup_pages(memcg, nr_pages - high, GFP_KERNEL, true);
	// The group's writeback limits depend on how much memory it may use, so they have to follow
	// the new value.
	mem_cgroup_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

u64 swap_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&memcg::from_css(css)->swap) * PAGE_SIZE;
}

int swap_max_show(struct seq_file *m, void *v)
{
	show_pages(m, READ_ONCE(sf_memcg(m)->swap.limit));
	return 0;
}

ssize_t swap_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long max;
	int err = page_counter_memparse(strim(buf), "max", &max);

	if (err)
		return err;
	// Swap is not reclaimed to make room: a limit below the present usage is refused and the old
	// one stays.
	MutexGuard guard(memcg_limit_mutex);
	err = page_counter_limit(&memcg->swap, max);
	return err ? err : (ssize_t)nbytes;
}

int memory_max_show(struct seq_file *m, void *v)
{
	show_pages(m, READ_ONCE(sf_memcg(m)->memory.limit));
	return 0;
}

// Unlike mem_cgroup_resize_limit(), this sets the limit first and then forces the usage down: by
// returning stocked charges, then by reclaim, and finally by killing tasks.
ssize_t memory_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	int nr_reclaims = MEMCG_CHARGE_RETRIES_FILES;
	unsigned long max;
	int err = page_counter_memparse(strim(buf), "max", &max);

	if (err)
		return err;
	bool drained = false;

	// Stored without asking whether the usage fits, so that new charges already meet the new limit
	// while the loop below works the usage down.
	__atomic_exchange_n(&memcg->memory.limit, max, __ATOMIC_SEQ_CST);
	for (;;) {
		unsigned long nr_pages = page_counter_read(&memcg->memory);

		if (nr_pages <= max)
			break;
		// A signal ends the effort, not the write: the limit stays in force and the full length is
		// still returned.
		if (signal_pending(current))
			break;
		// Charges stocked ahead count as usage without holding any page. They are returned once,
		// and the usage is read again before a reclaim attempt is spent.
		if (!drained) {
			memcg::drain_all_stock(memcg);
			drained = true;
			continue;
		}
		// Only attempts that free nothing are counted, so reclaim goes on as long as it makes
		// progress. After five empty ones nr_reclaims stays 0 and every further pass goes to the
		// OOM killer.
		if (nr_reclaims) {
			if (!try_to_free_mem_cgroup_pages(memcg, nr_pages - max, GFP_KERNEL, true))
				nr_reclaims--;
			continue;
		}
		mem_cgroup_events(memcg, MEMCG_OOM, 1);
		// Repeated until the usage fits or the killer reports that it could do nothing; in that
		// case the group is left above its limit.
		if (!mem_cgroup_out_of_memory(memcg, GFP_KERNEL, 0))
			break;
	}
	mem_cgroup_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

// Counts of this group alone; events of its descendants are not added.
int memory_events_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = sf_memcg(m);

	seq_printf(m, "low %lu\n", memcg::mem_cgroup_read_events(memcg, MEMCG_LOW));
	seq_printf(m, "high %lu\n", memcg::mem_cgroup_read_events(memcg, MEMCG_HIGH));
	seq_printf(m, "max %lu\n", memcg::mem_cgroup_read_events(memcg, MEMCG_MAX));
	seq_printf(m, "oom %lu\n", memcg::mem_cgroup_read_events(memcg, MEMCG_OOM));
	return 0;
}

// Everything here covers the whole subtree. The tree is walked once to fill both arrays, and once
// more for each LRU list, whose sizes are not kept in them.
int memory_stat_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = sf_memcg(m);
	struct mem_cgroup *mi;
	unsigned long long stat[MEMCG_NR_STAT] = {};
	unsigned long long events[MEMCG_NR_EVENTS] = {};

	for_each_mem_cgroup_tree(mi, memcg) {
		for (int i = 0; i < MEMCG_NR_STAT; i++) {
			long v = memcg::mem_cgroup_read_stat(mi, i);

			// A negative reading would turn into a huge number in the unsigned sum, so it counts
			// as zero: readings of 10 and -3 give 10. tree_stat() differs here, as it lets them
			// cancel to 7.
			stat[i] += v > 0 ? (unsigned long long)v : 0;
		}
		for (int i = 0; i < MEMCG_NR_EVENTS; i++)
			events[i] += memcg::mem_cgroup_read_events(mi, i);
	}
	seq_printf(m, "anon %llu\n", stat[MEM_CGROUP_STAT_RSS] * PAGE_SIZE);
	seq_printf(m, "file %llu\n", stat[MEM_CGROUP_STAT_CACHE] * PAGE_SIZE);
	// This statistic is kept in kilobytes, not pages, hence the factor 1024.
	seq_printf(m, "kernel_stack %llu\n", stat[MEMCG_KERNEL_STACK_KB] * 1024);
	seq_printf(m, "slab %llu\n", (stat[MEMCG_SLAB_RECLAIMABLE] + stat[MEMCG_SLAB_UNRECLAIMABLE]) * PAGE_SIZE);
	seq_printf(m, "sock %llu\n", stat[MEMCG_SOCK] * PAGE_SIZE);
	seq_printf(m, "file_mapped %llu\n", stat[MEM_CGROUP_STAT_FILE_MAPPED] * PAGE_SIZE);
	seq_printf(m, "file_dirty %llu\n", stat[MEM_CGROUP_STAT_DIRTY] * PAGE_SIZE);
	seq_printf(m, "file_writeback %llu\n", stat[MEM_CGROUP_STAT_WRITEBACK] * PAGE_SIZE);
	for (int i = 0; i < NR_LRU_LISTS; i++) {
		unsigned long long val = 0;

		for_each_mem_cgroup_tree(mi, memcg)
			val += memcg::nr_lru_pages(mi, 1u << i, -1);
		seq_printf(m, "%s %llu\n", mem_cgroup_lru_names[i], val * PAGE_SIZE);
	}
	seq_printf(m, "slab_reclaimable %llu\n", stat[MEMCG_SLAB_RECLAIMABLE] * PAGE_SIZE);
	seq_printf(m, "slab_unreclaimable %llu\n", stat[MEMCG_SLAB_UNRECLAIMABLE] * PAGE_SIZE);
	seq_printf(m, "pgfault %llu\n", events[MEM_CGROUP_EVENTS_PGFAULT]);
	seq_printf(m, "pgmajfault %llu\n", events[MEM_CGROUP_EVENTS_PGMAJFAULT]);
	return 0;
}

} // namespace

/* The root's counters are never charged: its usage is what its statistics say of the whole tree. */
unsigned long memcg::mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
	// The result is in pages. Both the usage files and the threshold checks take it from here, so
	// they agree on what the usage is.
	if (memcg::is_root(memcg)) {
		long val = tree_stat(memcg, MEM_CGROUP_STAT_CACHE) + tree_stat(memcg, MEM_CGROUP_STAT_RSS);

		if (swap)
			val += tree_stat(memcg, MEM_CGROUP_STAT_SWAP);
		// The summed statistics can come out below zero for a moment; without the clamp the cast
		// would report an enormous usage.
		return val > 0 ? (unsigned long)val : 0;
	}
	return page_counter_read(swap ? &memcg->memsw : &memcg->memory);
}

// Handler and private_ must fit together: mem_cgroup_write() takes limits and soft limits,
// mem_cgroup_reset() only max_usage and failcnt, and a wrong attribute there ends in BUG(). Event
// registration compares full names such as "memory.usage_in_bytes", so renaming one of those files
// here means changing event_kinds too. The empty entry ends the table.
struct cftype mem_cgroup_legacy_files[] = {
	{ .name = "usage_in_bytes", .private_ = memfile_private(_MEM, RES_USAGE), .read_u64 = mem_cgroup_read_u64 },
	{ .name = "max_usage_in_bytes", .private_ = memfile_private(_MEM, RES_MAX_USAGE),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{ .name = "limit_in_bytes", .private_ = memfile_private(_MEM, RES_LIMIT), .read_u64 = mem_cgroup_read_u64,
	  .write = mem_cgroup_write },
	{ .name = "soft_limit_in_bytes", .private_ = memfile_private(_MEM, RES_SOFT_LIMIT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write },
	{ .name = "failcnt", .private_ = memfile_private(_MEM, RES_FAILCNT), .read_u64 = mem_cgroup_read_u64,
	  .write = mem_cgroup_reset },
	{ .name = "stat", .seq_show = memcg_stat_show },
	{ .name = "force_empty", .write = mem_cgroup_force_empty_write },
	{ .name = "use_hierarchy", .read_u64 = mem_cgroup_hierarchy_read, .write_u64 = mem_cgroup_hierarchy_write },
	{ .name = "cgroup.event_control", .flags = CFTYPE_NO_PREFIX | CFTYPE_WORLD_WRITABLE,
	  .write = memcg_write_event_control },
	{ .name = "swappiness", .read_u64 = mem_cgroup_swappiness_read, .write_u64 = mem_cgroup_swappiness_write },
	{ .name = "move_charge_at_immigrate", .read_u64 = mem_cgroup_move_charge_read,
	  .write_u64 = mem_cgroup_move_charge_write },
	{ .name = "oom_control", .private_ = memfile_private(_OOM_TYPE, 0), .seq_show = mem_cgroup_oom_control_read,
	  .write_u64 = mem_cgroup_oom_control_write },
	/* Only named in cgroup.event_control. */
	{ .name = "pressure_level" },
	{ .name = "numa_stat", .seq_show = memcg_numa_stat_show },
	{ .name = "kmem.limit_in_bytes", .private_ = memfile_private(_KMEM, RES_LIMIT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write },
	{ .name = "kmem.usage_in_bytes", .private_ = memfile_private(_KMEM, RES_USAGE),
	  .read_u64 = mem_cgroup_read_u64 },
	{ .name = "kmem.failcnt", .private_ = memfile_private(_KMEM, RES_FAILCNT), .read_u64 = mem_cgroup_read_u64,
	  .write = mem_cgroup_reset },
	{ .name = "kmem.max_usage_in_bytes", .private_ = memfile_private(_KMEM, RES_MAX_USAGE),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{ .name = "kmem.slabinfo", .seq_show = memcg_slab_show, .seq_start = slab_start, .seq_next = slab_next,
	  .seq_stop = slab_stop },
	{ .name = "kmem.tcp.limit_in_bytes", .private_ = memfile_private(_TCP, RES_LIMIT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write },
	{ .name = "kmem.tcp.usage_in_bytes", .private_ = memfile_private(_TCP, RES_USAGE),
	  .read_u64 = mem_cgroup_read_u64 },
	{ .name = "kmem.tcp.failcnt", .private_ = memfile_private(_TCP, RES_FAILCNT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{ .name = "kmem.tcp.max_usage_in_bytes", .private_ = memfile_private(_TCP, RES_MAX_USAGE),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{},
};

// None of these files exists on the root, so their handlers need no root case. The file_offset of
// "events" names the member of mem_cgroup that records the created file, through which its readers
// can be notified.
struct cftype memory_files[] = {
	{ .name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = memory_current_read },
	{ .name = "low", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_low_show, .write = memory_low_write },
	{ .name = "high", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_high_show, .write = memory_high_write },
	{ .name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_max_show, .write = memory_max_write },
	{ .name = "events", .flags = CFTYPE_NOT_ON_ROOT, .file_offset = offsetof(struct mem_cgroup, events_file),
	  .seq_show = memory_events_show },
	{ .name = "stat", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_stat_show },
	{},
};

// Uses the same handlers as the plain memory files; _MEMSWAP in private_ is what directs them to
// the memsw counter.
struct cftype memsw_cgroup_files[] = {
	{ .name = "memsw.usage_in_bytes", .private_ = memfile_private(_MEMSWAP, RES_USAGE),
	  .read_u64 = mem_cgroup_read_u64 },
	{ .name = "memsw.max_usage_in_bytes", .private_ = memfile_private(_MEMSWAP, RES_MAX_USAGE),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{ .name = "memsw.limit_in_bytes", .private_ = memfile_private(_MEMSWAP, RES_LIMIT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write },
	{ .name = "memsw.failcnt", .private_ = memfile_private(_MEMSWAP, RES_FAILCNT),
	  .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset },
	{},
};

// These act on the separate swap counter, which counts swap alone, not memory plus swap as memsw
// does.
struct cftype swap_files[] = {
	{ .name = "swap.current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = swap_current_read },
	{ .name = "swap.max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = swap_max_show, .write = swap_max_write },
	{},
};
