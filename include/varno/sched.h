/*
 * The task record and the scheduler's interface to the rest of the kernel.
 *
 * task_struct begins with thread_info, so the running task's address is
 * also that of its flag word (see asm/thread_info.h). The scheduling fields
 * stand in the order the scheduler documents them; the fields other
 * subsystems fill (processes, signals, address spaces) follow, most of them
 * still unused until those subsystems exist.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/llist.h>
#include <varno/page_frag.h>
#include <varno/rbtree.h>
#include <varno/plist.h>
#include <varno/rcupdate.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/thread_info.h>
#include <varno/signal_types.h>
#include <varno/pid.h>
#include <varno/sched/prio.h>
#include <varno/sched/fair_types.h>
#include <varno/sched/rt_types.h>
#include <varno/sched/dl_types.h>
#include <varno/sched/cputime.h>
#include <varno/seccomp.h>
#include <varno/sem.h>
#include <varno/uidgid.h>
#include <varno/shm.h>
#include <varno/mm_rss.h>
#include <asm/current.h>
#include <asm/processor.h>

struct mm_struct;
struct css_set;
struct backing_dev_info;
struct reclaim_state;

/* TLB flushes owed by a task's unmaps in reclaim (see try_to_unmap_flush). */
struct tlbflush_unmap_batch {
	struct cpumask cpumask; /* processors that may still hold a cleared entry */
	bool flush_required;
	bool writable;          /* one of the cleared entries was dirty */
};
struct vm_area_struct;
struct cred;
struct nsproxy;
struct fs_struct;
struct nameidata;
struct signal_struct;
struct sighand_struct;
struct task_group;
struct rt_mutex_waiter;
struct blk_plug;
struct bio_list;
struct task_delay_info;
struct audit_context;
struct mempolicy;
struct rcu_node;
struct futex_pi_state;
struct pipe_inode_info;
struct robust_list_head;
struct compat_robust_list_head;
struct numa_group;
struct pt_regs;
struct completion;
struct sigqueue;

/* Task states (task_struct.state); a sleep may combine a sleep bit with K or N. */
#define TASK_RUNNING         0x0000
#define TASK_INTERRUPTIBLE   0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED       0x0004
#define __TASK_TRACED        0x0008
#define EXIT_DEAD            0x0010
#define EXIT_ZOMBIE          0x0020
#define TASK_DEAD            0x0040
#define TASK_WAKEKILL        0x0080
#define TASK_WAKING          0x0100
#define TASK_PARKED          0x0200
#define TASK_NOLOAD          0x0400
#define TASK_NEW             0x0800
#define TASK_STATE_MAX       0x1000

#define TASK_STATE_TO_CHAR_STR "RSDTtXZxKWPNn"

#define TASK_KILLABLE        (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED         (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED          (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_IDLE            (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL          (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL             (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

/* Process flags (task_struct.flags) the scheduler and its neighbours test. */
#define PF_IN_SOFTIRQ    0x00000001 /* inside a softirq handler */
#define PF_IDLE          0x00000002
#define PF_EXITING       0x00000004
#define PF_EXITPIDONE    0x00000008
#define PF_VCPU          0x00000010
#define PF_WQ_WORKER     0x00000020
#define PF_SUPERPRIV     0x00000100 /* used super-user privileges */
#define PF_MEMALLOC      0x00000800
#define PF_NOFREEZE      0x00008000
#define PF_FROZEN        0x00010000
#define PF_KTHREAD       0x00200000
/* Fork, exit and wait (FK): */
#define PF_FORKNOEXEC    0x00000040 /* forked but not yet exec'd */
#define PF_NPROC_EXCEEDED 0x00001000 /* the process-count limit was hit at exec's set-user */
#define PF_FREEZER_SKIP  0x40000000 /* the freezer need not wait for this task */
#define PF_RANDOMIZE     0x00400000
#define PF_NO_SETAFFINITY 0x04000000
/* Machine-check kill policy (prctl): the process chose one, and chose early kill. */
#define PF_MCE_PROCESS   0x00000080
#define PF_MCE_EARLY     0x08000000
/* Writeback: the task may write to a congested device (the flushers). */
#ifndef PF_WRITE_CONGESTED
#define PF_WRITE_CONGESTED 0x00800000
#endif
/* (E) Writeback: the task writes pages for others, so its dirty limits are raised. */
#ifndef PF_LIGHT_THROTTLE
#define PF_LIGHT_THROTTLE 0x00100000
#endif
/* Reclaim: the task is a node's reclaim thread; the task's allocations must not start I/O. */
#define PF_RECLAIM_THREAD 0x00040000
#define PF_ALLOC_NO_IO    0x00080000
/* Kernel threads (never throttled by direct reclaim). */
#define PF_KERNEL_THREAD  PF_KTHREAD

/* Wake flags (try_to_wake_up's wake_flags). */
#define WF_SYNC      0x01
#define WF_FORK      0x02
#define WF_MIGRATED  0x04
#define WF_LOCK_SLEEPER 0x08

/* Ends of the task's kernel stack. */
#define STACK_END_MAGIC 0x57ac6e9dUL
#define TASK_COMM_LEN   16

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

/* Run-queue statistics of one task (and of a run queue, as rq_sched_info). */
struct sched_info {
	unsigned long pcount;       /* times switched in */
	unsigned long long run_delay; /* total ns waited runnable */
	unsigned long long last_arrival; /* rq clock when last switched in */
	unsigned long long last_queued;  /* rq clock when it became runnable and waiting; 0 when not waiting */
};

/* One link of a wake queue: 0 = on no queue, WAKE_Q_TAIL = last entry. */
struct wake_q_node {
	struct wake_q_node *next;
};

struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

/* The restart record of an interrupted system call; filled by the signal code. */
struct timespec;
struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		unsigned long args[6];
		/* An interrupted high-resolution sleep. */
		struct {
			int clockid;
			struct timespec *rmtp;
			void *compat_rmtp;
			u64 expires;
		} nanosleep;
		/* An interrupted timed futex wait, restarted with its first deadline. */
		struct {
			u32 *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
		} futex;
		/* (Q) An interrupted poll, restarted with its first deadline. */
		struct {
			struct pollfd *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};

/* What a task has read and written through the read and write paths. */
struct task_io_accounting {
	u64 rchar, wchar;
	u64 syscr, syscw;
	/* Bytes read from storage, page-cache bytes dirtied, and dirtied bytes thrown away before their write. */
	u64 read_bytes, write_bytes, cancelled_write_bytes;
};

struct perf_event_context;

/* One traced call whose return the graph tracer waits for. */
struct ftrace_ret_stack {
	unsigned long ret;
	unsigned long func;
	unsigned long long calltime;
	unsigned long long subtime;
	unsigned long fp;
	unsigned long *retp;
};
constexpr int FTRACE_RETFUNC_DEPTH = 50;

struct io_context;

struct mem_cgroup;

struct task_struct {
	struct thread_info thread_info;   /* must stay first */

	/*
	 * RCU: preemptible read-side sections (kernel/rcu/tree_plugin.cpp). Right
	 * after the thread_info, where the inline rcu_read_lock() and
	 * rcu_read_unlock() of <varno/rcupdate.h> reach them.
	 */
	int rcu_read_lock_nesting;
	union rcu_special rcu_read_unlock_special;

	/* Scheduling. */
	volatile long state;
	volatile long saved_state;        /* state put aside while blocked on a sleeping spinlock */
	void *stack;
	atomic_t usage;
	unsigned int flags;
	unsigned int ptrace;

	/* How late past their time this task's high-resolution sleeps may end (ns). */
	u64 timer_slack_ns;

	/* Bottom halves: depth of disabled sections, softirqs this task is to run. */
	int softirq_nestcnt;
	u32 softirqs_raised;
	/* Depth of this task's direct hand-offs to queue-less devices' drivers. */
	int xmit_recursion;

	struct llist_node wake_entry;
	int on_cpu;
	unsigned int cpu;
	unsigned int wakee_flips;
	unsigned long wakee_flip_decay_ts;
	struct task_struct *last_wakee;
	int wake_cpu;
	int on_rq;

	int prio;
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;

	const struct sched_class *sched_class;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct task_group *sched_task_group;
	struct sched_dl_entity dl;

	struct hlist_head preempt_notifiers;

	unsigned int policy;
	/* In this order: the pin fast paths test two neighbours in one load. */
	int migrate_disable_update;
	int migrate_disable_atomic;
	int migrate_disable;
	int nr_cpus_allowed;
	cpumask_t cpus_allowed;

	struct sched_info sched_info;

	struct list_head tasks;
	struct plist_node pushable_tasks;
	struct rb_node pushable_dl_tasks;

	struct mm_struct *mm;
	struct mm_struct *active_mm;
	/* Counter deltas of this task's own mm, folded by sync_mm_rss(). */
	struct task_rss_stat rss_stat;
	/* Area lookup cache: valid while vmacache_seqnum equals the mm's (mm/vmacache.cpp). */
	u32 vmacache_seqnum;
	struct vm_area_struct *vmacache[4];

	int exit_state;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	unsigned long jobctl;
	unsigned int personality;

	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned sched_migrated : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned : 0;                     /* the next bits start a new word */
	unsigned in_execve : 1;
	unsigned in_iowait : 1;
	unsigned restore_sigmask : 1;
	/* Set while a fault from user mode is handled: only then may a refused charge arm a group OOM. */
	unsigned memcg_may_oom : 1;
	/* Set while the task queues a cache copy's creation: that allocation is not redirected. */
	unsigned memcg_kmem_skip_account : 1;

	unsigned long atomic_flags;

	/* The memory group whose OOM this task must finish on its way out of the fault (a reference). */
	struct mem_cgroup *memcg_in_oom;
	unsigned int memcg_oom_gfp_mask;
	int memcg_oom_order;
	/* Pages charged above a group's high boundary since the last return to user mode. */
	unsigned int memcg_nr_pages_over_high;
	struct restart_block restart_block;

	pid_t pid;
	pid_t tgid;
	unsigned long stack_canary;

	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head thread_group;
	struct list_head thread_node;
	/* Process ids, hung-task detector (PC): */
	struct pid_link pids[PIDTYPE_MAX];
	unsigned long last_switch_count;   /* nvcsw + nivcsw when the hung-task check last looked */

	int *set_child_tid;               /* user address */
	int *clear_child_tid;             /* user address */

	/* POSIX CPU-time timers: armed lists per clock, their earliest expiries, the CPU's check list link. */
	struct list_head cpu_timers[3];
	struct task_cputime cputime_expires;
	struct task_struct *posix_timer_list;
	u64 utime, stime, utimescaled, stimescaled, gtime;
	struct prev_cputime prev_cputime;
	unsigned long nvcsw, nivcsw;
	u64 start_time;
	u64 real_start_time;
	unsigned long min_flt, maj_flt;

	const struct cred *real_cred;
	const struct cred *cred;
	char comm[TASK_COMM_LEN];

	/* Open files: the descriptor table, shared with CLONE_FILES. */
	struct files_struct *files;
	/* (P) The internal pipe of in-kernel file copies (sendfile), made on first use. */
	struct pipe_inode_info *splice_pipe;
	/* The page the task's sockets copy data into when they may sleep for memory. */
	struct page_frag task_frag;
	struct io_context *io_context;    /* under alloc_lock */
	/* Bytes and calls of reads and writes. */
	struct task_io_accounting ioac;
	/* Task statistics' memory integrals: resident and virtual pages x ns / 1024, accumulated up to acct_timexpd ticks of CPU time. */
	u64 acct_rss_mem1;
	u64 acct_vm_mem1;
	u64 acct_timexpd;
	/* Dirty-page throttling: pages dirtied since the last pause, the allowance, paid-up time. */
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	/* The device this task writes pages for (a flusher), or NULL. */
	struct backing_dev_info *backing_dev_info;
	/* While reclaiming: where slab freeing counts the pages it gave back, or NULL. */
	struct reclaim_state *reclaim_state;
	/* Reclaim's unmaps whose TLB flush is still owed, and where. */
	struct tlbflush_unmap_batch tlb_ubc;

	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked, real_blocked;
	sigset_t saved_sigmask;
	struct sigpending pending;
	siginfo_t forced_info;            /* a signal forced while atomic; si_signo 0 = none */
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	struct callback_head *task_works;
	struct audit_context *audit_context;
	struct seccomp seccomp;
	kuid_t loginuid;                  /* audit login user; unset: all ones */
	unsigned int sessionid;           /* audit session; unset: all ones */

	u32 parent_exec_id, self_exec_id;
	spinlock_t alloc_lock;

	/* Priority inheritance. */
	raw_spinlock_t pi_lock;
	struct wake_q_node wake_q;
	struct wake_q_node wake_q_sleeper;
	struct rb_root pi_waiters;
	struct rb_node *pi_waiters_leftmost;
	struct task_struct *pi_top_task;
	struct rt_mutex_waiter *pi_blocked_on;

	/* RCU: a reader switched out inside its section (kernel/rcu/tree_plugin.cpp). */
	struct list_head rcu_node_entry;
	struct rcu_node *rcu_blocked_node;

	struct blk_plug *plug;
	struct bio_list *bio_list;	/* two lists of bios queued while this task submits one */
	unsigned long ptrace_message;
	struct task_delay_info *delays;

	/* NUMA placement. */
	struct mempolicy *mempolicy;
	short il_next;
	short pref_node_fork;
	int numa_scan_seq;
	unsigned int numa_scan_period;
	unsigned int numa_scan_period_max;
	int numa_preferred_nid;
	unsigned long numa_migrate_retry;
	u64 node_stamp;
	u64 last_task_numa_placement;
	u64 last_sum_exec_runtime;
	struct callback_head numa_work;
	struct list_head numa_entry;
	struct numa_group *numa_group;
	unsigned long *numa_faults;
	unsigned long total_numa_faults;
	unsigned long numa_faults_locality[3];
	unsigned long numa_pages_migrated;

	/* Futexes. */
	struct robust_list_head *robust_list;              /* user address */
	struct compat_robust_list_head *compat_robust_list; /* user address */
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;

	int pagefault_disabled;

	atomic_t stack_refcount;
	struct callback_head put_rcu;

	/* Fork, exit and wait (kernel/fork.cpp, kernel/exit.cpp): */
	struct vm_struct *stack_vm_area;   /* the stack's vmalloc area; NULL for direct pages */
	struct callback_head rcu;          /* release_task's deferred reference drop */
	struct list_head ptraced;          /* tasks this one traces */
	struct list_head ptrace_entry;     /* link in the tracer's ptraced list */
	/* Process tracing: the tracer's credentials at attach, the siginfo of the current trap. */
	const struct cred *ptracer_cred;
	siginfo_t *last_siginfo;
	u64 default_timer_slack_ns;

	/* Kernel threads: the exit completion (a kthread's control record), kthreadd's node mask. */
	struct completion *vfork_done;
	unsigned no_cgroup_migration : 1;
	/* Control groups: the task's css set (RCU) and its link on that set's task list. */
	struct css_set *cgroups;
	struct list_head cg_list;
	nodemask_t mems_allowed;
	seqcount_t mems_allowed_seq;
	/* Cpusets: the last node a spreading task's page-cache and slab pages came from (-1: none yet). */
	int cpuset_mem_spread_rotor;
	int cpuset_slab_spread_rotor;

	/* Signals: a spare queue entry kept by real-time tasks (kernel/signal.cpp). */
	struct sigqueue *sigqueue_cache;

	/* File-system context: root, working directory and umask; the innermost path walk in progress. */
	struct fs_struct *fs;
	struct nameidata *nameidata;

	/* Namespaces: the set this task uses (kernel/nsproxy.cpp); NULL once it exited them. */
	struct nsproxy *nsproxy;

	/* System V IPC: the semaphore undo list and the segments this task created (ipc/). */
	struct sysv_sem sysvsem;
	struct sysv_shm sysvshm;

	/* The out-of-memory reaper's queue link (mm/oom_kill.cpp). */
	struct task_struct *oom_reaper_list;

	/* Performance events: the task's contexts and the events it opened (kernel/events/core.cpp). */
	struct perf_event_context *perf_event_ctxp[2];
	/* User probes: the task's single-step and return-probe state, null until a probe hits it. */
	struct uprobe_task *utask;
	spinlock_t perf_event_lock;	 /* guards the context pointers */
	struct mutex perf_event_mutex; /* guards perf_event_list, the events the task opened */
	struct list_head perf_event_list;

	/*
	 * The function tracer: its recursion guard bits, and the graph tracer's
	 * stack of replaced return addresses (kernel/trace/ftrace.cpp), given
	 * to the task while graph tracing is or was active and freed with it.
	 */
	unsigned long trace_recursion;
	/* Index of the top entry of ret_stack, -1 when it is empty; lowered by 65536 inside a "set_graph_notrace" function. */
	int curr_ret_stack;
	int tracing_graph_pause;
	unsigned long trace_overrun;
	/* When the task was last switched out while graph durations leave out sleep ("sleep-time" off). */
	unsigned long long ftrace_timestamp;
	struct ftrace_ret_stack *ret_stack;
	/* Latency histograms (kernel/trace/latency_hist.cpp): when its timed wake-up came, how late its timer was (us). */
	u64 preempt_timestamp_hist;
	long timer_offset;
	/* Block I/O tracing: the start generation at which this task's name was last noted. */
	unsigned int btrace_seq;

	/* CPU-specific state; must stay last (it ends with the variable-size FPU area). */
	struct thread_struct thread;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct task_struct init_task;
extern int scheduler_running;
extern unsigned long long __sched_text_start[], __sched_text_end[];

/* Voluntary entry and its relatives. */
void schedule(void);
void schedule_preempt_disabled(void);
void preempt_schedule_irq(void);
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
void io_schedule(void);

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int wake_up_lock_sleeper(struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void kick_process(struct task_struct *p);
void wake_up_if_idle(int cpu);
void wake_up_nohz_cpu(int cpu);
int get_nohz_timer_target(void);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
void scheduler_ipi(void);
void scheduler_tick(void);
void sched_ttwu_pending(void);

void __sched_fork(unsigned long clone_flags, struct task_struct *p);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void schedule_tail(struct task_struct *prev);
__noreturn void do_task_dead(void);
void sched_exec(void);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
void idle_task_exit(void);

void sched_init(void);
void sched_init_smp(void);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);

int task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
/* Whether cpu's real-time queue is throttled: its tasks wait for the next period. */
int sched_rt_throttled(int cpu);
struct task_struct *idle_task(int cpu);
bool single_task_running(void);
int in_sched_functions(unsigned long addr);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load);
unsigned long long task_sched_runtime(struct task_struct *p);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
void resched_cpu(int cpu);
int __cond_resched_lock(spinlock_t *lock);

/* Writes the canary at the lowest word of the task's stack. */
void set_task_stack_end_magic(struct task_struct *tsk);
/* Provided by the process code: frees a task whose last reference went. */
void __put_task_struct_cb(struct callback_head *rhp);
#ifdef __cplusplus
}
#endif

/* Functions sleeping tasks wait in (skipped when a task's wait channel is shown). */
#define __sched __attribute__((__noinline__, __section__(".sched.text")))

/*
 * schedule_timeout() with its unbounded sleep in line: a timeout of
 * MAX_SCHEDULE_TIMEOUT is a plain schedule() with no timer, and returns the
 * timeout; any other goes to schedule_timeout(). For the sleeps of hot paths
 * that usually wait without a limit (a blocking socket read).
 */
static __always_inline long schedule_timeout_inline(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	return schedule_timeout(timeout);
}

#define task_thread_info(task) (&(task)->thread_info)
#define task_stack_page(task)  ((void *)(task)->stack)

/*
 * Setting the state before the test of the sleep condition must be ordered
 * against the waker's store of the condition: set_current_state has a full
 * barrier, __set_current_state is for the running state and simple cases.
 */
#define __set_current_state(state_value) \
	do { current->state = (state_value); } while (0)
/* The state's exchange is the full barrier that orders it before the sleeper's test of its condition. */
#define set_current_state(state_value) \
	do { (void)__atomic_exchange_n(&current->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)

static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		call_rcu(&t->put_rcu, __put_task_struct_cb);
}

static inline unsigned long *end_of_stack(const struct task_struct *p)
{
	return (unsigned long *)p->stack;
}
static inline bool task_stack_end_corrupted(const struct task_struct *p)
{
	return *end_of_stack(p) != STACK_END_MAGIC;
}

static inline void set_tsk_thread_flag(struct task_struct *t, int flag) { set_ti_thread_flag(task_thread_info(t), flag); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) { clear_ti_thread_flag(task_thread_info(t), flag); }
static inline bool test_and_clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	return test_and_clear_ti_thread_flag(task_thread_info(t), flag);
}
static inline bool test_tsk_thread_flag(const struct task_struct *t, int flag)
{
	return test_ti_thread_flag(&t->thread_info, flag);
}
static inline void set_tsk_need_resched(struct task_struct *t) { set_tsk_thread_flag(t, TIF_NEED_RESCHED); }
/* Both requests, immediate and lazy, in one atomic operation. */
static inline void clear_tsk_need_resched(struct task_struct *t)
{
	AtomicRef(t->thread_info.flags).fetch_and(~(_TIF_NEED_RESCHED | _TIF_NEED_RESCHED_LAZY), MemoryOrder::SeqCst);
}
static inline bool test_tsk_need_resched(const struct task_struct *t) { return test_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline bool test_tsk_need_resched_lazy(const struct task_struct *t)
{
	return test_tsk_thread_flag(t, TIF_NEED_RESCHED_LAZY);
}
/* Either request, in one reading of the flags. */
static inline bool test_tsk_need_resched_any(const struct task_struct *t)
{
	return READ_ONCE(t->thread_info.flags) & (_TIF_NEED_RESCHED | _TIF_NEED_RESCHED_LAZY);
}
static inline bool need_resched(void) { return tif_need_resched() || tif_need_resched_lazy(); }
static inline bool need_resched_now(void) { return tif_need_resched(); }
static inline bool signal_pending(const struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
static inline bool __fatal_signal_pending(const struct task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }
static inline bool fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}
static inline bool signal_pending_state(long state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

static inline unsigned int task_cpu(const struct task_struct *p) { return READ_ONCE(p->cpu); }

/*
 * Where a task may run right now. While it has migration disabled that is
 * only the processor it is on, whatever its affinity says; every placement,
 * push, pull and balancing decision asks these, never cpus_allowed directly.
 */
static inline const struct cpumask *tsk_cpus_allowed(const struct task_struct *p)
{
	if (p->migrate_disable)
		return cpumask_of(task_cpu(p));
	return &p->cpus_allowed;
}
static inline int tsk_nr_cpus_allowed(const struct task_struct *p)
{
	return p->migrate_disable ? 1 : p->nr_cpus_allowed;
}
static inline bool tsk_cpu_allowed(const struct task_struct *p, int cpu)
{
	return cpumask_test_cpu(cpu, tsk_cpus_allowed(p));
}
static inline bool is_idle_task(const struct task_struct *p) { return p->pid == 0; }
static inline pid_t task_pid_nr(const struct task_struct *p) { return p->pid; }
static inline bool tsk_is_pi_blocked(const struct task_struct *p) { return p->pi_blocked_on != nullptr; }
static inline char task_state_to_char(const struct task_struct *p)
{
	long state = p->state;
	unsigned int idx = state ? (unsigned int)__builtin_ctzl((unsigned long)state) + 1 : 0;
	return idx < sizeof(TASK_STATE_TO_CHAR_STR) - 1 ? TASK_STATE_TO_CHAR_STR[idx] : '?';
}

#define cond_resched_lock(lock) __cond_resched_lock(lock)

/* Process ids of a task (PC): the pid objects and their numbers as seen from a namespace. */
static inline struct pid *task_pid(struct task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_tgid(struct task_struct *task) { return task->group_leader->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_pgrp(struct task_struct *task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
static inline struct pid *task_session(struct task_struct *task) { return task->group_leader->pids[PIDTYPE_SID].pid; }
/* False once the task has been unhashed at release. */
static inline bool pid_alive(const struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
static inline pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_nr(const struct task_struct *tsk) { return tsk->tgid; }
static inline pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, __PIDTYPE_TGID, ns);
}
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, __PIDTYPE_TGID, nullptr); }
static inline pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PGID, ns);
}
static inline pid_t task_pgrp_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr); }
static inline pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_SID, ns);
}
static inline pid_t task_session_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr); }

/* Per-task flags changed with atomic operations (task_struct.atomic_flags). */
#define PFA_NO_NEW_PRIVS 0 /* once set, exec can grant no privilege; never cleared */
#define PFA_SPREAD_PAGE  1 /* page-cache pages spread over the cpuset's nodes */
#define PFA_SPREAD_SLAB  2 /* slab objects spread over the cpuset's nodes */

#define TASK_PFA_FLAG(name, bit)                                                           \
	static inline bool task_##name(const struct task_struct *p)                        \
	{                                                                                  \
		return __atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) & (1UL << (bit)); \
	}                                                                                  \
	static inline void task_set_##name(struct task_struct *p)                          \
	{                                                                                  \
		__atomic_fetch_or(&p->atomic_flags, 1UL << (bit), __ATOMIC_SEQ_CST);        \
	}                                                                                  \
	static inline void task_clear_##name(struct task_struct *p)                        \
	{                                                                                  \
		__atomic_fetch_and(&p->atomic_flags, ~(1UL << (bit)), __ATOMIC_SEQ_CST);    \
	}
TASK_PFA_FLAG(spread_page, PFA_SPREAD_PAGE)
TASK_PFA_FLAG(spread_slab, PFA_SPREAD_SLAB)
#undef TASK_PFA_FLAG

static inline bool task_no_new_privs(const struct task_struct *p)
{
	return __atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) & (1UL << PFA_NO_NEW_PRIVS);
}

static inline void task_set_no_new_privs(struct task_struct *p)
{
	__atomic_fetch_or(&p->atomic_flags, 1UL << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
}
