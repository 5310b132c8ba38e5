/*
 * Tree RCU's records: one rcu_state per flavour, its tree of rcu_node
 * records funnelling per-CPU quiescent-state reports to the root, and one
 * rcu_data per CPU per flavour. Shared by the grace-period, callback,
 * preemptible-reader, expedited and stall-warning code of kernel/rcu/.
 *
 * Node locks are raw and taken with interrupts disabled, child before
 * parent, never two siblings.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/rtmutex.h>
#include <varno/mutex.h>
#include <varno/swait.h>
#include <varno/wait.h>
#include <varno/completion.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/rcupdate.h>

/* Lays out the state that the grace-period machinery shares, with the macros that walk and lock
   it. An rcu_state embeds its nodes in one array, and its rda leads to the per-CPU rcu_data
   records, which point back through rsp and to their node through mynode. Parent links carry a
   report from there towards the root. Grace-period numbers are kept in the state, node and CPU
   records alike, so a CPU can compare its own copy with the others. The walk macros are bounded by
   runtime geometry variables, which must be set before a walk starts. */
struct task_struct;

/* Geometry: at most 512 CPUs, interior fan-out 64, leaf fan-out 16, two levels. */
#define RCU_FANOUT          64
#define RCU_FANOUT_LEAF     16
#define RCU_NUM_LVLS        2
#define NUM_RCU_LVL_0       1
/* 512 CPUs at 16 per leaf need 32 leaves, which fit under one root because 32 is below the
   interior fan-out of 64. With the root that makes 33 nodes. Changing the CPU limit or the leaf
   fan-out means recomputing this by hand. */
#define NUM_RCU_LVL_1       32
#define NUM_RCU_NODES       (NUM_RCU_LVL_0 + NUM_RCU_LVL_1)
#define RCU_NR_CPUS         512

/* Idle tracking: process-level nesting counts in units of 2^56. */
#define DYNTICK_TASK_NEST_WIDTH 7
#define DYNTICK_TASK_NEST_VALUE ((1LL << 56))
/* Seven bits, 56 to 62, matching the width above. The sign bit stays clear, so the count can reach
   127 units before it would run into bit 63. */
#define DYNTICK_TASK_NEST_MASK  (0x7fLL << 56)
#define DYNTICK_TASK_FLAG       (1LL << 54)
/* One nesting unit plus the flag at bit 54: 0x0140000000000000. The flag lies below the mask, so
   masking this value gives back exactly DYNTICK_TASK_NEST_VALUE. */
#define DYNTICK_TASK_EXIT_IDLE  (DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG)

/* Per-CPU idle-tracking record shared by all flavours. */
struct rcu_dynticks {
	/* Must stay 64 bits wide even where long is 32, since a single process-level unit is already
	   2^56. */
	long long dynticks_nesting; /* process and interrupt nesting */
	int dynticks_nmi_nesting;   /* NMI nesting */
	atomic_t dynticks;          /* even: extended quiescent state */
};

/* Segments of a CPU's callback list. */
#define RCU_DONE_TAIL        0
#define RCU_WAIT_TAIL        1
#define RCU_NEXT_READY_TAIL  2
#define RCU_NEXT_TAIL        3
/* Length of nxttail[] and nxtcompleted[], which the tail indices above select from; it has to
   remain one more than the highest index. */
#define RCU_NEXT_SIZE        4

/* Status of the boost and per-CPU core threads. */
#define RCU_KTHREAD_STOPPED  0
#define RCU_KTHREAD_RUNNING  1
#define RCU_KTHREAD_WAITING  2
#define RCU_KTHREAD_OFFCPU   3
#define RCU_KTHREAD_YIELDING 4

/* gp_flags bits. */
#define RCU_GP_FLAG_INIT 0x1 /* a new grace period is needed */
/* A separate bit from RCU_GP_FLAG_INIT, so both requests can be pending at once as 0x3. Set and
   clear them with bit operations; a plain store would drop the other request. */
#define RCU_GP_FLAG_FQS  0x2 /* force quiescent states now */

/* gp_state values. */
#define RCU_GP_IDLE      0
#define RCU_GP_WAIT_GPS  1
#define RCU_GP_DONE_GPS  2
#define RCU_GP_WAIT_FQS  3
#define RCU_GP_DOING_FQS 4
#define RCU_GP_CLEANUP   5
#define RCU_GP_CLEANED   6

/* Boost starts this many jiffies (500 ms) after a grace period began. */
#define RCU_BOOST_DELAY_JIFFIES 125

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gpnum;
	unsigned long completed;
	/* The masks here are unsigned long, which caps how many children or CPUs one node can track at
	   the number of bits in that type. */
	unsigned long qsmask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	unsigned long grpmask;
	/* First and last CPU covered, both inclusive. In a leaf, grplo is also the origin for bit
	   numbers: with grplo 16, CPU 18 has bit 2, mask 0x4. */
	int grplo;
	int grphi;
	u8 grpnum;
	/* Counted from 0 at the root. With two levels a leaf holds 1, which is what rcu_is_leaf_node()
	   compares against. */
	u8 level;
	bool wait_blkd_tasks;
	struct rcu_node *parent;
	struct list_head blkd_tasks;
	/* This and the next two are pointers, not list heads, so they own no list. An entry that one
	   of them names must not be unlinked until the pointer has been moved on or cleared. */
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	struct list_head *boost_tasks;
	/* An rt_mutex lends a blocked waiter's priority to its owner, so a high-priority thread
	   waiting here raises the task that holds it. */
	struct rt_mutex boost_mtx;
	unsigned long boost_time;
	struct task_struct *boost_kthread_task;
	unsigned int boost_kthread_status;
	unsigned long n_tasks_boosted;
	unsigned long n_exp_boosts;
	unsigned long n_normal_boosts;
	unsigned long n_balk_blkd_tasks;
	unsigned long n_balk_exp_gp_tasks;
	unsigned long n_balk_boost_tasks;
	unsigned long n_balk_notblocked;
	unsigned long n_balk_notyet;
	unsigned long n_balk_nos;
	int need_future_gp[2];
	raw_spinlock_t fqslock;
	spinlock_t exp_lock;
	unsigned long exp_seq_rq;
	wait_queue_head_t exp_wq[4];
};

/* Overlays two byte-sized flags on one 16-bit word, so both can be tested or cleared in a single
   access. With norm 1 and exp 0, s is nonzero; s is zero only when both are clear. */
union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_state;

struct rcu_data {
	unsigned long completed;
	unsigned long gpnum;
	unsigned long rcu_qs_ctr_snap;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;

	struct callback_head *nxtlist;
	/* Each tail is the address of a link, either a callback's next field or nxtlist itself, so
	   appending needs no special case for an empty list. A tail that points at nxtlist refers to
	   this very record, so the record must not be copied or moved while in use. */
	struct callback_head **nxttail[RCU_NEXT_SIZE];
	unsigned long nxtcompleted[RCU_NEXT_SIZE];
	long qlen_lazy;
	long qlen;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_nocbs_invoked;
	unsigned long n_cbs_orphaned;
	unsigned long n_cbs_adopted;
	unsigned long n_force_qs_snap;
	long blimit;

	struct rcu_dynticks *dynticks;
	/* Earlier sample of the dynticks counter. As even values mean an extended quiescent state, a
	   sample of 7 followed by a reading of 9 shows the CPU passed through one in between. */
	int dynticks_snap;
	unsigned long dynticks_fqs;
	unsigned long offline_fqs;
	unsigned long cond_resched_completed;

	unsigned long n_rcu_pending;
	unsigned long n_rp_core_needs_qs;
	unsigned long n_rp_report_qs;
	unsigned long n_rp_cb_ready;
	unsigned long n_rp_cpu_needs_gp;
	unsigned long n_rp_gp_completed;
	unsigned long n_rp_gp_started;
	unsigned long n_rp_need_nothing;

	/* Embedded, so posting it needs no allocation. It can sit on only one list at a time and must
	   not be queued again until its callback has been invoked. */
	struct callback_head barrier_head;

	atomic_long_t exp_workdone0;
	atomic_long_t exp_workdone1;
	atomic_long_t exp_workdone2;
	atomic_long_t exp_workdone3;

	unsigned int softirq_snap;
	int cpu;
	struct rcu_state *rsp;
};

typedef void (*call_rcu_func_t)(struct callback_head *head, void (*func)(struct callback_head *head));

struct rcu_state {
	/* Stored breadth first with the root at index 0. At full geometry index 0 is the root and 1 to
	   32 are the leaves. The walk macros simply step through the array, so this order must hold. */
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS + 1];
	u8 flavor_mask;
	/* Needs a per-CPU accessor to reach a given CPU's record; dereferencing it directly would not. */
	struct rcu_data *rda;   /* per-CPU variable */
	call_rcu_func_t call;
	int ncpus;
	u8 boost;

	unsigned long gpnum;
	unsigned long completed;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;

	raw_spinlock_t orphan_lock;
	struct callback_head *orphan_nxtlist;
	/* Address of the link where the next orphan goes. When the list is emptied this must be
	   pointed back at orphan_nxtlist, or the next append writes through a stale link. */
	struct callback_head **orphan_nxttail;
	struct callback_head *orphan_donelist;
	struct callback_head **orphan_donetail;
	long qlen_lazy;
	long qlen;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;

	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_long_t expedited_normal;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;
	int ncpus_snap;

	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long n_force_qs_lh;
	unsigned long n_force_qs_ngp;

	unsigned long gp_start;
	unsigned long gp_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_max;

	const char *name;
	char abbr;
	/* Link used by for_each_rcu_flavor(); a state not on rcu_struct_flavors is skipped by that
	   walk. */
	struct list_head flavors;
};

/* Walks. */
#define rcu_first_leaf_node(rsp) ((rsp)->level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rsp, rnp) ((rnp)->level == rcu_num_lvls - 1)
#define rcu_for_each_node_breadth_first(rsp, rnp) \
	for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
/* Stops at the first leaf, so it runs zero times when rcu_num_lvls is 1 and the root is itself the
   leaf. */
#define rcu_for_each_nonleaf_node_breadth_first(rsp, rnp) \
	for ((rnp) = &(rsp)->node[0]; (rnp) < rcu_first_leaf_node(rsp); (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp) \
	for ((rnp) = rcu_first_leaf_node(rsp); (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define for_each_rcu_flavor(rsp) \
	list_for_each_entry((rsp), &rcu_struct_flavors, flavors)
#define rcu_get_root(rsp) (&(rsp)->node[0])
/* The CPUs of a leaf: grplo .. grphi. */
#define for_each_leaf_node_possible_cpu(rnp, cpu) \
	for ((cpu) = cpumask_next((rnp)->grplo - 1, cpu_possible_mask); \
	     (cpu) <= (rnp)->grphi && (cpu) < (int)nr_cpu_ids; \
	     (cpu) = cpumask_next((cpu), cpu_possible_mask))
/* The CPU must belong to this leaf: one below grplo would give a negative shift, which is
   undefined. */
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))

/* Node locks: raw, interrupts disabled, with a full barrier after taking. */
#define raw_spin_lock_rcu_node(rnp) \
	do { raw_spin_lock(&(rnp)->lock); __atomic_thread_fence(__ATOMIC_SEQ_CST); } while (0)
/* For callers that already have interrupts off, such as when taking a parent's lock after a
   child's; neither this nor its lock counterpart changes the interrupt state. */
#define raw_spin_unlock_rcu_node(rnp) raw_spin_unlock(&(rnp)->lock)
#define raw_spin_lock_irq_rcu_node(rnp) \
	do { raw_spin_lock_irq(&(rnp)->lock); __atomic_thread_fence(__ATOMIC_SEQ_CST); } while (0)
/* Enables interrupts unconditionally, so use this pair only where they were enabled on entry.
   Otherwise take the irqsave form. */
#define raw_spin_unlock_irq_rcu_node(rnp) raw_spin_unlock_irq(&(rnp)->lock)
/* Writes the saved interrupt state into flags, so pass a variable of the caller's own and hand the
   same one to the matching unlock. */
#define raw_spin_lock_irqsave_rcu_node(rnp, flags) \
	do { raw_spin_lock_irqsave(&(rnp)->lock, flags); __atomic_thread_fence(__ATOMIC_SEQ_CST); } while (0)
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags) \
	raw_spin_unlock_irqrestore(&(rnp)->lock, flags)

#ifdef __cplusplus
extern "C" {
#endif
/* Geometry (kernel/rcu/tree.cpp). */
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;

/* Parameters. */
extern bool dump_tree;
extern int kthread_prio;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern bool rcu_kick_kthreads;
extern long blimit;
extern long qhimark;
extern long qlowmark;

extern struct list_head rcu_struct_flavors;
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
extern struct rcu_state rcu_preempt_state;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_data, rcu_preempt_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(int, rcu_sched_qs_mask);
extern struct rcu_state *rcu_state_p;  /* the preemptible flavour */
extern int rcu_scheduler_fully_active;
extern const char *const gp_state_names[];

/* Per-CPU core threads. */
DECLARE_PER_CPU(struct task_struct *, rcu_cpu_kthread_task);
DECLARE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
DECLARE_PER_CPU(unsigned int, rcu_cpu_kthread_loops);
DECLARE_PER_CPU(char, rcu_cpu_has_work);

/* Torture counters. */
extern unsigned long rcutorture_testseq;
extern unsigned long rcutorture_vernum;

/* Tree, grace periods, quiescent states, callbacks (tree.cpp). */
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);
bool rcu_gp_in_progress(struct rcu_state *rsp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
bool rcu_start_gp(struct rcu_state *rsp);
void rcu_gp_kthread_wake(struct rcu_state *rsp);
void force_quiescent_state(struct rcu_state *rsp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
		       unsigned long gps, unsigned long flags);
void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags);
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp);
void invoke_rcu_core(void);
void rcu_preempt_qs(void);
void rcu_momentary_dyntick_idle(void);
int dyntick_save_progress_counter(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
void rcu_dynticks_momentary_idle(void);
/* Takes a sampled value, not the record, so one reading from rcu_dynticks_snap() can be tested
   here and kept for later comparison while the live counter moves on. */
bool rcu_dynticks_in_eqs(int snap);
int rcu_dynticks_snap(struct rcu_dynticks *rdtp);
int rcu_exp_runtime_mode(void);
int rcu_spawn_gp_kthread(void);
int rcu_spawn_core_kthreads(void);
void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);
/* At most one CPU can be running readers: a blocking wait is a scheduler-flavour grace period. */
bool rcu_blocking_is_gp(void);

/* Preemptible readers and boosting (tree_plugin.cpp). */
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
bool rcu_preempt_has_tasks(struct rcu_node *rnp);
void rcu_preempt_note_context_switch(void);
void rcu_preempt_check_callbacks(void);
void rcu_report_unblock_qs_rnp(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long flags);
void rcu_initiate_boost(struct rcu_node *rnp, unsigned long flags);
int rcu_spawn_one_boost_kthread(struct rcu_state *rsp, struct rcu_node *rnp);
void rcu_boost_kthread_setaffinity(struct rcu_node *rnp, int outgoingcpu);
void rcu_spawn_boost_kthreads(void);
void rcu_prepare_kthreads(int cpu);

/* Expedited grace periods and stall warnings (tree_exp.cpp, tree_stall.cpp). */
void rcu_report_exp_cpu_mult(struct rcu_state *rsp, struct rcu_node *rnp,
			     unsigned long mask, bool wake);
void __rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake,
			  unsigned long flags);
void sync_sched_exp_handler(void *data);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
unsigned long rcu_jiffies_till_stall_check(void);
#ifdef __cplusplus
}
#endif
