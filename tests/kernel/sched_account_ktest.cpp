/*
 * Tick accounting into the task and this processor's counters, called the
 * way the timer tick will call it (there is no tick yet), and the adjusted
 * user/system split of a task. Each tick must land in exactly one counter;
 * the cases raise the interrupt nesting by hand to stand where the tick
 * interrupt would.
 */
#include <varno/ktest.h>
#include <varno/cgroup.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/cputime.h>
#include <varno/sched/loadavg.h>
#include <varno/sched/signal.h>
#include <varno/seqlock.h>
#include <varno/jiffies.h>
#include <varno/slab.h>
#include <varno/jump_label.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/sched/policy.h>
#include <varno/sched/task.h>
#include <varno/pid.h>
#include <varno/process_calls.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>
#include <asm/paravirt.h>
#include <asm/paravirt_types.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

namespace {

struct Snapshot {
	u64 stat[NR_STATS];
	u64 utime, stime, gtime;
};

Snapshot snap(const struct task_struct *p)
{
	Snapshot s;
	for (int i = 0; i < NR_STATS; i++)
		s.stat[i] = kcpustat_this_cpu->cpustat[i];
	s.utime = p->utime;
	s.stime = p->stime;
	s.gtime = p->gtime;
	return s;
}

struct task_struct *fake_task(void)
{
	struct task_struct *p = static_cast<struct task_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
	if (p) {
		p->static_prio = p->prio = p->normal_prio = NICE_TO_PRIO(0);
		p->pid = 4242;
		raw_spin_lock_init(&p->prev_cputime.lock);
		/* In the root groups, as every task is from birth: charges follow a task's groups. */
		RCU_INIT_POINTER(p->cgroups, &init_css_set);
	}
	return p;
}

enum class Who { task, idle };

struct TickCase {
	const char *what;
	Who who;
	int user_tick;
	unsigned long nest;   /* interrupt nesting the tick sees */
	int nice;
	bool vcpu;
	int iowait;
	int field;            /* the counter that must grow by one */
	int guest_field;      /* also grows, or -1 */
	int utime, stime, gtime;
};

constexpr unsigned long HARD = CPUTIME_HARDIRQ_OFFSET;

const TickCase tick_cases[] = {
	{ "user", Who::task, 1, HARD, 0, false, 0, CPUTIME_USER, -1, 1, 0, 0 },
	{ "user, niced", Who::task, 1, HARD, 5, false, 0, CPUTIME_NICE, -1, 1, 0, 0 },
	{ "user, negative nice", Who::task, 1, HARD, -5, false, 0, CPUTIME_USER, -1, 1, 0, 0 },
	{ "kernel", Who::task, 0, HARD, 0, false, 0, CPUTIME_SYSTEM, -1, 0, 1, 0 },
	{ "over another interrupt", Who::task, 0, 2 * HARD, 0, false, 0, CPUTIME_IRQ, -1, 0, 1, 0 },
	{ "guest", Who::task, 0, HARD, 0, true, 0, CPUTIME_USER, CPUTIME_GUEST, 1, 0, 1 },
	{ "guest, niced", Who::task, 0, HARD, 3, true, 0, CPUTIME_NICE, CPUTIME_GUEST_NICE, 1, 0, 1 },
	{ "guest over another interrupt", Who::task, 0, 2 * HARD, 0, true, 0, CPUTIME_IRQ, -1, 0, 1, 0 },
	{ "idle", Who::idle, 0, HARD, 0, false, 0, CPUTIME_IDLE, -1, 0, 0, 0 },
	{ "idle with I/O waiters", Who::idle, 0, HARD, 0, false, 1, CPUTIME_IOWAIT, -1, 0, 0, 0 },
	{ "idle over another interrupt", Who::idle, 0, 2 * HARD, 0, false, 0, CPUTIME_IRQ, -1, 0, 1, 0 },
	{ "idle under soft-interrupt", Who::idle, 0, HARD + SOFTIRQ_OFFSET, 0, false, 0, CPUTIME_SYSTEM, -1, 0, 1, 0 },
};

void tick_lands_in_one_counter(struct ktest *t)
{
	struct task_struct *task = fake_task();
	KTEST_ASSERT(t, task);
	struct rq *rq = this_rq();

	for (const TickCase &c : tick_cases) {
		struct task_struct *p = c.who == Who::idle ? rq->idle : task;
		unsigned int saved_flags = p->flags;
		int saved_prio = p->static_prio;
		unsigned long flags;

		local_irq_save(flags);
		if (c.who == Who::task) {
			p->static_prio = NICE_TO_PRIO(c.nice);
			p->flags = c.vcpu ? PF_VCPU : 0;
		}
		atomic_add(c.iowait, &rq->nr_iowait);
		Snapshot before = snap(p);

		__preempt_count_add((int)c.nest);
		account_process_tick(p, c.user_tick);
		__preempt_count_sub((int)c.nest);

		Snapshot after = snap(p);
		atomic_add(-c.iowait, &rq->nr_iowait);
		p->flags = saved_flags;
		p->static_prio = saved_prio;
		local_irq_restore(flags);

		u64 total = 0;
		for (int i = CPUTIME_USER; i <= CPUTIME_STEAL; i++)
			total += after.stat[i] - before.stat[i];
		if (total != 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: %llu ticks charged", c.what,
				   (unsigned long long)total);
		if (after.stat[c.field] - before.stat[c.field] != 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: counter %d did not grow", c.what, c.field);
		u64 guest = after.stat[CPUTIME_GUEST] - before.stat[CPUTIME_GUEST] +
			    after.stat[CPUTIME_GUEST_NICE] - before.stat[CPUTIME_GUEST_NICE];
		if (guest != (c.guest_field < 0 ? 0u : 1u) ||
		    (c.guest_field >= 0 && after.stat[c.guest_field] - before.stat[c.guest_field] != 1))
			ktest_fail(t, __FILE__, __LINE__, "%s: guest counters grew by %llu", c.what,
				   (unsigned long long)guest);
		if (after.utime - before.utime != (u64)c.utime || after.stime - before.stime != (u64)c.stime ||
		    after.gtime - before.gtime != (u64)c.gtime)
			ktest_fail(t, __FILE__, __LINE__, "%s: task times +%llu/+%llu/+%llu", c.what,
				   (unsigned long long)(after.utime - before.utime),
				   (unsigned long long)(after.stime - before.stime),
				   (unsigned long long)(after.gtime - before.gtime));
	}
	kfree(task);
}

void idle_ticks_after_tickless_sleep(struct ktest *t)
{
	unsigned long flags;

	local_irq_save(flags);
	u64 idle = kcpustat_this_cpu->cpustat[CPUTIME_IDLE];
	account_idle_ticks(7);
	u64 grown = kcpustat_this_cpu->cpustat[CPUTIME_IDLE] - idle;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, grown, 7);
}

/* A hypervisor steal clock the test moves by hand. */
u64 fake_steal_ns;
u64 fake_steal_clock(int cpu)
{
	(void)cpu;
	return fake_steal_ns;
}

void stolen_ticks_replace_the_charge(struct ktest *t)
{
	struct task_struct *task = fake_task();
	KTEST_ASSERT(t, task);
	struct rq *rq = this_rq();
	unsigned long flags;

	local_irq_save(flags);
	u64 (*saved_clock)(int) = pv_time_ops.steal_clock;
	u64 saved_prev = rq->prev_steal_time;
	pv_time_ops.steal_clock = fake_steal_clock;
	static_branch_inc(&paravirt_steal_enabled);

	fake_steal_ns = rq->prev_steal_time + 5000000; /* 5 ms: one tick and 1 ms over */
	Snapshot before = snap(task);
	account_process_tick(task, 1);
	Snapshot after = snap(task);
	KTEST_EXPECT_EQ(t, after.stat[CPUTIME_STEAL] - before.stat[CPUTIME_STEAL], 1);
	KTEST_EXPECT_EQ(t, after.stat[CPUTIME_USER] - before.stat[CPUTIME_USER], 0);
	KTEST_EXPECT_EQ(t, after.utime - before.utime, 0);
	KTEST_EXPECT_EQ(t, fake_steal_ns - rq->prev_steal_time, 1000000);

	/* 3 ms more: with the carried 1 ms another tick; the next tick is the task's again. */
	fake_steal_ns += 3000000;
	account_process_tick(task, 1);
	account_process_tick(task, 1);
	Snapshot later = snap(task);
	KTEST_EXPECT_EQ(t, later.stat[CPUTIME_STEAL] - after.stat[CPUTIME_STEAL], 1);
	KTEST_EXPECT_EQ(t, later.utime - after.utime, 1);

	/* Waking from a tick-less idle stretch of 5 ticks of which 2 were stolen. */
	fake_steal_ns += 8000000;
	account_idle_ticks(5);
	Snapshot woke = snap(task);
	KTEST_EXPECT_EQ(t, woke.stat[CPUTIME_STEAL] - later.stat[CPUTIME_STEAL], 2);
	KTEST_EXPECT_EQ(t, woke.stat[CPUTIME_IDLE] + woke.stat[CPUTIME_IOWAIT] -
				   later.stat[CPUTIME_IDLE] - later.stat[CPUTIME_IOWAIT], 3);

	static_branch_dec(&paravirt_steal_enabled);
	pv_time_ops.steal_clock = saved_clock;
	rq->prev_steal_time = saved_prev;
	local_irq_restore(flags);
	kfree(task);
}

void adjusted_split_is_monotonic(struct ktest *t)
{
	struct task_struct *p = fake_task();
	KTEST_ASSERT(t, p);
	cputime_t ut, st;
	const u64 tick_ns = 1000000000ULL / HZ;

	p->utime = 3;
	p->stime = 1;
	p->se.sum_exec_runtime = 100 * tick_ns;  /* 400 ms */
	task_cputime_adjusted(p, &ut, &st);
	KTEST_EXPECT_EQ(t, ut, 75);
	KTEST_EXPECT_EQ(t, st, 25);

	p->utime = 10;
	p->stime = 10;
	p->se.sum_exec_runtime = 104 * tick_ns;
	task_cputime_adjusted(p, &ut, &st);
	KTEST_EXPECT_EQ(t, ut, 75);   /* scaled to 52 but held: user time never drops */
	KTEST_EXPECT_EQ(t, st, 29);

	p->stime = 500;               /* ticks moved, run time did not */
	task_cputime_adjusted(p, &ut, &st);
	KTEST_EXPECT_EQ(t, ut, 75);
	KTEST_EXPECT_EQ(t, st, 29);

	/* Through the real tick path: charged ticks and a growing run time. */
	cputime_t last_ut = ut, last_st = st;
	unsigned long flags;
	for (int i = 0; i < 200; i++) {
		local_irq_save(flags);
		__preempt_count_add((int)HARD);
		account_process_tick(p, i % 3 == 0);
		__preempt_count_sub((int)HARD);
		local_irq_restore(flags);
		p->se.sum_exec_runtime += (u64)(i % 7) * tick_ns / 2;
		task_cputime_adjusted(p, &ut, &st);
		if (ut < last_ut || st < last_st) {
			ktest_fail(t, __FILE__, __LINE__, "step %d: %lu/%lu after %lu/%lu", i, ut, st,
				   last_ut, last_st);
			break;
		}
		last_ut = ut;
		last_st = st;
	}
	KTEST_EXPECT_EQ(t, ut + st, p->se.sum_exec_runtime / tick_ns);
	kfree(p);
}

void boot_set_the_load_window(struct ktest *t)
{
	unsigned long j, window;
	unsigned int seq;

	/* The tick moves both together: read them as one. */
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		j = jiffies;
		window = calc_load_update;
	} while (read_seqcount_retry(&jiffies_seq, seq));

	/*
	 * Set one interval on at scheduler start-up and kept there: at most
	 * one interval ahead, and behind only during the ten ticks that let
	 * every processor fold its count in.
	 */
	KTEST_EXPECT(t, time_before(j, window + 10));
	KTEST_EXPECT(t, !time_after(window, j + LOAD_FREQ));
	KTEST_EXPECT(t, !time_after(this_rq()->calc_load_update, jiffies + LOAD_FREQ));
}

/* The group's sums: exited threads' totals plus the live threads', and the armed CPU-timer sums. */
void group_times_follow_their_threads(struct ktest *t)
{
	struct task_struct *me = current;
	struct signal_struct *sig = me->signal;
	struct task_cputime g;
	unsigned long flags;

	KTEST_ASSERT(t, sig && me->sighand);
	KTEST_ASSERT(t, get_nr_threads(me) == 1);

	local_irq_save(flags);
	thread_group_cputime(me, &g);
	bool sums = g.utime == (cputime_t)(sig->utime + me->utime) &&
		    g.stime == (cputime_t)(sig->stime + me->stime) &&
		    g.sum_exec_runtime == sig->sum_sched_runtime + me->se.sum_exec_runtime;

	/* Armed: every charge to the thread also goes to the group timer. */
	struct task_cputime_atomic *ca = &sig->cputimer.cputime_atomic;
	s64 u0 = atomic64_read(&ca->utime), s0 = atomic64_read(&ca->stime);
	WRITE_ONCE(sig->cputimer.running, 1);
	account_user_time(me, 2, 2);
	account_system_time(me, 0, 3, 3);
	s64 du = atomic64_read(&ca->utime) - u0, ds = atomic64_read(&ca->stime) - s0;
	/* Disarmed: the group timer stays as it is. */
	WRITE_ONCE(sig->cputimer.running, 0);
	account_user_time(me, 1, 1);
	bool quiet = atomic64_read(&ca->utime) - u0 == du;
	local_irq_restore(flags);

	KTEST_EXPECT(t, sums);
	KTEST_EXPECT_EQ(t, du, 2);
	KTEST_EXPECT_EQ(t, ds, 3);
	KTEST_EXPECT(t, quiet);
}

/* A thread on CPU 0 at real-time priority prio, not yet woken. */
struct task_struct *fifo_thread_on_cpu0(int (*fn)(void *), void *arg, const char *name, int prio)
{
	struct task_struct *p = kthread_create_on_cpu(fn, arg, 0, name);
	if (IS_ERR(p))
		return nullptr;
	struct sched_param param = { .sched_priority = prio };
	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	return p;
}

struct GroupReader {
	struct task_struct *target;
	struct task_cputime sums;
	bool done;
};

int group_reader(void *arg)
{
	auto *r = static_cast<GroupReader *>(arg);

	thread_group_cputime(r->target, &r->sums);
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

/*
 * An exiting thread folds its times into the group's totals inside the
 * group's write section, and may be preempted there. A real-time reader on
 * its processor must wait for the section by sleeping on the writer's lock
 * (lending the writer its priority); spinning on the odd count would keep
 * the writer off the processor for good.
 */
void group_sums_wait_out_a_preempted_exit(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	struct signal_struct *sig = current->signal;
	static GroupReader r;

	r = {};
	r.target = current;
	struct task_struct *p = fifo_thread_on_cpu0(group_reader, &r, "kt_group_reader", 50);
	KTEST_ASSERT(t, p);

	write_seqlock(&sig->stats_lock);
	sig->utime += 5;
	sig->stime += 7;
	/* The reader preempts us here, in the middle of the fold. */
	wake_up_process(p);
	bool slept = ktest_threads::yield_until([&] { return ktest_threads::is_asleep(p); });
	bool early = ktest_threads::is_done(r.done);
	u64 utime = sig->utime, stime = sig->stime;
	write_sequnlock(&sig->stats_lock);

	KTEST_EXPECT(t, slept);
	KTEST_EXPECT(t, !early);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(r.done); }));
	/* The whole fold or nothing of it: the reader came after it. */
	KTEST_EXPECT(t, r.sums.utime >= utime && r.sums.stime >= stime);
	kthread_stop(p);

	write_seqlock(&sig->stats_lock);
	sig->utime -= 5;
	sig->stime -= 7;
	write_sequnlock(&sig->stats_lock);
}

struct FoldBumper {
	struct signal_struct *sig;
	unsigned long rounds;
};

int fold_bumper(void *arg)
{
	auto *b = static_cast<FoldBumper *>(arg);

	while (!kthread_should_stop()) {
		write_seqlock(&b->sig->stats_lock);
		write_sequnlock(&b->sig->stats_lock);
		WRITE_ONCE(b->rounds, b->rounds + 1);
		usleep_range(200, 400);
	}
	return 0;
}

int exits_at_once(void *)
{
	return 0;
}

/*
 * The group sums of a leader already reaped (a CPU clock read of a process
 * racing its end: only the task is pinned). Its exit's fold can make the
 * lockless pass retry after the task has lost its signal handlers; the
 * locked pass must not need them. The fold is stood in for by a writer that
 * keeps interrupting the reader's passes.
 */
void group_sums_of_a_reaped_leader(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;

	struct task_struct *gone = kthread_create_on_cpu(exits_at_once, nullptr, 0, "kt_gone");
	KTEST_ASSERT(t, !IS_ERR(gone));
	get_task_struct(gone);
	wake_up_process(gone);
	/* kthreadd's children are reaped as they exit. */
	bool reaped = ktest_threads::yield_until([&] { return READ_ONCE(gone->sighand) == nullptr; });
	KTEST_EXPECT(t, reaped);
	if (!reaped) {
		put_task_struct(gone);
		return;
	}

	struct signal_struct *sig = gone->signal;
	static FoldBumper b;
	b = { sig, 0 };
	struct task_struct *w = fifo_thread_on_cpu0(fold_bumper, &b, "kt_fold_bumper", 40);
	KTEST_EXPECT(t, w);
	if (!w) {
		put_task_struct(gone);
		return;
	}
	wake_up_process(w);

	bool sums = true;
	u64 start = local_clock();
	unsigned long passes = 0;
	while (local_clock() - start < 200000000ULL || READ_ONCE(b.rounds) < 50) {
		struct task_cputime g;

		rcu_read_lock();
		thread_group_cputime(gone, &g);
		rcu_read_unlock();
		/* No live thread is left: the totals are the exited threads'. */
		sums = sums && g.utime == (cputime_t)sig->utime && g.stime == (cputime_t)sig->stime &&
		       g.sum_exec_runtime == sig->sum_sched_runtime;
		passes++;
		if (local_clock() - start > 2000000000ULL)
			break;
	}
	kthread_stop(w);

	KTEST_EXPECT(t, sums);
	KTEST_EXPECT(t, READ_ONCE(b.rounds) >= 50);
	KTEST_EXPECT(t, passes > 0);
	put_task_struct(gone);
}

/* A plain kernel thread may not return: it ends itself. */
int child_exits(void *)
{
	do_exit(0);
}

struct UsageReader {
	struct task_struct *target;
	struct rusage ru;
	bool done;
};

int usage_reader(void *arg)
{
	auto *r = static_cast<UsageReader *>(arg);

	k_getrusage(r->target, RUSAGE_BOTH, &r->ru);
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

bool reap(pid_t pid)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	bool reaped = kernel_wait4(pid, nullptr, 0, nullptr) == pid;
	set_fs(old);
	return reaped;
}

void set_policy(struct task_struct *p, int policy, int prio)
{
	struct sched_param param = { .sched_priority = prio };

	sched_setscheduler_nocheck(p, policy, &param);
}

/*
 * The resource usage of a child that its parent reaps meanwhile (a waiter
 * reporting a stopped child's usage holds only the task): the reader saw
 * the signal handlers and waits for their lock, the reaping takes the lock
 * first and drops the handlers. The reader must find them gone once it
 * holds the lock, not unlock through the task's cleared pointer.
 */
void usage_of_a_child_reaped_meanwhile(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;

	pid_t pid = kernel_thread(child_exits, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	rcu_read_lock();
	struct task_struct *child = find_task_by_vpid(pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	KTEST_ASSERT(t, child);
	bool zombie = ktest_threads::yield_until([&] { return READ_ONCE(child->exit_state) == EXIT_ZOMBIE; });
	KTEST_EXPECT(t, zombie);

	static UsageReader r;
	r = {};
	r.target = child;
	struct task_struct *g = fifo_thread_on_cpu0(usage_reader, &r, "kt_usage_reader", 50);
	bool waited = false, reaped = false;
	if (g && zombie) {
		struct sighand_struct *sighand = child->sighand;

		spin_lock(&sighand->siglock);
		wake_up_process(g);
		waited = ktest_threads::yield_until([&] { return ktest_threads::is_asleep(g); });
		/* Above the reader: the reaping overtakes it on the lock. */
		set_policy(current, SCHED_FIFO, 60);
		spin_unlock(&sighand->siglock);
		reaped = reap(pid);
		set_policy(current, SCHED_NORMAL, 0);
	}
	if (!reaped)
		reap(pid);
	KTEST_EXPECT(t, g);
	KTEST_EXPECT(t, waited);
	KTEST_EXPECT(t, reaped);
	KTEST_EXPECT(t, child->sighand == nullptr);
	if (g) {
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(r.done); }));
		/* Gone before the reader got in: nothing of its group is reported. */
		KTEST_EXPECT_EQ(t, r.ru.ru_utime.tv_sec + r.ru.ru_utime.tv_usec, 0);
		KTEST_EXPECT_EQ(t, r.ru.ru_stime.tv_sec + r.ru.ru_stime.tv_usec, 0);
		kthread_stop(g);
	}
	put_task_struct(child);
}

} // namespace

KTEST_SUITE(sched_account,
	KTEST_CASE(tick_lands_in_one_counter),
	KTEST_CASE(idle_ticks_after_tickless_sleep),
	KTEST_CASE(stolen_ticks_replace_the_charge),
	KTEST_CASE(adjusted_split_is_monotonic),
	KTEST_CASE(group_times_follow_their_threads),
	KTEST_CASE(group_sums_wait_out_a_preempted_exit),
	KTEST_CASE(group_sums_of_a_reaped_leader),
	KTEST_CASE(usage_of_a_child_reaped_meanwhile),
	KTEST_CASE(boot_set_the_load_window));
