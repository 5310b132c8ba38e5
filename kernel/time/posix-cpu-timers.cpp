/*
 * CPU-time clocks and timers: the clocks of a thread's or a process's CPU
 * time (profiling = user + system, virtual = user, scheduler = run time in
 * ns), timers on them, the process-wide expiries of the virtual and
 * profiling interval timers and of the CPU-time limit, and the real-time
 * run-time watchdog. The tick only queues a task that has an expiry armed;
 * a per-CPU thread compares the clocks with the expiries and fires.
 */
#include <varno/random.h>
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/sched/policy.h>
#include <varno/smpboot.h>
#include <varno/percpu.h>
#include <varno/jiffies.h>
#include <varno/time.h>
#include <varno/time64.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/irqflags.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <varno/trace_events_timer.h>
#include "posix-cpu-timers-exit.h"

namespace {

/* At most this many timers move to the firing list per clock list and check. */
constexpr int MAX_COLLECT = 20;

// Nanoseconds in one tick, filled in by init_posix_cpu_timers. check_cpu_itimer uses it as the
// threshold at which accumulated interval rounding amounts to a whole tick.
u64 onecputick;

// The expiry thread of each CPU. run_posix_cpu_timers queues nothing while this is still null.
DEFINE_PER_CPU(struct task_struct *, posix_timer_task);
// Head of the CPU's queue of tasks to check, linked through posix_timer_list. Both the tick and
// the thread change it with interrupts off.
DEFINE_PER_CPU(struct task_struct *, posix_timer_tasklist);

// Accepts a clock id if its clock index is in range and its pid names a task the clock may refer
// to. A pid of 0 stands for the caller and needs no lookup.
int check_clock(const clockid_t which_clock)
{
	int error = 0;
	struct task_struct *p;
	const pid_t pid = CPUCLOCK_PID(which_clock);

	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (pid == 0)
		return 0;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	// A per-thread clock must belong to the caller's own thread group. A process clock may name
	// any process, but only by its group leader's pid.
	if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current)
						     : has_group_leader_pid(p)))
		error = -EINVAL;
	rcu_read_unlock();
	return error;
}

// CPU times here have two units: nanoseconds for the scheduler clock, ticks for the other two.
// With HZ at 250, 1001 ticks become 4 s and 4,000,000 ns.
struct timespec cpu_to_timespec(const clockid_t which_clock, u64 cpu)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		return ns_to_timespec((s64)cpu);
	struct timespec tp;
	tp.tv_sec = (long)(cpu / HZ);
	tp.tv_nsec = (long)((cpu % HZ) * TICK_NSEC);
	return tp;
}

// The reverse of cpu_to_timespec: the result is in the unit of the given clock, so it can be
// compared only with samples of that same clock.
u64 timespec_to_cpu(const clockid_t which_clock, const struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		return (u64)ktime_to_ns(timespec_to_ktime(*tp));
	struct timespec64 ts = timespec_to_timespec64(*tp);
	return timespec64_to_jiffies(&ts);
}

/* Moves a periodic timer past now, counting the skipped intervals as overruns. */
void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	int i;
	u64 delta, incr;

	// A one-shot timer has no period to advance by.
	if (timer->it.cpu.incr == 0)
		return;
	if (now < timer->it.cpu.expires)
		return;

	incr = timer->it.cpu.incr;
	// Example: expiry 100, interval 10, now 135 gives delta 45. The interval doubles to 40 with i
	// at 2; 40 fits, so the expiry becomes 140 and the overrun count grows by 4. The left-over 5
	// is smaller than 20 and 10, so the walk ends with the expiry just past now.
	delta = now + incr - timer->it.cpu.expires;
	/* Doubling from the interval, then halving, keeps it logarithmic and overflow-free. */
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		timer->it.cpu.expires += incr;
		timer->it_overrun = timer_overrun_add(timer->it_overrun, 1LL << i);
		delta -= incr;
	}
}

// In an expiry cache a zero field means that nothing is armed on that clock, so all three at zero
// means there is nothing to check.
bool task_cputime_zero(const struct task_cputime *cputime)
{
	return !cputime->utime && !cputime->stime && !cputime->sum_exec_runtime;
}

u64 prof_ticks(struct task_struct *p) { return p->utime + p->stime; }
u64 virt_ticks(struct task_struct *p) { return p->utime; }

// Any index other than the profiling and virtual ones falls to the scheduler clock, so callers
// must have validated the clock id beforehand.
u64 cpu_clock_sample(const clockid_t which_clock, struct task_struct *p)
{
	switch (CPUCLOCK_WHICH(which_clock)) {
	case CPUCLOCK_PROF:
		return prof_ticks(p);
	case CPUCLOCK_VIRT:
		return virt_ticks(p);
	default:
		return task_sched_runtime(p);
	}
}

/* Raises an atomic total to val; totals only grow. */
void update_gt_cputime(atomic64_t *cputime, u64 sum)
{
	u64 curr_cputime;
retry:
	curr_cputime = (u64)atomic64_read(cputime);
	if (sum > curr_cputime) {
		// A failed exchange means another CPU changed the total in between. The retry reads it
		// again and stops if it has already reached sum.
		if ((u64)atomic64_cmpxchg(cputime, (s64)curr_cputime, (s64)sum) != curr_cputime)
			goto retry;
	}
}

// The three totals are read one after the other, so together they are not one atomic snapshot.
void sample_cputime_atomic(struct task_cputime *times, struct task_cputime_atomic *atomic_times)
{
	times->utime = (cputime_t)atomic64_read(&atomic_times->utime);
	times->stime = (cputime_t)atomic64_read(&atomic_times->stime);
	times->sum_exec_runtime = (u64)atomic64_read(&atomic_times->sum_exec_runtime);
}

u64 sample_of(const clockid_t which_clock, const struct task_cputime &c)
{
	switch (CPUCLOCK_WHICH(which_clock)) {
	case CPUCLOCK_PROF:
		return c.utime + c.stime;
	case CPUCLOCK_VIRT:
		return c.utime;
	default:
		return c.sum_exec_runtime;
	}
}

// Adds up the whole group on each call and leaves the running totals alone. That suits reading a
// clock; arming a timer needs cpu_timer_sample_group.
u64 cpu_clock_sample_group(const clockid_t which_clock, struct task_struct *p)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	return sample_of(which_clock, cputime);
}

// Samples the group's running totals and starts them if they are off. Arming a process timer
// depends on this side effect, because check_process_timers returns at once while the totals are
// not running.
u64 cpu_timer_sample_group(const clockid_t which_clock, struct task_struct *p)
{
	struct task_cputime cputime;
	thread_group_cputimer(p, &cputime);
	return sample_of(which_clock, cputime);
}

int posix_cpu_clock_get_task(struct task_struct *tsk, const clockid_t which_clock, struct timespec *tp)
{
	int err = -EINVAL;
	u64 rtn;

	if (CPUCLOCK_PERTHREAD(which_clock)) {
		if (same_thread_group(tsk, current)) {
			rtn = cpu_clock_sample(which_clock, tsk);
			err = 0;
		}
	} else {
		// The caller itself is accepted even when it is not the leader, since a pid of 0 passes
		// current here. Any other task must be a group leader.
		if (tsk == current || thread_group_leader(tsk)) {
			rtn = cpu_clock_sample_group(which_clock, tsk);
			err = 0;
		}
	}
	if (!err)
		*tp = cpu_to_timespec(which_clock, rtn);
	return err;
}

// Queues a timer on its clock's sorted list and lowers the cached earliest expiry if needed.
// Callers hold the target's sighand lock, which guards both the lists and the cache.
void arm_timer(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	struct list_head *head, *listpos;
	struct task_cputime *cputime_expires;
	struct cpu_timer_list *const nt = &timer->it.cpu;
	struct cpu_timer_list *next;

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		head = p->cpu_timers;
		cputime_expires = &p->cputime_expires;
	} else {
		head = p->signal->cpu_timers;
		cputime_expires = &p->signal->cputime_expires;
	}
	// cpu_timers is an array of three list heads in the order of the clock indices: profiling,
	// virtual, scheduler.
	head += CPUCLOCK_WHICH(timer->it_clock);

	listpos = head;
	list_for_each_entry(next, head, entry) {
		// The strict comparison places a timer behind those with an equal expiry. A new 8 in a
		// list of 5, 8, 12 goes between 8 and 12.
		if (nt->expires < next->expires)
			break;
		listpos = &next->entry;
	}
	list_add(&nt->entry, listpos);

	if (listpos == head) {
		u64 exp = nt->expires;
		/* The earliest expiry of its list: lower the cache. */
		switch (CPUCLOCK_WHICH(timer->it_clock)) {
		// The stime field of an expiry cache holds the profiling expiry, which is compared with
		// user plus system time, not with system time alone. The cache can already be lower than
		// the list's head, because interval timers and the CPU limit share it.
		case CPUCLOCK_PROF:
			if (cputime_expires->stime == 0 || cputime_expires->stime > exp)
				cputime_expires->stime = (cputime_t)exp;
			break;
		case CPUCLOCK_VIRT:
			if (cputime_expires->utime == 0 || cputime_expires->utime > exp)
				cputime_expires->utime = (cputime_t)exp;
			break;
		case CPUCLOCK_SCHED:
			if (cputime_expires->sum_exec_runtime == 0 || cputime_expires->sum_exec_runtime > exp)
				cputime_expires->sum_exec_runtime = exp;
			break;
		}
	}
}

// Acts on one expired timer, with its it_lock held by the caller. An expiry of 0 afterwards marks
// it disarmed. A periodic timer whose signal was queued keeps its old expiry until
// posix_cpu_timer_schedule moves it on.
void cpu_timer_fire(struct k_itimer *timer)
{
	// The thread-id flag is masked out, so SIGEV_NONE is recognised with or without it. Such a
	// timer sends nothing and just becomes disarmed.
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		timer->it.cpu.expires = 0;
	} else if (unlikely(timer->sigq == nullptr)) {
		/* A sleeping clock_nanosleep: wake it. */
		wake_up_process(timer->it_process);
		// do_cpu_nanosleep tests for this zero after waking to tell a real expiry from any other
		// wake-up.
		timer->it.cpu.expires = 0;
	} else if (timer->it.cpu.incr == 0) {
		posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		/* Ignored: no delivery will re-arm it, so re-arm now. */
		posix_cpu_timer_schedule(timer);
	}
}

void cleanup_timers_list(struct list_head *head)
{
	struct cpu_timer_list *timer, *next;
	// Deleting with reinitialisation leaves each entry pointing to itself, so a later
	// posix_cpu_timer_del finds it empty.
	list_for_each_entry_safe(timer, next, head, entry)
		list_del_init(&timer->entry);
}

} // namespace

/* The exit of a task or group that has CPU timers: each timer's entry made empty. */
extern "C" noinline void posix_cpu_timers_unlink_lists(struct list_head *head)
{
	// The head is advanced twice to cover the three lists of the array, the same three that
	// posix_cpu_timers_cleanup tests.
	cleanup_timers_list(head);
	cleanup_timers_list(++head);
	cleanup_timers_list(++head);
}

namespace {

// Moves due timers from one sorted list to the firing list and returns the expiry of the first one
// left, or 0 if the list is empty. Callers store the result in the expiry cache, where 0 likewise
// means nothing armed.
u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
	int maxfire = MAX_COLLECT;

	while (!list_empty(timers)) {
		struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
		// The count drops before the move, so a pass moves at most 19 timers and stops at the
		// twentieth. That one's expiry is returned even if it has passed, which makes the next
		// check find the rest due.
		if (!--maxfire || curr < t->expires)
			return t->expires;
		// Tells posix_cpu_timer_set and posix_cpu_timer_del that the entry now sits on the expiry
		// thread's private list, so they must not unlink it themselves.
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	return 0;
}

// Runs under the sighand lock. It collects the thread's due timers and rebuilds its expiry cache
// from what remains, then applies the real-time run limit.
void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct list_head *timers = tsk->cpu_timers;
	struct task_cputime *tsk_expires = &tsk->cputime_expires;
	u64 expires;
	unsigned long soft;

	if (!task_cputime_zero(tsk_expires)) {
		// The order of the three calls must follow the array: profiling, virtual, scheduler, one
		// step of the list pointer each time.
		expires = check_timers_list(timers, firing, prof_ticks(tsk));
		tsk_expires->stime = (cputime_t)expires;
		expires = check_timers_list(++timers, firing, virt_ticks(tsk));
		tsk_expires->utime = (cputime_t)expires;
		tsk_expires->sum_exec_runtime = check_timers_list(++timers, firing, tsk->se.sum_exec_runtime);
	}

	/* The real-time watchdog: a real-time task that never sleeps. */
	soft = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_max);

		// The hard limit is tested first, since a task past it is killed and needs no warning
		// signal.
		if (hard != RLIM_INFINITY && tsk->rt.timeout > rlim_rt_ticks(hard)) {
			__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			return;
		}
		if (tsk->rt.timeout > rlim_rt_ticks(soft)) {
			if (soft < hard) {
				// The limit is in microseconds, so the warning repeats after one more second. With
				// a soft limit of 500,000 and a hard one of 2,000,000, the soft limit becomes
				// 1,500,000 after the first signal.
				soft += USEC_PER_SEC;
				tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft;
			}
			pr_info("RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
			__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
		}
	}
}

// Turns off the group's running totals. The next thread_group_cputimer call brings them up to the
// full sum before turning them on again.
void stop_process_timers(struct signal_struct *sig)
{
	WRITE_ONCE(sig->cputimer.running, 0);
}

void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time,
		      int signo)
{
	// A zero expiry means the interval timer is not set.
	if (!it->expires)
		return;

	if (cur_time >= it->expires) {
		if (it->incr) {
			it->expires += it->incr;
			// Example with a tick of 4,000,000 ns and an interval error of 1,500,000: the third
			// expiry brings the error to 4,500,000, so the next expiry is pulled back by one tick
			// and 500,000 is carried on.
			it->error += it->incr_error;
			/* Carry the interval's rounding to whole units. */
			if (it->error >= onecputick) {
				it->expires -= cputime_one_jiffy;
				it->error -= (u32)onecputick;
			}
		} else {
			it->expires = 0;
		}
		trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL, task_tgid(tsk), cur_time);
		__group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
	}
	// Merges the interval timer into the earliest expiry of its clock. A value of 0 in *expires
	// means none so far, so it must not be treated as the smallest.
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

// The group counterpart of check_thread_timers, also under the sighand lock. It gathers timers,
// both interval timers and the CPU limit into three expiries and stores them as the new group
// cache.
void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	u64 utime, ptime, virt_expires, prof_expires;
	u64 sum_sched_runtime, sched_expires;
	struct list_head *timers = sig->cpu_timers;
	struct task_cputime cputime;
	unsigned long soft;

	if (!READ_ONCE(sig->cputimer.running))
		return;
	/* One thread checks; the others skip. */
	WRITE_ONCE(sig->cputimer.checking_timer, 1);

	// Uses the running totals, the same source that arming sampled, so no walk over the threads is
	// needed here.
	sample_cputime_atomic(&cputime, &sig->cputimer.cputime_atomic);
	utime = cputime.utime;
	ptime = utime + cputime.stime;
	sum_sched_runtime = cputime.sum_exec_runtime;

	prof_expires = check_timers_list(timers, firing, ptime);
	virt_expires = check_timers_list(++timers, firing, utime);
	sched_expires = check_timers_list(++timers, firing, sum_sched_runtime);

	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

	soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
	if (soft != RLIM_INFINITY) {
		// Whole seconds of user plus system time, rounded down: with HZ at 250, 2,499 ticks count
		// as 9 seconds.
		unsigned long psecs = (unsigned long)(ptime / HZ);
		unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
		u64 x;
		if (psecs >= hard) {
			/* At the hard limit the process is killed. */
			__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
			// Must be cleared on this early exit too; if it stayed set, fastpath_timer_check would
			// skip the group's expiries from then on.
			WRITE_ONCE(sig->cputimer.checking_timer, 0);
			return;
		}
		if (psecs >= soft) {
			__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
			if (soft < hard) {
				/* Again every further CPU second. */
				soft++;
				sig->rlim[RLIMIT_CPU].rlim_cur = soft;
			}
		}
		// The limit has no timer of its own, so it shares the profiling expiry. After a soft limit
		// of 10 was reached and raised to 11, the next check falls due at 11 seconds.
		x = rlim_cpu_ticks(soft);
		if (!prof_expires || x < prof_expires)
			prof_expires = x;
	}

	// The cache is overwritten, not just lowered. This is where expiries left behind by cancelled
	// timers disappear.
	sig->cputime_expires.stime = (cputime_t)prof_expires;
	sig->cputime_expires.utime = (cputime_t)virt_expires;
	sig->cputime_expires.sum_exec_runtime = sched_expires;
	if (task_cputime_zero(&sig->cputime_expires))
		stop_process_timers(sig);
	// Cleared only after the new expiries are stored, because fastpath_timer_check compares
	// against them once it sees the flag down.
	WRITE_ONCE(sig->cputimer.checking_timer, 0);
}

// A zero expiry field is skipped as not armed. The stime expiry is compared with user plus system
// time, matching how arm_timer fills it.
bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *expires)
{
	if (expires->utime && sample->utime >= expires->utime)
		return true;
	if (expires->stime && sample->utime + sample->stime >= expires->stime)
		return true;
	if (expires->sum_exec_runtime != 0 && sample->sum_exec_runtime >= expires->sum_exec_runtime)
		return true;
	return false;
}

// A cheap test made without the sighand lock. Its answer is only a hint:
// posix_cpu_timers_check_task takes the lock and compares again before anything fires.
bool fastpath_timer_check(struct task_struct *tsk)
{
	struct signal_struct *sig;

	if (!task_cputime_zero(&tsk->cputime_expires)) {
		struct task_cputime task_sample = {};
		task_sample.utime = tsk->utime;
		task_sample.stime = tsk->stime;
		task_sample.sum_exec_runtime = tsk->se.sum_exec_runtime;
		if (task_cputime_expired(&task_sample, &tsk->cputime_expires))
			return true;
	}

	sig = tsk->signal;
	if (READ_ONCE(sig->cputimer.running) && !READ_ONCE(sig->cputimer.checking_timer)) {
		struct task_cputime group_sample;
		sample_cputime_atomic(&group_sample, &sig->cputimer.cputime_atomic);
		if (task_cputime_expired(&group_sample, &sig->cputime_expires))
			return true;
	}
	return false;
}

/* ---- the per-CPU expiry thread ---- */

int posix_cpu_thread_should_run(unsigned int cpu)
{
	return per_cpu(posix_timer_tasklist, cpu) != nullptr;
}

// Takes the whole queue of its CPU in one step, then checks the tasks with interrupts on.
void posix_cpu_thread_fn(unsigned int cpu)
{
	struct task_struct *tsk, *next;

	// The tick adds to this list on the same CPU, so reading the head and clearing it must not be
	// interrupted.
	local_irq_disable();
	tsk = per_cpu(posix_timer_tasklist, cpu);
	per_cpu(posix_timer_tasklist, cpu) = nullptr;
	local_irq_enable();

	while (tsk) {
		next = tsk->posix_timer_list;
		posix_cpu_timers_check_task(tsk);
		/* The last task points to itself. */
		if (next == tsk)
			next = nullptr;
		// From here the tick may queue the task again and overwrite the link, which is why next
		// was read before. The reference dropped below was taken when the task was queued.
		tsk->posix_timer_list = nullptr;
		put_task_struct(tsk);
		tsk = next;
	}
}

// Runs once in each thread. The highest FIFO priority lets expiries be handled ahead of ordinary
// tasks, and PF_NOFREEZE keeps the thread out of the freezer.
void posix_cpu_thread_setup(unsigned int cpu)
{
	struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
	sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	current->flags |= PF_NOFREEZE;
}

// The store member makes the hotplug code publish each thread in posix_timer_task, where the tick
// looks for it.
struct smp_hotplug_thread posix_cpu_threads = {
	.store = &posix_timer_task,
	.thread_should_run = posix_cpu_thread_should_run,
	.thread_fn = posix_cpu_thread_fn,
	.setup = posix_cpu_thread_setup,
	.thread_comm = "posixcputmr/%u",
};

/* ---- sleeping on a CPU clock ---- */

int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
{
	// The timer lives on this stack, so no path may return while it is still on a list. Its sigq
	// stays null after the memset, and that makes cpu_timer_fire wake it_process instead of
	// sending a signal.
	struct k_itimer timer;
	int error;

	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	static struct itimerspec zero_it;
	memset(it, 0, sizeof(*it));
	it->it_value = *rqtp;

	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, it, nullptr);
	if (error) {
		/* The target is gone: the deletion drops the reference the creation took. */
		posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
		return error;
	}

	while (!signal_pending(current)) {
		if (timer.it.cpu.expires == 0) {
			/* It fired. */
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		// The state is set before it_lock is released. Firing needs that lock, so a wake-up
		// arriving before schedule() makes the task runnable again and is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	/* Interrupted: report the absolute expiry and what remained. */
	*rqtp = cpu_to_timespec(which_clock, timer.it.cpu.expires);
	// Setting a zero time disarms the timer and returns the remaining time through it. The
	// absolute expiry had to be saved first, because this call overwrites it. A result of 1 means
	// the timer was already collected for firing.
	error = posix_cpu_timer_set(&timer, 0, &zero_it, it);
	/*
	 * Not firing: disarmed, or its target was reaped while we slept (the
	 * reaping unlinked it); either way the deletion drops the reference.
	 */
	if (error != 1)
		posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.it_lock);

	// The lock is dropped between attempts so that the expiry thread can take it, unlink the entry
	// and clear the firing mark; the deletion then succeeds.
	while (error == 1) {
		/* Still on the expiry thread's firing list. */
		spin_lock_irq(&timer.it_lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
	}

	// Nothing left to wait for counts as a completed sleep, even though a signal ended it.
	if ((it->it_value.tv_sec | it->it_value.tv_nsec) == 0)
		return 0;
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block);

long posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
	struct restart_block *restart_block = &current->restart_block;
	struct itimerspec it;
	int error;

	/* A thread cannot wait for its own CPU time. */
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;

	error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		// An absolute sleep can be repeated with its original arguments, so it needs neither a
		// restart block nor a remaining time.
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->nanosleep.clockid = which_clock;
		restart_block->nanosleep.rmtp = rmtp;
		// do_cpu_nanosleep has replaced *rqtp with the absolute expiry, so this saves a point on
		// the clock and not the requested duration.
		restart_block->nanosleep.expires = (u64)timespec_to_ns(rqtp);
	}
	return error;
}

// Resumes an interrupted relative sleep as an absolute one, so CPU time used before the signal is
// not waited for again. Repeated interruptions go round the same path.
long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct itimerspec it;
	struct timespec t = ns_to_timespec((s64)restart_block->nanosleep.expires);
	int error;

	error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		struct timespec *rmtp = restart_block->nanosleep.rmtp;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		restart_block->nanosleep.expires = (u64)timespec_to_ns(&t);
	}
	return error;
}

/* ---- clock ids 2 and 3 ---- */

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
// Like the process clock above, this has pid 0, which the generic functions resolve to the caller.
// The wrappers below ignore the clock id they receive and pass one of these two.
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}
int process_cpu_timer_create(struct k_itimer *timer)
{
	// The later timer functions decode the clock from it_clock, so the encoded id must replace the
	// fixed one before the timer is created.
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
long process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
// A sleep begun through process_cpu_nsleep puts posix_cpu_nsleep_restart in the restart block, so
// this entry just refuses.
long process_cpu_nsleep_restart(struct restart_block *)
{
	return -EINVAL;
}
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}
int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

} // namespace

extern "C" {

const struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
	.clock_adj = nullptr,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.nsleep_restart = posix_cpu_nsleep_restart,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
};

// Samples the group's running totals, starting them on first use. update_gt_cputime only raises
// values, so totals left from an earlier run cannot move backwards.
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	struct task_cputime sum;

	if (!READ_ONCE(cputimer->running)) {
		/*
		 * Start accumulating: raise the totals to the full sum first, so
		 * that they never run behind what the threads already used.
		 */
		thread_group_cputime(tsk, &sum);
		update_gt_cputime(&cputimer->cputime_atomic.utime, sum.utime);
		update_gt_cputime(&cputimer->cputime_atomic.stime, sum.stime);
		update_gt_cputime(&cputimer->cputime_atomic.sum_exec_runtime, sum.sum_exec_runtime);
		// Set after the totals are raised, since both the fast check and check_process_timers rely
		// on them once this flag is on.
		WRITE_ONCE(cputimer->running, 1);
	}
	sample_cputime_atomic(times, &cputimer->cputime_atomic);
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	int error = check_clock(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		// The profiling and virtual clocks advance in ticks, so their resolution is a tick; the
		// scheduler clock reports 1 ns.
		tp->tv_nsec = (long)TICK_NSEC;
		if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
			tp->tv_nsec = 1;
	}
	return error;
}

// CPU clocks cannot be set. A valid clock gives -EPERM, while a bad id still gives the -EINVAL of
// check_clock.
int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *tp)
{
	int error = check_clock(which_clock);
	if (error == 0)
		error = -EPERM;
	return error;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	const pid_t pid = CPUCLOCK_PID(which_clock);
	int err = -EINVAL;

	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (pid == 0)
		return posix_cpu_clock_get_task(current, which_clock, tp);

	// No reference is taken on the task, so the RCU section must span both the lookup and the
	// sampling.
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p)
		err = posix_cpu_clock_get_task(p, which_clock, tp);
	rcu_read_unlock();
	return err;
}

// Binds a timer to its target task and takes a reference that posix_cpu_timer_del drops. The timer
// starts disarmed, on no list.
int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	int ret = 0;
	const pid_t pid = CPUCLOCK_PID(new_timer->it_clock);
	struct task_struct *p;

	if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
		return -EINVAL;

	// Makes the entry a valid empty node, so unlinking a timer that was never armed is harmless.
	INIT_LIST_HEAD(&new_timer->it.cpu.entry);

	rcu_read_lock();
	if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
		if (pid == 0) {
			p = current;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !same_thread_group(p, current))
				p = nullptr;
		}
	} else {
		if (pid == 0) {
			// A process timer is tied to the group leader, whichever thread creates it.
			p = current->group_leader;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !has_group_leader_pid(p))
				p = nullptr;
		}
	}
	// The reference must be taken before the RCU section ends, or the task found could be freed in
	// between. With no task the pointer is null and creation fails.
	new_timer->it.cpu.task = p;
	if (p)
		get_task_struct(p);
	else
		ret = -EINVAL;
	rcu_read_unlock();
	return ret;
}

// Returns 0 once the timer is unlinked and its task reference dropped. It returns 1 while the
// timer is being fired; then nothing is released, and the caller must drop it_lock and try again.
int posix_cpu_timer_del(struct k_itimer *timer)
{
	int ret = 0;
	unsigned long flags;
	struct sighand_struct *sighand;
	struct task_struct *p = timer->it.cpu.task;

	WARN_ON_ONCE(p == nullptr);

	sighand = lock_task_sighand(p, &flags);
	if (unlikely(sighand == nullptr)) {
		/* The task is gone: its exit emptied the lists. */
		WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
	} else {
		if (timer->it.cpu.firing)
			ret = 1;
		else
			list_del(&timer->it.cpu.entry);
		unlock_task_sighand(p, &flags);
	}

	if (!ret)
		put_task_struct(timer->it.cpu.task);
	return ret;
}

// Replaces the timer's setting and optionally reports the old one. It returns 0 when done, -ESRCH
// if the target is gone, and 1 if the timer is being fired, in which case the new setting is not
// applied.
int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
			struct itimerspec *old)
{
	unsigned long flags;
	struct sighand_struct *sighand;
	struct task_struct *p = timer->it.cpu.task;
	u64 old_expires, new_expires, old_incr, val;
	int ret;

	WARN_ON_ONCE(p == nullptr);

	new_expires = timespec_to_cpu(timer->it_clock, &new_setting->it_value);

	sighand = lock_task_sighand(p, &flags);
	if (unlikely(sighand == nullptr))
		return -ESRCH;

	// Saved now because the bump and the new setting below change these fields.
	old_incr = timer->it.cpu.incr;
	old_expires = timer->it.cpu.expires;
	if (unlikely(timer->it.cpu.firing)) {
		/* The pending firing is dropped. */
		timer->it.cpu.firing = -1;
		ret = 1;
	} else {
		list_del_init(&timer->it.cpu.entry);
		ret = 0;
	}

	// For a process timer the sample also turns on the group's running totals, which must be on
	// before the timer is armed.
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		val = cpu_clock_sample(timer->it_clock, p);
	else
		val = cpu_timer_sample_group(timer->it_clock, p);

	if (old) {
		if (old_expires == 0) {
			old->it_value.tv_sec = 0;
			old->it_value.tv_nsec = 0;
		} else {
			// A periodic timer may lag behind the clock; moving it forward first makes the
			// reported remainder refer to its next expiry.
			bump_cpu_timer(timer, val);
			if (val < timer->it.cpu.expires) {
				old_expires = timer->it.cpu.expires - val;
				old->it_value = cpu_to_timespec(timer->it_clock, old_expires);
			} else {
				// An expiry already reached is reported as 1 ns, because a zero value would read
				// as disarmed.
				old->it_value.tv_nsec = 1;
				old->it_value.tv_sec = 0;
			}
		}
	}

	if (unlikely(ret)) {
		unlock_task_sighand(p, &flags);
		goto out;
	}

	// A relative time becomes absolute on the clock just sampled: a request of 50 at sample 200
	// expires at 250. Zero stays zero, as it means disarm.
	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;

	timer->it.cpu.expires = new_expires;
	// Only an expiry still ahead is queued. One already reached is fired further down, once the
	// sighand lock is released.
	if (new_expires != 0 && val < new_expires)
		arm_timer(timer);

	unlock_task_sighand(p, &flags);

	timer->it.cpu.incr = timespec_to_cpu(timer->it_clock, &new_setting->it_interval);
	// Gives a new even number: 3 becomes 4, and 4 becomes 6. An odd value, as left by a periodic
	// firing, marks a signal waiting to re-arm the timer, and that claim ends here.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	// Starts at -1 so that the first expiry, counted as one, yields no overrun.
	timer->it_overrun = -1;

	// Done outside the sighand lock, because firing can reach posix_cpu_timer_schedule, which
	// takes that lock again.
	if (new_expires != 0 && !(val < new_expires)) {
		/* Already reached: fire now. */
		cpu_timer_fire(timer);
	}
	ret = 0;
out:
	if (old)
		old->it_interval = cpu_to_timespec(timer->it_clock, old_incr);
	return ret;
}

// Reports the interval and the time left without moving the timer or re-arming it. An expiry of 0
// is reported as a zero value, meaning disarmed.
void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
	u64 now;
	struct task_struct *p = timer->it.cpu.task;

	WARN_ON_ONCE(p == nullptr);

	itp->it_interval = cpu_to_timespec(timer->it_clock, timer->it.cpu.incr);
	if (timer->it.cpu.expires == 0) {
		itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
		return;
	}

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		now = cpu_clock_sample(timer->it_clock, p);
	} else {
		unsigned long flags;
		struct sighand_struct *sighand = lock_task_sighand(p, &flags);
		if (unlikely(sighand == nullptr)) {
			/* The process is gone: the timer is disarmed. */
			timer->it.cpu.expires = 0;
			itp->it_value = cpu_to_timespec(timer->it_clock, timer->it.cpu.expires);
			return;
		}
		// The plain group sum is enough here, as merely reading a timer has no need to start the
		// running totals.
		now = cpu_clock_sample_group(timer->it_clock, p);
		unlock_task_sighand(p, &flags);
	}

	if (now < timer->it.cpu.expires) {
		itp->it_value = cpu_to_timespec(timer->it_clock, timer->it.cpu.expires - now);
	} else {
		/* Due: it fires at once. */
		itp->it_value.tv_nsec = 1;
		itp->it_value.tv_sec = 0;
	}
}

// Moves a periodic timer past the current time and puts it back on its list, either after its
// signal is delivered or from cpu_timer_fire when the signal was ignored.
void posix_cpu_timer_schedule(struct k_itimer *timer)
{
	struct sighand_struct *sighand;
	unsigned long flags;
	struct task_struct *p = timer->it.cpu.task;
	u64 now;

	WARN_ON_ONCE(p == nullptr);

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		now = cpu_clock_sample(timer->it_clock, p);
		bump_cpu_timer(timer, now);
		// An exiting thread's timer is not queued again, though its expiry and overruns have been
		// updated.
		if (unlikely(p->exit_state))
			goto out;
		sighand = lock_task_sighand(p, &flags);
		if (!sighand)
			goto out;
	} else {
		sighand = lock_task_sighand(p, &flags);
		if (unlikely(sighand == nullptr)) {
			timer->it.cpu.expires = 0;
			goto out;
		} else if (unlikely(p->exit_state) && thread_group_empty(p)) {
			/* The process is exiting: leave the timer disarmed. */
			unlock_task_sighand(p, &flags);
			goto out;
		}
		now = cpu_timer_sample_group(timer->it_clock, p);
		bump_cpu_timer(timer, now);
	}
	arm_timer(timer);
	unlock_task_sighand(p, &flags);
out:
	// The overruns gathered so far are kept for the signal being reported and the count restarts.
	// The increment that follows turns the odd pending number from the firing even again.
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

// Works in two phases: due timers are collected on a local list under the sighand lock, then fired
// one by one under their own it_lock. Until its turn comes, a collected timer can still be reset
// by another thread.
void posix_cpu_timers_check_task(struct task_struct *tsk)
{
	LIST_HEAD(firing);
	struct k_itimer *timer, *next;
	unsigned long flags;

	if (!fastpath_timer_check(tsk))
		return;
	// No sighand means the task has already been released, so there is nothing to check.
	if (!lock_task_sighand(tsk, &flags))
		return;
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	unlock_task_sighand(tsk, &flags);

	/* Each timer's own lock is taken only now, after the signal lock. */
	list_for_each_entry_safe(timer, next, &firing, it.cpu.entry) {
		int cpu_firing;

		spin_lock(&timer->it_lock);
		list_del_init(&timer->it.cpu.entry);
		cpu_firing = timer->it.cpu.firing;
		// Cleared under it_lock after its value was read. From now on a waiting
		// posix_cpu_timer_del can succeed. A value of -1 was left by posix_cpu_timer_set.
		timer->it.cpu.firing = 0;
		/* A reset while it waited here drops this firing. */
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

// The tick's part: a few tests without locks, then the task is handed to this CPU's thread. It
// does not compare times; that is left to the thread.
void run_posix_cpu_timers(struct task_struct *tsk)
{
	unsigned int cpu = smp_processor_id();
	struct task_struct *tasklist;

	BUG_ON(!irqs_disabled());

	if (!per_cpu(posix_timer_task, cpu))
		return;
	/* Already queued, exiting, or nothing armed: nothing to do at this tick. */
	if (tsk->posix_timer_list || tsk->exit_state)
		return;
	if (task_cputime_zero(&tsk->cputime_expires) && task_cputime_zero(&tsk->signal->cputime_expires))
		return;

	// Keeps the task alive until the thread has checked it and drops the reference.
	get_task_struct(tsk);
	tasklist = per_cpu(posix_timer_tasklist, cpu);
	// The first task points to itself, so a non-null link always means queued. After A and then B
	// are queued, B points to A and A to A, and the thread's walk ends there.
	tsk->posix_timer_list = tasklist ? tasklist : tsk;
	per_cpu(posix_timer_tasklist, cpu) = tsk;
	wake_up_process(per_cpu(posix_timer_task, cpu));
}

// Lowers the group's cached expiry for an interval timer or the CPU limit. With oldval, *newval is
// relative and is made absolute here; without it, *newval is already absolute. The siglock must be
// held, as update_rlimit_cpu does.
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, cputime_t *newval,
			   cputime_t *oldval)
{
	u64 now, new_v;

	WARN_ON_ONCE(clock_idx == CPUCLOCK_SCHED);
	// Besides sampling, this starts the running totals, without which the expiry would never be
	// checked. The bare index serves as a clock id because only its clock part is used.
	now = cpu_timer_sample_group((clockid_t)clock_idx, tsk);

	if (oldval) {
		/* An interval timer being set: the old absolute expiry becomes what remained. */
		if (*oldval) {
			if (*oldval <= now)
				*oldval = cputime_one_jiffy;
			else
				*oldval -= now;
		}
		// Cancelling leaves the cached expiry as it is; the next check_process_timers finds
		// nothing due and recomputes it.
		if (!*newval)
			return;
		*newval += now;
	}

	new_v = *newval;
	switch (clock_idx) {
	case CPUCLOCK_PROF:
		// The cache is only ever lowered here, so an earlier expiry of another timer stays in
		// force.
		if (tsk->signal->cputime_expires.stime == 0 || tsk->signal->cputime_expires.stime > new_v)
			tsk->signal->cputime_expires.stime = (cputime_t)new_v;
		break;
	case CPUCLOCK_VIRT:
		if (tsk->signal->cputime_expires.utime == 0 || tsk->signal->cputime_expires.utime > new_v)
			tsk->signal->cputime_expires.utime = (cputime_t)new_v;
		break;
	}
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	cputime_t cputime = (cputime_t)rlim_cpu_ticks(rlim_new);

	SpinLockIrq guard{ task->sighand->siglock };
	// A null oldval marks the limit as an absolute CPU time. Raising the limit leaves an earlier
	// cached expiry in place, which costs one early check before it is recomputed.
	set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	// Uses the default template argument, so the entropy call is the one that takes its own pin.
	posix_cpu_timers_exit_inline(tsk);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	posix_cpu_timers_exit_group_inline(tsk);
}

} // extern "C"

// Runs at the early initcall stage, before the clocks are registered at the device stage. A
// failure stops the boot, as no CPU timer could fire without these threads.
static int __init posix_cpu_thread_init(void)
{
	BUG_ON(smpboot_register_percpu_thread(&posix_cpu_threads));
	return 0;
}
early_initcall(posix_cpu_thread_init);

static int __init init_posix_cpu_timers(void)
{
	// Operations not assigned below stay null in both tables. The thread clock gets no sleep
	// operation, in keeping with posix_cpu_nsleep, which refuses a wait on the caller's own CPU
	// time.
	struct k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	process.timer_create = process_cpu_timer_create;
	process.nsleep = process_cpu_nsleep;
	process.nsleep_restart = process_cpu_nsleep_restart;

	struct k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	thread.timer_create = thread_cpu_timer_create;

	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

	onecputick = TICK_NSEC;
	return 0;
}
device_initcall(init_posix_cpu_timers);
