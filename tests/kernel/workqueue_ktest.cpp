/*
 * Work queues in the running kernel: the system queues, queueing and
 * cancelling, flushing and draining, concurrency management of the per-CPU
 * pools, rescuers, ordered queues, running on given CPUs, freezing.
 */
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/ktest.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include "../../kernel/workqueue_internal.h"
#include "ktest_threads.h"

namespace {

/* Generous for TCG: a stalled host may hold the guest for a while. */
constexpr unsigned long WAIT = 5 * HZ;

/* A work item that records how, where and by whom it ran. */
struct probe {
	struct work_struct work;
	atomic_t runs;
	int cpu;
	bool in_rescuer;
	char comm[TASK_COMM_LEN];
	struct completion done;
};

void probe_fn(struct work_struct *w)
{
	struct probe *p = container_of(w, struct probe, work);

	p->cpu = (int)raw_smp_processor_id();
	p->in_rescuer = current_is_workqueue_rescuer();
	memcpy(p->comm, current->comm, sizeof(p->comm));
	atomic_inc(&p->runs);
	complete(&p->done);
}

void probe_init(struct probe *p, work_func_t fn = probe_fn)
{
	memset(p, 0, sizeof(*p));
	INIT_WORK(&p->work, fn);
	init_completion(&p->done);
}

void system_queues_run_their_work(struct ktest *t)
{
	struct workqueue_struct *queues[] = {
		system_wq, system_highpri_wq, system_long_wq, system_unbound_wq, system_freezable_wq,
		system_power_efficient_wq, system_freezable_power_efficient_wq,
	};

	for (struct workqueue_struct *wq : queues) {
		struct probe p;

		probe_init(&p);
		KTEST_ASSERT(t, wq);
		KTEST_EXPECT(t, queue_work(wq, &p.work));
		KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
		flush_work(&p.work);
		KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
		KTEST_EXPECT(t, !strncmp(p.comm, "kworker/", 8));
	}
}

/* Per-CPU workers are kworker/<cpu>:<id>, high priority ones end in H, unbound ones are kworker/u. */
void worker_names(struct ktest *t)
{
	struct {
		struct workqueue_struct *wq;
		const char *prefix;
		bool highpri;
	} cases[] = {
		{ system_wq, "kworker/", false },
		{ system_highpri_wq, "kworker/", true },
		{ system_unbound_wq, "kworker/u", false },
	};

	for (auto &c : cases) {
		struct probe p;

		probe_init(&p);
		queue_work_on(0, c.wq, &p.work);
		KTEST_ASSERT(t, wait_for_completion_timeout(&p.done, WAIT));
		flush_work(&p.work);
		KTEST_EXPECT(t, !strncmp(p.comm, c.prefix, strlen(c.prefix)));
		size_t len = strlen(p.comm);
		KTEST_EXPECT_EQ(t, p.comm[len - 1] == 'H', c.highpri);
		if (c.wq != system_unbound_wq)
			KTEST_EXPECT(t, !strncmp(p.comm, "kworker/0:", 10));
	}
}

void queue_while_pending_returns_false(struct ktest *t)
{
	struct probe p;

	probe_init(&p);
	/* With preemption off nothing runs on this CPU until both requests are made. */
	preempt_disable();
	bool first = queue_work_on((int)smp_processor_id(), system_wq, &p.work);
	bool second = queue_work_on((int)smp_processor_id(), system_wq, &p.work);
	bool pending = work_busy(&p.work) & WORK_BUSY_PENDING;
	preempt_enable();
	KTEST_EXPECT(t, first);
	KTEST_EXPECT(t, !second);
	KTEST_EXPECT(t, pending);
	/* It may have run already once preemption was back: either way it ran once. */
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	/* Idle now: nothing to flush, and it can be queued again. */
	KTEST_EXPECT(t, !flush_work(&p.work));
	KTEST_EXPECT_EQ(t, (long long)work_busy(&p.work), 0);
	KTEST_EXPECT(t, queue_work(system_wq, &p.work));
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 2);
}

void cancel_before_run(struct ktest *t)
{
	struct probe p;

	probe_init(&p);
	preempt_disable();
	queue_work_on((int)smp_processor_id(), system_wq, &p.work);
	bool cancelled = cancel_work(&p.work);
	bool again = cancel_work(&p.work);
	preempt_enable();
	KTEST_EXPECT(t, cancelled);
	KTEST_EXPECT(t, !again);
	KTEST_EXPECT(t, !flush_work(&p.work));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
	KTEST_EXPECT(t, !work_pending(&p.work));
}

/* A work function that runs for a while, so that it can be caught running. */
struct slow {
	struct work_struct work;
	struct completion started;
	atomic_t finished;
	atomic_t requeue;	/* queue itself again this many times */
};

void slow_fn(struct work_struct *w)
{
	struct slow *s = container_of(w, struct slow, work);

	complete(&s->started);
	msleep(30);
	atomic_inc(&s->finished);
	if (atomic_read(&s->requeue) > 0) {
		atomic_dec(&s->requeue);
		queue_work(system_wq, w);
	}
}

void slow_init(struct slow *s, int requeue = 0)
{
	INIT_WORK(&s->work, slow_fn);
	init_completion(&s->started);
	atomic_set(&s->finished, 0);
	atomic_set(&s->requeue, requeue);
}

void cancel_sync_waits_for_running(struct ktest *t)
{
	struct slow s;

	slow_init(&s);
	queue_work(system_wq, &s.work);
	KTEST_ASSERT(t, wait_for_completion_timeout(&s.started, WAIT));
	KTEST_EXPECT(t, work_busy(&s.work) & WORK_BUSY_RUNNING);
	/* Running, not pending: false, but it has finished when the call returns. */
	KTEST_EXPECT(t, !cancel_work_sync(&s.work));
	KTEST_EXPECT_EQ(t, atomic_read(&s.finished), 1);
}

void cancel_sync_stops_self_requeueing_item(struct ktest *t)
{
	struct slow s;

	slow_init(&s, 1000);
	queue_work(system_wq, &s.work);
	KTEST_ASSERT(t, wait_for_completion_timeout(&s.started, WAIT));
	cancel_work_sync(&s.work);
	int after = atomic_read(&s.finished);
	KTEST_EXPECT(t, !work_pending(&s.work));
	KTEST_EXPECT_EQ(t, (long long)work_busy(&s.work), 0);
	msleep(100);
	KTEST_EXPECT_EQ(t, atomic_read(&s.finished), after);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&s.work.data), WORK_STRUCT_NO_POOL);
}

/* Queued again while it runs: it runs once more afterwards, never in parallel. */
struct overlap {
	struct work_struct work;
	atomic_t running, max_running, runs;
	struct completion started;
};

void overlap_fn(struct work_struct *w)
{
	struct overlap *o = container_of(w, struct overlap, work);
	int now = atomic_inc_return(&o->running);

	if (now > atomic_read(&o->max_running))
		atomic_set(&o->max_running, now);
	complete(&o->started);
	msleep(20);
	atomic_inc(&o->runs);
	atomic_dec(&o->running);
}

void requeue_while_running_runs_again_after(struct ktest *t)
{
	struct overlap o = {};

	INIT_WORK(&o.work, overlap_fn);
	init_completion(&o.started);
	unsigned int last = num_online_cpus() > 1 ? 1 : 0;
	queue_work_on(0, system_wq, &o.work);
	KTEST_ASSERT(t, wait_for_completion_timeout(&o.started, WAIT));
	/* On another CPU when there is one: it must still wait for the first run. */
	KTEST_EXPECT(t, queue_work_on((int)last, system_wq, &o.work));
	KTEST_EXPECT(t, flush_work(&o.work));
	KTEST_EXPECT_EQ(t, atomic_read(&o.runs), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&o.max_running), 1);
}

struct dprobe {
	struct delayed_work dwork;
	atomic_t runs;
	unsigned long ran_at;
};

void dprobe_fn(struct work_struct *w)
{
	struct dprobe *d = container_of(to_delayed_work(w), struct dprobe, dwork);

	d->ran_at = jiffies;
	atomic_inc(&d->runs);
}

void delayed_work_cases(struct ktest *t)
{
	struct dprobe d = {};

	INIT_DELAYED_WORK(&d.dwork, dprobe_fn);

	/* A pending timer is cancelled and the function never runs. */
	KTEST_EXPECT(t, queue_delayed_work(system_wq, &d.dwork, 10 * HZ));
	KTEST_EXPECT(t, !queue_delayed_work(system_wq, &d.dwork, HZ / 10));
	KTEST_EXPECT(t, cancel_delayed_work(&d.dwork));
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 0);

	queue_delayed_work(system_wq, &d.dwork, 10 * HZ);
	/* Flushing queues it at once. */
	flush_delayed_work(&d.dwork);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 1);
	/* Through its timer: not before the delay, and then by itself. */
	unsigned long queued_at = jiffies;
	queue_delayed_work(system_wq, &d.dwork, HZ / 20);
	for (int i = 0; i < 500 && atomic_read(&d.runs) < 2; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 2);
	KTEST_EXPECT(t, time_after_eq(d.ran_at, queued_at + HZ / 20));

	/* mod_delayed_work: false on an idle item, true when it replaces a pending timer. */
	KTEST_EXPECT(t, !mod_delayed_work(system_wq, &d.dwork, 10 * HZ));
	KTEST_EXPECT(t, timer_pending(&d.dwork.timer));
	KTEST_EXPECT(t, mod_delayed_work(system_wq, &d.dwork, 0));
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
	flush_delayed_work(&d.dwork);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 3);

	/* A zero delay queues at once, without the timer. */
	preempt_disable();
	queue_delayed_work(system_wq, &d.dwork, 0);
	bool timer = timer_pending(&d.dwork.timer);
	bool queued = atomic_long_read(&d.dwork.work.data) & WORK_STRUCT_PWQ;
	preempt_enable();
	KTEST_EXPECT(t, !timer);
	KTEST_EXPECT(t, queued);
	flush_delayed_work(&d.dwork);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 4);

	queue_delayed_work(system_wq, &d.dwork, HZ);
	KTEST_EXPECT(t, cancel_delayed_work_sync(&d.dwork));
	KTEST_EXPECT(t, !delayed_work_pending(&d.dwork));
}

void flush_and_drain(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_flush", 0, 0);
	struct probe p[4];

	KTEST_ASSERT(t, wq);
	/* An empty queue: returns at once, both colours advance by one. */
	int color = wq->work_color;
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, wq->work_color, (color + 1) % WORK_NR_COLORS);
	KTEST_EXPECT_EQ(t, wq->flush_color, wq->work_color);

	for (auto &x : p) {
		probe_init(&x);
		queue_work(wq, &x.work);
	}
	flush_workqueue(wq);
	for (auto &x : p)
		KTEST_EXPECT_EQ(t, atomic_read(&x.runs), 1);

	/* Draining waits for items queued by the queue's own items. */
	static constinit struct workqueue_struct *chain_wq;
	static constinit atomic_t chain_left;
	static constinit atomic_t chain_runs;
	struct work_struct chain;
	chain_wq = wq;
	atomic_set(&chain_left, 5);
	atomic_set(&chain_runs, 0);
	INIT_WORK(&chain, [](struct work_struct *w) {
		atomic_inc(&chain_runs);
		msleep(5);
		if (atomic_dec_return(&chain_left) > 0)
			queue_work(chain_wq, w);
	});
	queue_work(wq, &chain);
	drain_workqueue(wq);
	KTEST_EXPECT_EQ(t, atomic_read(&chain_runs), 5);
	KTEST_EXPECT(t, !work_pending(&chain));
	destroy_workqueue(wq);
}

/* A blocked item of a per-CPU pool lets the next one run on the same pool. */
struct cm {
	struct work_struct a, b;
	struct completion release, a_started, b_done;
	int a_cpu, b_cpu;
};

void cm_a(struct work_struct *w)
{
	struct cm *c = container_of(w, struct cm, a);

	c->a_cpu = (int)raw_smp_processor_id();
	complete(&c->a_started);
	wait_for_completion(&c->release);
}

void cm_b(struct work_struct *w)
{
	struct cm *c = container_of(w, struct cm, b);

	c->b_cpu = (int)raw_smp_processor_id();
	complete(&c->b_done);
}

void sleeping_item_lets_next_run(struct ktest *t)
{
	struct cm c;

	INIT_WORK(&c.a, cm_a);
	INIT_WORK(&c.b, cm_b);
	init_completion(&c.release);
	init_completion(&c.a_started);
	init_completion(&c.b_done);

	queue_work_on(0, system_wq, &c.a);
	KTEST_ASSERT(t, wait_for_completion_timeout(&c.a_started, WAIT));
	queue_work_on(0, system_wq, &c.b);
	bool ran = wait_for_completion_timeout(&c.b_done, WAIT);
	complete(&c.release);
	flush_work(&c.a);
	flush_work(&c.b);
	KTEST_EXPECT(t, ran);
	KTEST_EXPECT_EQ(t, c.a_cpu, 0);
	KTEST_EXPECT_EQ(t, c.b_cpu, 0);
}

/* Fifteen flushers of one busy queue: fourteen get colours, the fifteenth waits for one. */
struct flushers {
	struct workqueue_struct *wq;
	atomic_t done;
	struct completion all_done;
};

int flusher_thread(void *arg)
{
	struct flushers *f = (struct flushers *)arg;

	flush_workqueue(f->wq);
	if (atomic_inc_return(&f->done) == 15)
		complete(&f->all_done);
	return 0;
}

void fifteen_flushers_share_colours(struct ktest *t)
{
	struct flushers f;
	struct cm c;

	f.wq = alloc_workqueue("wq_test_colours", 0, 0);
	KTEST_ASSERT(t, f.wq);
	atomic_set(&f.done, 0);
	init_completion(&f.all_done);
	INIT_WORK(&c.a, cm_a);
	init_completion(&c.release);
	init_completion(&c.a_started);
	queue_work_on(0, f.wq, &c.a);
	KTEST_ASSERT(t, wait_for_completion_timeout(&c.a_started, WAIT));

	for (int i = 0; i < 15; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(flusher_thread, &f, "wq_test_fl/%d", i)));
	/* Wait until the overflow list holds the last one (all colours taken). */
	bool overflow = false;
	for (int i = 0; i < 1000 && !overflow; i++) {
		msleep(2);
		mutex_lock(&f.wq->mutex);
		overflow = !list_empty(&f.wq->flusher_overflow);
		mutex_unlock(&f.wq->mutex);
	}
	KTEST_EXPECT(t, overflow);
	KTEST_EXPECT_EQ(t, atomic_read(&f.done), 0);

	complete(&c.release);
	KTEST_EXPECT(t, wait_for_completion_timeout(&f.all_done, WAIT));
	mutex_lock(&f.wq->mutex);
	KTEST_EXPECT(t, list_empty(&f.wq->flusher_queue));
	KTEST_EXPECT(t, list_empty(&f.wq->flusher_overflow));
	KTEST_EXPECT(t, !f.wq->first_flusher);
	KTEST_EXPECT_EQ(t, f.wq->flush_color, f.wq->work_color);
	mutex_unlock(&f.wq->mutex);
	destroy_workqueue(f.wq);
}

/* With max_active 1 the second item waits on the delayed list until the first ends. */
void max_active_holds_back(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_max1", 0, 1);
	struct cm c;

	KTEST_ASSERT(t, wq);
	INIT_WORK(&c.a, cm_a);
	INIT_WORK(&c.b, cm_b);
	init_completion(&c.release);
	init_completion(&c.a_started);
	init_completion(&c.b_done);

	queue_work_on(0, wq, &c.a);
	KTEST_ASSERT(t, wait_for_completion_timeout(&c.a_started, WAIT));
	queue_work_on(0, wq, &c.b);
	KTEST_EXPECT(t, atomic_long_read(&c.b.data) & WORK_STRUCT_DELAYED);
	KTEST_EXPECT(t, workqueue_congested(0, wq));
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&c.b_done));
	complete(&c.release);
	KTEST_EXPECT(t, wait_for_completion_timeout(&c.b_done, WAIT));
	flush_workqueue(wq);
	KTEST_EXPECT(t, !workqueue_congested(0, wq));
	destroy_workqueue(wq);
}

/* Ordered queue: one at a time, in queue order. */
struct ordered_item {
	struct work_struct work;
	int index;
};

constinit int order_log[8];
constinit atomic_t order_pos;
constinit atomic_t order_running;
constinit atomic_t order_overlap;

void ordered_fn(struct work_struct *w)
{
	struct ordered_item *it = container_of(w, struct ordered_item, work);

	if (atomic_inc_return(&order_running) > 1)
		atomic_inc(&order_overlap);
	msleep(2);
	order_log[atomic_inc_return(&order_pos) - 1] = it->index;
	atomic_dec(&order_running);
}

void ordered_queue_keeps_order(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("wq_test_ordered", 0);
	struct ordered_item items[8];

	KTEST_ASSERT(t, wq);
	KTEST_EXPECT(t, wq->flags & __WQ_ORDERED);
	atomic_set(&order_pos, 0);
	atomic_set(&order_running, 0);
	atomic_set(&order_overlap, 0);
	for (int i = 0; i < 8; i++) {
		items[i].index = i;
		INIT_WORK(&items[i].work, ordered_fn);
		queue_work_on(i % (int)num_online_cpus(), wq, &items[i].work);
	}
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, atomic_read(&order_pos), 8);
	KTEST_EXPECT_EQ(t, atomic_read(&order_overlap), 0);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, order_log[i], i);
	destroy_workqueue(wq);
}

/*
 * A failed attribute change leaves the queue as it was: its links, its
 * configured attributes and an implicit ordering (unbound, max_active 1);
 * the change that succeeds then ends the ordering.
 */
void failed_attr_change_keeps_queue(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_failattr", WQ_UNBOUND, 1);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);

	KTEST_ASSERT(t, wq && attrs);
	KTEST_EXPECT(t, wq->flags & __WQ_ORDERED);
	struct pool_workqueue *dfl = wq->dfl_pwq;
	/* A pool of its own (nice 11), whose first worker cannot be made. */
	attrs->nice = 11;
	WRITE_ONCE(wq_test_fail_create_worker, 1);
	int err = apply_workqueue_attrs(wq, attrs);
	WRITE_ONCE(wq_test_fail_create_worker, 0);
	KTEST_EXPECT_EQ(t, err, -ENOMEM);
	KTEST_EXPECT(t, wq->flags & __WQ_ORDERED);
	KTEST_EXPECT(t, wq->dfl_pwq == dfl);
	KTEST_EXPECT_EQ(t, wq->unbound_attrs->nice, 0);

	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, attrs), 0);
	KTEST_EXPECT(t, !(wq->flags & __WQ_ORDERED));
	KTEST_EXPECT_EQ(t, wq->unbound_attrs->nice, 11);
	destroy_workqueue(wq);
	free_workqueue_attrs(attrs);
}

long cpu_id_plus(void *arg)
{
	return (long)raw_smp_processor_id() + (long)arg;
}

void work_on_cpu_runs_there(struct ktest *t)
{
	int cpu;

	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, work_on_cpu(cpu, cpu_id_plus, (void *)1000L), cpu + 1000);
}

constinit atomic_t each_cpu_runs[8];

void count_cpu(struct work_struct *)
{
	unsigned int cpu = raw_smp_processor_id();

	if (cpu < 8)
		atomic_inc(&each_cpu_runs[cpu]);
}

void each_cpu_runs_once(struct ktest *t)
{
	int cpu;

	for (auto &a : each_cpu_runs)
		atomic_set(&a, 0);
	KTEST_EXPECT_EQ(t, schedule_on_each_cpu(count_cpu), 0);
	for_each_online_cpu(cpu)
		if (cpu < 8)
			KTEST_EXPECT_EQ(t, atomic_read(&each_cpu_runs[cpu]), 1);
}

/* With worker creation failing, a reclaim queue's items run in its rescuer. */
void rescuer_runs_when_workers_cannot_be_made(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_rescue", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	struct probe p;

	KTEST_ASSERT(t, wq && attrs);
	KTEST_ASSERT(t, wq->rescuer);
	/* A pool of its own (nice 7), with one idle worker. */
	attrs->nice = 7;
	KTEST_ASSERT(t, apply_workqueue_attrs(wq, attrs) == 0);
	struct worker_pool *pool = wq->dfl_pwq->pool;
	KTEST_EXPECT_EQ(t, pool->nr_workers, 1);

	WRITE_ONCE(wq_test_fail_create_worker, 1000000);
	probe_init(&p);
	queue_work(wq, &p.work);
	bool ran = wait_for_completion_timeout(&p.done, WAIT);
	WRITE_ONCE(wq_test_fail_create_worker, 0);
	KTEST_EXPECT(t, ran);
	KTEST_EXPECT(t, p.in_rescuer);
	flush_work(&p.work);
	destroy_workqueue(wq);
	free_workqueue_attrs(attrs);
}

/*
 * A wake-up that reaches a worker once it is on the idle list is not lost.
 * The sleep notice of a busy worker wakes the pool's first idle worker
 * without the pool lock; on the pool's processor it can run as soon as a
 * worker going idle has linked itself (a preemption right after the link).
 * The hook plays that notice for the worker that has just gone idle: woken,
 * the worker must come round and go idle once more instead of sleeping
 * through it (queued work would then wait with no worker awake).
 */
struct idle_wake {
	struct worker_pool *pool;
	struct worker *woken;
	atomic_t calls;	/* by the woken worker, the waking one included */
};

constinit struct idle_wake idle_wake;

void idle_wake_hook(struct worker *worker)
{
	if (worker->pool != READ_ONCE(idle_wake.pool))
		return;
	if (!READ_ONCE(idle_wake.woken)) {
		if (first_idle_worker(worker->pool) != worker)
			return;
		WRITE_ONCE(idle_wake.woken, worker);
		atomic_inc(&idle_wake.calls);
		wake_up_process(worker->task);
		return;
	}
	if (worker == idle_wake.woken)
		atomic_inc(&idle_wake.calls);
}

void idle_worker_wakeup_not_lost(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_idle_wake", WQ_UNBOUND, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	struct probe p;

	KTEST_ASSERT(t, wq && attrs);
	/* A pool of its own (nice 6), one for all nodes: nothing else wakes its workers. */
	attrs->nice = 6;
	attrs->no_numa = true;
	KTEST_ASSERT(t, apply_workqueue_attrs(wq, attrs) == 0);
	/* A first item, so that the workers it makes have settled before the hook is set. */
	probe_init(&p);
	queue_work(wq, &p.work);
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
	flush_work(&p.work);
	msleep(20);
	idle_wake.woken = nullptr;
	atomic_set(&idle_wake.calls, 0);
	WRITE_ONCE(idle_wake.pool, wq->dfl_pwq->pool);
	WRITE_ONCE(wq_test_idle_hook, idle_wake_hook);

	probe_init(&p);
	queue_work(wq, &p.work);
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
	flush_work(&p.work);
	for (int i = 0; i < 1000 && atomic_read(&idle_wake.calls) < 2; i++)
		msleep(2);

	WRITE_ONCE(wq_test_idle_hook, nullptr);
	WRITE_ONCE(idle_wake.pool, nullptr);
	KTEST_EXPECT(t, READ_ONCE(idle_wake.woken));
	KTEST_EXPECT_EQ(t, atomic_read(&idle_wake.calls), 2);
	destroy_workqueue(wq);
	free_workqueue_attrs(attrs);
}

/*
 * The worker of a replaced link drops the link's last reference under its
 * pool's lock, while a queuer on the same processor holds pendingb_lock and
 * waits for that pool's lock. The release is queued without pendingb_lock,
 * so the two do not wait for each other. The test holds the pool's lock
 * from another processor until both wait for it; the worker, of the higher
 * priority, takes it first.
 */
struct release_race {
	struct workqueue_struct *other;	/* another queue on the same pool */
	struct work_struct item;
	struct completion started, go, queued;
	struct task_struct *worker;
};

void release_race_fn(struct work_struct *w)
{
	struct release_race *r = container_of(w, struct release_race, item);
	struct sched_param fifo = { 20 };

	sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo);
	r->worker = current;
	complete(&r->started);
	wait_for_completion(&r->go);
}

int release_race_queuer(void *arg)
{
	struct release_race *r = (struct release_race *)arg;
	struct work_struct nop;

	INIT_WORK(&nop, [](struct work_struct *) {});
	queue_work(r->other, &nop);
	flush_work(&nop);
	complete(&r->queued);
	return 0;
}

void release_of_replaced_link_under_pool_lock(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");

	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	struct workqueue_struct *wq = alloc_workqueue("wq_test_release", WQ_UNBOUND, 0);
	struct release_race r;
	struct cpumask saved;

	r.other = alloc_workqueue("wq_test_release_o", WQ_UNBOUND, 0);
	KTEST_ASSERT(t, attrs && wq && r.other);
	INIT_WORK(&r.item, release_race_fn);
	init_completion(&r.started);
	init_completion(&r.go);
	init_completion(&r.queued);

	/* Both queues on one pool of CPU 0; the item's link is then replaced. */
	attrs->nice = 3;
	attrs->no_numa = true;
	cpumask_copy(attrs->cpumask, cpumask_of(0));
	KTEST_ASSERT(t, apply_workqueue_attrs(wq, attrs) == 0);
	KTEST_ASSERT(t, apply_workqueue_attrs(r.other, attrs) == 0);
	struct worker_pool *pool = wq->dfl_pwq->pool;
	KTEST_ASSERT(t, r.other->dfl_pwq->pool == pool);
	queue_work(wq, &r.item);
	KTEST_ASSERT(t, wait_for_completion_timeout(&r.started, WAIT));
	attrs->nice = 2;
	bool replaced = apply_workqueue_attrs(wq, attrs) == 0;
	struct task_struct *queuer =
		replaced ? kthread_create(release_race_queuer, &r, "wq_test_rel_q")
			 : static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	struct sched_param fifo = { 10 };
	struct sched_param normal = { 0 };
	if (IS_ERR(queuer)) {
		/* The item must not outlive this frame. */
		complete(&r.go);
		flush_work(&r.item);
		sched_setscheduler_nocheck(r.worker, SCHED_NORMAL, &normal);
		KTEST_EXPECT(t, replaced);
		KTEST_EXPECT(t, !IS_ERR(queuer));
		destroy_workqueue(wq);
		destroy_workqueue(r.other);
		free_workqueue_attrs(attrs);
		return;
	}
	kthread_bind(queuer, 0);
	sched_setscheduler_nocheck(queuer, SCHED_FIFO, &fifo);
	cpumask_copy(&saved, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(1));

	/* Sleeping while it waits, so that the waiters sleep too rather than spin. */
	unsigned long flags;
	bool waiting = false;
	pool_lock(pool, &flags);
	complete(&r.go);
	wake_up_process(queuer);
	for (int i = 0; i < 1000 && !waiting; i++) {
		msleep(1);
		waiting = ktest_threads::is_asleep(r.worker) && ktest_threads::is_asleep(queuer);
	}
	msleep(5);
	pool_unlock(pool, flags);

	KTEST_EXPECT(t, waiting);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.queued, WAIT));
	sched_setscheduler_nocheck(r.worker, SCHED_NORMAL, &normal);
	set_cpus_allowed_ptr(current, &saved);
	destroy_workqueue(wq);
	destroy_workqueue(r.other);
	free_workqueue_attrs(attrs);
}

/* With more than one node an unbound queue has a link per node, on a pool of that node's CPUs. */
void unbound_links_per_node(struct ktest *t)
{
	if (num_possible_nodes() < 2)
		KTEST_SKIP(t, "needs two NUMA nodes");

	struct workqueue_struct *wq = alloc_workqueue("wq_test_numa", WQ_UNBOUND, 0);
	int node;

	KTEST_ASSERT(t, wq);
	for_each_node(node) {
		struct pool_workqueue *pwq = wq->numa_pwq_tbl[node];

		KTEST_ASSERT(t, pwq);
		if (pwq == wq->dfl_pwq)
			continue;
		KTEST_EXPECT_EQ(t, pwq->pool->node, node);
		KTEST_EXPECT(t, cpumask_subset(pwq->pool->attrs->cpumask, cpumask_of_node(node)));
	}
	/* An ordered queue keeps one link for all nodes. */
	struct workqueue_struct *ordered = alloc_ordered_workqueue("wq_test_numa_o", 0);
	KTEST_ASSERT(t, ordered);
	for_each_node(node)
		KTEST_EXPECT(t, ordered->numa_pwq_tbl[node] == ordered->dfl_pwq);
	destroy_workqueue(ordered);
	destroy_workqueue(wq);
}

/* Two unbound queues with equal attributes share one pool. */
void equal_attrs_share_pool(struct ktest *t)
{
	struct workqueue_struct *a = alloc_workqueue("wq_test_ua", WQ_UNBOUND, 0);
	struct workqueue_struct *b = alloc_workqueue("wq_test_ub", WQ_UNBOUND, 0);

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT(t, a->dfl_pwq->pool == b->dfl_pwq->pool);
	KTEST_EXPECT(t, a->dfl_pwq->pool == system_unbound_wq->dfl_pwq->pool);
	destroy_workqueue(a);
	destroy_workqueue(b);
}

void freezable_queue_stops_while_frozen(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_freeze", WQ_FREEZABLE, 0);
	struct probe p;

	KTEST_ASSERT(t, wq);
	probe_init(&p);
	freeze_workqueues_begin();
	queue_work(wq, &p.work);
	KTEST_EXPECT(t, atomic_long_read(&p.work.data) & WORK_STRUCT_DELAYED);
	msleep(30);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
	thaw_workqueues();
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
	destroy_workqueue(wq);
}

void max_active_clamped(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_clamp", 0, 10000);

	KTEST_ASSERT(t, wq);
	KTEST_EXPECT_EQ(t, wq->saved_max_active, WQ_MAX_ACTIVE);
	destroy_workqueue(wq);
	wq = alloc_workqueue("wq_test_dfl", 0, 0);
	KTEST_ASSERT(t, wq);
	KTEST_EXPECT_EQ(t, wq->saved_max_active, WQ_DFL_ACTIVE);
	destroy_workqueue(wq);
}

void execute_in_process_context_runs_at_once(struct ktest *t)
{
	static constinit atomic_t ran;
	struct execute_work ew;

	atomic_set(&ran, 0);
	KTEST_EXPECT_EQ(t, execute_in_process_context([](struct work_struct *) { atomic_inc(&ran); }, &ew), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ran), 1);
}


/* The state dump and a worker's backtrace line, checked by the boot test's expected lines. */
struct shown {
	struct work_struct work;
	struct completion started, release, flushed;
	struct task_struct *worker;
};

void shown_fn(struct work_struct *w)
{
	struct shown *sh = container_of(w, struct shown, work);

	set_worker_desc("wq-desc %d", 7);
	sh->worker = current;
	complete(&sh->started);
	wait_for_completion(&sh->release);
}

int shown_flusher(void *arg)
{
	struct shown *sh = (struct shown *)arg;

	flush_work(&sh->work);
	complete(&sh->flushed);
	return 0;
}

void state_dump_shows_busy_queue(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_show", 0, 0);
	struct shown sh;

	KTEST_ASSERT(t, wq);
	INIT_WORK(&sh.work, shown_fn);
	init_completion(&sh.started);
	init_completion(&sh.release);
	init_completion(&sh.flushed);
	queue_work_on(0, wq, &sh.work);
	KTEST_ASSERT(t, wait_for_completion_timeout(&sh.started, WAIT));

	struct task_struct *flusher = kthread_run(shown_flusher, &sh, "wq_test_flusher");
	KTEST_ASSERT(t, !IS_ERR(flusher));
	/* The flusher's barrier sits on the running worker's list once it waits. */
	struct worker *worker = (struct worker *)kthread_data(sh.worker);
	for (int i = 0; i < 2500 && list_empty(&READ_ONCE(worker)->scheduled); i++)
		msleep(2);
	KTEST_EXPECT(t, !list_empty(&worker->scheduled));
	show_workqueue_state();
	print_worker_info(KERN_INFO, sh.worker);

	complete(&sh.release);
	KTEST_EXPECT(t, wait_for_completion_timeout(&sh.flushed, WAIT));
	destroy_workqueue(wq);
}

/*
 * A queue destroyed right after flush_work() of its item. The flusher is a
 * real-time thread on the worker's processor, so it runs the moment the
 * barrier wakes it, before the worker has retired the barrier and dropped
 * its reference on the link. The queue must still be destroyed, silently.
 */
void nop_fn(struct work_struct *w)
{
}

/*
 * A link made for an attribute change that failed is released without
 * having been linked: it holds nothing of its queue, which may be gone
 * already (a queue whose creation failed is freed at once), so only its
 * pool is released. The test holds the queue's mutex while such a link of
 * a live queue is released: a release that still took the queue apart
 * waits there and the pool keeps the link's reference.
 */
int pool_refcnt(struct worker_pool *pool)
{
	mutex_lock(&wq_pool_mutex);
	int n = pool->refcnt;
	mutex_unlock(&wq_pool_mutex);
	return n;
}

bool wait_pool_refcnt(struct worker_pool *pool, int n)
{
	for (unsigned long end = jiffies + WAIT; READ_ONCE(pool->refcnt) != n;) {
		if (time_after(jiffies, end))
			return false;
		msleep(2);
	}
	return true;
}

void unlinked_link_release_leaves_queue_alone(struct ktest *t)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_unlinked", WQ_UNBOUND, 0);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);

	KTEST_ASSERT(t, wq && attrs);
	/* A pool of its own (nice 5), one link for all nodes. */
	attrs->nice = 5;
	attrs->no_numa = true;
	KTEST_ASSERT(t, apply_workqueue_attrs(wq, attrs) == 0);
	struct worker_pool *pool = wq->dfl_pwq->pool;
	int base = pool_refcnt(pool);

	/* A link on the pool as a preparation makes it, with its pool reference. */
	auto *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	KTEST_ASSERT(t, pwq);
	mutex_lock(&wq_pool_mutex);
	pool->refcnt++;
	mutex_unlock(&wq_pool_mutex);
	init_pwq(pwq, wq, pool);

	mutex_lock(&wq->mutex);
	put_pwq_unlocked(pwq);
	bool released = wait_pool_refcnt(pool, base);
	mutex_unlock(&wq->mutex);
	KTEST_EXPECT(t, released);
	KTEST_EXPECT(t, wait_pool_refcnt(pool, base));
	KTEST_EXPECT(t, !list_empty(&wq->pwqs));
	destroy_workqueue(wq);
	free_workqueue_attrs(attrs);
}

/*
 * A queue made while the unbound CPU mask changes gets links for the mask
 * in force once it is listed: the change either finds it on the list or
 * comes before its links are made. Checked under wq_pool_mutex, which every
 * change holds throughout.
 */
struct mask_toggle {
	bool stop;
	int errors;
	struct completion done;
};

constinit struct mask_toggle mask_toggle;

int unbound_mask_toggler(void *)
{
	cpumask_var_t mask;

	for (int i = 0; !READ_ONCE(mask_toggle.stop) && i < 2000; i++) {
		cpumask_copy(mask, (i & 1) ? cpumask_of(0) : cpu_possible_mask);
		if (workqueue_set_unbound_cpumask(mask))
			mask_toggle.errors++;
	}
	complete(&mask_toggle.done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void queue_made_during_unbound_mask_change(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");

	memset(&mask_toggle, 0, sizeof(mask_toggle));
	init_completion(&mask_toggle.done);
	struct task_struct *toggler = kthread_run(unbound_mask_toggler, nullptr, "wq_test_mask");
	KTEST_ASSERT(t, !IS_ERR(toggler));

	int made = 0, stale = 0;
	for (int i = 0; i < 300 && !completion_done(&mask_toggle.done); i++) {
		struct workqueue_struct *wq = alloc_workqueue("wq_test_maskrace", WQ_UNBOUND, 0);

		if (!wq)
			break;
		mutex_lock(&wq_pool_mutex);
		if (!cpumask_equal(wq->dfl_pwq->pool->attrs->cpumask, wq_unbound_cpumask))
			stale++;
		mutex_unlock(&wq_pool_mutex);
		made++;
		destroy_workqueue(wq);
	}
	WRITE_ONCE(mask_toggle.stop, true);
	wait_for_completion(&mask_toggle.done);
	kthread_stop(toggler);

	cpumask_var_t all;
	cpumask_copy(all, cpu_possible_mask);
	KTEST_EXPECT_EQ(t, workqueue_set_unbound_cpumask(all), 0);
	KTEST_EXPECT(t, made > 0);
	KTEST_EXPECT_EQ(t, stale, 0);
	KTEST_EXPECT_EQ(t, mask_toggle.errors, 0);
}

void destroy_right_after_flush(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	struct sched_param fifo = { 10 };
	struct sched_param normal = { 0 };
	struct work_struct work;

	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	for (int i = 0; i < 10; i++) {
		struct workqueue_struct *wq = alloc_workqueue("wq_test_flush_destroy", 0, 0);

		if (!wq)
			break;
		INIT_WORK(&work, nop_fn);
		queue_work_on(0, wq, &work);
		KTEST_EXPECT(t, flush_work(&work));
		destroy_workqueue(wq);
	}
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
}

/* A CPU going down leaves its pools disassociated, with their work still run; coming back rebinds them. */
void hotplug_unbinds_and_rebinds(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");

	int cpu = (int)cpumask_last(cpu_online_mask);
	struct worker_pool *pool = per_cpu_ptr(system_wq->cpu_pwqs, cpu)->pool;
	struct probe p;

	KTEST_EXPECT(t, !(READ_ONCE(pool->flags) & POOL_DISASSOCIATED));
	int ret = cpu_down((unsigned int)cpu);
	if (ret)
		KTEST_SKIP(t, "the processor cannot be taken down");
	KTEST_EXPECT(t, READ_ONCE(pool->flags) & POOL_DISASSOCIATED);

	probe_init(&p);
	queue_work_on(cpu, system_wq, &p.work);
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
	flush_work(&p.work);
	KTEST_EXPECT(t, p.cpu != cpu);

	KTEST_ASSERT(t, cpu_up((unsigned int)cpu) == 0);
	KTEST_EXPECT(t, !(READ_ONCE(pool->flags) & POOL_DISASSOCIATED));
	probe_init(&p);
	queue_work_on(cpu, system_wq, &p.work);
	KTEST_EXPECT(t, wait_for_completion_timeout(&p.done, WAIT));
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, p.cpu, cpu);
	KTEST_EXPECT_EQ(t, work_on_cpu(cpu, cpu_id_plus, nullptr), cpu);
}

}  // namespace

KTEST_SUITE(workqueue,
	    KTEST_CASE(system_queues_run_their_work),
	    KTEST_CASE(worker_names),
	    KTEST_CASE(queue_while_pending_returns_false),
	    KTEST_CASE(cancel_before_run),
	    KTEST_CASE(cancel_sync_waits_for_running),
	    KTEST_CASE(cancel_sync_stops_self_requeueing_item),
	    KTEST_CASE(requeue_while_running_runs_again_after),
	    KTEST_CASE(delayed_work_cases),
	    KTEST_CASE(flush_and_drain),
	    KTEST_CASE(sleeping_item_lets_next_run),
	    KTEST_CASE(fifteen_flushers_share_colours),
	    KTEST_CASE(max_active_holds_back),
	    KTEST_CASE(ordered_queue_keeps_order),
	    KTEST_CASE(failed_attr_change_keeps_queue),
	    KTEST_CASE(work_on_cpu_runs_there),
	    KTEST_CASE(each_cpu_runs_once),
	    KTEST_CASE(rescuer_runs_when_workers_cannot_be_made),
	    KTEST_CASE(idle_worker_wakeup_not_lost),
	    KTEST_CASE(release_of_replaced_link_under_pool_lock),
	    KTEST_CASE(equal_attrs_share_pool),
	    KTEST_CASE(unbound_links_per_node),
	    KTEST_CASE(freezable_queue_stops_while_frozen),
	    KTEST_CASE(max_active_clamped),
	    KTEST_CASE(execute_in_process_context_runs_at_once),
	    KTEST_CASE(state_dump_shows_busy_queue),
	    KTEST_CASE(destroy_right_after_flush),
	    KTEST_CASE(unlinked_link_release_leaves_queue_alone),
	    KTEST_CASE(queue_made_during_unbound_mask_change),
	    KTEST_CASE(hotplug_unbinds_and_rebinds));

/*
 * Queueing on a draining queue from outside its own items warns and drops
 * the request: the item is left idle, so that it can be queued again once
 * the drain is over and a cancel of it returns. Run by name only (it warns).
 */
namespace {
struct drainer {
	struct workqueue_struct *wq;
	struct completion done;
};

int drain_thread(void *arg)
{
	struct drainer *d = (struct drainer *)arg;

	drain_workqueue(d->wq);
	complete(&d->done);
	return 0;
}

void drain_drop_leaves_item_idle(struct ktest *t)
{
	if (!ktest_named("workqueue_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	struct workqueue_struct *wq = alloc_workqueue("wq_test_drain_drop", 0, 0);
	struct drainer d;
	struct cm c;
	struct probe outsider;
	struct dprobe late = {};

	KTEST_ASSERT(t, wq);
	d.wq = wq;
	init_completion(&d.done);
	INIT_WORK(&c.a, cm_a);
	init_completion(&c.release);
	init_completion(&c.a_started);
	probe_init(&outsider);
	INIT_DELAYED_WORK(&late.dwork, dprobe_fn);

	/* A running item holds the drain open; the delayed item's timer fires during it. */
	queue_work(wq, &c.a);
	KTEST_ASSERT(t, wait_for_completion_timeout(&c.a_started, WAIT));
	KTEST_EXPECT(t, queue_delayed_work(wq, &late.dwork, HZ / 10));
	KTEST_ASSERT(t, !IS_ERR(kthread_run(drain_thread, &d, "wq_test_drain")));
	for (int i = 0; i < 1000 && !(READ_ONCE(wq->flags) & __WQ_DRAINING); i++)
		msleep(2);
	KTEST_ASSERT(t, READ_ONCE(wq->flags) & __WQ_DRAINING);

	queue_work(wq, &outsider.work);
	for (int i = 0; i < 500 && timer_pending(&late.dwork.timer); i++)
		msleep(2);
	msleep(20);

	struct {
		const char *what;
		struct work_struct *work;
	} dropped[] = { { "queued", &outsider.work }, { "timer", &late.dwork.work } };

	for (auto &x : dropped) {
		bool pending = work_pending(x.work);

		KTEST_CASE_EQ(t, x.what, pending, false);
		/* Idle, so a cancel finds nothing to take (while pending it would retry for good). */
		if (!pending)
			KTEST_CASE_EQ(t, x.what, cancel_work(x.work), false);
	}
	if (!delayed_work_pending(&late.dwork))
		KTEST_EXPECT(t, !cancel_delayed_work_sync(&late.dwork));

	complete(&c.release);
	KTEST_EXPECT(t, wait_for_completion_timeout(&d.done, WAIT));
	KTEST_EXPECT_EQ(t, atomic_read(&outsider.runs), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&late.runs), 0);

	/* After the drain both queue and run as usual. */
	KTEST_EXPECT(t, queue_work(wq, &outsider.work));
	KTEST_EXPECT(t, queue_delayed_work(wq, &late.dwork, 0));
	flush_work(&outsider.work);
	flush_delayed_work(&late.dwork);
	KTEST_EXPECT_EQ(t, atomic_read(&outsider.runs), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&late.runs), 1);
	destroy_workqueue(wq);
}
}  // namespace

KTEST_SUITE(workqueue_warn, KTEST_CASE(drain_drop_leaves_item_idle));

/* Queue-to-run latency of the per-CPU system queue, queued from a thread. */
namespace {
struct latency_probe {
	struct work_struct work;
	u64 ran_at;
};

void latency_fn(struct work_struct *w)
{
	container_of(w, struct latency_probe, work)->ran_at = kbench_clock_ns();
}

void bench_queue_to_run(const struct kbench *b)
{
	constexpr int ROUNDS = 2000;
	struct latency_probe p;
	u64 total = 0;

	INIT_WORK(&p.work, latency_fn);
	for (int i = 0; i < ROUNDS; i++) {
		u64 start = kbench_clock_ns();
		queue_work(system_wq, &p.work);
		flush_work(&p.work);
		total += p.ran_at - start;
	}
	kbench_report(b, "us", total / ROUNDS / 1000);
}
}  // namespace

KBENCH(workqueue_queue_to_run, bench_queue_to_run);
