/*
 * The dynamic function tracer: one record per function-entry call site,
 * the clients that want callbacks at chosen sites, the address sets that
 * choose them, the filter files, and the graph tracer's return stack.
 *
 * Every site holds a 5-byte no-op until a client selects it; then it calls
 * a trampoline, which calls the one client's callback directly or the
 * list walker when several clients are registered.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/stop_machine.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/notifier.h>
#include <varno/sysctl.h>
#include <varno/trace_clock.h>
#include <varno/trace_events_sched.h>
#include <varno/tracefs.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

extern "C" char _stext[], _etext[];

constexpr int ENTRY_SIZE = sizeof(struct dyn_ftrace);
// Records are packed into whole pages. Both the sizing in ftrace_allocate_records and the page
// order that ftrace_free_pages works out again rest on this number.
constexpr int ENTRIES_PER_PAGE = PAGE_SIZE / ENTRY_SIZE;
// Bucket bits of a set under edit: 1 << 10 = 1024 buckets. The set that gets installed is sized
// afresh by ftrace_hash_resize, up to 1 << 12 = 4096 buckets.
constexpr int FTRACE_HASH_DEFAULT_BITS = 10;
constexpr int FTRACE_HASH_MAX_BITS = 12;
constexpr int FTRACE_GRAPH_MAX_FUNCS = 32;

// One group in the chain of records. Within a group the addresses rise, because
// ftrace_process_locs fills it from a sorted table, and the binary search in ftrace_location_range
// depends on that. The groups need no order among themselves.
struct ftrace_page {
	struct ftrace_page *next;
	struct dyn_ftrace *records;
	// Records 0 to index - 1 are filled; the last group of a batch may stay partly empty.
	int index;
	// Records that fit in the allocated pages. ftrace_free_pages derives the page order from it,
	// so it must keep the value set at allocation.
	int size;
};

struct ftrace_rec_iter {
	struct ftrace_page *pg;
	int index;
};

// Guards the client list, the record chain with its counts and flags, and the swap of a client's
// sets. It is the inner lock: a client's regex_lock, ftrace_cmd_mutex and graph_lock are taken
// before it, not while holding it.
constinit DEFINE_MUTEX(ftrace_lock);
constinit int ftrace_enabled;
// Set when patching went wrong or start-up failed, and not cleared again. Most entry points test
// it and refuse to work.
constinit int ftrace_disabled;
constinit unsigned long ftrace_update_tot_cnt;

namespace {

constinit struct ftrace_page *ftrace_pages_start;
// The last group of the chain, where a module's groups are linked on. ftrace_release_mod must move
// it back when it frees that group.
constinit struct ftrace_page *ftrace_pages;
// The switch value last acted on; ftrace_enable_sysctl_value compares with it so that writing the
// same value twice patches nothing.
constinit int last_ftrace_enabled;
// Number of clients started and not yet shut down. While the switch is off it keeps counting, so
// turning the switch on knows whether any site must become a call.
constinit int ftrace_start_up;
// Shared by the clients whose set is empty. It has no buckets, so an entry must never be added to
// it, and free_ftrace_hash skips it. An empty filter set selects all functions, an empty notrace
// set excludes none.
constinit struct ftrace_hash empty_hash = { 0, nullptr, 0 };
constinit struct ftrace_rec_iter ftrace_rec_iter_state;


} // namespace

/* The list sentinel; its callback is the trampolines' own stub. */
constinit struct ftrace_ops ftrace_list_end = {
	.func = reinterpret_cast<ftrace_func_t>(ftrace_stub),
	.next = nullptr,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_STUB,
	.private_data = nullptr,
	.saved_func = nullptr,
	.local_hash = {},
	.func_hash = nullptr,
	.old_hash = {},
	.trampoline = 0,
	.trampoline_size = 0,
};

/* The top-level array's client. */
constinit struct ftrace_ops global_ops = {
	.func = reinterpret_cast<ftrace_func_t>(ftrace_stub),
	.next = &ftrace_list_end,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED | FTRACE_OPS_FL_PID,
	.private_data = nullptr,
	.saved_func = nullptr,
	.local_hash = { &empty_hash, &empty_hash, __MUTEX_INITIALIZER(global_ops.local_hash.regex_lock) },
	.func_hash = &global_ops.local_hash,
	.old_hash = {},
	.trampoline = 0,
	.trampoline_size = 0,
};

/* What the trampolines pass as the third argument (their op-pointer load reads it). */
extern "C" {
constinit struct ftrace_ops *function_trace_op = &ftrace_list_end;
}

namespace {

constinit struct ftrace_ops *ftrace_ops_list = &ftrace_list_end;
// The op pointer meant for the trampolines, chosen by update_ftrace_function.
// ftrace_modify_all_code copies it to function_trace_op at a moment when no trampoline depends on
// that value.
constinit struct ftrace_ops *set_function_trace_op;
// The callback the trampolines should call. Storing it here changes no code; the patching happens
// when ftrace_startup_enable or ftrace_shutdown finds it different from saved_ftrace_func.
constinit ftrace_func_t ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
constinit ftrace_func_t saved_ftrace_func;
// The client being shut down, already off the list, while its sites are patched.
// ftrace_find_tramp_ops_curr needs it to tell which trampoline such a site still calls.
constinit struct ftrace_ops *removed_ops;
/* A graph callback pair is registered (under ftrace_lock). */
constinit int ftrace_graph_active;

/* ---- address sets ---- */

unsigned long ftrace_hash_key(struct ftrace_hash *hash, unsigned long ip)
{
	// One bucket needs no key, and without this test the shift below would be by 64 bits, which is
	// undefined. With size_bits 10 the product is shifted by 54, leaving its top ten bits: 0 to
	// 1023.
	if (!hash->size_bits)
		return 0;
	return (unsigned long)((u64)ip * 0x61C8864680B583EBULL) >> (64 - hash->size_bits);
}

// A null set counts as empty, so look-ups may be made on the nulled old_hash of a client.
bool ftrace_hash_empty(struct ftrace_hash *hash) { return !hash || !hash->count; }

/* Callbacks run with preemption disabled: once every CPU has scheduled, none still reads what was unlinked. */
void ftrace_sync_fn(struct work_struct *) {}
void ftrace_sync_all(void) { schedule_on_each_cpu(ftrace_sync_fn); }

} // namespace

struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip)
{
	// This must come before the bucket is read: empty_hash has a null bucket array.
	if (ftrace_hash_empty(hash))
		return nullptr;
	struct ftrace_func_entry *entry;
	struct hlist_head *hhd = &hash->buckets[ftrace_hash_key(hash, ip)];
	for (struct hlist_node *n = hhd->first; n; n = n->next) {
		entry = container_of(n, struct ftrace_func_entry, hlist);
		if (entry->ip == ip)
			return entry;
	}
	return nullptr;
}

namespace {

void __add_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	hlist_add_head(&entry->hlist, &hash->buckets[ftrace_hash_key(hash, entry->ip)]);
	// The count must follow the lists exactly. ftrace_hash_clear and the copy check it and kill
	// the tracer on a mismatch, and __ftrace_hash_rec_update stops its walk by it.
	hash->count++;
}

void remove_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	hlist_del(&entry->hlist);
	hash->count--;
}

void free_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	remove_hash_entry(hash, entry);
	kfree(entry);
}

void ftrace_hash_clear(struct ftrace_hash *hash)
{
	// Leaves early for a set without entries, whose bucket array need not be looked at.
	if (!hash->count)
		return;
	unsigned long size = 1UL << hash->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		while (hash->buckets[i].first)
			free_hash_entry(hash, container_of(hash->buckets[i].first, struct ftrace_func_entry, hlist));
	}
	if (hash->count) {
		WARN(1, "ftrace hash count %lu after clear", hash->count);
		ftrace_kill();
	}
}

} // namespace

// Adds without looking for a duplicate. Callers that may meet the address twice look it up first;
// a double entry would make count larger than the number of sites it selects.
int add_hash_entry(struct ftrace_hash *hash, unsigned long ip)
{
	auto *entry = static_cast<struct ftrace_func_entry *>(kmalloc(sizeof(struct ftrace_func_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->ip = ip;
	__add_hash_entry(hash, entry);
	return 0;
}

void free_ftrace_hash(struct ftrace_hash *hash)
{
	// Accepts null and the shared empty set, so error paths and callers replacing a set can pass
	// whatever they hold.
	if (!hash || hash == &empty_hash)
		return;
	ftrace_hash_clear(hash);
	kfree(hash->buckets);
	kfree(hash);
}

// Returns a set with 1 << size_bits empty buckets or null. The zeroed allocation is what makes the
// list heads and the count valid.
struct ftrace_hash *alloc_ftrace_hash(int size_bits)
{
	auto *hash = static_cast<struct ftrace_hash *>(kzalloc(sizeof(struct ftrace_hash), GFP_KERNEL));
	if (!hash)
		return nullptr;
	hash->buckets = static_cast<struct hlist_head *>(kcalloc(1UL << size_bits, sizeof(struct hlist_head), GFP_KERNEL));
	if (!hash->buckets) {
		kfree(hash);
		return nullptr;
	}
	hash->size_bits = (unsigned long)size_bits;
	return hash;
}

namespace {

// Makes a private copy to edit while callbacks go on reading the original. A null or empty source
// gives an empty set with buckets of its own, so entries can be added to the result, unlike to
// empty_hash.
struct ftrace_hash *alloc_and_copy_ftrace_hash(int size_bits, struct ftrace_hash *hash)
{
	struct ftrace_hash *n = alloc_ftrace_hash(size_bits);
	if (!n)
		return nullptr;
	if (ftrace_hash_empty(hash))
		return n;
	unsigned long size = 1UL << hash->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		for (struct hlist_node *p = hash->buckets[i].first; p; p = p->next) {
			if (add_hash_entry(n, container_of(p, struct ftrace_func_entry, hlist)->ip) < 0) {
				free_ftrace_hash(n);
				return nullptr;
			}
		}
	}
	if (n->count != hash->count) {
		WARN(1, "ftrace hash copy count mismatch");
		ftrace_kill();
	}
	return n;
}

/* Entries of src move into a set sized for them; src is left empty. */
struct ftrace_hash *ftrace_hash_resize(struct ftrace_hash *src)
{
	if (ftrace_hash_empty(src))
		return &empty_hash;
	// Aims at about one entry or two per bucket. For 10 entries c runs 5, 2, 1, giving 3 bits and
	// 8 buckets; for a single entry c is 0 at once, giving one bucket; 20000 entries would give 14
	// bits and are held to 12.
	int bits = 0;
	for (unsigned long c = src->count / 2; c; c >>= 1)
		bits++;
	if (bits > FTRACE_HASH_MAX_BITS)
		bits = FTRACE_HASH_MAX_BITS;
	// Allocated before anything moves, so on failure src still holds its entries.
	struct ftrace_hash *n = alloc_ftrace_hash(bits);
	if (!n)
		return nullptr;
	unsigned long size = 1UL << src->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		// The entries themselves are relinked, not copied: past the allocation above nothing can
		// fail. The caller still frees the drained src.
		while (src->buckets[i].first) {
			auto *e = container_of(src->buckets[i].first, struct ftrace_func_entry, hlist);
			remove_hash_entry(src, e);
			__add_hash_entry(n, e);
		}
	}
	return n;
}

/* ---- records ---- */

bool hash_contains_ip(unsigned long ip, struct ftrace_ops_hash *hash)
{
	// The selection rule: in the filter set, or that set is empty, and not in the notrace set.
	// With filter {A, B} and notrace {B} only A is selected; with both empty every address is.
	return (ftrace_hash_empty(hash->filter_hash) || ftrace_lookup_ip(hash->filter_hash, ip)) &&
	       (ftrace_hash_empty(hash->notrace_hash) || !ftrace_lookup_ip(hash->notrace_hash, ip));
}

// Opens two nested loops that while_for_each_ftrace_rec closes. A break in the body leaves just
// the current group and goes on with the next one, so callers leave the walk with return or goto.
// continue works as in a plain loop.
#define do_for_each_ftrace_rec(pg, rec)                                                                       \
	for (pg = ftrace_pages_start; pg; pg = pg->next) {                                                     \
		for (int _i = 0; _i < pg->index; _i++) {                                                       \
			rec = &pg->records[_i];

#define while_for_each_ftrace_rec() \
	}                           \
	}

int ftrace_cmp_ips(const void *a, const void *b)
{
	unsigned long x = *static_cast<const unsigned long *>(a), y = *static_cast<const unsigned long *>(b);
	return x < y ? -1 : x > y ? 1 : 0;
}

// The smallest order with 1 << order at least count: 1 gives 0, 4 gives 2, 5 gives 3.
int get_count_order(unsigned long count)
{
	int order = 0;
	while ((1UL << order) < count)
		order++;
	return order;
}

// Gives pg memory for up to count records and returns how many of count it covers, which may be
// fewer; ftrace_allocate_pages then adds another group. If a page held 256 records, 600 sites
// would need 3 pages, so order 2; its 1024 places are at least 600 + 256, so the order drops to 1.
// That group takes 512 and the next gets 88.
int ftrace_allocate_records(struct ftrace_page *pg, int count)
{
	if (WARN_ON(!count))
		return -EINVAL;
	int order = get_count_order((unsigned long)DIV_ROUND_UP(count, ENTRIES_PER_PAGE));
	/* No more than one page may stay empty. */
	while (order && (int)((PAGE_SIZE << order) / ENTRY_SIZE) >= count + ENTRIES_PER_PAGE)
		order--;
	for (;;) {
		pg->records = reinterpret_cast<struct dyn_ftrace *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, (unsigned)order));
		if (pg->records)
			break;
		if (!order)
			return -ENOMEM;
		// A large block may be unavailable when smaller ones are not: halve the order and try
		// again, for example 5, 2, 1, 0. Failure at order 0 is final.
		order >>= 1;
	}
	pg->size = (int)((PAGE_SIZE << order) / ENTRY_SIZE);
	// Not more than asked for, so the caller's remaining count ends at exactly zero.
	return pg->size < count ? pg->size : count;
}

void ftrace_free_pages(struct ftrace_page *pages)
{
	// Frees a chain from the given group on. The caller must have unlinked it or cut its next
	// pointer first, otherwise the groups behind it go too.
	while (pages) {
		struct ftrace_page *next = pages->next;
		if (pages->records)
			free_pages((unsigned long)pages->records, (unsigned)get_count_order((unsigned long)pages->size / ENTRIES_PER_PAGE));
		kfree(pages);
		pages = next;
	}
}

// Builds a chain of empty groups with room for num_to_init records. It is not yet linked to the
// global chain, so no lock is needed and a failure can free it whole.
struct ftrace_page *ftrace_allocate_pages(unsigned long num_to_init)
{
	auto *start_pg = static_cast<struct ftrace_page *>(kzalloc(sizeof(struct ftrace_page), GFP_KERNEL));
	struct ftrace_page *pg = start_pg;

	if (!pg)
		return nullptr;
	for (;;) {
		int cnt = ftrace_allocate_records(pg, (int)num_to_init);
		if (cnt < 0)
			goto free_pages;
		num_to_init -= (unsigned long)cnt;
		if (!num_to_init)
			break;
		pg->next = static_cast<struct ftrace_page *>(kzalloc(sizeof(struct ftrace_page), GFP_KERNEL));
		// A group just linked has no records yet; ftrace_free_pages copes with that when a later
		// step fails.
		if (!pg->next)
			goto free_pages;
		pg = pg->next;
	}
	return start_pg;
free_pages:
	ftrace_free_pages(start_pg);
	pr_info("ftrace: FAILED to allocate memory for functions\n");
	return nullptr;
}

/*
 * Init text is freed after start-up: its sites are made no-ops like all
 * others but get no record, so nothing ever patches freed memory.
 */
bool ftrace_core_text(unsigned long ip)
{
	return ip >= (unsigned long)_stext && ip + 5 <= (unsigned long)_etext;
}

/* The same for a module: only its core text outlives its initialisation. */
bool ftrace_kept_text(struct module *mod, unsigned long ip)
{
	if (!mod)
		return ftrace_core_text(ip);
	unsigned long base = (unsigned long)mod->core_layout.base;
	return ip >= base && ip + 5 <= base + mod->core_layout.text_size;
}

// Tests the whole core area, not just its text, since it is used to recognise a module's groups by
// their first record rather than to decide what may be patched.
bool ftrace_in_module_core(const struct module *mod, unsigned long ip)
{
	unsigned long base = (unsigned long)mod->core_layout.base;
	return ip >= base && ip < base + mod->core_layout.size;
}

bool ftrace_locs_sorted(const unsigned long *start, unsigned long count)
{
	for (unsigned long i = 1; i < count; i++)
		if (start[i - 1] > start[i])
			return false;
	return true;
}

// Turns a table of call-site addresses into records and makes the sites no-ops. It sorts the
// table, weeds out sites whose text will be freed, allocates groups for the rest, links and fills
// them, then patches. A null mod means the kernel image. The table itself is changed: it is
// reordered and dropped sites become 0.
int ftrace_process_locs(struct module *mod, unsigned long *start, unsigned long *end)
{
	unsigned long count = (unsigned long)(end - start);
	unsigned long flags = 0;

	if (!count)
		return 0;
	/* The build sorts the image's table; a module's comes in link order. */
	if (!ftrace_locs_sorted(start, count))
		sort(start, count, sizeof(*start), ftrace_cmp_ips, nullptr);

	/* Sites outside the kept text are converted here and dropped from the table. */
	unsigned long kept = 0;
	for (unsigned long i = 0; i < count; i++) {
		// Zero marks a place without a site. The fill loop below skips the same entries, so kept
		// must count exactly what that loop stores.
		if (!start[i])
			continue;
		if (!ftrace_kept_text(mod, start[i])) {
			struct dyn_ftrace tmp = { start[i], 0 };
			if (ftrace_make_nop(mod, &tmp, (unsigned long)__fentry__)) {
				ftrace_bug_type = FTRACE_BUG_INIT;
				ftrace_bug(-EINVAL, &tmp);
				return 0;
			}
			start[i] = 0;
			continue;
		}
		kept++;
	}
	if (!kept)
		return 0;

	struct ftrace_page *start_pg = ftrace_allocate_pages(kept);
	if (!start_pg)
		return -ENOMEM;

	mutex_lock(&ftrace_lock);
	if (!mod) {
		// The image's groups start the chain and must come first; a module's are added behind
		// them.
		WARN_ON(ftrace_pages || ftrace_pages_start);
		ftrace_pages = ftrace_pages_start = start_pg;
	} else {
		if (!ftrace_pages) {
			mutex_unlock(&ftrace_lock);
			ftrace_free_pages(start_pg);
			return -ENOMEM;
		}
		// Walks to the real end first, so that the new chain cannot cut off groups already linked.
		while (ftrace_pages->next)
			ftrace_pages = ftrace_pages->next;
		ftrace_pages->next = start_pg;
	}

	struct ftrace_page *pg = start_pg;
	for (unsigned long i = 0; i < count; i++) {
		if (!start[i])
			continue;
		// The group is full: go on with the next. Room was allocated for kept records, so running
		// out of groups here means the count above and this loop disagree.
		if (pg->index == pg->size) {
			if (WARN_ON(!pg->next))
				break;
			pg = pg->next;
		}
		pg->records[pg->index++].ip = start[i];
	}
	WARN_ON(pg->next);
	// Now the last group of the new chain, and so of the whole chain.
	ftrace_pages = pg;

	// The image's own code is being rewritten, so an interrupt on this processor must not run
	// through a site half changed. A module's code does not run yet.
	if (!mod)
		local_irq_save(flags);
	for (pg = start_pg; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			if (ftrace_disabled)
				goto out;
			struct dyn_ftrace *rec = &pg->records[i];
			// A module's records stay disabled until ftrace_module_enable: filters, counts and
			// patching skip them while the module is still loading.
			rec->flags = mod ? FTRACE_FL_DISABLED : 0;
			int ret = ftrace_make_nop(mod, rec, (unsigned long)__fentry__);
			if (ret) {
				ftrace_bug_type = FTRACE_BUG_INIT;
				ftrace_bug(ret, rec);
				break;
			}
			ftrace_update_tot_cnt++;
		}
	}
out:
	if (!mod)
		local_irq_restore(flags);
	mutex_unlock(&ftrace_lock);
	return 0;
}

// Places the range start to end, both inclusive, against the five bytes of a site. For a site at
// 0x1000, address 0x1004 gives 0 and 0x1005 gives 1; a range ending at 0xfff gives -1.
int ftrace_cmp_recs(const struct dyn_ftrace *rec, unsigned long start, unsigned long end)
{
	if (end < rec->ip)
		return -1;
	if (start >= rec->ip + 5)
		return 1;
	return 0;
}

} // namespace

// Returns the start address of a site that touches the inclusive range, or 0. Each group is
// skipped by its first and last record or searched by halves; the groups have to be tried in turn
// because they are not ordered by address.
unsigned long ftrace_location_range(unsigned long start, unsigned long end)
{
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		if (!pg->index || end < pg->records[0].ip || start >= pg->records[pg->index - 1].ip + 5)
			continue;
		int lo = 0, hi = pg->index - 1;
		while (lo <= hi) {
			int mid = lo + (hi - lo) / 2;
			int c = ftrace_cmp_recs(&pg->records[mid], start, end);
			if (c == 0)
				return pg->records[mid].ip;
			if (c < 0)
				hi = mid - 1;
			else
				lo = mid + 1;
		}
	}
	return 0;
}

// Any address inside the five bytes finds the site. A caller that needs an exact site address
// compares the result with ip, as ftrace_set_hash does.
unsigned long ftrace_location(unsigned long ip) { return ftrace_location_range(ip, ip); }

int ftrace_text_reserved(const void *start, const void *end)
{
	return ftrace_location_range((unsigned long)start, (unsigned long)end) ? 1 : 0;
}

unsigned long ftrace_nr_records(void)
{
	unsigned long n = 0;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next)
		n += (unsigned long)pg->index;
	return n;
}

// Starts a walk over all records for the code that patches them. There is one static iterator, so
// two walks must not overlap. Groups without records are passed over, and null means there are
// none at all.
struct ftrace_rec_iter *ftrace_rec_iter_start(void)
{
	struct ftrace_rec_iter *iter = &ftrace_rec_iter_state;

	iter->pg = ftrace_pages_start;
	iter->index = 0;
	while (iter->pg && !iter->pg->index)
		iter->pg = iter->pg->next;
	return iter->pg ? iter : nullptr;
}

struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter)
{
	// Keeps the promise made at the start: the iterator stands on a filled record or the walk has
	// ended with null.
	iter->index++;
	if (iter->index >= iter->pg->index) {
		iter->pg = iter->pg->next;
		iter->index = 0;
		while (iter->pg && !iter->pg->index)
			iter->pg = iter->pg->next;
	}
	return iter->pg ? iter : nullptr;
}

struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter) { return &iter->pg->records[iter->index]; }

namespace {

// Compares what a record should be (its client count, REGS and TRAMP) with what its site is now
// (ENABLED, REGS_EN and TRAMP_EN) and names the patch needed. With update set it also moves the
// second group of flags to match the first. enable 0 treats the site as unwanted whatever its
// count.
int ftrace_check_record(struct dyn_ftrace *rec, int enable, int update)
{
	unsigned long flag = 0;

	ftrace_bug_type = FTRACE_BUG_UNKNOWN;
	if (rec->flags & FTRACE_FL_DISABLED)
		return FTRACE_UPDATE_IGNORE;
	if (enable && ftrace_rec_count(rec))
		flag = FTRACE_FL_ENABLED;
	if (flag) {
		// A difference between wanted and present puts an extra bit in flag, so the comparison
		// below fails even for a site that is already a call.
		if (!(rec->flags & FTRACE_FL_REGS) != !(rec->flags & FTRACE_FL_REGS_EN))
			flag |= FTRACE_FL_REGS;
		if (!(rec->flags & FTRACE_FL_TRAMP) != !(rec->flags & FTRACE_FL_TRAMP_EN))
			flag |= FTRACE_FL_TRAMP;
	}
	if ((rec->flags & FTRACE_FL_ENABLED) == flag)
		return FTRACE_UPDATE_IGNORE;
	if (flag) {
		// Takes out ENABLED if the site is a call already, so that bit now means "was a no-op".
		// For a site that is a call and newly wants a private trampoline, flag was ENABLED | TRAMP
		// and becomes TRAMP: TRAMP_EN is set and the answer is to modify the call.
		flag ^= rec->flags & FTRACE_FL_ENABLED;
		if (update) {
			rec->flags |= FTRACE_FL_ENABLED;
			if (flag & FTRACE_FL_REGS) {
				if (rec->flags & FTRACE_FL_REGS)
					rec->flags |= FTRACE_FL_REGS_EN;
				else
					rec->flags &= ~FTRACE_FL_REGS_EN;
			}
			if (flag & FTRACE_FL_TRAMP) {
				if (rec->flags & FTRACE_FL_TRAMP)
					rec->flags |= FTRACE_FL_TRAMP_EN;
				else
					rec->flags &= ~FTRACE_FL_TRAMP_EN;
			}
		}
		if (flag & FTRACE_FL_ENABLED) {
			ftrace_bug_type = FTRACE_BUG_CALL;
			return FTRACE_UPDATE_MAKE_CALL;
		}
		ftrace_bug_type = FTRACE_BUG_UPDATE;
		return FTRACE_UPDATE_MODIFY_CALL;
	}
	if (update) {
		// With no client left all flags go, so nothing stale survives. With clients left (the
		// switch was turned off) the count and wishes stay, and only the flags describing the
		// present code are cleared, so turning it on again can rebuild the call.
		if (!ftrace_rec_count(rec))
			rec->flags = 0;
		else
			rec->flags &= ~(FTRACE_FL_ENABLED | FTRACE_FL_TRAMP_EN | FTRACE_FL_REGS_EN);
	}
	ftrace_bug_type = FTRACE_BUG_NOP;
	return FTRACE_UPDATE_MAKE_NOP;
}

} // namespace

// Answers without changing the record, which lets __ftrace_hash_rec_update find out whether any
// patching is needed.
int ftrace_test_record(struct dyn_ftrace *rec, int enable) { return ftrace_check_record(rec, enable, 0); }
// Commits the new state to the flags. The old target must be taken with ftrace_get_addr_curr
// before this, because that reads the flags changed here.
int ftrace_update_record(struct dyn_ftrace *rec, int enable) { return ftrace_check_record(rec, enable, 1); }

namespace {

/* The client whose private trampoline a site is to call: the first that selects it. */
struct ftrace_ops *ftrace_find_tramp_ops_new(struct dyn_ftrace *rec)
{
	// FTRACE_FL_TRAMP is set on a site with a single client, so the first match is that client. If
	// it has no trampoline the answer is null and the caller reports bad accounting.
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (hash_contains_ip(rec->ip, op->func_hash))
			return op->trampoline ? op : nullptr;
	}
	return nullptr;
}

/*
 * The client whose trampoline a site calls now: the one being removed, or
 * one being modified, by the sets it had; a client being added calls
 * nothing yet.
 */
struct ftrace_ops *ftrace_find_tramp_ops_curr(struct dyn_ftrace *rec)
{
	// The removed client is no longer on the list and its count is already taken away, so its
	// saved sets are the only trace of it.
	if (removed_ops && removed_ops->trampoline && hash_contains_ip(rec->ip, &removed_ops->old_hash))
		return removed_ops;
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (!op->trampoline || (op->flags & FTRACE_OPS_FL_ADDING))
			continue;
		// While a client is modified, func_hash already holds the new sets but the site still
		// follows the old ones: matching the new sets here would miss a site just deselected.
		if (op->flags & FTRACE_OPS_FL_MODIFYING) {
			if (hash_contains_ip(rec->ip, &op->old_hash))
				return op;
		} else if (hash_contains_ip(rec->ip, op->func_hash)) {
			return op;
		}
	}
	return nullptr;
}

} // namespace

// The address the site should call after the update, by the wanted flags TRAMP and REGS.
// ftrace_get_addr_curr is its counterpart for the call now in place, by the _EN flags. The two
// together give the old and new instruction.
unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec)
{
	if (rec->flags & FTRACE_FL_TRAMP) {
		struct ftrace_ops *ops = ftrace_find_tramp_ops_new(rec);
		if (WARN_ON(!ops || !ops->trampoline)) {
			pr_warn("Bad trampoline accounting at: %p (%pS) (%lx)\n", (void *)rec->ip, (void *)rec->ip,
				rec->flags);
			ftrace_kill();
			return (unsigned long)ftrace_caller;
		}
		return ops->trampoline;
	}
	return rec->flags & FTRACE_FL_REGS ? (unsigned long)ftrace_regs_caller : (unsigned long)ftrace_caller;
}

unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec)
{
	if (rec->flags & FTRACE_FL_TRAMP_EN) {
		struct ftrace_ops *ops = ftrace_find_tramp_ops_curr(rec);
		if (WARN_ON(!ops)) {
			pr_warn("Bad trampoline accounting at: %p (%pS)\n", (void *)rec->ip, (void *)rec->ip);
			ftrace_kill();
			return (unsigned long)ftrace_caller;
		}
		return ops->trampoline;
	}
	return rec->flags & FTRACE_FL_REGS_EN ? (unsigned long)ftrace_regs_caller : (unsigned long)ftrace_caller;
}

/* Whether addr lies in a client's private trampoline (for the kernel-text checks of unwinders). */
int is_ftrace_trampoline(unsigned long addr)
{
	int ret = 0;

	// The list is walked without ftrace_lock. Preemption off holds back ftrace_sync_all, which
	// ftrace_shutdown waits for before a client may go away.
	preempt_disable_notrace();
	for (struct ftrace_ops *op = READ_ONCE(ftrace_ops_list); op != &ftrace_list_end; op = READ_ONCE(op->next)) {
		if (op->trampoline && op->trampoline_size && addr >= op->trampoline &&
		    addr < op->trampoline + op->trampoline_size) {
			ret = 1;
			break;
		}
	}
	preempt_enable_notrace();
	return ret;
}

// The emergency stop after an inconsistency. It changes variables only and patches no code,
// because the code can no longer be relied on to be as recorded; afterwards registering,
// unregistering and filter changes fail.
void ftrace_kill(void)
{
	ftrace_disabled = 1;
	ftrace_enabled = 0;
	ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
}

int ftrace_is_dead(void) { return ftrace_disabled; }

/* ---- clients ---- */

int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs)
{
	// A client that needs registers cannot be served by a call that brings none, so it is passed
	// over.
	if (!regs && (ops->flags & FTRACE_OPS_FL_SAVE_REGS))
		return 0;
	// Takes both pointers once, so one test does not look at a set and then at its replacement.
	// The caller must have preemption off, or hold ftrace_lock, to keep the sets from being freed
	// meanwhile.
	struct ftrace_ops_hash hash;
	hash.filter_hash = READ_ONCE(ops->func_hash->filter_hash);
	hash.notrace_hash = READ_ONCE(ops->func_hash->notrace_hash);
	return hash_contains_ip(ip, &hash) ? 1 : 0;
}

void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *, struct pt_regs *regs)
{
	// A callback may itself call traced functions, which would end up here again without end. A
	// negative result means this level is already active and the call is dropped.
	int bit = trace_test_and_set_recursion(TRACE_LIST_START);
	if (bit < 0)
		return;
	// Keeps the clients and their sets in being for the walk: removal and set changes wait until
	// every CPU has scheduled before freeing.
	preempt_disable_notrace();
	for (struct ftrace_ops *op = READ_ONCE(ftrace_ops_list); op != &ftrace_list_end; op = READ_ONCE(op->next)) {
		/* A client that reads under RCU is not called where RCU does not watch (idle, the entry paths). */
		if ((op->flags & FTRACE_OPS_FL_RCU) && !__rcu_is_watching())
			continue;
		if (!ftrace_ops_test(op, ip, regs))
			continue;
		if (WARN_ON_ONCE(!op->func)) {
			pr_warn("op=%p %pS\n", op, op);
			break;
		}
		op->func(ip, parent_ip, op, regs);
	}
	preempt_enable_notrace();
	trace_clear_recursion(bit);
}

namespace {

// Wraps a single client's callback with the protection the list walker would give: no call where
// RCU does not watch, no recursion, preemption off.
void ftrace_ops_assist_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs)
{
	if ((op->flags & FTRACE_OPS_FL_RCU) && !rcu_is_watching())
		return;
	int bit = trace_test_and_set_recursion(TRACE_LIST_START);
	if (bit < 0)
		return;
	preempt_disable_notrace();
	op->func(ip, parent_ip, op, regs);
	preempt_enable_notrace();
	trace_clear_recursion(bit);
}

} // namespace

ftrace_func_t ftrace_ops_get_func(struct ftrace_ops *ops)
{
	// A client that handles recursion itself and needs no other care is called directly; any other
	// goes through the wrapper.
	if (!(ops->flags & FTRACE_OPS_FL_RECURSION_SAFE) || (ops->flags & (FTRACE_OPS_FL_RCU | FTRACE_OPS_FL_PER_CPU)))
		return ftrace_ops_assist_func;
	return ops->func;
}

namespace {

void update_function_graph_func(void);

// Chooses callback and op pointer from the length of the client list: the stub for none, the
// client's own callback for one, the walker for more. It only records the choice;
// ftrace_startup_enable or ftrace_run_update_code carries it into the code.
void update_ftrace_function(void)
{
	ftrace_func_t func;

	set_function_trace_op = ftrace_ops_list;
	if (ftrace_ops_list == &ftrace_list_end) {
		func = reinterpret_cast<ftrace_func_t>(ftrace_stub);
	} else if (ftrace_ops_list->next == &ftrace_list_end) {
		// Even a lone client goes through the walker if it may be freed or needs a per-call check:
		// the walker reads the list with preemption off, so a removed client is no longer found.
		if (ftrace_ops_list->flags & (FTRACE_OPS_FL_DYNAMIC | FTRACE_OPS_FL_PER_CPU | FTRACE_OPS_FL_RCU))
			func = ftrace_ops_list_func;
		else
			func = ftrace_ops_get_func(ftrace_ops_list);
	} else {
		// The walker ignores the op it is passed, so the sentinel will do, and it never points at
		// memory that can be freed.
		set_function_trace_op = &ftrace_list_end;
		func = ftrace_ops_list_func;
	}
	update_function_graph_func();
	if (ftrace_trace_function != func)
		ftrace_trace_function = func;
}

void add_ftrace_ops(struct ftrace_ops *ops)
{
	// Set before the client becomes visible, or a walker could follow a stale next.
	ops->next = ftrace_ops_list;
	/* A walker that sees the new head sees its next link too. */
	__atomic_store_n(&ftrace_ops_list, ops, __ATOMIC_RELEASE);
}

int remove_ftrace_ops(struct ftrace_ops *ops)
{
	if (ftrace_ops_list == ops && ops->next == &ftrace_list_end) {
		WRITE_ONCE(ftrace_ops_list, &ftrace_list_end);
		return 0;
	}
	// Walks the links rather than the nodes, so the head needs no special case. The removed client
	// keeps its own next pointer: a walker standing on it can still reach the rest of the list.
	for (struct ftrace_ops **p = &ftrace_ops_list; *p != &ftrace_list_end; p = &(*p)->next) {
		if (*p == ops) {
			WRITE_ONCE(*p, ops->next);
			return 0;
		}
	}
	return -1;
}

void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs)
{
	// Stands in for the callback of a client whose array has a PID list. The decision was made at
	// the last task switch and is just a flag of this CPU, so the cost at each function is one
	// load.
	auto *tr = static_cast<struct trace_array *>(op->private_data);

	if (tr && tr->trace_buffer.data[raw_smp_processor_id()].ftrace_ignore_pid)
		return;
	op->saved_func(ip, parent_ip, op, regs);
}

bool ops_has_pids(struct ftrace_ops *ops)
{
	auto *tr = static_cast<struct trace_array *>(ops->private_data);
	return (ops->flags & FTRACE_OPS_FL_PID) && tr && READ_ONCE(tr->function_pids);
}

// Adds a client to, or takes it from, the count of the sites one of its sets governs, and returns
// whether any of them now needs patching. filter_hash chooses which set is being put in (inc) or
// taken out. The client must already, or still, be flagged ENABLED, or nothing is counted.
bool __ftrace_hash_rec_update(struct ftrace_ops *ops, int filter_hash, bool inc)
{
	struct ftrace_hash *hash, *other_hash;
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	bool update = false;
	unsigned long count = 0;
	int all = 0;

	if (!(ops->flags & FTRACE_OPS_FL_ENABLED))
		return false;
	if (filter_hash) {
		hash = ops->func_hash->filter_hash;
		other_hash = ops->func_hash->notrace_hash;
		// An empty filter set means all functions, so the whole chain is walked and just the
		// notrace set excludes.
		if (ftrace_hash_empty(hash))
			all = 1;
	} else {
		// The notrace set works the other way round: taking it out gives its sites back to the
		// client, putting it in removes them. An empty one changes nothing.
		inc = !inc;
		hash = ops->func_hash->notrace_hash;
		other_hash = ops->func_hash->filter_hash;
		if (ftrace_hash_empty(hash))
			return false;
	}
	do_for_each_ftrace_rec(pg, rec) {
		bool match = false;
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		if (all) {
			match = ftrace_hash_empty(other_hash) || !ftrace_lookup_ip(other_hash, rec->ip);
		} else {
			bool in_hash = ftrace_lookup_ip(hash, rec->ip);
			bool in_other = ftrace_lookup_ip(other_hash, rec->ip);
			// A notrace entry matters only where the filter set would have selected the site. With
			// filter {A} and notrace {A, B}, taking out notrace raises the count of A; B was not
			// selected anyway and stays as it is.
			match = filter_hash ? in_hash && !in_other : in_hash && (in_other || ftrace_hash_empty(other_hash));
		}
		if (!match)
			continue;
		if (inc) {
			rec->flags++;
			// The count sits in the low bits of flags; one more step could run into the flag bits,
			// so the tracer is stopped at the limit.
			if (WARN_ON(ftrace_rec_count(rec) == FTRACE_REF_MAX)) {
				ftrace_kill();
				return false;
			}
			/* A site of one client with a trampoline of its own calls that trampoline directly. */
			if (ftrace_rec_count(rec) == 1 && ops->trampoline)
				rec->flags |= FTRACE_FL_TRAMP;
			else
				rec->flags &= ~FTRACE_FL_TRAMP;
			// One client that needs registers is enough: the others on the site can do with a call
			// that saves more.
			if (ops->flags & FTRACE_OPS_FL_SAVE_REGS)
				rec->flags |= FTRACE_FL_REGS;
		} else {
			if (WARN_ON(ftrace_rec_count(rec) == 0)) {
				ftrace_kill();
				return false;
			}
			rec->flags--;
			// Registers are still needed if another client that wants them selects this site. The
			// non-null third argument is only there to get past the register check in
			// ftrace_ops_test.
			if (ftrace_rec_count(rec) > 0 && (rec->flags & FTRACE_FL_REGS) && (ops->flags & FTRACE_OPS_FL_SAVE_REGS)) {
				bool keep = false;
				for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
					if (op != ops && (op->flags & FTRACE_OPS_FL_SAVE_REGS) &&
					    ftrace_ops_test(op, rec->ip, &keep))
						keep = true;
				}
				if (!keep)
					rec->flags &= ~FTRACE_FL_REGS;
			}
			if (!ftrace_rec_count(rec))
				rec->flags &= ~FTRACE_FL_REGS;
			// Whoever remains, the site goes back to the common trampoline. Even if the count is
			// back to one, the private one is not chosen again here.
			rec->flags &= ~FTRACE_FL_TRAMP;
		}
		count++;
		update |= ftrace_test_record(rec, 1) != FTRACE_UPDATE_IGNORE;
		// Every entry of the set has been found, so the rest of the chain cannot match. With an
		// empty filter set there is no such bound.
		if (!all && count == hash->count)
			return update;
	} while_for_each_ftrace_rec();
	return update;
}

bool ftrace_hash_rec_update_modify(struct ftrace_ops *ops, int filter_hash, bool inc)
{
	bool update = __ftrace_hash_rec_update(ops, filter_hash, inc);

	// The top-level sets are shared, for instance by the graph client. A change to them alters the
	// selection of all clients that use them, so each one's count must be corrected, not just that
	// of ops.
	if (ops->func_hash != &global_ops.local_hash)
		return update;
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (op != ops && op->func_hash == &global_ops.local_hash)
			update |= __ftrace_hash_rec_update(op, filter_hash, inc);
	}
	return update;
}

void ftrace_run_update_code(int command)
{
	if (WARN_ON_ONCE(ftrace_arch_code_modify_prepare()))
		return;
	arch_ftrace_update_code(command);
	WARN_ON_ONCE(ftrace_arch_code_modify_post_process());
}

void ftrace_startup_enable(int command)
{
	// Retargeting the trampolines is asked for just when the callback really changed since the
	// last patch.
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}
	// With the switch off, counts and list are kept up to date but the code is left alone; turning
	// the switch on patches everything then.
	if (!command || !ftrace_enabled)
		return;
	ftrace_run_update_code(command);
}

/*
 * A client that sends a function elsewhere (rewrites the saved instruction
 * pointer) must name its functions, see the registers, and be alone on
 * each of them: two such clients would fight over where the call goes.
 */
int ftrace_hash_ipmodify_enable(struct ftrace_ops *ops)
{
	struct ftrace_hash *hash = ops->func_hash->filter_hash;
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;

	if (!(ops->flags & FTRACE_OPS_FL_SAVE_REGS) || ftrace_hash_empty(hash))
		return -EINVAL;
	// Two passes: first look for a conflict on any function, then mark them all. A refusal
	// therefore leaves no mark behind.
	do_for_each_ftrace_rec(pg, rec) {
		if (ftrace_lookup_ip(hash, rec->ip) && (rec->flags & FTRACE_FL_IPMODIFY))
			return -EBUSY;
	} while_for_each_ftrace_rec();
	do_for_each_ftrace_rec(pg, rec) {
		if (ftrace_lookup_ip(hash, rec->ip))
			rec->flags |= FTRACE_FL_IPMODIFY;
	} while_for_each_ftrace_rec();
	return 0;
}

void ftrace_hash_ipmodify_disable(struct ftrace_ops *ops)
{
	struct ftrace_hash *hash = ops->func_hash->filter_hash;
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;

	do_for_each_ftrace_rec(pg, rec) {
		if (ftrace_lookup_ip(hash, rec->ip))
			rec->flags &= ~FTRACE_FL_IPMODIFY;
	} while_for_each_ftrace_rec();
}

// Puts a client into service, under ftrace_lock. The checks that can refuse come first; after them
// nothing fails, so no step has to be undone. command may carry extra work for the same patch run,
// such as switching on the graph jump.
int ftrace_startup(struct ftrace_ops *ops, int command)
{
	if (ftrace_disabled)
		return -ENODEV;
	if (ops->flags & FTRACE_OPS_FL_DELETED)
		return -EINVAL;
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	if (ops->flags & FTRACE_OPS_FL_PER_CPU)
		return -EINVAL;
	if (ops->flags & FTRACE_OPS_FL_IPMODIFY) {
		int err = ftrace_hash_ipmodify_enable(ops);
		if (err)
			return err;
	}
	// A client outside the kernel's own data lives in memory that can be freed, for instance from
	// kmalloc or in a module. The flag denies it a private trampoline and sends its calls through
	// the list walker.
	if (!core_kernel_data((unsigned long)ops))
		ops->flags |= FTRACE_OPS_FL_DYNAMIC;
	// Saved before the PID wrapper may replace it: the wrapper calls saved_func, and
	// ftrace_shutdown puts it back.
	ops->saved_func = ops->func;
	if (ops_has_pids(ops))
		ops->func = ftrace_pid_func;
	add_ftrace_ops(ops);
	/*
	 * Only a static client gets a trampoline of its own. A task preempted
	 * inside a copy may still run it, and call its client, after
	 * unregistering returned: harmless for a client that is never freed,
	 * but a dynamic client's copy could never be freed safely.
	 */
	if (!(ops->flags & FTRACE_OPS_FL_DYNAMIC))
		arch_ftrace_update_trampoline(ops);
	if (ftrace_enabled)
		update_ftrace_function();
	ftrace_start_up++;
	// ENABLED has to be set before the counting, which ignores clients without it. ADDING tells
	// ftrace_find_tramp_ops_curr that no site calls this client's trampoline yet; it is cleared
	// once the code is patched.
	ops->flags |= FTRACE_OPS_FL_ENABLED | FTRACE_OPS_FL_ADDING;
	if (__ftrace_hash_rec_update(ops, 1, true))
		command |= FTRACE_UPDATE_CALLS;
	ftrace_startup_enable(command);
	ops->flags &= ~FTRACE_OPS_FL_ADDING;
	return 0;
}

// Takes a client out of service, under ftrace_lock: off the list, out of the counts, sites
// patched, then a wait until no CPU can still be in its callback. Once it returns 0 the sets are
// no longer read for this client.
int ftrace_shutdown(struct ftrace_ops *ops, int command)
{
	if (ftrace_disabled)
		return -ENODEV;
	if (WARN_ON(!(ops->flags & FTRACE_OPS_FL_ENABLED)))
		return -EBUSY;
	// The client leaves the list before a callback is chosen, so the choice is made for those that
	// remain.
	if (remove_ftrace_ops(ops))
		return -1;
	if (ops->flags & FTRACE_OPS_FL_IPMODIFY)
		ftrace_hash_ipmodify_disable(ops);
	if (ftrace_enabled)
		update_ftrace_function();
	ops->func = ops->saved_func;
	ftrace_start_up--;
	WARN_ON_ONCE(ftrace_start_up < 0);
	// Must run while ENABLED is still set, since the counting skips a client without it.
	if (__ftrace_hash_rec_update(ops, 1, false))
		command |= FTRACE_UPDATE_CALLS;
	ops->flags &= ~FTRACE_OPS_FL_ENABLED;
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}
	if (!command || !ftrace_enabled)
		goto out;
	// From here until the patching is done, sites that called the client's own trampoline are
	// recognised through removed_ops and old_hash, which borrow the client's sets without owning
	// them.
	ops->flags |= FTRACE_OPS_FL_REMOVING;
	removed_ops = ops;
	ops->old_hash.filter_hash = ops->func_hash->filter_hash;
	ops->old_hash.notrace_hash = ops->func_hash->notrace_hash;
	ftrace_run_update_code(command);
	// With no client left a record should hold nothing but the disabled mark of a module still
	// loading. Anything else means that the accounting is wrong, and the tracer is stopped.
	if (ftrace_ops_list == &ftrace_list_end) {
		struct ftrace_page *pg;
		struct dyn_ftrace *rec;
		do_for_each_ftrace_rec(pg, rec) {
			if (WARN_ON_ONCE(rec->flags & ~FTRACE_FL_DISABLED)) {
				pr_warn("  %pS flags:%lx\n", (void *)rec->ip, rec->flags);
				ftrace_kill();
			}
		} while_for_each_ftrace_rec();
	}
	// Borrowed pointers must not outlive the patch run: the sets may be freed or replaced later.
	ops->old_hash.filter_hash = nullptr;
	ops->old_hash.notrace_hash = nullptr;
	removed_ops = nullptr;
	ops->flags &= ~FTRACE_OPS_FL_REMOVING;
out:
	/* The trampolines may still be calling the client on another CPU. */
	ftrace_sync_all();
	return 0;
}

void ftrace_ops_init(struct ftrace_ops *ops)
{
	// Runs its body once per client, so it may be called at each entry point. The sets start as
	// the shared empty ones, which select every function.
	if (!(ops->flags & FTRACE_OPS_FL_INITIALIZED)) {
		mutex_init(&ops->local_hash.regex_lock);
		ops->local_hash.filter_hash = &empty_hash;
		ops->local_hash.notrace_hash = &empty_hash;
		ops->func_hash = &ops->local_hash;
		ops->flags |= FTRACE_OPS_FL_INITIALIZED;
	}
}

} // namespace

// Carries out a patch command in an order that is correct at each moment: the trampolines first
// call the list walker, then the sites change, then the trampolines go to their final callback.
// The walker tests each client's sets itself, so it gives right results whichever sites are calls
// in between.
void ftrace_modify_all_code(int command)
{
	int update = command & FTRACE_UPDATE_TRACE_FUNC;

	if (update && ftrace_update_ftrace_func(ftrace_ops_list_func)) {
		WARN(1, "ftrace: retargeting the trampolines failed");
		ftrace_kill();
		return;
	}
	if (command & FTRACE_UPDATE_CALLS)
		ftrace_replace_code(1);
	else if (command & FTRACE_DISABLE_CALLS)
		ftrace_replace_code(0);
	if (update && ftrace_trace_function != ftrace_ops_list_func) {
		// The op pointer changes while the walker, which ignores it, is the callback. The wait
		// lets CPUs that loaded the old pointer leave the trampoline; without it one could enter
		// the new callback with the wrong client.
		__atomic_store_n(&function_trace_op, set_function_trace_op, __ATOMIC_RELEASE);
		ftrace_sync_all();
		if (ftrace_update_ftrace_func(ftrace_trace_function)) {
			WARN(1, "ftrace: retargeting the trampolines failed");
			ftrace_kill();
			return;
		}
	}
	// The graph jump is switched last, when the sites that lead to it have been patched.
	if (command & FTRACE_START_FUNC_RET) {
		if (ftrace_enable_ftrace_graph_caller())
			ftrace_kill();
	} else if (command & FTRACE_STOP_FUNC_RET) {
		if (ftrace_disable_ftrace_graph_caller())
			ftrace_kill();
	}
}

namespace {

int __ftrace_modify_code(void *data)
{
	ftrace_modify_all_code(*static_cast<int *>(data));
	return 0;
}

} // namespace

/* The update with every processor stopped; this architecture patches live code under breakpoints instead. */
void ftrace_run_stop_machine(int command)
{
	stop_machine(__ftrace_modify_code, &command, nullptr);
}

// Registers a client and makes its selected sites call it. Filters should be set before this: a
// client without any gets every function.
int register_ftrace_function(struct ftrace_ops *ops)
{
	ftrace_ops_init(ops);
	mutex_lock(&ftrace_lock);
	int ret = ftrace_startup(ops, 0);
	mutex_unlock(&ftrace_lock);
	return ret;
}

// Returns after the last callback has finished, since ftrace_shutdown waits for all CPUs. If it
// returns an error the client may still be in use.
int unregister_ftrace_function(struct ftrace_ops *ops)
{
	mutex_lock(&ftrace_lock);
	int ret = ftrace_shutdown(ops, 0);
	mutex_unlock(&ftrace_lock);
	return ret;
}

int ftrace_nr_registered_ops(void)
{
	int cnt = 0;
	mutex_lock(&ftrace_lock);
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		cnt++;
	mutex_unlock(&ftrace_lock);
	return cnt;
}

bool using_ftrace_ops_list_func(void) { return ftrace_trace_function == ftrace_ops_list_func; }

/* The "ftrace_enabled" switch. */
int ftrace_enable_sysctl_value(int value)
{
	int ret = 0;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		ret = -ENODEV;
		goto out;
	}
	ftrace_enabled = !!value;
	if (last_ftrace_enabled == ftrace_enabled)
		goto out;
	// Recorded before patching, so the next write is compared with this one.
	last_ftrace_enabled = ftrace_enabled;
	if (ftrace_enabled) {
		if (ftrace_ops_list != &ftrace_list_end)
			update_ftrace_function();
		// Forces the callback to be patched in: null differs from whatever update_ftrace_function
		// chose, even if it is the same as before the switch went off.
		saved_ftrace_func = nullptr;
		/*
		 * The graph jump goes with the calls: a graph tracer registered
		 * while the switch was off never had it switched on.
		 */
		if (ftrace_start_up)
			ftrace_startup_enable(FTRACE_UPDATE_CALLS | (ftrace_graph_active ? FTRACE_START_FUNC_RET : 0));
	} else {
		// Clients stay on the list and in the counts. Just the trampolines and sites change, which
		// is why turning the switch on can restore them from the records.
		ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
		if (ftrace_start_up)
			ftrace_run_update_code(FTRACE_DISABLE_CALLS | FTRACE_UPDATE_TRACE_FUNC |
					       (ftrace_graph_active ? FTRACE_STOP_FUNC_RET : 0));
		saved_ftrace_func = ftrace_trace_function;
	}
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

namespace {

/* ---- changing a client's sets ---- */

int ftrace_hash_move(struct ftrace_ops *ops, int enable, struct ftrace_hash **dst, struct ftrace_hash *src)
{
	struct ftrace_hash *new_hash = ftrace_hash_resize(src);
	if (!new_hash)
		return -ENOMEM;
	// The old set has to be counted out while it is still installed, the new one counted in once
	// it is. Going from {A, B} to {B, C} takes A and B down, then B and C up, so B ends where it
	// began.
	ftrace_hash_rec_update_modify(ops, enable, false);
	WRITE_ONCE(*dst, new_hash);
	ftrace_hash_rec_update_modify(ops, enable, true);
	return 0;
}

void ftrace_ops_update_code(struct ftrace_ops *ops, struct ftrace_ops_hash *old_hash)
{
	if (!ftrace_enabled)
		return;
	if (ops->flags & FTRACE_OPS_FL_ENABLED) {
		ops->flags |= FTRACE_OPS_FL_MODIFYING;
		// The old sets tell ftrace_find_tramp_ops_curr which sites call this client's trampoline
		// at present, as func_hash already points at the new ones.
		ops->old_hash = *old_hash;
		ftrace_run_update_code(FTRACE_UPDATE_CALLS);
		ops->old_hash.filter_hash = ops->old_hash.notrace_hash = nullptr;
		ops->flags &= ~FTRACE_OPS_FL_MODIFYING;
		return;
	}
	// The client itself is not running, but if it uses the top-level sets another running client
	// may share them, and its sites must follow the change. One patch run covers all sites, so the
	// first such client is enough.
	if (ops->func_hash != &global_ops.local_hash)
		return;
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (op->func_hash == &global_ops.local_hash && (op->flags & FTRACE_OPS_FL_ENABLED)) {
			ftrace_ops_update_code(op, old_hash);
			return;
		}
	}
}

/* Installs the edited copy into one side of the client's sets and patches the change. */
int ftrace_commit_hash(struct ftrace_ops *ops, int enable, struct ftrace_hash *hash)
{
	// The caller holds the regex_lock, so no second edit of these sets runs at the same time. hash
	// stays with the caller, drained on success and untouched if the allocation failed.
	struct ftrace_hash **orig = enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	struct ftrace_ops_hash old;
	struct ftrace_hash *old_hash;

	mutex_lock(&ftrace_lock);
	old.filter_hash = ops->func_hash->filter_hash;
	old.notrace_hash = ops->func_hash->notrace_hash;
	// Kept until the end: the patching looks up old sites in it and callbacks may still read it.
	// It is freed after the patching and, if a registered client uses it, after all CPUs have
	// scheduled.
	old_hash = *orig;
	/* Only a registered client's callbacks read its sets; the boot filters come before any work queue. */
	bool in_use = false;
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		in_use |= op->func_hash == ops->func_hash;
	int ret = ftrace_hash_move(ops, enable, orig, hash);
	if (!ret)
		ftrace_ops_update_code(ops, &old);
	mutex_unlock(&ftrace_lock);
	if (!ret) {
		if (in_use)
			ftrace_sync_all();
		free_ftrace_hash(old_hash);
	}
	return ret;
}

/* ---- globs ---- */


struct ftrace_glob {
	char *search;
	unsigned len;
	regex_type type;
};

bool ftrace_match(const char *str, const struct ftrace_glob *g)
{
	size_t slen = strlen(str);

	switch (g->type) {
	case MATCH_FULL:
		return strcmp(str, g->search) == 0;
	case MATCH_FRONT_ONLY:
		return strncmp(str, g->search, g->len) == 0;
	case MATCH_MIDDLE_ONLY:
		return strstr(str, g->search) != nullptr;
	// The length is tested first, or the subtraction would point before the name. For "*_lock"
	// against "up" the search is longer than the name, so there is no match.
	case MATCH_END_ONLY:
		return slen >= g->len && memcmp(str + slen - g->len, g->search, g->len) == 0;
	}
	return false;
}

bool ftrace_match_record(struct dyn_ftrace *rec, struct ftrace_glob *func_g, struct ftrace_glob *mod_g, int exclude_mod)
{
	char str[KSYM_SYMBOL_LEN];
	char *modname = nullptr;
	unsigned long size, off;

	// A site whose address has no symbol cannot be matched by name. modname stays null for
	// functions of the image.
	if (!kallsyms_lookup(rec->ip, &size, &off, &modname, str))
		return false;
	if (mod_g) {
		bool mod_matches = modname && ftrace_match(modname, mod_g);
		if (!mod_g->len) {
			/* An empty module pattern: functions of some module (or, with "!", of the image). */
			if (!!modname == !!exclude_mod)
				return false;
		} else if (mod_matches == !!exclude_mod) {
			return false;
		}
		// A module restriction without a function pattern selects all functions that passed it.
		if (!func_g->len)
			return true;
	}
	return ftrace_match(str, func_g);
}

/* 1 when something matched, 0 when nothing did, or a negative error. */
int match_records(struct ftrace_hash *hash, char *func, int len, char *mod)
{
	struct ftrace_glob func_g = {};
	struct ftrace_glob mod_g = {};
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int clear_filter = 0, exclude_mod = 0, found = 0, ret = 0;

	if (func) {
		func_g.type = filter_parse_regex(func, len, &func_g.search, &clear_filter);
		func_g.len = (unsigned)strlen(func_g.search);
	}
	if (mod) {
		mod_g.type = filter_parse_regex(mod, (int)strlen(mod), &mod_g.search, &exclude_mod);
		mod_g.len = (unsigned)strlen(mod_g.search);
	}
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		goto out;
	do_for_each_ftrace_rec(pg, rec) {
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		if (!ftrace_match_record(rec, &func_g, mod ? &mod_g : nullptr, exclude_mod))
			continue;
		// Counts as a match even if the set needs no change, so naming a function already in it is
		// not an error.
		found = 1;
		struct ftrace_func_entry *entry = ftrace_lookup_ip(hash, rec->ip);
		if (clear_filter) {
			if (entry)
				free_hash_entry(hash, entry);
		} else if (!entry) {
			// On a failure entries added before stay in hash; callers throw the copy away or keep
			// editing it.
			ret = add_hash_entry(hash, rec->ip);
			if (ret < 0)
				goto out;
		}
	} while_for_each_ftrace_rec();
out:
	mutex_unlock(&ftrace_lock);
	return ret < 0 ? ret : found;
}

/* ---- commands ---- */

constinit DEFINE_MUTEX(ftrace_cmd_mutex);
constinit LIST_HEAD(ftrace_commands);

// Handles "func:mod:name": like a plain pattern, but limited to a module. A missing module part
// and a pattern that matches nothing are both -EINVAL.
int ftrace_mod_callback(struct ftrace_hash *hash, char *func, char *, char *module, int)
{
	if (!module)
		return -EINVAL;
	int ret = match_records(hash, func, (int)strlen(func), module);
	if (!ret)
		return -EINVAL;
	return ret < 0 ? ret : 0;
}

constinit struct ftrace_func_command ftrace_mod_cmd = {
	.list = LIST_HEAD_INIT(ftrace_mod_cmd.list),
	.name = "mod",
	.func = ftrace_mod_callback,
};

/* ":mod:" in the filter files, from the core's start-up. */
void __init ftrace_mod_cmd_init(void)
{
	register_ftrace_command(&ftrace_mod_cmd);
}

// Applies one word of a filter file. "foo*" goes straight to the matching; "foo*:mod:bar" is split
// into func "foo*", command "mod" and the rest "bar", and handed to the command of that name. An
// unknown command gives -EINVAL. buff is cut up in the process.
int ftrace_process_regex(struct ftrace_hash *hash, char *buff, int enable)
{
	char *func, *command, *next = buff;
	int ret = -EINVAL;

	func = strsep(&next, ":");
	if (!next) {
		ret = match_records(hash, func, (int)strlen(func), nullptr);
		if (!ret)
			return -EINVAL;
		return ret < 0 ? ret : 0;
	}
	command = strsep(&next, ":");
	// Held while the command runs, so it cannot be unregistered under its own call. A command must
	// therefore not register or unregister commands.
	mutex_lock(&ftrace_cmd_mutex);
	struct ftrace_func_command *p;
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(p->name, command) == 0) {
			ret = p->func(hash, func, command, next, enable);
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

} // namespace

// Names are unique, as ftrace_process_regex takes the first that fits; a second command of the
// same name gets -EBUSY. The structure is linked in, not copied, and must live until it is
// unregistered.
int register_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p;
	int ret = 0;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = -EBUSY;
			goto out;
		}
	}
	list_add(&cmd->list, &ftrace_commands);
out:
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

int unregister_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p, *n;
	int ret = -ENODEV;

	mutex_lock(&ftrace_cmd_mutex);
	// Found by name, not by address. The _safe walk is the one that allows unlinking on the way.
	list_for_each_entry_safe(p, n, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			list_del_init(&p->list);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

int ftrace_filter_word(struct ftrace_hash *hash, char *word, int enable)
{
	return ftrace_process_regex(hash, word, enable);
}

namespace {

// The common path of the filter calls: edit a copy of one set and commit it whole, so an error on
// the way leaves the client's selection unchanged. buf adds by pattern, ip adds or removes one
// site, reset starts from nothing, and enable picks the filter set (1) or the notrace set (0).
int ftrace_set_hash(struct ftrace_ops *ops, const char *buf, int len, unsigned long ip, int remove, int reset,
		    int enable)
{
	struct ftrace_hash **orig;
	struct ftrace_hash *hash;
	int ret = 0;

	if (ftrace_disabled)
		return -ENODEV;
	ftrace_ops_init(ops);
	/* The redirected functions of a running client are fixed (see ftrace_hash_ipmodify_enable). */
	if ((ops->flags & FTRACE_OPS_FL_IPMODIFY) && (ops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	// Held from the copy to the commit, or two edits at once would each start from the same set
	// and one would be lost.
	mutex_lock(&ops->func_hash->regex_lock);
	orig = enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	hash = reset ? alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS) : alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *orig);
	if (!hash) {
		ret = -ENOMEM;
		goto out;
	}
	if (buf) {
		// Parsing writes into the pattern, and the caller's string is const.
		char *copy = kstrndup(buf, (size_t)len, GFP_KERNEL);
		if (!copy) {
			ret = -ENOMEM;
			goto out;
		}
		ret = match_records(hash, copy, (int)strlen(copy), nullptr);
		kfree(copy);
		// match_records tells 0 (nothing matched) from 1 (matched); here the first becomes -EINVAL
		// and the second plain success.
		if (ret <= 0) {
			ret = ret ? ret : -EINVAL;
			goto out;
		}
		ret = 0;
	}
	if (ip) {
		// Demands the exact start of a site: an address in the middle of one, or outside the
		// records, would be an entry that never matches.
		if (ftrace_location(ip) != ip) {
			ret = -EINVAL;
			goto out;
		}
		struct ftrace_func_entry *entry = ftrace_lookup_ip(hash, ip);
		if (remove) {
			if (!entry) {
				ret = -ENOENT;
				goto out;
			}
			free_hash_entry(hash, entry);
		} else if (!entry) {
			ret = add_hash_entry(hash, ip);
			if (ret)
				goto out;
		}
	}
	ret = ftrace_commit_hash(ops, enable, hash);
out:
	mutex_unlock(&ops->func_hash->regex_lock);
	// After a commit this frees just the drained shell; on an error path it frees the whole copy,
	// or nothing if the copy was never made.
	free_ftrace_hash(hash);
	return ret;
}

} // namespace

int ftrace_set_filter(struct ftrace_ops *ops, const char *buf, int len, int reset)
{
	return ftrace_set_hash(ops, buf, len, 0, 0, reset, 1);
}

int ftrace_set_notrace(struct ftrace_ops *ops, const char *buf, int len, int reset)
{
	return ftrace_set_hash(ops, buf, len, 0, 0, reset, 0);
}

int ftrace_set_global_filter(const char *buf, int len, int reset)
{
	return ftrace_set_hash(&global_ops, buf, len, 0, 0, reset, 1);
}

int ftrace_set_global_notrace(const char *buf, int len, int reset)
{
	return ftrace_set_hash(&global_ops, buf, len, 0, 0, reset, 0);
}

// For clients that know their function by address; remove takes it out of the set instead and
// gives -ENOENT if it was not there.
int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset)
{
	return ftrace_set_hash(ops, nullptr, 0, ip, remove, reset, 1);
}

// Gives back a stopped client's sets. Without the ENABLED check callbacks could be reading the
// memory freed here. The shared empty sets are put in place, so the client can be used again.
void ftrace_free_filter(struct ftrace_ops *ops)
{
	ftrace_ops_init(ops);
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return;
	free_ftrace_hash(ops->func_hash->filter_hash);
	free_ftrace_hash(ops->func_hash->notrace_hash);
	ops->func_hash->filter_hash = &empty_hash;
	ops->func_hash->notrace_hash = &empty_hash;
}

// Gives dst copies of both sets of src, so later changes to one do not show in the other. Both
// copies are made before anything of dst is touched, and a failure leaves it as it was.
int ftrace_copy_filter(struct ftrace_ops *dst, struct ftrace_ops *src)
{
	ftrace_ops_init(dst);
	ftrace_ops_init(src);
	if (WARN_ON(dst->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	struct ftrace_hash *filter, *skip;
	{
		MutexGuard guard(src->func_hash->regex_lock);
		filter = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, src->func_hash->filter_hash);
		skip = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, src->func_hash->notrace_hash);
	}
	if (!filter || !skip) {
		free_ftrace_hash(filter);
		free_ftrace_hash(skip);
		return -ENOMEM;
	}
	/* dst is no client yet: nobody else reads its sets. */
	free_ftrace_hash(dst->func_hash->filter_hash);
	free_ftrace_hash(dst->func_hash->notrace_hash);
	dst->func_hash->filter_hash = filter;
	dst->func_hash->notrace_hash = skip;
	return 0;
}

/* ---- function probes ---- */

namespace {

// One probe on one function. Several may sit on the same address, of different kinds or with
// different data. All of them share the single client trace_probe_ops, whose filter set is the
// union of their addresses.
struct ftrace_func_probe {
	struct hlist_node node;
	struct ftrace_probe_ops *ops;
	unsigned long flags;
	unsigned long ip;
	// Handed to the callback by address, so a probe can keep a value of its own here.
	void *data;
	/*
	 * Its place among the probes an unregistration frees. Callers of the
	 * function may still walk node after it is unlinked, so node stays as
	 * it is until the probe is freed.
	 */
	struct list_head free_list;
};

constexpr int FTRACE_FUNC_HASHBITS = 7;
constinit struct hlist_head ftrace_func_hash[1 << FTRACE_FUNC_HASHBITS];
constinit bool ftrace_probe_registered;

// The same spreading as ftrace_hash_key with a fixed size: a shift by 57 leaves 0 to 127.
unsigned long probe_key(unsigned long ip)
{
	return (unsigned long)((u64)ip * 0x61C8864680B583EBULL) >> (64 - FTRACE_FUNC_HASHBITS);
}

void function_trace_probe_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *, struct pt_regs *)
{
	struct hlist_head *hhd = &ftrace_func_hash[probe_key(ip)];

	// A cheap way out before preemption is touched. A probe added at this very moment may be
	// missed once, which does no harm.
	if (!READ_ONCE(hhd->first))
		return;
	preempt_disable_notrace();
	for (struct hlist_node *n = READ_ONCE(hhd->first); n; n = READ_ONCE(n->next)) {
		auto *entry = container_of(n, struct ftrace_func_probe, node);
		// The bucket may hold probes of other addresses too, so each is compared. There is no
		// early end: all probes on this function are to run.
		if (entry->ip == ip)
			entry->ops->func(ip, parent_ip, &entry->data);
	}
	preempt_enable_notrace();
}

constinit struct ftrace_ops trace_probe_ops = {
	.func = function_trace_probe_call,
	.next = nullptr,
	.flags = FTRACE_OPS_FL_INITIALIZED,
	.private_data = nullptr,
	.saved_func = nullptr,
	.local_hash = { &empty_hash, &empty_hash, __MUTEX_INITIALIZER(trace_probe_ops.local_hash.regex_lock) },
	.func_hash = &trace_probe_ops.local_hash,
	.old_hash = {},
	.trampoline = 0,
	.trampoline_size = 0,
};

bool probe_table_empty(void)
{
	for (auto &h : ftrace_func_hash)
		if (h.first)
			return false;
	return true;
}

} // namespace

// Puts a probe on each function that matches glob and returns the count, or a negative error.
// Under regex_lock and ftrace_lock it links the probes, then installs a filter set that includes
// their addresses, then patches or starts the shared client. A pattern with "!" is refused.
int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data)
{
	struct ftrace_ops_hash old;
	struct ftrace_glob func_g = {};
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	struct ftrace_hash *hash, *old_hash;
	int not_, count = 0, ret = 0;
	char str[KSYM_SYMBOL_LEN];

	func_g.type = filter_parse_regex(glob, (int)strlen(glob), &func_g.search, &not_);
	func_g.len = (unsigned)strlen(func_g.search);
	if (WARN_ON(not_))
		return -EINVAL;
	mutex_lock(&trace_probe_ops.func_hash->regex_lock);
	old_hash = trace_probe_ops.func_hash->filter_hash;
	hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, old_hash);
	if (!hash) {
		count = -ENOMEM;
		goto out;
	}
	if (ftrace_disabled) {
		count = -ENODEV;
		goto out;
	}
	mutex_lock(&ftrace_lock);
	do_for_each_ftrace_rec(pg, rec) {
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		if (!kallsyms_lookup(rec->ip, nullptr, nullptr, nullptr, str) || !ftrace_match(str, &func_g))
			continue;
		auto *entry = static_cast<struct ftrace_func_probe *>(kzalloc(sizeof(struct ftrace_func_probe), GFP_KERNEL));
		if (!entry) {
			if (!count)
				count = -ENOMEM;
			goto out_unlock;
		}
		count++;
		entry->data = data;
		// The probe kind may prepare its data for this function or decline it; a declined function
		// gets no probe and the walk goes on.
		if (ops->init && ops->init(ops, rec->ip, &entry->data) < 0) {
			kfree(entry);
			continue;
		}
		// Several probes on one function share a single address entry.
		if (!ftrace_lookup_ip(hash, rec->ip)) {
			ret = add_hash_entry(hash, rec->ip);
			if (ret < 0) {
				kfree(entry);
				count = ret;
				goto out_unlock;
			}
		}
		entry->ops = ops;
		entry->ip = rec->ip;
		struct hlist_head *head = &ftrace_func_hash[probe_key(rec->ip)];
		// The probe's own links are complete before the head points to it. The release store then
		// publishes it to function_trace_probe_call, which walks without a lock.
		entry->node.next = head->first;
		entry->node.pprev = &head->first;
		if (head->first)
			head->first->pprev = &entry->node.next;
		__atomic_store_n(&head->first, &entry->node, __ATOMIC_RELEASE);
	} while_for_each_ftrace_rec();

	old.filter_hash = old_hash;
	old.notrace_hash = trace_probe_ops.func_hash->notrace_hash;
	ret = ftrace_hash_move(&trace_probe_ops, 1, &trace_probe_ops.func_hash->filter_hash, hash);
	if (ret < 0) {
		count = ret;
		goto out_unlock;
	}
	// A running client just gets its sites patched for the new set. Otherwise it is started, but
	// only if a probe really exists: with an empty filter set it would be called for every
	// function.
	if (ftrace_probe_registered && ftrace_enabled)
		ftrace_ops_update_code(&trace_probe_ops, &old);
	else if (!ftrace_probe_registered && !probe_table_empty()) {
		ret = ftrace_startup(&trace_probe_ops, 0);
		if (!ret)
			ftrace_probe_registered = true;
	}
	if (!ret) {
		mutex_unlock(&ftrace_lock);
		// Callbacks may still read the old set; it is freed after each CPU has scheduled.
		ftrace_sync_all();
		free_ftrace_hash(old_hash);
		goto out;
	}
out_unlock:
	mutex_unlock(&ftrace_lock);
out:
	mutex_unlock(&trace_probe_ops.func_hash->regex_lock);
	free_ftrace_hash(hash);
	return count;
}

namespace {

/* What a probe must share with the caller's to be removed: its kind, and its data too. */
enum { PROBE_TEST_FUNC = 1, PROBE_TEST_DATA = 2 };

// Removes the probes that match glob and the kind and data asked for by flags. Unlinking,
// patching, the wait and the freeing come in that order, so a CPU in the middle of a bucket never
// meets freed memory.
void __unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data, int flags)
{
	struct ftrace_glob func_g = {};
	struct ftrace_ops_hash old;
	struct ftrace_hash *hash, *old_hash;
	LIST_HEAD(free_list);
	int not_ = 0;
	char str[KSYM_SYMBOL_LEN];

	// Null, an empty pattern and "*" all mean every function, which spares a symbol look-up for
	// each probe.
	if (glob && (!*glob || strcmp(glob, "*") == 0))
		glob = nullptr;
	if (glob) {
		func_g.type = filter_parse_regex(glob, (int)strlen(glob), &func_g.search, &not_);
		func_g.len = (unsigned)strlen(func_g.search);
		if (WARN_ON(not_))
			return;
	}
	mutex_lock(&trace_probe_ops.func_hash->regex_lock);
	old_hash = trace_probe_ops.func_hash->filter_hash;
	hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, old_hash);
	if (!hash)
		goto out;
	for (auto &head : ftrace_func_hash) {
		for (struct hlist_node *n = head.first, *next; n; n = next) {
			// Taken first because the probe is moved to the free list below.
			next = n->next;
			auto *entry = container_of(n, struct ftrace_func_probe, node);
			if ((flags & PROBE_TEST_FUNC) && entry->ops != ops)
				continue;
			if ((flags & PROBE_TEST_DATA) && entry->data != data)
				continue;
			if (glob && (!kallsyms_lookup(entry->ip, nullptr, nullptr, nullptr, str) || !ftrace_match(str, &func_g)))
				continue;
			struct ftrace_func_entry *e = ftrace_lookup_ip(hash, entry->ip);
			// The address leaves the set although another probe may share it; the second walk
			// below puts it back in that case.
			if (e)
				free_hash_entry(hash, e);
			// Leaves the probe's next pointer in place for callers standing on it.
			hlist_del_rcu(&entry->node);
			list_add_tail(&entry->free_list, &free_list);
		}
	}
	/* Another probe kind may still want an address this one gave up. */
	for (auto &head : ftrace_func_hash) {
		for (struct hlist_node *n = head.first; n; n = n->next) {
			auto *entry = container_of(n, struct ftrace_func_probe, node);
			if (!ftrace_lookup_ip(hash, entry->ip))
				add_hash_entry(hash, entry->ip);
		}
	}
	mutex_lock(&ftrace_lock);
	// With the last probe gone the client must stop before its filter set is replaced: the new set
	// is empty, and an empty filter would select every function.
	if (ftrace_probe_registered && probe_table_empty()) {
		ftrace_shutdown(&trace_probe_ops, 0);
		ftrace_probe_registered = false;
	}
	old.filter_hash = old_hash;
	old.notrace_hash = trace_probe_ops.func_hash->notrace_hash;
	{
		int ret = ftrace_hash_move(&trace_probe_ops, 1, &trace_probe_ops.func_hash->filter_hash, hash);
		if (ftrace_probe_registered && ftrace_enabled)
			ftrace_ops_update_code(&trace_probe_ops, &old);
		mutex_unlock(&ftrace_lock);
		/* No processor still walks a removed probe after this. */
		ftrace_sync_all();
		if (!ret)
			free_ftrace_hash(old_hash);
	}
	struct ftrace_func_probe *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, &free_list, free_list) {
		list_del(&entry->free_list);
		// Lets the probe kind release what its init attached, now that no callback can use it.
		if (entry->ops->free)
			entry->ops->free(entry->ops, entry->ip, &entry->data);
		kfree(entry);
	}
out:
	mutex_unlock(&trace_probe_ops.func_hash->regex_lock);
	free_ftrace_hash(hash);
}

} // namespace

void unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data)
{
	__unregister_ftrace_function_probe(glob, ops, data, PROBE_TEST_FUNC | PROBE_TEST_DATA);
}

void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops)
{
	__unregister_ftrace_function_probe(glob, ops, nullptr, PROBE_TEST_FUNC);
}

void unregister_ftrace_function_probe_all(char *glob)
{
	__unregister_ftrace_function_probe(glob, nullptr, nullptr, 0);
}

/* ---- the filter and listing files ---- */

namespace {

/*
 * One word of a filter file: a symbol as the symbol table prints it (with
 * its module) and room for the glob's stars, so a full name followed by a
 * command or a module restriction still fits.
 */
constexpr int FTRACE_BUFF_MAX = KSYM_SYMBOL_LEN + 4;

/*
 * An open filter or listing file. Its lines are the records (or the one
 * "all functions" line of an empty set) and then, for a filter file that
 * lists them, the function probes. pos is the line last produced, func_pos
 * the line the probes begin at: known once the records have run out
 * (FTRACE_ITER_HASH), so a read that continues among the probes goes there
 * without walking the records again.
 */
struct ftrace_iterator {
	loff_t pos;
	loff_t func_pos;
	struct ftrace_page *pg;
	struct dyn_ftrace *func;
	struct ftrace_func_probe *probe;
	// Collects a written word, which may arrive in pieces over several writes.
	struct trace_parser parser;
	// The private copy that writes edit; null for a file opened for reading alone. It is installed
	// when the file is closed.
	struct ftrace_hash *hash;
	struct ftrace_ops *ops;
	// The next bucket to look into, already one past the bucket of the current probe.
	int hidx;
	// Index in pg of the next record to look at, not of the current one.
	int idx;
	unsigned flags;
};

// Decides whether a record is a line of this file. Without any of the flags, as in the list of
// available functions, all but disabled records are shown.
bool iter_rec_wanted(struct ftrace_iterator *iter, struct dyn_ftrace *rec)
{
	if (rec->flags & FTRACE_FL_DISABLED)
		return false;
	if ((iter->flags & FTRACE_ITER_FILTER) && !ftrace_lookup_ip(iter->ops->func_hash->filter_hash, rec->ip))
		return false;
	if ((iter->flags & FTRACE_ITER_NOTRACE) && !ftrace_lookup_ip(iter->ops->func_hash->notrace_hash, rec->ip))
		return false;
	if ((iter->flags & FTRACE_ITER_ENABLED) && !(rec->flags & FTRACE_FL_ENABLED))
		return false;
	return true;
}

/* The next record the file lists, from the iterator's group and index on. */
struct dyn_ftrace *t_func_next(struct ftrace_iterator *iter)
{
	while (iter->pg) {
		if (iter->idx >= iter->pg->index) {
			iter->pg = iter->pg->next;
			iter->idx = 0;
			continue;
		}
		struct dyn_ftrace *rec = &iter->pg->records[iter->idx++];
		if (iter_rec_wanted(iter, rec))
			return iter->func = rec;
	}
	return iter->func = nullptr;
}

/* The next probe, bucket by bucket. */
struct ftrace_func_probe *t_probe_next(struct ftrace_iterator *iter)
{
	// Goes along the current bucket first, then to the next that is not empty. A null probe with
	// hidx 0 starts the table from its beginning.
	struct hlist_node *n = iter->probe ? iter->probe->node.next : nullptr;

	while (!n && iter->hidx < (1 << FTRACE_FUNC_HASHBITS))
		n = ftrace_func_hash[iter->hidx++].first;
	iter->probe = n ? container_of(n, struct ftrace_func_probe, node) : nullptr;
	return iter->probe;
}

/*
 * The probe at line *pos, the records having ended at func_pos. The table
 * may have changed since the last read: it is walked from its first
 * bucket again.
 */
void *t_probe_start(struct ftrace_iterator *iter, loff_t *pos)
{
	if (!(iter->flags & FTRACE_ITER_DO_HASH) || *pos < iter->func_pos)
		return nullptr;
	iter->flags |= FTRACE_ITER_HASH;
	iter->hidx = 0;
	iter->probe = nullptr;
	struct ftrace_func_probe *p = t_probe_next(iter);
	// Steps from the first probe to the wanted line: with func_pos 3 and *pos 5, two steps lead to
	// the third probe.
	for (loff_t l = iter->func_pos; p && l < *pos; l++)
		p = t_probe_next(iter);
	iter->pos = *pos;
	return p;
}

void *t_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);

	// Taken even if null is returned below: seq_file calls t_stop after every start, and that
	// unlocks it.
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		return nullptr;
	/* Back before the line last produced: everything from the beginning. */
	if (*pos < iter->pos) {
		iter->pos = iter->func_pos = 0;
		iter->flags &= ~(FTRACE_ITER_PRINTALL | FTRACE_ITER_HASH);
	}
	if (((iter->flags & FTRACE_ITER_FILTER) && ftrace_hash_empty(iter->ops->func_hash->filter_hash)) ||
	    ((iter->flags & FTRACE_ITER_NOTRACE) && ftrace_hash_empty(iter->ops->func_hash->notrace_hash))) {
		iter->func_pos = 1;
		iter->func = nullptr;
		if (*pos == 0) {
			iter->flags = (iter->flags & ~FTRACE_ITER_HASH) | FTRACE_ITER_PRINTALL;
			iter->pos = 0;
			return iter;
		}
		iter->flags &= ~FTRACE_ITER_PRINTALL;
		return t_probe_start(iter, pos);
	}
	if ((iter->flags & FTRACE_ITER_HASH) && *pos >= iter->func_pos)
		return t_probe_start(iter, pos);
	/* Records come and go with modules: walked from the first group again. */
	iter->flags &= ~(FTRACE_ITER_PRINTALL | FTRACE_ITER_HASH);
	iter->pg = ftrace_pages_start;
	iter->idx = 0;
	loff_t l = 0;
	struct dyn_ftrace *rec = t_func_next(iter);
	for (; rec && l < *pos; l++)
		rec = t_func_next(iter);
	if (!rec) {
		// The records ran out, so l is now their number and thus the line of the first probe. With
		// 3 records and *pos 3 the loop ends with l = 3.
		iter->func_pos = l;
		return t_probe_start(iter, pos);
	}
	iter->pos = *pos;
	// A provisional value: the probes cannot begin before the line after this one. It is settled
	// when t_func_next finds nothing more.
	iter->func_pos = *pos + 1;
	return rec;
}

void *t_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);

	(*pos)++;
	if (iter->flags & FTRACE_ITER_PRINTALL) {
		// The one text line is done. Clearing the flag matters, since t_show would otherwise print
		// the text again for a probe.
		iter->flags &= ~FTRACE_ITER_PRINTALL;
		iter->func_pos = 1;
		return t_probe_start(iter, pos);
	}
	if (iter->flags & FTRACE_ITER_HASH) {
		iter->pos = *pos;
		return t_probe_next(iter);
	}
	struct dyn_ftrace *rec = t_func_next(iter);
	if (!rec) {
		iter->func_pos = *pos;
		return t_probe_start(iter, pos);
	}
	iter->pos = *pos;
	iter->func_pos = *pos + 1;
	return rec;
}

void t_stop(struct seq_file *, void *) { mutex_unlock(&ftrace_lock); }

int t_show(struct seq_file *m, void *v)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);

	// What v points to depends on the flags: the iterator itself, a probe, or a record. The flags
	// must be tested in this order before v is cast.
	if (iter->flags & FTRACE_ITER_PRINTALL) {
		seq_puts(m, iter->flags & FTRACE_ITER_NOTRACE ? "#### no functions disabled ####\n"
							      : "#### all functions enabled ####\n");
		return 0;
	}
	if (iter->flags & FTRACE_ITER_HASH) {
		auto *probe = static_cast<struct ftrace_func_probe *>(v);
		if (probe->ops->print)
			return probe->ops->print(m, probe->ip, probe->ops, probe->data);
		seq_printf(m, "%ps:%ps", (void *)probe->ip, (void *)probe->ops->func);
		if (probe->data)
			seq_printf(m, ":%p", probe->data);
		seq_putc(m, '\n');
		return 0;
	}
	auto *rec = static_cast<struct dyn_ftrace *>(v);
	seq_printf(m, "%ps", (void *)rec->ip);
	if (iter->flags & FTRACE_ITER_ENABLED) {
		// For example " (2) R  " for two clients, one of which wants registers. Absent marks are
		// blanks so that the columns line up.
		seq_printf(m, " (%ld)%s%s", (long)ftrace_rec_count(rec), rec->flags & FTRACE_FL_REGS ? " R" : "  ",
			   rec->flags & FTRACE_FL_IPMODIFY ? " I" : "  ");
		if (rec->flags & FTRACE_FL_TRAMP_EN) {
			// The flag says that a private trampoline is called, so a client owning one must
			// select the site. If none is found the accounting is off, and the line says so.
			bool found = false;
			for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
				if (!op->trampoline || !hash_contains_ip(rec->ip, op->func_hash))
					continue;
				found = true;
				seq_printf(m, "\ttramp: %pS (%pS)", (void *)op->trampoline, (void *)op->func);
				unsigned long target = arch_ftrace_trampoline_func(op, rec);
				if (target)
					seq_printf(m, " ->%pS", (void *)target);
			}
			if (!found)
				seq_puts(m, "\ttramp: ERROR!");
		} else {
			seq_printf(m, " ->%pS", (void *)arch_ftrace_trampoline_func(nullptr, rec));
		}
	}
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations show_ftrace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int ftrace_open_list(struct file *file, unsigned flags)
{
	// The iterator is allocated zeroed and owned by the seq_file; seq_release_private in the file
	// operations frees it. These lists are of the top-level client.
	int ret = seq_open_private(file, &show_ftrace_seq_ops, sizeof(struct ftrace_iterator));
	if (ret)
		return ret;
	auto *iter = static_cast<struct ftrace_iterator *>(static_cast<struct seq_file *>(file->private_data)->private_);
	iter->flags = flags;
	iter->ops = &global_ops;
	return 0;
}

int ftrace_avail_open(struct inode *, struct file *file)
{
	if (ftrace_disabled)
		return -ENODEV;
	return ftrace_open_list(file, 0);
}

int ftrace_enabled_open(struct inode *, struct file *file) { return ftrace_open_list(file, FTRACE_ITER_ENABLED); }

} // namespace

// Opens one of a client's filter files; flag says which set. A writer gets a private copy to edit,
// so nothing takes effect before the close. O_TRUNC starts with an empty copy and leaves the live
// set alone until then.
int ftrace_regex_open(struct ftrace_ops *ops, unsigned flag, struct file *file)
{
	struct ftrace_iterator *iter;
	int ret = 0;

	ftrace_ops_init(ops);
	if (ftrace_disabled)
		return -ENODEV;
	iter = static_cast<struct ftrace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	if (!iter)
		return -ENOMEM;
	if (trace_parser_get_init(&iter->parser, FTRACE_BUFF_MAX)) {
		kfree(iter);
		return -ENOMEM;
	}
	iter->ops = ops;
	iter->flags = flag;
	mutex_lock(&ops->func_hash->regex_lock);
	if (file->f_mode & FMODE_WRITE) {
		struct ftrace_hash *cur = flag & FTRACE_ITER_NOTRACE ? ops->func_hash->notrace_hash : ops->func_hash->filter_hash;
		iter->hash = (file->f_flags & O_TRUNC) ? alloc_ftrace_hash(FTRACE_HASH_DEFAULT_BITS)
						       : alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, cur);
		if (!iter->hash) {
			ret = -ENOMEM;
			goto fail;
		}
	}
	// A readable file keeps the iterator inside its seq_file, a write-only one directly in
	// private_data. file_iter undoes this choice by the same mode bit.
	if (file->f_mode & FMODE_READ) {
		ret = seq_open(file, &show_ftrace_seq_ops);
		if (ret) {
			free_ftrace_hash(iter->hash);
			goto fail;
		}
		static_cast<struct seq_file *>(file->private_data)->private_ = iter;
	} else {
		file->private_data = iter;
	}
	mutex_unlock(&ops->func_hash->regex_lock);
	return 0;
fail:
	mutex_unlock(&ops->func_hash->regex_lock);
	trace_parser_put(&iter->parser);
	kfree(iter);
	return ret;
}

namespace {

struct ftrace_ops *file_ops(struct inode *inode)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	// A missing array or one without a client falls back to the top-level client.
	return tr && tr->ops ? tr->ops : &global_ops;
}

/* An array's filter files hold the array: its client goes with the instance. */
int ftrace_array_regex_open(struct inode *inode, unsigned flag, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	int ret;

	// The reference is dropped in ftrace_array_regex_release, or right below if the open fails.
	if (tr && trace_array_get(tr) < 0)
		return -ENODEV;
	ret = ftrace_regex_open(file_ops(inode), flag, file);
	if (ret && tr)
		trace_array_put(tr);
	return ret;
}

int ftrace_filter_open(struct inode *inode, struct file *file)
{
	// DO_HASH adds the function probes to the listing; the notrace file does without them.
	return ftrace_array_regex_open(inode, FTRACE_ITER_FILTER | FTRACE_ITER_DO_HASH, file);
}

int ftrace_notrace_open(struct inode *inode, struct file *file)
{
	return ftrace_array_regex_open(inode, FTRACE_ITER_NOTRACE, file);
}

/*
 * A word refused by the parser (too long, or a fault) is dropped whole: it
 * is neither applied at close nor continued by the next write.
 */
void drop_word(struct trace_parser *parser)
{
	// Both are needed: idx 0 means no characters to apply, cont false means the next write begins
	// a new word.
	parser->idx = 0;
	parser->cont = false;
}

struct ftrace_iterator *file_iter(struct file *file)
{
	if (file->f_mode & FMODE_READ)
		return static_cast<struct ftrace_iterator *>(static_cast<struct seq_file *>(file->private_data)->private_);
	return static_cast<struct ftrace_iterator *>(file->private_data);
}

// Takes the next word from the user's buffer and applies it to the private copy once it is
// complete. The return value is the number of bytes taken, which may be less than cnt, so the
// writer continues from there.
ssize_t ftrace_regex_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos, int enable)
{
	struct ftrace_iterator *iter = file_iter(file);
	struct trace_parser *parser = &iter->parser;

	if (!cnt)
		return 0;
	if (ftrace_disabled)
		return -ENODEV;
	if (!iter->hash)
		return -EBADF;
	int read = trace_get_user(parser, ubuf, cnt, ppos);
	if (read < 0) {
		drop_word(parser);
		return read;
	}
	// With cont set the word is not finished; it stays in the parser for the next write or for the
	// close.
	if (parser->idx && !parser->cont) {
		int ret = ftrace_process_regex(iter->hash, parser->buffer, enable);
		// Emptied before the error check, so a rejected word is not applied a second time at
		// close.
		parser->idx = 0;
		if (ret < 0)
			return ret;
	}
	return read;
}

} // namespace

ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 1);
}

namespace {

ssize_t ftrace_notrace_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 0);
}

} // namespace

// Closing is what makes the edits count: the last word is applied, the copy is committed as a
// whole and the sites are patched. Opening with O_TRUNC and closing without writing therefore
// empties the set.
int ftrace_regex_release(struct inode *inode, struct file *file)
{
	// Fetched first, because seq_release frees the seq_file through which a readable file reaches
	// it.
	struct ftrace_iterator *iter = file_iter(file);
	struct trace_parser *parser = &iter->parser;

	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	if (iter->hash && parser->idx) {
		parser->buffer[parser->idx] = 0;
		match_records(iter->hash, parser->buffer, (int)parser->idx, nullptr);
	}
	trace_parser_put(parser);
	mutex_lock(&iter->ops->func_hash->regex_lock);
	// A file opened only for reading has no copy and commits nothing. The drained or unused copy
	// is freed below in either case.
	if (iter->hash)
		ftrace_commit_hash(iter->ops, iter->flags & FTRACE_ITER_NOTRACE ? 0 : 1, iter->hash);
	mutex_unlock(&iter->ops->func_hash->regex_lock);
	free_ftrace_hash(iter->hash);
	kfree(iter);
	return 0;
}

namespace {

int ftrace_array_regex_release(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);

	// Before the reference goes: the commit uses the client, which belongs to the array.
	ftrace_regex_release(inode, file);
	if (tr)
		trace_array_put(tr);
	return 0;
}

} // namespace

loff_t ftrace_filter_lseek(struct file *file, loff_t offset, int whence)
{
	if (file->f_mode & FMODE_READ)
		return seq_lseek(file, offset, whence);
	// A write-only file has no seq_file to seek in. Every seek puts the position at 0 and reports
	// success.
	file->f_pos = 0;
	return 0;
}

namespace {

constinit const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_avail_open,
	.release = seq_release_private,
};

constinit const struct file_operations ftrace_enabled_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_enabled_open,
	.release = seq_release_private,
};

constinit const struct file_operations ftrace_filter_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = ftrace_filter_open,
	.release = ftrace_array_regex_release,
};

constinit const struct file_operations ftrace_notrace_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_notrace_write,
	.open = ftrace_notrace_open,
	.release = ftrace_array_regex_release,
};

/* ---- the PID filter ---- */

void ftrace_filter_pid_sched_switch_probe(void *data, bool, struct task_struct *, struct task_struct *next)
{
	auto *tr = static_cast<struct trace_array *>(data);
	struct trace_pid_list *pids = READ_ONCE(tr->function_pids);

	// Runs at each task switch while a PID list exists and stores the verdict on the incoming task
	// for this CPU. ftrace_pid_func and ftrace_pid_ignored read just this flag and need not search
	// the list.
	tr->trace_buffer.data[raw_smp_processor_id()].ftrace_ignore_pid = trace_ignore_this_task(pids, next);
}

void ignore_task_cpu(void *data)
{
	auto *tr = static_cast<struct trace_array *>(data);
	struct trace_pid_list *pids = READ_ONCE(tr->function_pids);

	// The same for the task running now, which would otherwise keep an outdated verdict until its
	// next switch.
	tr->trace_buffer.data[raw_smp_processor_id()].ftrace_ignore_pid = trace_ignore_this_task(pids, current);
}

/* Re-picks the wrapped or plain callback of every PID-honouring client; under ftrace_lock. */
void ftrace_update_pid_func(void)
{
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (!(op->flags & FTRACE_OPS_FL_PID))
			continue;
		// Both choices end at the client's real callback: ftrace_pid_func reaches it through
		// saved_func, which ftrace_startup filled in.
		op->func = ops_has_pids(op) ? ftrace_pid_func : op->saved_func;
		/* A private trampoline calls the callback directly: it follows the change. */
		if (op->flags & FTRACE_OPS_FL_ALLOC_TRAMP)
			arch_ftrace_update_trampoline(op);
	}
	update_ftrace_function();
	ftrace_startup_enable(0);
}

void clear_ftrace_pids(struct trace_array *tr)
{
	struct trace_pid_list *pids = tr->function_pids;
	int cpu;

	if (!pids)
		return;
	// The order matters. The switch probe goes first so it cannot set the flags again, then the
	// flags are cleared, then the list is unpublished and the plain callbacks return. The list is
	// freed after the wait, when no CPU can still be reading it.
	unregister_trace_sched_switch(ftrace_filter_pid_sched_switch_probe, tr);
	for_each_possible_cpu(cpu)
		tr->trace_buffer.data[cpu].ftrace_ignore_pid = false;
	WRITE_ONCE(tr->function_pids, nullptr);
	ftrace_update_pid_func();
	ftrace_sync_all();
	trace_free_pid_list(pids);
}

} // namespace

/* An array going away drops its PID list, and with it the switch probe that points at the array. */
void ftrace_clear_pids(struct trace_array *tr)
{
	MutexGuard guard(ftrace_lock);
	clear_ftrace_pids(tr);
}

namespace {

// Returned by fpid_start in place of an entry when there is no list, so that the file shows its
// "no pid" line instead of nothing. fpid_next ends the listing after it.
constexpr long FTRACE_NO_PIDS = 0x400001;

void *fpid_start(struct seq_file *m, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);

	// Stays locked until fpid_stop, so the list cannot be replaced or freed while it is printed.
	mutex_lock(&ftrace_lock);
	struct trace_pid_list *pids = tr->function_pids;
	if (!pids)
		return *pos ? nullptr : (void *)FTRACE_NO_PIDS;
	return trace_pid_start(pids, pos);
}

void *fpid_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);

	if (v == (void *)FTRACE_NO_PIDS) {
		(*pos)++;
		return nullptr;
	}
	return trace_pid_next(tr->function_pids, v, pos);
}

void fpid_stop(struct seq_file *, void *) { mutex_unlock(&ftrace_lock); }

int fpid_show(struct seq_file *m, void *v)
{
	if (v == (void *)FTRACE_NO_PIDS) {
		seq_puts(m, "no pid\n");
		return 0;
	}
	return trace_pid_show(m, v);
}

constinit const struct seq_operations ftrace_pid_sops = {
	.start = fpid_start,
	.stop = fpid_stop,
	.next = fpid_next,
	.show = fpid_show,
};

int ftrace_pid_open(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);

	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Truncation takes effect at open, unlike in the filter files, where it waits for the close.
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&ftrace_lock);
		clear_ftrace_pids(tr);
		mutex_unlock(&ftrace_lock);
	}
	int ret = seq_open(file, &ftrace_pid_sops);
	if (ret < 0) {
		trace_array_put(tr);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = tr;
	return 0;
}

ssize_t ftrace_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(static_cast<struct seq_file *>(filp->private_data)->private_);
	struct trace_pid_list *pid_list = nullptr;

	if (!cnt)
		return 0;
	mutex_lock(&ftrace_lock);
	struct trace_pid_list *filtered = tr->function_pids;
	// Builds a new list from the present one and the written PIDs instead of changing the live
	// one, which other CPUs read without a lock. An error leaves the old list in force.
	int ret = trace_pid_write(filtered, &pid_list, ubuf, cnt);
	if (ret < 0) {
		mutex_unlock(&ftrace_lock);
		return ret;
	}
	__atomic_store_n(&tr->function_pids, pid_list, __ATOMIC_RELEASE);
	// A first list needs the switch probe; a later one finds it registered already and just has to
	// retire the old list once all CPUs have scheduled.
	if (filtered) {
		ftrace_sync_all();
		trace_free_pid_list(filtered);
	} else if (pid_list) {
		register_trace_sched_switch(ftrace_filter_pid_sched_switch_probe, tr);
	}
	// Waits for each CPU to judge its current task against the new list before the callbacks are
	// switched to the PID check.
	on_each_cpu(ignore_task_cpu, tr, 1);
	ftrace_update_pid_func();
	mutex_unlock(&ftrace_lock);
	*ppos += ret;
	return ret;
}

int ftrace_pid_release(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	trace_array_put(tr);
	return seq_release(inode, file);
}

constinit const struct file_operations ftrace_pid_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_pid_write,
	.open = ftrace_pid_open,
	.release = ftrace_pid_release,
};

} // namespace

bool ftrace_pid_ignored(void)
{
	// Without a list nothing is ignored, whatever the per-CPU flag says.
	if (!READ_ONCE(global_trace.function_pids))
		return false;
	return global_trace.trace_buffer.data[raw_smp_processor_id()].ftrace_ignore_pid;
}

/* ---- function-graph tracing ---- */

namespace {

constinit bool kill_ftrace_graph;
int ftrace_graph_entry_stub(struct ftrace_graph_ent *) { return 0; }
void ftrace_graph_return_stub(struct ftrace_graph_ret *) {}
constinit trace_func_graph_ret_t ftrace_graph_return = ftrace_graph_return_stub;
// The hook called at function entry: either the registered callback itself or
// ftrace_graph_entry_test in front of it. __ftrace_graph_entry keeps the callback itself.
constinit trace_func_graph_ent_t ftrace_graph_entry = ftrace_graph_entry_stub;
constinit trace_func_graph_ent_t __ftrace_graph_entry = ftrace_graph_entry_stub;

/* The sites must call a trampoline for the graph jump to be reached: this client only asks for that. */
constinit struct ftrace_ops graph_ops = {
	.func = reinterpret_cast<ftrace_func_t>(ftrace_stub),
	.next = nullptr,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED | FTRACE_OPS_FL_PID,
	.private_data = nullptr,
	.saved_func = nullptr,
	.local_hash = {},
	.func_hash = &global_ops.local_hash,
	.old_hash = {},
	.trampoline = 0,
	.trampoline_size = 0,
};

int ftrace_graph_entry_test(struct ftrace_graph_ent *trace)
{
	/*
	 * The graph hook runs preemptible; the global sets are freed once
	 * every processor has scheduled, which only covers a look-up made
	 * with preemption off.
	 */
	preempt_disable_notrace();
	int selected = ftrace_ops_test(&global_ops, trace->func, nullptr);
	preempt_enable_notrace();
	if (!selected)
		return 0;
	return __ftrace_graph_entry(trace);
}

// With just the top-level and graph clients, which share the same sets, a site is a call only if
// those sets select it. Another client can turn further sites into calls, and the graph hook would
// see them too, so the look-up is put in front.
void update_function_graph_func(void)
{
	bool other = false;

	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
		if (op != &global_ops && op != &graph_ops)
			other = true;
	}
	ftrace_graph_entry = other ? ftrace_graph_entry_test : __ftrace_graph_entry;
}

/* The graph lists ("set_graph_function", "set_graph_notrace"). */
constinit DEFINE_MUTEX(graph_lock);
constinit unsigned long ftrace_graph_funcs[FTRACE_GRAPH_MAX_FUNCS];
constinit int ftrace_graph_count;
constinit unsigned long ftrace_graph_notrace_funcs[FTRACE_GRAPH_MAX_FUNCS];
constinit int ftrace_graph_notrace_count;


} // namespace

bool ftrace_graph_is_dead(void) { return READ_ONCE(kill_ftrace_graph); }
// Ends graph tracing for good after a fault in a return stack. ftrace_push_return_trace then hooks
// no more returns; those already hooked still find their addresses.
void ftrace_graph_stop(void) { WRITE_ONCE(kill_ftrace_graph, true); }

int ftrace_graph_entry_call(struct ftrace_graph_ent *trace) { return READ_ONCE(ftrace_graph_entry)(trace); }

int ftrace_graph_addr(unsigned long addr)
{
	// The count is read once, so the loop keeps one bound while the list changes. An empty list
	// means every function, hence 1; the notrace counterpart below answers 0 for its empty list.
	int n = READ_ONCE(ftrace_graph_count);
	if (!n)
		return 1;
	for (int i = 0; i < n; i++)
		if (READ_ONCE(ftrace_graph_funcs[i]) == addr)
			return 1;
	return 0;
}

int ftrace_graph_nr_funcs(void) { return READ_ONCE(ftrace_graph_count); }

int ftrace_graph_notrace_addr(unsigned long addr)
{
	int n = READ_ONCE(ftrace_graph_notrace_count);
	for (int i = 0; i < n; i++)
		if (READ_ONCE(ftrace_graph_notrace_funcs[i]) == addr)
			return 1;
	return 0;
}

// Records the real return address of a function about to run with a replaced one, so
// ftrace_return_to_handler can find it again. A non-zero result means nothing was pushed, and the
// caller must leave the return address alone.
int ftrace_push_return_trace(unsigned long ret, unsigned long func, int *depth, unsigned long frame_pointer,
			     unsigned long *retp)
{
	struct task_struct *t = current;

	struct ftrace_ret_stack *stack = READ_ONCE(t->ret_stack);

	if (ftrace_graph_is_dead() || !stack)
		return -EBUSY;
	/* curr_ret_stack is the index of the top entry: -1 when the stack is empty. */
	if (t->curr_ret_stack >= FTRACE_RETFUNC_DEPTH - 1) {
		t->trace_overrun++;
		return -EBUSY;
	}
	/* Inside a function of the notrace list nothing below it is hooked. */
	if (t->curr_ret_stack < -1)
		return -EBUSY;
	unsigned long long calltime = trace_clock_local();
	// The slot is claimed before it is filled. An interrupt that traces functions in between takes
	// the next slots and gives them back, so it cannot overwrite this one; barrier keeps the
	// compiler from changing the order.
	int index = ++t->curr_ret_stack;
	// Marks the function's whole call tree as excluded by making the index negative. From index 3
	// it becomes -65533, so deeper entries are refused above; on return 65536 is added again and
	// slot 3 is found.
	if (ftrace_graph_notrace_addr(func))
		t->curr_ret_stack -= 65536;
	barrier();
	stack[index].ret = ret;
	stack[index].func = func;
	stack[index].calltime = calltime;
	stack[index].subtime = 0;
	stack[index].fp = frame_pointer;
	// Where on the stack the address was replaced. An unwinder uses it to match a frame with its
	// entry.
	stack[index].retp = retp;
	*depth = t->curr_ret_stack;
	return 0;
}

// Reached when a hooked function returns: pops the top entry, reports the call and hands back the
// real return address to continue at. It has to succeed even after graph tracing was stopped,
// since the function has no other way back.
extern "C" unsigned long ftrace_return_to_handler(unsigned long)
{
	struct task_struct *t = current;
	struct ftrace_graph_ret trace;
	int index = t->curr_ret_stack;

	if (index < 0)
		index += 65536;
	// Without a valid entry the real address is lost and there is nowhere to return to, so the way
	// leads to panic.
	if (unlikely(index < 0 || index >= FTRACE_RETFUNC_DEPTH)) {
		ftrace_graph_stop();
		WARN_ON(1);
		return (unsigned long)panic;
	}
	unsigned long ret = t->ret_stack[index].ret;
	trace.func = t->ret_stack[index].func;
	trace.calltime = t->ret_stack[index].calltime;
	// The entry is copied out before the pop: once the index drops, an interrupt may reuse the
	// slot.
	trace.overrun = t->trace_overrun;
	trace.depth = index;
	barrier();
	/* Popped before the callback, so an interrupt arriving now is traced at the right depth. */
	bool excluded = --t->curr_ret_stack < -1;
	// Undoes the offset of a notrace function. From -65533 the decrement gives -65534, and adding
	// 65536 gives 2, the caller's level. Such a function is not reported.
	if (excluded)
		t->curr_ret_stack += 65536;
	else {
		// Keeps the callback from being entered again through functions it calls itself. If it is
		// refused the report is lost, but the return still goes on.
		int bit = trace_test_and_set_recursion(TRACE_GRAPH_START);
		if (bit >= 0) {
			trace.rettime = trace_clock_local();
			READ_ONCE(ftrace_graph_return)(&trace);
			trace_clear_recursion(bit);
		}
	}
	if (unlikely(!ret)) {
		ftrace_graph_stop();
		WARN_ON(1);
		return (unsigned long)panic;
	}
	return ret;
}

// Translates a return address met while unwinding: one that points to the hook is replaced by the
// real address of the entry with the same stack slot. Without a matching entry it is passed back
// as it was.
unsigned long ftrace_graph_ret_addr(struct task_struct *task, int *, unsigned long ret, unsigned long *retp)
{
	if (ret != (unsigned long)return_to_handler)
		return ret;
	struct ftrace_ret_stack *stack = READ_ONCE(task->ret_stack);
	if (!stack)
		return ret;
	int top = task->curr_ret_stack;
	// The index is offset while the task is inside a notrace function; its entries are still there
	// to be found.
	if (top < -1)
		top += 65536;
	for (int i = 0; i <= top && i < FTRACE_RETFUNC_DEPTH; i++)
		if (stack[i].retp == retp)
			return stack[i].ret;
	return ret;
}

namespace {

constinit bool fgraph_sleep_time = true;

/*
 * With "sleep-time" off, the time a task spends switched out is moved out
 * of the durations of the calls it has open: their call times move
 * forward by it. A time stamp is used once, and none is left while the
 * option is on, so a stamp from an earlier period never counts.
 */
void ftrace_graph_probe_sched_switch(void *, bool, struct task_struct *prev, struct task_struct *next)
{
	if (READ_ONCE(fgraph_sleep_time)) {
		prev->ftrace_timestamp = 0;
		return;
	}
	unsigned long long now = trace_clock_local();
	prev->ftrace_timestamp = now;
	// Zero means no switch-out was recorded for this task, so there is no time to take off.
	unsigned long long stamp = next->ftrace_timestamp;
	if (!stamp)
		return;
	next->ftrace_timestamp = 0;
	struct ftrace_ret_stack *stack = READ_ONCE(next->ret_stack);
	if (!stack)
		return;
	int top = next->curr_ret_stack;
	if (top < -1)
		top += 65536;
	if (top >= FTRACE_RETFUNC_DEPTH)
		top = FTRACE_RETFUNC_DEPTH - 1;
	// Moves the start of all open calls. A call begun at 80, its task switched out at 100 and back
	// at 150, now counts from 130; returning at 170 it lasted 40 instead of 90.
	for (int i = top; i >= 0; i--)
		stack[i].calltime += now - stamp;
}

} // namespace

void ftrace_graph_sleep_time_control(bool enable) { WRITE_ONCE(fgraph_sleep_time, enable); }

/* Durations always include the time spent in the traced children: nothing to switch. */
void ftrace_graph_graph_time_control(bool) {}

/*
 * The task that writes the hibernation image copies and restores memory
 * under its own feet: its returns are not hooked while it does.
 */
int ftrace_suspend_notifier_call(struct notifier_block *, unsigned long state, void *)
{
	switch (state) {
	case PM_EV_HIBERNATE_PREPARE:
		// A counter on the current task: prepare and post must come from the same task for it to
		// balance.
		current->tracing_graph_pause++;
		break;
	case PM_EV_HIBERNATE_POST:
		current->tracing_graph_pause--;
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

namespace {

constinit struct notifier_block ftrace_suspend_notifier = {
	.notifier_call = ftrace_suspend_notifier_call,
	.priority = 0,
};

} // namespace

/* ---- the tasks' return stacks ---- */

/* Each processor's idle task's stack: allocated once, kept for good (an idle task never exits). */
DEFINE_PER_CPU(struct ftrace_ret_stack *, idle_ret_stack);

namespace {

constexpr size_t FTRACE_RET_STACK_BYTES = FTRACE_RETFUNC_DEPTH * sizeof(struct ftrace_ret_stack);

struct ftrace_ret_stack *alloc_ret_stack(gfp_t gfp)
{
	return static_cast<struct ftrace_ret_stack *>(kmalloc(FTRACE_RET_STACK_BYTES, gfp));
}

/*
 * The stack is used by its task from any function entry: its state first,
 * the stack last. A task given one meanwhile (a new child is offered one
 * both by the walk over all tasks and at the end of its fork) keeps it:
 * false, and the caller still owns stack.
 */
bool publish_ret_stack(struct task_struct *t, struct ftrace_ret_stack *stack)
{
	// The exchange succeeds only if the task has no stack at that moment, so two givers cannot
	// both win. The release order makes the state written above visible before the stack. The
	// caller sets curr_ret_stack first.
	struct ftrace_ret_stack *none = nullptr;

	WRITE_ONCE(t->tracing_graph_pause, 0);
	t->trace_overrun = 0;
	t->ftrace_timestamp = 0;
	return __atomic_compare_exchange_n(&t->ret_stack, &none, stack, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

constexpr int FTRACE_RETSTACK_ALLOC_SIZE = 32;

/*
 * Gives every thread without a return stack one, in batches allocated
 * outside the task-list lock; what a batch has left over is freed.
 */
int alloc_retstack_tasklist(void)
{
	auto **batch = static_cast<struct ftrace_ret_stack **>(
		kcalloc(FTRACE_RETSTACK_ALLOC_SIZE, sizeof(struct ftrace_ret_stack *), GFP_KERNEL));
	if (!batch)
		return -ENOMEM;
	int cpu;
	/* A stack already given stays as it is: its task may be inside traced functions. */
	for_each_online_cpu(cpu) {
		// Idle tasks are not found by the walk over processes below, so they are served here.
		struct task_struct *idle = idle_task(cpu);
		if (idle && !idle->ret_stack)
			ftrace_graph_init_idle_task(idle, cpu);
	}
	int ret = 0;
	// Each round allocates a full batch, hands it out under the lock and repeats if tasks remain.
	// For 70 tasks the rounds give out 32, 32 and 6, and the last frees 26. The sleeping
	// allocation cannot be made while tasklist_lock is held.
	for (bool more = true; more;) {
		int i;
		for (i = 0; i < FTRACE_RETSTACK_ALLOC_SIZE; i++) {
			batch[i] = alloc_ret_stack(GFP_KERNEL);
			if (!batch[i])
				break;
		}
		if (i < FTRACE_RETSTACK_ALLOC_SIZE) {
			// Frees what this round allocated. Stacks given out in earlier rounds stay with their
			// tasks.
			while (i--)
				kfree(batch[i]);
			ret = -ENOMEM;
			break;
		}
		int used = 0;
		struct task_struct *g, *t;
		more = false;
		read_lock(&tasklist_lock);
		for_each_process_thread(g, t) {
			if (t->ret_stack)
				continue;
			if (used == FTRACE_RETSTACK_ALLOC_SIZE) {
				more = true;
				goto unlock;
			}
			// Empty before the stack is published: the task may use it right after.
			t->curr_ret_stack = -1;
			if (publish_ret_stack(t, batch[used]))
				used++;
		}
	unlock:
		read_unlock(&tasklist_lock);
		for (i = used; i < FTRACE_RETSTACK_ALLOC_SIZE; i++)
			kfree(batch[i]);
	}
	kfree(batch);
	return ret;
}

} // namespace

void ftrace_graph_init_task(struct task_struct *t)
{
	/* The copy of the parent must not keep its stack: the child's own or none. */
	t->ret_stack = nullptr;
	// The child starts outside all traced functions, whatever its parent was in the middle of.
	t->curr_ret_stack = -1;
	t->trace_recursion = 0;
	if (READ_ONCE(ftrace_graph_active)) {
		struct ftrace_ret_stack *stack = alloc_ret_stack(GFP_KERNEL);
		/* Without one the task is simply not graph traced. */
		if (stack)
			publish_ret_stack(t, stack);
	}
}

/*
 * A new task now in the task list, not yet running. A graph tracer that
 * started after its fork looked (in ftrace_graph_init_task) but walked the
 * task list before the task was in it gave it no stack: it gets one here.
 * Whichever of the two comes second sees the other's part: the walk finds
 * the task in the list, or this sees the tracer active.
 *
 * The look and the stack's set-up happen under the task-list lock, which
 * the walk holds over its own look and set-up: a walk preempted between
 * finding the task without a stack and setting one up would otherwise
 * reset the index and pause count of a stack given here meanwhile, with
 * the task by then running inside traced functions.
 */
void ftrace_graph_fork_linked(struct task_struct *t)
{
	// Makes the task's place in the list visible before the look at ftrace_graph_active, so that
	// at least one side notices the other. The look itself is the cheap way out; a task with PID 0
	// is an idle task and is served elsewhere.
	smp_mb();
	if (!READ_ONCE(ftrace_graph_active) || READ_ONCE(t->ret_stack) || !t->pid)
		return;
	struct ftrace_ret_stack *stack = alloc_ret_stack(GFP_KERNEL);
	if (!stack)
		return;
	bool published = false;
	write_lock_irq(&tasklist_lock);
	// Looked at again under the lock, since the walk may have given the task a stack while this
	// one was being allocated. published stays false then, and the spare is freed.
	if (!t->ret_stack) {
		t->curr_ret_stack = -1;
		published = publish_ret_stack(t, stack);
	}
	write_unlock_irq(&tasklist_lock);
	if (!published)
		kfree(stack);
}

/*
 * An idle task set up (again, its processor coming back online maybe after
 * going down inside traced functions): empty, on its processor's stack.
 */
void ftrace_graph_init_idle_task(struct task_struct *t, int cpu)
{
	struct ftrace_ret_stack *own = per_cpu(idle_ret_stack, cpu);

	// Entries left from before the CPU went down belong to calls that will never return, so the
	// stack is declared empty.
	t->curr_ret_stack = -1;
	t->trace_recursion = 0;
	t->tracing_graph_pause = 0;
	t->trace_overrun = 0;
	t->ftrace_timestamp = 0;
	if (WARN_ON(t->ret_stack && t->ret_stack != own)) {
		/* A stack given at its fork: its processor's is the one it keeps. */
		struct ftrace_ret_stack *other = t->ret_stack;
		WRITE_ONCE(t->ret_stack, nullptr);
		barrier();
		kfree(other);
	}
	if (!READ_ONCE(ftrace_graph_active) || t->ret_stack)
		return;
	if (!own) {
		own = alloc_ret_stack(GFP_KERNEL);
		if (!own)
			return;
		// Remembered per CPU, so the next time this CPU comes up the same memory is used.
		per_cpu(idle_ret_stack, cpu) = own;
	}
	publish_ret_stack(t, own);
}

void ftrace_graph_exit_task(struct task_struct *t)
{
	struct ftrace_ret_stack *stack = t->ret_stack;

	/* Unwinders of the task may still look: the pointer goes before the memory. */
	WRITE_ONCE(t->ret_stack, nullptr);
	barrier();
	kfree(stack);
}

// Starts function-graph tracing with one pair of callbacks; a second registration gets -EBUSY.
// Every task gets a return stack first, then the callbacks are set, and only then does the client
// start and the jump in the trampolines open.
int register_ftrace_graph(trace_func_graph_ret_t retfunc, trace_func_graph_ent_t entryfunc)
{
	int ret;

	mutex_lock(&ftrace_lock);
	if (ftrace_graph_active) {
		mutex_unlock(&ftrace_lock);
		return -EBUSY;
	}
	// Set before the walk over all tasks, so a task forked meanwhile gets its stack from the fork
	// path if the walk misses it.
	ftrace_graph_active = 1;
	ret = alloc_retstack_tasklist();
	if (ret) {
		ftrace_graph_active = 0;
		mutex_unlock(&ftrace_lock);
		return ret;
	}
	ftrace_graph_return = retfunc;
	__ftrace_graph_entry = entryfunc;
	// Begins with the checking hook; update_function_graph_func replaces it by the direct one if
	// no other client is there. ftrace_startup decides again with the graph client on the list.
	ftrace_graph_entry = ftrace_graph_entry_test;
	update_function_graph_func();
	// The graph client takes over the top-level array, so that ops_has_pids finds that array's PID
	// list.
	graph_ops.private_data = global_ops.private_data;
	ret = ftrace_startup(&graph_ops, FTRACE_START_FUNC_RET);
	if (ret)
		ftrace_graph_active = 0;
	mutex_unlock(&ftrace_lock);
	if (ret)
		return ret;
	register_pm_notifier(&ftrace_suspend_notifier);
	if (register_trace_sched_switch(ftrace_graph_probe_sched_switch, nullptr))
		pr_info("ftrace_graph: Couldn't activate tracepoint probe to kernel_sched_switch\n");
	return 0;
}

// Stops graph tracing. The stubs are set first, so calls still passing through the hooks do
// nothing. The tasks keep their return stacks: functions already entered still return through
// ftrace_return_to_handler and need their entries.
void unregister_ftrace_graph(void)
{
	mutex_lock(&ftrace_lock);
	if (!ftrace_graph_active) {
		mutex_unlock(&ftrace_lock);
		return;
	}
	ftrace_graph_active = 0;
	ftrace_graph_return = ftrace_graph_return_stub;
	ftrace_graph_entry = ftrace_graph_entry_stub;
	__ftrace_graph_entry = ftrace_graph_entry_stub;
	ftrace_shutdown(&graph_ops, FTRACE_STOP_FUNC_RET);
	mutex_unlock(&ftrace_lock);
	unregister_pm_notifier(&ftrace_suspend_notifier);
	unregister_trace_sched_switch(ftrace_graph_probe_sched_switch, nullptr);
}

namespace {

// State of an open graph list file. table and count point at one of the two lists, which lets both
// files share their operations.
struct ftrace_graph_data {
	unsigned long *table;
	int *count;
	struct trace_parser parser;
};

void *g_start(struct seq_file *m, loff_t *pos)
{
	auto *fgd = static_cast<struct ftrace_graph_data *>(m->private_);
	mutex_lock(&graph_lock);
	// An empty list yields the marker 1 for its single text line. It cannot be mistaken for an
	// entry, which is an address inside the table.
	if (!*fgd->count)
		return *pos == 0 ? (void *)1 : nullptr;
	return *pos < *fgd->count ? &fgd->table[*pos] : nullptr;
}

void *g_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *fgd = static_cast<struct ftrace_graph_data *>(m->private_);
	(*pos)++;
	// Also ends the listing after the marker, as the count is zero then.
	return *fgd->count && *pos < *fgd->count ? &fgd->table[*pos] : nullptr;
}

void g_stop(struct seq_file *, void *) { mutex_unlock(&graph_lock); }

int g_show(struct seq_file *m, void *v)
{
	auto *fgd = static_cast<struct ftrace_graph_data *>(m->private_);
	if (v == (void *)1) {
		seq_puts(m, fgd->table == ftrace_graph_funcs ? "#### all functions enabled ####\n"
							     : "#### no functions disabled ####\n");
		return 0;
	}
	seq_printf(m, "%ps\n", (void *)*static_cast<unsigned long *>(v));
	return 0;
}

constinit const struct seq_operations ftrace_graph_seq_ops = {
	.start = g_start,
	.stop = g_stop,
	.next = g_next,
	.show = g_show,
};

// Adds the functions matching a pattern to a list, or removes them for a "!" pattern. The caller
// holds graph_lock. Returns -EINVAL if nothing matched or, when removing, if no match was in the
// list.
int ftrace_set_func(unsigned long *array, int *idx, int size, char *buffer)
{
	struct ftrace_glob func_g = {};
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int not_, fail = 1;
	char str[KSYM_SYMBOL_LEN];

	func_g.type = filter_parse_regex(buffer, (int)strlen(buffer), &func_g.search, &not_);
	func_g.len = (unsigned)strlen(func_g.search);
	// Removal is allowed on a full list; only adding needs a free place.
	if (!not_ && *idx >= size)
		return -EBUSY;
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		mutex_unlock(&ftrace_lock);
		return -ENODEV;
	}
	do_for_each_ftrace_rec(pg, rec) {
		if (rec->flags & FTRACE_FL_DISABLED)
			continue;
		if (!kallsyms_lookup(rec->ip, nullptr, nullptr, nullptr, str) || !ftrace_match(str, &func_g))
			continue;
		int i;
		// i ends at the function's place in the list, or at *idx if it is not there.
		for (i = 0; i < *idx; i++)
			if (array[i] == rec->ip)
				break;
		if (!not_) {
			fail = 0;
			if (i == *idx) {
				// The slot is filled before the count covers it. A list that becomes full ends the
				// walk with success, though further matches are left out.
				WRITE_ONCE(array[*idx], rec->ip);
				WRITE_ONCE(*idx, *idx + 1);
				if (*idx >= size)
					goto out;
			}
		} else if (i < *idx) {
			// Closes the gap with the last entry, so the order is not kept. Removing A from {A, B,
			// C} gives {C, B}, with the count 2 and the third slot cleared.
			WRITE_ONCE(array[i], array[*idx - 1]);
			WRITE_ONCE(*idx, *idx - 1);
			array[*idx] = 0;
			fail = 0;
		}
	} while_for_each_ftrace_rec();
out:
	mutex_unlock(&ftrace_lock);
	return fail ? -EINVAL : 0;
}

int graph_open(struct inode *, struct file *file, unsigned long *table, int *count)
{
	if (ftrace_disabled)
		return -ENODEV;
	auto *fgd = static_cast<struct ftrace_graph_data *>(kzalloc(sizeof(struct ftrace_graph_data), GFP_KERNEL));
	if (!fgd)
		return -ENOMEM;
	if (trace_parser_get_init(&fgd->parser, FTRACE_BUFF_MAX)) {
		kfree(fgd);
		return -ENOMEM;
	}
	fgd->table = table;
	fgd->count = count;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&graph_lock);
		// The count goes first, so function entries stop looking at the slots that are cleared
		// next. The change shows at once, not at the close.
		WRITE_ONCE(*count, 0);
		memset(table, 0, FTRACE_GRAPH_MAX_FUNCS * sizeof(*table));
		mutex_unlock(&graph_lock);
	}
	if (file->f_mode & FMODE_READ) {
		int ret = seq_open(file, &ftrace_graph_seq_ops);
		if (ret) {
			trace_parser_put(&fgd->parser);
			kfree(fgd);
			return ret;
		}
		static_cast<struct seq_file *>(file->private_data)->private_ = fgd;
	} else {
		file->private_data = fgd;
	}
	return 0;
}

int ftrace_graph_open(struct inode *inode, struct file *file)
{
	return graph_open(inode, file, ftrace_graph_funcs, &ftrace_graph_count);
}

int ftrace_graph_notrace_open(struct inode *inode, struct file *file)
{
	return graph_open(inode, file, ftrace_graph_notrace_funcs, &ftrace_graph_notrace_count);
}

struct ftrace_graph_data *graph_data(struct file *file)
{
	if (file->f_mode & FMODE_READ)
		return static_cast<struct ftrace_graph_data *>(static_cast<struct seq_file *>(file->private_data)->private_);
	return static_cast<struct ftrace_graph_data *>(file->private_data);
}

ssize_t ftrace_graph_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct ftrace_graph_data *fgd = graph_data(file);

	if (!cnt)
		return 0;
	int read = trace_get_user(&fgd->parser, ubuf, cnt, ppos);
	if (read < 0) {
		drop_word(&fgd->parser);
		return read;
	}
	if (fgd->parser.idx && !fgd->parser.cont) {
		// The word has to be a terminated string for the strlen in ftrace_set_func.
		fgd->parser.buffer[fgd->parser.idx] = 0;
		mutex_lock(&graph_lock);
		int ret = ftrace_set_func(fgd->table, fgd->count, FTRACE_GRAPH_MAX_FUNCS, fgd->parser.buffer);
		mutex_unlock(&graph_lock);
		// Cleared whatever the result, so a rejected word does not run into the next one.
		fgd->parser.idx = 0;
		if (ret)
			return ret;
	}
	return read;
}

int ftrace_graph_release(struct inode *inode, struct file *file)
{
	struct ftrace_graph_data *fgd = graph_data(file);

	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	trace_parser_put(&fgd->parser);
	kfree(fgd);
	return 0;
}

constinit const struct file_operations ftrace_graph_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_open,
	.release = ftrace_graph_release,
};

constinit const struct file_operations ftrace_graph_notrace_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_notrace_open,
	.release = ftrace_graph_release,
};

} // namespace

/* Every array has a PID list of its own for its function client. */
void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer)
{
	trace_create_file("set_ftrace_pid", 0644, d_tracer, tr, &ftrace_pid_fops);
}

/* The trampolines' callback goes back to the stub at their next retargeting. */
void clear_ftrace_function(void)
{
	ftrace_trace_function = reinterpret_cast<ftrace_func_t>(ftrace_stub);
}

void ftrace_init_global_array_ops(struct trace_array *tr)
{
	tr->ops = &global_ops;
	// The array is what ftrace_pid_func and ops_has_pids use to find the PID list and the per-CPU
	// flags.
	global_ops.private_data = tr;
}

void ftrace_init_tracefs_toplevel(void)
{
	// Before the files exist, since opening one looks up the client through the array.
	ftrace_init_global_array_ops(&global_trace);
	trace_create_file("available_filter_functions", 0444, nullptr, nullptr, &ftrace_avail_fops);
	trace_create_file("enabled_functions", 0444, nullptr, nullptr, &ftrace_enabled_fops);
	// The filter files carry the array, through which file_ops finds the client; the listings and
	// graph files work on global state and carry none.
	trace_create_file("set_ftrace_filter", 0644, nullptr, &global_trace, &ftrace_filter_fops);
	trace_create_file("set_ftrace_notrace", 0644, nullptr, &global_trace, &ftrace_notrace_fops);
	trace_create_file("set_graph_function", 0644, nullptr, nullptr, &ftrace_graph_fops);
	trace_create_file("set_graph_notrace", 0644, nullptr, nullptr, &ftrace_graph_notrace_fops);
}

/* Every instance has a function-tracing client of its own, with its own filter files. */
void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func)
{
	if (!tr->ops)
		return;
	/* The top level has one client: a second tracer's callback would silently replace the first's. */
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		ftrace_func_t cur = tr->ops->func;
		if (WARN_ON(cur != reinterpret_cast<ftrace_func_t>(ftrace_stub)))
			pr_warn("ftrace ops had %pS for function\n", (void *)cur);
	}
	// Sets the callback for a tracer about to start; the client must not be registered, or the
	// running trampolines would not follow the change.
	tr->ops->func = func;
	tr->ops->private_data = tr;
}

void ftrace_reset_array_ops(struct trace_array *tr)
{
	// Back to the stub, which is what ftrace_init_array_ops expects to find at the top level.
	if (tr->ops)
		tr->ops->func = reinterpret_cast<ftrace_func_t>(ftrace_stub);
}

// Gives an instance its client, allocated zeroed and with empty sets. Coming from kmalloc it is
// marked dynamic at start-up, so its calls go through the list walker and it gets no private
// trampoline.
int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent)
{
	auto *ops = static_cast<struct ftrace_ops *>(kzalloc(sizeof(struct ftrace_ops), GFP_KERNEL));

	if (!ops)
		return -ENOMEM;
	ops->func = reinterpret_cast<ftrace_func_t>(ftrace_stub);
	ops->flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_PID;
	ops->private_data = tr;
	ftrace_ops_init(ops);
	tr->ops = ops;
	ftrace_create_filter_files(ops, parent);
	return 0;
}

/* An array's client gets its own filter files in parent (the files reach the client through its array). */
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent)
{
	auto *tr = static_cast<struct trace_array *>(ops->private_data);

	trace_create_file("set_ftrace_filter", 0644, parent, tr, &ftrace_filter_fops);
	trace_create_file("set_ftrace_notrace", 0644, parent, tr, &ftrace_notrace_fops);
}

/* The files go with their directory: the client is stopped if it still runs, and marked deleted. */
void ftrace_destroy_filter_files(struct ftrace_ops *ops)
{
	MutexGuard guard(ftrace_lock);
	if (ops->flags & FTRACE_OPS_FL_ENABLED)
		ftrace_shutdown(ops, 0);
	// Makes ftrace_startup refuse the client from now on, so it cannot come back between this and
	// the freeing.
	ops->flags |= FTRACE_OPS_FL_DELETED;
}

/* After the instance's tracer was reset: its client is no longer registered. */
void ftrace_destroy_function_files(struct trace_array *tr)
{
	if (!tr->ops)
		return;
	// Stop and mark the client, then free its sets, then the client itself: ftrace_free_filter
	// refuses while it is enabled.
	ftrace_destroy_filter_files(tr->ops);
	ftrace_free_filter(tr->ops);
	kfree(tr->ops);
	tr->ops = nullptr;
}

/* ---- start-up ---- */

int ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable)
{
	char *func;

	ftrace_ops_init(ops);
	while (buf) {
		func = strsep(&buf, ",");
		if (*func)
			ftrace_set_hash(ops, func, (int)strlen(func), 0, 0, 0, enable);
	}
	return 0;
}

namespace {

// Room for one boot option. The option handlers run before any record exists, so the text is kept
// here and applied by ftrace_init.
constexpr int FTRACE_FILTER_SIZE = 2048;
constinit char ftrace_filter_buf[FTRACE_FILTER_SIZE] __initdata;
constinit char ftrace_notrace_buf[FTRACE_FILTER_SIZE] __initdata;
constinit char ftrace_graph_buf[FTRACE_FILTER_SIZE] __initdata;
constinit char ftrace_graph_notrace_buf[FTRACE_FILTER_SIZE] __initdata;

int __init set_ftrace_filter(char *str)
{
	strscpy(ftrace_filter_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_filter=", set_ftrace_filter);

int __init set_ftrace_notrace(char *str)
{
	strscpy(ftrace_notrace_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_notrace=", set_ftrace_notrace);

int __init set_graph_function(char *str)
{
	strscpy(ftrace_graph_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_graph_filter=", set_graph_function);

int __init set_graph_notrace_function(char *str)
{
	strscpy(ftrace_graph_notrace_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_graph_notrace=", set_graph_notrace_function);

/* Each comma-separated glob into the graph list; errors are dropped as a boot option's are. */
void __init set_ftrace_early_graph(char *buf, int enable)
{
	unsigned long *table = enable ? ftrace_graph_funcs : ftrace_graph_notrace_funcs;
	int *count = enable ? &ftrace_graph_count : &ftrace_graph_notrace_count;

	// ftrace_set_func expects this lock and takes ftrace_lock inside it.
	mutex_lock(&graph_lock);
	while (buf) {
		char *func = strsep(&buf, ",");
		if (*func)
			ftrace_set_func(table, count, FTRACE_GRAPH_MAX_FUNCS, func);
	}
	mutex_unlock(&graph_lock);
}

void __init set_ftrace_early_filters(void)
{
	if (ftrace_filter_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_filter_buf, 1);
	if (ftrace_notrace_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_notrace_buf, 0);
	if (ftrace_graph_buf[0])
		set_ftrace_early_graph(ftrace_graph_buf, 1);
	if (ftrace_graph_notrace_buf[0])
		set_ftrace_early_graph(ftrace_graph_notrace_buf, 0);
}

/* "ftrace_enabled": 0 stops every site from calling the tracer without unregistering its clients. */
int ftrace_enable_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// The write goes to a local copy through a copy of the table entry. Letting proc_dointvec
	// store into ftrace_enabled directly would change the switch without the lock and without
	// patching a single site.
	int value = ftrace_enabled;
	struct ctl_table t = *table;

	t.data = &value;
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return ftrace_enable_sysctl_value(value);
}

struct ctl_table ftrace_sysctl_table[] = {
	{ .procname = "ftrace_enabled", .data = &ftrace_enabled, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = ftrace_enable_sysctl },
	{},
};

int __init ftrace_sysctl_init(void)
{
	register_sysctl("kernel", ftrace_sysctl_table);
	return 0;
}
fs_initcall(ftrace_sysctl_init);

} // namespace

// Start-up of the tracer: the architecture's part first, then the image's records, then the
// filters from the boot options, which need the records to match names. On failure ftrace_disabled
// stays set and later calls refuse.
extern "C" void __init ftrace_init(void)
{
	unsigned long count, flags;

	local_irq_save(flags);
	int ret = ftrace_dyn_arch_init();
	local_irq_restore(flags);
	if (ret)
		goto failed;
	count = (unsigned long)(__stop_mcount_loc - __start_mcount_loc);
	if (!count) {
		pr_info("ftrace: No functions to be traced?\n");
		goto failed;
	}
	pr_info("ftrace: allocating %ld entries in %ld pages\n", (long)count, (long)(count / ENTRIES_PER_PAGE + 1));
	// The switch starts on, and both values agree, so a first write of 1 finds nothing to do.
	last_ftrace_enabled = ftrace_enabled = 1;
	ftrace_mod_cmd_init();
	ftrace_process_locs(nullptr, const_cast<unsigned long *>(__start_mcount_loc),
			    const_cast<unsigned long *>(__stop_mcount_loc));
	set_ftrace_early_filters();
	return;
failed:
	ftrace_disabled = 1;
}

/* ---- module call sites ---- */

void ftrace_module_init(struct module *mod)
{
	// Nothing to do for a module without sites. The records made here stay disabled until
	// ftrace_module_enable.
	if (ftrace_disabled || !mod->num_ftrace_callsites)
		return;
	ftrace_process_locs(mod, mod->ftrace_callsites, mod->ftrace_callsites + mod->num_ftrace_callsites);
}

/*
 * The module's text is final: its sites join the accounting now, each
 * counted for every enabled client that selects it, and those wanted are
 * made calls. Its code has not run yet, so the sites are written directly.
 */
void ftrace_module_enable(struct module *mod)
{
	MutexGuard guard(ftrace_lock);

	if (ftrace_disabled)
		return;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		// A group never mixes modules, since each ftrace_process_locs call allocates its own, so
		// the first record speaks for the whole group.
		if (!pg->index || !ftrace_in_module_core(mod, pg->records[0].ip))
			continue;
		for (int i = 0; i < pg->index; i++) {
			struct dyn_ftrace *rec = &pg->records[i];
			unsigned long cnt = 0;
			bool regs = false;

			if (!ftrace_in_module_core(mod, rec->ip))
				break;
			// Clients that started while the module was loading skipped its disabled records, so
			// the count is made from scratch over all enabled clients.
			if (ftrace_start_up) {
				for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next) {
					if (!(op->flags & FTRACE_OPS_FL_ENABLED) || !hash_contains_ip(rec->ip, op->func_hash))
						continue;
					cnt++;
					/*
					 * A client that needs the registers must be reached through the
					 * register-saving trampoline here as on every other site: the
					 * plain one passes none and the client would never be called.
					 */
					if (op->flags & FTRACE_OPS_FL_SAVE_REGS)
						regs = true;
				}
			}
			// Overwrites all flags, which also drops the disabled mark and so opens the record to
			// filters and listings. TRAMP is not set, so the site calls a common trampoline.
			rec->flags = cnt | (regs ? FTRACE_FL_REGS : 0);
			if (!cnt)
				continue;
			int ret = __ftrace_replace_code(rec, 1);
			if (ret) {
				ftrace_bug(ret, rec);
				return;
			}
		}
	}
}

/* Unload or a failed load: the module's groups go; its text is never patched again. */
void ftrace_release_mod(struct module *mod)
{
	MutexGuard guard(ftrace_lock);

	if (ftrace_disabled)
		return;
	// Points at the link that leads to the current group, so unlinking is one store. It stays
	// where it is after a removal, as the next group has moved up behind it.
	struct ftrace_page **last_pg = &ftrace_pages_start;
	struct ftrace_page *prev = nullptr;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = *last_pg) {
		if (!pg->index || !ftrace_in_module_core(mod, pg->records[0].ip)) {
			prev = pg;
			last_pg = &pg->next;
			continue;
		}
		// The chain begins with the image's groups, which are never freed.
		if (WARN_ON(pg == ftrace_pages_start))
			return;
		// Keeps ftrace_pages on a live group: a later module is linked behind it.
		if (pg == ftrace_pages)
			ftrace_pages = prev;
		*last_pg = pg->next;
		// Cut off first, or ftrace_free_pages would free all groups behind it as well.
		pg->next = nullptr;
		ftrace_free_pages(pg);
	}
}
