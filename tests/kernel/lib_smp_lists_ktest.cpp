/*
 * The lock-less list with producers on every processor, threads and the
 * irq_work interrupt pushing onto one list that a single consumer drains
 * (nothing lost, nothing twice, each producer's pushes in order within a
 * drained batch); lock-protected reference counts and the decrement that
 * takes the lock for the last put, from every processor at once (the last
 * reference frees the object exactly once and nobody uses it after).
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/irq_work.h>
#include <varno/llist.h>
#include <varno/lockref.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include "lib_smp_ktest.h"

namespace {

using lib_smp::Crew;
using lib_smp::ALIVE;
using lib_smp::MAX_CREW;
using lib_smp::POISON;
using lib_smp::next_random;

/* ---- llist ---- */

struct LNode {
	struct llist_node node;
	u32 producer; /* 2 × member for its thread, 2 × member + 1 for its interrupt */
	u32 seq;
	u32 received;
};

constexpr u32 THREAD_NODES = 3000;
constexpr u32 IRQ_NODES = 600;

struct LMember {
	LNode *nodes; /* THREAD_NODES for the thread, then IRQ_NODES for the interrupt */
	struct irq_work work;
	u32 pushed;
	u32 irq_pushed;
	u32 irq_outside_hardirq;
};

struct LRun {
	struct llist_head head;
	LMember m[MAX_CREW];
};

constinit LRun lr{};

void irq_push(struct irq_work *work)
{
	LMember *m = container_of(work, LMember, work);

	if (!in_irq())
		m->irq_outside_hardirq++;
	if (m->irq_pushed < IRQ_NODES) {
		llist_add(&m->nodes[THREAD_NODES + m->irq_pushed].node, &lr.head);
		m->irq_pushed++;
	}
}

void llist_producer(Crew *c, int me)
{
	LMember *m = &lr.m[me];
	u32 s = 0;

	while (s < THREAD_NODES && !lib_smp::crew_stopped(c)) {
		if (s % 16 == 0 && s + 4 <= THREAD_NODES) {
			/* A chain pushed at once, linked newest first as the list keeps it. */
			for (u32 k = 0; k < 3; k++)
				m->nodes[s + k + 1].node.next = &m->nodes[s + k].node;
			llist_add_batch(&m->nodes[s + 3].node, &m->nodes[s].node, &lr.head);
			s += 4;
		} else {
			llist_add(&m->nodes[s].node, &lr.head);
			s++;
		}
		WRITE_ONCE(m->pushed, s);
		if (s % 8 == 0)
			irq_work_queue(&m->work);
	}
	irq_work_sync(&m->work);
}

struct Consumed {
	long count;
	long twice;
	long out_of_order;
	long foreign;
};

void take(Consumed *got, struct llist_node *n, s64 *last_seq)
{
	for (; n; n = n->next) {
		LNode *x = llist_entry(n, LNode, node);
		if (x->producer >= 2 * MAX_CREW) {
			got->foreign++;
			continue;
		}
		if (x->received++)
			got->twice++;
		got->count++;
		if (last_seq) {
			if ((s64)x->seq <= last_seq[x->producer])
				got->out_of_order++;
			last_seq[x->producer] = x->seq;
		}
	}
}

void llist_producers_on_every_cpu_and_irq(struct ktest *t)
{
	Crew crew;
	Consumed got{};
	s64 last_seq[2 * MAX_CREW];

	lr = {};
	int nr = 0;
	for (; nr < MAX_CREW && nr < (int)num_online_cpus(); nr++) {
		LMember *m = &lr.m[nr];
		m->nodes = static_cast<LNode *>(kcalloc(THREAD_NODES + IRQ_NODES, sizeof(LNode), GFP_KERNEL));
		if (!m->nodes)
			break;
		for (u32 s = 0; s < THREAD_NODES + IRQ_NODES; s++) {
			m->nodes[s].producer = 2 * (u32)nr + (s >= THREAD_NODES);
			m->nodes[s].seq = s < THREAD_NODES ? s : s - THREAD_NODES;
		}
		init_irq_work(&m->work, irq_push);
		m->work.flags = IRQ_WORK_HARD;
	}
	if (nr == (int)num_online_cpus() || nr == MAX_CREW) {
		KTEST_EXPECT_EQ(t, lib_smp::crew_start(&crew, llist_producer, nullptr, cpu_online_mask,
						       60000 * lib_smp::MS), 0);
		/* One consumer: mostly whole batches in arrival order, now and then single pops. */
		unsigned long seed = 42;
		for (long round = 0;; round++) {
			const bool producers_done = AtomicRef(crew.done).load(MemoryOrder::SeqCst) == crew.nr;
			if (next_random(&seed) % 4 == 0) {
				for (int k = 0; k < 8; k++) {
					struct llist_node *n = llist_del_first(&lr.head);
					if (!n)
						break;
					n->next = nullptr;
					take(&got, n, nullptr);
				}
			} else {
				for (auto &s : last_seq)
					s = -1;
				take(&got, llist_reverse_order(llist_del_all(&lr.head)), last_seq);
			}
			if (producers_done && llist_empty(&lr.head))
				break;
			if (lib_smp::crew_stopped(&crew) || (round & 15) == 0)
				schedule();
		}
		lib_smp::crew_end(&crew);
	} else {
		KTEST_EXPECT(t, false); /* no memory for the nodes */
	}

	long pushed = 0;
	for (int i = 0; i < nr; i++) {
		LMember *m = &lr.m[i];
		pushed += m->pushed + m->irq_pushed;
		KTEST_EXPECT_EQ(t, m->pushed, THREAD_NODES);
		KTEST_EXPECT(t, m->irq_pushed > 0);
		KTEST_EXPECT_EQ(t, m->irq_outside_hardirq, 0);
		for (u32 s = 0; s < THREAD_NODES + IRQ_NODES; s++) {
			const bool was_pushed = s < THREAD_NODES ? s < m->pushed : s - THREAD_NODES < m->irq_pushed;
			KTEST_EXPECT_EQ(t, m->nodes[s].received, was_pushed ? 1 : 0);
			if (m->nodes[s].received != (was_pushed ? 1u : 0u))
				break;
		}
		kfree(m->nodes);
	}
	KTEST_EXPECT_EQ(t, got.count, pushed);
	KTEST_EXPECT_EQ(t, got.twice, 0);
	KTEST_EXPECT_EQ(t, got.out_of_order, 0);
	KTEST_EXPECT_EQ(t, got.foreign, 0);
	KTEST_EXPECT(t, llist_empty(&lr.head));
}

/* ---- lockref ---- */

struct RefObj {
	struct lockref ref;
	unsigned long magic;
	struct callback_head rcu;
};

struct LockrefRun {
	RefObj *cur; /* read under RCU; the last put clears it */
	struct lockref counted;
	long gets;
	long bad;
	long freed;
	long last_puts;
};

constinit LockrefRun lk{};

void refobj_free(struct callback_head *h)
{
	auto *o = container_of(h, RefObj, rcu);

	WRITE_ONCE(o->magic, POISON);
	AtomicRef(lk.freed).add_fetch(1, MemoryOrder::Relaxed);
	kfree(o);
}

/* The put of a cached object: the last reference marks it dead and frees it. */
void refobj_put(RefObj *o)
{
	if (lockref_put_or_lock(&o->ref))
		return;
	/* Count 1 or less, and the lock is ours: this is the last reference. */
	if (--o->ref.count > 0) {
		spin_unlock(&o->ref.lock);
		return;
	}
	lockref_mark_dead(&o->ref);
	RefObj *published = o;
	AtomicRef(lk.cur).compare_exchange(published, nullptr, MemoryOrder::Release, MemoryOrder::Relaxed);
	spin_unlock(&o->ref.lock);
	AtomicRef(lk.last_puts).add_fetch(1, MemoryOrder::Relaxed);
	call_rcu(&o->rcu, refobj_free);
}

void lockref_user(Crew *c, int me)
{
	unsigned long seed = (unsigned long)me + 17;
	long gets = 0, bad = 0;

	while (lib_smp::crew_running(c)) {
		/* A reference that never drops to zero: plain gets and puts must balance. */
		lockref_get(&lk.counted);
		if (!lockref_put_or_lock(&lk.counted)) {
			lk.counted.count--;
			spin_unlock(&lk.counted.lock);
		}

		rcu_read_lock();
		RefObj *o = rcu_dereference(lk.cur);
		const bool got = o && ((next_random(&seed) & 1) ? lockref_get_not_dead(&o->ref)
							       : lockref_get_not_zero(&o->ref));
		rcu_read_unlock();
		if (!got)
			continue;
		gets++;
		if (READ_ONCE(o->magic) != ALIVE)
			bad++;
		if (lockref_get_or_lock(&o->ref)) {
			refobj_put(o);
		} else {
			/* We hold a reference, so the count cannot be zero or dead here. */
			bad++;
			spin_unlock(&o->ref.lock);
		}
		if (lockref_put_return(&o->ref) != -1)
			bad++;
		refobj_put(o);
	}
	AtomicRef(lk.gets).add_fetch(gets, MemoryOrder::Relaxed);
	AtomicRef(lk.bad).add_fetch(bad, MemoryOrder::Relaxed);
}

void lockref_gets_and_puts_from_every_cpu(struct ktest *t)
{
	Crew crew;
	long created = 0;

	lk = {};
	spin_lock_init(&lk.counted.lock);
	lk.counted.count = 1;
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, lockref_user, nullptr, cpu_online_mask,
					    lib_smp::stress_ns("smp_lists")) == 0);
	while (lib_smp::crew_running(&crew)) {
		auto *o = static_cast<RefObj *>(kmalloc(sizeof(RefObj), GFP_KERNEL));
		if (!o)
			break;
		spin_lock_init(&o->ref.lock);
		o->ref.count = 1; /* ours */
		o->magic = ALIVE;
		rcu_assign_pointer(lk.cur, o);
		created++;
		for (int i = 0; i < 20; i++)
			schedule();
		/* Unpublished first, as a cache would unhash it; users holding it finish with it. */
		RefObj *expected = o;
		AtomicRef(lk.cur).compare_exchange(expected, nullptr,
						   MemoryOrder::Release, MemoryOrder::Relaxed);
		refobj_put(o);
	}
	lib_smp::crew_end(&crew);
	rcu_barrier();

	KTEST_EXPECT_EQ(t, lk.counted.count, 1);
	KTEST_EXPECT_EQ(t, lk.bad, 0);
	KTEST_EXPECT(t, created > 0);
	KTEST_EXPECT_EQ(t, lk.last_puts, created);
	KTEST_EXPECT_EQ(t, lk.freed, created);
	if (num_online_cpus() > 1)
		KTEST_EXPECT(t, lk.gets > 0);
}

/* ---- _atomic_dec_and_lock ---- */

struct DObj {
	atomic_t refs;
	unsigned long magic;
};

struct DecRun {
	spinlock_t lock;
	DObj *cur; /* under lock */
	long bad;
	long freed;
	long uses;
};

constinit DecRun dr{};

void dobj_put(DObj *o)
{
	if (!atomic_dec_and_lock(&o->refs, &dr.lock))
		return;
	/* The count reached zero under the lock: nobody can take a new reference now. */
	if (atomic_read(&o->refs) != 0)
		AtomicRef(dr.bad).add_fetch(1, MemoryOrder::Relaxed);
	if (dr.cur == o)
		dr.cur = nullptr;
	spin_unlock(&dr.lock);
	WRITE_ONCE(o->magic, POISON);
	AtomicRef(dr.freed).add_fetch(1, MemoryOrder::Relaxed);
	kfree(o);
}

void dec_user(Crew *c, int)
{
	long bad = 0, uses = 0;

	while (lib_smp::crew_running(c)) {
		spin_lock(&dr.lock);
		DObj *o = dr.cur;
		/* A reference is only ever taken from one that is still held. */
		if (o && atomic_inc_return(&o->refs) < 2)
			bad++;
		spin_unlock(&dr.lock);
		if (!o) {
			schedule();
			continue;
		}
		uses++;
		if (READ_ONCE(o->magic) != ALIVE)
			bad++;
		dobj_put(o);
	}
	AtomicRef(dr.bad).add_fetch(bad, MemoryOrder::Relaxed);
	AtomicRef(dr.uses).add_fetch(uses, MemoryOrder::Relaxed);
}

void dec_and_lock_last_put_frees_once(struct ktest *t)
{
	Crew crew;
	long created = 0;

	dr = {};
	spin_lock_init(&dr.lock);
	KTEST_ASSERT(t, lib_smp::crew_start(&crew, dec_user, nullptr, cpu_online_mask,
					    lib_smp::stress_ns("smp_lists")) == 0);
	while (lib_smp::crew_running(&crew)) {
		auto *o = static_cast<DObj *>(kmalloc(sizeof(DObj), GFP_KERNEL));
		if (!o)
			break;
		atomic_set(&o->refs, 1);
		o->magic = ALIVE;
		spin_lock(&dr.lock);
		dr.cur = o;
		spin_unlock(&dr.lock);
		created++;
		for (int i = 0; i < 10; i++)
			schedule();
		spin_lock(&dr.lock);
		if (dr.cur == o)
			dr.cur = nullptr;
		spin_unlock(&dr.lock);
		dobj_put(o);
	}
	lib_smp::crew_end(&crew);

	KTEST_EXPECT_EQ(t, dr.bad, 0);
	KTEST_EXPECT(t, created > 0);
	KTEST_EXPECT_EQ(t, dr.freed, created);
	KTEST_EXPECT(t, dr.cur == nullptr);
}

} // namespace

KTEST_SUITE(smp_lists,
	    KTEST_CASE(llist_producers_on_every_cpu_and_irq),
	    KTEST_CASE(lockref_gets_and_puts_from_every_cpu),
	    KTEST_CASE(dec_and_lock_last_put_frees_once));
