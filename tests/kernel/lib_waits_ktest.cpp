/*
 * Library code that sleeps, keeps per-task state or holds bottom halves off,
 * run against the real scheduler, softirqs and processors: klist removal and
 * tag allocation sleep until another thread's action wakes them, the
 * page-fault-disable count stays with its task across a preemption, bucket
 * locks of hash tables defer softirqs until they are released, and sequence
 * lock readers sleep on a preempted writer instead of spinning.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/interrupt.h>
#include <varno/klist.h>
#include <varno/kthread.h>
#include <varno/percpu_ida.h>
#include <varno/rhashtable.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/seqlock.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <uapi/varno/sched.h>
#include "ktest_threads.h"

namespace {

using ktest_threads::is_asleep;
using ktest_threads::OnBootCpu;
using ktest_threads::park_until_stopped;
using ktest_threads::yield_until;

/* A thread bound to cpu, not yet woken; null on failure. */
struct task_struct *bound_thread(int (*fn)(void *), const char *name, int cpu)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);

	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, (unsigned int)cpu);
	return p;
}

void set_fifo(struct task_struct *p, int prio)
{
	struct sched_param param = { .sched_priority = prio };

	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
}

/* The other processor when there is one, else this one. */
int other_cpu(void)
{
	return num_online_cpus() > 1 ? 1 : 0;
}

/* ---- klist_remove() sleeps until the last walker leaves the node ---- */

struct KlistRun {
	struct klist k;
	struct klist_node nodes[3];
	bool removed;
};
KlistRun kr;

int klist_remover(void *)
{
	klist_remove(&kr.nodes[1]);
	WRITE_ONCE(kr.removed, true);
	return park_until_stopped();
}

bool knode_dead(struct klist_node *n)
{
	return (unsigned long)READ_ONCE(n->n_klist) & 1;
}

void remove_sleeps_until_the_walker_leaves(struct ktest *t)
{
	struct klist_iter it;

	kr.removed = false;
	klist_init(&kr.k, nullptr, nullptr);
	for (auto &n : kr.nodes)
		klist_add_tail(&n, &kr.k);
	klist_iter_init_node(&kr.k, &it, &kr.nodes[1]); /* the walker stands on node 1 */

	struct task_struct *p = bound_thread(klist_remover, "klist_remover", other_cpu());
	KTEST_ASSERT(t, p);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([&] {
		return knode_dead(&kr.nodes[1]) && is_asleep(p) && READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE;
	}));
	KTEST_EXPECT(t, !READ_ONCE(kr.removed));
	KTEST_EXPECT_EQ(t, klist_node_attached(&kr.nodes[1]), 1);

	/* Stepping off drops the last reference: the release wakes the remover. */
	KTEST_EXPECT(t, klist_next(&it) == &kr.nodes[2]);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(kr.removed); }));
	KTEST_EXPECT_EQ(t, klist_node_attached(&kr.nodes[1]), 0);
	klist_iter_exit(&it);
	kthread_stop(p);
	klist_del(&kr.nodes[0]);
	klist_del(&kr.nodes[2]);
}

KTEST_SUITE(klist_wait, KTEST_CASE(remove_sleeps_until_the_walker_leaves));

/* ---- a sleeping tag allocation is woken by a free on another processor ---- */

struct IdaRun {
	struct percpu_ida pool;
	int got;
};
IdaRun ir;

int ida_sleeper(void *)
{
	WRITE_ONCE(ir.got, percpu_ida_alloc(&ir.pool, TASK_UNINTERRUPTIBLE));
	return park_until_stopped();
}

void sleeping_allocation_woken_by_a_remote_free(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two CPUs");
	OnBootCpu on_cpu0;

	KTEST_ASSERT(t, __percpu_ida_init(&ir.pool, 2, 2, 1) == 0);
	const int a = percpu_ida_alloc(&ir.pool, TASK_RUNNING);
	const int b = percpu_ida_alloc(&ir.pool, TASK_RUNNING);
	KTEST_EXPECT(t, a >= 0 && b >= 0);
	ir.got = -100;

	struct task_struct *p = bound_thread(ida_sleeper, "ida_sleeper", 1);
	KTEST_ASSERT(t, p);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(p) && waitqueue_active(&ir.pool.wait); }));
	KTEST_EXPECT_EQ(t, READ_ONCE(ir.got), -100);

	percpu_ida_free(&ir.pool, (unsigned int)a); /* on CPU 0 */
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(ir.got) != -100; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(ir.got), a);
	KTEST_EXPECT(t, !waitqueue_active(&ir.pool.wait));
	kthread_stop(p);

	if (ir.got >= 0)
		percpu_ida_free(&ir.pool, (unsigned int)ir.got);
	percpu_ida_free(&ir.pool, (unsigned int)b);
	percpu_ida_destroy(&ir.pool);
}

KTEST_SUITE(percpu_ida_wait, KTEST_CASE(sleeping_allocation_woken_by_a_remote_free));

/* ---- the page-fault-disable count belongs to the task ---- */

struct PagefaultRun {
	int seen_disabled;
	int seen_count;
	bool ran;
};
PagefaultRun pr;

int pagefault_preempter(void *)
{
	pr.seen_disabled = pagefault_disabled();
	pr.seen_count = current->pagefault_disabled;
	WRITE_ONCE(pr.ran, true);
	return park_until_stopped();
}

void count_stays_with_the_preempted_task(struct ktest *t)
{
	OnBootCpu on_cpu0;

	pr = { -1, -1, false };
	struct task_struct *p = bound_thread(pagefault_preempter, "pf_preempter", 0);
	KTEST_ASSERT(t, p);
	set_fifo(p, 50);

	pagefault_disable();
	wake_up_process(p); /* a real-time thread on this processor: it runs before we go on */
	const bool ran = yield_until([&] { return READ_ONCE(pr.ran); });
	const int mine = current->pagefault_disabled;
	pagefault_enable();

	KTEST_EXPECT(t, ran);
	KTEST_EXPECT_EQ(t, pr.seen_disabled, 0);
	KTEST_EXPECT_EQ(t, pr.seen_count, 0);
	KTEST_EXPECT_EQ(t, mine, 1);
	KTEST_EXPECT(t, !pagefault_disabled());
	kthread_stop(p);
}

KTEST_SUITE(pagefault_task, KTEST_CASE(count_stays_with_the_preempted_task));

/* ---- bucket locks keep this task's softirqs from running until released ---- */

struct BhObj {
	int key;
	struct rhash_head node;
};

struct BhRun {
	int nest_in_cmp;
	bool scheduled;
	bool ran;
	struct tasklet_struct tasklet;
};
BhRun br;

void bh_tasklet(unsigned long)
{
	WRITE_ONCE(br.ran, true);
}

u32 one_bucket(const void *, u32, u32)
{
	return 0;
}

/* Called under the bucket lock: the second insertion compares with the first. */
int bh_cmp(struct rhashtable_compare_arg *arg, const void *obj)
{
	br.nest_in_cmp = current->softirq_nestcnt;
	if (!br.scheduled) {
		br.scheduled = true;
		tasklet_schedule(&br.tasklet);
	}
	return *(const int *)arg->key != static_cast<const BhObj *>(obj)->key;
}

constexpr struct rhashtable_params BH_PARAMS = {
	.key_len = sizeof(int),
	.key_offset = offsetof(BhObj, key),
	.head_offset = offsetof(BhObj, node),
	.hashfn = one_bucket,
	.obj_cmpfn = bh_cmp,
};

void bucket_lock_defers_softirqs(struct ktest *t)
{
	struct rhashtable ht;
	static BhObj a, b;

	br = {};
	tasklet_init(&br.tasklet, bh_tasklet, 0);
	a.key = 1;
	b.key = 2;
	KTEST_ASSERT(t, rhashtable_init(&ht, &BH_PARAMS) == 0);
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &a.node, BH_PARAMS), 0);
	KTEST_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &b.node, BH_PARAMS), 0);

	KTEST_EXPECT(t, br.scheduled);
	KTEST_EXPECT(t, br.nest_in_cmp >= 1);
	/*
	 * A softirq raised inside the section is held by both this task and the
	 * softirq thread: whichever comes first runs it (the thread may already
	 * be running for a tick's softirq), so only that it runs is certain.
	 */
	tasklet_unlock_wait(&br.tasklet);
	for (int i = 0; i < 1000 && !READ_ONCE(br.ran); i++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(br.ran));
	KTEST_EXPECT_EQ(t, current->softirq_nestcnt, 0);

	KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &a.node, BH_PARAMS), 0);
	KTEST_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &b.node, BH_PARAMS), 0);
	rhashtable_destroy(&ht);
	tasklet_kill(&br.tasklet);
}

KTEST_SUITE(rhashtable_bh, KTEST_CASE(bucket_lock_defers_softirqs));

/* ---- sequence locks ---- */

struct SeqRun {
	seqlock_t lock;
	u64 a, b;
	bool done;
	bool consistent;
};
SeqRun sr;

int seq_reader(void *)
{
	unsigned seq;
	u64 x, y;

	do {
		seq = read_seqbegin(&sr.lock);
		x = READ_ONCE(sr.a);
		y = READ_ONCE(sr.b);
	} while (read_seqretry(&sr.lock, seq));
	sr.consistent = x == y;
	ktest_threads::set_done(sr.done);
	return park_until_stopped();
}

/*
 * A real-time reader on the writer's processor finds the write in progress:
 * it must sleep on the lock (lending the writer its priority), or it would
 * spin and the writer would never finish.
 */
void reader_sleeps_on_a_preempted_writer(struct ktest *t)
{
	OnBootCpu on_cpu0;

	seqlock_init(&sr.lock);
	sr.a = sr.b = 1;
	sr.done = sr.consistent = false;
	struct task_struct *p = bound_thread(seq_reader, "seq_reader", 0);
	KTEST_ASSERT(t, p);
	set_fifo(p, 50);

	write_seqlock(&sr.lock);
	WRITE_ONCE(sr.a, 2);
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(p); }));
	KTEST_EXPECT(t, !ktest_threads::is_done(sr.done));
	WRITE_ONCE(sr.b, 2);
	write_sequnlock(&sr.lock);

	KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(sr.done); }));
	KTEST_EXPECT(t, sr.consistent);
	kthread_stop(p);
}

/* The first pass is lock-free and retried after a write; a repeated pass holds the lock. */
void first_pass_free_second_exclusive(struct ktest *t)
{
	static DEFINE_SEQLOCK(sl);
	struct Case {
		int seq;
		bool write_between;
		bool locked, retry;
	} cases[] = {
		{ 0, false, false, false },
		{ 0, true, false, true },
		{ 1, false, true, false },
	};

	for (const Case &c : cases) {
		int seq = c.seq;

		read_seqbegin_or_lock(&sl, &seq);
		KTEST_EXPECT_EQ(t, spin_is_locked(&sl.lock), c.locked);
		if (c.write_between) {
			write_seqlock(&sl);
			write_sequnlock(&sl);
		}
		KTEST_EXPECT_EQ(t, need_seqretry(&sl, seq), c.retry);
		done_seqretry(&sl, seq);
		KTEST_EXPECT(t, !spin_is_locked(&sl.lock));
	}
}

KTEST_SUITE(seqlock, KTEST_CASE(reader_sleeps_on_a_preempted_writer),
	    KTEST_CASE(first_pass_free_second_exclusive));

} // namespace
