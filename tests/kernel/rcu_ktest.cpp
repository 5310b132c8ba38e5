/*
 * Read-copy-update in the running kernel: callbacks wait for every reader
 * that was inside a read-side section when they were queued (also a reader
 * switched out inside its section), an update-and-free stress where readers
 * on every CPU must never see freed memory, rcu_barrier, the core thread's
 * wake-up, boosting of a reader that holds up a grace period, idle
 * tracking (the counter and nesting rules, and idle CPUs not delaying grace
 * periods), and synchronize_sched() with a processor on its way up.
 */
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/irqflags.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "../../kernel/rcu/tree.h"
#include "ktest_threads.h"
#include <varno/atomic.h>
#include <varno/string.h>
#include <varno/trace_events_rcu.h>
#include <varno/kprobes.h>
#include <varno/err.h>

namespace {

using ktest_threads::park_until_stopped;
using ktest_threads::yield_until;

constexpr u64 MS = 1000000ULL;

/* Sleeps without holding anything; preemptible readers may do this on sleeping locks. */
void sleep_ms(unsigned int ms)
{
	schedule_timeout_uninterruptible((long)msecs_to_jiffies(ms) + 1);
}

/* --- Callbacks wait for pre-existing readers. --- */

struct reader_gate {
	int in_reader;
	int release;
	int left;
	int cb_ran;
	int cb_saw_reader_left;
	struct callback_head head;
};

int gate_reader(void *arg)
{
	auto *g = static_cast<reader_gate *>(arg);

	rcu_read_lock();
	WRITE_ONCE(g->in_reader, 1);
	/* Switched out inside the section: the reader is queued on its leaf. */
	while (!READ_ONCE(g->release))
		sleep_ms(5);
	WRITE_ONCE(g->left, 1);
	smp_mb();
	rcu_read_unlock();
	return park_until_stopped();
}

void gate_cb(struct callback_head *h)
{
	auto *g = container_of(h, reader_gate, head);
	WRITE_ONCE(g->cb_saw_reader_left, READ_ONCE(g->left));
	smp_mb();
	WRITE_ONCE(g->cb_ran, 1);
}

void callback_waits_for_blocked_reader(struct ktest *t)
{
	static reader_gate g;
	g = {};
	struct task_struct *r = kthread_run(gate_reader, &g, "rcu-kt-reader");
	KTEST_ASSERT(t, !IS_ERR(r));
	KTEST_ASSERT(t, yield_until([] { return READ_ONCE(g.in_reader) != 0; }));

	call_rcu(&g.head, gate_cb);
	/* Many grace periods' worth of time: the callback must still wait. */
	sleep_ms(300);
	KTEST_EXPECT_EQ(t, READ_ONCE(g.cb_ran), 0);
	KTEST_EXPECT(t, r->rcu_read_unlock_special.b.blocked);

	WRITE_ONCE(g.release, 1);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(g.cb_ran) != 0; }, 5000 * MS));
	KTEST_EXPECT_EQ(t, READ_ONCE(g.cb_saw_reader_left), 1);
	KTEST_EXPECT(t, list_empty(&r->rcu_node_entry));
	KTEST_EXPECT(t, r->rcu_blocked_node == nullptr);
	kthread_stop(r);
}

/*
 * The outermost unlock of a reader switched out in its section does its
 * special work (leaving the leaf's blocked list) through a call the
 * compiler is told clobbers no register: every register the call could
 * change must come back as it was, and the reader must be dequeued.
 */
void special_unlock_keeps_registers(struct ktest *t)
{
	struct task_struct *self = current;

	rcu_read_lock();
	sleep_ms(5);
	KTEST_EXPECT(t, self->rcu_read_unlock_special.b.blocked);

	/* rcu_read_unlock()'s outermost steps, with known values in the registers. */
	self->rcu_read_lock_nesting = -__INT_MAX__ - 1;
	barrier();
	constexpr unsigned long want[8] = {
		0x1111111111111111UL, 0x2222222222222222UL, 0x3333333333333333UL, 0x4444444444444444UL,
		0x5555555555555555UL, 0x6666666666666666UL, 0x7777777777777777UL, 0x8888888888888888UL,
	};
	register unsigned long rax asm("rax") = want[0], rcx asm("rcx") = want[1], rdx asm("rdx") = want[2],
		rsi asm("rsi") = want[3], r8 asm("r8") = want[4], r9 asm("r9") = want[5],
		r10 asm("r10") = want[6], r11 asm("r11") = want[7];
	register unsigned long rdi asm("rdi") = (unsigned long)self;
	register unsigned long sp asm("rsp");
	asm volatile("call rcu_read_unlock_special_saving_regs"
		     : "+r"(sp), "+r"(rax), "+r"(rcx), "+r"(rdx), "+r"(rsi), "+r"(r8), "+r"(r9), "+r"(r10),
		       "+r"(r11), "+r"(rdi)
		     :
		     : "memory", "cc");
	const unsigned long got[9] = { rax, rcx, rdx, rsi, r8, r9, r10, r11, rdi };
	barrier();
	self->rcu_read_lock_nesting = 0;

	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, got[i], want[i]);
	KTEST_EXPECT_EQ(t, got[8], (unsigned long)self);
	KTEST_EXPECT_EQ(t, self->rcu_read_unlock_special.s, 0U);
	KTEST_EXPECT(t, list_empty(&self->rcu_node_entry));
	KTEST_EXPECT(t, self->rcu_blocked_node == nullptr);
}

struct flag_cb {
	struct callback_head head;
	int ran;
};

void flag_cb_fn(struct callback_head *h)
{
	WRITE_ONCE(container_of(h, flag_cb, head)->ran, 1);
}

/* A reader that keeps running (ticks, maybe preemption) holds its callback back too. */
void callback_waits_for_running_reader(struct ktest *t)
{
	static flag_cb f;
	f = {};

	rcu_read_lock();
	call_rcu(&f.head, flag_cb_fn);
	u64 start = sched_clock();
	while (sched_clock() - start < 100 * MS)
		cpu_relax();
	KTEST_EXPECT_EQ(t, READ_ONCE(f.ran), 0);
	rcu_read_unlock();

	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(f.ran) != 0; }, 5000 * MS));
}

/* The scheduler flavour: a section with preemption disabled holds its callbacks back. */
void sched_callback_waits_for_preempt_disabled(struct ktest *t)
{
	static flag_cb f;
	f = {};

	rcu_read_lock_sched();
	call_rcu_sched(&f.head, flag_cb_fn);
	u64 start = sched_clock();
	while (sched_clock() - start < 50 * MS)
		cpu_relax();
	KTEST_EXPECT_EQ(t, READ_ONCE(f.ran), 0);
	rcu_read_unlock_sched();

	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(f.ran) != 0; }, 5000 * MS));
}

/* --- Update and free under readers on every CPU. --- */

constexpr unsigned long ALIVE = 0x600dcafe600dcafeUL;
constexpr unsigned long POISON = 0xdeadbeefdeadbeefUL;

struct stress_obj {
	unsigned long magic;
	unsigned long seq;
	struct callback_head head;
};

struct stress_state {
	struct stress_obj *gp;
	int stop;
	long bad_reads;
	long reads;
	long freed;
	long allocated;
	int readers_running;
};

constinit stress_state st{};

void stress_free(struct callback_head *h)
{
	auto *o = container_of(h, stress_obj, head);
	WRITE_ONCE(o->magic, POISON);
	AtomicRef(st.freed).add_fetch(1, MemoryOrder::Relaxed);
	kfree(o);
}

int stress_reader(void *arg)
{
	long bad = 0, reads = 0;

	AtomicRef(st.readers_running).add_fetch(1, MemoryOrder::SeqCst);
	while (!READ_ONCE(st.stop)) {
		rcu_read_lock();
		struct stress_obj *p = rcu_dereference(st.gp);
		if (p) {
			/* Look twice with a pause: a free in between would show the poison. */
			if (READ_ONCE(p->magic) != ALIVE)
				bad++;
			for (int i = 0; i < 50; i++)
				cpu_relax();
			if (READ_ONCE(p->magic) != ALIVE)
				bad++;
		}
		rcu_read_unlock();
		reads++;
		if ((reads & 255) == 0)
			schedule();
	}
	AtomicRef(st.bad_reads).add_fetch(bad, MemoryOrder::Relaxed);
	AtomicRef(st.reads).add_fetch(reads, MemoryOrder::Relaxed);
	return park_until_stopped();
}

void update_and_free_stress(struct ktest *t)
{
	struct task_struct *readers[8];
	int nr = 0;
	int cpu;

	st = {};
	for_each_online_cpu(cpu) {
		if (nr == 8)
			break;
		struct task_struct *r = kthread_create(stress_reader, nullptr, "rcu-kt-stress/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(r));
		kthread_bind(r, (unsigned int)cpu);
		wake_up_process(r);
		readers[nr++] = r;
	}
	KTEST_ASSERT(t, yield_until([nr] { return READ_ONCE(st.readers_running) == nr; }));

	u64 start = sched_clock();
	unsigned long seq = 0;
	while (sched_clock() - start < 3000 * MS) {
		auto *o = static_cast<stress_obj *>(kmalloc(sizeof(stress_obj), GFP_KERNEL));
		KTEST_ASSERT(t, o);
		o->magic = ALIVE;
		o->seq = ++seq;
		st.allocated++;
		struct stress_obj *old = st.gp;
		rcu_assign_pointer(st.gp, o);
		if (old)
			call_rcu(&old->head, stress_free);
		/* Keep the backlog bounded so memory stays small under a slow machine. */
		if (st.allocated - READ_ONCE(st.freed) > 2000)
			sleep_ms(2);
		else if ((seq & 15) == 0)
			schedule();
	}
	WRITE_ONCE(st.stop, 1);
	for (int i = 0; i < nr; i++)
		kthread_stop(readers[i]);

	struct stress_obj *last = st.gp;
	rcu_assign_pointer(st.gp, nullptr);
	if (last)
		call_rcu(&last->head, stress_free);
	rcu_barrier();

	KTEST_EXPECT_EQ(t, st.bad_reads, 0);
	KTEST_EXPECT(t, st.reads > 0);
	KTEST_EXPECT(t, st.allocated > 10);
	KTEST_EXPECT_EQ(t, st.freed, st.allocated);
}

/* --- rcu_barrier. --- */

constinit long barrier_count;

void barrier_cb(struct callback_head *h)
{
	AtomicRef(barrier_count).add_fetch(1, MemoryOrder::Relaxed);
}

struct queue_req {
	struct callback_head *heads;
	int n;
	bool sched;
};

/* Runs on the target CPU with interrupts off: only queues, allocates nothing. */
void queue_on_this_cpu(void *arg)
{
	auto *q = static_cast<queue_req *>(arg);
	for (int i = 0; i < q->n; i++) {
		if (q->sched)
			call_rcu_sched(&q->heads[i], barrier_cb);
		else
			call_rcu(&q->heads[i], barrier_cb);
	}
}

void barrier_waits_for_all_callbacks(struct ktest *t)
{
	static const struct {
		bool sched;
		int per_cpu;
	} cases[] = {
		{ false, 200 },
		{ true, 200 },
		{ false, 1 },
	};

	for (const auto &c : cases) {
		int cpu, cpus = 0;
		barrier_count = 0;
		for_each_online_cpu(cpu) {
			auto *heads = static_cast<struct callback_head *>(
				kcalloc((size_t)c.per_cpu, sizeof(struct callback_head), GFP_KERNEL));
			KTEST_ASSERT(t, heads);
			queue_req q = { heads, c.per_cpu, c.sched };
			KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, queue_on_this_cpu, &q, 1), 0);
			cpus++;
			if (c.sched)
				rcu_barrier_sched();
			else
				rcu_barrier();
			/* Every callback queued on this CPU so far has run: the array can go. */
			KTEST_EXPECT_EQ(t, READ_ONCE(barrier_count), (long)cpus * c.per_cpu);
			kfree(heads);
		}
	}
	/* Nothing queued: returns at once. */
	rcu_barrier();
}

/* --- synchronize_sched() with one processor online and another on its way up. --- */

struct incoming_reader {
	int victim;
	int spinning;
	int spun;
	int up_ret;
	int up_done;
};

constinit incoming_reader incoming;

/*
 * On the incoming processor, in its starting callbacks: interrupts off, so
 * a scheduler-flavour reader, before the processor is marked online.
 */
int incoming_reader_pre(struct kprobe *, struct pt_regs *)
{
	if ((int)raw_smp_processor_id() != READ_ONCE(incoming.victim) || READ_ONCE(incoming.spinning))
		return 0;
	WRITE_ONCE(incoming.spinning, 1);
	mdelay(300);
	smp_mb();
	WRITE_ONCE(incoming.spun, 1);
	return 0;
}

int incoming_up_thread(void *)
{
	WRITE_ONCE(incoming.up_ret, cpu_up((unsigned int)incoming.victim));
	smp_mb();
	WRITE_ONCE(incoming.up_done, 1);
	return park_until_stopped();
}

/*
 * With one processor online and a second one in its starting callbacks,
 * synchronize_sched() waits for that processor's reader: the processor runs
 * before it is online.
 */
void sync_sched_waits_for_incoming_cpu(struct ktest *t)
{
	int cpu, downed[8] = {}, ndowned = 0;
	const int keep = (int)raw_smp_processor_id();

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	for_each_online_cpu(cpu) {
		if (cpu == keep || ndowned == 8)
			continue;
		if (cpu_down((unsigned int)cpu) == 0)
			downed[ndowned++] = cpu;
	}
	bool alone = num_online_cpus() == 1 && ndowned > 0;
	if (alone) {
		incoming = {};
		incoming.victim = downed[0];
		struct kprobe kp = {};
		kp.symbol_name = "sched_cpu_starting";
		kp.pre_handler = incoming_reader_pre;
		KTEST_EXPECT_EQ(t, register_kprobe(&kp), 0);
		struct task_struct *up = kthread_run(incoming_up_thread, nullptr, "rcu-kt-up");
		KTEST_EXPECT(t, !IS_ERR(up));
		if (!IS_ERR(up)) {
			KTEST_EXPECT(t, yield_until([] { return READ_ONCE(incoming.spinning) != 0; }, 10000 * MS));
			if (READ_ONCE(incoming.spinning)) {
				synchronize_sched();
				KTEST_EXPECT_EQ(t, READ_ONCE(incoming.spun), 1);
			}
			KTEST_EXPECT(t, yield_until([] { return READ_ONCE(incoming.up_done) != 0; }, 20000 * MS));
			KTEST_EXPECT_EQ(t, incoming.up_ret, 0);
			kthread_stop(up);
		}
		unregister_kprobe(&kp);
	}
	for (int i = 0; i < ndowned; i++)
		if (!cpu_online(downed[i]))
			KTEST_EXPECT_EQ(t, cpu_up((unsigned int)downed[i]), 0);
	if (!alone)
		KTEST_SKIP(t, "could not take the other processors down");
}

/* --- The core thread's wake-up. --- */

struct late_work_probe {
	int ran;
	int on_core_thread;
	long state_after;
	int work_set;
	struct callback_head head;
};

/*
 * Runs on the core thread: stands where the thread stands once it found no
 * work and set itself to sleep, and asks for the thread there, as the tick
 * does when its interrupt lands in that gap.
 */
void late_work_cb(struct callback_head *h)
{
	auto *p = container_of(h, late_work_probe, head);
	unsigned long flags;

	preempt_disable();
	WRITE_ONCE(p->on_core_thread, this_cpu_read(rcu_cpu_kthread_task) == current);
	set_current_state(TASK_INTERRUPTIBLE);
	local_irq_save(flags);
	invoke_rcu_core();
	WRITE_ONCE(p->state_after, READ_ONCE(current->state));
	WRITE_ONCE(p->work_set, this_cpu_read(rcu_cpu_has_work));
	local_irq_restore(flags);
	__set_current_state(TASK_RUNNING);
	preempt_enable();
	smp_mb();
	WRITE_ONCE(p->ran, 1);
}

/* Work asked for between the thread's last look and its sleep wakes it: it does not sleep on it. */
void core_thread_woken_in_sleep_gap(struct ktest *t)
{
	static late_work_probe p;

	p = {};
	call_rcu(&p.head, late_work_cb);
	KTEST_ASSERT(t, yield_until([] { return READ_ONCE(p.ran) != 0; }, 5000 * MS));
	KTEST_EXPECT(t, p.on_core_thread);
	KTEST_EXPECT(t, p.work_set);
	KTEST_EXPECT_EQ(t, p.state_after, (long)TASK_RUNNING);
	rcu_barrier();
}

/* --- Boosting of a reader that holds up a grace period. --- */

struct boost_state {
	int in_reader;
	int release;
	struct task_struct *reader;
};

int boost_reader(void *arg)
{
	auto *b = static_cast<boost_state *>(arg);

	rcu_read_lock();
	WRITE_ONCE(b->in_reader, 1);
	while (!READ_ONCE(b->release))
		sleep_ms(5);
	rcu_read_unlock();
	return park_until_stopped();
}

void blocked_reader_is_boosted(struct ktest *t)
{
	static boost_state b;
	static flag_cb f;
	b = {};
	f = {};

	b.reader = kthread_run(boost_reader, &b, "rcu-kt-boost");
	KTEST_ASSERT(t, !IS_ERR(b.reader));
	KTEST_ASSERT(t, yield_until([] { return READ_ONCE(b.in_reader) != 0; }));
	const int normal_prio = b.reader->prio;
	const int boosted_prio = MAX_RT_PRIO - 1 - kthread_prio;

	call_rcu(&f.head, flag_cb_fn);
	/* Boosting starts 500 ms after the grace period the reader holds up began. */
	bool boosted = yield_until([] { return READ_ONCE(b.reader->prio) != b.reader->normal_prio; },
				   5000 * MS);
	long since_gp_start = (long)(jiffies - READ_ONCE(rcu_preempt_state.gp_start));
	KTEST_EXPECT(t, boosted);
	KTEST_EXPECT_EQ(t, READ_ONCE(b.reader->prio), boosted_prio);
	KTEST_EXPECT(t, since_gp_start >= RCU_BOOST_DELAY_JIFFIES);
	KTEST_EXPECT_EQ(t, READ_ONCE(f.ran), 0);

	WRITE_ONCE(b.release, 1);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(f.ran) != 0; }, 5000 * MS));
	/* The reader's own priority comes back as it leaves its section (just after its report). */
	static int normal;
	normal = normal_prio;
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(b.reader->prio) == normal; }, 5000 * MS));
	KTEST_EXPECT_EQ(t, READ_ONCE(b.reader->prio), normal_prio);
	kthread_stop(b.reader);
}

/* --- Idle tracking. --- */

/*
 * The nesting rules on this CPU, with interrupts off so nothing else enters:
 * each step, then whether the counter is odd (RCU watching) and the nesting.
 */
void idle_irq_nmi_nesting(struct ktest *t)
{
	enum op { IDLE_ENTER, IDLE_EXIT, IRQ_ENTER, IRQ_EXIT, NMI_ENTER, NMI_EXIT };
	static const struct {
		op what;
		bool watching;
		long long nesting;
		int nmi_nesting;
	} steps[] = {
		{ IDLE_ENTER, false, 0, 0 },
		{ IRQ_ENTER, true, 1, 0 },             /* an interrupt from idle is watched */
		{ IRQ_ENTER, true, 2, 0 },             /* a nested one changes nothing else */
		{ IRQ_EXIT, true, 1, 0 },
		{ IRQ_EXIT, false, 0, 0 },             /* back to idle */
		{ NMI_ENTER, true, 0, 1 },             /* an NMI from idle makes the counter odd */
		{ NMI_EXIT, false, 0, 0 },
		{ IDLE_EXIT, true, DYNTICK_TASK_EXIT_IDLE, 0 },
		{ NMI_ENTER, true, DYNTICK_TASK_EXIT_IDLE, 2 }, /* not idle: only the NMI nesting moves */
		{ NMI_EXIT, true, DYNTICK_TASK_EXIT_IDLE, 0 },
	};
	unsigned long flags;
	int step = 0;
	long long nest[sizeof(steps) / sizeof(steps[0])];
	int nmi[sizeof(steps) / sizeof(steps[0])];
	bool watch[sizeof(steps) / sizeof(steps[0])];
	int cnt_before = 0, cnt_after = 0;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	cnt_before = atomic_read(&rdtp->dynticks);
	for (const auto &s : steps) {
		switch (s.what) {
		case IDLE_ENTER: rcu_idle_enter(); break;
		case IDLE_EXIT: rcu_idle_exit(); break;
		case IRQ_ENTER: rcu_irq_enter(); break;
		case IRQ_EXIT: rcu_irq_exit(); break;
		case NMI_ENTER: rcu_nmi_enter(); break;
		case NMI_EXIT: rcu_nmi_exit(); break;
		}
		watch[step] = rcu_is_watching();
		nest[step] = rdtp->dynticks_nesting;
		nmi[step] = rdtp->dynticks_nmi_nesting;
		step++;
	}
	cnt_after = atomic_read(&rdtp->dynticks);
	local_irq_restore(flags);

	for (int i = 0; i < step; i++) {
		KTEST_EXPECT_EQ(t, watch[i], steps[i].watching);
		KTEST_EXPECT_EQ(t, nest[i], steps[i].nesting);
		KTEST_EXPECT_EQ(t, nmi[i], steps[i].nmi_nesting);
	}
	/* Six transitions through idle and back: the counter moved by six. */
	KTEST_EXPECT_EQ(t, cnt_after - cnt_before, 6);
}

/* Grace periods complete while the other CPUs sit idle, and idle CPUs show an even counter. */
void idle_cpus_do_not_hold_up(struct ktest *t)
{
	static flag_cb f;
	int cpu, idle_seen = 0, others = 0;

	f = {};
	for_each_online_cpu(cpu) {
		if (cpu == (int)raw_smp_processor_id())
			continue;
		others++;
		/* An idle CPU spends nearly all its time in the extended quiescent state. */
		for (int i = 0; i < 200; i++) {
			if (!(atomic_read(&per_cpu(rcu_dynticks, cpu).dynticks) & 1)) {
				idle_seen++;
				break;
			}
			sleep_ms(1);
		}
	}
	KTEST_EXPECT_EQ(t, idle_seen, others);

	u64 start = sched_clock();
	call_rcu(&f.head, flag_cb_fn);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(f.ran) != 0; }, 2000 * MS));
	u64 took = sched_clock() - start;
	KTEST_EXPECT(t, took < 2000 * MS);
}

/* A queue that grows past qhimark with no grace period running asks for one at once. */
void long_queue_requests_grace_period(struct ktest *t)
{
	constexpr int CHUNK = 4000;
	constexpr int CHUNKS = 4;
	struct callback_head *chunks[CHUNKS] = {};
	bool requested = false, reached = false, judged = false;

	for (auto &c : chunks) {
		c = static_cast<struct callback_head *>(kcalloc(CHUNK, sizeof(struct callback_head), GFP_KERNEL));
		if (!c)
			goto out;
	}
	KTEST_ASSERT(t, (long)CHUNK * CHUNKS > qhimark + 1);
	rcu_barrier();
	/* Wait for a quiet moment: no grace period running or asked for. */
	KTEST_EXPECT(t, yield_until([] {
		return !rcu_gp_in_progress(&rcu_preempt_state) &&
		       !(READ_ONCE(rcu_preempt_state.gp_flags) & RCU_GP_FLAG_INIT);
	}, 5000 * MS));

	/* Preemption off: this CPU's core thread cannot run, only the queue's own check can ask. */
	preempt_disable();
	{
		struct rcu_data *rdp = this_cpu_ptr(&rcu_preempt_data);
		long limit = rdp->qlen_last_fqs_check + qhimark;
		unsigned long gpnum = READ_ONCE(rcu_preempt_state.gpnum);
		bool quiet = !rcu_gp_in_progress(&rcu_preempt_state) &&
			     !(READ_ONCE(rcu_preempt_state.gp_flags) & RCU_GP_FLAG_INIT);
		for (int n = 0; n < CHUNK * CHUNKS && quiet; n++) {
			call_rcu(&chunks[n / CHUNK][n % CHUNK], barrier_cb);
			if (READ_ONCE(rdp->qlen) > limit) {
				reached = true;
				break;
			}
			/* Nothing may be asked for before the queue passes the mark. */
			if ((READ_ONCE(rcu_preempt_state.gp_flags) & RCU_GP_FLAG_INIT) ||
			    READ_ONCE(rcu_preempt_state.gpnum) != gpnum)
				quiet = false;
		}
		requested = (READ_ONCE(rcu_preempt_state.gp_flags) & RCU_GP_FLAG_INIT) ||
			    READ_ONCE(rcu_preempt_state.gpnum) != gpnum;
		judged = quiet;
	}
	preempt_enable();
	if (!judged) {
		rcu_barrier();
		for (auto *c : chunks)
			kfree(c);
		KTEST_SKIP(t, "another request for a grace period came first");
	}
	KTEST_EXPECT(t, reached);
	KTEST_EXPECT(t, requested);
	rcu_barrier();
out:
	for (auto *c : chunks)
		kfree(c);
}

/* Every online CPU is in its leaf for both flavours and has been set up. */
void online_cpus_take_part(struct ktest *t)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct rcu_data *rdps[] = { &per_cpu(rcu_preempt_data, cpu), &per_cpu(rcu_sched_data, cpu) };
		for (struct rcu_data *rdp : rdps) {
			KTEST_EXPECT(t, rdp->beenonline);
			KTEST_EXPECT(t, rdp->mynode != nullptr);
			if (!rdp->mynode)
				continue;
			KTEST_EXPECT(t, cpu >= rdp->mynode->grplo && cpu <= rdp->mynode->grphi);
			KTEST_EXPECT(t, (rcu_rnp_online_cpus(rdp->mynode) & rdp->grpmask) != 0);
			KTEST_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] != nullptr);
		}
	}
	KTEST_EXPECT_EQ(t, rcu_preempt_state.ncpus >= (int)num_online_cpus(), 1);
}

/*
 * A CPU that goes down with callbacks queued hands them to the CPU that ran
 * its tear-down, and grace periods go on without it.
 */
void dead_cpu_callbacks_are_adopted(struct ktest *t)
{
	const int victim = ktest_threads::other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs a second processor");

	constexpr int N = 50;
	auto *heads = static_cast<struct callback_head *>(kcalloc(N, sizeof(struct callback_head), GFP_KERNEL));
	KTEST_ASSERT(t, heads);
	barrier_count = 0;
	queue_req q = { heads, N, false };
	KTEST_ASSERT(t, smp_call_function_single(victim, queue_on_this_cpu, &q, 1) == 0);

	int ret = cpu_down((unsigned int)victim);
	if (ret == -EBUSY || ret == -EPERM || ret == -ENOSYS) {
		rcu_barrier();
		kfree(heads);
		KTEST_SKIP(t, "processor cannot go offline here");
	}
	KTEST_EXPECT_EQ(t, ret, 0);
	struct rcu_data *rdp = &per_cpu(rcu_preempt_data, victim);
	KTEST_EXPECT_EQ(t, READ_ONCE(rdp->qlen), 0);
	KTEST_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] == nullptr);

	/* Grace periods end without the dead CPU; its callbacks run elsewhere. */
	static flag_cb f;
	f = {};
	call_rcu(&f.head, flag_cb_fn);
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(f.ran) != 0; }, 5000 * MS));
	rcu_barrier();
	KTEST_EXPECT_EQ(t, READ_ONCE(barrier_count), N);
	kfree(heads);

	KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	KTEST_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] != nullptr);
	KTEST_EXPECT(t, (rcu_rnp_online_cpus(rdp->mynode) & rdp->grpmask) != 0);
}

/*
 * The scheduler's note on every context switch: with the "rcu_utilization"
 * event on, each switch of a task is bracketed by "Start context switch" and
 * "End context switch", also when the switch owes RCU nothing else; with it
 * off, nothing fires.
 */
struct switch_note_log {
	struct task_struct *task;
	int n;
	int order_bad;
	int starts;
	int ends;
	int last; /* 1 after a start, 2 after an end */
};
switch_note_log note_log;

void switch_note_probe(void *data, const char *s)
{
	auto *l = static_cast<switch_note_log *>(data);

	if (current != READ_ONCE(l->task))
		return;
	int what = !strcmp(s, "Start context switch") ? 1 : !strcmp(s, "End context switch") ? 2 : 0;
	if (!what)
		return;
	/* Each start follows an end (or nothing), each end follows a start. */
	if ((what == 1 && l->last == 1) || (what == 2 && l->last != 1))
		WRITE_ONCE(l->order_bad, l->order_bad + 1);
	l->last = what;
	WRITE_ONCE(l->n, l->n + 1);
	if (what == 1)
		WRITE_ONCE(l->starts, l->starts + 1);
	else
		WRITE_ONCE(l->ends, l->ends + 1);
}

void context_switch_note(struct ktest *t)
{
	note_log = {};
	note_log.task = current;
	KTEST_ASSERT(t, register_trace_rcu_utilization(switch_note_probe, &note_log) == 0);
	for (int i = 0; i < 3; i++)
		sleep_ms(1);
	KTEST_EXPECT_EQ(t, unregister_trace_rcu_utilization(switch_note_probe, &note_log), 0);
	synchronize_sched();
	KTEST_EXPECT(t, READ_ONCE(note_log.starts) >= 3);
	KTEST_EXPECT_EQ(t, READ_ONCE(note_log.starts), READ_ONCE(note_log.ends));
	KTEST_EXPECT_EQ(t, READ_ONCE(note_log.order_bad), 0);

	int seen = READ_ONCE(note_log.n);
	sleep_ms(1);
	KTEST_EXPECT_EQ(t, READ_ONCE(note_log.n), seen);
}

} // namespace

KTEST_SUITE(rcu,
	    KTEST_CASE(callback_waits_for_blocked_reader),
	    KTEST_CASE(callback_waits_for_running_reader), KTEST_CASE(special_unlock_keeps_registers),
	    KTEST_CASE(sched_callback_waits_for_preempt_disabled),
	    KTEST_CASE(update_and_free_stress),
	    KTEST_CASE(barrier_waits_for_all_callbacks),
	    KTEST_CASE(core_thread_woken_in_sleep_gap),
	    KTEST_CASE(long_queue_requests_grace_period),
	    KTEST_CASE(blocked_reader_is_boosted),
	    KTEST_CASE(idle_irq_nmi_nesting),
	    KTEST_CASE(idle_cpus_do_not_hold_up),
	    KTEST_CASE(online_cpus_take_part),
	    KTEST_CASE(dead_cpu_callbacks_are_adopted),
	    KTEST_CASE(sync_sched_waits_for_incoming_cpu),
	    KTEST_CASE(context_switch_note));

/* --- Benchmark: callbacks queued and invoked per second. --- */

namespace {

constinit long bench_done;

void bench_cb(struct callback_head *h)
{
	bench_done++;
}

void bench_call_rcu(const struct kbench *b)
{
	constexpr int CHUNK = 4000;
	constexpr int CHUNKS = 25;
	struct callback_head *chunks[CHUNKS] = {};

	for (auto &c : chunks) {
		c = static_cast<struct callback_head *>(kcalloc(CHUNK, sizeof(struct callback_head), GFP_KERNEL));
		if (!c)
			goto out;
	}
	{
		bench_done = 0;
		u64 start = kbench_clock_ns();
		for (auto *c : chunks)
			for (int i = 0; i < CHUNK; i++)
				call_rcu(&c[i], bench_cb);
		rcu_barrier();
		u64 ns = kbench_clock_ns() - start;
		if (ns == 0)
			ns = 1;
		kbench_report(b, "callbacks/s", (u64)bench_done * 1000000000ULL / ns);
	}
out:
	for (auto *c : chunks)
		kfree(c);
}

} // namespace

KBENCH(rcu_call_rcu, bench_call_rcu);
