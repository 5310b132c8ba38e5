/*
 * POSIX clocks and per-process timers. Every clock id is served by a
 * k_clock: the static clocks live in a 16-entry table, negative ids go to
 * the CPU-time clocks or, with low bits 3, to the dynamic (file) clocks.
 * Timers are found by id through a hash keyed by the owning process and
 * looked up under RCU; each is guarded by its own it_lock.
 */
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/syscalls.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/time.h>
#include <varno/time64.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/rculist.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/pid.h>

namespace {

// Gives 512 buckets. hash() keeps exactly this many top bits of its product, so the table size and
// the shift follow this one constant.
constexpr int HASH_BITS = 9;

// Source of every k_itimer here. Created with SLAB_PANIC at start-up, so the allocating code does
// not check the cache pointer itself.
struct kmem_cache *posix_timers_cache;
struct hlist_head posix_timers_hashtable[1 << HASH_BITS];
// Serialises insertion into and removal from the hash table; __lock_timer walks the buckets under
// RCU without taking it.
DEFINE_SPINLOCK(hash_lock);
// Indexed directly by clock id. A slot whose clock_getres is null counts as unregistered, which is
// why registration insists on that handler.
struct k_clock posix_clocks[MAX_CLOCKS];

// Folds both halves of the signal_struct address and the timer id into 32 bits, multiplies, and
// keeps the top 9 bits. A folded key of 1 gives bucket 195, a key of 2 gives 391, so neighbouring
// ids spread out. Insertion and lookup must use the same inputs or a timer cannot be found again.
unsigned int hash(struct signal_struct *sig, unsigned int nr)
{
	unsigned long a = (unsigned long)sig;
	u32 key = (u32)a ^ (u32)(a >> 32) ^ nr;
	return (u32)(key * 0x61C88647u) >> (32 - HASH_BITS);
}

// Compares owner as well as id, because ids are numbered per process and timers of different
// processes share buckets. The caller holds either hash_lock or the RCU read lock while it walks
// the chain.
struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id)
{
	struct k_itimer *timer;

	hlist_for_each_entry_rcu(timer, head, t_hash) {
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

// Picks the next free id for the calling process and links the timer into the hash under it.
// Returns the id, which is zero or positive, or -EAGAIN when a full round finds none. The cursor
// in signal_struct moves on even after success, so a just-deleted id is not handed out again at
// once.
int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;
	int first_free_id = sig->posix_timer_id;
	struct hlist_head *head;
	int ret = -ENOENT;

	do {
		// Taken anew for each candidate id, so that a long search does not keep other processes
		// off the table. Within one pass the test for a free id and the insertion are a single
		// step.
		spin_lock(&hash_lock);
		head = &posix_timers_hashtable[hash(sig, (unsigned int)sig->posix_timer_id)];
		if (!__posix_timers_find(head, sig, sig->posix_timer_id)) {
			hlist_add_head_rcu(&timer->t_hash, head);
			ret = sig->posix_timer_id;
		}
		/* After 0x7fffffff the search goes on from 0. */
		sig->posix_timer_id = (int)(((unsigned int)sig->posix_timer_id + 1) & 0x7fffffffu);
		if (sig->posix_timer_id == first_free_id && ret == -ENOENT)
			/* Every id is in use. */
			ret = -EAGAIN;
		spin_unlock(&hash_lock);
	} while (ret == -ENOENT);
	return ret;
}

struct timespec ts64_to_ts(const struct timespec64 &ts)
{
	return timespec64_to_timespec(ts);
}

/* ---- the static clocks ---- */

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	getnstimeofday64(&ts);
	*tp = ts64_to_ts(ts);
	return 0;
}

// Validates the time before converting it, then sets the system clock; the null second argument
// leaves the time zone alone.
int posix_clock_realtime_set(clockid_t, const struct timespec *tp)
{
	if (!timespec_valid(tp))
		return -EINVAL;
	struct timespec64 ts = timespec_to_timespec64(*tp);
	return do_sys_settimeofday64(&ts, nullptr);
}

// Passes on the result of do_adjtimex, which on success is the clock state and may be positive, so
// callers must test for negative values rather than for non-zero.
int posix_clock_realtime_adj(clockid_t, struct timex *t)
{
	return do_adjtimex(t);
}

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	ktime_get_ts64(&ts);
	*tp = ts64_to_ts(ts);
	return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	getrawmonotonic64(&ts);
	*tp = ts64_to_ts(ts);
	return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
	*tp = ts64_to_ts(current_kernel_time64());
	return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
	*tp = ts64_to_ts(get_monotonic_coarse64());
	return 0;
}

// The coarse clocks advance only with the timer tick, so their resolution is one tick rather than
// that of the hrtimers.
int posix_get_coarse_res(clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(TICK_NSEC);
	return 0;
}

int posix_get_boottime(clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(ktime_get_with_offset(TK_OFFS_BOOT));
	return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(ktime_get_with_offset(TK_OFFS_TAI));
	return 0;
}

int posix_get_hrtimer_res(clockid_t, struct timespec *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

/* ---- the common (hrtimer) timers ---- */

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	// The hrtimer is embedded in the k_itimer, so the owner is recovered from the member's
	// address.
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	int si_private = 0;

	SpinLockIrqSave guard{ timr->it_lock };
	// An odd it_requeue_pending means that a signal is out and the timer waits for its delivery to
	// be re-armed. The new value travels in the signal as si_private: a count of 4 becomes 5, and
	// do_schedule_next_timer re-arms only if it still reads 5. A one-shot timer sends 0.
	if (timr->it.real.interval != 0)
		si_private = ++timr->it_requeue_pending;

	if (posix_timer_event(timr, si_private)) {
		/*
		 * The signal is ignored: nobody will take it and re-arm the timer,
		 * so a periodic one re-arms itself. A tiny interval is pushed a tick
		 * further so that it cannot keep the softirq busy.
		 */
		if (timr->it.real.interval != 0) {
			ktime_t now = hrtimer_cb_get_time(timer);
			if (timr->it.real.interval < (ktime_t)TICK_NSEC)
				now = ktime_add(now, (ktime_t)TICK_NSEC);
			// Moves the expiry past now in whole intervals and returns how many were added. With a
			// 4 ms tick and a 1 ms interval, an expiry handled on time is looked at as if 4 ms
			// late, so it moves on by 5 ms and 5 is added to the overrun.
			s64 missed = (s64)hrtimer_forward(timer, now, timr->it.real.interval);
			timr->it_overrun = timer_overrun_add(timr->it_overrun, missed);
			ret = HRTIMER_RESTART;
			// Makes the count even again, since no signal is outstanding once the callback has
			// re-armed the timer itself.
			++timr->it_requeue_pending;
		}
	}
	return ret;
}

// Only initialises the hrtimer so that a later get, set or delete finds a valid one;
// common_timer_set initialises it again with the mode actually asked for.
int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

// Reports the interval and the time left. The caller holds it_lock, because a periodic timer may
// be moved forward and its overrun count changed here. A disarmed one-shot with notification reads
// as all zeros.
void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	ktime_t now, remaining, iv;
	struct hrtimer *timer = &timr->it.real.timer;

	memset(cur_setting, 0, sizeof(*cur_setting));
	iv = timr->it.real.interval;
	if (iv)
		cur_setting->it_interval = ktime_to_timespec(iv);
	else if (!hrtimer_active(timer) && timr->it_sigev_notify != SIGEV_NONE)
		return;

	/*
	 * The clock the hrtimer runs on, not necessarily the timer's own: a
	 * relative real-time timer is kept on the monotonic base.
	 */
	now = hrtimer_cb_get_time(timer);
	/* A periodic timer whose signal waits, or one without notification, moves on by itself. */
	if (iv && ((timr->it_requeue_pending & 1) || timr->it_sigev_notify == SIGEV_NONE))
		timr->it_overrun = timer_overrun_add(timr->it_overrun, (s64)hrtimer_forward(timer, now, iv));

	// After the forward step above this is positive for such a periodic timer. An expiry of 100 ms
	// with a 10 ms interval read at 135 ms has moved to 140 ms, so 5 ms remain.
	remaining = ktime_sub(hrtimer_get_expires(timer), now);
	if (remaining <= 0) {
		/* An expired one-shot without notification reads 0; the others 1 ns until taken. */
		if (timr->it_sigev_notify != SIGEV_NONE)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec(remaining);
	}
}

// Disarms the timer, then arms it with the new setting unless it_value is zero. Returns 1 when the
// callback is running on another CPU; the caller must then drop it_lock, wait and call again,
// because the callback needs that lock to finish. The old setting is read first, before the
// interval is cleared.
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		     struct itimerspec *old_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode;

	if (old_setting)
		common_timer_get(timr, old_setting);

	/* With the interval cleared the callback cannot re-arm the timer. */
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return 1;

	/* A new generation: signals of the previous setting re-arm nothing. */
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~1;
	timr->it_overrun_last = 0;

	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// Repeated for each setting, since the mode can change the clock base that the hrtimer uses;
	// the cancel above made sure that it is neither queued nor running.
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
	// Stored only after the old timer is cancelled, so the callback of the previous setting never
	// sees the new interval.
	timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

	if (timr->it_sigev_notify == SIGEV_NONE) {
		/* Never started: a relative expiry becomes absolute so that reading it works. */
		if (mode == HRTIMER_MODE_REL)
			hrtimer_set_expires(timer, ktime_add_safe(hrtimer_get_expires(timer),
								  hrtimer_cb_get_time(timer)));
		return 0;
	}
	hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, mode);
	return 0;
}

// Has the same contract as common_timer_set: 1 means that the callback is running and the deletion
// must be retried after it_lock is released. The cleared interval stays cleared, so the callback
// does not restart the timer meanwhile.
int common_timer_del(struct k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return 1;
	return 0;
}

long common_nsleep(clockid_t which_clock, int flags, struct timespec *tsave, struct timespec *rmtp)
{
	return hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				 which_clock);
}

/* ---- lookup ---- */

const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	if (id < 0)
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
		return nullptr;
	return &posix_clocks[id];
}

// Runs after the grace period, when no lookup that started before the removal can still be looking
// at the timer.
void k_itimer_rcu_free(struct callback_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, it.rcu);
	kmem_cache_free(posix_timers_cache, tmr);
}

// Returns a timer with its signal queue entry already allocated, or null with nothing left behind,
// so that expiry never has to allocate memory. The zeroed it_signal keeps the timer invisible to
// lookups, and the zeroed it_pid lets release_posix_timer run before a target is chosen.
struct k_itimer *alloc_posix_timer(void)
{
	auto *tmr = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	memset(&tmr->sigq->info, 0, sizeof(siginfo_t));
	return tmr;
}

// Gives back everything that a timer owns. it_id_set tells whether posix_timer_add linked it;
// unlinking a node that was never hashed would follow a null pointer. The hrtimer must be stopped
// by then, because the RCU head shares the union it with the timer state.
void release_posix_timer(struct k_itimer *tmr, bool it_id_set)
{
	if (it_id_set) {
		unsigned long flags;
		spin_lock_irqsave(&hash_lock, flags);
		hlist_del_rcu(&tmr->t_hash);
		spin_unlock_irqrestore(&hash_lock, flags);
	}
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	// The memory is freed later because a concurrent __lock_timer may have found the timer just
	// before it was unlinked and may still take its it_lock.
	call_rcu(&tmr->it.rcu, k_itimer_rcu_free);
}

bool sig_number_valid(int signo)
{
	if (signo <= 0 || !valid_signal(signo))
		return false;
	/* Not SIGKILL nor SIGSTOP, nor a signal whose default action dumps core. */
	return !sig_kernel_only(signo) && !sig_kernel_coredump(signo);
}

// Checks the notification request and returns the pid to signal, or null if it is invalid. The pid
// carries no reference of its own, so the caller stays in an RCU read section until it has taken
// one. Without SIGEV_THREAD_ID the target is the group leader.
struct pid *good_sigevent(struct sigevent *event)
{
	struct task_struct *rtn = current->group_leader;

	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID:
		// A thread can be named only within the caller's own process; a thread of another process
		// is refused.
		rtn = find_task_by_vpid(event->sigev_notify_thread_id);
		if (!rtn || !same_thread_group(rtn, current))
			return nullptr;
		[[fallthrough]];
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (!sig_number_valid(event->sigev_signo))
			return nullptr;
		[[fallthrough]];
	// The signal number is not checked here, as no signal is sent for this kind.
	case SIGEV_NONE:
		return task_pid(rtn);
	default:
		return nullptr;
	}
}

// Finds a timer of the calling process and returns it locked with interrupts off, or null with
// nothing held. The saved flags must go back to unlock_timer.
struct k_itimer *__lock_timer(int timer_id, unsigned long *flags)
{
	struct k_itimer *timr;

	/* Ids above 0x7fffffff are never handed out. */
	if ((unsigned long long)(unsigned int)timer_id > 0x7fffffffULL)
		return nullptr;

	rcu_read_lock();
	struct signal_struct *sig = current->signal;
	timr = __posix_timers_find(&posix_timers_hashtable[hash(sig, (unsigned int)timer_id)], sig, timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		// The timer may have been deleted between the lookup and the lock. timer_delete clears
		// it_signal under it_lock, so once this test passes the timer stays until the lock is
		// dropped, and the RCU section can end.
		if (timr->it_signal == current->signal) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

/*
 * A wait for a timer's running callback: prepared while the timer is locked,
 * carried out after unlock_timer. By then a timer_delete on another thread
 * may have freed the timer, so the wait reads nothing of it.
 */
struct callback_wait {
	// When false, the other two fields are null and the wait is a plain one-tick sleep.
	bool hrtimer;
	struct hrtimer_cpu_base *cpu_base;
	const struct hrtimer *timer;
};

struct callback_wait prepare_callback_wait(const struct k_clock *kc, struct k_itimer *timr)
{
	lockdep_assert_held(&timr->it_lock);
	/*
	 * An alarm timer's callback runs in its hrtimer's callback: wait on that,
	 * since a caller above the expiry thread's priority would otherwise spin.
	 */
	if (timr->it_clock == CLOCK_REALTIME_ALARM || timr->it_clock == CLOCK_BOOTTIME_ALARM) {
		const struct hrtimer *timer = &timr->it.alarm.alarmtimer.timer;
		return { true, hrtimer_callback_wait_base(timer), timer };
	}
	// kc is not null here: the callers come only after a handler of that clock has returned 1.
	if (kc->timer_set != common_timer_set)
		return { false, nullptr, nullptr };
	return { true, hrtimer_callback_wait_base(&timr->it.real.timer), &timr->it.real.timer };
}

void timer_wait_for_callback(const struct callback_wait &w)
{
	if (w.hrtimer)
		hrtimer_wait_for_callback_on(w.cpu_base, w.timer);
	else
		/* Only yields the CPU to the expiry thread. */
		schedule_timeout(1);
}

// Returns 1 if the callback is running and the caller must wait and retry. A clock without a
// delete handler yields 0, so that the deletion goes on.
int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = clockid_to_kclock(timer->it_clock);

	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return 0;
	return kc->timer_del(timer);
}

} // namespace

extern "C" {

// Installs a clock under its id, replacing what was there. The unsigned cast also refuses negative
// ids, as -1 becomes 4294967295.
void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock)
{
	if ((unsigned)clock_id >= MAX_CLOCKS) {
		pr_warn("POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	if (!new_clock->clock_get) {
		pr_warn("POSIX clock id %d lacks clock_get()\n", clock_id);
		return;
	}
	if (!new_clock->clock_getres) {
		pr_warn("POSIX clock id %d lacks clock_getres()\n", clock_id);
		return;
	}
	// The structure is copied, so the caller's may live on its stack, as those in
	// init_posix_timers do.
	posix_clocks[clock_id] = *new_clock;
}

// Sends the timer's preallocated signal entry to its target, one thread with SIGEV_THREAD_ID and
// otherwise the whole process. Returns non-zero only when the signal is ignored. If the target is
// gone, ret stays -1 and 0 is returned, so the caller does not re-arm the timer.
int posix_timer_event(struct k_itimer *timr, int si_private)
{
	struct task_struct *task;
	int shared, ret = -1;

	timr->sigq->info.si_sys_private = si_private;
	rcu_read_lock();
	task = pid_task(timr->it_pid, PIDTYPE_PID);
	if (task) {
		shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
		ret = send_sigqueue(timr->sigq, task, shared);
	}
	rcu_read_unlock();
	/* A positive result: the signal is ignored, so it was not queued. */
	return ret > 0;
}

// Re-arms a periodic timer when its signal is delivered, so one timer has at most one signal
// queued however short its interval. A timer deleted or set anew in the meantime fails the lookup
// or the count test and is left alone.
void do_schedule_next_timer(siginfo_t *info)
{
	struct k_itimer *timr;
	unsigned long flags;

	timr = __lock_timer(info->si_tid, &flags);
	if (timr && timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0 && (timr->it_clock & CLOCKFD_MASK) != CLOCKFD) {
			/* A CPU-time timer; file-descriptor clocks re-arm through their driver. */
			posix_cpu_timer_schedule(timr);
		} else if (timr->it_clock == CLOCK_REALTIME_ALARM || timr->it_clock == CLOCK_BOOTTIME_ALARM) {
			alarm_timer_schedule(timr);
		} else if (timr->it.real.interval != 0) {
			struct hrtimer *timer = &timr->it.real.timer;
			// The count starts at -1 because the expiry that sent the signal is itself no overrun.
			// An expiry at 100 ms with a 10 ms interval delivered at 135 ms is forwarded by 4 to
			// 140 ms, and -1 + 4 gives 3 overruns, for 110, 120 and 130 ms.
			timr->it_overrun = timer_overrun_add(timr->it_overrun,
							     (s64)hrtimer_forward(timer, hrtimer_cb_get_time(timer),
									     timr->it.real.interval));
			timr->it_overrun_last = timr->it_overrun;
			timr->it_overrun = -1;
			// Turns the odd value even, which marks the signal as taken.
			++timr->it_requeue_pending;
			hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
		}
		info->si_overrun = timer_overrun_add(info->si_overrun, timr->it_overrun_last);
	}
	if (timr)
		unlock_timer(timr, flags);
}

// Continues an interrupted sleep on the clock saved in the restart block. A clock whose nsleep can
// be restarted must therefore also supply nsleep_restart.
long clock_nanosleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
		return -EINVAL;
	return kc->nsleep_restart(restart_block);
}

void exit_itimers(struct signal_struct *sig)
{
	struct k_itimer *tmr;
	unsigned long flags;

	while (!list_empty(&sig->posix_timers)) {
		tmr = list_entry(sig->posix_timers.next, struct k_itimer, list);
retry:
		spin_lock_irqsave(&tmr->it_lock, flags);
		if (!tmr->it_signal) {
			/* A deletion is under way. */
			spin_unlock_irqrestore(&tmr->it_lock, flags);
			continue;
		}
		if (timer_delete_hook(tmr) == 1) {
			// The wait data is gathered while it_lock is still held, and the sleep comes only
			// after the unlock.
			struct callback_wait w = prepare_callback_wait(clockid_to_kclock(tmr->it_clock), tmr);
			spin_unlock_irqrestore(&tmr->it_lock, flags);
			timer_wait_for_callback(w);
			goto retry;
		}
		list_del(&tmr->list);
		tmr->it_signal = nullptr;
		spin_unlock_irqrestore(&tmr->it_lock, flags);
		release_posix_timer(tmr, true);
	}
}

} // extern "C"

/* ---- system calls ---- */

SYSCALL_DEFINE3(timer_create, clockid_t, which_clock, struct sigevent __user *, timer_event_spec,
		int __user *, created_timer_id)
{
	// Builds the timer in private and publishes it as the last step. Until it_signal is set,
	// __lock_timer rejects the timer even though it is hashed, so each failure before that can
	// simply release it.
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct k_itimer *new_timer;
	int error, new_timer_id;
	bool it_id_set = false;
	struct sigevent event;

	static_assert(sizeof(struct sigevent) == 64);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);

	new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		error = new_timer_id;
		goto out;
	}
	it_id_set = true;
	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->it_overrun = -1;

	if (timer_event_spec) {
		if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
			error = -EFAULT;
			goto out;
		}
		// Keeps the task and pid found by good_sigevent from going away before get_pid has taken
		// its reference. A null result passes through get_pid and is refused below.
		rcu_read_lock();
		new_timer->it_pid = get_pid(good_sigevent(&event));
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
	} else {
		// Without a specification the process gets SIGALRM carrying the timer id as its value. The
		// whole union is cleared first, because sival_int does not cover all of its bytes.
		memset(&event.sigev_value, 0, sizeof(event.sigev_value));
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM;
		event.sigev_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}

	new_timer->it_sigev_notify = event.sigev_notify;
	new_timer->sigq->info.si_signo = event.sigev_signo;
	new_timer->sigq->info.si_value = event.sigev_value;
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	// Done before publication, so that a bad pointer fails the call without leaving a live timer
	// whose id the caller never learned.
	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	spin_lock_irq(&current->sighand->siglock);
	// From here on other threads can find and delete the timer, so new_timer must not be touched
	// after the unlock.
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock_irq(&current->sighand->siglock);
	return 0;

out:
	release_posix_timer(new_timer, it_id_set);
	return error;
}

SYSCALL_DEFINE2(timer_gettime, int, timer_id, struct itimerspec __user *, setting)
{
	struct itimerspec cur_setting;
	struct k_itimer *timr;
	const struct k_clock *kc;
	unsigned long flags;
	int ret = 0;

	static_assert(sizeof(struct itimerspec) == 32);
	timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;

	kc = clockid_to_kclock(timr->it_clock);
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, &cur_setting);
	// The result is copied out after the unlock, because copy_to_user may fault and sleep while
	// it_lock is held with interrupts off.
	unlock_timer(timr, flags);

	if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE1(timer_getoverrun, int, timer_id)
{
	struct k_itimer *timr;
	unsigned long flags;

	timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	// This is the count belonging to the last delivered signal, not the one still growing in
	// it_overrun.
	int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

SYSCALL_DEFINE4(timer_settime, int, timer_id, int, flags, const struct itimerspec __user *, new_setting,
		struct itimerspec __user *, old_setting)
{
	struct k_itimer *timr;
	struct itimerspec new_spec, old_spec;
	int error = 0;
	unsigned long flag;
	struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
	const struct k_clock *kc;

	if (!new_setting)
		return -EINVAL;
	if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
		return -EFAULT;
	if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
		return -EINVAL;
// The timer is looked up again by id after each wait, as another thread may have deleted it; the
// call then ends with -EINVAL.
retry:
	timr = __lock_timer(timer_id, &flag);
	if (!timr)
		return -EINVAL;

	kc = clockid_to_kclock(timr->it_clock);
	if (WARN_ON_ONCE(!kc || !kc->timer_set))
		error = -EINVAL;
	else
		error = kc->timer_set(timr, flags, &new_spec, rtn);
	if (error == 1) {
		struct callback_wait w = prepare_callback_wait(kc, timr);
		unlock_timer(timr, flag);
		/* The old value is that read on the first attempt. */
		rtn = nullptr;
		timer_wait_for_callback(w);
		goto retry;
	}
	unlock_timer(timr, flag);

	if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE1(timer_delete, int, timer_id)
{
	struct k_itimer *timer;
	unsigned long flags;

retry_delete:
	timer = __lock_timer(timer_id, &flags);
	if (!timer)
		return -EINVAL;

	// The timer stays listed and hashed until its callback is out of the way, so that the retry
	// can find it by id.
	if (timer_delete_hook(timer) == 1) {
		struct callback_wait w = prepare_callback_wait(clockid_to_kclock(timer->it_clock), timer);
		unlock_timer(timer, flags);
		timer_wait_for_callback(w);
		goto retry_delete;
	}

	// The plain lock suffices because __lock_timer has already turned interrupts off. siglock
	// nests inside it_lock here, and that order must be kept elsewhere.
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	/* Lookups that race with us now fail. */
	timer->it_signal = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, true);
	return 0;
}

SYSCALL_DEFINE2(clock_settime, clockid_t, which_clock, const struct timespec __user *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec new_tp;

	// A clock that cannot be set, such as CLOCK_MONOTONIC, gives -EINVAL here, whereas a missing
	// adjust, sleep or timer handler elsewhere gives -EOPNOTSUPP.
	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (copy_from_user(&new_tp, tp, sizeof(*tp)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

SYSCALL_DEFINE2(clock_gettime, clockid_t, which_clock, struct timespec __user *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec kernel_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_get(which_clock, &kernel_tp);
	if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_adjtime, clockid_t, which_clock, struct timex __user *, utx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timex ktx;
	int err;

	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	err = kc->clock_adj(which_clock, &ktx);
	// Positive results are clock states, not errors, so the updated structure is copied back for
	// them too.
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

SYSCALL_DEFINE2(clock_getres, clockid_t, which_clock, struct timespec __user *, tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec rtn_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_getres(which_clock, &rtn_tp);
	// tp may be null: the call then only tells whether the clock id is valid.
	if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE4(clock_nanosleep, clockid_t, which_clock, int, flags, const struct timespec __user *, rqtp,
		struct timespec __user *, rmtp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (copy_from_user(&t, rqtp, sizeof(struct timespec)))
		return -EFAULT;
	if (!timespec_valid(&t))
		return -EINVAL;
	// rmtp is still the user's pointer; the clock's handler is the one to write the remaining
	// time.
	return kc->nsleep(which_clock, flags, &t, rmtp);
}

/* Start-up: the static clocks and the timer cache. */
static int __init init_posix_timers(void)
{
	struct k_clock clock_realtime = {};
	clock_realtime.clock_getres = posix_get_hrtimer_res;
	clock_realtime.clock_get = posix_clock_realtime_get;
	clock_realtime.clock_set = posix_clock_realtime_set;
	clock_realtime.clock_adj = posix_clock_realtime_adj;
	clock_realtime.nsleep = common_nsleep;
	clock_realtime.nsleep_restart = hrtimer_nanosleep_restart;
	clock_realtime.timer_create = common_timer_create;
	clock_realtime.timer_set = common_timer_set;
	clock_realtime.timer_get = common_timer_get;
	clock_realtime.timer_del = common_timer_del;

	// Copied once the real-time clock is complete, so a handler added above reaches this clock,
	// and through it the boot-time and TAI clocks as well.
	struct k_clock clock_monotonic = clock_realtime;
	clock_monotonic.clock_get = posix_ktime_get_ts;
	clock_monotonic.clock_set = nullptr;
	clock_monotonic.clock_adj = nullptr;

	struct k_clock clock_boottime = clock_monotonic;
	clock_boottime.clock_get = posix_get_boottime;
	struct k_clock clock_tai = clock_monotonic;
	clock_tai.clock_get = posix_get_tai;

	// The raw and coarse clocks can only be read: their other handlers stay null, so timer_create
	// and clock_nanosleep on them return -EOPNOTSUPP.
	struct k_clock clock_monotonic_raw = {};
	clock_monotonic_raw.clock_getres = posix_get_hrtimer_res;
	clock_monotonic_raw.clock_get = posix_get_monotonic_raw;
	struct k_clock clock_realtime_coarse = {};
	clock_realtime_coarse.clock_getres = posix_get_coarse_res;
	clock_realtime_coarse.clock_get = posix_get_realtime_coarse;
	struct k_clock clock_monotonic_coarse = {};
	clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
	clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

	posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
	posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
	posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
	posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
	posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
	posix_timers_register_clock(CLOCK_TAI, &clock_tai);

	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(init_posix_timers);
