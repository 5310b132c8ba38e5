/*
 * Parallel processing with ordered completion on up to four processors:
 * objects whose parallel steps finish out of order are serialised in
 * submission order on the processor each asked for; submissions refused
 * before start, with a serial CPU outside the mask, and with 1,000 objects
 * in flight; mask changes (through the attribute handlers too), an empty
 * parallel mask that stops the instance, the change notifier, a removed
 * CPU that renumbers the parallel positions while order is kept, and a
 * hand-back that meets its queue's lock held by a task it preempted.
 */
#include <varno/ktest.h>
#include <varno/padata.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/spinlock.h>
#include <varno/percpu.h>
#include <varno/kernel.h>
#include <uapi/varno/sched.h>
#include <varno/notifier.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <asm/page.h>
#include <varno/kobject.h>
#include "ktest_sysfs_files.h"

namespace {

constexpr int NOBJ = 16;

struct test_obj {
	struct padata_priv padata;
	int nr;
	int parallel_cpu;
	int serial_cpu;
	int want_cpu;
	unsigned int delay_ms;
};

struct run_state {
	atomic_t done;
	int order[NOBJ + 1];
	struct completion all_done;
	int expected;
};

run_state st;
test_obj objs[NOBJ];

void obj_parallel(struct padata_priv *padata)
{
	auto *o = container_of(padata, struct test_obj, padata);

	o->parallel_cpu = smp_processor_id();
	/* Later objects finish first. */
	if (o->delay_ms)
		mdelay(o->delay_ms);
	padata_do_serial(padata);
}

void obj_serial(struct padata_priv *padata)
{
	auto *o = container_of(padata, struct test_obj, padata);
	int i = atomic_inc_return(&st.done) - 1;

	o->serial_cpu = smp_processor_id();
	if (i < NOBJ)
		st.order[i] = o->nr;
	if (i + 1 == st.expected)
		complete(&st.all_done);
}

void reset_state(int expected)
{
	memset(&st, 0, sizeof(st));
	atomic_set(&st.done, 0);
	init_completion(&st.all_done);
	st.expected = expected;
}

/* The n-th online CPU, wrapping around. */
int nth_online(int n)
{
	int cpu = (int)cpumask_first(cpu_online_mask);

	for (int i = 0; i < n % (int)num_online_cpus(); i++)
		cpu = (int)cpumask_next(cpu, cpu_online_mask);
	return cpu;
}

/* Serial CPUs: each object another one, or all the first. */
int spread_cb(int i, int n) { return nth_online(n - i); }
int first_cb(int, int) { return nth_online(0); }

/* Submits n objects with the serial CPUs cb_of picks; 0 or the first error. */
int submit(struct ktest *t, struct padata_instance *pinst, int n, bool reverse_delays,
	   int (*cb_of)(int, int) = spread_cb)
{
	reset_state(n);
	for (int i = 0; i < n; i++) {
		struct test_obj *o = &objs[i];

		memset(o, 0, sizeof(*o));
		o->nr = i;
		o->padata.parallel = obj_parallel;
		o->padata.serial = obj_serial;
		o->delay_ms = reverse_delays ? (unsigned int)(n - i) * 2 : 0;
		o->want_cpu = cb_of(i, n);
		int err = padata_do_parallel(pinst, &o->padata, o->want_cpu);
		if (err)
			return err;
	}
	return 0;
}

/*
 * Every object's serial step ran on its CPU, and the steps on one CPU ran
 * in submission order (steps on different CPUs run side by side).
 */
bool all_in_order(struct ktest *t, int n)
{
	int last[NR_CPUS];

	if (!wait_for_completion_timeout(&st.all_done, 20 * HZ)) {
		KTEST_EXPECT(t, !"serial steps missing");
		return false;
	}
	for (int &l : last)
		l = -1;
	for (int k = 0; k < n; k++) {
		struct test_obj *o = &objs[st.order[k]];

		if (o->serial_cpu != o->want_cpu || o->nr <= last[o->want_cpu]) {
			KTEST_EXPECT_EQ(t, o->serial_cpu, o->want_cpu);
			KTEST_EXPECT(t, o->nr > last[o->want_cpu]);
			return false;
		}
		last[o->want_cpu] = o->nr;
	}
	return true;
}

struct workqueue_struct *wq;

struct padata_instance *make_instance(void)
{
	if (!wq)
		wq = alloc_workqueue("padata_kt", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	return wq ? padata_alloc_possible(wq) : nullptr;
}

/* Parallel steps finishing in reverse order still serialise 0, 1, ... on the asked CPUs. */
void ordered_completion(struct ktest *t)
{
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);

	/* One serial CPU: one order. */
	for (int round = 0; round < 2; round++) {
		KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, round == 0, first_cb), 0);
		KTEST_EXPECT(t, all_in_order(t, NOBJ));
		for (int k = 0; k < NOBJ; k++)
			KTEST_EXPECT_EQ(t, st.order[k], k);
	}
	/* Serial steps spread over the CPUs. */
	KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, true), 0);
	KTEST_EXPECT(t, all_in_order(t, NOBJ));
	/* Objects were spread over the parallel CPUs by their sequence numbers. */
	int spread = 0;
	for (int i = 0; i < NOBJ; i++)
		spread |= 1 << (objs[i].parallel_cpu & 31);
	KTEST_EXPECT_EQ(t, __builtin_popcount(spread), (int)min(num_online_cpus(), 32u));
	padata_stop(pinst);
	padata_free(pinst);
}

test_obj many[MAX_OBJ_NUM + 1];
atomic_t held;

/* Keeps the object: its user hands it back later, as an asynchronous one would. */
void held_parallel(struct padata_priv *padata)
{
	container_of(padata, struct test_obj, padata)->parallel_cpu = smp_processor_id();
	atomic_inc(&held);
}

void counted_serial(struct padata_priv *padata)
{
	if (atomic_inc_return(&st.done) == st.expected)
		complete(&st.all_done);
}

/* On each CPU in turn, the objects processed there go back in submission order. */
long hand_back(void *arg)
{
	int n = (int)(long)arg;

	for (int i = 0; i < n; i++)
		if (many[i].parallel_cpu == smp_processor_id())
			padata_do_serial(&many[i].padata);
	return 0;
}

/* What submissions are refused. */
void refused(struct ktest *t)
{
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	struct test_obj o = {};
	o.padata.parallel = obj_parallel;
	o.padata.serial = obj_serial;

	/* Not started yet. */
	KTEST_EXPECT_EQ(t, padata_do_parallel(pinst, &o.padata, nth_online(0)), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	/* A serial CPU outside the mask. */
	KTEST_EXPECT_EQ(t, padata_do_parallel(pinst, &o.padata, (int)nr_cpu_ids), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_do_parallel(pinst, &o.padata, -1), -EINVAL);

	/* 1,000 objects not handed back yet: the next is refused. */
	atomic_set(&held, 0);
	reset_state(MAX_OBJ_NUM);
	int err = 0, i;
	for (i = 0; i < MAX_OBJ_NUM && !err; i++) {
		many[i].padata.parallel = held_parallel;
		many[i].padata.serial = counted_serial;
		err = padata_do_parallel(pinst, &many[i].padata, nth_online(i));
	}
	KTEST_EXPECT_EQ(t, err, 0);
	many[i].padata.parallel = held_parallel;
	many[i].padata.serial = counted_serial;
	KTEST_EXPECT_EQ(t, padata_do_parallel(pinst, &many[i].padata, nth_online(0)), -EBUSY);
	for (int wait = 0; wait < 2000 && atomic_read(&held) < MAX_OBJ_NUM; wait++)
		msleep(10);
	KTEST_ASSERT(t, atomic_read(&held) == MAX_OBJ_NUM);
	int cpu;
	for_each_online_cpu(cpu)
		work_on_cpu(cpu, hand_back, (void *)(long)MAX_OBJ_NUM);
	KTEST_EXPECT(t, wait_for_completion_timeout(&st.all_done, 30 * HZ));
	KTEST_EXPECT_EQ(t, atomic_read(&st.done), MAX_OBJ_NUM);
	padata_stop(pinst);
	padata_free(pinst);
}

unsigned long notified_bits;
int notified_calls;

int cpumask_changed(struct notifier_block *nb, unsigned long bits, void *data)
{
	notified_bits |= bits;
	notified_calls++;
	return 0;
}

struct notifier_block change_nb = { .notifier_call = cpumask_changed };

/* Mask changes through the calls and the attribute handlers. */
void cpumask_changes(struct ktest *t)
{
	static char page[PAGE_SIZE];
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	KTEST_EXPECT_EQ(t, padata_register_cpumask_notifier(pinst, &change_nb), 0);
	notified_bits = 0;
	notified_calls = 0;

	cpumask_var_t mask;
	cpumask_clear(mask);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, 3, mask), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, 0, mask), -EINVAL);

	/* A parallel mask without an online CPU is taken but stops the instance. */
	KTEST_EXPECT_EQ(t, padata_cpumask_store(pinst, "parallel_cpumask", "0", 1), 1);
	KTEST_EXPECT_EQ(t, padata_cpumask_show(pinst, "parallel_cpumask", page), 2);
	KTEST_EXPECT_STREQ(t, page, "0\n");
	KTEST_EXPECT_EQ(t, notified_bits, (unsigned long)PADATA_CPU_PARALLEL);
	struct test_obj o = {};
	o.padata.parallel = obj_parallel;
	o.padata.serial = obj_serial;
	KTEST_EXPECT_EQ(t, padata_do_parallel(pinst, &o.padata, nth_online(0)), -EINVAL);
	KTEST_EXPECT_EQ(t, padata_start(pinst), -EINVAL);

	/* A valid mask again starts it; the first CPU alone does every parallel step. */
	cpumask_set_cpu(nth_online(0), mask);
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL, mask), 0);
	KTEST_EXPECT_EQ(t, submit(t, pinst, 8, true), 0);
	KTEST_EXPECT(t, all_in_order(t, 8));
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, objs[i].parallel_cpu, nth_online(0));

	/* The serial mask through its attribute: the show reads what was stored. */
	KTEST_EXPECT(t, padata_cpumask_show(pinst, "serial_cpumask", page) > 0);
	size_t len = strlen(page);
	notified_bits = 0;
	KTEST_EXPECT_EQ(t, padata_cpumask_store(pinst, "serial_cpumask", page, len), (ssize_t)len);
	KTEST_EXPECT_EQ(t, notified_bits, 0ul);
	KTEST_EXPECT_EQ(t, padata_cpumask_store(pinst, "serial_cpumask", "xyz", 3), -EINVAL);

	/* Every CPU for the parallel step again; then one leaves it and positions renumber. */
	KTEST_EXPECT_EQ(t, padata_set_cpumask(pinst, PADATA_CPU_PARALLEL,
					      const_cast<struct cpumask *>(cpu_online_mask)), 0);
	/* A change only when there is more than the one CPU it had. */
	KTEST_EXPECT_EQ(t, notified_bits,
			num_online_cpus() > 1 ? (unsigned long)PADATA_CPU_PARALLEL : 0ul);
	if (num_online_cpus() > 1) {
		int gone = nth_online(1);
		KTEST_EXPECT_EQ(t, padata_remove_cpu(pinst, gone, PADATA_CPU_PARALLEL), 0);
		KTEST_EXPECT_EQ(t, padata_remove_cpu(pinst, gone, 0), -EINVAL);
		/* The CPU left both masks of the data: serial steps go to the first CPU. */
		KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, true, first_cb), 0);
		KTEST_EXPECT(t, all_in_order(t, NOBJ));
		for (int i = 0; i < NOBJ; i++)
			KTEST_EXPECT(t, objs[i].parallel_cpu != gone);
	}
	KTEST_EXPECT_EQ(t, padata_unregister_cpumask_notifier(pinst, &change_nb), 0);
	padata_stop(pinst);
	padata_free(pinst);
}

/* Taking a CPU down renumbers the parallel positions; bringing it back restores them. */
void cpu_hotplug(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	int victim = nth_online(1);
	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, pinst->pd->cpumask.pcpu));
	/* The configured masks keep it. */
	KTEST_EXPECT(t, cpumask_test_cpu(victim, pinst->cpumask.pcpu));
	KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, true, first_cb), 0);
	KTEST_EXPECT(t, all_in_order(t, NOBJ));
	for (int i = 0; i < NOBJ; i++)
		KTEST_EXPECT(t, objs[i].parallel_cpu != victim);

	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT(t, cpumask_test_cpu(victim, pinst->pd->cpumask.pcpu));
	KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, true, first_cb), 0);
	KTEST_EXPECT(t, all_in_order(t, NOBJ));
	bool used = false;
	for (int i = 0; i < NOBJ; i++)
		used |= objs[i].parallel_cpu == victim;
	KTEST_EXPECT(t, used);
	padata_stop(pinst);
	padata_free(pinst);
}

/*
 * Taking down the only online CPU of the parallel mask stops the instance
 * (its mask has no CPU left) instead of leaving it started with no parallel
 * CPU; bringing the CPU back starts it again.
 */
void last_parallel_cpu_down(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	if (!wq)
		wq = alloc_workqueue("padata_kt", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	int victim = nth_online(1);
	struct padata_instance *pinst = wq ? padata_alloc(wq, cpumask_of(victim), cpu_possible_mask)
					   : nullptr;
	KTEST_ASSERT(t, pinst);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	bool stopped = (pinst->flags & PADATA_INVALID) && !(pinst->flags & PADATA_INIT);
	KTEST_EXPECT(t, stopped);
	KTEST_EXPECT(t, cpumask_empty(pinst->pd->cpumask.pcpu));
	/* A started instance would pick a parallel CPU among none. */
	if (stopped)
		KTEST_EXPECT_EQ(t, submit(t, pinst, 1, false, first_cb), -EINVAL);

	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT(t, !(pinst->flags & PADATA_INVALID) && (pinst->flags & PADATA_INIT));
	KTEST_EXPECT_EQ(t, submit(t, pinst, NOBJ, true, first_cb), 0);
	KTEST_EXPECT(t, all_in_order(t, NOBJ));
	for (int i = 0; i < NOBJ; i++)
		KTEST_EXPECT_EQ(t, objs[i].parallel_cpu, victim);
	padata_stop(pinst);
	padata_free(pinst);
}

/*
 * Mask changes while a CPU of the masks goes down and comes back: the
 * hotplug callbacks take the instance lock inside the operation, so a mask
 * change must not hold that lock while it waits for the operation to end.
 */
struct hotplug_race {
	struct padata_instance *pinst;
	int victim;
	bool stop;
	int errors, changes;
	struct completion masks_done, hotplug_done;
};
hotplug_race hr;

int race_mask_changer(void *)
{
	cpumask_var_t mask;

	for (int i = 0; !READ_ONCE(hr.stop) && i < 5000; i++) {
		cpumask_copy(mask, cpu_possible_mask);
		if (i & 1)
			cpumask_clear_cpu(hr.victim, mask);
		if (padata_set_cpumask(hr.pinst, PADATA_CPU_PARALLEL, mask))
			hr.errors++;
		hr.changes++;
	}
	complete(&hr.masks_done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

int race_hotplugger(void *)
{
	for (int i = 0; i < 8; i++) {
		if (cpu_down((unsigned int)hr.victim) || cpu_up((unsigned int)hr.victim))
			hr.errors++;
	}
	WRITE_ONCE(hr.stop, true);
	complete(&hr.hotplug_done);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void mask_change_during_hotplug(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	memset(&hr, 0, sizeof(hr));
	hr.pinst = pinst;
	hr.victim = nth_online(1);
	init_completion(&hr.masks_done);
	init_completion(&hr.hotplug_done);
	struct task_struct *changer = kthread_run(race_mask_changer, nullptr, "padata_kt_mask");
	KTEST_ASSERT(t, !IS_ERR(changer));
	struct task_struct *plugger = kthread_run(race_hotplugger, nullptr, "padata_kt_hp");
	if (IS_ERR(plugger)) {
		WRITE_ONCE(hr.stop, true);
		wait_for_completion(&hr.masks_done);
		kthread_stop(changer);
		KTEST_EXPECT(t, !IS_ERR(plugger));
		padata_free(pinst);
		return;
	}
	bool done = wait_for_completion_timeout(&hr.hotplug_done, 40 * HZ) &&
		    wait_for_completion_timeout(&hr.masks_done, 10 * HZ);
	KTEST_EXPECT(t, done);
	/* Threads stuck in a deadlock cannot be stopped: leave them. */
	if (!done)
		return;
	kthread_stop(plugger);
	kthread_stop(changer);
	KTEST_EXPECT_EQ(t, hr.errors, 0);
	KTEST_EXPECT(t, hr.changes > 0);
	KTEST_EXPECT(t, cpu_online(hr.victim));
	padata_free(pinst);
}

/* The instance's sysfs object shows and sets both masks as hexadecimal bitmaps. */
void sysfs_masks(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	KTEST_ASSERT(t, kobject_add(&pinst->kobj, kernel_kobj, "ktest_padata") == 0);

	static char buf[256], want[256];
	static const char *const files[] = { "kernel/ktest_padata/serial_cpumask",
					     "kernel/ktest_padata/parallel_cpumask" };
	snprintf(want, sizeof(want), "%*pb\n", (int)nr_cpu_ids, cpumask_bits(cpu_possible_mask));
	for (const char *f : files) {
		KTEST_EXPECT(t, ktest_sysfs::read_at(f, buf, sizeof(buf)) > 0);
		KTEST_EXPECT_STREQ(t, buf, want);
	}

	/* Each file sets its own mask only. */
	struct cpumask only0;
	cpumask_clear(&only0);
	cpumask_set_cpu(0, &only0);
	snprintf(want, sizeof(want), "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&only0));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(files[1], "1\n", 2), 2);
	KTEST_EXPECT(t, cpumask_equal(pinst->cpumask.pcpu, &only0));
	KTEST_EXPECT(t, cpumask_equal(pinst->cpumask.cbcpu, cpu_possible_mask));
	KTEST_EXPECT(t, ktest_sysfs::read_at(files[1], buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(files[0], "1\n", 2), 2);
	KTEST_EXPECT(t, cpumask_equal(pinst->cpumask.cbcpu, &only0));
	/* Not a bitmap: refused, nothing changes. */
	KTEST_EXPECT(t, ktest_sysfs::write_at(files[0], "zz\n", 3) < 0);
	KTEST_EXPECT(t, cpumask_equal(pinst->cpumask.cbcpu, &only0));

	kobject_del(&pinst->kobj);
	KTEST_EXPECT(t, !ktest_sysfs::exists("kernel/ktest_padata"));
	padata_free(pinst);
}

/*
 * The hand-back of an object to the reorder queue of its processor, while a
 * task that the hand-back preempted there holds that queue's lock: it waits
 * for the holder as any sleeping-lock taker does, with no atomic-context
 * report, its preemption count as it came, and the object serialised.
 */
struct contended_state {
	spinlock_t *lock;
	struct padata_priv *obj;
	struct task_struct *giver;
	bool holding, handing_back, handed_back;
	int count_before, count_after;
};
contended_state cs;

int queue_lock_holder(void *)
{
	spin_lock(cs.lock);
	WRITE_ONCE(cs.holding, true);
	/* The hand-back runs here at a higher priority: it preempts this task, lock held. */
	wake_up_process(cs.giver);
	while (!READ_ONCE(cs.handing_back))
		cpu_relax();
	spin_unlock(cs.lock);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

int contended_hand_back(void *)
{
	cs.count_before = preempt_count();
	WRITE_ONCE(cs.handing_back, true);
	padata_do_serial(cs.obj);
	cs.count_after = preempt_count();
	WRITE_ONCE(cs.handed_back, true);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

struct task_struct *fifo_thread_on(int (*fn)(void *), int cpu, int prio, const char *name)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return p;
	struct sched_param param = { .sched_priority = prio };
	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	kthread_bind(p, (unsigned int)cpu);
	return p;
}

void hand_back_to_contended_queue(struct ktest *t)
{
	struct padata_instance *pinst = make_instance();
	KTEST_ASSERT(t, pinst);
	KTEST_EXPECT_EQ(t, padata_start(pinst), 0);
	bool warned_before = test_taint(TAINT_WARN);

	atomic_set(&held, 0);
	reset_state(1);
	many[0] = {};
	many[0].padata.parallel = held_parallel;
	many[0].padata.serial = counted_serial;
	KTEST_ASSERT(t, padata_do_parallel(pinst, &many[0].padata, nth_online(0)) == 0);
	for (int wait = 0; wait < 2000 && !atomic_read(&held); wait++)
		msleep(1);
	KTEST_ASSERT(t, atomic_read(&held) == 1);

	const int cpu = many[0].parallel_cpu;
	cs = {};
	cs.obj = &many[0].padata;
	cs.lock = &per_cpu_ptr(cs.obj->pd->pqueue, cpu)->reorder.lock;
	struct task_struct *holder = fifo_thread_on(queue_lock_holder, cpu, 10, "padata_kt_hold");
	KTEST_ASSERT(t, !IS_ERR(holder));
	struct task_struct *giver = fifo_thread_on(contended_hand_back, cpu, 20, "padata_kt_give");
	KTEST_ASSERT(t, !IS_ERR(giver));
	cs.giver = giver;
	wake_up_process(holder);
	for (int wait = 0; wait < 2000 && !READ_ONCE(cs.handed_back); wait++)
		msleep(1);
	KTEST_EXPECT(t, READ_ONCE(cs.holding));
	KTEST_EXPECT(t, READ_ONCE(cs.handed_back));
	kthread_stop(giver);
	kthread_stop(holder);

	KTEST_EXPECT_EQ(t, cs.count_after, cs.count_before);
	if (!warned_before)
		KTEST_EXPECT(t, !test_taint(TAINT_WARN));
	KTEST_EXPECT(t, wait_for_completion_timeout(&st.all_done, 10 * HZ));
	padata_stop(pinst);
	padata_free(pinst);
}

} // namespace

KTEST_SUITE(padata, KTEST_CASE(ordered_completion), KTEST_CASE(refused),
	    KTEST_CASE(hand_back_to_contended_queue), KTEST_CASE(cpumask_changes),
	    KTEST_CASE(cpu_hotplug), KTEST_CASE(last_parallel_cpu_down),
	    KTEST_CASE(mask_change_during_hotplug),
	    KTEST_CASE(sysfs_masks));
