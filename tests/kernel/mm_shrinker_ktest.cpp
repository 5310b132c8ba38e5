/*
 * Shrinkers and the list_lru: how much work one shrinker is asked for (the
 * deferred work carried over, small caches scanned whole, an overflowing
 * count, an abort), which node a shrinker is called for, and the list_lru's
 * add, delete and walk with each isolate result. The out-of-memory killer's
 * early exits, which kill nothing: an allocation without file-system access,
 * a notifier that frees memory, and the killer disabled; and a victim with
 * children (tests/user/oom_hog.c): the larger child with memory of its own
 * goes in its place.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched/task.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/oom.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/mman.h>
#include <varno/mm_space.h>
#include <varno/sched/mm.h>
#include <asm/pat.h>
#include "ktest_child.h"
#include "ktest_log.h"
#include "ktest_mm_borrowed.h"
#include "ktest_uprog.h"

namespace {

/* A made-up cache: it counts freeable objects and records every scan request. */
struct FakeCache {
	struct shrinker s = {};
	long objects = 0;
	int calls = 0;
	unsigned long scans[8] = {};
	int nids[8] = {};
	bool abort = false;
	struct task_struct *owner = nullptr; /* answers only this task's calls */

	static FakeCache *of(struct shrinker *s) { return container_of(s, FakeCache, s); }

	static unsigned long count(struct shrinker *s, struct shrink_control *sc)
	{
		FakeCache *c = of(s);
		if (c->owner && c->owner != current)
			return 0;
		return (unsigned long)c->objects;
	}
	static unsigned long scan(struct shrinker *s, struct shrink_control *sc)
	{
		FakeCache *c = of(s);
		if (c->calls < 8) {
			c->scans[c->calls] = sc->nr_to_scan;
			c->nids[c->calls] = sc->nid;
		}
		c->calls++;
		if (c->abort)
			return SHRINK_ABORT;
		unsigned long n = min((unsigned long)c->objects, sc->nr_to_scan);
		c->objects -= (long)n;
		return n;
	}

	explicit FakeCache(long n, long batch = 0)
	{
		objects = n;
		s.count_objects = count;
		s.scan_objects = scan;
		s.seeks = DEFAULT_SEEKS;
		s.batch = batch;
	}
	/* One deferred counter, as registration would give a shrinker without per-node state. */
	bool alloc_deferred()
	{
		s.nr_deferred = static_cast<atomic_long_t *>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL));
		return s.nr_deferred != nullptr;
	}
	~FakeCache() { kfree(s.nr_deferred); }
	FakeCache(const FakeCache &) = delete;
	FakeCache &operator=(const FakeCache &) = delete;

	unsigned long shrink(unsigned long nr_scanned, unsigned long nr_eligible)
	{
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		return do_shrink_slab(&sc, &s, nr_scanned, nr_eligible);
	}
	long deferred() const { return atomic_long_read(&s.nr_deferred[0]); }
};

void empty_cache_is_not_scanned(struct ktest *t)
{
	FakeCache c(0);
	KTEST_ASSERT(t, c.alloc_deferred());
	atomic_long_set(&c.s.nr_deferred[0], 77);
	KTEST_EXPECT_EQ(t, c.shrink(1000, 1000), 0);
	KTEST_EXPECT_EQ(t, c.calls, 0);
	/* The deferred work is left for a call that finds something to do. */
	KTEST_EXPECT_EQ(t, c.deferred(), 77);
}

/*
 * 50 objects, batch 128: each call with 25 of 99 LRU pages scanned asks for
 * (4 * 25 / 2) * 50 / 100 = 25; the first call defers it, the second reaches
 * the cache's size and scans it whole in one call of 50.
 */
void small_cache_scanned_whole_once_work_reaches_it(struct ktest *t)
{
	FakeCache c(50, 128);
	KTEST_ASSERT(t, c.alloc_deferred());

	KTEST_EXPECT_EQ(t, c.shrink(25, 99), 0);
	KTEST_EXPECT_EQ(t, c.calls, 0);
	KTEST_EXPECT_EQ(t, c.deferred(), 25);

	KTEST_EXPECT_EQ(t, c.shrink(25, 99), 50);
	KTEST_EXPECT_EQ(t, c.calls, 1);
	KTEST_EXPECT_EQ(t, c.scans[0], 50);
	KTEST_EXPECT_EQ(t, c.deferred(), 0);
}

/* Little new pressure only scans up to half the cache, however much was deferred. */
void deferred_work_alone_scans_at_most_half(struct ktest *t)
{
	FakeCache c(1000, 100);
	KTEST_ASSERT(t, c.alloc_deferred());
	atomic_long_set(&c.s.nr_deferred[0], 5000);

	/* delta = (4 * 1 / 2) * 1000 / 1001 = 1, far below a quarter of the cache. */
	KTEST_EXPECT_EQ(t, c.shrink(1, 1000), 500);
	KTEST_EXPECT_EQ(t, c.calls, 5);
	/* What was not done goes back: 5001 asked for, 500 scanned. */
	KTEST_EXPECT_EQ(t, c.deferred(), 4501);
}

void overflowing_work_scans_cache_and_restarts_deferral(struct ktest *t)
{
	FakeCache c(200, 100);
	KTEST_ASSERT(t, c.alloc_deferred());
	const long nr = LONG_MAX - 10;
	atomic_long_set(&c.s.nr_deferred[0], nr);

	u64 seq = ktest_log::seq_now();
	/* delta = (4 * 1000 / 2) * 200 / 1001 = 399: nr + delta wraps negative. */
	unsigned long freed = c.shrink(1000, 1000);
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));

	KTEST_EXPECT_EQ(t, freed, 200);
	KTEST_EXPECT_EQ(t, c.calls, 2);
	KTEST_EXPECT(t, strstr(text, "vmscan: shrink_slab: ") != nullptr);
	KTEST_EXPECT(t, strstr(text, "negative objects to delete nr=-") != nullptr);
	/* The deferral restarts from the value taken at entry, less what was scanned. */
	KTEST_EXPECT_EQ(t, c.deferred(), nr - 200);
}

/*
 * Counts with the top bit set are no work: a list_lru count read below zero
 * (a deletion in a group's reparenting window) or SHRINK_ABORT returned from
 * the count. Taken as sizes they replaced the deferred work with garbage.
 */
void bogus_counts_leave_deferred_work(struct ktest *t)
{
	const unsigned long counts[] = { SHRINK_ABORT, (unsigned long)-5L, (unsigned long)LONG_MIN };

	for (unsigned long count : counts) {
		FakeCache c((long)count, 100);
		KTEST_ASSERT(t, c.alloc_deferred());
		atomic_long_set(&c.s.nr_deferred[0], 77);
		KTEST_EXPECT_EQ(t, c.shrink(32, 100), 0);
		KTEST_EXPECT_EQ(t, c.calls, 0);
		KTEST_EXPECT_EQ(t, c.deferred(), 77);
	}
}

/*
 * The eligible-page count divides in full. 200 objects, batch 100, 1000
 * pages scanned: (4 * 1000 / 2) * 200 = 400000 divided by the eligible
 * count + 1 is 0 for every row, so nothing is scanned or deferred. Cut to
 * 32 bits the first row divided by 1000 (400 to scan) and the second by
 * zero.
 */
void huge_eligible_counts_divide_in_full(struct ktest *t)
{
	const unsigned long eligible[] = { (1UL << 32) + 999, 0xffffffffUL, ULONG_MAX };

	for (unsigned long e : eligible) {
		FakeCache c(200, 100);
		KTEST_ASSERT(t, c.alloc_deferred());
		KTEST_EXPECT_EQ(t, c.shrink(1000, e), 0);
		KTEST_EXPECT_EQ(t, c.calls, 0);
		KTEST_EXPECT_EQ(t, c.deferred(), 0);
	}
}

/*
 * A count above half the long range: twice it no longer wraps the cap to a
 * negative value that scanned nothing. 302 deferred, delta 2: three batches
 * of 100 are scanned and 2 stay deferred.
 */
void huge_count_is_still_scanned(struct ktest *t)
{
	FakeCache c((1L << 62) + 1, 100);
	KTEST_ASSERT(t, c.alloc_deferred());
	atomic_long_set(&c.s.nr_deferred[0], 300);
	/* delta = ((4 * 1 / 2) * (2^62 + 1)) / (2^62 + 1) = 2. */
	KTEST_EXPECT_EQ(t, c.shrink(1, 1UL << 62), 300);
	KTEST_EXPECT_EQ(t, c.calls, 3);
	KTEST_EXPECT_EQ(t, c.deferred(), 2);
}

void abort_ends_the_call(struct ktest *t)
{
	FakeCache c(1000, 10);
	KTEST_ASSERT(t, c.alloc_deferred());
	c.abort = true;
	KTEST_EXPECT_EQ(t, c.shrink(1000, 1000), 0);
	KTEST_EXPECT_EQ(t, c.calls, 1);
	KTEST_EXPECT_EQ(t, c.objects, 1000);
}

/* A registered shrinker is called with the node only when it keeps per-node state. */
void shrink_slab_passes_node_to_per_node_shrinkers(struct ktest *t)
{
	int nid = first_online_node;
	for (int n = 0; n < 2; n++) {
		FakeCache c(10, 0);
		c.owner = current;
		c.s.flags = n ? SHRINKER_PER_NODE : 0;
		KTEST_ASSERT(t, register_shrinker(&c.s) == 0);
		for_each_online_node(nid)
			shrink_slab(GFP_KERNEL, nid, nullptr, 1000, 1000);
		unregister_shrinker(&c.s);
		KTEST_ASSERT(t, c.calls >= 1);
		int calls = min(c.calls, 8);
		for (int i = 0; i < calls; i++)
			if (!n)
				KTEST_EXPECT_EQ(t, c.nids[i], 0);
		/* All ten objects went in the first call, on the first node. */
		KTEST_EXPECT_EQ(t, c.objects, 0);
		if (n)
			KTEST_EXPECT_EQ(t, c.nids[0], first_online_node);
	}
}

/*
 * A registration that failed (no memory for the deferred counts) leaves the
 * shrinker unlinked, as its owner allocated it; the owner's tear-down still
 * unregisters it, and the list and the other shrinkers must not notice.
 */
void unregister_after_failed_registration(struct ktest *t)
{
	FakeCache other(10, 0);
	other.owner = current;
	KTEST_ASSERT(t, register_shrinker(&other.s) == 0);

	FakeCache failed(10, 0);
	KTEST_ASSERT(t, failed.s.nr_deferred == nullptr);
	unregister_shrinker(&failed.s);

	shrink_slab(GFP_KERNEL, first_online_node, nullptr, 1000, 1000);
	unregister_shrinker(&other.s);
	KTEST_EXPECT(t, other.calls >= 1);
	KTEST_EXPECT_EQ(t, failed.calls, 0);
}

/* Items of the list_lru tests: kmalloc'd, so they live on a node's memory. */
struct Item {
	struct list_head lru;
	int id;
	enum lru_status answer;
};

struct Walk {
	int calls = 0;
	int order[16] = {};
};

enum lru_status isolate_cb(struct list_head *item, struct list_lru_one *list, spinlock_t *lock, void *arg)
{
	Item *it = list_entry(item, Item, lru);
	Walk *w = static_cast<Walk *>(arg);
	if (w->calls < 16)
		w->order[w->calls] = it->id;
	w->calls++;
	if (it->answer == LRU_REMOVED)
		list_lru_isolate(list, item);
	return it->answer;
}

struct Items {
	struct list_lru lru = {};
	Item *items[4] = {};
	bool ok = false;

	Items()
	{
		if (list_lru_init(&lru))
			return;
		for (int i = 0; i < 4; i++) {
			items[i] = static_cast<Item *>(kzalloc(sizeof(Item), GFP_KERNEL));
			if (!items[i])
				return;
			INIT_LIST_HEAD(&items[i]->lru);
			items[i]->id = i;
			items[i]->answer = LRU_SKIP;
		}
		ok = true;
	}
	~Items()
	{
		for (Item *it : items) {
			if (it) {
				list_lru_del(&lru, &it->lru);
				kfree(it);
			}
		}
		list_lru_destroy(&lru);
	}
	Items(const Items &) = delete;
	Items &operator=(const Items &) = delete;
	int nid() const { return page_to_nid(virt_to_page(items[0])); }
	unsigned long total() const
	{
		unsigned long n = 0;
		int nid;
		for_each_node(nid)
			n += list_lru_count_node(const_cast<struct list_lru *>(&lru), nid);
		return n;
	}
};

void list_lru_add_and_del_report_membership(struct ktest *t)
{
	Items s;
	KTEST_ASSERT(t, s.ok);
	KTEST_EXPECT(t, list_lru_add(&s.lru, &s.items[0]->lru));
	KTEST_EXPECT(t, !list_lru_add(&s.lru, &s.items[0]->lru));
	KTEST_EXPECT_EQ(t, s.total(), 1);
	KTEST_EXPECT_EQ(t, list_lru_count_one(&s.lru, s.nid(), nullptr), 1);
	KTEST_EXPECT(t, list_lru_del(&s.lru, &s.items[0]->lru));
	KTEST_EXPECT(t, !list_lru_del(&s.lru, &s.items[0]->lru));
	KTEST_EXPECT_EQ(t, s.total(), 0);
}

/*
 * A deletion between a group's index handover and the splice of its lists
 * lowers the parent's list count for an item still on the group's list; the
 * fixture leaves a list in that state (count one below its items). Until the
 * splice its count reads as empty, not as ULONG_MAX objects.
 */
void list_lru_count_below_zero_reads_empty(struct ktest *t)
{
	Items s;
	KTEST_ASSERT(t, s.ok);
	KTEST_ASSERT(t, list_lru_add(&s.lru, &s.items[0]->lru));
	struct list_lru_node *nlru = &s.lru.node[s.nid()];
	{
		SpinLock guard(nlru->lock);
		nlru->lru.nr_items = 0;
	}
	KTEST_EXPECT(t, list_lru_del(&s.lru, &s.items[0]->lru));
	KTEST_EXPECT_EQ(t, list_lru_count_one(&s.lru, s.nid(), nullptr), 0);
	{
		SpinLock guard(nlru->lock);
		KTEST_EXPECT_EQ(t, nlru->lru.nr_items, -1);
		nlru->lru.nr_items = 0;
	}
}

/* A callback that retries every time still uses up the budget: three calls for three. */
void list_lru_retry_uses_the_budget(struct ktest *t)
{
	Items s;
	KTEST_ASSERT(t, s.ok);
	for (Item *it : s.items) {
		it->answer = LRU_RETRY;
		list_lru_add(&s.lru, &it->lru);
	}
	Walk w;
	unsigned long budget = 3;
	unsigned long isolated = 0;
	int nid;
	for_each_node(nid)
		isolated += list_lru_walk_node(&s.lru, nid, isolate_cb, &w, &budget);
	KTEST_EXPECT_EQ(t, isolated, 0);
	KTEST_EXPECT_EQ(t, w.calls, 3);
	KTEST_EXPECT_EQ(t, budget, 0);
	/* Every retry starts again from the oldest. */
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, w.order[i], 0);
}

/* Removed items leave both counts; rotated ones go to the tail, skipped ones stay. */
void list_lru_walk_acts_on_each_result(struct ktest *t)
{
	Items s;
	KTEST_ASSERT(t, s.ok);
	const enum lru_status answers[4] = { LRU_ROTATE, LRU_REMOVED, LRU_SKIP, LRU_REMOVED };
	for (int i = 0; i < 4; i++) {
		s.items[i]->answer = answers[i];
		list_lru_add(&s.lru, &s.items[i]->lru);
	}
	Walk w;
	unsigned long budget = 4;
	unsigned long isolated = list_lru_walk_one(&s.lru, s.nid(), nullptr, isolate_cb, &w, &budget);
	KTEST_EXPECT_EQ(t, isolated, 2);
	KTEST_EXPECT_EQ(t, s.total(), 2);
	KTEST_EXPECT_EQ(t, list_lru_count_one(&s.lru, s.nid(), nullptr), 2);
	KTEST_EXPECT(t, list_empty(&s.items[1]->lru));
	KTEST_EXPECT(t, list_empty(&s.items[3]->lru));

	/* The rotated item is now behind the skipped one. */
	Walk w2;
	for (Item *it : s.items)
		it->answer = LRU_SKIP;
	budget = 8;
	list_lru_walk_one(&s.lru, s.nid(), nullptr, isolate_cb, &w2, &budget);
	KTEST_EXPECT_EQ(t, w2.calls, 2);
	KTEST_EXPECT_EQ(t, w2.order[0], 2);
	KTEST_EXPECT_EQ(t, w2.order[1], 0);
}

/*
 * The killer's early exits. Each runs with oom_lock held, as the allocator
 * calls it, and must not choose a victim.
 */
struct FreeingNotifier {
	struct notifier_block nb = {};
	int calls = 0;
	static int cb(struct notifier_block *nb, unsigned long, void *freed)
	{
		container_of(nb, FreeingNotifier, nb)->calls++;
		*static_cast<unsigned long *>(freed) += 1;
		return NOTIFIER_RESULT_OK;
	}
};

void oom_early_exits_kill_nothing(struct ktest *t)
{
	static char text[2048], dict[64];
	u64 seq = ktest_log::seq_now();

	/* Without file-system access reclaim was limited: treated as progress. */
	{
		struct oom_control oc = {};
		oc.gfp_mask = GFP_NOFS;
		mutex_lock(&oom_lock);
		KTEST_EXPECT(t, out_of_memory(&oc));
		mutex_unlock(&oom_lock);
		KTEST_EXPECT(t, oc.chosen == nullptr);
	}
	/* A notifier that freed something ends the call. */
	{
		FreeingNotifier n;
		n.nb.notifier_call = FreeingNotifier::cb;
		KTEST_ASSERT(t, register_oom_notifier(&n.nb) == 0);
		struct oom_control oc = {};
		oc.gfp_mask = GFP_KERNEL;
		mutex_lock(&oom_lock);
		KTEST_EXPECT(t, out_of_memory(&oc));
		mutex_unlock(&oom_lock);
		unregister_oom_notifier(&n.nb);
		KTEST_EXPECT_EQ(t, n.calls, 1);
		KTEST_EXPECT(t, oc.chosen == nullptr);
	}
	/* Disabled (no victims pending, so the disable succeeds at once): no progress. */
	{
		KTEST_ASSERT(t, oom_killer_disable(HZ));
		struct oom_control oc = {};
		oc.gfp_mask = GFP_KERNEL;
		mutex_lock(&oom_lock);
		KTEST_EXPECT(t, !out_of_memory(&oc));
		mutex_unlock(&oom_lock);
		oom_killer_enable();
		KTEST_EXPECT(t, oc.chosen == nullptr);
	}
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "invoked oom-killer") == nullptr);
	KTEST_EXPECT(t, strstr(text, "Kill process") == nullptr);
}

/* Kernel threads and process 1 never score; an ordinary task scores at least 1. */
void badness_skips_kernel_threads_and_init(struct ktest *t)
{
	unsigned long total = totalram_pages;
	KTEST_EXPECT_EQ(t, oom_badness(current, nullptr, nullptr, total), 0);
	KTEST_EXPECT(t, oom_unkillable_task(current, nullptr, nullptr));
	rcu_read_lock();
	struct task_struct *init = find_task_by_pid_ns(1, nullptr);
	if (init)
		get_task_struct(init);
	rcu_read_unlock();
	if (init) {
		KTEST_EXPECT_EQ(t, oom_badness(init, nullptr, nullptr, total), 0);
		put_task_struct(init);
	}
}

/*
 * SysRq f chooses a process with three children: the child with the
 * higher score among those with their own memory (one of them forked by
 * another thread) is killed instead; the sharer of the address space,
 * whose score is the parent's own, is not a candidate. Also when the
 * chosen process's leader has exited alone and so has no address space
 * of its own left: the sharer is still known by the group's.
 */
void victim_child_with_own_memory_goes_first(struct ktest *t)
{
	static const char *const args[] = { "sacrifice", nullptr };
	static const char *const leader_exits[] = { "sacrifice", "leader-exits", nullptr };
	static const char *const lines[] = {
		"oom_hog: sacrifice: the larger child was killed",
		"oom_hog: sacrifice: the smaller child and the sharer live",
		nullptr,
	};
	ktest_uprog::check_run(t, { "oom_hog", args, lines });
	ktest_uprog::check_run(t, { "oom_hog", leader_exits, lines });
}


/*
 * The reaper strips a victim's private memory and leaves alone what it
 * cannot free: the pages of a shared mapping stay readable, and a driver's
 * remap of device memory keeps its entries, so that the exit still finds
 * the frames and gives back their memory-type reservation. The victim here
 * is the test thread itself, lending its address space for the while.
 */
void reaper_strips_private_memory_only(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	/* Device memory in the PCI hole, away from the other suites' ranges. */
	constexpr u64 dev = 0xd0200000;
	{
		ktest_mm::BorrowedSpace s;
		KTEST_ASSERT(t, s.ok());
		const unsigned long priv = s.map(16, PROT_READ | PROT_WRITE);
		const unsigned long shared = s.map(4, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
		const unsigned long io = s.map(4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, priv && shared && io);
		for (unsigned long i = 0; i < 16; i++)
			KTEST_ASSERT(t, ktest_mm::write_word(priv + i * PAGE_SIZE, i) == 0);
		for (unsigned long i = 0; i < 4; i++)
			KTEST_ASSERT(t, ktest_mm::write_word(shared + i * PAGE_SIZE, 100 + i) == 0);

		down_write(&s.mm()->mmap_sem);
		struct vm_area_struct *vma = find_vma(s.mm(), io);
		const int err = remap_pfn_range(vma, io, dev >> PAGE_SHIFT, 4 * PAGE_SIZE,
						__pgprot(pgprot_val(PAGE_SHARED) | cachemode2protval(_PAGE_CACHE_MODE_WC)));
		up_write(&s.mm()->mmap_sem);
		KTEST_ASSERT(t, err == 0);
		KTEST_EXPECT_EQ(t, lookup_memtype(dev), _PAGE_CACHE_MODE_WC);
		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(s.mm(), MM_ANONPAGES), 16);

		struct mm_struct *mm = s.mm();
		mark_oom_victim(current);
		KTEST_EXPECT(t, current->signal->oom_mm == mm);
		wake_oom_reaper(current);
		for (int i = 0; i < 500 && !test_bit(MMF_OOM_IGNORE, &mm->flags); i++)
			msleep(10);
		KTEST_EXPECT(t, test_bit(MMF_OOM_IGNORE, &mm->flags));
		KTEST_EXPECT(t, test_bit(MMF_CONTENT_UNSTABLE, &mm->flags));
		/* Give the victim state back before anything else looks at this thread. */
		exit_oom_victim();
		current->signal->oom_mm = nullptr;
		mmdrop(mm);

		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm, MM_ANONPAGES), 0);
		for (unsigned long i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, ktest_mm::read_word(shared + i * PAGE_SIZE), (long)(100 + i));
		unsigned long prot = 0;
		resource_size_t phys = 0;
		down_read(&mm->mmap_sem);
		const int mapped = follow_phys(find_vma(mm, io), io, 0, &prot, &phys);
		up_read(&mm->mmap_sem);
		KTEST_EXPECT_EQ(t, mapped, 0);
		KTEST_EXPECT_EQ(t, (u64)phys, dev);
	}
	/* The exit of the address space gave the reservation back. */
	KTEST_EXPECT_EQ(t, lookup_memtype(dev), _PAGE_CACHE_MODE_UC_MINUS);
}

/*
 * A process that asked to be chosen first (swapoff, KSM's unmerge) scores
 * the largest value there is; scaled to per mille of the pages in question
 * it must stay the largest share, not wrap around.
 */
void origin_task_scaled_without_wrap(struct ktest *t)
{
	bool chosen_self = false;
	unsigned long points = 0;
	const int code = ktest_child::run_in_child([&]() {
		current->flags &= ~PF_KTHREAD;
		ktest_mm::BorrowedSpace s;
		const unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
		if (!a || ktest_mm::write_word(a, 1))
			return 1;
		current->signal->oom_flag_origin = true;
		struct oom_control oc = {};
		oc.gfp_mask = GFP_KERNEL;
		oc.totalpages = 4096;
		mutex_lock(&oom_lock);
		select_bad_process(&oc);
		mutex_unlock(&oom_lock);
		current->signal->oom_flag_origin = false;
		chosen_self = oc.chosen == current;
		points = oc.chosen_points;
		if (oc.chosen && oc.chosen != OOM_CHOSEN_ABORT)
			put_task_struct(oc.chosen);
		return 0;
	});
	KTEST_ASSERT(t, code == 0);
	KTEST_EXPECT(t, chosen_self);
	/* (2^64 - 1) x 1000 / 4096, worked out by hand. */
	KTEST_EXPECT_EQ(t, points, 4503599627370495999UL);
}

} // namespace

KTEST_SUITE(mm_shrinker,
	    KTEST_CASE(empty_cache_is_not_scanned),
	    KTEST_CASE(small_cache_scanned_whole_once_work_reaches_it),
	    KTEST_CASE(deferred_work_alone_scans_at_most_half),
	    KTEST_CASE(overflowing_work_scans_cache_and_restarts_deferral),
	    KTEST_CASE(bogus_counts_leave_deferred_work),
	    KTEST_CASE(huge_eligible_counts_divide_in_full),
	    KTEST_CASE(huge_count_is_still_scanned),
	    KTEST_CASE(abort_ends_the_call),
	    KTEST_CASE(shrink_slab_passes_node_to_per_node_shrinkers),
	    KTEST_CASE(list_lru_add_and_del_report_membership),
	    KTEST_CASE(list_lru_count_below_zero_reads_empty),
	    KTEST_CASE(list_lru_retry_uses_the_budget),
	    KTEST_CASE(list_lru_walk_acts_on_each_result),
	    KTEST_CASE(unregister_after_failed_registration));

KTEST_SUITE(mm_oom,
	    KTEST_CASE(oom_early_exits_kill_nothing),
	    KTEST_CASE(badness_skips_kernel_threads_and_init),
	    KTEST_CASE(victim_child_with_own_memory_goes_first),
	    KTEST_CASE(reaper_strips_private_memory_only), KTEST_CASE(origin_task_scaled_without_wrap));
