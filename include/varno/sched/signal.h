/*
 * The records a thread group shares: signal_struct (one per thread group:
 * its live count, exit status, statistics and limits) and sighand_struct
 * (the signal-handler table, shared by CLONE_SIGHAND), with the task-list
 * walkers and thread-group helpers that go with them.
 *
 * The fields are those that fork, exit and wait use; the signal code
 * extends both records with what delivery and job control need.
 */
#pragma once
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/hrtimer.h>
#include <varno/mutex.h>
#include <varno/seqlock.h>
#include <varno/rculist.h>
#include <varno/rwlock.h>
#include <varno/percpu.h>
#include <varno/sched/cputime.h>
#include <varno/jiffies.h>
#include <varno/time64.h>
#include <uapi/varno/resource.h>

#ifndef SIGHUP
#define SIGHUP  1
#endif
#ifndef SIGCHLD
#define SIGCHLD 17
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif

struct pid;
struct tty_struct;
struct tty_audit_buf;
struct taskstats;

/* Handlers and the two actions flags exit and wait test. */
#ifndef SIG_DFL
typedef void __signalfn_t(int);
typedef __signalfn_t *__sighandler_t;
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#endif
#ifndef SA_NOCLDSTOP
#define SA_NOCLDSTOP 0x00000001UL
#define SA_NOCLDWAIT 0x00000002UL
#endif

struct sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	void (*sa_restorer)(void);
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction sa;
};

struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	/* Set once by the cache constructor: an object freed by RCU keeps a valid lock. */
	spinlock_t siglock;
	wait_queue_head_t signalfd_wqh;
};

/* signal_struct.flags */
#define SIGNAL_STOP_STOPPED   0x00000001 /* the group stop is complete */
#define SIGNAL_STOP_CONTINUED 0x00000002 /* SIGCONT since the last wait report */
#define SIGNAL_GROUP_EXIT     0x00000004 /* the group is exiting as a whole */
#define SIGNAL_UNKILLABLE     0x00000040 /* a namespace's init */

/* A CPU-time interval timer: absolute process CPU time of expiry (0 = off), interval, rounding carries in ns. */
struct cpu_itimer {
	cputime_t expires;
	cputime_t incr;
	u32 error;
	u32 incr_error;
};

/* Process accounting's totals of a process, gathered as its threads exit (under sighand->siglock). */
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem;        /* KB */
	u64 ac_utime, ac_stime;      /* ticks */
	unsigned long ac_minflt, ac_majflt;
};

struct signal_struct {
	atomic_t sigcnt;                   /* references: tasks and their release */
	atomic_t live;                     /* threads not yet past the start of exit */
	int nr_threads;
	struct list_head thread_head;      /* the threads, linked by thread_node */

	wait_queue_head_t wait_chldexit;   /* for the group's waiters in wait4 and waitid */
	struct task_struct *curr_target;   /* next thread to take a group signal */
	struct sigpending shared_pending;

	int group_exit_code;
	/* Exec waits for the other threads: notify_count counts them (< 0: the leader). */
	int notify_count;
	struct task_struct *group_exit_task;
	int group_stop_count;
	unsigned int flags;                /* SIGNAL_* */

	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;

	struct list_head posix_timers;
	struct hrtimer real_timer;         /* ITIMER_REAL */
	ktime_t it_real_incr;
	struct list_head cpu_timers[3];
	struct thread_group_cputimer cputimer;
	struct task_cputime cputime_expires;
	/* The group's last reported user/system split (it only grows). */
	struct prev_cputime prev_cputime;

	/* Interval timers and POSIX timers: the CPU-time interval timers (0 profiling, 1 virtual), the next timer id. */
	struct cpu_itimer it[2];
	int posix_timer_id;

	struct pid *leader_pid;
	struct tty_struct *tty;
	/* A session leader's foreground group over a hangup (counted; under siglock). */
	struct pid *tty_old_pgrp;

	/* Terminal input auditing: the AUDIT_TTY_* settings and the group's buffer. */
	unsigned int audit_tty;
	struct tty_audit_buf *tty_audit_buf;

	/* Sessions (setsid): 1 while this group's leader leads its session. */
	int leader;
	/* The session's automatic scheduling group (a reference; under siglock). */
	struct autogroup *autogroup;

	/*
	 * Totals of the dead threads and of the reaped children. Writers hold
	 * sighand->siglock and then stats_lock; readers retry on stats_lock,
	 * and a reader that must not retry again takes its lock, which (unlike
	 * siglock) outlives every thread's signal handlers.
	 */
	seqlock_t stats_lock;
	u64 utime, stime, cutime, cstime;
	u64 gtime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	/* I/O counters of the group's dead threads and of its waited-for children. */
	struct task_io_accounting ioac;
	unsigned long maxrss, cmaxrss;
	unsigned long long sum_sched_runtime;

	struct rlimit rlim[RLIM_NLIMITS];
	struct pacct_struct pacct;
	struct taskstats *stats;

	short oom_score_adj;
	short oom_score_adj_min;
	struct mm_struct *oom_mm;	/* a victim's address space, pinned by one mm_count */
	bool oom_flag_origin;		/* asked to be chosen first by the OOM killer */

	/* Exec and ptrace attach against each other. */
	struct mutex cred_guard_mutex;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Guards the task list, parent and child links and thread-group membership. */
extern rwlock_t tasklist_lock;
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
/* Live tasks (the idle tasks excepted). */
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
DECLARE_PER_CPU(unsigned long, process_counts);
int nr_processes(void);

void __cleanup_sighand(struct sighand_struct *sighand);
/* The signal-handler tables' cache. */
extern struct kmem_cache *sighand_cachep;
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
int is_current_pgrp_orphaned(void);
int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task);
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent);
struct task_struct *task_rcu_dereference(struct task_struct **ptask);
struct task_struct *try_get_task_struct(struct task_struct **ptask);
/* Every signal's action becomes "ignore" (kthreadd: its children are reaped at exit). */
void ignore_signals(struct task_struct *t);
#ifdef __cplusplus
}
#endif

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}

/* The task holds its group's pid: the leader, or the old leader after another thread's exec. */
static inline bool has_group_leader_pid(struct task_struct *p)
{
	return task_pid(p) == p->signal->leader_pid;
}

static inline bool same_thread_group(const struct task_struct *p1, const struct task_struct *p2)
{
	return p1->signal == p2->signal;
}

static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_empty(&p->thread_group);
}

/* A leader whose group still has other threads: not reapable yet. */
static inline bool delay_group_leader(const struct task_struct *p)
{
	return thread_group_leader(p) && !thread_group_empty(p);
}

static inline int get_nr_threads(const struct task_struct *p)
{
	return p->signal->nr_threads;
}

static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task != nullptr;
}

static inline struct task_struct *next_task(const struct task_struct *p)
{
	return list_entry_rcu(p->tasks.next, struct task_struct, tasks);
}

static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry_rcu(p->thread_group.next, struct task_struct, thread_group);
}

/* Every thread-group leader but the boot task, under tasklist_lock or RCU. */
#define for_each_process(p) \
	for ((p) = &init_task; ((p) = next_task(p)) != &init_task;)

/* The other threads of g's group, starting after g (do { ... } while_each_thread(g, t)). */
#define while_each_thread(g, t) \
	while (((t) = next_thread(t)) != (g))

#define __for_each_thread(signal, t) \
	list_for_each_entry_rcu(t, &(signal)->thread_head, thread_node)

/* Every thread of p's group, p included. */
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)

#define for_each_process_thread(p, t) \
	for_each_process(p) for_each_thread(p, t)

static inline unsigned long task_rlimit_cur(const struct task_struct *tsk, unsigned int limit)
{
	return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}

/*
 * A real-time CPU-time limit (RLIMIT_RTTIME, microseconds) in ticks, rounded
 * up. Divided before rounding: a finite limit near the top of the range
 * must not wrap to a few ticks.
 */
static inline unsigned long rlim_rt_ticks(unsigned long lim_us)
{
	constexpr unsigned long us_per_tick = USEC_PER_SEC / HZ;
	return lim_us / us_per_tick + (lim_us % us_per_tick != 0);
}

/*
 * A CPU-time limit of secs seconds as the profiling expiry it arms, in
 * CPU-time units (ticks). A limit whose ticks 64 bits cannot hold is never
 * reached: its product wrapped to a few ticks armed an expiry that had
 * passed, and every tick after it ran the process timers' full check.
 */
static inline u64 rlim_cpu_ticks(unsigned long secs)
{
	return secs > U64_MAX / HZ ? U64_MAX : (u64)secs * HZ;
}

static inline void get_signal_struct(struct signal_struct *sig)
{
	atomic_inc(&sig->sigcnt);
}
