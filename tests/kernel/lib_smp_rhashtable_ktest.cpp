/*
 * A resizable hash table worked from every processor at once: each one
 * inserts, looks up and removes its own keys in rounds while the table
 * grows and shrinks through its deferred worker, lock-free lookups of
 * everyone's keys find live objects only, and a walker runs across the
 * resizes. Afterwards every key left in the table is there exactly once.
 */
#include <varno/ktest.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/rhashtable.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/workqueue.h>
#include "lib_smp_ktest.h"
#include <varno/atomic.h>

namespace {

using lib_smp::Crew;
using lib_smp::ALIVE;
using lib_smp::MAX_CREW;
using lib_smp::POISON;
using lib_smp::next_random;

struct HObj {
	unsigned long magic;
	u32 key;
	struct rhash_head node;
	struct callback_head rcu;
};

constexpr struct rhashtable_params PARAMS = {
	.nelem_hint = 0,
	.key_len = sizeof(u32),
	.key_offset = __builtin_offsetof(HObj, key),
	.head_offset = __builtin_offsetof(HObj, node),
	.insecure_max_entries = 0,
	.max_size = 0,
	.min_size = 0,
	.nulls_base = 0,
	.insecure_elasticity = false,
	.automatic_shrinking = true,
	.locks_mul = 0,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

constexpr u32 KEYS = 1024; /* per member */
constexpr u32 KEEP_EVERY = 8; /* what a round leaves in the table */

bool kept(u32 key) { return key % KEEP_EVERY == 0; }

struct HashRun {
	struct rhashtable ht;
	HObj *mine[MAX_CREW][KEYS];
	int members;
	long bad;       /* a lookup or walk met a dead or misfiled object */
	long lost;      /* an own key missing, or a remove that found nothing */
	long dups;      /* an insert refused for a key that should have been absent */
	long errors;    /* other insertion failures, or no memory */
	long busy;      /* -EBUSY/-ENOMEM retries: allowed while a resize is pending */
	long lookups;
	long rounds;
	long freed;
	long allocated;
	unsigned int max_size;
};

constinit HashRun hr{};

void hobj_free(struct callback_head *h)
{
	auto *o = container_of(h, HObj, rcu);

	WRITE_ONCE(o->magic, POISON);
	AtomicRef(hr.freed).add_fetch(1, MemoryOrder::Relaxed);
	kfree(o);
}

unsigned int table_size(void)
{
	rcu_read_lock();
	unsigned int size = rcu_dereference(hr.ht.tbl)->size;
	rcu_read_unlock();
	return size;
}

void note_size(void)
{
	const unsigned int size = table_size();
	unsigned int seen = AtomicRef(hr.max_size).load(MemoryOrder::Relaxed);

	while (size > seen && !AtomicRef(hr.max_size).compare_exchange(seen, size,
								       MemoryOrder::Relaxed, MemoryOrder::Relaxed))
		;
}

/* Returns false when the key could not be inserted at all. */
bool insert_key(HObj **slot, u32 key, long *busy, long *dups, long *errors, long *allocated)
{
	auto *o = static_cast<HObj *>(kmalloc(sizeof(HObj), GFP_KERNEL));
	if (!o) {
		++*errors;
		return false;
	}
	o->magic = ALIVE;
	o->key = key;
	for (int tries = 0;; tries++) {
		int err = rhashtable_lookup_insert_fast(&hr.ht, &o->node, PARAMS);
		if (!err)
			break;
		if ((err == -EBUSY || err == -ENOMEM) && tries < 10000) {
			++*busy;
			schedule();
			continue;
		}
		if (err == -EEXIST)
			++*dups;
		else
			++*errors;
		kfree(o);
		return false;
	}
	++*allocated;
	*slot = o;
	return true;
}

void hash_member(Crew *c, int me)
{
	HObj **mine = hr.mine[me];
	const u32 base = (u32)me * KEYS;
	const u32 all = (u32)READ_ONCE(hr.members) * KEYS;
	unsigned long seed = (unsigned long)me * 31 + 5;
	long bad = 0, lost = 0, dups = 0, errors = 0, busy = 0, lookups = 0, rounds = 0, allocated = 0;

	do {
		for (u32 k = 0; k < KEYS; k++) {
			if (!mine[k])
				insert_key(&mine[k], base + k, &busy, &dups, &errors, &allocated);
			/* Someone's key: absent, or a live object filed under it. */
			u32 other = (u32)(next_random(&seed) % all);
			rcu_read_lock();
			auto *o = static_cast<HObj *>(rhashtable_lookup(&hr.ht, &other, PARAMS));
			if (o && (READ_ONCE(o->magic) != ALIVE || READ_ONCE(o->key) != other))
				bad++;
			rcu_read_unlock();
			lookups++;
		}
		note_size();
		for (u32 k = 0; k < KEYS; k++) {
			const u32 key = base + k;
			if (mine[k] && rhashtable_lookup_fast(&hr.ht, &key, PARAMS) != mine[k])
				lost++;
		}
		for (u32 k = 0; k < KEYS; k++) {
			if (!mine[k] || kept(base + k))
				continue;
			if (rhashtable_remove_fast(&hr.ht, &mine[k]->node, PARAMS))
				lost++;
			call_rcu(&mine[k]->rcu, hobj_free);
			mine[k] = nullptr;
		}
		rounds++;
	} while (lib_smp::crew_running(c));

	AtomicRef(hr.bad).add_fetch(bad, MemoryOrder::Relaxed);
	AtomicRef(hr.lost).add_fetch(lost, MemoryOrder::Relaxed);
	AtomicRef(hr.dups).add_fetch(dups, MemoryOrder::Relaxed);
	AtomicRef(hr.errors).add_fetch(errors, MemoryOrder::Relaxed);
	AtomicRef(hr.busy).add_fetch(busy, MemoryOrder::Relaxed);
	AtomicRef(hr.lookups).add_fetch(lookups, MemoryOrder::Relaxed);
	AtomicRef(hr.rounds).add_fetch(rounds, MemoryOrder::Relaxed);
	AtomicRef(hr.allocated).add_fetch(allocated, MemoryOrder::Relaxed);
}

struct WalkCount {
	unsigned long seen[BITS_TO_LONGS(MAX_CREW * KEYS)];
	long objects;
	long twice;
	long bad;
	long restarts;
};

/* One walk, stopping and restarting every few objects; objects may repeat after -EAGAIN. */
void walk_once(WalkCount *w, bool exact)
{
	struct rhashtable_iter iter;
	long since_stop = 0;

	rhashtable_walk_enter(&hr.ht, &iter);
	if (rhashtable_walk_start(&iter) == -EAGAIN)
		w->restarts++;
	for (;;) {
		auto *o = static_cast<HObj *>(rhashtable_walk_next(&iter));
		if (IS_ERR(o)) {
			w->restarts++;
			continue;
		}
		if (!o)
			break;
		const u32 key = READ_ONCE(o->key);
		if (READ_ONCE(o->magic) != ALIVE || key >= MAX_CREW * KEYS) {
			w->bad++;
			continue;
		}
		w->objects++;
		if (exact && test_and_set_bit(key, w->seen))
			w->twice++;
		if (!exact && ++since_stop == 64) {
			since_stop = 0;
			rhashtable_walk_stop(&iter);
			schedule();
			if (rhashtable_walk_start(&iter) == -EAGAIN)
				w->restarts++;
		}
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
}

constinit WalkCount walk_during{}, walk_after{};

long freed_by_destroy;

void destroy_one(void *ptr, void *)
{
	auto *o = static_cast<HObj *>(ptr);

	if (o->magic == ALIVE)
		freed_by_destroy++;
	kfree(o);
}

void table_grows_and_shrinks_under_load(struct ktest *t)
{
	Crew crew;

	hr = {};
	walk_during = {};
	walk_after = {};
	freed_by_destroy = 0;
	KTEST_ASSERT(t, rhashtable_init(&hr.ht, &PARAMS) == 0);
	const unsigned int first_size = table_size();
	WRITE_ONCE(hr.members, (int)cpumask_weight(cpu_online_mask) < MAX_CREW
				       ? (int)cpumask_weight(cpu_online_mask) : MAX_CREW);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, hash_member, nullptr, cpu_online_mask,
					    lib_smp::stress_ns("smp_rhashtable")) == 0);
	KTEST_ASSERT(t, crew.nr == hr.members);

	/* Walks on this processor while the members work and the table is resized. */
	long walks = 0;
	do {
		walk_once(&walk_during, false);
		note_size();
		walks++;
	} while (AtomicRef(crew.done).load(MemoryOrder::SeqCst) != crew.nr &&
		 !lib_smp::crew_stopped(&crew));
	lib_smp::crew_wait(&crew, 60000 * lib_smp::MS);
	lib_smp::crew_end(&crew);

	/* Let the deferred worker finish whatever resize the last removals asked for. */
	auto settle = [] {
		for (int i = 0; i < 20; i++) {
			flush_work(&hr.ht.run_work);
			rcu_read_lock();
			bool settled = !rcu_dereference(hr.ht.tbl)->future_tbl;
			rcu_read_unlock();
			if (settled && !work_pending(&hr.ht.run_work))
				break;
			schedule();
		}
	};
	settle();
	/*
	 * A shrink asked for while another resize was under way is dropped,
	 * to be asked again by the next removal: take one kept object out and
	 * put it back.
	 */
	HObj *again = nullptr;
	for (int me = 0; me < hr.members && !again; me++)
		for (u32 k = 0; k < KEYS && !again; k++)
			again = hr.mine[me][k];
	if (again && table_size() == hr.max_size) {
		KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&hr.ht, &again->node, PARAMS), 0);
		KTEST_EXPECT_EQ(t, rhashtable_insert_fast(&hr.ht, &again->node, PARAMS), 0);
		settle();
	}

	long expected = 0;
	for (int me = 0; me < hr.members; me++) {
		for (u32 k = 0; k < KEYS; k++) {
			const u32 key = (u32)me * KEYS + k;
			void *found = rhashtable_lookup_fast(&hr.ht, &key, PARAMS);
			if (found != hr.mine[me][k])
				hr.lost++;
			if (hr.mine[me][k]) {
				expected++;
				if (!kept(key))
					hr.lost++;
			}
		}
	}
	walk_once(&walk_after, true);
	const unsigned int final_size = table_size();

	rhashtable_free_and_destroy(&hr.ht, destroy_one, nullptr);
	rcu_barrier();

	KTEST_EXPECT_EQ(t, hr.bad, 0);
	KTEST_EXPECT_EQ(t, hr.lost, 0);
	KTEST_EXPECT_EQ(t, hr.dups, 0);
	KTEST_EXPECT_EQ(t, hr.errors, 0);
	KTEST_EXPECT(t, hr.rounds >= hr.members);
	KTEST_EXPECT(t, hr.lookups > 0);
	/* Each member's last round leaves every eighth of its keys. */
	KTEST_EXPECT_EQ(t, expected, (long)hr.members * (KEYS / KEEP_EVERY));
	KTEST_EXPECT_EQ(t, walk_after.objects, expected);
	KTEST_EXPECT_EQ(t, walk_after.twice, 0);
	KTEST_EXPECT_EQ(t, walk_after.bad, 0);
	KTEST_EXPECT_EQ(t, freed_by_destroy, expected);
	KTEST_EXPECT_EQ(t, hr.freed + freed_by_destroy, hr.allocated);
	KTEST_EXPECT_EQ(t, walk_during.bad, 0);
	KTEST_EXPECT(t, walks > 0);
	/*
	 * The worker grew the table past the load of one member's full round
	 * and shrank it after (the members' rounds overlap only as the host
	 * lets them run, so the peak load may be a single member's).
	 */
	KTEST_EXPECT(t, hr.max_size >= KEYS);
	KTEST_EXPECT(t, hr.max_size > first_size);
	/* Shrunk after the peak, unless what is left still fills 30 % of the peak's table. */
	KTEST_EXPECT(t, final_size < hr.max_size || expected * 10 >= (long)final_size * 3);
}

} // namespace

KTEST_SUITE(smp_rhashtable, KTEST_CASE(table_grows_and_shrinks_under_load));
