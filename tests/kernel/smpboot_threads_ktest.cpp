/*
 * Per-CPU hotplug threads: a registered descriptor gets a thread per online
 * CPU whose callbacks run in the fixed order setup, work, park, unpark,
 * work, cleanup; mask changes park and unpark them; a thread that was never
 * set up is not cleaned up. And the CPU death handshake's state word.
 */
#include <varno/ktest.h>
#include <varno/smpboot.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/sprintf.h>
#include <varno/delay.h>
#include <varno/spinlock.h>
#include "ktest_threads.h"
#include "../../kernel/smpboot.h"

namespace {

using ktest_threads::yield_until;

constexpr u64 WAIT_NS = 5000000000ULL;

DEFINE_PER_CPU(struct task_struct *, kt_hp_store);

/* Events of the thread of the CPU under test, in order: S setup, F work, P park, U unpark, C cleanup. */
struct hp_log {
	unsigned int cpu;
	char text[64];
	int len;
	int want_work;   /* thread_should_run answers this many times yes */
	bool foreign;    /* a callback ran on another CPU than its own */
};

constinit struct hp_log hlog;

void note(unsigned int cpu, char ev)
{
	if (cpu != (unsigned int)smp_processor_id())
		hlog.foreign = true;
	if (cpu != hlog.cpu)
		return;
	if (hlog.len < (int)sizeof(hlog.text) - 1)
		hlog.text[hlog.len++] = ev;
	hlog.text[hlog.len] = 0;
}

int hp_should_run(unsigned int cpu)
{
	return cpu == hlog.cpu && READ_ONCE(hlog.want_work) > 0;
}

void hp_fn(unsigned int cpu)
{
	hlog.want_work--;
	note(cpu, 'F');
}

void hp_setup(unsigned int cpu) { note(cpu, 'S'); }
void hp_cleanup(unsigned int cpu, bool online) { note(cpu, online ? 'C' : 'c'); }
void hp_park(unsigned int cpu) { note(cpu, 'P'); }
void hp_unpark(unsigned int cpu) { note(cpu, 'U'); }

struct smp_hotplug_thread hp_threads = {
	.store = &kt_hp_store,
	.list = LIST_HEAD_INIT(hp_threads.list),
	.thread_should_run = hp_should_run,
	.thread_fn = hp_fn,
	.create = nullptr,
	.setup = hp_setup,
	.cleanup = hp_cleanup,
	.park = hp_park,
	.unpark = hp_unpark,
	.cpumask = {},
	.selfparking = false,
	.thread_comm = "ktest-hp/%u",
};

struct task_struct *thread_of(unsigned int cpu)
{
	return *per_cpu_ptr(&kt_hp_store, cpu);
}

bool text_is(const char *want)
{
	return yield_until([want] { return strcmp(hlog.text, want) == 0; }, WAIT_NS);
}

void reset_log(unsigned int cpu)
{
	memset(&hlog, 0, sizeof(hlog));
	hlog.cpu = cpu;
}

void callbacks_run_in_order(struct ktest *t)
{
	unsigned int cpu = cpumask_last(cpu_online_mask);
	unsigned int i;

	if (!scheduler_running || !kthreadd_task)
		KTEST_SKIP(t, "needs kthreadd");
	reset_log(cpu);
	hlog.want_work = 1;
	KTEST_ASSERT(t, smpboot_register_percpu_thread(&hp_threads) == 0);

	/* A thread for every online CPU, named and bound to it. */
	for_each_online_cpu(i) {
		struct task_struct *p = thread_of(i);
		char want[TASK_COMM_LEN];

		KTEST_ASSERT(t, p);
		snprintf(want, sizeof(want), "ktest-hp/%u", i);
		KTEST_EXPECT_STREQ(t, p->comm, want);
		KTEST_EXPECT_EQ(t, cpumask_weight(&p->cpus_allowed), 1);
		KTEST_EXPECT(t, cpumask_test_cpu((int)i, &p->cpus_allowed));
	}
	KTEST_EXPECT(t, text_is("SF"));

	/* Out of the mask: parked; back in: unparked, and it works on. */
	cpumask_t mask;
	cpumask_copy(&mask, cpu_possible_mask);
	cpumask_clear_cpu((int)cpu, &mask);
	KTEST_EXPECT_EQ(t, smpboot_update_cpumask_percpu_thread(&hp_threads, &mask), 0);
	KTEST_EXPECT(t, text_is("SFP"));
	KTEST_EXPECT(t, yield_until([cpu] { return READ_ONCE(thread_of(cpu)->state) == TASK_PARKED; }, WAIT_NS));
	/* Work that comes while it is parked waits. */
	hlog.want_work = 1;
	wake_up_process(thread_of(cpu));
	msleep(10);
	KTEST_EXPECT_STREQ(t, hlog.text, "SFP");

	KTEST_EXPECT_EQ(t, smpboot_update_cpumask_percpu_thread(&hp_threads, cpu_possible_mask), 0);
	KTEST_EXPECT(t, text_is("SFPUF"));

	smpboot_unregister_percpu_thread(&hp_threads);
	KTEST_EXPECT_STREQ(t, hlog.text, "SFPUFC");
	for_each_possible_cpu(i)
		KTEST_EXPECT(t, thread_of(i) == nullptr);
	KTEST_EXPECT(t, !hlog.foreign);
}

void never_set_up_is_not_cleaned_up(struct ktest *t)
{
	unsigned int cpu = cpumask_last(cpu_online_mask);
	cpumask_t none;

	if (!scheduler_running || !kthreadd_task)
		KTEST_SKIP(t, "needs kthreadd");
	reset_log(cpu);
	hlog.want_work = 1;
	cpumask_clear(&none);
	KTEST_ASSERT(t, smpboot_register_percpu_thread_cpumask(&hp_threads, &none) == 0);
	KTEST_ASSERT(t, thread_of(cpu));
	/* Parked from its creation on: it never ran a callback. */
	KTEST_EXPECT_EQ(t, READ_ONCE(thread_of(cpu)->state), (long)TASK_PARKED);
	msleep(10);
	smpboot_unregister_percpu_thread(&hp_threads);
	KTEST_EXPECT_STREQ(t, hlog.text, "");
}

/* Two descriptors, registered A then B, logging park and unpark of one CPU's threads. */
DEFINE_PER_CPU(struct task_struct *, kt_hp_store_a);
DEFINE_PER_CPU(struct task_struct *, kt_hp_store_b);

constinit struct hp_log order_log;
constinit int order_runs_on_wrong_cpu;
/*
 * The two threads of the CPU under test share the record and the CPU: one
 * preempted in the middle of its note (woken together, they preempt each
 * other) would lose the other's, so a note is made whole or not begun.
 */
constinit DEFINE_RAW_SPINLOCK(order_lock);

void order_note(unsigned int cpu, char ev)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&order_lock, flags);
	if (cpu != (unsigned int)smp_processor_id())
		order_runs_on_wrong_cpu++;
	if (cpu == order_log.cpu) {
		if (order_log.len < (int)sizeof(order_log.text) - 1)
			order_log.text[order_log.len++] = ev;
		order_log.text[order_log.len] = 0;
	}
	raw_spin_unlock_irqrestore(&order_lock, flags);
}

/* The record is want now, read whole. */
bool order_now(const char *want)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&order_lock, flags);
	bool same = strcmp(order_log.text, want) == 0;
	raw_spin_unlock_irqrestore(&order_lock, flags);
	return same;
}

int never_run(unsigned int) { return 0; }
void no_work(unsigned int) {}
void a_setup(unsigned int cpu) { order_note(cpu, 'S'); }
void a_park(unsigned int cpu) { order_note(cpu, 'a'); }
void a_unpark(unsigned int cpu) { order_note(cpu, 'A'); }
void b_park(unsigned int cpu) { order_note(cpu, 'b'); }
void b_unpark(unsigned int cpu) { order_note(cpu, 'B'); }

struct smp_hotplug_thread hp_a = {
	.store = &kt_hp_store_a, .list = LIST_HEAD_INIT(hp_a.list), .thread_should_run = never_run,
	.thread_fn = no_work, .create = nullptr, .setup = a_setup, .cleanup = nullptr, .park = a_park,
	.unpark = a_unpark, .cpumask = {}, .selfparking = false, .thread_comm = "ktest-hpa/%u",
};
struct smp_hotplug_thread hp_b = {
	.store = &kt_hp_store_b, .list = LIST_HEAD_INIT(hp_b.list), .thread_should_run = never_run,
	.thread_fn = no_work, .create = nullptr, .setup = a_setup, .cleanup = nullptr, .park = b_park,
	.unpark = b_unpark, .cpumask = {}, .selfparking = false, .thread_comm = "ktest-hpb/%u",
};

bool order_is(const char *want)
{
	return yield_until([want] { return order_now(want); }, WAIT_NS);
}

/* Taking a CPU down parks its threads oldest first (each park waits); bringing it up unparks them. */
void hotplug_parks_oldest_first(struct ktest *t)
{
	if (!scheduler_running || !kthreadd_task)
		KTEST_SKIP(t, "needs kthreadd");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	unsigned int cpu = cpumask_last(cpu_online_mask);

	memset(&order_log, 0, sizeof(order_log));
	order_log.cpu = cpu;
	order_runs_on_wrong_cpu = 0;
	KTEST_ASSERT(t, smpboot_register_percpu_thread(&hp_a) == 0);
	KTEST_ASSERT(t, smpboot_register_percpu_thread(&hp_b) == 0);
	KTEST_EXPECT(t, order_is("SS"));

	int down = cpu_down(cpu);
	KTEST_EXPECT_EQ(t, down, 0);
	if (!down) {
		if (!order_is("SSab"))
			ktest_fail(t, __FILE__, __LINE__, "callbacks \"%s\", want \"SSab\"", order_log.text);
		KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
		/*
		 * Both are unparked (newest first), but which of the two woken
		 * threads runs its callback first is the scheduler's choice.
		 */
		yield_until([] { return READ_ONCE(order_log.len) >= 6; }, WAIT_NS);
		if (!order_now("SSabBA") && !order_now("SSabAB")) {
			ktest_fail(t, __FILE__, __LINE__, "callbacks \"%s\", want \"SSab\" and both unparks",
				   order_log.text);
			/* Where the threads stand, for the one that did not come back. */
			struct task_struct *threads[] = { *per_cpu_ptr(&kt_hp_store_a, cpu),
							  *per_cpu_ptr(&kt_hp_store_b, cpu) };
			for (struct task_struct *p : threads) {
				auto *td = static_cast<struct smpboot_thread_data *>(kthread_data(p));

				pr_err("smpboot_threads: %s status %u state %ld on_rq %d on_cpu %d cpu %u allowed %*pbl\n",
				       p->comm, READ_ONCE(td->status), (long)READ_ONCE(p->state), READ_ONCE(p->on_rq),
				       READ_ONCE(p->on_cpu), task_cpu(p), cpumask_pr_args(&p->cpus_allowed));
			}
		}
		/* Bound to its CPU again: the unpark callbacks ran there. */
		KTEST_EXPECT(t, cpumask_test_cpu((int)cpu, &(*per_cpu_ptr(&kt_hp_store_a, cpu))->cpus_allowed));
	}
	smpboot_unregister_percpu_thread(&hp_b);
	smpboot_unregister_percpu_thread(&hp_a);
	KTEST_EXPECT_EQ(t, order_runs_on_wrong_cpu, 0);
}

/* The death handshake on a possible CPU that is not online (its word is idle). */
void death_handshake_states(struct ktest *t)
{
	int cpu = -1;
	unsigned int i;

	for_each_possible_cpu(i) {
		if (!cpu_online(i) && cpu_report_state((int)i) == 9) {
			cpu = (int)i;
			break;
		}
	}
	if (cpu < 0)
		KTEST_SKIP(t, "needs a possible CPU that is offline");

	KTEST_EXPECT_EQ(t, cpu_check_up_prepare(cpu), 0);
	KTEST_EXPECT_EQ(t, cpu_report_state(cpu), 3);
	/* Not dead and acknowledged: a second prepare is refused. */
	KTEST_EXPECT_EQ(t, cpu_check_up_prepare(cpu), -EIO);
	cpu_set_state_online(cpu);
	KTEST_EXPECT_EQ(t, cpu_report_state(cpu), 2);
	/* Nobody reports its death: the waiter gives up after its budget and leaves it broken. */
	u64 start = local_clock();
	KTEST_EXPECT(t, !cpu_wait_death((unsigned int)cpu, 1));
	KTEST_EXPECT(t, local_clock() - start >= 900000000ULL);
	KTEST_EXPECT_EQ(t, cpu_report_state(cpu), 11);
	KTEST_EXPECT_EQ(t, cpu_check_up_prepare(cpu), -EAGAIN);
	/* Put back as it was. */
	atomic_set(&per_cpu(cpu_hotplug_state, cpu), 9);
}

}  // namespace

KTEST_SUITE(smpboot_threads,
	    KTEST_CASE(callbacks_run_in_order),
	    KTEST_CASE(never_set_up_is_not_cleaned_up),
	    KTEST_CASE(hotplug_parks_oldest_first),
	    KTEST_CASE(death_handshake_states));
