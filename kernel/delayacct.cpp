/*
 * Delay accounting: the per-task record of block I/O, swap-in and reclaim
 * waits. A start hook notes the time in the task's own record without a
 * lock; the end hook adds the wait and one count under the record's lock,
 * so that a reader on another processor sees totals and counts that agree.
 */
#include <varno/delayacct.h>
#include <varno/taskstats.h>
#include <varno/sched/cputime.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/slab.h>
#include <varno/timekeeping.h>

int delayacct_on = 1;
struct kmem_cache *delayacct_cache;

namespace {

int __init delayacct_setup_disable(char *str)
{
	delayacct_on = 0;
	return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

/* A wait from *start to now into *total and *count; one of no length is not counted. */
void delayacct_end(u64 *start, u64 *total, u32 *count)
{
	s64 ns = (s64)(ktime_get_ns() - *start);
	if (ns <= 0)
		return;
	SpinLockIrqSave guard(current->delays->lock);
	*total += (u64)ns;
	(*count)++;
}

} // namespace

extern "C" void __init delayacct_init(void)
{
	delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info),
					    alignof(struct task_delay_info), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	delayacct_tsk_init(&init_task);
}

extern "C" void __delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = static_cast<struct task_delay_info *>(kmem_cache_zalloc(delayacct_cache, GFP_KERNEL));
	if (tsk->delays)
		spin_lock_init(&tsk->delays->lock);
}

extern "C" void __delayacct_blkio_start(void)
{
	current->delays->blkio_start = ktime_get_ns();
	__atomic_fetch_or(&current->delays->flags, DELAYACCT_PF_BLKIO, __ATOMIC_RELAXED);
}

extern "C" void __delayacct_blkio_end(void)
{
	struct task_delay_info *d = current->delays;
	__atomic_fetch_and(&d->flags, ~DELAYACCT_PF_BLKIO, __ATOMIC_RELAXED);
	if (d->flags & DELAYACCT_PF_SWAPIN)
		delayacct_end(&d->blkio_start, &d->swapin_delay, &d->swapin_count);
	else
		delayacct_end(&d->blkio_start, &d->blkio_delay, &d->blkio_count);
}

extern "C" void __delayacct_freepages_start(void)
{
	current->delays->freepages_start = ktime_get_ns();
}

extern "C" void __delayacct_freepages_end(void)
{
	struct task_delay_info *d = current->delays;
	delayacct_end(&d->freepages_start, &d->freepages_delay, &d->freepages_count);
}

extern "C" u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	SpinLockIrqSave guard(tsk->delays->lock);
	return nsec_to_clock_t(tsk->delays->blkio_delay + tsk->delays->swapin_delay);
}

namespace {

/* total += add, or 0 when the signed sum falls below the old value. */
void add_or_zero_signed(u64 *total, u64 add)
{
	s64 tmp = (s64)*total + (s64)add;
	*total = tmp < (s64)*total ? 0 : (u64)tmp;
}

/* total += add, or 0 when the unsigned addition wraps. */
void add_or_zero(u64 *total, u64 add)
{
	u64 tmp = *total + add;
	*total = tmp < *total ? 0 : tmp;
}

} // namespace

extern "C" int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	add_or_zero_signed(&d->cpu_run_real_total, cputime_to_nsecs((cputime_t)(tsk->utime + tsk->stime)));
	add_or_zero_signed(&d->cpu_scaled_run_real_total,
			   cputime_to_nsecs((cputime_t)(tsk->utimescaled + tsk->stimescaled)));

	/* One unlocked snapshot of the scheduler's counters. */
	u64 pcount = READ_ONCE(tsk->sched_info.pcount);
	u64 run_delay = READ_ONCE(tsk->sched_info.run_delay);
	u64 exec_runtime = READ_ONCE(tsk->se.sum_exec_runtime);
	d->cpu_count += pcount;
	add_or_zero_signed(&d->cpu_delay_total, run_delay);
	add_or_zero_signed(&d->cpu_run_virtual_total, exec_runtime);

	SpinLockIrqSave guard(tsk->delays->lock);
	add_or_zero(&d->blkio_delay_total, tsk->delays->blkio_delay);
	add_or_zero(&d->swapin_delay_total, tsk->delays->swapin_delay);
	add_or_zero(&d->freepages_delay_total, tsk->delays->freepages_delay);
	d->blkio_count += tsk->delays->blkio_count;
	d->swapin_count += tsk->delays->swapin_count;
	d->freepages_count += tsk->delays->freepages_count;
	return 0;
}
