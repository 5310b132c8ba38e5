/*
 * Latency histograms under debugfs "latency_hist": per CPU, one-microsecond
 * bins of the scheduling latency of woken real-time tasks ("wakeup", and
 * "wakeup/sharedprio" when a task of equal priority was involved), of how
 * late the timers that wake real-time tasks expire ("missed_timer_offsets")
 * and of the sum of both for a task woken by a late timer
 * ("timerandwakeup"). No trace records are kept: a sample increments one
 * bin and updates minimum, average and maximum; a new maximum also saves
 * who was involved.
 *
 * Recording takes no lock and allocates nothing, so it runs from the
 * scheduler's probes and from the timer interrupt; readers and resets only
 * suspend it through hist_mode.
 */
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/trace_events_hist.h>
#include <varno/trace_events_sched.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

#include "trace.h"

namespace {

// Bins run from 0 to 10239, one per microsecond. A value of 10240 or more gets no bin but still
// counts in the totals, the average and the maximum. The same constant ends the walk in l_next, so
// the array size and the printed range change together.
constexpr int MAX_ENTRY_NUM = 10240;
constexpr long long LLONG_MAX_ = __LONG_LONG_MAX__;
constexpr long long LLONG_MIN_ = -__LONG_LONG_MAX__ - 1;

// The values are not array indexes: hist_of and maxlat_of subtract FIRST_TYPE first, so 3 becomes
// slot 0 and 6 becomes slot 3. MAX_LATENCY_TYPE is the exclusive upper bound, which makes NR_TYPES
// 7 - 3 = 4. A new type also needs a reset_types entry and its own block of hist_file entries in
// latency_hist_init.
enum {
	WAKEUP_LATENCY = 3,
	WAKEUP_LATENCY_SHAREDPRIO = 4,
	MISSED_TIMER_OFFSETS = 5,
	TIMERANDWAKEUP_LATENCY = 6,
	MAX_LATENCY_TYPE = 7,
};
constexpr int FIRST_TYPE = WAKEUP_LATENCY;
constexpr int NR_TYPES = MAX_LATENCY_TYPE - FIRST_TYPE;

struct hist_data {
	atomic_t hist_mode; /* records only while non-zero */
	long long offset;   /* added to every latency: a bipolar scale keeps negative ones */
	// min_lat and max_lat start at the opposite extremes, LLONG_MAX_ and LLONG_MIN_, so the first
	// sample replaces both. A min_lat of LLONG_MAX_ also tells latency_hist that nothing has been
	// recorded yet.
	long long min_lat;
	long long max_lat;
	unsigned long long below_hist_bound_samples;
	unsigned long long above_hist_bound_samples;
	// Sum of the samples with the offset already added. l_start divides it by total_samples and
	// takes the offset off again to print the average.
	long long accumulate_lat;
	unsigned long long total_samples;
	unsigned long long hist_array[MAX_ENTRY_NUM];
};

// Snapshot of the sample that set the current maximum. The plain fields describe the task passed
// to latency_hist, the current_ fields the task that was running when the sample was recorded. A
// pid of -1 means nothing is stored.
struct maxlatproc_data {
	char comm[TASK_COMM_LEN];
	char current_comm[TASK_COMM_LEN];
	int pid;
	int current_pid;
	int prio;
	int current_prio;
	long long latency;
	long long timeroffset;
	u64 timestamp;
};

// State behind one enable file: latency_type picks the probes that do_enable registers or removes,
// and enabled is what a read of the file returns.
struct enable_data {
	int latency_type;
	int enabled;
};

/* One CPU's histograms and their maxima, by type - FIRST_TYPE; allocated once at start-up. */
struct cpu_hists {
	struct hist_data hist[NR_TYPES];
	struct maxlatproc_data maxlat[NR_TYPES];
};

// Null until start-up has allocated it, and null again if that allocation fails; latency_hist
// tests it before touching any histogram.
constinit struct cpu_hists **hists;

/* What a histogram file was made for: its type and its CPU. */
struct hist_file {
	int type;
	int cpu;
};

constinit struct enable_data wakeup_latency_enabled_data = { WAKEUP_LATENCY, 0 };
constinit struct enable_data missed_timer_offsets_enabled_data = { MISSED_TIMER_OFFSETS, 0 };
constinit struct enable_data timerandwakeup_enabled_data = { TIMERANDWAKEUP_LATENCY, 0 };

// Pid filters written through the "pid" files. Zero means no filter.
constinit unsigned long wakeup_pid;
constinit unsigned long missed_timer_offsets_pid;

/* Per CPU: the task whose wake-up is being timed there, and whether a task of equal priority was involved. */
struct wakeup_state {
	struct task_struct *task;
	int sharedprio;
};
constinit struct wakeup_state *wakeup_states;
// One lock covers the slots of every CPU, because a wake-up can fill another CPU's slot and a
// migration changes two slots at once. It is a raw lock taken with interrupts off, since the
// probes run inside the scheduler, where sleeping is not allowed.
constinit raw_spinlock_t wakeup_lock = __RAW_SPIN_LOCK_UNLOCKED(wakeup_lock);

// Does no range check: the caller must pass a type from FIRST_TYPE up to but not including
// MAX_LATENCY_TYPE and a possible CPU, since hists has entries for those alone.
struct hist_data *hist_of(int type, int cpu)
{
	return &hists[cpu]->hist[type - FIRST_TYPE];
}

struct maxlatproc_data *maxlat_of(int type, int cpu)
{
	return &hists[cpu]->maxlat[type - FIRST_TYPE];
}

// Empties the record. show_maxlatproc recognises the -1 in either pid and prints "(none)".
void clear_maxlatproc(struct maxlatproc_data *mp)
{
	mp->comm[0] = mp->current_comm[0] = 0;
	mp->prio = mp->current_prio = mp->pid = mp->current_pid = -1;
	mp->latency = mp->timeroffset = -1;
	mp->timestamp = 0;
}

// Recording is switched off around the clearing by lowering hist_mode and raising it again, so the
// two atomic operations must stay paired. The offset is left alone, as it belongs to the scale and
// not to the samples.
void hist_reset(struct hist_data *hist)
{
	atomic_dec(&hist->hist_mode);
	memset(hist->hist_array, 0, sizeof(hist->hist_array));
	hist->below_hist_bound_samples = 0;
	hist->above_hist_bound_samples = 0;
	hist->min_lat = LLONG_MAX_;
	hist->max_lat = LLONG_MIN_;
	hist->total_samples = 0;
	hist->accumulate_lat = 0;
	atomic_inc(&hist->hist_mode);
}

} // namespace

/* The recording entry point of every histogram. */
void latency_hist(int latency_type, int cpu, long latency, long timeroffset, u64 stop, struct task_struct *p)
{
	// Callers may pass any CPU number or type; one without a histogram is dropped silently here,
	// before hist_of could index out of range.
	if (!hists || cpu < 0 || cpu >= (int)nr_cpu_ids || !cpu_possible(cpu))
		return;
	if (latency_type < FIRST_TYPE || latency_type >= MAX_LATENCY_TYPE)
		return;
	struct hist_data *my_hist = hist_of(latency_type, cpu);
	struct maxlatproc_data *mp = maxlat_of(latency_type, cpu);

	if (!atomic_read(&my_hist->hist_mode))
		return;
	// The offset shifts the scale so that negative latencies can have a bin. With an offset of
	// 5120, a latency of -20 lands in bin 5100, and l_show prints that bin as -20 again.
	long long v = (long long)latency + my_hist->offset;
	if (v < 0)
		my_hist->below_hist_bound_samples++;
	else if (v >= MAX_ENTRY_NUM)
		my_hist->above_hist_bound_samples++;
	else
		my_hist->hist_array[v]++;
	// The min_lat test makes the first sample after a reset count as a new maximum, whatever its
	// value.
	if (v > my_hist->max_lat || my_hist->min_lat == LLONG_MAX_) {
		// Without a task the woken side of the record keeps its earlier contents, while the
		// current_ side, the latency and the time are still replaced.
		if (p) {
			strscpy(mp->comm, p->comm, sizeof(mp->comm));
			mp->pid = p->pid;
			mp->prio = p->prio;
		}
		strscpy(mp->current_comm, current->comm, sizeof(mp->current_comm));
		mp->current_pid = current->pid;
		mp->current_prio = current->prio;
		mp->latency = v;
		mp->timeroffset = timeroffset;
		mp->timestamp = stop;
		my_hist->max_lat = v;
	}
	if (v < my_hist->min_lat)
		my_hist->min_lat = v;
	my_hist->total_samples++;
	my_hist->accumulate_lat += v;
}

namespace {

/* --- the probes --- */

void probe_wakeup_latency_hist_start(void *, struct task_struct *p)
{
	unsigned long flags;
	struct task_struct *curr = current;
	int cpu = (int)task_cpu(p);

	raw_spin_lock_irqsave(&wakeup_lock, flags);
	struct wakeup_state *ws = &wakeup_states[cpu];
	struct task_struct *t = ws->task;

	// With a pid filter, only that pid is timed and its priority is not examined. Equal priority
	// is noted before the pid test, so the wake-up of another task can also set sharedprio.
	if (wakeup_pid) {
		if ((t && p->prio == t->prio) || p->prio == curr->prio)
			ws->sharedprio = 1;
		if ((unsigned long)p->pid != wakeup_pid)
			goto out;
	} else {
		// A lower number is a higher priority, and those above 99 are not real-time. A newcomer
		// takes the slot unless it ranks below the task already there or below the running one:
		// with 50 in the slot, a task of 60 is refused and one of 40 replaces it.
		if (p->prio > 99 || (t && p->prio > t->prio) || p->prio > curr->prio)
			goto out;
		if ((t && p->prio == t->prio) || p->prio == curr->prio)
			ws->sharedprio = 1;
	}
	if (t)
		put_task_struct(t);
	ws->task = p;
	// The slot owns a reference, so the task structure stays valid until a probe or disable_wakeup
	// clears the slot, even if the task exits meanwhile. Whoever takes a task out of a slot must
	// drop that reference or hand it on.
	get_task_struct(p);
	p->preempt_timestamp_hist = ftrace_now((int)raw_smp_processor_id());
out:
	raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Ends the measurement when the timed task is the one being switched in. Other switches either
// leave the clock running or abandon the wake-up, depending on the priority of the task that runs
// instead.
void probe_wakeup_latency_hist_stop(void *, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	unsigned long flags;
	int cpu = (int)task_cpu(next);

	(void)preempt;
	(void)prev;
	raw_spin_lock_irqsave(&wakeup_lock, flags);
	struct wakeup_state *ws = &wakeup_states[cpu];
	struct task_struct *t = ws->task;

	if (!t)
		goto out;
	// The timed task is the one already running, so there is no wait to measure and the slot is
	// just released.
	if (current == t)
		goto out_reset;
	if (next != t) {
		/* A task of higher priority ran first: this wake-up's latency is not its own. */
		if (t->prio > next->prio)
			goto out_reset;
		if (t->prio == next->prio)
			ws->sharedprio = 1;
		// The task chosen does not outrank the timed one, so timing goes on. With 50 in the slot,
		// switching to 60 or 50 ends up here, while switching to 40 abandons the measurement.
		goto out;
	}
	if (current->prio == t->prio)
		ws->sharedprio = 1;
	{
		u64 stop = ftrace_now((int)raw_smp_processor_id());
		// Timestamps are in nanoseconds and the division truncates to whole microseconds: a gap of
		// 57300 becomes 57 and is counted in bin 57 when the offset is zero.
		long latency = (long)(((long long)(stop - next->preempt_timestamp_hist)) / 1000);

		// A wake-up goes to exactly one of the two wakeup histograms. Those with a task of equal
		// priority are kept apart because their delay may come from sharing the priority level;
		// they are not added to "timerandwakeup" either.
		if (ws->sharedprio) {
			latency_hist(WAKEUP_LATENCY_SHAREDPRIO, cpu, latency, 0, stop, next);
			ws->sharedprio = 0;
		} else {
			latency_hist(WAKEUP_LATENCY, cpu, latency, 0, stop, next);
			// timer_offset was left in the task by probe_hrtimer_interrupt. A timer 120
			// microseconds late followed by a wake-up latency of 57 is recorded as 177.
			if (timerandwakeup_enabled_data.enabled)
				latency_hist(TIMERANDWAKEUP_LATENCY, cpu, next->timer_offset + latency,
					     next->timer_offset, stop, next);
		}
	}
out_reset:
	// Clears the timer delay so that it is not added to a later wake-up that no late timer caused.
	next->timer_offset = 0;
	put_task_struct(t);
	ws->task = nullptr;
out:
	raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

void probe_sched_migrate_task(void *, struct task_struct *task, int cpu)
{
	int old_cpu = (int)task_cpu(task);
	unsigned long flags;

	// The slot is already the right one, and going on would drop the reference of the very task
	// being moved.
	if (cpu == old_cpu)
		return;
	raw_spin_lock_irqsave(&wakeup_lock, flags);
	struct wakeup_state *from = &wakeup_states[old_cpu];
	struct wakeup_state *to = &wakeup_states[cpu];

	/*
	 * Only the task being timed follows its migration: taking any migrating
	 * task would time tasks the priority rule and the pid filter refused.
	 */
	if (from->task == task) {
		from->task = nullptr;
		if (to->task)
			put_task_struct(to->task);
		/* The reference moves with it. */
		to->task = task;
	}
	raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Records how late a timer fired for a real-time task. The offset is the time left until expiry in
// nanoseconds, so a late timer gives a negative value: -125000 is recorded as 125 microseconds.
void probe_hrtimer_interrupt(void *, int cpu, long long offset, struct task_struct *curr, struct task_struct *task)
{
	if (offset > 0 || !task || task->prio > 99)
		return;
	// Counts only a task that outranks the interrupted one, or one of equal priority that may not
	// run on this CPU. Other tasks would have to wait here anyway.
	if (!(task->prio < curr->prio ||
	      (task->prio == curr->prio && !cpumask_test_cpu(cpu, &task->cpus_allowed))))
		return;
	if (missed_timer_offsets_pid && (unsigned long)task->pid != missed_timer_offsets_pid)
		return;
	long latency = (long)(-offset / 1000);
	u64 now = ftrace_now(cpu);

	latency_hist(MISSED_TIMER_OFFSETS, cpu, latency, latency, now, task);
	// Kept in the task for the stop probe, which adds it to the wake-up latency when
	// "timerandwakeup" is enabled.
	task->timer_offset = latency;
}

/* --- the files --- */

ssize_t show_enable(struct file *file, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	auto *ed = static_cast<struct enable_data *>(file->private_data);
	int r = snprintf(buf, sizeof(buf), "%d\n", ed->enabled);

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

/* A small unsigned decimal number written by a user: -EINVAL when too long or not a number. */
int parse_number(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	char buf[64];

	// A length of 64 is refused as well, because one byte is needed for the terminator. The
	// trailing newline that echo sends is accepted by kstrtoul.
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	if (kstrtoul(buf, 10, val))
		return -EINVAL;
	return 0;
}

// "timerandwakeup" has no probes of its own and needs both other measurements, so it is switched
// off whenever either of them is.
void disable_timerandwakeup(void)
{
	timerandwakeup_enabled_data.enabled = 0;
}

// Registers four probes or none: when a step fails, the ones already registered are removed in
// reverse order and the error goes back to the writer, leaving the measurement disabled.
int enable_wakeup(void)
{
	int ret = register_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_start to trace_sched_wakeup\n");
		return ret;
	}
	ret = register_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_start to trace_sched_wakeup_new\n");
		unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
		return ret;
	}
	ret = register_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_stop to trace_sched_switch\n");
		unregister_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
		unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
		return ret;
	}
	ret = register_trace_sched_migrate_task(probe_sched_migrate_task, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't assign probe_sched_migrate_task to trace_sched_migrate_task\n");
		unregister_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
		unregister_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
		unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
		return ret;
	}
	return 0;
}

// The order matters: remove the probes, wait for those still running, then release the tasks held
// in the slots. Releasing first would let a late probe store a new reference that nobody drops.
// Called from do_enable with enable_mutex held.
void disable_wakeup(void)
{
	unsigned long flags;
	int cpu;

	unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
	unregister_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
	unregister_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
	unregister_trace_sched_migrate_task(probe_sched_migrate_task, nullptr);
	/* A probe still running on another CPU may yet store a task (and its reference): let it finish first. */
	synchronize_sched();
	for_each_online_cpu(cpu) {
		raw_spin_lock_irqsave(&wakeup_lock, flags);
		struct wakeup_state *ws = &wakeup_states[cpu];
		if (ws->task) {
			put_task_struct(ws->task);
			ws->task = nullptr;
		}
		ws->sharedprio = 0;
		raw_spin_unlock_irqrestore(&wakeup_lock, flags);
	}
	disable_timerandwakeup();
}

/* Serialises the enable files: a write registers or unregisters its probes and records the state together. */
constinit DEFINE_MUTEX(enable_mutex);

ssize_t do_enable(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *ed = static_cast<struct enable_data *>(file->private_data);
	unsigned long enable;
	int ret = parse_number(ubuf, cnt, &enable);

	if (ret)
		return ret;
	MutexGuard guard(enable_mutex);
	// Asking for the state already in force succeeds without doing anything. This keeps the probes
	// from being registered or removed twice.
	if ((enable && ed->enabled) || (!enable && !ed->enabled))
		return (ssize_t)cnt;
	if (enable) {
		switch (ed->latency_type) {
		case WAKEUP_LATENCY:
			ret = enable_wakeup();
			if (ret)
				return ret;
			break;
		case MISSED_TIMER_OFFSETS:
			ret = register_trace_hrtimer_interrupt(probe_hrtimer_interrupt, nullptr);
			if (ret) {
				pr_info("wakeup trace: Couldn't assign probe_hrtimer_interrupt to trace_hrtimer_interrupt\n");
				return ret;
			}
			break;
		case TIMERANDWAKEUP_LATENCY:
			// Both sources must already be on, as the sum needs the timer delay and the wake-up
			// latency. Holding enable_mutex keeps either from being switched off between this test
			// and the assignment below.
			if (!wakeup_latency_enabled_data.enabled || !missed_timer_offsets_enabled_data.enabled)
				return -EINVAL;
			break;
		default:
			break;
		}
	} else {
		switch (ed->latency_type) {
		case WAKEUP_LATENCY:
			disable_wakeup();
			break;
		case MISSED_TIMER_OFFSETS:
			unregister_trace_hrtimer_interrupt(probe_hrtimer_interrupt, nullptr);
			disable_timerandwakeup();
			break;
		default:
			break;
		}
	}
	// Reached only once the probes are in place or gone, so a failed registration leaves the old
	// value. The number is stored as written: after writing 5 to a disabled file, reading it gives
	// 5.
	ed->enabled = (int)enable;
	return (ssize_t)cnt;
}

ssize_t show_pid(struct file *file, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	auto *pid = static_cast<unsigned long *>(file->private_data);
	int r = snprintf(buf, sizeof(buf), "%lu\n", *pid);

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
}

// Serves both pid files, with private_data saying which filter to set. The probes read the filter
// at each event, so a new value applies from the next one without re-enabling anything.
ssize_t do_pid(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *pid = static_cast<unsigned long *>(file->private_data);
	unsigned long val;
	int ret = parse_number(ubuf, cnt, &val);

	if (ret)
		return ret;
	*pid = val;
	return (ssize_t)cnt;
}

/* The reset files' private data: the type whose histograms they clear. */
constinit int reset_types[NR_TYPES] = { WAKEUP_LATENCY, WAKEUP_LATENCY_SHAREDPRIO, MISSED_TIMER_OFFSETS,
					TIMERANDWAKEUP_LATENCY };

// Any write triggers the reset; the text itself is not looked at.
ssize_t latency_hist_reset(struct file *file, const char __user *, size_t cnt, loff_t *)
{
	int type = *static_cast<int *>(file->private_data);
	int cpu;

	for_each_online_cpu(cpu) {
		hist_reset(hist_of(type, cpu));
		clear_maxlatproc(maxlat_of(type, cpu));
	}
	return (ssize_t)cnt;
}

ssize_t show_maxlatproc(struct file *file, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *hf = static_cast<struct hist_file *>(file->private_data);
	struct maxlatproc_data *mp = maxlat_of(hf->type, hf->cpu);
	const int strmaxlen = (TASK_COMM_LEN * 2) + 32 + 32;

	if (mp->pid == -1 || mp->current_pid == -1)
		return simple_read_from_buffer(ubuf, cnt, ppos, "(none)\n", 7);
	char *buf = static_cast<char *>(kmalloc((size_t)strmaxlen, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	// Nanoseconds to microseconds, then split into seconds and a six-digit fraction: 12345678901
	// becomes 12345678 and prints as 12.345678.
	unsigned long usecs = (unsigned long)(mp->timestamp / 1000);
	// Priorities are printed on the user's real-time scale, where higher is more urgent: an
	// internal 49 shows as 50. The woken task stands before the arrow, the task running at that
	// moment after it.
	int r = snprintf(buf, (size_t)strmaxlen, "%d %d %ld (%ld) %s <- %d %d %s %lu.%06lu\n", mp->pid,
			 99 - mp->prio, (long)mp->latency, (long)mp->timeroffset, mp->comm, mp->current_pid,
			 99 - mp->current_prio, mp->current_comm, usecs / 1000000, usecs % 1000000);
	// snprintf returns the length the full text would have had, so the value is cut back to what
	// the buffer holds before it is used as a size.
	if (r >= strmaxlen)
		r = strmaxlen - 1;
	ssize_t ret = simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)r);
	kfree(buf);
	return ret;
}

/* The histogram text: the header, then one line per bin; reading suspends recording into it. */
void *l_start(struct seq_file *m, loff_t *pos)
{
	auto *hf = static_cast<struct hist_file *>(m->private_);
	struct hist_data *my_hist = hist_of(hf->type, hf->cpu);
	loff_t index = *pos;

	// seq_file calls start again for each further chunk with the saved position. Only position 0
	// prints the header and lowers hist_mode; the matching increase is in l_next, on stepping past
	// the last bin.
	if (index == 0) {
		char minstr[32], avgstr[32], maxstr[32];

		atomic_dec(&my_hist->hist_mode);
		if (likely(my_hist->total_samples)) {
			long long avg = my_hist->accumulate_lat / (long long)my_hist->total_samples;

			snprintf(minstr, sizeof(minstr), "%ld", (long)(my_hist->min_lat - my_hist->offset));
			snprintf(avgstr, sizeof(avgstr), "%ld", (long)(avg - my_hist->offset));
			snprintf(maxstr, sizeof(maxstr), "%ld", (long)(my_hist->max_lat - my_hist->offset));
		} else {
			strcpy(minstr, "<undef>");
			strcpy(avgstr, minstr);
			strcpy(maxstr, minstr);
		}
		seq_printf(m, "#Minimum latency: %s microseconds\n#Average latency: %s microseconds\n"
			      "#Maximum latency: %s microseconds\n#Total samples: %llu\n"
			      "#There are %llu samples lower than %ld microseconds.\n"
			      "#There are %llu samples greater or equal than %ld microseconds.\n#usecs\t%16s\n",
			   minstr, avgstr, maxstr, my_hist->total_samples, my_hist->below_hist_bound_samples,
			   (long)-my_hist->offset, my_hist->above_hist_bound_samples,
			   (long)(MAX_ENTRY_NUM - my_hist->offset), "samples");
	}
	if (index < MAX_ENTRY_NUM) {
		// The iterator is a small allocation holding the bin index. It belongs to the walk: l_stop
		// frees it when a chunk ends early, l_next when the bins run out.
		auto *index_ptr = static_cast<loff_t *>(kmalloc(sizeof(loff_t), GFP_KERNEL));
		if (index_ptr)
			*index_ptr = index;
		return index_ptr;
	}
	return nullptr;
}

void *l_next(struct seq_file *m, void *p, loff_t *pos)
{
	auto *index_ptr = static_cast<loff_t *>(p);
	auto *hf = static_cast<struct hist_file *>(m->private_);

	if (++*pos >= MAX_ENTRY_NUM) {
		atomic_inc(&hist_of(hf->type, hf->cpu)->hist_mode);
		/* l_stop is handed the end, not the index: the index goes here. */
		kfree(index_ptr);
		return nullptr;
	}
	*index_ptr = *pos;
	return index_ptr;
}

void l_stop(struct seq_file *, void *p)
{
	// After the last bin this receives null, which kfree ignores.
	kfree(p);
}

int l_show(struct seq_file *m, void *p)
{
	auto *hf = static_cast<struct hist_file *>(m->private_);
	struct hist_data *my_hist = hist_of(hf->type, hf->cpu);
	loff_t index = *static_cast<loff_t *>(p);

	seq_printf(m, "%6ld\t%16llu\n", (long)(index - my_hist->offset), my_hist->hist_array[index]);
	return 0;
}

constinit const struct seq_operations latency_hist_seq_op = {
	.start = l_start,
	.stop = l_stop,
	.next = l_next,
	.show = l_show,
};

int latency_hist_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &latency_hist_seq_op);

	// seq_open has put its own seq_file into private_data, so the hist_file given at creation is
	// passed on through private_, where the iterator functions look for it.
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = inode->i_private;
	return ret;
}

constinit const struct file_operations latency_hist_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = latency_hist_open,
	.release = seq_release,
};

constinit const struct file_operations enable_fops = {
	.read = show_enable,
	.write = do_enable,
	.open = tracing_open_generic,
};

constinit const struct file_operations pid_fops = {
	.read = show_pid,
	.write = do_pid,
	.open = tracing_open_generic,
};

constinit const struct file_operations maxlatproc_fops = {
	.read = show_maxlatproc,
	.open = tracing_open_generic,
};

constinit const struct file_operations latency_hist_reset_fops = {
	.write = latency_hist_reset,
	.open = tracing_open_generic,
};

/* Per possible CPU, the histogram file and the max-latency file of one type. */
void create_cpu_files(struct dentry *dir, int type, struct hist_file *files)
{
	char name[32];
	int cpu;

	for_each_possible_cpu(cpu) {
		struct hist_file *hf = &files[cpu];

		hf->type = type;
		hf->cpu = cpu;
		// The memory arrives zeroed, which means recording is off. Setting 1 turns it on, though
		// no samples come in until an enable file registers the probes.
		atomic_set(&hist_of(type, cpu)->hist_mode, 1);
		hist_of(type, cpu)->min_lat = LLONG_MAX_;
		hist_of(type, cpu)->max_lat = LLONG_MIN_;
		clear_maxlatproc(maxlat_of(type, cpu));
		snprintf(name, sizeof(name), "CPU%d", cpu);
		debugfs_create_file(name, 0444, dir, hf, &latency_hist_fops);
		snprintf(name, sizeof(name), "max_latency-CPU%d", cpu);
		debugfs_create_file(name, 0444, dir, hf, &maxlatproc_fops);
	}
}

int __init latency_hist_init(void)
{
	unsigned n = nr_cpu_ids;
	int cpu;

	hists = static_cast<struct cpu_hists **>(kcalloc(n, sizeof(*hists), GFP_KERNEL));
	wakeup_states = static_cast<struct wakeup_state *>(kcalloc(n, sizeof(*wakeup_states), GFP_KERNEL));
	// A single array split into one run of n entries per type. With n = 8, the
	// "missed_timer_offsets" entry for CPU 3 is files[2 * 8 + 3], number 19.
	auto *files = static_cast<struct hist_file *>(kcalloc((size_t)n * NR_TYPES, sizeof(struct hist_file),
							      GFP_KERNEL));
	if (!hists || !wakeup_states || !files)
		goto fail;
	for_each_possible_cpu(cpu) {
		// The bins alone take 10240 * 8 = 81920 bytes per type, over 320 KB per CPU, so the memory
		// comes from vzalloc, which needs no physically contiguous block.
		hists[cpu] = static_cast<struct cpu_hists *>(vzalloc(sizeof(struct cpu_hists)));
		if (!hists[cpu])
			goto fail;
	}
	{
		struct dentry *top = debugfs_create_dir("latency_hist", nullptr);
		struct dentry *enable_dir = debugfs_create_dir("enable", top);
		struct dentry *dentry = debugfs_create_dir("wakeup", top);
		struct dentry *dentry_sharedprio = debugfs_create_dir("sharedprio", dentry);

		create_cpu_files(dentry, WAKEUP_LATENCY, &files[0]);
		create_cpu_files(dentry_sharedprio, WAKEUP_LATENCY_SHAREDPRIO, &files[n]);
		debugfs_create_file("pid", 0644, dentry, &wakeup_pid, &pid_fops);
		debugfs_create_file("reset", 0644, dentry, &reset_types[0], &latency_hist_reset_fops);
		debugfs_create_file("reset", 0644, dentry_sharedprio, &reset_types[1], &latency_hist_reset_fops);
		debugfs_create_file("wakeup", 0644, enable_dir, &wakeup_latency_enabled_data, &enable_fops);

		dentry = debugfs_create_dir("missed_timer_offsets", top);
		create_cpu_files(dentry, MISSED_TIMER_OFFSETS, &files[2 * n]);
		debugfs_create_file("pid", 0644, dentry, &missed_timer_offsets_pid, &pid_fops);
		debugfs_create_file("reset", 0644, dentry, &reset_types[2], &latency_hist_reset_fops);
		debugfs_create_file("missed_timer_offsets", 0644, enable_dir, &missed_timer_offsets_enabled_data,
				    &enable_fops);

		dentry = debugfs_create_dir("timerandwakeup", top);
		create_cpu_files(dentry, TIMERANDWAKEUP_LATENCY, &files[3 * n]);
		debugfs_create_file("reset", 0644, dentry, &reset_types[3], &latency_hist_reset_fops);
		debugfs_create_file("timerandwakeup", 0644, enable_dir, &timerandwakeup_enabled_data, &enable_fops);
	}
	return 0;

fail:
	pr_warn("latency_hist: no memory for the histograms\n");
	if (hists) {
		// The pointer array was zeroed, so CPUs not reached yet hold null, which vfree ignores.
		for_each_possible_cpu(cpu)
			vfree(hists[cpu]);
	}
	kfree(hists);
	// Back to null, so that latency_hist returns at its first test instead of using freed memory.
	hists = nullptr;
	kfree(wakeup_states);
	wakeup_states = nullptr;
	kfree(files);
	// Running out of memory costs only the histograms: no files are created, and start-up goes on
	// with the warning above.
	return 0;
}
device_initcall(latency_hist_init);

} // namespace
