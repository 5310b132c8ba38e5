/*
 * Wheel timers on processors that keep going idle and coming back: sleepers
 * sleep a few jiffies at a time (bound ones on every processor, and free
 * real-time and fair ones that wander between processors as the grace-period
 * thread does, now and then resting long enough for a processor to empty its
 * wheel and stop its tick), while irq-safe and soft high-resolution timers
 * fire on every processor, and, in the last case, short-lived threads come and
 * go as start-up's test threads do. Every sleep must end within a bound far
 * above any host stall: a timer left on a wheel whose softirq never runs, or
 * a tick that an idle processor never programs, shows as a sleeper that stops,
 * reported with where it sleeps. The later cases arm timers from one
 * processor onto idle others, wake sleepers on processors that run nothing
 * else, and leave one sleeper alone on an idle machine.
 *
 * A soak, run only by name (VARNO_QEMU_SOAK): "timer_idle_stress=<seconds>"
 * sets each case's length, 3 s by default.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/cpumask.h>
#include <varno/atomic.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/sched/affinity.h>
#include <varno/smp.h>
#include <uapi/varno/sched.h>

namespace {

constexpr int MAX_SLEEPERS = 16;
/* Far above any host stall of a loaded machine, far below a stall report. */
constexpr s64 STUCK_NS = 3LL * NSEC_PER_SEC;

struct sleeper {
	struct task_struct *task;
	int cpu;              /* bound to this processor, or -1 */
	bool fifo;
	unsigned long rounds;
	s64 last_ns;          /* when the last sleep ended */
	s64 worst_ns;         /* longest sleep */
	u32 seed;
};

struct pinger {
	struct hrtimer timer;
	u32 seed;
	unsigned long fired;
	bool stop;
};

constinit struct sleeper sleepers[MAX_SLEEPERS];
/* A stuck sleeper is left where it sleeps: later cases would share its slot. */
constinit bool stress_failed;
constinit struct pinger pingers[2][NR_CPUS];

u32 next_rand(u32 *s)
{
	*s = *s * 1103515245U + 12345U;
	return *s >> 8;
}

/* The watches and the armers sleep on a high-resolution timer, off the wheel. */
void hr_sleep(ktime_t ns)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&ns, HRTIMER_MODE_REL);
}

int sleeper_fn(void *data)
{
	auto *s = static_cast<struct sleeper *>(data);

	if (s->fifo) {
		struct sched_param param = { .sched_priority = 1 };
		sched_setscheduler(current, SCHED_FIFO, &param);
	}
	while (!kthread_should_stop()) {
		s64 before = ktime_get();
		/* 1 to 3 jiffies on the wheel, as the grace-period thread waits. */
		schedule_timeout_interruptible(1 + (long)(next_rand(&s->seed) % 3));
		s64 now = ktime_get();
		if (now - before > AtomicRef(s->worst_ns).load(MemoryOrder::Relaxed))
			AtomicRef(s->worst_ns).store(now - before, MemoryOrder::Relaxed);
		AtomicRef(s->last_ns).store(now, MemoryOrder::Release);
		AtomicRef(s->rounds).fetch_add(1);
		/* Now and then a longer rest, so that the processor stops its tick. */
		u32 r = next_rand(&s->seed);
		if (r % 8 == 0)
			schedule_timeout_interruptible(5 + (long)(next_rand(&s->seed) % 20));
		else if (s->cpu < 0 && r % 8 == 1)
			/* Long enough for a processor to empty its wheel and stop its device. */
			schedule_timeout_interruptible(25 + (long)(next_rand(&s->seed) % 75));
	}
	return 0;
}

enum hrtimer_restart ping(struct hrtimer *t)
{
	struct pinger *p = container_of(t, struct pinger, timer);

	p->fired++;
	if (READ_ONCE(p->stop))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(t, (ktime_t)(50000 + next_rand(&p->seed) % 900000));
	return HRTIMER_RESTART;
}

void start_pinger(void *data)
{
	auto *irqsafe = static_cast<int *>(data);
	struct pinger *p = &pingers[*irqsafe][smp_processor_id()];

	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->timer.function = ping;
	p->timer.irqsafe = *irqsafe ? 1 : 0;
	p->seed = 77 + (u32)smp_processor_id() * 13 + (u32)*irqsafe;
	p->stop = false;
	hrtimer_start_range_ns(&p->timer, (ktime_t)(100000 * (1 + smp_processor_id())), 0,
			       HRTIMER_MODE_REL_PINNED);
}

void dump_stuck(struct sleeper *s)
{
	pr_err("timer_idle_stress: sleeper %s/%d (cpu %d) stuck: state %lx on cpu %u\n", s->task->comm,
	       s->task->pid, s->cpu, (unsigned long)s->task->state, task_cpu(s->task));
	sched_show_task(s->task);
}

int brief_fn(void *data)
{
	/* One short wheel sleep, then gone: the churn of start-up's test threads. */
	schedule_timeout_uninterruptible(1 + (long)((unsigned long)data % 2));
	return 0;
}

int churn_fn(void *data)
{
	unsigned long n = 0;

	while (!kthread_should_stop()) {
		struct task_struct *k = kthread_run(brief_fn, (void *)n, "tichurn");
		n++;
		if (IS_ERR(k))
			schedule_timeout_uninterruptible(1);
		else if (n % 4 == 0)
			schedule_timeout_uninterruptible(1);
	}
	return 0;
}

/*
 * A kernel thread running fn(data) under the name `name`, held by a
 * reference, bound to cpu (unless it is -1) and woken; an error pointer
 * when it could not be made.
 */
struct task_struct *start_held_thread(int (*fn)(void *), void *data, int cpu, const char *name)
{
	struct task_struct *task = kthread_create(fn, data, "%s", name);

	if (IS_ERR(task))
		return task;
	get_task_struct(task);
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);
	wake_up_process(task);
	return task;
}

void run_stress(struct ktest *t, unsigned int seconds, bool bound, int wanderers, bool churn = false)
{
	int n = 0, cpu;
	static int on[2] = { 0, 1 };

	if (!ktest_named("timer_idle_stress"))
		KTEST_SKIP(t, "a soak: run it by name");
	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left a sleeper stuck");

	for_each_online_cpu(cpu) {
		if (!bound || n + 2 > MAX_SLEEPERS)
			break;
		sleepers[n++] = { nullptr, cpu, false, 0, 0, 0, (u32)cpu * 7 + 1 };
		sleepers[n++] = { nullptr, cpu, true, 0, 0, 0, (u32)cpu * 7 + 3 };
	}
	/* Free sleepers that wander between processors: two real-time, one fair. */
	for (int i = 0; i < wanderers && n < MAX_SLEEPERS; i++)
		sleepers[n++] = { nullptr, -1, i % 3 != 2, 0, 0, 0, (u32)i * 11 + 5 };

	on_each_cpu(start_pinger, &on[1], 1);
	on_each_cpu(start_pinger, &on[0], 1);

	s64 start = ktime_get();
	for (int i = 0; i < n; i++) {
		struct sleeper *s = &sleepers[i];
		s->last_ns = start;
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "tistress/%d", i);
		s->task = start_held_thread(sleeper_fn, s, s->cpu, name);
		KTEST_ASSERT(t, !IS_ERR(s->task));
	}

	struct task_struct *churner = churn ? kthread_run(churn_fn, nullptr, "tichurner") : nullptr;
	if (IS_ERR(churner))
		churner = nullptr;

	bool stuck = false;
	while (!stuck && ktime_get() - start < (s64)seconds * NSEC_PER_SEC) {
		hr_sleep((ktime_t)(20 * NSEC_PER_MSEC));
		s64 now = ktime_get();
		for (int i = 0; i < n; i++) {
			struct sleeper *s = &sleepers[i];
			if (now - AtomicRef(s->last_ns).load(MemoryOrder::Acquire) > STUCK_NS) {
				dump_stuck(s);
				stuck = true;
			}
		}
	}
	KTEST_EXPECT(t, !stuck);
	stress_failed = stuck;

	if (churner && !stuck)
		kthread_stop(churner);
	for (int i = 0; i < n; i++) {
		if (!stuck)
			kthread_stop(sleepers[i].task);
		put_task_struct(sleepers[i].task);
	}
	for_each_online_cpu(cpu) {
		for (int k = 0; k < 2; k++) {
			WRITE_ONCE(pingers[k][cpu].stop, true);
			hrtimer_cancel(&pingers[k][cpu].timer);
		}
	}
	unsigned long rounds = 0;
	s64 worst = 0;
	for (int i = 0; i < n; i++) {
		rounds += sleepers[i].rounds;
		if (sleepers[i].worst_ns > worst)
			worst = sleepers[i].worst_ns;
	}
	pr_info("timer_idle_stress: %d sleepers, %lu sleeps, longest %lld us\n", n, rounds,
		(long long)(worst / 1000));
}

constinit unsigned int stress_secs = 3;

/*
 * Timers armed from one processor onto the wheel of another that runs
 * nothing else and keeps going idle: every other processor runs an armer
 * that keeps a far timer on the next one (so that the target's stopped tick
 * is programmed seconds ahead) and a few near ones, re-arms each as soon as
 * it has fired, and idles between arms on a high-resolution sleep. A near
 * timer queued on a wheel marked idle with a later expiry must make the
 * target look at its tick again: one that nobody kicks waits for the far
 * one, seconds later, one whose kick is lost waits for ever.
 */
constexpr int REMOTE_TIMERS = 4; /* the first is the far one */
/*
 * A near timer sits in a one-jiffy bucket: even on a loaded host it fires
 * within tens of milliseconds. The far one's bucket is a quarter second
 * wide, so it gets the general bound.
 */
constexpr s64 NEAR_STUCK_NS = NSEC_PER_SEC;

struct remote_timer {
	struct timer_list timer;
	s64 due_ns;        /* when it is due; 0 once it fired */
	s64 bound_ns;      /* how late it may fire */
	s64 *worst_late_ns;
	bool *overdue;     /* the armer's: some timer fired later than its bound */
	int target;
	bool wrong_cpu;    /* fired on another processor */
};

struct armer {
	struct task_struct *task;
	struct remote_timer timers[REMOTE_TIMERS];
	u32 seed;
	unsigned long armed;
	s64 worst_late_ns[2]; /* the far timer's, the near ones' */
	bool overdue;
};

constinit struct armer armers[NR_CPUS];

void remote_fn(unsigned long data)
{
	auto *r = reinterpret_cast<struct remote_timer *>(data);
	s64 late = ktime_get() - AtomicRef(r->due_ns).load(MemoryOrder::Acquire);

	if (smp_processor_id() != r->target)
		WRITE_ONCE(r->wrong_cpu, true);
	if (late > AtomicRef(*r->worst_late_ns).load(MemoryOrder::Relaxed))
		AtomicRef(*r->worst_late_ns).store(late, MemoryOrder::Relaxed);
	if (late > r->bound_ns)
		WRITE_ONCE(*r->overdue, true);
	AtomicRef(r->due_ns).store(0, MemoryOrder::Release);
}

int armer_fn(void *data)
{
	auto *a = static_cast<struct armer *>(data);

	while (!kthread_should_stop()) {
		for (int i = 0; i < REMOTE_TIMERS; i++) {
			struct remote_timer *r = &a->timers[i];
			/* The callback clears due_ns before it returns: wait for it to be done. */
			if (AtomicRef(r->due_ns).load(MemoryOrder::Acquire) || timer_pending(&r->timer))
				continue;
			del_timer_sync(&r->timer);
			unsigned long ahead = i == 0 ? 4 * HZ + next_rand(&a->seed) % (2 * HZ)
						     : 1 + next_rand(&a->seed) % 30;
			unsigned long now_j = jiffies;
			s64 now_ns = ktime_get();
			a->armed++;
			AtomicRef(r->due_ns).store(now_ns + (s64)((ahead + 1) * TICK_NSEC), MemoryOrder::Release);
			r->timer.expires = now_j + ahead;
			add_timer_on(&r->timer, r->target);
		}
		hr_sleep((ktime_t)(200000 + next_rand(&a->seed) % 5000000));
	}
	return 0;
}

void remote_adds_reach_idle_processors(struct ktest *t)
{
	int cpu, n = 0, cpus[NR_CPUS], armed_cpus = 0;

	if (!ktest_named("timer_idle_stress"))
		KTEST_SKIP(t, "a soak: run it by name");
	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left a sleeper stuck");

	for_each_online_cpu(cpu)
		cpus[n++] = cpu;
	/* Armers on every other processor; alone, a processor arms onto itself. */
	for (int i = 0; i < n; i += 2) {
		struct armer *a = &armers[cpus[i]];
		*a = {};
		a->seed = (u32)cpus[i] * 31 + 7;
		armed_cpus++;
		for (int k = 0; k < REMOTE_TIMERS; k++) {
			struct remote_timer *r = &a->timers[k];
			r->target = cpus[(i + 1) % n];
			r->bound_ns = k == 0 ? STUCK_NS : NEAR_STUCK_NS;
			r->worst_late_ns = &a->worst_late_ns[k == 0 ? 0 : 1];
			r->overdue = &a->overdue;
			setup_timer(&r->timer, remote_fn, reinterpret_cast<unsigned long>(r));
		}
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "tiarmer/%d", cpus[i]);
		a->task = start_held_thread(armer_fn, a, cpus[i], name);
		KTEST_ASSERT(t, !IS_ERR(a->task));
	}

	s64 start = ktime_get();
	bool stuck = false;
	while (!stuck && ktime_get() - start < (s64)stress_secs * NSEC_PER_SEC) {
		hr_sleep((ktime_t)(20 * NSEC_PER_MSEC));
		s64 now = ktime_get();
		for (int i = 0; i < n; i += 2) {
			for (int k = 0; k < REMOTE_TIMERS; k++) {
				struct remote_timer *r = &armers[cpus[i]].timers[k];
				s64 due = AtomicRef(r->due_ns).load(MemoryOrder::Acquire);
				if (due && now - due > r->bound_ns) {
					pr_err("timer_idle_stress: timer %d of cpu %d on cpu %d %lld ms late, expires %lu, jiffies %lu\n",
					       k, cpus[i], r->target, (long long)((now - due) / NSEC_PER_MSEC),
					       r->timer.expires, jiffies);
					stuck = true;
				}
			}
		}
	}
	KTEST_EXPECT(t, !stuck);

	unsigned long armed = 0;
	s64 worst[2] = { 0, 0 };
	bool wrong = false, overdue = false;
	for (int i = 0; i < n; i += 2) {
		struct armer *a = &armers[cpus[i]];
		kthread_stop(a->task);
		put_task_struct(a->task);
		for (int k = 0; k < REMOTE_TIMERS; k++) {
			del_timer_sync(&a->timers[k].timer);
			wrong |= a->timers[k].wrong_cpu;
		}
		armed += a->armed;
		overdue |= a->overdue;
		for (int k = 0; k < 2; k++)
			if (a->worst_late_ns[k] > worst[k])
				worst[k] = a->worst_late_ns[k];
	}
	KTEST_EXPECT(t, !wrong);
	KTEST_EXPECT(t, !overdue);
	KTEST_EXPECT(t, armed > 0);
	pr_info("timer_idle_stress: %d armers, %lu remote timers, latest near %lld us, far %lld us\n",
		armed_cpus, armed, (long long)(worst[1] / 1000), (long long)(worst[0] / 1000));
}


/*
 * The runner watches from the first processor only: woken every 20 ms on
 * another one, it would hide a kick that processor never got.
 */
struct runner_pin {
	explicit runner_pin(int cpu) { set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu)); }
	~runner_pin() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
};

/*
 * Remote wake-ups of processors that run nothing but the woken: wakers on
 * every other processor wake the sleepers of the rest (a fair one and a
 * real-time one each, as the grace-period thread is) at random, sleeping in
 * between on high-resolution timers and on the wheel. An idle processor that
 * polls its flag word gets no interrupt, one that does not gets the
 * reschedule interrupt; a wake-up that queues the task without either leaves
 * it runnable on an idle processor until something else comes by.
 */
struct wakee {
	struct task_struct *task;
	s64 kick_ns;    /* when its waker woke it; 0 once it ran */
	s64 worst_ns;   /* longest from wake-up to running */
	unsigned long woken;
	bool fifo;
};

struct waker {
	struct task_struct *task;
	u32 seed;
	unsigned long kicks;
};

constexpr int WAKEES_PER_CPU = 2;
constinit struct wakee wakees[NR_CPUS][WAKEES_PER_CPU];
constinit struct waker wakers[NR_CPUS];
constinit int wakee_cpus[NR_CPUS];
constinit int nr_wakee_cpus;

int wakee_fn(void *data)
{
	auto *w = static_cast<struct wakee *>(data);

	if (w->fifo) {
		struct sched_param param = { .sched_priority = 1 };
		sched_setscheduler(current, SCHED_FIFO, &param);
	}
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		s64 kick = AtomicRef(w->kick_ns).load(MemoryOrder::Acquire);
		if (!kick) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		s64 took = ktime_get() - kick;
		if (took > w->worst_ns)
			w->worst_ns = took;
		w->woken++;
		AtomicRef(w->kick_ns).store(0, MemoryOrder::Release);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

int waker_fn(void *data)
{
	auto *k = static_cast<struct waker *>(data);

	while (!kthread_should_stop()) {
		u32 r = next_rand(&k->seed);
		struct wakee *w = &wakees[wakee_cpus[r % (u32)nr_wakee_cpus]][(r >> 4) % WAKEES_PER_CPU];
		if (!AtomicRef(w->kick_ns).load(MemoryOrder::Acquire)) {
			AtomicRef(w->kick_ns).store(ktime_get(), MemoryOrder::SeqCst);
			wake_up_process(w->task);
			k->kicks++;
		}
		if ((r >> 8) % 4 == 0)
			schedule_timeout_uninterruptible(1 + (long)((r >> 10) % 3));
		else
			hr_sleep((ktime_t)(20000 + (r >> 10) % 2000000));
	}
	return 0;
}

void remote_wakeups_reach_idle_processors(struct ktest *t)
{
	int cpu, n = 0, cpus[NR_CPUS];

	if (!ktest_named("timer_idle_stress"))
		KTEST_SKIP(t, "a soak: run it by name");
	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left a sleeper stuck");

	for_each_online_cpu(cpu)
		cpus[n++] = cpu;
	runner_pin pin(cpus[0]);
	/* Wakers on every other processor, sleepers on the rest; alone, a processor does both. */
	nr_wakee_cpus = 0;
	for (int i = n > 1 ? 1 : 0; i < n; i += 2)
		wakee_cpus[nr_wakee_cpus++] = cpus[i];
	for (int i = 0; i < nr_wakee_cpus; i++) {
		for (int k = 0; k < WAKEES_PER_CPU; k++) {
			struct wakee *w = &wakees[wakee_cpus[i]][k];
			*w = {};
			w->fifo = k == 1;
			char name[TASK_COMM_LEN];
			snprintf(name, sizeof(name), "tiwakee/%d.%d", wakee_cpus[i], k);
			w->task = start_held_thread(wakee_fn, w, wakee_cpus[i], name);
			KTEST_ASSERT(t, !IS_ERR(w->task));
		}
	}
	int nr_wakers = 0;
	for (int i = 0; i < n; i += 2) {
		struct waker *k = &wakers[nr_wakers++];
		*k = {};
		k->seed = (u32)cpus[i] * 17 + 3;
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "tiwaker/%d", cpus[i]);
		k->task = start_held_thread(waker_fn, k, cpus[i], name);
		KTEST_ASSERT(t, !IS_ERR(k->task));
	}

	s64 start = ktime_get();
	bool stuck = false;
	while (!stuck && ktime_get() - start < (s64)stress_secs * NSEC_PER_SEC) {
		hr_sleep((ktime_t)(20 * NSEC_PER_MSEC));
		s64 now = ktime_get();
		for (int i = 0; i < nr_wakee_cpus; i++) {
			for (int k = 0; k < WAKEES_PER_CPU; k++) {
				struct wakee *w = &wakees[wakee_cpus[i]][k];
				s64 kick = AtomicRef(w->kick_ns).load(MemoryOrder::Acquire);
				if (kick && now - kick > NEAR_STUCK_NS) {
					pr_err("timer_idle_stress: %s/%d woken %lld ms ago, not run: state %lx on cpu %u\n",
					       w->task->comm, w->task->pid, (long long)((now - kick) / NSEC_PER_MSEC),
					       (unsigned long)w->task->state, task_cpu(w->task));
					sched_show_task(w->task);
					stuck = true;
				}
			}
		}
	}
	KTEST_EXPECT(t, !stuck);
	stress_failed = stuck;

	unsigned long kicks = 0, woken = 0;
	s64 worst = 0;
	for (int i = 0; i < nr_wakers; i++) {
		if (!stuck)
			kthread_stop(wakers[i].task);
		put_task_struct(wakers[i].task);
		kicks += wakers[i].kicks;
	}
	for (int i = 0; i < nr_wakee_cpus; i++) {
		for (int k = 0; k < WAKEES_PER_CPU; k++) {
			struct wakee *w = &wakees[wakee_cpus[i]][k];
			if (!stuck)
				kthread_stop(w->task);
			put_task_struct(w->task);
			woken += w->woken;
			if (w->worst_ns > worst)
				worst = w->worst_ns;
		}
	}
	KTEST_EXPECT(t, woken > 0);
	pr_info("timer_idle_stress: %d wakers, %lu wake-ups, %lu runs, longest wait %lld us\n", nr_wakers,
		kicks, woken, (long long)(worst / 1000));
}

/*
 * One sleeper on an otherwise idle machine, as start-up's probes sleep and
 * as the grace-period thread waits once the rest is quiet: the runner alone
 * sleeps, now on the wheel, now on a high-resolution timer, moving to
 * another processor now and then, and every other processor idles with its
 * tick stopped. Each sleep must end within a second of its time.
 */
void lone_sleeper_on_an_idle_machine(struct ktest *t)
{
	int cpu, n = 0, cpus[NR_CPUS];
	u32 seed = 97;

	if (!ktest_named("timer_idle_stress"))
		KTEST_SKIP(t, "a soak: run it by name");
	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left a sleeper stuck");

	for_each_online_cpu(cpu)
		cpus[n++] = cpu;
	runner_pin pin(cpus[0]);
	unsigned long sleeps = 0;
	s64 worst = 0, start = ktime_get();
	bool late = false;
	while (ktime_get() - start < (s64)stress_secs * NSEC_PER_SEC) {
		u32 r = next_rand(&seed);
		if (r % 16 == 0)
			set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpus[(r >> 4) % (u32)n]));
		s64 before = ktime_get(), asked;
		if ((r >> 8) % 2) {
			long j = 1 + (long)((r >> 9) % 12);
			asked = (j + 1) * (s64)TICK_NSEC;
			schedule_timeout_uninterruptible(j);
		} else {
			asked = 100000 + (s64)((r >> 9) % 20000000);
			hr_sleep((ktime_t)asked);
		}
		s64 over = ktime_get() - before - asked;
		if (over > worst)
			worst = over;
		if (over > NEAR_STUCK_NS) {
			pr_err("timer_idle_stress: a sleep of %lld us on cpu %d ended %lld ms late\n",
			       (long long)(asked / 1000), smp_processor_id(), (long long)(over / NSEC_PER_MSEC));
			late = true;
		}
		sleeps++;
	}
	KTEST_EXPECT(t, !late);
	KTEST_EXPECT(t, sleeps > 0);
	pr_info("timer_idle_stress: %lu lone sleeps, latest %lld us late\n", sleeps, (long long)(worst / 1000));
}

int __init stress_secs_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 10, &v) && v)
		stress_secs = v;
	return 1;
}

void sleepers_keep_waking(struct ktest *t)
{
	run_stress(t, stress_secs, true, 2);
}

void wanderers_keep_waking(struct ktest *t)
{
	run_stress(t, stress_secs, false, 3);
}

void wanderers_with_thread_churn(struct ktest *t)
{
	run_stress(t, stress_secs, false, 3, true);
}

} // namespace

__setup("timer_idle_stress=", stress_secs_setup);

KTEST_SUITE(timer_idle_stress, KTEST_CASE(sleepers_keep_waking), KTEST_CASE(wanderers_keep_waking),
	    KTEST_CASE(wanderers_with_thread_churn), KTEST_CASE(remote_adds_reach_idle_processors),
	    KTEST_CASE(remote_wakeups_reach_idle_processors), KTEST_CASE(lone_sleeper_on_an_idle_machine));
