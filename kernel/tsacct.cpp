/*
 * The accounting fields of a task-statistics record: identity, times and
 * faults (bacct_add_tsk), memory integrals and I/O counters (xacct_add_tsk),
 * and the per-task memory integrals behind coremem and virtmem.
 */
#include <varno/taskstats.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/prio.h>
#include <varno/sched/cputime.h>
#include <varno/signal.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/sched/mm.h>
#include <varno/timekeeping.h>
#include <varno/rcupdate.h>
#include <varno/irqflags.h>
#include <varno/process_calls.h>
#include <varno/string.h>

namespace {

constexpr u64 NSEC_PER_USEC_ = 1000;
/* One tick of CPU time: the integrals advance at most once per tick. */
constexpr u64 INTEGRAL_STEP_NS = 4000000;
/* pages x ns / 1024 to MB x us: x PAGE_SIZE / 1,024,000. */
constexpr u64 MB_US_DIVISOR = 1024000;

u64 ticks_to_usecs(u64 ticks)
{
	return cputime_to_nsecs((cputime_t)ticks) / NSEC_PER_USEC_;
}

} // namespace

extern "C" void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
			      struct task_struct *tsk)
{
	u64 elapsed = ktime_get_ns() - tsk->start_time;

	stats->ac_etime = elapsed / NSEC_PER_USEC_;
	stats->ac_btime = (u32)(ktime_get_real_seconds() - (time64_t)(elapsed / NSEC_PER_SEC));

	if (thread_group_leader(tsk)) {
		stats->ac_exitcode = (u32)tsk->exit_code;
		if (tsk->flags & PF_FORKNOEXEC)
			stats->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = (u8)PRIO_TO_NICE(tsk->static_prio);
	stats->ac_sched = (u8)tsk->policy;
	stats->ac_pid = (u32)task_pid_nr_ns(tsk, pid_ns);

	rcu_read_lock();
	const struct cred *tcred = __task_cred(tsk);
	stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
	stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
	stats->ac_ppid = pid_alive(tsk) ? (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent), pid_ns) : 0;
	rcu_read_unlock();

	stats->ac_utime = ticks_to_usecs(tsk->utime);
	stats->ac_stime = ticks_to_usecs(tsk->stime);
	stats->ac_utimescaled = ticks_to_usecs(tsk->utimescaled);
	stats->ac_stimescaled = ticks_to_usecs(tsk->stimescaled);
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;

	char comm[TASK_COMM_LEN];
	get_task_comm(comm, tsk);
	memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
	strscpy(stats->ac_comm, comm, sizeof(stats->ac_comm));
}

extern "C" void xacct_add_tsk(struct taskstats *stats, struct task_struct *p)
{
	/* The product wraps like the unsigned arithmetic it is. */
	stats->coremem = p->acct_rss_mem1 * PAGE_SIZE / MB_US_DIVISOR;
	stats->virtmem = p->acct_vm_mem1 * PAGE_SIZE / MB_US_DIVISOR;

	struct mm_struct *mm = get_task_mm(p);
	if (mm) {
		unsigned long rss = get_mm_rss(mm);
		unsigned long vm = mm->total_vm;
		stats->hiwater_rss = (u64)(mm->hiwater_rss > rss ? mm->hiwater_rss : rss) * (PAGE_SIZE / 1024);
		stats->hiwater_vm = (u64)(mm->hiwater_vm > vm ? mm->hiwater_vm : vm) * (PAGE_SIZE / 1024);
		mmput(mm);
	}
	stats->read_char = p->ioac.rchar & ~1023ULL;
	stats->write_char = p->ioac.wchar & ~1023ULL;
	stats->read_syscalls = p->ioac.syscr & ~1023ULL;
	stats->write_syscalls = p->ioac.syscw & ~1023ULL;
	stats->read_bytes = p->ioac.read_bytes & ~1023ULL;
	stats->write_bytes = p->ioac.write_bytes & ~1023ULL;
	stats->cancelled_write_bytes = p->ioac.cancelled_write_bytes & ~1023ULL;
}

extern "C" void __acct_update_integrals(struct task_struct *tsk, u64 utime, u64 stime)
{
	struct mm_struct *mm = tsk->mm;

	if (!mm)
		return;
	u64 time = utime + stime;
	u64 delta = ticks_to_usecs(time - tsk->acct_timexpd) * NSEC_PER_USEC_;
	if (delta < INTEGRAL_STEP_NS)
		return;
	tsk->acct_timexpd = time;
	tsk->acct_rss_mem1 += delta * get_mm_rss(mm) / 1024;
	tsk->acct_vm_mem1 += delta * mm->total_vm / 1024;
}

/* Exit and exec. */
extern "C" void acct_update_integrals(struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	__acct_update_integrals(tsk, tsk->utime, tsk->stime);
	local_irq_restore(flags);
}

/* Every charge of CPU time to the task (interrupts already off). */
extern "C" void acct_account_cputime(struct task_struct *tsk)
{
	__acct_update_integrals(tsk, tsk->utime, tsk->stime);
}

extern "C" void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}
