/*
 * The summary files of a process or thread: stat (one line of numbers),
 * status (labelled lines), statm (page counts) and a thread's children.
 *
 * The show functions are handed a counted task by the single-record file
 * code; they read its fields without locking, its signal data under the
 * signal-handler lock and its credentials under RCU, so a task that exits
 * meanwhile still gives a whole, if stale, record.
 */
#include <varno/cpuset.h>
#include <varno/delayacct.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/sched/cputime.h>
#include <varno/sched/user.h>
#include <varno/signal.h>
#include <varno/seq_file.h>
#include <varno/pid.h>
#include <varno/kdev_t.h>
#include <varno/tty.h>
#include <varno/pid_namespace.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/ptrace.h>
#include <varno/fs_struct.h>
#include <varno/fdtable.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/hugetlb.h>
#include <varno/jiffies.h>
#include <varno/coredump.h>
#include <varno/process_calls.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/fs.h>
#include <asm/thread_struct.h>
#include <asm/ptrace.h>
#include "internal.h"
#include "task_mmu.h"

namespace {

/* Indexed by one plus the highest set bit of the reportable state. */
constexpr const char *TASK_STATE_ARRAY[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)",
	"t (tracing stop)", "X (dead)", "Z (zombie)",
};
// Keeps six bits, so the index computed below is at most 6, the last element of the array.
constexpr unsigned long TASK_REPORT_MASK = 0x3f;

// Merges the run state and exit state and picks the name by the highest bit left: 0 gives index 0
// (running), while 2 takes two shifts to reach zero and gives index 2 (disk sleep).
const char *get_task_state(struct task_struct *tsk)
{
	unsigned long state = ((unsigned long)READ_ONCE(tsk->state) | (unsigned long)READ_ONCE(tsk->exit_state));
	// A parked task is shown as sleeping.
	if (READ_ONCE(tsk->state) == TASK_PARKED)
		state = TASK_INTERRUPTIBLE;
	state &= TASK_REPORT_MASK;
	unsigned int index = 0;
	while (state) {
		index++;
		state >>= 1;
	}
	return TASK_STATE_ARRAY[index];
}

/* Ticks (250 a second) to hundredths of a second. */
unsigned long long cputime_to_clock_t(cputime_t ct)
{
	// Multiplies before dividing so that little is lost: 5 ticks give 2 hundredths, and a single
	// tick rounds down to 0.
	return (unsigned long long)ct * 4000000ULL / 10000000ULL;
}

// Fails once the count has reached zero, when the stack may no longer be used. A success must be
// paired with put_task_stack.
bool try_pin_task_stack(struct task_struct *tsk)
{
	return atomic_inc_not_zero(&tsk->stack_refcount);
}

/* Handlers that ignore, and handlers that catch, as two sets. */
void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_set)
{
	// Only adds to the two sets, so callers pass them in empty. They also hold the signal-handler
	// lock, which keeps the action table in place. Signal numbers start at 1 and the table at 0,
	// so i and k advance together.
	struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa.sa_handler == SIG_IGN)
			sigaddset(ign, i);
		else if (k->sa.sa_handler != SIG_DFL)
			sigaddset(catch_set, i);
	}
}


void task_name(struct seq_file *m, struct task_struct *p)
{
	char tcomm[TASK_COMM_LEN];
	// Works on a copy of the name. Escaping newline and backslash keeps a chosen name from adding
	// a line of its own to the record.
	get_task_comm(tcomm, p);
	seq_puts(m, "Name:\t");
	for (const char *s = tcomm; *s; s++) {
		if (*s == '\n')
			seq_puts(m, "\\n");
		else if (*s == '\\')
			seq_puts(m, "\\\\");
		else
			seq_putc(m, *s);
	}
	seq_putc(m, '\n');
}

void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	// User and group ids are shown as seen by whoever opened the file, not by the task described.
	struct user_namespace *user_ns = m->file->f_cred->user_ns;
	int umask = -1;
	unsigned int max_fds = 0;

	rcu_read_lock();
	/*
	 * A table replaced as it grows is freed after a grace period, which
	 * the task lock (a sleeping lock) does not hold off: the size is read
	 * as an RCU reader.
	 */
	task_lock(p);
	// An exiting task may already have given up its fs and files: the Umask line is then left out
	// and FDSize is 0.
	if (p->fs)
		umask = p->fs->umask;
	if (p->files)
		max_fds = files_fdtable(p->files)->max_fds;
	task_unlock(p);
	// The parent links are followed only while the task is still alive by its pid; afterwards both
	// parent numbers are 0. PPid comes from real_parent, whereas parent is the tracer while the
	// task is traced.
	pid_t ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
	pid_t tpid = 0;
	if (pid_alive(p) && p->ptrace) {
		struct task_struct *tracer = rcu_dereference(p->parent);
		if (tracer)
			tpid = task_pid_nr_ns(tracer, ns);
	}
	pid_t tgid = task_tgid_nr_ns(p, ns);
	// The counted reference lets the ids be printed after the read section ends, and makes them
	// all come from one set of credentials.
	const struct cred *cred = get_task_cred(p);
	rcu_read_unlock();

	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)tgid);
	/* No NUMA balancing groups exist here: every task is in none. */
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);

	seq_puts(m, "\nGroups:\t");
	struct group_info *group_info = cred->group_info;
	for (int g = 0; group_info && g < group_info->ngroups; g++)
		seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, group_info->gid[g]));
	put_cred(cred);
	/* Always one blank after the list, even an empty one. */
	seq_putc(m, ' ');

	seq_puts(m, "\nNStgid:");
	// Prints one number for each namespace from the reader's level down to the task's own: a
	// reader at level 1 and a task at level 3 give three numbers. The three loops below work
	// alike.
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_tgid_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSpid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_pid_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSpgid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_pgrp_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSsid:");
	for (unsigned int g = ns->level; g <= pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_session_nr_ns(p, pid->numbers[g].ns));
	seq_putc(m, '\n');
}

void task_sig(struct seq_file *m, struct task_struct *p)
{
	unsigned long flags;
	// Cleared first, because the lock can fail on a task that has exited. The labels are still
	// printed then, with zero counts and empty sets.
	sigset_t pending{}, shpending{}, blocked{}, ignored{}, caught{};
	int num_threads = 0;
	unsigned int qsize = 0;
	unsigned long qlim = 0;

	// Copies everything under one hold of the lock, so the sets belong together, and leaves the
	// formatting until it is released.
	if (lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = get_nr_threads(p);
		// The signal-handler lock does not protect the credentials, so they need a read section of
		// their own.
		rcu_read_lock();
		qsize = (unsigned int)atomic_read(&__task_cred(p)->user->sigpending);
		rcu_read_unlock();
		qlim = task_rlimit_cur(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}

	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	seq_putc(m, '\n');

	render_sigset_t(m, "SigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(struct seq_file *m, struct task_struct *p)
{
	// The five sets are copied inside the read section, so they come from one set of credentials
	// and no reference is needed for printing.
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	kernel_cap_t inheritable = cred->cap_inheritable;
	kernel_cap_t permitted = cred->cap_permitted;
	kernel_cap_t effective = cred->cap_effective;
	kernel_cap_t bset = cred->cap_bset;
	kernel_cap_t ambient = cred->cap_ambient;
	rcu_read_unlock();

	render_cap_t(m, "CapInh:\t", &inheritable);
	render_cap_t(m, "CapPrm:\t", &permitted);
	render_cap_t(m, "CapEff:\t", &effective);
	render_cap_t(m, "CapBnd:\t", &bset);
	render_cap_t(m, "CapAmb:\t", &ambient);
}

void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
	// Prints the same set twice, first as a hexadecimal mask and then as a list of ranges.
	seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
}

void task_context_switch_counts(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
	seq_putc(m, '\n');
}

/* Resident pages with every negative counter taken as 0. */
unsigned long mm_rss_clamped(struct mm_struct *mm)
{
	static constexpr int MEMBERS[] = { MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES };
	long total = 0;
	for (int member : MEMBERS) {
		// A negative counter added as it is would lower the sum, or turn it into a huge unsigned
		// number. With counters of 10, -2 and 3 the result is 13.
		long v = atomic_long_read(&mm->rss_stat.count[member]);
		if (v > 0)
			total += v;
	}
	return (unsigned long)total;
}

} // namespace

extern "C" void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set)
{
	seq_puts(m, header);
	// Goes from the highest signals down, four to a hexadecimal digit, with signal i + 1 as the
	// lowest bit. Signals 2 and 9 alone give a value ending in 102.
	int i = _NSIG;
	do {
		int x = 0;
		i -= 4;
		if (sigismember(set, i + 1))
			x |= 1;
		if (sigismember(set, i + 2))
			x |= 2;
		if (sigismember(set, i + 3))
			x |= 4;
		if (sigismember(set, i + 4))
			x |= 8;
		seq_putc(m, "0123456789abcdef"[x]);
	} while (i >= 4);
	seq_putc(m, '\n');
}

extern "C" void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_puts(m, header);
	// The high word comes first and both are padded to eight digits, so the two read as one 64-bit
	// number.
	seq_printf(m, "%08x%08x\n", a->cap[1], a->cap[0]);
}

extern "C" int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			       struct task_struct *task)
{
	// A task without an address space, such as a kernel thread, gets no memory lines at all.
	struct mm_struct *mm = get_task_mm(task);

	task_name(m, task);
	task_state(m, ns, pid, task);
	if (mm) {
		task_mem(m, mm);
		// The reference is dropped as soon as the memory lines are written, so the address space
		// is not held longer than needed.
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	seq_printf(m, "Seccomp:\t%d\n", task->seccomp.mode);
	task_cpus_allowed(m, task);
	cpuset_task_status_allowed(m, task);
	task_context_switch_counts(m, task);
	return 0;
}

// Writes the stat line for a process (whole is 1) or one thread (0). Readers find fields by
// position, so the order of the output calls is part of the interface, and a value that is unknown
// or withheld still prints a placeholder. Values behind the signal-handler lock are gathered
// first; if that lock fails, their initial values are printed.
extern "C" int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			    struct task_struct *task, int whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	int priority, nice, tty_pgrp = -1, tty_nr = 0, num_threads = 0;
	sigset_t sigign{}, sigcatch{};
	char state;
	pid_t ppid = 0, pgid = -1, sid = -1;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	cputime_t cutime = 0, cstime = 0, utime = 0, stime = 0;
	cputime_t cgtime = 0, gtime = 0;
	unsigned long rsslim = 0;
	char tcomm[TASK_COMM_LEN];
	unsigned long flags;

	// Only the letter that starts the state's name goes into the line.
	state = *get_task_state(task);
	// Decides whether addresses, the wait channel and the exit code are shown. The check asks for
	// no audit record, since a refusal just blanks some fields.
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		/*
		 * The saved user registers are only meaningful while the task
		 * is stopped dumping core; at other times they say nothing a
		 * reader could rely on.
		 */
		if (permitted && (task->flags & PF_DUMPCORE) && try_pin_task_stack(task)) {
			// The saved registers lie on the task's kernel stack, which is why it had to be pinned
			// first.
			struct pt_regs *regs = task_pt_regs(task);
			eip = regs->ip;
			esp = regs->sp;
			put_task_stack(task);
		}
	}

	get_task_comm(tcomm, task);

	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;

		// Without a terminal the line keeps the initial values, 0 for the device and -1 for its
		// foreground group.
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);

			tty_pgrp = pid_nr_ns(pgrp, ns);
			// tty_get_pgrp gave a counted pid, which is needed only for the number.
			put_pid(pgrp);
			tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
		}
		num_threads = get_nr_threads(task);
		collect_sigign_sigcatch(task, &sigign, &sigcatch);

		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);

		if (whole) {
			struct task_struct *t;
			// Starts from the totals kept in the shared signal data and adds the counts of the
			// threads still in the group.
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			for_each_thread(task, t) {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
			}
			thread_group_cputime_adjusted(task, &utime, &stime);
		}

		sid = task_session_nr_ns(task, ns);
		/* The signal lock sleeps and holds off no grace period: the parent is read as an RCU reader. */
		rcu_read_lock();
		ppid = task_tgid_nr_ns(rcu_dereference(task->real_parent), ns);
		rcu_read_unlock();
		pgid = task_pgrp_nr_ns(task, ns);

		unlock_task_sighand(task, &flags);
	}

	// A process with several threads has no single wait channel to report. num_threads was set
	// under the lock above, so this test must come after it.
	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);
	if (!whole) {
		// For a single thread its own counters are used. They do not depend on the signal lock, so
		// they are filled in even when it failed.
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		task_cputime_adjusted(task, &utime, &stime);
		gtime = task->gtime;
	}

	// Shifts the internal scale: a prio of 120 prints as 20 and one of 50 as -50, while a
	// static_prio of 120 prints as nice 0.
	priority = task->prio - 100;
	nice = task->static_prio - 120;

	unsigned long long start_time = nsec_to_clock_t(task->start_time);

	// The name is written as it is, unlike in task_name, so it may itself contain blanks or
	// parentheses.
	seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", cputime_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", cputime_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)cputime_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)cputime_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? mm_rss_clamped(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	// 1 stands for an address that exists but is withheld, and 0 for a task without an address
	// space.
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	/* The signal words as the old interface gave them: 31 signals each. */
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
	// Tells only whether there is a wait channel; the kernel address itself is not shown.
	seq_puts(m, wchan ? " 1" : " 0");
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", (long long)task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", delayacct_blkio_ticks(task));
	seq_put_decimal_ull(m, " ", cputime_to_clock_t(gtime));
	seq_put_decimal_ll(m, " ", (long long)cputime_to_clock_t(cgtime));

	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		// Seven zeros stand in for the seven addresses above, so the exit code keeps its position.
		seq_puts(m, " 0 0 0 0 0 0 0");
	}

	if (permitted)
		seq_put_decimal_ll(m, " ", task->exit_code);
	else
		seq_puts(m, " 0");

	seq_putc(m, '\n');
	// Held until here because the page count and the address fields were read from it while
	// printing.
	if (mm)
		mmput(mm);
	return 0;
}

extern "C" int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			     struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

extern "C" int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

extern "C" int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *,
			      struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	struct mm_struct *mm = get_task_mm(task);

	if (mm) {
		// The total size is the return value and the other counts come back through the pointers.
		// Without an address space all of them stay 0.
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	// This zero and the one after data are fixed fields that keep the positions of the others.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}

/* The children of a thread, resumed from the previous child while it stays one. */
extern "C" struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct pid *pid = nullptr;

	// The lock keeps the child list and the parent links still during the search. The pid found
	// gets a reference before the lock is dropped, so it stays valid afterwards.
	read_lock(&tasklist_lock);
	struct task_struct *start = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!start)
		goto out;

	if (pid_prev) {
		struct task_struct *task = pid_task(pid_prev, PIDTYPE_PID);
		// The previous child may have exited or moved to another parent since the last call. Its
		// list link then no longer leads through this list, and the search counts from the start
		// instead.
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				goto out;
			// Asking for the first entry after a sibling link gives the next child. For the last
			// child it would give the list head, which is no task, hence the test above.
			task = list_first_entry(&task->sibling, struct task_struct, sibling);
			pid = get_pid(task_pid(task));
			goto out;
		}
	}

	{
		struct task_struct *task;
		list_for_each_entry(task, &start->children, sibling) {
			// pos counts from 0: with pos 2, two children are passed over and the third is taken.
			// A position beyond the end leaves pid null, which ends the sequence.
			if (pos-- == 0) {
				pid = get_pid(task_pid(task));
				break;
			}
		}
	}
out:
	read_unlock(&tasklist_lock);
	return pid;
}

namespace {

int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = static_cast<struct inode *>(seq->private_);
	// The number is the one valid in the pid namespace that the proc inode belongs to.
	pid_t pid = pid_nr_ns(static_cast<struct pid *>(v), proc_inode_pid_ns(inode));
	seq_printf(seq, "%d ", pid);
	return 0;
}

void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	// The pid returned carries a reference, which next or stop gives back.
	return get_children_pid(static_cast<struct inode *>(seq->private_), nullptr, *pos);
}

void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The old pid must keep its reference until the lookup has used it as the starting point. *pos
	// + 1 is the index of the child wanted if the lookup has to count from the start.
	struct pid *pid = get_children_pid(static_cast<struct inode *>(seq->private_),
					   static_cast<struct pid *>(v), *pos + 1);
	put_pid(static_cast<struct pid *>(v));
	++*pos;
	return pid;
}

void children_seq_stop(struct seq_file *, void *v)
{
	// Drops the reference on the record at which this pass ended.
	put_pid(static_cast<struct pid *>(v));
}

constexpr struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

int children_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &children_seq_ops);
	if (ret)
		return ret;
	// The seq_file exists only once seq_open has succeeded, so the inode is stored afterwards. The
	// start, next and show functions read it back from there.
	static_cast<struct seq_file *>(file->private_data)->private_ = inode;
	return 0;
}

int children_seq_release(struct inode *inode, struct file *file)
{
	return seq_release(inode, file);
}

} // namespace

// Reading and seeking use the stock sequence-file functions; only open is special, since it hands
// over the inode whose children are listed.
extern "C" constinit const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = children_seq_open,
	.release = children_seq_release,
};
