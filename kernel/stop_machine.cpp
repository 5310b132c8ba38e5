/*
 * Processor stoppers and stop-machine.
 *
 * Each processor has a stopper thread, "migration/%u", which the scheduler
 * runs as its stop task above every other task; it executes queued stop
 * works one after another with preemption disabled. Stop-machine queues the
 * same lock-step state machine on every online stopper, so that the function
 * runs while every participant spins with interrupts off.
 */
#include <varno/stop_machine.h>
#include <varno/smpboot.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/completion.h>
#include <varno/atomic.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/percpu.h>
#include <varno/list.h>
#include <varno/nmi.h>
#include <varno/smp.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>

/* Completion of a group of works; the last nonzero result is the group's. */
struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

namespace {

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;            /* works may be queued */
	struct list_head works;  /* pending cpu_stop_work */
	struct cpu_stop_work stop_work; /* for stop_cpus: one such call at a time */
};

enum multi_stop_state {
	MULTI_STOP_NONE = 0,
	MULTI_STOP_PREPARE = 1,
	MULTI_STOP_DISABLE_IRQ = 2,
	MULTI_STOP_RUN = 3,
	MULTI_STOP_EXIT = 4,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;
	int state;
	atomic_t thread_ack;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
constinit bool stop_machine_initialized;
constinit DEFINE_MUTEX(stop_cpus_mutex);
constinit bool stop_cpus_in_progress;

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, (int)nr_todo);
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
	list_add_tail(&work->list, &stopper->works);
	wake_up_process(stopper->thread);
}

/* False when the stopper is disabled; a waiter on the work is released then. */
bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	unsigned long flags;
	bool enabled;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	enabled = stopper->enabled;
	if (enabled)
		__cpu_stop_queue_work(stopper, work);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return enabled;
}

void set_state(struct multi_stop_data *msdata, int newstate)
{
	/* The count is reset before anyone can see the state it counts. */
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	AtomicRef(msdata->state).store(newstate, MemoryOrder::Relaxed);
}

/* The last processor to acknowledge a state moves everyone to the next. */
void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, msdata->state + 1);
}

/* Run by every participating stopper. */
int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<struct multi_stop_data *>(data);
	int curstate = MULTI_STOP_NONE;
	int cpu = (int)smp_processor_id();
	unsigned long flags;
	bool is_active;
	int err = 0;

	local_save_flags(flags);
	if (!msdata->active_cpus)
		is_active = cpu == (int)cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		cpu_relax();
		int newstate = AtomicRef(msdata->state).load(MemoryOrder::Relaxed);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			/* Spinning here with interrupts off is intended, however long the function takes. */
			touch_nmi_watchdog();
		}
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

int cpu_stop_queue_two_works(unsigned int cpu1, struct cpu_stop_work *work1, unsigned int cpu2,
			     struct cpu_stop_work *work2)
{
	struct cpu_stopper *stopper1 = per_cpu_ptr(&cpu_stopper, cpu1);
	struct cpu_stopper *stopper2 = per_cpu_ptr(&cpu_stopper, cpu2);
	int err;

retry:
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock_nested(&stopper2->lock, 1);

	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;
	/*
	 * A stop_cpus caller queueing meanwhile could order its works on the
	 * two processors the other way round: both groups would wait forever.
	 */
	err = -EDEADLK;
	if (unlikely(AtomicRef(stop_cpus_in_progress).load(MemoryOrder::Relaxed)))
		goto unlock;

	err = 0;
	__cpu_stop_queue_work(stopper1, work1);
	__cpu_stop_queue_work(stopper2, work2);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);

	if (unlikely(err == -EDEADLK)) {
		while (AtomicRef(stop_cpus_in_progress).load(MemoryOrder::Relaxed))
			cpu_relax();
		goto retry;
	}
	return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
			  struct cpu_stop_done *done)
{
	struct cpu_stop_work *work;
	bool queued = false;
	int cpu;

	/* Queue in one go, so that two groups cannot interleave on two stoppers. */
	preempt_disable();
	AtomicRef(stop_cpus_in_progress).store(true, MemoryOrder::Relaxed);
	for_each_cpu(cpu, cpumask) {
		work = &per_cpu_ptr(&cpu_stopper, cpu)->stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		if (cpu_stop_queue_work((unsigned int)cpu, work))
			queued = true;
	}
	AtomicRef(stop_cpus_in_progress).store(false, MemoryOrder::Relaxed);
	preempt_enable();
	return queued;
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	unsigned long flags;
	int run;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
	struct cpu_stop_work *work;

repeat:
	work = nullptr;
	raw_spin_lock_irq(&stopper->lock);
	if (!list_empty(&stopper->works)) {
		work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
		list_del_init(&work->list);
	}
	raw_spin_unlock_irq(&stopper->lock);

	if (work) {
		/* A fire-and-forget work may be reused by its owner once fn runs. */
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;
		int ret;

		preempt_count_add(1);
		ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_sub(1);
		WARN_ONCE(preempt_count(), "cpu_stop: %pf(%p) leaked preempt count\n", (void *)fn, arg);
		goto repeat;
	}
}

void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task((int)cpu, per_cpu_ptr(&cpu_stopper, cpu)->thread);
}

void cpu_stop_park(unsigned int cpu)
{
	WARN_ON(!list_empty(&per_cpu_ptr(&cpu_stopper, cpu)->works));
}

constinit struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper.thread,
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.park = cpu_stop_park,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = num_online_cpus();
	msdata.active_cpus = cpus;

	if (!stop_machine_initialized) {
		/* Early boot: no stoppers yet, and this is the only processor running. */
		unsigned long flags;
		int ret;

		WARN_ON_ONCE(msdata.num_threads != 1);
		local_irq_save(flags);
		ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}

	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

} // namespace

extern "C" int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = {};

	work.fn = fn;
	work.arg = arg;
	work.done = &done;
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

extern "C" bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
				    struct cpu_stop_work *work_buf)
{
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	return cpu_stop_queue_work(cpu, work_buf);
}

extern "C" int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1 = {}, work2 = {};
	struct multi_stop_data msdata = {};

	msdata.fn = fn;
	msdata.data = arg;
	msdata.num_threads = 2;
	msdata.active_cpus = cpumask_of(cpu1);

	work1.fn = work2.fn = multi_cpu_stop;
	work1.arg = work2.arg = &msdata;
	work1.done = work2.done = &done;

	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
		return -ENOENT;

	wait_for_completion(&done.completion);
	return done.ret;
}

extern "C" int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	int ret;

	mutex_lock(&stop_cpus_mutex);
	ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

extern "C" int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	int ret;

	if (!mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

extern "C" int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	int ret;

	/* No processor may come or go while they are all held. */
	get_online_cpus();
	ret = __stop_machine(fn, data, cpus);
	put_online_cpus();
	return ret;
}

extern "C" int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data,
					      const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {};
	struct cpu_stop_done done;
	int ret;

	/* Only a processor that is still coming up may call this. */
	BUG_ON(cpu_active((int)raw_smp_processor_id()));
	msdata.fn = fn;
	msdata.data = data;
	msdata.active_cpus = cpus;
	msdata.num_threads = cpumask_weight(cpu_active_mask) + 1;

	/* No sleeping here: the processor is not yet scheduled normally. */
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();

	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	ret = multi_cpu_stop(&msdata);

	while (!completion_done(&done.completion))
		cpu_relax();

	mutex_unlock(&stop_cpus_mutex);
	return ret ? ret : done.ret;
}

extern "C" void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);

	/* From now on works are refused; the thread parks at its next loop. */
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

extern "C" void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);

	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

static int __init cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);

		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}

	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark((int)raw_smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);
