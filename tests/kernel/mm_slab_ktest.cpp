/*
 * The slab allocator on the real page allocator and per-CPU areas: kmalloc
 * classes, cache life cycle with merging, krealloc, bulk operations, the
 * user-copy check of heap objects, the growth of a cache by an atomic
 * allocation that must wait for the zone lock, threads that move between
 * processors (or preempt each other on one) in the middle of the lock-free
 * fast paths, cache calls that wait out a memory hotplug step, and (with
 * "slub_debug") the report of a planted double free;
 * /sys/kernel/slab: directories named by geometry with a link per merged
 * name (or by the name, for a cache never merged), counts, and the
 * writable files with the values they refuse.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/migrate_disable.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <uapi/varno/sched.h>
#include "../../mm/slab.h"
#include "../../mm/memcontrol_internal.h"
#include "ktest_log.h"
#include "ktest_memcg_legacy.h"
#include "ktest_mm_borrowed.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"

static struct kmem_cache *slab_of(const void *p)
{
	return compound_head(virt_to_page(p))->slab_cache;
}

static void kmalloc_classes(struct ktest *t)
{
	static const struct {
		size_t size;
		gfp_t flags;
		const char *name;
	} cases[] = {
		{ 8, 0, "kmalloc-8" },       { 65, 0, "kmalloc-96" },    { 129, 0, "kmalloc-192" },
		{ 193, 0, "kmalloc-256" },   { 8192, 0, "kmalloc-8192" }, { 100, GFP_DMA, "dma-kmalloc-128" },
	};
	for (const auto &c : cases) {
		void *p = kmalloc(c.size, GFP_KERNEL | c.flags);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_STREQ(t, slab_of(p)->name, c.name);
		memset(p, 0x3c, ksize(p));
		kfree(p);
	}
	KTEST_EXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	void *big = kmalloc(8193, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	KTEST_EXPECT(t, !PageSlab(compound_head(virt_to_page(big))));
	KTEST_EXPECT_EQ(t, ksize(big), 16384);
	kfree(big);
}

/*
 * The size an allocation reports granting is what ksize says of it, on
 * both sides of the class boundaries, from the DMA caches and past the
 * largest class; under "slub_debug" (the slab_debug suite) it is the
 * object's own size, not its padded slot.
 */
static void kmalloc_reports_granted_size(struct ktest *t)
{
	static const struct {
		size_t size;
		gfp_t flags;
	} cases[] = {
		{ 1, 0 }, { 64, 0 }, { 65, 0 }, { 384, 0 }, { 385, 0 }, { 4096, 0 }, { 8192, 0 },
		{ 8193, 0 }, { 20000, 0 }, { 100, GFP_DMA },
	};
	for (const auto &c : cases) {
		size_t usable = 0;
		void *p = __kmalloc_node_track_caller_usable(c.size, GFP_KERNEL | c.flags, NUMA_NO_NODE, _RET_IP_, &usable);

		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, usable, ksize(p));
		KTEST_EXPECT(t, usable >= c.size);
		memset(p, 0x5a, usable);
		kfree(p);
	}
	/* 0 bytes: the zero-size pointer, of which nothing is usable. */
	size_t usable = ~(size_t)0;
	KTEST_EXPECT(t, __kmalloc_node_track_caller_usable(0, GFP_KERNEL, NUMA_NO_NODE, _RET_IP_, &usable) ==
				ZERO_SIZE_PTR);
	KTEST_EXPECT_EQ(t, usable, 0);
}

/* A size known at build time is dispatched inline: the same class as the run-time lookup. */
template <size_t N>
static void constant_size_class(struct ktest *t)
{
	volatile size_t runtime_size = N;
	void *p = kmalloc(N, GFP_KERNEL);
	void *q = kmalloc_node(N, GFP_KERNEL, NUMA_NO_NODE);

	KTEST_ASSERT(t, p && q);
	if (N <= KMALLOC_MAX_CACHE_SIZE) {
		KTEST_EXPECT(t, slab_of(p) == kmalloc_slab(runtime_size, GFP_KERNEL));
		KTEST_EXPECT(t, slab_of(q) == kmalloc_slab(runtime_size, GFP_KERNEL));
	} else {
		KTEST_EXPECT(t, !PageSlab(compound_head(virt_to_page(p))));
		KTEST_EXPECT_EQ(t, ksize(p), PAGE_SIZE << kmalloc_large_order(N));
	}
	kfree(p);
	kfree(q);
}

template <size_t... Sizes>
static void constant_size_classes(struct ktest *t)
{
	(constant_size_class<Sizes>(t), ...);
}

static void kmalloc_constant_sizes(struct ktest *t)
{
	/* Both sides of the class boundaries, and past the largest cache. */
	constant_size_classes<1, 8, 9, 64, 65, 96, 97, 192, 193, 4096, 8192, 8193>(t);
	KTEST_EXPECT(t, kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

static void ctor_mark(void *p) { *(u32 *)p = 0xfeedbeef; }

static void cache_life_cycle(struct ktest *t)
{
	struct kmem_cache *s = kmem_cache_create("ktest_objs", 200, 0, 0, ctor_mark);
	KTEST_ASSERT(t, s);
	void *objs[300];
	for (int i = 0; i < 300; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KTEST_ASSERT(t, objs[i]);
		KTEST_EXPECT_EQ(t, *(u32 *)objs[i], 0xfeedbeef);
	}
	for (int i = 0; i < 300; i++)
		kmem_cache_free(s, objs[i]);
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	kmem_cache_destroy(s);

	struct kmem_cache *m = kmem_cache_create("ktest_merge60", 60, 0, 0, nullptr);
	KTEST_EXPECT(t, m == kmalloc_caches[6]);
	kmem_cache_destroy(m);
}

static void krealloc_grows(struct ktest *t)
{
	char *p = (char *)kmalloc(10, GFP_KERNEL);
	KTEST_ASSERT(t, p);
	strcpy(p, "varno");
	KTEST_EXPECT(t, krealloc(p, 16, GFP_KERNEL) == p);
	char *q = (char *)krealloc(p, 5000, GFP_KERNEL);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_STREQ(t, q, "varno");
	kfree(q);
}

static void bulk(struct ktest *t)
{
	struct kmem_cache *s = kmem_cache_create("ktest_bulk", 96, 0, SLAB_UNMERGEABLE, nullptr);
	KTEST_ASSERT(t, s);
	void *objs[64];
	KTEST_EXPECT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL, 64, objs), 64);
	kmem_cache_free_bulk(s, 64, objs);
	kmem_cache_destroy(s);
}

static bool all_bytes(const void *p, size_t n, u8 v)
{
	const u8 *b = static_cast<const u8 *>(p);

	for (size_t i = 0; i < n; i++)
		if (b[i] != v)
			return false;
	return true;
}

enum zero_way { ZERO_BY_CACHE, ZERO_BY_NODE, ZERO_BY_BULK, ZERO_BY_KMALLOC };

/*
 * A zero-filled allocation clears the whole object, the bytes past its last
 * whole quadword too, and nothing around it: for sizes with and without such
 * a tail, by each way of asking for it, on objects a previous user left
 * dirty between objects still in use. The first object of a new cache comes
 * by the slow path.
 */
/*
 * A free finds the slab of its object on every page of a slab of several
 * pages: an object given back on the processor that just handed it out goes
 * onto that processor's list (the next allocation returns it again) only
 * when its page resolves to the processor's slab, tail pages included.
 * Both frees, kmem_cache_free and kfree, on caches of two slab sizes that
 * nothing else allocates from (the task is pinned to its processor).
 */
static void free_finds_slab_on_every_page(struct ktest *t)
{
	static const struct {
		const char *name;
		size_t size;
		bool by_kfree;
	} cases[] = {
		{ "ktest_pages_a", 1024, false }, { "ktest_pages_b", 1024, true },
		{ "ktest_pages_c", 4096, false }, { "ktest_pages_d", 4096, true },
	};
	for (const auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, 0, SLAB_UNMERGEABLE, nullptr);
		KTEST_ASSERT(t, s);
		void *held[64];
		int on_tail = 0, reused = 0, got = 0;
		migrate_disable();
		for (int i = 0; i < 64; i++) {
			void *p = kmem_cache_alloc(s, GFP_KERNEL);
			if (!p)
				break;
			c.by_kfree ? kfree(p) : kmem_cache_free(s, p);
			held[got] = kmem_cache_alloc(s, GFP_KERNEL);
			if (!held[got])
				break;
			reused += held[got] == p;
			on_tail += PageTail(virt_to_page(p));
			got++;
		}
		migrate_enable();
		KTEST_EXPECT_EQ(t, got, 64);
		KTEST_EXPECT(t, on_tail > 0);
		KTEST_EXPECT_EQ(t, reused, got);
		for (int i = 0; i < got; i++)
			c.by_kfree ? kfree(held[i]) : kmem_cache_free(s, held[i]);
		kmem_cache_destroy(s);
	}
}

static void zeroed_objects(struct ktest *t)
{
	static const size_t sizes[] = { 8, 13, 61, 200, 1000 };
	static const zero_way ways[] = { ZERO_BY_CACHE, ZERO_BY_NODE, ZERO_BY_BULK, ZERO_BY_KMALLOC };
	constexpr int N = 16;

	for (size_t size : sizes) {
		struct kmem_cache *s = kmem_cache_create("ktest_zero", size, 0, SLAB_UNMERGEABLE, nullptr);
		KTEST_ASSERT(t, s);
		void *first = kmem_cache_zalloc(s, GFP_KERNEL);
		KTEST_ASSERT(t, first);
		KTEST_EXPECT(t, all_bytes(first, size, 0));
		kmem_cache_free(s, first);

		for (zero_way way : ways) {
			void *objs[N];
			for (auto &o : objs) {
				o = way == ZERO_BY_KMALLOC ? kmalloc(size, GFP_KERNEL) : kmem_cache_alloc(s, GFP_KERNEL);
				KTEST_ASSERT(t, o);
				memset(o, 0xa5, size);
			}
			for (int i = 1; i < N; i += 2) {
				if (way == ZERO_BY_KMALLOC)
					kfree(objs[i]);
				else
					kmem_cache_free(s, objs[i]);
			}
			void *again[N / 2] = {};
			switch (way) {
			case ZERO_BY_CACHE:
				for (auto &o : again)
					o = kmem_cache_zalloc(s, GFP_KERNEL);
				break;
			case ZERO_BY_NODE:
				for (auto &o : again)
					o = kmem_cache_alloc_node(s, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
				break;
			case ZERO_BY_BULK:
				KTEST_EXPECT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, N / 2, again), N / 2);
				break;
			case ZERO_BY_KMALLOC:
				for (auto &o : again)
					o = kzalloc(size, GFP_KERNEL);
				break;
			}
			for (int i = 0; i < N / 2; i++) {
				KTEST_ASSERT(t, again[i]);
				KTEST_EXPECT(t, all_bytes(again[i], size, 0));
				objs[2 * i + 1] = again[i];
			}
			for (int i = 0; i < N; i += 2)
				KTEST_EXPECT(t, all_bytes(objs[i], size, 0xa5));
			for (void *o : objs) {
				if (way == ZERO_BY_KMALLOC)
					kfree(o);
				else
					kmem_cache_free(s, o);
			}
		}
		kmem_cache_destroy(s);
	}
}

/*
 * Every allocation entry point clears a __GFP_ZERO object taken from the
 * processor's free list: each is handed the object just dirtied and freed
 * on the 64-byte size class, with its event off (each clears it on its own
 * path, apart from the one the event takes).
 */
static void zeroing_entry_points(struct ktest *t)
{
	struct entry {
		const char *name;
		void *(*alloc)(struct kmem_cache *s, size_t size, gfp_t flags);
	};
	static const entry entries[] = {
		{ "kmem_cache_alloc", [](struct kmem_cache *s, size_t, gfp_t f) { return kmem_cache_alloc(s, f); } },
		{ "kmem_cache_alloc_node",
		  [](struct kmem_cache *s, size_t, gfp_t f) { return kmem_cache_alloc_node(s, f, NUMA_NO_NODE); } },
		{ "kmem_cache_alloc_trace",
		  [](struct kmem_cache *s, size_t n, gfp_t f) { return kmem_cache_alloc_trace(s, f, n); } },
		{ "kmem_cache_alloc_node_trace",
		  [](struct kmem_cache *s, size_t n, gfp_t f) {
			  return kmem_cache_alloc_node_trace(s, f, NUMA_NO_NODE, n);
		  } },
		{ "__kmalloc", [](struct kmem_cache *, size_t n, gfp_t f) { return __kmalloc(n, f); } },
		{ "__kmalloc_node",
		  [](struct kmem_cache *, size_t n, gfp_t f) { return __kmalloc_node(n, f, NUMA_NO_NODE); } },
		{ "__kmalloc_track_caller",
		  [](struct kmem_cache *, size_t n, gfp_t f) { return __kmalloc_track_caller(n, f, _RET_IP_); } },
		{ "__kmalloc_node_track_caller",
		  [](struct kmem_cache *, size_t n, gfp_t f) {
			  return __kmalloc_node_track_caller(n, f, NUMA_NO_NODE, _RET_IP_);
		  } },
		{ "__kmalloc_node_track_caller_usable",
		  [](struct kmem_cache *, size_t n, gfp_t f) {
			  size_t usable;
			  return __kmalloc_node_track_caller_usable(n, f, NUMA_NO_NODE, _RET_IP_, &usable);
		  } },
	};
	constexpr size_t SIZE = 64;
	struct kmem_cache *s = kmalloc_slab(SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, s);

	for (const entry &e : entries) {
		void *dirty = kmem_cache_alloc(s, GFP_KERNEL);
		KTEST_ASSERT(t, dirty);
		memset(dirty, 0xa5, SIZE);
		kmem_cache_free(s, dirty);
		void *p = e.alloc(s, SIZE, GFP_KERNEL | __GFP_ZERO);
		KTEST_CASE_EQ(t, e.name, p != nullptr, true);
		if (!p)
			continue;
		KTEST_CASE_EQ(t, e.name, all_bytes(p, SIZE, 0), true);
		kfree(p);
	}
}

static void heap_object_check(struct ktest *t)
{
	char *p = (char *)kmalloc(8, GFP_KERNEL);
	struct page *page = compound_head(virt_to_page(p));
	KTEST_EXPECT(t, __check_heap_object(p, 8, page) == nullptr);
	KTEST_EXPECT(t, __check_heap_object(p + 4, 10, page) != nullptr);
	__check_object_size(p, 8, true);
	kfree(p);
}

/*
 * A cache grown by an atomic allocation of a task that may sleep, while a
 * task it preempted holds the zone lock the new slab's pages come from.
 * The page allocator's locks sleep: the allocation must wait for the lock
 * with interrupts on (during start-up too, when the suites run and other
 * threads and processors already allocate), and come back with interrupts
 * and migration as they were.
 */
struct grow_run {
	struct kmem_cache *cache;
	struct zone *zone;
	struct completion held, done;
	void *obj;
	bool waited;      /* the holder saw the allocation queued on its lock */
	bool irqs_off_after;
	int migrate_after, migrate_atomic_after;
};

static struct grow_run grow;

static int zone_holder_fn(void *)
{
	spin_lock(&grow.zone->lock);
	complete(&grow.held);
	const u64 end = local_clock() + ktest_threads::DEFAULT_WAIT_NS;
	while (!rt_mutex_has_waiters(&grow.zone->lock.lock) && local_clock() < end)
		cpu_relax();
	grow.waited = rt_mutex_has_waiters(&grow.zone->lock.lock);
	spin_unlock(&grow.zone->lock);
	return ktest_threads::park_until_stopped();
}

static int atomic_grower_fn(void *)
{
	grow.obj = kmem_cache_alloc(grow.cache, GFP_ATOMIC);
	grow.irqs_off_after = irqs_disabled();
	grow.migrate_after = current->migrate_disable;
	grow.migrate_atomic_after = current->migrate_disable_atomic;
	complete(&grow.done);
	return ktest_threads::park_until_stopped();
}

static void atomic_growth_waits_for_held_zone_lock(struct ktest *t)
{
	if (!scheduler_running || current == &init_task)
		KTEST_SKIP(t, "needs a task that may sleep");
	ktest_threads::OnBootCpu one_cpu;
	grow = {};
	init_completion(&grow.held);
	init_completion(&grow.done);
	/* A new cache: its first object needs a slab of more than one page, from the zone lists. */
	grow.cache = kmem_cache_create("ktest_grow", 2048, 0, SLAB_UNMERGEABLE, nullptr);
	KTEST_ASSERT(t, grow.cache);
	KTEST_EXPECT(t, oo_order(grow.cache->oo) > 0);
	struct page *probe = alloc_pages(GFP_ATOMIC, (unsigned int)oo_order(grow.cache->oo));
	KTEST_ASSERT(t, probe);
	grow.zone = page_zone(probe);
	__free_pages(probe, (unsigned int)oo_order(grow.cache->oo));

	struct task_struct *holder = kthread_create(zone_holder_fn, nullptr, "ktest-zoneholder");
	struct task_struct *grower = kthread_create(atomic_grower_fn, nullptr, "ktest-grower");
	KTEST_EXPECT(t, !IS_ERR(holder) && !IS_ERR(grower));
	if (!IS_ERR(holder) && !IS_ERR(grower)) {
		ktest_threads::OnBootCpu::pin(holder);
		ktest_threads::OnBootCpu::pin(grower);
		struct sched_param sp = { 10 };
		sched_setscheduler_nocheck(grower, SCHED_FIFO, &sp);
		wake_up_process(holder);
		wait_for_completion(&grow.held);
		/* Preempts the holder, which still has the lock. */
		wake_up_process(grower);
		wait_for_completion(&grow.done);

		KTEST_EXPECT(t, grow.obj);
		KTEST_EXPECT(t, grow.waited);
		KTEST_EXPECT(t, !grow.irqs_off_after);
		KTEST_EXPECT_EQ(t, grow.migrate_after, 0);
		KTEST_EXPECT_EQ(t, grow.migrate_atomic_after, 0);
	}
	if (!IS_ERR(holder))
		kthread_stop(holder);
	if (!IS_ERR(grower))
		kthread_stop(grower);
	if (grow.obj)
		kmem_cache_free(grow.cache, grow.obj);
	kmem_cache_destroy(grow.cache);
}

/*
 * Threads hop to the next processor between taking a batch of objects and
 * giving it back, so frees are remote as often as local, and preempt each
 * other inside the fast paths on a single processor. Each object carries
 * the stamp of its holder, zero while free (the constructor's state, which
 * the free pointer placed behind the object leaves alone): an object handed
 * out twice shows as a stamp found at allocation or overwritten while held.
 */
namespace hop {
namespace {
constexpr int THREADS = 4;
constexpr int ROUNDS = 200;
constexpr int BATCH = 24;

struct obj {
	unsigned long stamp;
	char pad[56];
};

struct kmem_cache *cache;
atomic_t bad_alloc, bad_hold, failed;
struct completion done[THREADS];

void ctor(void *p) { ((struct obj *)p)->stamp = 0; }

void next_cpu(void)
{
	unsigned int cpu = cpumask_next((int)raw_smp_processor_id(), cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(cpu_online_mask);
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

int thread_fn(void *arg)
{
	const int me = (int)(long)arg;
	const unsigned long mine = 0x5100 + (unsigned long)me;
	struct obj *held[BATCH];

	for (int r = 0; r < ROUNDS; r++) {
		for (int i = 0; i < BATCH; i++) {
			held[i] = (struct obj *)kmem_cache_alloc(cache, GFP_KERNEL);
			if (!held[i]) {
				atomic_inc(&failed);
				continue;
			}
			if (held[i]->stamp)
				atomic_inc(&bad_alloc);
			held[i]->stamp = mine;
			if (i % 8 == 7)
				schedule();
		}
		next_cpu();
		for (int i = 0; i < BATCH; i++) {
			if (!held[i])
				continue;
			if (held[i]->stamp != mine)
				atomic_inc(&bad_hold);
			held[i]->stamp = 0;
			kmem_cache_free(cache, held[i]);
		}
	}
	set_cpus_allowed_ptr(current, cpu_possible_mask);
	complete(&done[me]);
	return ktest_threads::park_until_stopped();
}
} // namespace
} // namespace hop

static void hopping_threads_never_share_an_object(struct ktest *t)
{
	if (!scheduler_running || current == &init_task)
		KTEST_SKIP(t, "needs a task that may sleep");
	hop::cache = kmem_cache_create("ktest_hop", sizeof(struct hop::obj), 0, SLAB_UNMERGEABLE,
				       hop::ctor);
	KTEST_ASSERT(t, hop::cache);
	atomic_set(&hop::bad_alloc, 0);
	atomic_set(&hop::bad_hold, 0);
	atomic_set(&hop::failed, 0);

	struct task_struct *threads[hop::THREADS];
	for (int i = 0; i < hop::THREADS; i++) {
		init_completion(&hop::done[i]);
		threads[i] = kthread_create(hop::thread_fn, (void *)(long)i, "ktest-hop%d", i);
		KTEST_EXPECT(t, !IS_ERR(threads[i]));
		if (!IS_ERR(threads[i]))
			wake_up_process(threads[i]);
	}
	for (int i = 0; i < hop::THREADS; i++) {
		if (IS_ERR(threads[i]))
			continue;
		wait_for_completion(&hop::done[i]);
		kthread_stop(threads[i]);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&hop::failed), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hop::bad_alloc), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&hop::bad_hold), 0);
	/* Every object came back: the cache goes away without complaint. */
	KTEST_EXPECT_EQ(t, kmem_cache_shrink(hop::cache), 0);
	kmem_cache_destroy(hop::cache);
}

/* ---- /sys/kernel/slab ---- */

/* The text of a cache's file (NUL-terminated), or the error. */
static ssize_t slab_read(const char *cache, const char *file, char *buf, size_t len)
{
	char rel[128];

	snprintf(rel, sizeof(rel), "kernel/slab/%s/%s", cache, file);
	return ktest_sysfs::read_at(rel, buf, len);
}

static ssize_t slab_write(const char *cache, const char *file, const char *val)
{
	char rel[128];

	snprintf(rel, sizeof(rel), "kernel/slab/%s/%s", cache, file);
	return ktest_sysfs::write_at(rel, val, strlen(val));
}

/* 1: a link, 0: something else, -1: nothing by that name in /sys/kernel/slab. */
static int slab_entry_is_link(const char *name)
{
	char rel[128];

	snprintf(rel, sizeof(rel), "kernel/slab/%s", name);
	struct file *f = ktest_sysfs::open_at(rel, O_RDONLY | O_PATH | O_NOFOLLOW);
	if (IS_ERR(f))
		return -1;
	const int link = S_ISLNK(file_inode(f)->i_mode);
	filp_close(f, nullptr);
	return link;
}

#define KTEST_SLAB_READS(t, cache, file, want)                                                   \
	do {                                                                                     \
		char buf_[512];                                                                  \
		const ssize_t n_ = slab_read((cache), (file), buf_, sizeof(buf_));               \
		if (n_ < 0 || strcmp(buf_, (want)))                                              \
			ktest_fail((t), __FILE__, __LINE__, "%s/%s: \"%s\" (%zd), expected \"%s\"", \
				   (cache), (file), n_ < 0 ? "" : buf_, n_, (want));             \
	} while (0)

/*
 * Caches that may be merged live in a directory named by their geometry,
 * every name of such a cache a link to it; the directory goes with the
 * cache, and a cache made again under a left-over link's name gets it. A
 * cache never merged has a directory of its own name.
 */
static void sysfs_directories_and_links(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_EXPECT_EQ(t, slab_entry_is_link(":t-0000064"), 0);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("kmalloc-64"), 1);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("dma-kmalloc-64"), 1);
	KTEST_SLAB_READS(t, ":dt-0000064", "cache_dma", "1\n");
	KTEST_SLAB_READS(t, "kmalloc-64", "object_size", "64\n");
	KTEST_EXPECT_EQ(t, slab_entry_is_link("kmem_cache"), 0);
	KTEST_SLAB_READS(t, "kmem_cache", "aliases", "0\n");

	struct kmem_cache *a = kmem_cache_create("ktest_sysfs_a", 3000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, a->refcount, 1);
	struct kmem_cache *b = kmem_cache_create("ktest_sysfs_b", 2996, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KTEST_EXPECT(t, b == a);
	KTEST_EXPECT_EQ(t, slab_entry_is_link(":at-0003000"), 0);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("ktest_sysfs_a"), 1);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("ktest_sysfs_b"), 1);
	KTEST_SLAB_READS(t, "ktest_sysfs_b", "aliases", "1\n");
	KTEST_SLAB_READS(t, "ktest_sysfs_b", "slab_size", "3000\n");
	KTEST_SLAB_READS(t, "ktest_sysfs_a", "reclaim_account", "1\n");
	/* Tracing a cache others share would trace their objects too. */
	KTEST_EXPECT_EQ(t, slab_write("ktest_sysfs_a", "trace", "1\n"), -EINVAL);
	KTEST_SLAB_READS(t, "ktest_sysfs_a", "trace", "0\n");

	kmem_cache_destroy(b);
	KTEST_SLAB_READS(t, ":at-0003000", "aliases", "0\n");
	kmem_cache_destroy(a);
	KTEST_EXPECT_EQ(t, slab_entry_is_link(":at-0003000"), -1);
	/* Made again: the old link of the name is replaced. */
	a = kmem_cache_create("ktest_sysfs_a", 3000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KTEST_ASSERT(t, a);
	KTEST_SLAB_READS(t, "ktest_sysfs_a", "aliases", "0\n");
	kmem_cache_destroy(a);

	struct kmem_cache *c = kmem_cache_create("ktest_sysfs_c", 200, 0, 0, ctor_mark);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("ktest_sysfs_c"), 0);
	char buf[128];
	KTEST_EXPECT(t, slab_read("ktest_sysfs_c", "ctor", buf, sizeof(buf)) > 0 && strstr(buf, "ctor_mark"));
	kmem_cache_destroy(c);
	KTEST_EXPECT_EQ(t, slab_entry_is_link("ktest_sysfs_c"), -1);
}

/*
 * The counts of a cache holding one object, and the writable files: values
 * clamped or ignored, values refused, and the layout that changes only
 * while the cache holds no object.
 */
static void sysfs_counts_and_writes(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const char *const W = "ktest_sysfs_w";
	struct kmem_cache *s = kmem_cache_create(W, 100, 0, SLAB_UNMERGEABLE, nullptr);
	KTEST_ASSERT(t, s);
	char want[64], buf[256];

	static const struct {
		const char *file, *value;
		ssize_t result;
		const char *after; /* the file's text afterwards, or NULL */
	} writes[] = {
		{ "remote_node_defrag_ratio", "150\n", 4, "100\n" },
		{ "remote_node_defrag_ratio", "30\n", 3, "30\n" },
		{ "remote_node_defrag_ratio", "x\n", -EINVAL, "30\n" },
		{ "min_partial", "2\n", 2, "5\n" },
		{ "min_partial", "99\n", 3, "10\n" },
		{ "cpu_partial", "1\n", -EINVAL, "0\n" },
		{ "cpu_partial", "0\n", 2, "0\n" },
		{ "reclaim_account", "1\n", 2, "1\n" },
		{ "reclaim_account", "yes\n", 4, "0\n" },
		{ "shrink", "0\n", -EINVAL, nullptr },
		{ "validate", "1\n", 2, nullptr },
		{ "validate", "0\n", -EINVAL, nullptr },
	};
	for (const auto &w : writes) {
		snprintf(want, sizeof(want), "%s %s", w.file, w.value);
		KTEST_CASE_EQ(t, want, slab_write(W, w.file, w.value), w.result);
		if (w.after)
			KTEST_SLAB_READS(t, W, w.file, w.after);
	}
	snprintf(want, sizeof(want), "%d\n", slub_max_order + 1);
	KTEST_EXPECT_EQ(t, slab_write(W, "order", want), -EINVAL);
	snprintf(want, sizeof(want), "%d\n", oo_order(s->oo));
	KTEST_EXPECT_EQ(t, slab_write(W, "order", want), (ssize_t)strlen(want));
	KTEST_SLAB_READS(t, W, "order", want);
	KTEST_SLAB_READS(t, W, "slabs_cpu_partial", "0(0)\n");
	KTEST_SLAB_READS(t, W, "ctor", "");
	KTEST_EXPECT_EQ(t, slab_read(W, "alloc_calls", buf, sizeof(buf)), -ENOSYS);

	/* One object: one slab, the processor's, all of whose slots count as in use. */
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT(t, obj);
	const int nid = page_to_nid(virt_to_page(obj));
	const int per_slab = oo_objects(s->oo);
	/* No debugging: the whole slot, wider than the object, is the user's. */
	KTEST_EXPECT(t, s->size > s->object_size);
	KTEST_EXPECT_EQ(t, ksize(obj), (size_t)s->size);
	snprintf(want, sizeof(want), "1 N%d=1\n", nid);
	KTEST_SLAB_READS(t, W, "slabs", want);
	KTEST_SLAB_READS(t, W, "cpu_slabs", want);
	snprintf(want, sizeof(want), "%d N%d=%d\n", per_slab, nid, per_slab);
	KTEST_SLAB_READS(t, W, "total_objects", want);
	KTEST_SLAB_READS(t, W, "objects", want);
	KTEST_SLAB_READS(t, W, "partial", "0\n");
	/* The layout cannot change under an object. */
	KTEST_EXPECT_EQ(t, slab_write(W, "red_zone", "1\n"), -EBUSY);
	KTEST_SLAB_READS(t, W, "red_zone", "0\n");
	/*
	 * Nor the counter its pages are in: freed as reclaimable, a slab made
	 * unreclaimable would take its pages from a counter that never had them.
	 */
	KTEST_EXPECT_EQ(t, slab_write(W, "reclaim_account", "1\n"), -EBUSY);
	KTEST_SLAB_READS(t, W, "reclaim_account", "0\n");
	KTEST_EXPECT(t, !(s->allocflags & __GFP_RECLAIMABLE));

	kmem_cache_free(s, obj);
	KTEST_EXPECT_EQ(t, slab_write(W, "shrink", "1\n"), 2);
	KTEST_SLAB_READS(t, W, "slabs", "0\n");
	KTEST_SLAB_READS(t, W, "total_objects", "0\n");

	/* Empty: the flag may change, and new slabs' pages are asked for as it says. */
	KTEST_EXPECT_EQ(t, slab_write(W, "reclaim_account", "1\n"), 2);
	KTEST_EXPECT(t, s->allocflags & __GFP_RECLAIMABLE);
	KTEST_EXPECT_EQ(t, slab_write(W, "reclaim_account", "0\n"), 2);
	KTEST_EXPECT(t, !(s->allocflags & __GFP_RECLAIMABLE));

	/* Empty: red zones and the call sites may be switched on. */
	const int size = s->size;
	KTEST_EXPECT_EQ(t, slab_write(W, "red_zone", "1\n"), 2);
	KTEST_EXPECT_EQ(t, slab_write(W, "store_user", "1\n"), 2);
	KTEST_SLAB_READS(t, W, "red_zone", "1\n");
	KTEST_EXPECT(t, s->size > size);
	obj = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT(t, obj);
	/* The new layout's usable size, not the one the cache was made with: red zones guard the rest. */
	KTEST_EXPECT_EQ(t, ksize(obj), (size_t)s->object_size);
	memset(obj, 0x5c, 100);
	KTEST_EXPECT(t, slab_read(W, "alloc_calls", buf, sizeof(buf)) > 0 && strstr(buf, "sysfs_counts_and_writes"));
	KTEST_EXPECT_EQ(t, slab_write(W, "validate", "1\n"), 2);
	kmem_cache_free(s, obj);
	kmem_cache_destroy(s);
	KTEST_EXPECT_EQ(t, slab_entry_is_link(W), -1);
}

namespace {
enum cache_call { CALL_CREATE, CALL_SHRINK, CALL_DESTROY };

struct cache_caller {
	enum cache_call call;
	struct kmem_cache *s;
	bool done;
};

int cache_caller_thread(void *data)
{
	auto *c = static_cast<struct cache_caller *>(data);

	switch (c->call) {
	case CALL_CREATE:
		c->s = kmem_cache_create("ktest_hotplug", 120, 0, SLAB_UNMERGEABLE, nullptr);
		break;
	case CALL_SHRINK:
		kmem_cache_shrink(c->s);
		break;
	case CALL_DESTROY:
		kmem_cache_destroy(c->s);
		break;
	}
	ktest_threads::set_done(c->done);
	return ktest_threads::park_until_stopped();
}
} // namespace

/*
 * Creating, shrinking and destroying a cache wait while memory is being
 * brought on or off line: the hotplug step gives every listed cache its
 * node lists (or frees them) before the node's state changes, so a cache
 * made in between would miss a new node's lists, and a shrink would walk
 * lists being freed. Each call is made by a thread while this one holds
 * the hotplug section, and finishes once it is left.
 */
static void cache_calls_wait_for_memory_hotplug(struct ktest *t)
{
	static const struct {
		const char *name;
		enum cache_call call;
	} calls[] = { { "create", CALL_CREATE }, { "shrink", CALL_SHRINK }, { "destroy", CALL_DESTROY } };
	constexpr u64 HELD_NS = 100000000ULL;
	struct kmem_cache *s = nullptr;

	for (const auto &c : calls) {
		struct cache_caller cc = { c.call, s, false };

		mem_hotplug_begin();
		struct task_struct *k = kthread_run(cache_caller_thread, &cc, "ktest_slab_hp");
		if (IS_ERR(k)) {
			mem_hotplug_done();
			KTEST_ASSERT(t, !IS_ERR(k));
		}
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(cc.done); }, HELD_NS),
			      false);
		mem_hotplug_done();
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(cc.done); }),
			      true);
		kthread_stop(k);
		s = cc.s;
		if (c.call == CALL_CREATE)
			KTEST_ASSERT(t, s);
	}
}

namespace {
struct shrink_writer {
	const char *cache;
	ssize_t ret;
	bool done;
};

int shrink_writer_thread(void *data)
{
	auto *w = static_cast<struct shrink_writer *>(data);

	w->ret = slab_write(w->cache, "shrink", "1\n");
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

void set_policy(struct task_struct *p, int policy, int prio)
{
	struct sched_param sp = { prio };

	sched_setscheduler_nocheck(p, policy, &sp);
}
} // namespace

/*
 * A shrink written to a cache with memory groups' copies shrinks the
 * copies under slab_mutex without waiting for the hotplug sections there:
 * a hotplug step takes slab_mutex inside its section, so a copy's shrink
 * that waited for the section while holding slab_mutex would never end.
 * The writer is let at the copies (it waits for slab_mutex, held here)
 * just after this thread, at a real-time priority the writer cannot
 * preempt, has entered the memory hotplug section. The copy is made by
 * hand, for a group that never allocates from it.
 */
static void copies_shrink_inside_hotplug_sections(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	const char *const NAME = "ktest_shrink_copies";
	struct kmem_cache *root = kmem_cache_create(NAME, 300, 0, SLAB_ACCOUNT | SLAB_UNMERGEABLE, nullptr);
	KTEST_ASSERT(t, root);
	static char no_group;
	mutex_lock(&slab_mutex);
	struct kmem_cache *copy = create_cache(kstrdup_const("ktest_shrink_copies(0:none)", GFP_KERNEL), 300,
					       (size_t)root->size, (size_t)root->align, root->flags & CACHE_CREATE_MASK,
					       nullptr, (struct mem_cgroup *)&no_group, root);
	if (!IS_ERR(copy))
		list_add(&copy->memcg_params.list, &root->memcg_params.list);
	KTEST_EXPECT(t, !IS_ERR(copy));

	struct shrink_writer w = { NAME, 0, false };
	struct task_struct *k = kthread_create(shrink_writer_thread, &w, "ktest_shrinker");
	if (IS_ERR(k)) {
		mutex_unlock(&slab_mutex);
		kmem_cache_destroy(root);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	ktest_threads::OnBootCpu::pin(k);
	wake_up_process(k);
	/* The root is shrunk; the copies wait for slab_mutex. */
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[&] { return tsk_is_pi_blocked(k) && rt_mutex_has_waiters(&slab_mutex.lock); }));
	set_policy(current, SCHED_FIFO, 10);
	mutex_unlock(&slab_mutex);
	mem_hotplug_begin();
	set_policy(current, SCHED_NORMAL, 0);
	const bool finished = ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); },
							  200000000ULL);
	const bool held_waiting = rt_mutex_owner(&slab_mutex.lock) == k;
	mem_hotplug_done();
	KTEST_EXPECT(t, finished);
	KTEST_EXPECT(t, !held_waiting);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }));
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, w.ret, 2);
	kmem_cache_destroy(root);
	KTEST_EXPECT_EQ(t, slab_entry_is_link(NAME), -1);
}

/*
 * A min_partial written to a cache holds for its groups' copies, but not
 * for those of a group gone offline: they keep no empty slab, since every
 * slab holds its group from being freed. The copies are made by hand, for
 * groups that never allocate from them.
 */
static void min_partial_spares_offline_copies(struct ktest *t)
{
	const char *const NAME = "ktest_minp_copies";
	struct kmem_cache *root = kmem_cache_create(NAME, 300, 0, SLAB_ACCOUNT | SLAB_UNMERGEABLE, nullptr);
	KTEST_ASSERT(t, root);
	static struct mem_cgroup online_group, offline_group;
	online_group.kmem_state = KMEM_ONLINE;
	offline_group.kmem_state = KMEM_ALLOCATED;
	static const struct {
		const char *name;
		struct mem_cgroup *group;
		const char *after;
	} copies[] = {
		{ "ktest_minp_copies(0:online)", &online_group, "7\n" },
		{ "ktest_minp_copies(1:offline)", &offline_group, "0\n" },
	};
	struct kmem_cache *made[ARRAY_SIZE(copies)] = {};

	mutex_lock(&slab_mutex);
	for (size_t i = 0; i < ARRAY_SIZE(copies); i++) {
		struct kmem_cache *c = create_cache(kstrdup_const(copies[i].name, GFP_KERNEL), 300, (size_t)root->size,
						    (size_t)root->align, root->flags & CACHE_CREATE_MASK, nullptr,
						    copies[i].group, root);
		if (IS_ERR(c))
			continue;
		/* As deactivation leaves them: no empty slab kept. */
		c->min_partial = 0;
		list_add(&c->memcg_params.list, &root->memcg_params.list);
		made[i] = c;
	}
	mutex_unlock(&slab_mutex);

	KTEST_EXPECT_EQ(t, slab_write(NAME, "min_partial", "7\n"), 2);
	KTEST_SLAB_READS(t, NAME, "min_partial", "7\n");
	for (size_t i = 0; i < ARRAY_SIZE(copies); i++) {
		char rel[128], buf[32];

		KTEST_CASE_EQ(t, copies[i].name, made[i] != nullptr, true);
		snprintf(rel, sizeof(rel), "%s/cgroup/%s", NAME, copies[i].name);
		const ssize_t n = slab_read(rel, "min_partial", buf, sizeof(buf));
		KTEST_CASE_EQ(t, copies[i].name, n > 0 && !strcmp(buf, copies[i].after), true);
	}
	kmem_cache_destroy(root);
	KTEST_EXPECT_EQ(t, slab_entry_is_link(NAME), -1);
}

namespace {
/* A thread in a memory group that allocates one object from a root cache, as a task of the group would. */
struct group_allocator {
	struct kmem_cache *root;
	bool allocated;
	bool done;
};

int group_allocator_thread(void *data)
{
	auto *a = static_cast<struct group_allocator *>(data);
	{
		ktest_mm::BorrowedSpace space;

		if (space.ok()) {
			/* Kernel threads allocate for nobody: for this one allocation it is a task of the group. */
			current->flags &= ~PF_KTHREAD;
			void *obj = kmem_cache_alloc(a->root, GFP_KERNEL);
			current->flags |= PF_KTHREAD;
			a->allocated = obj != nullptr;
			if (obj)
				kmem_cache_free(a->root, obj);
		}
	}
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

int attach_task(struct cgroup *cgrp, struct task_struct *task)
{
	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);
	int ret = cgroup_attach_task(cgrp, task, false);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

/* Whether some cache is a copy made for the group named group (its name ends ":group)"). */
bool copy_for_group_exists(const char *group)
{
	char tail[64];
	struct kmem_cache *s;
	bool found = false;

	snprintf(tail, sizeof(tail), ":%s)", group);
	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		found |= !is_root_cache(s) && strstr(s->name, tail) != nullptr;
	return found;
}
} // namespace

/*
 * The first allocation of a group's task from an accounted root cache
 * queues the making of the group's copy, which names the root without
 * holding it. A root destroyed while that request is still queued is not
 * read after it is freed: the destroy waits for the request, and the copy
 * made goes with the root. The queue's worker cannot run before the
 * destroy: both threads here are real-time on the boot processor, the
 * allocating one above this one.
 */
static void destroy_waits_for_queued_copy(struct ktest *t)
{
	const char *const GROUP = "kt_slab_copy";
	ktest_memcg::LegacyGroup g(GROUP);
	if (!g.ok()) {
		t->skipped = "no memory group of its own (the controller is on the default hierarchy)";
		return;
	}
	KTEST_ASSERT(t, g.memcg()->kmemcg_id >= 0);
	struct kmem_cache *root = kmem_cache_create("ktest_copy_queued", 200, 0, SLAB_ACCOUNT | SLAB_UNMERGEABLE,
						    nullptr);
	KTEST_ASSERT(t, root);

	ktest_threads::OnBootCpu one_cpu;
	struct group_allocator a = { root, false, false };
	struct task_struct *k = kthread_create(group_allocator_thread, &a, "ktest_grpalloc");
	if (IS_ERR(k)) {
		kmem_cache_destroy(root);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	ktest_threads::OnBootCpu::pin(k);
	KTEST_EXPECT_EQ(t, attach_task(g.cgroup(), k), 0);
	set_policy(current, SCHED_FIFO, 10);
	/* Above this thread: it runs its allocation through as soon as it is woken. */
	set_policy(k, SCHED_FIFO, 20);
	wake_up_process(k);
	const bool finished = ktest_threads::is_done(a.done);
	if (!finished) {
		/* Never destroy the root under an allocation. */
		set_policy(current, SCHED_NORMAL, 0);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); }));
	}
	kmem_cache_destroy(root);
	set_policy(current, SCHED_NORMAL, 0);

	KTEST_EXPECT(t, finished);
	KTEST_EXPECT(t, a.allocated);
	/* Whatever was queued has run by now: no copy outlived its root. */
	memcg_kmem_flush_cache_create();
	KTEST_EXPECT(t, !copy_for_group_exists(GROUP));
	KTEST_EXPECT_EQ(t, slab_entry_is_link("ktest_copy_queued"), -1);
	attach_task(&g.cgroup()->root->cgrp, k);
	kthread_stop(k);
}

namespace {
/* A thread of a memory group that looks up the cache its group allocates from, as an allocation would. */
struct group_lookup {
	struct kmem_cache *root;
	struct mem_cgroup *group;
	struct kmem_cache *got;
	/* The cache handed out was a copy of another group. */
	bool foreign;
	bool done;
};

int group_lookup_thread(void *data)
{
	auto *l = static_cast<struct group_lookup *>(data);
	{
		ktest_mm::BorrowedSpace space;

		if (space.ok()) {
			current->flags &= ~PF_KTHREAD;
			struct kmem_cache *c = memcg_kmem_get_cache(l->root);
			current->flags |= PF_KTHREAD;
			l->got = c;
			l->foreign = c != l->root && c->memcg_params.memcg != l->group;
			memcg_kmem_put_cache(c);
			/* That put dropped the other group's reference: the one the lookup took on this group goes too. */
			if (l->foreign)
				css_put(&l->group->css);
		}
	}
	ktest_threads::set_done(l->done);
	return ktest_threads::park_until_stopped();
}
} // namespace

/*
 * A lookup reads its group's index after taking the group, then the root
 * cache's copy at that index; the group may go offline in between, and
 * its index then names its parent's copies, or is handed back and names
 * the copy made for the next group given it. The put after the
 * allocation drops the reference of the copy's group, not the one the
 * lookup took: another group's copy is never handed out. The other
 * group's copy is set at the group's index by hand, as that reuse leaves
 * it.
 */
static void lookup_refuses_another_groups_copy(struct ktest *t)
{
	ktest_memcg::LegacyGroup g("kt_slab_foreign");
	if (!g.ok()) {
		t->skipped = "no memory group of its own (the controller is on the default hierarchy)";
		return;
	}
	const int idx = g.memcg()->kmemcg_id;
	KTEST_ASSERT(t, idx >= 0);
	struct kmem_cache *root = kmem_cache_create("ktest_foreign_copy", 200, 0, SLAB_ACCOUNT | SLAB_UNMERGEABLE,
						    nullptr);
	KTEST_ASSERT(t, root);
	/* The other group takes no references: only whose copy is handed out matters. */
	static struct mem_cgroup other;
	other.css.flags = CSS_NO_REF;
	other.kmem_state = KMEM_ONLINE;

	mutex_lock(&slab_mutex);
	struct kmem_cache *copy = create_cache(kstrdup_const("ktest_foreign_copy(0:other)", GFP_KERNEL), 200,
					       (size_t)root->size, (size_t)root->align,
					       root->flags & CACHE_CREATE_MASK, nullptr, &other, root);
	const bool placed = !IS_ERR(copy) && root->memcg_params.memcg_caches;
	if (placed) {
		list_add(&copy->memcg_params.list, &root->memcg_params.list);
		root->memcg_params.memcg_caches->entries[idx] = copy;
	}
	mutex_unlock(&slab_mutex);
	KTEST_EXPECT(t, placed);

	struct group_lookup l = { root, g.memcg(), nullptr, false, false };
	struct task_struct *k = placed ? kthread_create(group_lookup_thread, &l, "ktest_grplookup") : nullptr;
	if (!IS_ERR_OR_NULL(k)) {
		KTEST_EXPECT_EQ(t, attach_task(g.cgroup(), k), 0);
		wake_up_process(k);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(l.done); }));
		KTEST_EXPECT(t, !l.foreign);
		KTEST_EXPECT(t, l.got == root);
		attach_task(&g.cgroup()->root->cgrp, k);
		kthread_stop(k);
	}

	mutex_lock(&slab_mutex);
	if (placed)
		root->memcg_params.memcg_caches->entries[idx] = nullptr;
	mutex_unlock(&slab_mutex);
	memcg_kmem_flush_cache_create();
	kmem_cache_destroy(root);
}

KTEST_SUITE(slab, KTEST_CASE(kmalloc_classes), KTEST_CASE(kmalloc_constant_sizes),
	    KTEST_CASE(kmalloc_reports_granted_size), KTEST_CASE(cache_life_cycle),
	    KTEST_CASE(krealloc_grows), KTEST_CASE(bulk), KTEST_CASE(zeroed_objects),
	    KTEST_CASE(zeroing_entry_points),
	    KTEST_CASE(free_finds_slab_on_every_page),
	    KTEST_CASE(heap_object_check),
	    KTEST_CASE(atomic_growth_waits_for_held_zone_lock),
	    KTEST_CASE(hopping_threads_never_share_an_object), KTEST_CASE(sysfs_directories_and_links),
	    KTEST_CASE(sysfs_counts_and_writes), KTEST_CASE(cache_calls_wait_for_memory_hotplug),
	    KTEST_CASE(copies_shrink_inside_hotplug_sections), KTEST_CASE(min_partial_spares_offline_copies),
	    KTEST_CASE(destroy_waits_for_queued_copy),
	    KTEST_CASE(lookup_refuses_another_groups_copy));

/*
 * Whether the report in text has the record line starting with what, and
 * after it a stack line (tab-indented) naming fn among the record's lines.
 */
static bool record_has_caller(const char *text, const char *what, const char *fn)
{
	const char *line = strstr(text, what);

	if (!line)
		return false;
	for (line = strchr(line, '\n'); line && line[1] == '\t'; line = strchr(line + 1, '\n')) {
		const char *end = strchr(line + 1, '\n');
		const char *hit = strstr(line + 1, fn);
		if (hit && (!end || hit < end))
			return true;
	}
	return false;
}

/*
 * Boot with "slub_debug": the second free must be reported and refused; the
 * report gives the stacks of the object's allocation and first free.
 */
static void double_free_reported(struct ktest *t)
{
	if (!(slub_debug & SLAB_SANITY_CHECKS))
		KTEST_SKIP(t, "needs slub_debug");
	static char text[8192], dict[64];
	struct kmem_cache *s = kmem_cache_create("ktest_df", 64, 0, 0, nullptr);
	KTEST_ASSERT(t, s);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	const u64 seq = ktest_log::seq_now();
	kmem_cache_free(s, a); /* "BUG ktest_df (...): Object already free" */
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	if (slub_debug & SLAB_STORE_USER) {
		KTEST_EXPECT(t, record_has_caller(text, "INFO: Allocated in ", "double_free_reported"));
		KTEST_EXPECT(t, record_has_caller(text, "INFO: Freed in ", "double_free_reported"));
		KTEST_EXPECT(t, !strstr(text, "\t0xffffffffffffffff"));
	}
	void *x = kmem_cache_alloc(s, GFP_KERNEL);
	void *y = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_EXPECT(t, x != y);
	kmem_cache_free(s, x);
	kmem_cache_free(s, y);
	kmem_cache_destroy(s);
}

/* Boot with "slub_debug": a write past the object is caught at free and repaired. */
static void write_past_object_reported(struct ktest *t)
{
	if (!(slub_debug & SLAB_RED_ZONE))
		KTEST_SKIP(t, "needs slub_debug");
	struct kmem_cache *s = kmem_cache_create("ktest_rz", 40, 0, 0, nullptr);
	KTEST_ASSERT(t, s);
	char *a = (char *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT(t, a);
	a[40] = 0x42; /* "BUG ktest_rz (...): Redzone overwritten" */
	kmem_cache_free(s, a);
	/* The damaged object is kept out of use; the cache goes on serving others. */
	char *b = (char *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT(t, b != a);
	kmem_cache_free(s, b);
	/* Refused: the damaged object still counts, so the cache stays. */
	kmem_cache_destroy(s);
}

/*
 * Boot with "slub_debug": an object freed while a list still runs through it
 * is reported and kept allocated, so the list stays whole; once unlinked it
 * frees normally. Whether a free went through shows in the object's bytes:
 * a freed object is poisoned, a kept one is left as it was.
 */
struct ln_obj {
	long tag;
	struct list_head link; /* offset 8 */
	struct list_head items; /* offset 24 */
	struct hlist_node hnode; /* offset 40 */
};

static LIST_HEAD(ln_list);
static HLIST_HEAD(ln_hash);

static bool ln_freed(const ln_obj *o) { return *(const u8 *)o == POISON_FREE; }

static void linked_node_free_reported(struct ktest *t)
{
	if (!(slub_debug & SLAB_SANITY_CHECKS) || !(slub_debug & SLAB_POISON))
		KTEST_SKIP(t, "needs slub_debug");
	struct kmem_cache *s = kmem_cache_create("ktest_ln", sizeof(ln_obj), 0, 0, nullptr);
	KTEST_ASSERT(t, s);
	ln_obj *o[3];
	for (int i = 0; i < 3; i++) {
		o[i] = (ln_obj *)kmem_cache_alloc(s, GFP_KERNEL);
		KTEST_ASSERT(t, o[i]);
		*o[i] = {};
		o[i]->tag = 0x1000 + i;
		INIT_LIST_HEAD(&o[i]->items);
		INIT_HLIST_NODE(&o[i]->hnode);
	}

	/* Between two others, and alone on a list: both neighbours point back. */
	for (int i = 0; i < 3; i++)
		list_add_tail(&o[i]->link, &ln_list);
	kmem_cache_free(s, o[1]); /* "... still linked on a list at offset 8" */
	KTEST_EXPECT(t, !ln_freed(o[1]));
	long sum = 0;
	for (ln_obj &e : ListView<ln_obj, &ln_obj::link>(ln_list))
		sum += e.tag;
	KTEST_EXPECT_EQ(t, sum, 0x1000 + 0x1001 + 0x1002);
	list_del(&o[0]->link);
	list_del(&o[2]->link);
	kmem_cache_free(s, o[1]);
	KTEST_EXPECT(t, !ln_freed(o[1]));
	list_del(&o[1]->link);

	/* A head that still has entries, and an hlist node with a successor. */
	list_add(&o[2]->link, &o[1]->items);
	kmem_cache_free(s, o[1]); /* "... at offset 24" */
	KTEST_EXPECT(t, !ln_freed(o[1]));
	list_del(&o[2]->link);
	hlist_add_head(&o[2]->hnode, &ln_hash);
	hlist_add_head(&o[1]->hnode, &ln_hash);
	kmem_cache_free(s, o[1]); /* "... at offset 40" */
	KTEST_EXPECT(t, !ln_freed(o[1]));
	hlist_del(&o[1]->hnode);
	hlist_del(&o[2]->hnode);

	/*
	 * Unlinked (poisoned or reinitialised links) or linked only within
	 * itself, an object frees without a report.
	 */
	list_add(&o[0]->link, &o[0]->items);
	kmem_cache_free(s, o[0]);
	KTEST_EXPECT(t, ln_freed(o[0]));
	kmem_cache_free(s, o[1]);
	KTEST_EXPECT(t, ln_freed(o[1]));
	list_add(&o[2]->link, &ln_list);
	list_del_init(&o[2]->link);
	kmem_cache_free(s, o[2]);
	KTEST_EXPECT(t, ln_freed(o[2]));
	KTEST_EXPECT(t, list_empty(&ln_list));
	kmem_cache_destroy(s);
}

KTEST_SUITE(slab_debug, KTEST_CASE(kmalloc_reports_granted_size), KTEST_CASE(double_free_reported),
	    KTEST_CASE(write_past_object_reported),
	    KTEST_CASE(linked_node_free_reported));
