/*
 * Task switching, kernel threads and the idle loop in the running kernel:
 * two threads that hand the processor to each other thousands of times
 * each find their callee-saved registers, their stack and their FS base as
 * they left them; a thread that ends is freed after its last switch; a
 * sleeping thread can be stopped; with nothing to run the processor idles
 * (halted or polling, as "idle=" chose) until an interrupt wakes a task.
 */
#include <varno/ktest.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <varno/completion.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/notifier.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/sched/clock.h>
#include <varno/trace_events_power.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <asm/special_insns.h>
#include <asm/thread_struct.h>
#include <varno/uaccess.h>
#include <varno/delay.h>
#include <asm/processor.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/desc.h>
#include <asm/tls.h>
#include "ktest_threads.h"

namespace {

constexpr unsigned long FS_BASE_OF_FIRST = 0x00007f1234560000UL;
constexpr int ROUNDS = 2000;
constexpr u64 WAIT_NS = 5ULL * 1000 * 1000 * 1000;

/* Two threads taking turns: each runs only while turn names it. */
struct pingpong {
	struct task_struct *thread[2];
	volatile int turn;
	int rounds[2];
	int reg_errors[2];
	int stack_errors[2];
	int fs_errors[2];
	struct completion done[2];
};

struct pingpong_arg {
	struct pingpong *pp;
	int me;
};

}  // namespace

/*
 * Hands the processor to the other thread and sleeps until it hands it
 * back. Called from the register test's inline assembly: an ordinary C
 * call, so only the callee-saved registers must survive it.
 */
extern "C" void sched_switch_ktest_pass_turn(struct pingpong_arg *a);
extern "C" void sched_switch_ktest_pass_turn(struct pingpong_arg *a)
{
	struct pingpong *pp = a->pp;
	int other = 1 - a->me;

	WRITE_ONCE(pp->turn, other);
	wake_up_process(pp->thread[other]);
	ktest_threads::wait_for_turn(&pp->turn, a->me);
}

/* Loads a pattern into rbx and r12-r15, passes the turn, and counts the registers that changed. */
static int pass_turn_keeping_registers(struct pingpong_arg *a, unsigned long pattern)
{
	register unsigned long rbx asm("rbx") = pattern;
	register unsigned long r12 asm("r12") = pattern + 1;
	register unsigned long r13 asm("r13") = pattern + 2;
	register unsigned long r14 asm("r14") = pattern + 3;
	register unsigned long r15 asm("r15") = pattern + 4;

	asm volatile("call sched_switch_ktest_pass_turn"
		     : "+r"(rbx), "+r"(r12), "+r"(r13), "+r"(r14), "+r"(r15), "+D"(a)
		     :
		     : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");

	return (rbx != pattern) + (r12 != pattern + 1) + (r13 != pattern + 2) + (r14 != pattern + 3) +
	       (r15 != pattern + 4);
}

static int pingpong_thread(void *data)
{
	struct pingpong_arg *a = static_cast<struct pingpong_arg *>(data);
	struct pingpong *pp = a->pp;
	int me = a->me;
	unsigned long stack_words[32];
	unsigned long fsbase = me == 0 ? FS_BASE_OF_FIRST : 0;

	if (me == 0)
		do_arch_prctl(current, ARCH_SET_FS, fsbase);
	for (int i = 0; i < 32; i++)
		stack_words[i] = ((unsigned long)me << 32) | (unsigned long)i;

	/* The second thread starts by waiting for its first turn. */
	if (me == 1) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (READ_ONCE(pp->turn) == me)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
	}

	for (int round = 0; round < ROUNDS; round++) {
		unsigned long pattern = 0x5a5a000000000000UL | ((unsigned long)me << 40) | ((unsigned long)round << 8);

		pp->reg_errors[me] += pass_turn_keeping_registers(a, pattern);
		for (int i = 0; i < 32; i++)
			if (stack_words[i] != (((unsigned long)me << 32) | (unsigned long)i))
				pp->stack_errors[me]++;
		if (native_read_msr(0xc0000100) != fsbase)
			pp->fs_errors[me]++;
		pp->rounds[me]++;
	}

	/* The first to finish lets the other finish its last round; the other may be gone by then. */
	if (pp->rounds[1 - me] < ROUNDS) {
		WRITE_ONCE(pp->turn, 1 - me);
		wake_up_process(pp->thread[1 - me]);
	}
	complete(&pp->done[me]);
	return 0;
}

/* Gives the processor away until the task has made its final switch. */
static bool wait_until_dead(struct task_struct *p)
{
	return ktest_threads::yield_until(
		[&] { return READ_ONCE(p->state) == TASK_DEAD && !READ_ONCE(p->on_cpu); }, WAIT_NS);
}

static void two_threads_keep_their_registers(struct ktest *t)
{
	static struct pingpong pp;
	static struct pingpong_arg args[2];

	memset(&pp, 0, sizeof(pp));
	for (int i = 0; i < 2; i++) {
		args[i] = { &pp, i };
		init_completion(&pp.done[i]);
	}
	pp.turn = 0;
	for (int i = 0; i < 2; i++) {
		pp.thread[i] = kthread_create(pingpong_thread, &args[i], "ktest-pp/%d", i);
		KTEST_ASSERT(t, !IS_ERR(pp.thread[i]));
		get_task_struct(pp.thread[i]);
		KTEST_EXPECT_EQ(t, pp.thread[i]->comm[8], '/');
	}
	u64 switches_before = nr_context_switches();
	wake_up_process(pp.thread[1]);
	wake_up_process(pp.thread[0]);
	wait_for_completion(&pp.done[0]);
	wait_for_completion(&pp.done[1]);

	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, pp.rounds[i], ROUNDS);
		KTEST_EXPECT_EQ(t, pp.reg_errors[i], 0);
		KTEST_EXPECT_EQ(t, pp.stack_errors[i], 0);
		KTEST_EXPECT_EQ(t, pp.fs_errors[i], 0);
	}
	KTEST_EXPECT(t, nr_context_switches() - switches_before >= 2ULL * ROUNDS);
	/* The FS base set by the first thread stays with it. */
	KTEST_EXPECT_EQ(t, native_read_msr(0xc0000100), 0UL);

	/* Both gone before the next case counts threads. */
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT(t, wait_until_dead(pp.thread[i]));
		put_task_struct(pp.thread[i]);
	}
	synchronize_rcu();
}

static int return_at_once(void *data)
{
	*static_cast<int *>(data) += 1;
	return 7;
}

static void ended_thread_is_freed(struct ktest *t)
{
	static int runs;

	/* Threads that ended before this case are freed first (tasks are freed from RCU callbacks). */
	rcu_barrier();
	int threads_before = READ_ONCE(nr_threads);
	runs = 0;
	struct task_struct *p = kthread_create(return_at_once, &runs, "ktest-ret");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_EQ(t, READ_ONCE(nr_threads), threads_before + 1);
	get_task_struct(p);
	wake_up_process(p);
	KTEST_ASSERT(t, wait_until_dead(p));
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_EQ(t, p->exit_code, 7);
	/*
	 * Only our reference is left: the scheduler dropped its own after the
	 * last switch, the release its own after an RCU grace period.
	 */
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&p->usage), 1);
	/*
	 * It was released (unhashed and uncounted). The global thread count
	 * cannot show it: a worker pool may start a thread meanwhile.
	 */
	KTEST_EXPECT(t, !pid_alive(p));
	put_task_struct(p);
}

static int sleep_until_stopped(void *data)
{
	*static_cast<int *>(data) += 1;
	ktest_threads::park_until_stopped();
	return 42;
}

static void stop_of_a_thread(struct ktest *t)
{
	static const struct {
		const char *name;
		bool woken;      /* woken before the stop: it runs and sleeps in its loop */
		int runs;        /* times the thread function ran */
		int exit_code;
	} cases[] = {
		{ "sleeping in its loop", true, 1, 42 },
		{ "never woken", false, 0, -EINTR },
	};

	for (const auto &c : cases) {
		static int runs;

		runs = 0;
		struct task_struct *p = kthread_create(sleep_until_stopped, &runs, "ktest-stop");
		KTEST_ASSERT(t, !IS_ERR(p));
		pid_t pid = p->pid;
		if (c.woken) {
			wake_up_process(p);
			ktest_threads::yield_until([&] { return !READ_ONCE(p->on_rq) && READ_ONCE(runs) != 0; },
						   WAIT_NS);
			KTEST_EXPECT_EQ(t, READ_ONCE(p->state), (long)TASK_INTERRUPTIBLE);
		}
		int ret = kthread_stop(p);
		if (ret != c.exit_code || runs != c.runs)
			ktest_fail(t, __FILE__, __LINE__, "%s: exit %d (want %d), ran %d times (want %d)",
				   c.name, ret, c.exit_code, runs, c.runs);
		/*
		 * The stopped thread is reaped: its id names no task any more
		 * (the count of all threads would also see threads others start).
		 */
		auto gone = [pid] {
			rcu_read_lock();
			bool none = find_task_by_pid_ns(pid, &init_pid_ns) == nullptr;
			rcu_read_unlock();
			return none;
		};
		u64 start = local_clock();
		while (!gone() && local_clock() - start < WAIT_NS) {
			schedule();
			synchronize_rcu();
		}
		KTEST_CASE_EQ(t, c.name, gone(), true);
	}
}

static void bound_thread_stays_on_its_processor(struct ktest *t)
{
	static int runs;
	unsigned int cpu = (unsigned int)smp_processor_id();

	runs = 0;
	struct task_struct *p = kthread_create(sleep_until_stopped, &runs, "ktest-bound");
	KTEST_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, cpu);
	KTEST_EXPECT_EQ(t, p->nr_cpus_allowed, 1);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &p->cpus_allowed));
	KTEST_EXPECT(t, p->flags & PF_NO_SETAFFINITY);
	wake_up_process(p);
	ktest_threads::yield_until([&] { return READ_ONCE(runs) != 0; }, WAIT_NS);
	KTEST_EXPECT_EQ(t, task_cpu(p), cpu);
	KTEST_EXPECT_EQ(t, kthread_stop(p), 42);
	KTEST_EXPECT_EQ(t, runs, 1);
}

namespace {

/* What a thread that forbade user TSC reads saw, and what its neighbour saw. */
struct tsc_probe {
	struct completion set;    /* the thread has changed its mode and limit */
	struct completion go;     /* it may go on */
	int set_ret;
	bool tsd_after_set;
	bool tsd_after_return;    /* back from a switch through the test thread */
	bool kernel_limit_after_return;
	int get_ret;
	unsigned int got_mode;
	int bad_mode_ret;
	bool tsd_after_enable;
};

}  // namespace

static bool cr4_tsd(void)
{
	return __read_cr4() & X86_CR4_TSD;
}

static int tsc_thread(void *data)
{
	struct tsc_probe *c = static_cast<struct tsc_probe *>(data);

	c->set_ret = set_tsc_mode(PR_TSC_SIGSEGV);
	c->tsd_after_set = cr4_tsd();
	set_fs(KERNEL_DS);
	complete(&c->set);
	wait_for_completion(&c->go);

	c->tsd_after_return = cr4_tsd();
	c->kernel_limit_after_return = segment_eq(get_fs(), KERNEL_DS);
	c->get_ret = get_tsc_mode((unsigned long)&c->got_mode);
	set_fs(USER_DS);
	c->bad_mode_ret = set_tsc_mode(3);
	set_tsc_mode(PR_TSC_ENABLE);
	c->tsd_after_enable = cr4_tsd();
	return ktest_threads::park_until_stopped();
}

/*
 * The time-stamp counter mode and the user-access limit are per task: they
 * follow the thread across switches and do not leak to the task switched to.
 */
static void tsc_mode_and_limit_follow_the_task(struct ktest *t)
{
	static struct tsc_probe c;

	c = {};
	init_completion(&c.set);
	init_completion(&c.go);
	KTEST_ASSERT(t, !cr4_tsd());
	struct task_struct *p = kthread_run(tsc_thread, &c, "ktest-tsc");
	KTEST_ASSERT(t, !IS_ERR(p));
	wait_for_completion(&c.set);
	/* Switched back to us: our TSD is clear and our limit is our own. */
	KTEST_EXPECT(t, !cr4_tsd());
	KTEST_EXPECT(t, segment_eq(get_fs(), USER_DS));
	complete(&c.go);
	KTEST_EXPECT_EQ(t, kthread_stop(p), 0);

	KTEST_EXPECT_EQ(t, c.set_ret, 0);
	KTEST_EXPECT(t, c.tsd_after_set);
	KTEST_EXPECT(t, c.tsd_after_return);
	KTEST_EXPECT(t, c.kernel_limit_after_return);
	KTEST_EXPECT_EQ(t, c.get_ret, 0);
	KTEST_EXPECT_EQ(t, c.got_mode, (unsigned int)PR_TSC_SIGSEGV);
	KTEST_EXPECT_EQ(t, c.bad_mode_ret, -EINVAL);
	KTEST_EXPECT(t, !c.tsd_after_enable);
	KTEST_EXPECT(t, !cr4_tsd());
}

namespace {

constexpr unsigned long OLD_PROGRAM_FS_BASE = 0x00007f5500001000UL;
constexpr unsigned long OLD_PROGRAM_GS_BASE = 0x00007f5500002000UL;

/* What a thread saw of its FS and GS bases once a new program's frame was set up. */
struct exec_bases {
	unsigned long saved_fs, saved_gs;   /* the thread state right after */
	unsigned long fs_after, gs_after;   /* the base registers after switches away and back */
	long set_fs_ret, set_gs_ret;
	u64 tls_before, tls_after;          /* this processor's first TLS descriptor around exec's reset */
	bool done;
};

int exec_bases_thread(void *data)
{
	auto *e = static_cast<struct exec_bases *>(data);

	/* The old program's bases, as arch_prctl sets them. */
	e->set_fs_ret = do_arch_prctl(current, ARCH_SET_FS, OLD_PROGRAM_FS_BASE);
	e->set_gs_ret = do_arch_prctl(current, ARCH_SET_GS, OLD_PROGRAM_GS_BASE);
	/* Exec's register frame; the thread never returns to it (it ends through kthread_stop). */
	start_thread(current_pt_regs(), 0x400000UL, 0x7ffffff000UL);
	e->saved_fs = current->thread.fsbase;
	e->saved_gs = current->thread.gsbase;
	for (int i = 0; i < 3; i++)
		schedule_timeout_uninterruptible(1);
	e->fs_after = native_read_msr(MSR_FS_BASE);
	e->gs_after = native_read_msr(MSR_KERNEL_GS_BASE);

	/* A TLS slot of the old program, then exec's reset of the thread state. */
	struct user_desc info = {};
	info.entry_number = GDT_ENTRY_TLS_MIN;
	info.base_addr = 0x12345000;
	info.limit = 0xfffff;
	info.seg_32bit = 1;
	info.limit_in_pages = 1;
	set_tls_desc(current, GDT_ENTRY_TLS_MIN, &info, 1);
	preempt_disable();
	e->tls_before = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_TLS_MIN].raw;
	preempt_enable();
	flush_thread();
	preempt_disable();
	e->tls_after = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_TLS_MIN].raw;
	preempt_enable();
	ktest_threads::set_done(e->done);
	return ktest_threads::park_until_stopped();
}

}  // namespace

/*
 * A new program starts with null FS and GS selectors and base 0, and keeps
 * base 0 across switches: the old program's bases are not written back.
 * Its TLS slots are empty in the processor's descriptor table at once, not
 * only after the next switch.
 */
static void exec_drops_the_old_programs_bases(struct ktest *t)
{
	static struct exec_bases e;

	e = {};
	e.saved_fs = e.saved_gs = e.fs_after = e.gs_after = ~0UL;
	struct task_struct *p = kthread_run(exec_bases_thread, &e, "ktest-exec-bases");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(e.done); }, WAIT_NS));
	kthread_stop(p);

	KTEST_EXPECT_EQ(t, e.set_fs_ret, 0L);
	KTEST_EXPECT_EQ(t, e.set_gs_ret, 0L);
	KTEST_EXPECT_EQ(t, e.saved_fs, 0UL);
	KTEST_EXPECT_EQ(t, e.saved_gs, 0UL);
	KTEST_EXPECT_EQ(t, e.fs_after, 0UL);
	KTEST_EXPECT_EQ(t, e.gs_after, 0UL);
	KTEST_EXPECT(t, e.tls_before != 0);
	KTEST_EXPECT_EQ(t, e.tls_after, (u64)0);
}

namespace {

struct idle_watch {
	struct notifier_block nb;
	int cpu;                     /* the chain is global: only this processor's events count */
	int entered;
	int left;
	struct task_struct *sleeper; /* woken by the interrupt */
	bool armed;                  /* the timer is set for it */
	volatile bool fired;
};

idle_watch watch;

}  // namespace

/*
 * Channel 0 in mode 0: after the control word it stays silent; loading the
 * count starts it, and it interrupts once at terminal count (1.193 MHz).
 */
static void pit_stop(void)
{
	outb(0x30, 0x43);
}

static void pit_one_shot(u16 count)
{
	outb((u8)(count & 0xff), 0x40);
	outb((u8)(count >> 8), 0x40);
}

static int count_idle_events(struct notifier_block *nb, unsigned long event, void *data)
{
	/* Other processors enter and leave idle through the same chain meanwhile. */
	if (smp_processor_id() != watch.cpu)
		return 0;
	if (event == IDLE_START) {
		/*
		 * Armed from inside the idle window, so the interrupt can only
		 * come once the processor is idle (interrupts are still off).
		 */
		if (watch.sleeper && !watch.armed) {
			watch.armed = true;
			pit_one_shot(1193); /* 1 ms */
		}
		watch.entered++;
	} else if (event == IDLE_END) {
		watch.left++;
	}
	return 0; /* continue the chain */
}

static irqreturn_t pit_fired(int irq, void *dev)
{
	/* An edge latched while the line was masked, before the timer was set. */
	if (!watch.armed)
		return IRQ_HANDLED;
	watch.fired = true;
	wake_up_process(watch.sleeper);
	return IRQ_HANDLED;
}

static void idle_waits_for_an_interrupt(struct ktest *t)
{
	static int cookie;

	if (irq_has_action(0))
		KTEST_SKIP(t, "interrupt 0 has a handler");

	watch = {};
	watch.nb.notifier_call = count_idle_events;
	watch.cpu = smp_processor_id();
	watch.sleeper = current;
	pit_stop();
	KTEST_ASSERT(t, request_irq(0, pit_fired, IRQ_REQ_NO_THREAD, "ktest-idle", &cookie) == 0);
	idle_notifier_register(&watch.nb);

	/* Nothing else is runnable: this processor idles until the timer's interrupt. */
	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!READ_ONCE(watch.fired)) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);

	free_irq(0, &cookie);
	outb(0x36, 0x43); /* back to the firmware's square wave */
	outb(0, 0x40);
	outb(0, 0x40);
	idle_notifier_unregister(&watch.nb);

	KTEST_EXPECT(t, watch.armed && watch.fired);
	KTEST_EXPECT(t, watch.entered >= 1);
	/* Each idle window is left exactly once, by the interrupt or by the loop. */
	KTEST_EXPECT_EQ(t, watch.left, watch.entered);
	if (boot_option_idle_override == IDLE_POLL)
		KTEST_EXPECT(t, cpu_idle_force_poll > 0);
	else
		KTEST_EXPECT(t, x86_idle != nullptr);
	if (boot_option_idle_override == IDLE_HALT)
		KTEST_EXPECT(t, x86_idle == default_idle);
}

/* cpu_idle events recorded on one processor by one task. */
struct mwait_events {
	struct task_struct *task;
	unsigned int cpu;
	unsigned long seen;
};

static void count_mwait_events(void *data, unsigned int state, unsigned int cpu_id)
{
	auto *e = static_cast<struct mwait_events *>(data);

	if (cpu_id == e->cpu && current == e->task)
		__atomic_add_fetch(&e->seen, 1, __ATOMIC_RELAXED);
}

/*
 * With a reschedule asked for, the MWAIT routine neither arms the monitor
 * nor waits (so it runs on any processor): it records no idle event and
 * returns with interrupts enabled and the polling flag cleared.
 */
static void mwait_idle_with_a_reschedule_asked_for_does_not_wait(struct ktest *t)
{
	struct mwait_events e = {};

	KTEST_ASSERT(t, register_trace_cpu_idle(count_mwait_events, &e) == 0);
	preempt_disable();
	e.task = current;
	e.cpu = smp_processor_id();
	set_tsk_need_resched(current);
	local_irq_disable();
	mwait_idle();
	bool irqs_on = !irqs_disabled();
	bool polling = test_thread_flag(TIF_POLLING_NRFLAG);
	local_irq_enable();
	preempt_enable();
	unregister_trace_cpu_idle(count_mwait_events, &e);
	/* Probes run with preemption off: after a grace period none is left in this one. */
	synchronize_sched();

	KTEST_EXPECT(t, irqs_on);
	KTEST_EXPECT(t, !polling);
	KTEST_EXPECT_EQ(t, e.seen, 0UL);
}

static void idle_text_range(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long addr;
		bool in_idle;
	} cases[] = {
		{ "default_idle", (unsigned long)default_idle, true },
		{ "mwait_idle", (unsigned long)mwait_idle, true },
		{ "default_idle_call", (unsigned long)default_idle_call, true },
		{ "cpu_startup_entry", (unsigned long)cpu_startup_entry, false },
		{ "schedule", (unsigned long)schedule, false },
	};

	for (const auto &c : cases)
		if (cpu_in_idle(c.addr) != c.in_idle)
			ktest_fail(t, __FILE__, __LINE__, "cpu_in_idle(%s) is %d", c.name, !c.in_idle);
}

static void exit_idle_outside_the_idle_task(struct ktest *t)
{
	watch = {};
	watch.nb.notifier_call = count_idle_events;
	watch.cpu = smp_processor_id();
	idle_notifier_register(&watch.nb);
	/* Interrupt entry calls it on any task; only the idle task has a window to close. */
	exit_idle();
	idle_notifier_unregister(&watch.nb);
	KTEST_EXPECT_EQ(t, watch.left, 0);
}

/* Idle entries on one processor: polling ones and waits in an idle state. */
struct idle_entries {
	unsigned int cpu;
	unsigned long polls, waits;
};

static void count_idle_entries(void *data, unsigned int state, unsigned int cpu_id)
{
	auto *e = static_cast<struct idle_entries *>(data);

	if (cpu_id != e->cpu || state == (unsigned int)PWR_EVENT_EXIT)
		return;
	__atomic_add_fetch(state == 0 ? &e->polls : &e->waits, 1, __ATOMIC_RELAXED);
}

/*
 * Forced polling is a count of requests: a disable without its enable
 * warns once and must not leave the count forcing polling (below 0 it is
 * still non-zero). The idle processor goes on entering idle states, and
 * a balanced request pair afterwards forces polling and ends it as usual.
 */
static void stray_poll_disable_warns_and_still_idles(struct ktest *t)
{
	if (!ktest_named("sched_idle_warn"))
		KTEST_SKIP(t, "warns by design: run with ktest=sched_idle_warn");
	if (cpu_idle_force_poll != 0)
		KTEST_SKIP(t, "polling is forced on this boot");

	ktest_threads::OnBootCpu on_cpu0;
	struct idle_entries e = {};
	e.cpu = 0;
	KTEST_ASSERT(t, register_trace_cpu_idle(count_idle_entries, &e) == 0);

	cpu_idle_poll_ctrl(false);
	int stray = cpu_idle_force_poll;
	msleep(30);
	unsigned long waits_after_stray = __atomic_load_n(&e.waits, __ATOMIC_RELAXED);

	/* The missing enable: back to no requests. */
	cpu_idle_poll_ctrl(true);
	int restored = cpu_idle_force_poll;

	/* A real request: only polling while it stands. */
	cpu_idle_poll_ctrl(true);
	unsigned long waits0 = __atomic_load_n(&e.waits, __ATOMIC_RELAXED);
	unsigned long polls0 = __atomic_load_n(&e.polls, __ATOMIC_RELAXED);
	msleep(30);
	unsigned long forced_waits = __atomic_load_n(&e.waits, __ATOMIC_RELAXED) - waits0;
	unsigned long forced_polls = __atomic_load_n(&e.polls, __ATOMIC_RELAXED) - polls0;
	cpu_idle_poll_ctrl(false);

	unregister_trace_cpu_idle(count_idle_entries, &e);
	synchronize_sched();

	KTEST_EXPECT_EQ(t, stray, -1);
	KTEST_EXPECT(t, waits_after_stray > 0);
	KTEST_EXPECT_EQ(t, restored, 0);
	KTEST_EXPECT_EQ(t, forced_waits, 0UL);
	KTEST_EXPECT(t, forced_polls > 0);
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, 0);
}

KTEST_SUITE(sched_idle_warn, KTEST_CASE(stray_poll_disable_warns_and_still_idles));

KTEST_SUITE(sched_switch,
	KTEST_CASE(two_threads_keep_their_registers),
	KTEST_CASE(ended_thread_is_freed),
	KTEST_CASE(stop_of_a_thread),
	KTEST_CASE(bound_thread_stays_on_its_processor),
	KTEST_CASE(tsc_mode_and_limit_follow_the_task),
	KTEST_CASE(exec_drops_the_old_programs_bases),
	KTEST_CASE(idle_waits_for_an_interrupt),
	KTEST_CASE(idle_text_range),
	KTEST_CASE(mwait_idle_with_a_reschedule_asked_for_does_not_wait),
	KTEST_CASE(exit_idle_outside_the_idle_task));
