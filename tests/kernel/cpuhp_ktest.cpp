/*
 * Processor hotplug, cross-processor calls and stop-machine in the running
 * kernel. The single-processor cases run on any boot; the cases that need a
 * second processor skip when there is none.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/smp_call.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/sched/affinity.h>
#include <varno/migrate_disable.h>
#include <varno/workqueue.h>
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <varno/suspend.h>
#include <varno/smpboot.h>
#include <varno/mmu_context.h>
#include <varno/mm_space.h>
#include <varno/sched/mm.h>
#include <asm/smp.h>
#include <asm/hardirq.h>
#include "ktest_threads.h"
#include "../../kernel/cpu_internal.h"
#include "../../kernel/sched/sched.h"
#include "../../kernel/time/hrtimer_queue.h"

namespace {

/* Generous: under TCG the processors may run one after another. */
constexpr u64 WAIT_NS = 5000000000ULL;

template <typename Cond>
bool spin_until(Cond cond, u64 limit_ns = WAIT_NS)
{
	u64 start = sched_clock();
	while (!cond()) {
		if (sched_clock() - start > limit_ns)
			return false;
		cpu_relax();
	}
	return true;
}

/* A processor other than the caller's, or -1 on a single-processor boot. */
int other_online_cpu(void)
{
	int cpu;
	int self = (int)raw_smp_processor_id();
	int found = -1;

	for_each_online_cpu(cpu) {
		if (cpu != self)
			found = cpu;
	}
	return found;
}

/* ---- the state machine ---- */

struct cb_log {
	atomic_t up[NR_CPUS];
	atomic_t down[NR_CPUS];
	bool wrong_place;
	int fail_cpu;
};

constinit cb_log cblog;

void cblog_reset(int fail_cpu)
{
	memset(&cblog, 0, sizeof(cblog));
	cblog.fail_cpu = fail_cpu;
}

/* A target-side callback runs on its processor, in the processor's hotplug thread. */
void check_place(unsigned int cpu)
{
	if ((unsigned int)smp_processor_id() != cpu || strncmp(current->comm, "cpuhp/", 6) != 0)
		cblog.wrong_place = true;
}

int dyn_up(unsigned int cpu)
{
	check_place(cpu);
	atomic_inc(&cblog.up[cpu]);
	return (int)cpu == cblog.fail_cpu ? -EIO : 0;
}

int dyn_down(unsigned int cpu)
{
	check_place(cpu);
	atomic_inc(&cblog.down[cpu]);
	return 0;
}

int count_in(const atomic_t *a)
{
	int n = 0;
	for (unsigned int i = 0; i < NR_CPUS; i++)
		n += atomic_read(&a[i]);
	return n;
}

void cpuhp_dynamic_state_runs_on_each_online_cpu(struct ktest *t)
{
	unsigned int cpu;

	cblog_reset(-1);
	int state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:online", dyn_up, dyn_down);
	KTEST_ASSERT(t, state >= CPUHP_AP_ONLINE_DYN && state <= CPUHP_AP_ONLINE_DYN_END);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&cblog.up[cpu]), 1);
	KTEST_EXPECT_EQ(t, count_in(cblog.up), (int)num_online_cpus());
	KTEST_EXPECT(t, !cblog.wrong_place);
	KTEST_EXPECT_STREQ(t, cpuhp_get_step(state)->name, "ktest:online");

	cpuhp_remove_state((enum cpuhp_state)state);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&cblog.down[cpu]), 1);
	KTEST_EXPECT(t, !cblog.wrong_place);
	KTEST_EXPECT(t, cpuhp_get_step(state)->name == nullptr);
}

void cpuhp_failed_startup_is_rolled_back(struct ktest *t)
{
	unsigned int cpu;
	int last = (int)cpumask_last(cpu_online_mask);

	cblog_reset(last);
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fails", dyn_up, dyn_down);
	KTEST_EXPECT_EQ(t, ret, -EIO);
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, atomic_read(&cblog.up[cpu]), 1);
		/* Torn down where it had succeeded, not where it failed. */
		KTEST_EXPECT_EQ(t, atomic_read(&cblog.down[cpu]), (int)cpu == last ? 0 : 1);
	}
	KTEST_EXPECT(t, !cblog.wrong_place);
}

struct ktest_instance {
	struct hlist_node node;
	atomic_t ups;
	atomic_t downs;
};

int inst_up(unsigned int cpu, struct hlist_node *node)
{
	check_place(cpu);
	atomic_inc(&hlist_entry(node, struct ktest_instance, node)->ups);
	return 0;
}

int inst_down(unsigned int cpu, struct hlist_node *node)
{
	check_place(cpu);
	atomic_inc(&hlist_entry(node, struct ktest_instance, node)->downs);
	return 0;
}

void cpuhp_instances_run_per_instance(struct ktest *t)
{
	struct ktest_instance a = {}, b = {};

	cblog_reset(-1);
	int state = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "ktest:multi", inst_up, inst_down);
	KTEST_ASSERT(t, state >= CPUHP_AP_ONLINE_DYN);
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance((enum cpuhp_state)state, &a.node), 0);
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance_nocalls((enum cpuhp_state)state, &b.node), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&a.ups), (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, atomic_read(&b.ups), 0);

	KTEST_EXPECT_EQ(t, cpuhp_state_remove_instance((enum cpuhp_state)state, &a.node), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&a.downs), (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, cpuhp_state_remove_instance_nocalls((enum cpuhp_state)state, &b.node), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&b.downs), 0);
	KTEST_EXPECT(t, !cblog.wrong_place);
	cpuhp_remove_multi_state((enum cpuhp_state)state);

	/* A plain state takes no instances. */
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance(CPUHP_AP_ACTIVE, &a.node), -EINVAL);
}

/*
 * The dynamic range holds 31 states; the next one is refused (with the
 * warning that no state is left) and nothing is taken for it.
 */
void cpuhp_dynamic_range_runs_out(struct ktest *t)
{
	if (!ktest_named("cpuhp_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	int taken[CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1];
	int n = 0, free_before = 0;

	for (int i = CPUHP_AP_ONLINE_DYN; i <= CPUHP_AP_ONLINE_DYN_END; i++)
		free_before += cpuhp_get_step(i)->name ? 0 : 1;
	for (;;) {
		int state = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:fill", dyn_up, dyn_down);
		if (state < 0) {
			KTEST_EXPECT_EQ(t, state, -ENOSPC);
			break;
		}
		KTEST_ASSERT(t, n < (int)ARRAY_SIZE(taken));
		KTEST_EXPECT(t, state >= CPUHP_AP_ONLINE_DYN && state <= CPUHP_AP_ONLINE_DYN_END);
		taken[n++] = state;
	}
	KTEST_EXPECT_EQ(t, n, free_before);
	/* A slot freed is handed out again. */
	if (n > 0) {
		cpuhp_remove_state_nocalls((enum cpuhp_state)taken[n - 1]);
		int again = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:fill", dyn_up, dyn_down);
		KTEST_EXPECT_EQ(t, again, taken[n - 1]);
		if (again >= 0)
			taken[n - 1] = again;
		else
			n--;
	}
	while (n > 0)
		cpuhp_remove_state_nocalls((enum cpuhp_state)taken[--n]);
	int free_after = 0;
	for (int i = CPUHP_AP_ONLINE_DYN; i <= CPUHP_AP_ONLINE_DYN_END; i++)
		free_after += cpuhp_get_step(i)->name ? 0 : 1;
	KTEST_EXPECT_EQ(t, free_after, free_before);
}

void cpuhp_boot_cpu_is_online_everywhere(struct ktest *t)
{
	int cpu = __boot_cpu_id;

	KTEST_EXPECT(t, cpu_online(cpu) && cpu_active(cpu) && cpu_present(cpu) && cpu_possible(cpu));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, cpu)->state, (int)CPUHP_ONLINE);
	KTEST_EXPECT(t, per_cpu_ptr(&cpuhp_state, cpu)->thread != nullptr);
	KTEST_EXPECT_EQ(t, nr_cpu_ids, cpumask_last(cpu_possible_mask) + 1);

	/* The one-bit mask of any processor, taken from the shared rows. */
	static const unsigned int probes[] = { 0, 63, 64, 511 };
	for (unsigned int c : probes) {
		const unsigned long *row = cpu_bit_bitmap[1 + c % BITS_PER_LONG] - c / BITS_PER_LONG;
		KTEST_EXPECT(t, test_bit(c, row));
		KTEST_EXPECT_EQ(t, bitmap_weight(row, NR_CPUS), 1);
	}
}

void cpuhp_refusals(struct ktest *t)
{
	cpu_hotplug_disable();
	KTEST_EXPECT_EQ(t, cpu_up(__boot_cpu_id), -EBUSY);
	KTEST_EXPECT_EQ(t, cpu_down(__boot_cpu_id), -EBUSY);
	cpu_hotplug_enable();

	/* Already up: nothing to do. */
	KTEST_EXPECT_EQ(t, cpu_up(__boot_cpu_id), 0);
	KTEST_EXPECT_EQ(t, cpu_up(nr_cpu_ids), -EINVAL);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, cpu_down(__boot_cpu_id), -EBUSY);
	/* Readers nest. */
	get_online_cpus();
	get_online_cpus();
	put_online_cpus();
	put_online_cpus();
}

/*
 * The power-management chain holds hotplug off from a sleep's preparation
 * to its wake-up: a request in between is refused, one after it is served.
 * Events other than the four are not the hotplug side's business.
 */
void cpuhp_refused_between_sleep_prepare_and_post(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long prepare, post;
		int answer; /* for both events */
	} rows[] = {
		{ "suspend", PM_EV_SUSPEND_PREPARE, PM_EV_SUSPEND_POST, NOTIFIER_RESULT_OK },
		{ "hibernation", PM_EV_HIBERNATE_PREPARE, PM_EV_HIBERNATE_POST, NOTIFIER_RESULT_OK },
		{ "restore", PM_EV_RESTORE_PREPARE, PM_EV_RESTORE_POST, NOTIFIER_RESULT_DONE },
		{ "unknown", 0, 7, NOTIFIER_RESULT_DONE },
	};
	int victim = other_online_cpu();

	for (const auto &r : rows) {
		bool holds = r.answer == NOTIFIER_RESULT_OK;

		KTEST_CASE_EQ(t, r.name, cpu_hotplug_pm_callback(nullptr, r.prepare, nullptr), r.answer);
		/* An online processor asked up again: 0 unless hotplug is held off. */
		KTEST_CASE_EQ(t, r.name, cpu_up(__boot_cpu_id), holds ? -EBUSY : 0);
		if (holds && victim >= 0)
			KTEST_CASE_EQ(t, r.name, cpu_down((unsigned int)victim), -EBUSY);
		KTEST_CASE_EQ(t, r.name, cpu_hotplug_pm_callback(nullptr, r.post, nullptr), r.answer);
		KTEST_CASE_EQ(t, r.name, cpu_up(__boot_cpu_id), 0);
	}
	if (victim >= 0)
		KTEST_EXPECT(t, cpu_online(victim));
}

KTEST_SUITE(cpuhp, KTEST_CASE(cpuhp_boot_cpu_is_online_everywhere),
	    KTEST_CASE(cpuhp_dynamic_state_runs_on_each_online_cpu),
	    KTEST_CASE(cpuhp_failed_startup_is_rolled_back), KTEST_CASE(cpuhp_instances_run_per_instance),
	    KTEST_CASE(cpuhp_refusals), KTEST_CASE(cpuhp_refused_between_sleep_prepare_and_post));
KTEST_SUITE(cpuhp_warn, KTEST_CASE(cpuhp_dynamic_range_runs_out));

/* ---- cross-processor calls ---- */

struct call_rec {
	atomic_t hits[NR_CPUS];
	atomic_t total;
	bool irqs_were_on;
	volatile int delay_us;
	atomic_t returned;
};

constinit call_rec calls;

void calls_reset(void)
{
	memset(&calls, 0, sizeof(calls));
}

void note_call(void *)
{
	if (!irqs_disabled())
		calls.irqs_were_on = true;
	if (calls.delay_us)
		udelay((unsigned long)calls.delay_us);
	atomic_inc(&calls.hits[smp_processor_id()]);
	atomic_inc(&calls.total);
}

void smp_call_self_runs_at_once(struct ktest *t)
{
	calls_reset();
	preempt_disable();
	int self = (int)smp_processor_id();
	for (int wait = 0; wait <= 1; wait++) {
		int before = atomic_read(&calls.hits[self]);
		KTEST_EXPECT_EQ(t, smp_call_function_single(self, note_call, nullptr, wait), 0);
		/* No interrupt: it has run by the time the call returns, waiting or not. */
		KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[self]), before + 1);
	}
	preempt_enable();
	KTEST_EXPECT(t, !calls.irqs_were_on);
}

void smp_call_refuses_absent_cpus(struct ktest *t)
{
	struct call_single_data csd = {};

	calls_reset();
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, note_call, nullptr, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)nr_cpu_ids, note_call, nullptr, 0), -ENXIO);
	csd.func = note_call;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async((int)nr_cpu_ids, &csd), -ENXIO);
	KTEST_EXPECT_EQ(t, csd.flags, 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.total), 0);
}

void smp_call_many_and_on_each_cpu(struct ktest *t)
{
	unsigned int cpu;

	calls_reset();
	preempt_disable();
	smp_call_function_many(cpumask_of(smp_processor_id()), note_call, nullptr, true);
	preempt_enable();
	KTEST_EXPECT_EQ(t, atomic_read(&calls.total), 0);

	calls_reset();
	KTEST_EXPECT_EQ(t, smp_call_function(note_call, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.total), (int)num_online_cpus() - 1);

	calls_reset();
	preempt_disable();
	int self = (int)smp_processor_id();
	KTEST_EXPECT_EQ(t, on_each_cpu(note_call, nullptr, 1), 0);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[cpu]), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[self]), 1);
	preempt_enable();
	KTEST_EXPECT(t, !calls.irqs_were_on);
}

void smp_call_reaches_every_cpu(struct ktest *t)
{
	unsigned int cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");

	for (int wait = 1; wait >= 0; wait--) {
		calls_reset();
		for_each_online_cpu(cpu) {
			KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, note_call, nullptr, wait), 0);
			if (!wait)
				KTEST_EXPECT(t, spin_until([&] { return atomic_read(&calls.hits[cpu]) == 1; }));
			KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[cpu]), 1);
		}
		KTEST_EXPECT(t, !calls.irqs_were_on);
	}

	/* Asynchronous, with the caller's own record. */
	static struct call_single_data csd;
	int other = other_online_cpu();
	calls_reset();
	memset(&csd, 0, sizeof(csd));
	csd.func = note_call;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(other, &csd), 0);
	KTEST_EXPECT(t, spin_until([&] { return atomic_read(&calls.hits[other]) == 1; }));
	KTEST_EXPECT(t, spin_until([&] { return (READ_ONCE(csd.flags) & CSD_FLAG_LOCK) == 0; }));
}

void smp_call_many_waits_for_every_target(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");

	calls_reset();
	calls.delay_us = 2000;
	preempt_disable();
	smp_call_function_many(cpu_online_mask, note_call, nullptr, true);
	/* Every target's function has returned, not merely started. */
	KTEST_EXPECT_EQ(t, atomic_read(&calls.total), (int)num_online_cpus() - 1);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[smp_processor_id()]), 0);
	preempt_enable();

	calls_reset();
	preempt_disable();
	smp_call_function_many(cpu_online_mask, note_call, nullptr, false);
	preempt_enable();
	KTEST_EXPECT(t, spin_until([] { return atomic_read(&calls.total) == (int)num_online_cpus() - 1; }));

	/* "Any" prefers the caller when the caller is in the mask. */
	calls_reset();
	preempt_disable();
	KTEST_EXPECT_EQ(t, smp_call_function_any(cpu_online_mask, note_call, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[smp_processor_id()]), 1);
	preempt_enable();
}

KTEST_SUITE(smp_call, KTEST_CASE(smp_call_self_runs_at_once), KTEST_CASE(smp_call_refuses_absent_cpus),
	    KTEST_CASE(smp_call_many_and_on_each_cpu), KTEST_CASE(smp_call_reaches_every_cpu),
	    KTEST_CASE(smp_call_many_waits_for_every_target));

/* ---- stoppers and stop-machine ---- */

struct spinner_state {
	volatile unsigned long count;
	struct task_struct *task;
};

constinit spinner_state spinners[NR_CPUS];
constinit volatile bool spinners_stop;

/* Busy on its processor, preemptible: only something above it in priority stops it. */
int spinner_fn(void *data)
{
	auto *s = static_cast<spinner_state *>(data);
	while (!READ_ONCE(spinners_stop)) {
		s->count = s->count + 1;
		cpu_relax();
	}
	return ktest_threads::park_until_stopped();
}

struct machine_rec {
	atomic_t runs;
	atomic_t runs_on[NR_CPUS];
	bool irqs_were_on;
	bool others_moved;
	int self;
};

constinit machine_rec mrec;

int machine_fn(void *)
{
	unsigned int cpu;
	int self = (int)smp_processor_id();

	if (!irqs_disabled())
		mrec.irqs_were_on = true;
	atomic_inc(&mrec.runs_on[self]);
	atomic_inc(&mrec.runs);
	mrec.self = self;

	/* Nothing else may run on the other processors while this one holds the machine. */
	unsigned long before[NR_CPUS];
	unsigned int timer_irqs[NR_CPUS];
	for_each_online_cpu(cpu) {
		before[cpu] = spinners[cpu].count;
		timer_irqs[cpu] = per_cpu(irq_stat, cpu).apic_timer_irqs;
	}
	u64 start = sched_clock();
	while (sched_clock() - start < 20000000ULL) /* five ticks */
		cpu_relax();
	for_each_online_cpu(cpu) {
		if ((int)cpu == self)
			continue;
		if (spinners[cpu].count != before[cpu] ||
		    per_cpu(irq_stat, cpu).apic_timer_irqs != timer_irqs[cpu])
			mrec.others_moved = true;
	}
	return 0;
}

void start_spinners(struct ktest *t)
{
	unsigned int cpu;

	spinners_stop = false;
	for_each_online_cpu(cpu) {
		spinners[cpu].count = 0;
		spinners[cpu].task = kthread_create_on_cpu(spinner_fn, &spinners[cpu], cpu, "ktest-spin/%u");
		KTEST_ASSERT(t, !IS_ERR(spinners[cpu].task));
		wake_up_process(spinners[cpu].task);
	}
	for_each_online_cpu(cpu) {
		if ((int)cpu != (int)raw_smp_processor_id())
			KTEST_EXPECT(t, ktest_threads::yield_until([&] { return spinners[cpu].count > 0; }));
	}
}

void stop_spinners(void)
{
	unsigned int cpu;

	spinners_stop = true;
	for_each_online_cpu(cpu) {
		if (spinners[cpu].task && !IS_ERR(spinners[cpu].task))
			kthread_stop(spinners[cpu].task);
		spinners[cpu].task = nullptr;
	}
}

void stop_machine_holds_every_cpu(struct ktest *t)
{
	unsigned int cpu;

	start_spinners(t);

	/* Without a mask: the first online processor only. */
	memset(&mrec, 0, sizeof(mrec));
	KTEST_EXPECT_EQ(t, stop_machine(machine_fn, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mrec.runs), 1);
	KTEST_EXPECT_EQ(t, mrec.self, (int)cpumask_first(cpu_online_mask));
	KTEST_EXPECT(t, !mrec.irqs_were_on);
	KTEST_EXPECT(t, !mrec.others_moved);

	/* With every processor in the mask: everywhere, each with interrupts off. */
	memset(&mrec, 0, sizeof(mrec));
	KTEST_EXPECT_EQ(t, stop_machine(machine_fn, nullptr, cpu_online_mask), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mrec.runs), (int)num_online_cpus());
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, atomic_read(&mrec.runs_on[cpu]), 1);
	KTEST_EXPECT(t, !mrec.irqs_were_on);

	stop_spinners();
}

struct one_rec {
	int cpu;
	int preempt;
	char comm[16];
};

int one_fn(void *arg)
{
	auto *r = static_cast<one_rec *>(arg);
	r->cpu = smp_processor_id();
	r->preempt = preempt_count();
	memcpy(r->comm, current->comm, sizeof(r->comm));
	return -ENOTTY;
}

int fail_on_last(void *)
{
	return (int)smp_processor_id() == (int)cpumask_last(cpu_online_mask) ? -EIO : 0;
}

void stop_one_cpu_runs_in_the_stopper(struct ktest *t)
{
	unsigned int cpu;
	char want[16];

	for_each_online_cpu(cpu) {
		one_rec r = { -1, 0, {} };
		/* The function's result comes back to the caller. */
		KTEST_EXPECT_EQ(t, stop_one_cpu(cpu, one_fn, &r), -ENOTTY);
		KTEST_EXPECT_EQ(t, r.cpu, (int)cpu);
		KTEST_EXPECT(t, r.preempt > 0);
		snprintf(want, sizeof(want), "migration/%u", cpu);
		KTEST_EXPECT_STREQ(t, r.comm, want);
	}

	KTEST_EXPECT_EQ(t, stop_cpus(cpu_online_mask, fail_on_last, nullptr), -EIO);
	KTEST_EXPECT_EQ(t, try_stop_cpus(cpu_online_mask, fail_on_last, nullptr), -EIO);
}

struct stopper_rec {
	struct task_struct *task;
	bool in_stop_class;
	u64 runtime_before;
};

int stopper_busy_fn(void *arg)
{
	auto *r = static_cast<struct stopper_rec *>(arg);
	r->task = current;
	r->in_stop_class = current == this_rq()->stop && current->sched_class == &stop_sched_class;
	r->runtime_before = current->se.sum_exec_runtime;
	mdelay(3);
	return 0;
}

/* The stopper runs in the stop class, and the time it ran is charged to it once it sleeps again. */
void stopper_runs_in_the_stop_class_and_is_charged(struct ktest *t)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct stopper_rec r = {};
		KTEST_EXPECT_EQ(t, stop_one_cpu(cpu, stopper_busy_fn, &r), 0);
		KTEST_ASSERT(t, r.task != nullptr);
		KTEST_EXPECT(t, r.in_stop_class);
		/* Charged at its switch away, which may follow the completion it signals. */
		KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			return READ_ONCE(r.task->se.sum_exec_runtime) - r.runtime_before >= 2000000;
		}));
	}
}

int two_fn(void *arg)
{
	atomic_inc(static_cast<atomic_t *>(arg));
	return 0;
}

struct two_arg {
	unsigned int a, b;
	int rounds;
	int failures;
};

int two_caller(void *data)
{
	auto *arg = static_cast<two_arg *>(data);
	static atomic_t ran;
	for (int i = 0; i < arg->rounds; i++) {
		if (stop_two_cpus(arg->a, arg->b, two_fn, &ran))
			arg->failures++;
	}
	return ktest_threads::park_until_stopped();
}

void stop_two_cpus_in_opposite_orders(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");

	unsigned int a = cpumask_first(cpu_online_mask);
	unsigned int b = cpumask_next((int)a, cpu_online_mask);
	two_arg fwd = { a, b, 50, 0 }, rev = { b, a, 50, 0 };
	struct task_struct *t1 = kthread_run(two_caller, &fwd, "ktest-two/f");
	struct task_struct *t2 = kthread_run(two_caller, &rev, "ktest-two/r");
	KTEST_ASSERT(t, !IS_ERR(t1) && !IS_ERR(t2));
	/* kthread_stop waits for both to finish their rounds. */
	kthread_stop(t1);
	kthread_stop(t2);
	KTEST_EXPECT_EQ(t, fwd.failures, 0);
	KTEST_EXPECT_EQ(t, rev.failures, 0);
}

KTEST_SUITE(stop_machine, KTEST_CASE(stop_machine_holds_every_cpu),
	    KTEST_CASE(stop_one_cpu_runs_in_the_stopper), KTEST_CASE(stop_two_cpus_in_opposite_orders),
	    KTEST_CASE(stopper_runs_in_the_stop_class_and_is_charged));

/* ---- taking a processor down and bringing it back ---- */

/*
 * Processors going away and coming back change what every later suite of a
 * full run finds (thread placement, timers, per-CPU threads):
 * these cases run when the suite is named.
 */
#define HOTPLUG_BY_NAME(t)                                                        \
	do {                                                                      \
		if (!ktest_named("cpu_hotplug"))                                  \
			KTEST_SKIP(t, "takes processors down: run it by name");   \
	} while (0)

struct after_rec {
	volatile int timer_cpu;
	volatile int work_cpu;
	volatile int thread_cpu;
	volatile int old_timer_ran;
	struct timer_list timer;
	struct timer_list old_timer;
	struct work_struct work;
};

constinit after_rec arec;

void arec_timer(struct timer_list *)
{
	arec.timer_cpu = smp_processor_id();
}

void arec_old_timer(struct timer_list *)
{
	arec.old_timer_ran = 1;
}

void arec_work(struct work_struct *)
{
	arec.work_cpu = smp_processor_id();
}

int arec_thread(void *)
{
	arec.thread_cpu = smp_processor_id();
	return ktest_threads::park_until_stopped();
}

void hotplug_down_and_up_keeps_the_cpu_working(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int v = (unsigned int)victim;

	memset(&arec, 0, sizeof(arec));
	arec.timer_cpu = -1;
	arec.work_cpu = -1;
	arec.thread_cpu = -1;
	/* A timer queued on the victim before it goes must fire elsewhere. */
	timer_setup(&arec.old_timer, arec_old_timer, 0);
	arec.old_timer.expires = jiffies + HZ / 5;
	add_timer_on(&arec.old_timer, victim);

	KTEST_ASSERT(t, cpu_down(v) == 0);
	KTEST_EXPECT(t, !cpu_online(victim));
	KTEST_EXPECT(t, !cpu_active(victim));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_OFFLINE);
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, note_call, nullptr, 1), -ENXIO);
	one_rec r = {};
	KTEST_EXPECT_EQ(t, stop_one_cpu(v, one_fn, &r), -ENOENT);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return arec.old_timer_ran != 0; }));

	KTEST_ASSERT(t, cpu_up(v) == 0);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT(t, cpu_active(victim));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_ONLINE);

	/* Calls, stoppers, timers, work and bound threads work on it again. */
	calls_reset();
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, note_call, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[victim]), 1);
	KTEST_EXPECT_EQ(t, stop_one_cpu(v, one_fn, &r), -ENOTTY);
	KTEST_EXPECT_EQ(t, r.cpu, victim);

	timer_setup(&arec.timer, arec_timer, 0);
	arec.timer.expires = jiffies + 2;
	add_timer_on(&arec.timer, victim);
	INIT_WORK(&arec.work, arec_work);
	queue_work_on(victim, system_wq, &arec.work);
	struct task_struct *th = kthread_create_on_cpu(arec_thread, nullptr, v, "ktest-after/%u");
	KTEST_ASSERT(t, !IS_ERR(th));
	wake_up_process(th);

	KTEST_EXPECT(t, ktest_threads::yield_until([] {
		return arec.timer_cpu >= 0 && arec.work_cpu >= 0 && arec.thread_cpu >= 0;
	}));
	KTEST_EXPECT_EQ(t, arec.timer_cpu, victim);
	KTEST_EXPECT_EQ(t, arec.work_cpu, victim);
	KTEST_EXPECT_EQ(t, arec.thread_cpu, victim);
	kthread_stop(th);
	del_timer_sync(&arec.timer);
	flush_work(&arec.work);
}

struct parked_rec {
	struct hrtimer timer;
	volatile int ran;
	int ran_cpu;
	struct hrtimer_cpu_base *ran_on;
};

constinit parked_rec parked;

enum hrtimer_restart parked_fn(struct hrtimer *timer)
{
	parked.ran_on = timer->base->cpu_base;
	parked.ran_cpu = (int)smp_processor_id();
	parked.ran = 1;
	return HRTIMER_NORESTART;
}

/*
 * A soft timer that expired on a processor whose softirq thread was
 * already parked for the take-down waits on that processor's expired list
 * when it dies. The survivor runs it, and from then on the timer belongs
 * to the survivor's base: it is re-armed and cancelled there. The parked
 * state is built by hand on the dead processor's base (the window in a
 * real take-down is a few microseconds wide), then the dead processor's
 * timers are moved as its teardown moves them.
 */
void hotplug_parked_soft_hrtimer_moves_to_the_survivor(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int v = (unsigned int)victim;

	KTEST_ASSERT(t, cpu_down(v) == 0);
	memset(&parked, 0, sizeof(parked));
	parked.ran_cpu = -1;
	struct hrtimer_cpu_base *dead = per_cpu_ptr(&hrtimer_bases, v);
	struct hrtimer_clock_base *dead_mono = &dead->clock_base[HRTIMER_BASE_MONOTONIC];
	__hrtimer_init(&parked.timer, dead, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	parked.timer.function = parked_fn;
	local_irq_disable();
	raw_spin_lock(&dead->lock);
	hrtimer_set_expires(&parked.timer, ktime_get());
	enqueue_hrtimer(&parked.timer, dead_mono);
	hrtimer_park_expired(&parked.timer, dead_mono);
	raw_spin_unlock(&dead->lock);
	local_irq_enable();

	migrate_disable();
	int self = (int)smp_processor_id();
	struct hrtimer_cpu_base *mine = this_cpu_ptr(&hrtimer_bases);
	hrtimers_dead_cpu(v);
	KTEST_EXPECT(t, parked.timer.base == &mine->clock_base[HRTIMER_BASE_MONOTONIC]);
	migrate_enable();

	KTEST_EXPECT(t, ktest_threads::yield_until([] { return parked.ran != 0; }));
	KTEST_EXPECT_EQ(t, parked.ran_cpu, self);
	KTEST_EXPECT(t, parked.ran_on == mine);
	KTEST_EXPECT(t, list_empty(&dead_mono->expired));

	/* Re-armed and cancelled under the base it now names. */
	hrtimer_start(&parked.timer, ms_to_ktime(10000), HRTIMER_MODE_REL);
	KTEST_EXPECT(t, hrtimer_active(&parked.timer));
	KTEST_EXPECT(t, parked.timer.base->cpu_base != dead);
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&parked.timer), 1);
	KTEST_EXPECT(t, !hrtimer_active(&parked.timer));

	KTEST_ASSERT(t, cpu_up(v) == 0);
}

struct pin_rec {
	unsigned int cpu;
	volatile int pinned;
	volatile int release;
	volatile int down_done;
	volatile int down_ret;
};

constinit pin_rec prec;

int pinner_fn(void *)
{
	migrate_disable();
	prec.pinned = 1;
	while (!READ_ONCE(prec.release))
		schedule_timeout_uninterruptible(1);
	migrate_enable();
	return ktest_threads::park_until_stopped();
}

int downer_fn(void *)
{
	prec.down_ret = cpu_down(prec.cpu);
	prec.down_done = 1;
	return ktest_threads::park_until_stopped();
}

void hotplug_pinned_task_delays_the_takedown(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");

	memset(&prec, 0, sizeof(prec));
	prec.cpu = (unsigned int)victim;
	struct task_struct *pinner = kthread_create_on_node(pinner_fn, nullptr, -1, "ktest-pin");
	KTEST_ASSERT(t, !IS_ERR(pinner));
	/* Not bound: the pin, not the binding, must be what holds it there. */
	set_cpus_allowed_ptr(pinner, cpumask_of(prec.cpu));
	wake_up_process(pinner);
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return prec.pinned != 0; }));
	set_cpus_allowed_ptr(pinner, cpu_possible_mask);

	struct task_struct *downer = kthread_run(downer_fn, nullptr, "ktest-down");
	KTEST_ASSERT(t, !IS_ERR(downer));
	/* The take-down waits for the pinned section to end. */
	msleep(200);
	KTEST_EXPECT(t, !prec.down_done);
	KTEST_EXPECT(t, cpu_online(victim));

	prec.release = 1;
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return prec.down_done != 0; }));
	KTEST_EXPECT_EQ(t, prec.down_ret, 0);
	KTEST_EXPECT(t, !cpu_online(victim));

	kthread_stop(downer);
	kthread_stop(pinner);
	KTEST_EXPECT_EQ(t, cpu_up(prec.cpu), 0);
}

/*
 * Sleeping spinlocks contended across a take-down: a waiter gives up its pin
 * while it sleeps in the lock's slow path and takes it again when woken,
 * which may be on the processor going down, with its gate closed.
 */
struct contend_rec {
	spinlock_t lock;
	volatile int stop;
	atomic_t rounds;
	long inside;
	atomic_t left_boosted; /* contenders that ended holding nothing, yet inheriting */
};

constinit contend_rec crec;

int contender_fn(void *)
{
	while (!READ_ONCE(crec.stop)) {
		spin_lock(&crec.lock);
		crec.inside++;
		udelay(20);
		spin_unlock(&crec.lock);
		atomic_inc(&crec.rounds);
	}
	/*
	 * Holding no lock, a contender has no waiters to inherit from: a
	 * waiter that queued again after its repin must not stay in the tree
	 * of a holder that released past it.
	 */
	if (READ_ONCE(current->pi_waiters.rb_node) || current->prio != current->normal_prio)
		atomic_inc(&crec.left_boosted);
	return ktest_threads::park_until_stopped();
}

void hotplug_lock_waiters_survive_takedowns(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	constexpr int NR = 8, CYCLES = 60;
	struct task_struct *th[NR];

	crec.stop = 0;
	crec.inside = 0;
	atomic_set(&crec.rounds, 0);
	atomic_set(&crec.left_boosted, 0);
	spin_lock_init(&crec.lock);
	for (int i = 0; i < NR; i++) {
		th[i] = kthread_run(contender_fn, nullptr, "ktest-contend/%d", i);
		KTEST_ASSERT(t, !IS_ERR(th[i]));
	}
	int done = 0;
	for (int c = 0; c < CYCLES; c++) {
		if (cpu_down((unsigned int)victim) != 0)
			break;
		msleep(1);
		if (cpu_up((unsigned int)victim) != 0)
			break;
		done++;
		msleep(1);
	}
	crec.stop = 1;
	for (int i = 0; i < NR; i++)
		kthread_stop(th[i]);
	KTEST_EXPECT_EQ(t, done, CYCLES);
	KTEST_EXPECT(t, cpu_online(victim));
	/* Every round went through the lock, one holder at a time. */
	KTEST_EXPECT_EQ(t, crec.inside, (long)atomic_read(&crec.rounds));
	KTEST_EXPECT(t, atomic_read(&crec.rounds) > NR);
	KTEST_EXPECT_EQ(t, atomic_read(&crec.left_boosted), 0);
}

void hotplug_freeze_refuses_until_enabled(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int online_before = num_online_cpus();
	int victim = other_online_cpu();

	KTEST_EXPECT_EQ(t, freeze_secondary_cpus(__boot_cpu_id), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1u);
	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), -EBUSY);
	enable_nonboot_cpus();
	KTEST_EXPECT_EQ(t, num_online_cpus(), online_before);
}

/* Fails the victim's climb through the online section while it comes up. */
int bring_fail_up(unsigned int cpu)
{
	return (int)cpu == cblog.fail_cpu ? -EIO : 0;
}

int bring_fail_down(unsigned int cpu)
{
	atomic_inc(&cblog.down[cpu]);
	return 0;
}

/* What the legacy chain told about the victim. */
struct chain_rec {
	unsigned int cpu;
	atomic_t prepared, canceled, online, dead;
};

constinit chain_rec chrec;

int chain_note(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((unsigned int)(unsigned long)hcpu != chrec.cpu)
		return NOTIFIER_RESULT_OK;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		atomic_inc(&chrec.prepared);
		break;
	case CPU_UP_CANCELED:
		atomic_inc(&chrec.canceled);
		break;
	case CPU_ONLINE:
		atomic_inc(&chrec.online);
		break;
	case CPU_DEAD:
		atomic_inc(&chrec.dead);
		break;
	}
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block chain_nb = { .notifier_call = chain_note };

/*
 * A startup failing in the online section of a bring-up is undone by the
 * processor itself, and the controlling side then takes the started
 * processor all the way back down: it ends offline, at the ladder's bottom,
 * the legacy chain hears a cancel (or, once told the processor was online,
 * its death), and it comes up once the failing state is gone.
 */
void hotplug_failed_online_step_takes_the_cpu_back_down(struct ktest *t)
{
	if (!ktest_named("cpu_hotplug_rollback"))
		KTEST_SKIP(t, "takes processors down: run it by name");
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int v = (unsigned int)victim;
	static const struct {
		int state; /* below or above notify:online */
		bool chain_saw_online;
	} cases[] = {
		{ 105, false },
		{ CPUHP_AP_ONLINE_DYN, true },
	};

	KTEST_ASSERT(t, register_cpu_notifier(&chain_nb) == 0);
	for (const auto &c : cases) {
		KTEST_ASSERT(t, cpu_down(v) == 0);
		cblog_reset(victim);
		memset(&chrec, 0, sizeof(chrec));
		chrec.cpu = v;
		/* A fixed state no code of this system fills. */
		KTEST_ASSERT(t, c.state == CPUHP_AP_ONLINE_DYN || !cpuhp_get_step(c.state)->name);
		int state = cpuhp_setup_state_nocalls((enum cpuhp_state)c.state, "ktest:bringup-fails",
						      bring_fail_up, bring_fail_down);
		KTEST_ASSERT(t, state >= 0);
		if (c.state != CPUHP_AP_ONLINE_DYN)
			state = c.state;

		KTEST_EXPECT_EQ(t, cpu_up(v), -EIO);
		KTEST_EXPECT(t, !cpu_online(victim));
		KTEST_EXPECT(t, !cpu_active(victim));
		KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_OFFLINE);
		/* The failing state's own teardown is not run. */
		KTEST_EXPECT_EQ(t, atomic_read(&cblog.down[v]), 0);
		KTEST_EXPECT_EQ(t, smp_call_function_single(victim, note_call, nullptr, 1), -ENXIO);
		KTEST_EXPECT_EQ(t, atomic_read(&chrec.prepared), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&chrec.online), c.chain_saw_online ? 1 : 0);
		KTEST_EXPECT_EQ(t, atomic_read(&chrec.canceled), c.chain_saw_online ? 0 : 1);
		KTEST_EXPECT_EQ(t, atomic_read(&chrec.dead), c.chain_saw_online ? 1 : 0);

		cpuhp_remove_state_nocalls((enum cpuhp_state)state);
		KTEST_ASSERT(t, cpu_up(v) == 0);
		KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_ONLINE);
		calls_reset();
		KTEST_EXPECT_EQ(t, smp_call_function_single(victim, note_call, nullptr, 1), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[victim]), 1);
	}
	unregister_cpu_notifier(&chain_nb);
}

/*
 * A bring-up whose wake-up of the processor fails gives -EIO and leaves the
 * processor offline at the ladder's bottom, with its death word back at
 * "dead and acknowledged": the next bring-up starts it.
 */
void hotplug_failed_wakeup_can_be_retried(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int v = (unsigned int)victim;
	constexpr int DEAD_AND_ACKNOWLEDGED = 9;

	KTEST_ASSERT(t, cpu_down(v) == 0);
	KTEST_EXPECT_EQ(t, cpu_report_state(victim), DEAD_AND_ACKNOWLEDGED);
	WRITE_ONCE(smpboot_test_fail_wakeup, 1);
	KTEST_EXPECT_EQ(t, cpu_up(v), -EIO);
	/* The bring-up did reach the wake-up. */
	KTEST_EXPECT_EQ(t, READ_ONCE(smpboot_test_fail_wakeup), 0);
	WRITE_ONCE(smpboot_test_fail_wakeup, 0);
	KTEST_EXPECT(t, !cpu_online(victim));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_OFFLINE);
	KTEST_EXPECT_EQ(t, cpu_report_state(victim), DEAD_AND_ACKNOWLEDGED);

	KTEST_ASSERT(t, cpu_up(v) == 0);
	KTEST_EXPECT(t, cpu_active(victim));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, v)->state, (int)CPUHP_ONLINE);
	calls_reset();
	KTEST_EXPECT_EQ(t, smp_call_function_single(victim, note_call, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[victim]), 1);
}

/*
 * Once a processor is dead it leaves the processor mask of every process's
 * address space and nothing else changes there. The bit is set by hand: on
 * this machine the dying processor has already left the spaces it borrowed.
 */
void hotplug_dead_cpu_leaves_every_mm_cpumask(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	int victim = other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int v = (unsigned int)victim;
	/* A processor number no flush ever looks at: its bit must stay. */
	unsigned int bystander = NR_CPUS - 1;
	if (bystander < nr_cpu_ids)
		KTEST_SKIP(t, "needs a processor number beyond nr_cpu_ids");

	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, cpu_down(v) == 0);
	/* This task now has an address space, as a process does. */
	use_mm(mm);
	cpumask_set_cpu(v, mm_cpumask(mm));
	cpumask_set_cpu(bystander, mm_cpumask(mm));
	clear_tasks_mm_cpumask(victim);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, mm_cpumask(mm)));
	KTEST_EXPECT(t, cpumask_test_cpu((int)bystander, mm_cpumask(mm)));
	cpumask_clear_cpu(bystander, mm_cpumask(mm));
	unuse_mm(mm);
	mmput(mm);
	KTEST_EXPECT_EQ(t, cpu_up(v), 0);
}

void hotplug_present_cpu_comes_up_on_request(struct ktest *t)
{
	HOTPLUG_BY_NAME(t);
	unsigned int cpu;
	int held_back = -1;

	for_each_present_cpu(cpu) {
		if (!cpu_online((int)cpu)) {
			held_back = (int)cpu;
			break;
		}
	}
	if (held_back < 0)
		KTEST_SKIP(t, "needs a present processor left down at boot (maxcpus=)");

	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)held_back), 0);
	KTEST_ASSERT(t, cpu_online(held_back));
	KTEST_EXPECT(t, cpu_active(held_back));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(&cpuhp_state, (unsigned int)held_back)->state, (int)CPUHP_ONLINE);
	calls_reset();
	KTEST_EXPECT_EQ(t, smp_call_function_single(held_back, note_call, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.hits[held_back]), 1);
}

KTEST_SUITE(cpu_hotplug, KTEST_CASE(hotplug_present_cpu_comes_up_on_request),
	    KTEST_CASE(hotplug_down_and_up_keeps_the_cpu_working),
	    KTEST_CASE(hotplug_parked_soft_hrtimer_moves_to_the_survivor),
	    KTEST_CASE(hotplug_pinned_task_delays_the_takedown),
	    KTEST_CASE(hotplug_lock_waiters_survive_takedowns),
	    KTEST_CASE(hotplug_freeze_refuses_until_enabled), KTEST_CASE(hotplug_failed_wakeup_can_be_retried),
	    KTEST_CASE(hotplug_dead_cpu_leaves_every_mm_cpumask));

/*
 * A bring-up's rollback, in a boot of its own: after it (and the take-downs
 * of the suite above), a later suite's timed sleep once stayed asleep with
 * every processor idle.
 */
KTEST_SUITE(cpu_hotplug_rollback, KTEST_CASE(hotplug_failed_online_step_takes_the_cpu_back_down));

/* ---- benchmark ---- */

void nop_call(void *)
{
}

void bench_smp_call_round_trip(const struct kbench *b)
{
	constexpr int ROUNDS = 2000;
	int other = other_online_cpu();
	if (other < 0)
		return;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		smp_call_function_single(other, nop_call, nullptr, 1);
	kbench_report(b, "us", (kbench_clock_ns() - start) / ROUNDS / 1000);
}

KBENCH(smp_call_round_trip, bench_smp_call_round_trip);

} // namespace
