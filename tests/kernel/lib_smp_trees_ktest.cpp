/*
 * The radix tree and the ID allocators with lock-free readers on the other
 * processors while this one changes the tree: a reader finds either nothing
 * or a live object filed under the index it asked for, never one whose
 * RCU-deferred free has run, and the tag summaries end consistent with what
 * the writer tagged. IDA allocations from every processor never hand out an
 * ID twice.
 */
#include <varno/ktest.h>
#include <varno/bitops.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include "lib_smp_ktest.h"
#include <varno/atomic.h>

namespace {

using lib_smp::Crew;
using lib_smp::ALIVE;
using lib_smp::POISON;
using lib_smp::next_random;

/* ---- Radix tree ---- */

struct RObj {
	// Holds ALIVE while the object may be reached and POISON once robj_free() has run, so a reader
	// can tell a freed object from a live one.
	unsigned long magic;
	unsigned long index;
	struct callback_head rcu;
};

constexpr int RADIX_SLOTS = 256;

/* Small indices share one node; the others spread over every height up to 36 bits. */
unsigned long radix_index(int i)
{
	// Slots below 64 keep their own number; the others move up by 0 to 30 bits in steps of six.
	// Slot 66 stays 66, slot 64 becomes 64 << 24 and slot 65 becomes 65 << 30. No two slots share
	// an index: one large slot would have to be at least 64 times another to collide, and none
	// exceeds 255.
	return i < 64 ? (unsigned long)i : (unsigned long)i << ((i % 6) * 6);
}

// The tree and the totals shared by all threads of the run. Readers add to bad, reads and hits
// once, as they finish, and the RCU callbacks add to freed.
struct RadixRun {
	struct radix_tree_root tree;
	long bad;
	long reads;
	long hits;
	long freed;
};

constinit RadixRun rr = { RADIX_TREE_INIT(GFP_KERNEL), 0, 0, 0, 0 };

// Runs after a grace period. The poison goes in before kfree(), so a reader that wrongly still
// holds the object can notice, and the count lets the test check that no object was lost.
void robj_free(struct callback_head *h)
{
	auto *o = container_of(h, RObj, rcu);

	WRITE_ONCE(o->magic, POISON);
	AtomicRef(rr.freed).add_fetch(1, MemoryOrder::Relaxed);
	kfree(o);
}

// Tells whether o is live and filed under index. The caller must be inside an RCU read section,
// which is what has to keep the magic unchanged across the pause.
bool robj_ok(const RObj *o, unsigned long index)
{
	if (READ_ONCE(o->magic) != ALIVE || READ_ONCE(o->index) != index)
		return false;
	/* Look again after a pause: a free in between shows the poison. */
	for (int i = 0; i < 20; i++)
		cpu_relax();
	return READ_ONCE(o->magic) == ALIVE;
}

// Counts in local variables and adds them to the shared totals only after the loop, so the readers
// do not contend for those counters while they race with the writer. The seed depends on me, which
// gives each reader its own sequence of lookups.
void radix_reader(Crew *c, int me)
{
	unsigned long seed = (unsigned long)me * 7919 + 1;
	long bad = 0, reads = 0, hits = 0;
	void *found[16];

	while (lib_smp::crew_running(c)) {
		const unsigned long index = radix_index((int)(next_random(&seed) % RADIX_SLOTS));

		rcu_read_lock();
		auto *o = static_cast<RObj *>(radix_tree_lookup(&rr.tree, index));
		if (o) {
			hits++;
			if (!robj_ok(o, index))
				bad++;
		}
		/* A gang lookup hands out live objects in rising index order from its start. */
		unsigned int n = radix_tree_gang_lookup(&rr.tree, found, index, 16);
		// The first result may equal the start index, but each later one must be strictly greater.
		// From index 5, results 5, 7, 7 count one bad at the second 7.
		unsigned long prev = index;
		for (unsigned int k = 0; k < n; k++) {
			o = static_cast<RObj *>(found[k]);
			const unsigned long at = READ_ONCE(o->index);
			if (READ_ONCE(o->magic) != ALIVE || at < prev || (k && at == prev))
				bad++;
			prev = at;
		}
		// Only liveness is checked for tagged results, because the writer may set or clear the tag
		// at any moment during the lookup.
		const unsigned int tag = (unsigned int)(index % RADIX_TREE_MAX_TAGS);
		n = radix_tree_gang_lookup_tag(&rr.tree, found, 0, 16, tag);
		for (unsigned int k = 0; k < n; k++)
			if (READ_ONCE(static_cast<RObj *>(found[k])->magic) != ALIVE)
				bad++;
		// The objects in found are protected only up to here; none may be touched after the
		// unlock.
		rcu_read_unlock();
		reads++;
	}
	AtomicRef(rr.bad).add_fetch(bad, MemoryOrder::Relaxed);
	AtomicRef(rr.reads).add_fetch(reads, MemoryOrder::Relaxed);
	AtomicRef(rr.hits).add_fetch(hits, MemoryOrder::Relaxed);
}

// The writer's private record of what the tree should hold: a null obj means an empty slot, and
// bit n of tags means tag n is set. Only the writing thread uses it, so it needs no lock.
struct RadixShadow {
	RObj *obj[RADIX_SLOTS];
	unsigned char tags[RADIX_SLOTS];
};

constinit RadixShadow rshadow;

// Slot i must be occupied. The object leaves the tree before its free is queued, so readers that
// start later cannot find it and the grace period covers those that already have. The tags are
// cleared with it, since a new object in the slot starts untagged.
void radix_remove(int i)
{
	RObj *o = rshadow.obj[i];

	radix_tree_delete(&rr.tree, radix_index(i));
	call_rcu(&o->rcu, robj_free);
	rshadow.obj[i] = nullptr;
	rshadow.tags[i] = 0;
}

/* The writer's own view against the tree, for slot i. */
bool radix_matches(int i)
{
	const unsigned long index = radix_index(i);

	if (radix_tree_lookup(&rr.tree, index) != rshadow.obj[i])
		return false;
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
		// An empty slot must report every tag as clear, whatever its index.
		const int want = rshadow.obj[i] && (rshadow.tags[i] & (1u << tag));
		if (radix_tree_tag_get(&rr.tree, index, tag) != want)
			return false;
	}
	return true;
}

void radix_readers_while_writer_changes(struct ktest *t)
{
	struct cpumask cpus;
	Crew crew;
	long allocated = 0, ops = 0, mismatches = 0, errors = 0;
	unsigned long seed = 12345;

	// Reset before the crew starts, since readers add to these totals from then on.
	rr.bad = rr.reads = rr.hits = rr.freed = 0;
	rshadow = {};
	lib_smp::other_cpus(&cpus);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, radix_reader, nullptr, &cpus,
					    lib_smp::stress_ns("smp_trees")) == 0);

	while (lib_smp::crew_running(&crew)) {
		const int i = (int)(next_random(&seed) % RADIX_SLOTS);
		// A value below RADIX_TREE_MAX_TAGS is also the number of the tag to set; of the rest, 3
		// clears a random tag and the others delete. An empty slot ignores it and gets a new
		// object.
		const unsigned int op = (unsigned int)(next_random(&seed) % 8);
		const unsigned long index = radix_index(i);

		if (!rshadow.obj[i]) {
			auto *o = static_cast<RObj *>(kmalloc(sizeof(RObj), GFP_KERNEL));
			// A successful preload leaves preemption disabled until radix_tree_preload_end(), so
			// the allocation that may sleep comes first. On failure there is nothing to end, and
			// kfree() accepts null.
			if (!o || radix_tree_preload(GFP_KERNEL)) {
				kfree(o);
				errors++;
				break;
			}
			// Both fields are filled in before the insertion makes the object visible to readers.
			o->magic = ALIVE;
			o->index = index;
			if (radix_tree_insert(&rr.tree, index, o)) {
				errors++;
				// The object never entered the tree, so no reader can hold it and it is freed
				// without a grace period. It is not counted in allocated either.
				kfree(o);
			} else {
				rshadow.obj[i] = o;
				allocated++;
			}
			radix_tree_preload_end();
		} else if (op < RADIX_TREE_MAX_TAGS) {
			if (radix_tree_tag_set(&rr.tree, index, op) != rshadow.obj[i])
				errors++;
			rshadow.tags[i] |= (unsigned char)(1u << op);
		} else if (op == 3) {
			const unsigned int tag = (unsigned int)(next_random(&seed) % RADIX_TREE_MAX_TAGS);
			void *item = radix_tree_tag_clear(&rr.tree, index, tag);
			// Null is accepted here; only a different object is an error.
			if (item && item != rshadow.obj[i])
				errors++;
			rshadow.tags[i] &= (unsigned char)~(1u << tag);
		} else {
			radix_remove(i);
		}
		ops++;
		// Every 64th operation compares one random slot while the readers are still running.
		if ((ops & 63) == 0 && !radix_matches((int)(next_random(&seed) % RADIX_SLOTS)))
			mismatches++;
		/* Now and then everything but index 0 goes: the tree shrinks to its root slot. */
		if ((ops & 1023) == 0) {
			for (int k = 1; k < RADIX_SLOTS; k++)
				if (rshadow.obj[k])
					radix_remove(k);
		}
	}
	lib_smp::crew_end(&crew);

	for (int i = 0; i < RADIX_SLOTS; i++)
		if (!radix_matches(i))
			mismatches++;
	// The tree-wide summary for a tag must be set exactly when at least one live slot carries it.
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
		bool any = false;
		for (int i = 0; i < RADIX_SLOTS; i++)
			any |= rshadow.obj[i] && (rshadow.tags[i] & (1u << tag));
		KTEST_EXPECT_EQ(t, !!radix_tree_tagged(&rr.tree, tag), any);
	}
	for (int i = 0; i < RADIX_SLOTS; i++)
		if (rshadow.obj[i])
			radix_remove(i);
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		KTEST_EXPECT_EQ(t, radix_tree_tagged(&rr.tree, tag), 0);
	KTEST_EXPECT(t, radix_tree_empty(&rr.tree));
	// Waits for the queued robj_free() callbacks, without which freed could still lag behind
	// allocated below.
	rcu_barrier();

	KTEST_EXPECT_EQ(t, errors, 0);
	KTEST_EXPECT_EQ(t, mismatches, 0);
	KTEST_EXPECT_EQ(t, rr.bad, 0);
	KTEST_EXPECT(t, rr.reads > 0);
	KTEST_EXPECT(t, rr.hits > 0);
	KTEST_EXPECT(t, ops > 100);
	KTEST_EXPECT_EQ(t, rr.freed, allocated);
}

/* ---- IDR ---- */

struct IObj {
	unsigned long magic;
	int id;
	struct callback_head rcu;
};

constexpr int IDR_MAX = 512;
/* A second range far up makes the tree three layers high and drop back when it empties. */
constexpr int IDR_HIGH = 70000;

struct IdrRun {
	struct idr idr;
	long bad;
	long reads;
	long hits;
};

constinit IdrRun ir = { IDR_INIT(ir.idr), 0, 0, 0 };

int idr_probe_id(unsigned long r)
{
	// The low bit picks the range and the other bits the place in it: 7 gives 3, and 8 gives
	// 70004. Low probes run to 599, past the 512 objects that can be live, so some are bound to
	// miss.
	return (r & 1) ? (int)((r >> 1) % 600) : IDR_HIGH + (int)((r >> 1) % 100);
}

void idr_reader(Crew *c, int me)
{
	unsigned long seed = (unsigned long)me * 104729 + 3;
	long bad = 0, reads = 0, hits = 0;

	while (lib_smp::crew_running(c)) {
		const int id = idr_probe_id(next_random(&seed));

		rcu_read_lock();
		auto *o = static_cast<IObj *>(idr_find(&ir.idr, id));
		if (o) {
			hits++;
			if (READ_ONCE(o->magic) != ALIVE || READ_ONCE(o->id) != id)
				bad++;
		}
		/* A short walk: every entry live, filed under its own ID, in rising order. */
		int at = id, prev = -1;
		// idr_get_next() moves at to the ID it found, and the loop's at++ then steps past it. A
		// walk from 5 that finds 7 goes on from 8.
		for (int k = 0; k < 16; k++, at++) {
			o = static_cast<IObj *>(idr_get_next(&ir.idr, &at));
			if (!o)
				break;
			if (READ_ONCE(o->magic) != ALIVE || READ_ONCE(o->id) != at || at < id || at <= prev)
				bad++;
			prev = at;
		}
		rcu_read_unlock();
		reads++;
	}
	AtomicRef(ir.bad).add_fetch(bad, MemoryOrder::Relaxed);
	AtomicRef(ir.reads).add_fetch(reads, MemoryOrder::Relaxed);
	AtomicRef(ir.hits).add_fetch(hits, MemoryOrder::Relaxed);
}

// The live objects packed into the first nr entries, in no order; the position has nothing to do
// with the ID.
struct IdrShadow {
	IObj *obj[IDR_MAX];
	int nr;
};

constinit IdrShadow ishadow;

// Returning 0 lets idr_for_each() go on to the next entry, so data ends up as the number of
// entries.
int count_entry(int, void *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

void idr_readers_while_writer_changes(struct ktest *t)
{
	struct cpumask cpus;
	Crew crew;
	long ops = 0, errors = 0, mismatches = 0;
	unsigned long seed = 777;

	ir.bad = ir.reads = ir.hits = 0;
	ishadow = {};
	lib_smp::other_cpus(&cpus);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, idr_reader, nullptr, &cpus,
					    lib_smp::stress_ns("smp_trees")) == 0);

	while (lib_smp::crew_running(&crew)) {
		const unsigned long r = next_random(&seed);

		// About two draws in three add an object until 512 are live. An empty record forces an
		// addition, which also keeps the modulo by nr below from dividing by zero.
		if (ishadow.nr < IDR_MAX && (r % 3 || ishadow.nr == 0)) {
			auto *o = static_cast<IObj *>(kmalloc(sizeof(IObj), GFP_KERNEL));
			if (!o) {
				errors++;
				break;
			}
			/* The ID is reserved empty first, so that readers never see the object unnamed. */
			idr_preload(GFP_KERNEL);
			// GFP_NOWAIT because the preload section must not sleep. An end of 0 sets no upper
			// limit, so the high range can start at IDR_HIGH.
			int id = idr_alloc(&ir.idr, nullptr, (r & 8) ? IDR_HIGH : 0, 0, GFP_NOWAIT);
			idr_preload_end();
			if (id < 0) {
				kfree(o);
				errors++;
				continue;
			}
			o->magic = ALIVE;
			o->id = id;
			// This publishes the finished object. The old entry must be the null that reserved the
			// ID.
			if (idr_replace(&ir.idr, o, id) != nullptr)
				errors++;
			ishadow.obj[ishadow.nr++] = o;
		} else {
			const int k = (int)(r % (unsigned long)ishadow.nr);
			IObj *o = ishadow.obj[k];
			idr_remove(&ir.idr, o->id);
			kfree_rcu(o, rcu);
			// The last object fills the gap: with nr 5 and k 1, entry 4 moves to 1 and nr becomes
			// 4.
			ishadow.obj[k] = ishadow.obj[--ishadow.nr];
		}
		ops++;
		if ((ops & 31) == 0 && ishadow.nr) {
			IObj *o = ishadow.obj[next_random(&seed) % (unsigned long)ishadow.nr];
			if (idr_find(&ir.idr, o->id) != o)
				mismatches++;
		}
	}
	lib_smp::crew_end(&crew);

	int entries = 0;
	KTEST_EXPECT_EQ(t, idr_for_each(&ir.idr, count_entry, &entries), 0);
	KTEST_EXPECT_EQ(t, entries, ishadow.nr);
	for (int k = 0; k < ishadow.nr; k++) {
		IObj *o = ishadow.obj[k];
		if (idr_find(&ir.idr, o->id) != o)
			mismatches++;
		idr_remove(&ir.idr, o->id);
		kfree_rcu(o, rcu);
	}
	KTEST_EXPECT(t, idr_is_empty(&ir.idr));
	KTEST_EXPECT_EQ(t, ir.idr.layers, 0);
	idr_destroy(&ir.idr);
	rcu_barrier();

	KTEST_EXPECT_EQ(t, errors, 0);
	KTEST_EXPECT_EQ(t, mismatches, 0);
	KTEST_EXPECT_EQ(t, ir.bad, 0);
	KTEST_EXPECT(t, ir.reads > 0);
	KTEST_EXPECT(t, ir.hits > 0);
	KTEST_EXPECT(t, ops > 100);
}

/* ---- IDA from every processor ---- */

constexpr int IDA_END = 4096; /* five bitmap chunks */
// Up to 64 workers can each hold this many without exhausting the 4096 IDs.
constexpr int IDA_HELD = 64;

struct IdaRun {
	struct ida ida;
	// One bit per ID, set while a worker holds it. It is kept apart from the allocator, so it can
	// expose an ID given out twice.
	unsigned long owned[BITS_TO_LONGS(IDA_END)];
	long dups;
	long errors;
	long allocs;
};

constinit IdaRun iar = { IDA_INIT(iar.ida), {}, 0, 0, 0 };

void ida_worker(Crew *c, int me)
{
	int held[IDA_HELD];
	int nr = 0;
	long allocs = 0, dups = 0, errors = 0;
	unsigned long seed = (unsigned long)me + 99;

	while (lib_smp::crew_running(c)) {
		if (nr < IDA_HELD && (next_random(&seed) % 4)) {
			const int id = ida_simple_get(&iar.ida, 0, IDA_END, GFP_KERNEL);
			if (id < 0 || id >= IDA_END) {
				errors++;
				continue;
			}
			// The atomic test and set finds a duplicate even when two workers receive the same ID
			// at once. The range check above keeps id inside the bitmap.
			if (test_and_set_bit(id, iar.owned))
				dups++;
			held[nr++] = id;
			allocs++;
		} else if (nr) {
			const int k = (int)(next_random(&seed) % (unsigned long)nr);
			/* Given up before it is freed: another processor may get it at once. */
			clear_bit(held[k], iar.owned);
			ida_simple_remove(&iar.ida, (unsigned int)held[k]);
			held[k] = held[--nr];
		}
	}
	// Each worker returns what it still holds, so the test can expect an empty allocator
	// afterwards.
	while (nr) {
		clear_bit(held[--nr], iar.owned);
		ida_simple_remove(&iar.ida, (unsigned int)held[nr]);
	}
	AtomicRef(iar.dups).add_fetch(dups, MemoryOrder::Relaxed);
	AtomicRef(iar.errors).add_fetch(errors, MemoryOrder::Relaxed);
	AtomicRef(iar.allocs).add_fetch(allocs, MemoryOrder::Relaxed);
}

void ida_ids_from_every_cpu_are_unique(struct ktest *t)
{
	Crew crew;

	iar.dups = iar.errors = iar.allocs = 0;
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, ida_worker, nullptr, cpu_online_mask,
					    lib_smp::stress_ns("smp_trees")) == 0);
	lib_smp::crew_wait(&crew, 30000 * lib_smp::MS);
	lib_smp::crew_end(&crew);

	KTEST_EXPECT_EQ(t, iar.dups, 0);
	KTEST_EXPECT_EQ(t, iar.errors, 0);
	KTEST_EXPECT(t, iar.allocs > 0);
	/* Everything was given back: the lowest ID is free again and so is the whole range. */
	KTEST_EXPECT_EQ(t, ida_simple_get(&iar.ida, 0, 0, GFP_KERNEL), 0);
	ida_simple_remove(&iar.ida, 0);
	KTEST_EXPECT(t, idr_is_empty(&iar.ida.idr));
	ida_destroy(&iar.ida);
}

/* ---- A dead processor's radix-tree preload pool ---- */

int preload_here(void *arg)
{
	// Fills the pool of the processor this thread is bound to. The flag is stored even if the
	// preload fails; the caller's check of the pool count shows that case.
	if (radix_tree_preload(GFP_KERNEL) == 0)
		radix_tree_preload_end();
	AtomicRef(*(static_cast<int *>(arg))).store(1, MemoryOrder::SeqCst);
	return ktest_threads::park_until_stopped();
}

void radix_pool_of_a_dead_cpu_is_freed(struct ktest *t)
{
	if (!ktest_named("smp_trees"))
		KTEST_SKIP(t, "takes a processor down: run it by name");
	int victim = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != (unsigned int)raw_smp_processor_id())
			victim = (int)cpu;
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	const unsigned int v = (unsigned int)victim;
	// Static, so that the captureless lambda below can read it.
	static int filled;

	filled = 0;
	struct task_struct *p = kthread_create(preload_here, &filled, "ktest-preload/%u", v);
	KTEST_ASSERT(t, !IS_ERR(p));
	// Bound before its first wakeup, so the preload can only run on the victim.
	kthread_bind(p, v);
	wake_up_process(p);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return AtomicRef(filled).load(MemoryOrder::SeqCst) != 0; }));
	kthread_stop(p);
	// The pool must be filled here, or finding it empty after cpu_down() would prove nothing.
	KTEST_EXPECT_EQ(t, per_cpu(radix_tree_preloads, v).nr, 21);

	KTEST_ASSERT(t, cpu_down(v) == 0);
	KTEST_EXPECT_EQ(t, per_cpu(radix_tree_preloads, v).nr, 0);
	KTEST_EXPECT(t, per_cpu(radix_tree_preloads, v).nodes == nullptr);
	// Brings the processor back so that later tests find it online.
	KTEST_ASSERT(t, cpu_up(v) == 0);
}

} // namespace

KTEST_SUITE(smp_trees,
	    KTEST_CASE(radix_readers_while_writer_changes),
	    KTEST_CASE(idr_readers_while_writer_changes),
	    KTEST_CASE(ida_ids_from_every_cpu_are_unique),
	    KTEST_CASE(radix_pool_of_a_dead_cpu_is_freed));
