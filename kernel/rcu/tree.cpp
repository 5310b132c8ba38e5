/*
 * Tree RCU: the flavours and their node trees, quiescent-state tracking
 * (context switch, tick, idle, interrupts, NMIs), CPU hotplug, the per-CPU
 * callback queues with their "rcuc/%u" threads and rcu_barrier, and the
 * grace-period threads that start, force and end grace periods.
 *
 * Each CPU reports quiescent states to its leaf; a leaf whose CPUs (and
 * preempted readers) have all reported reports to its parent, and the root's
 * last report wakes the grace-period thread, which ends the grace period by
 * advancing every node's `completed`. CPUs notice the new number and move
 * their callbacks along the segments of their queues.
 */
#include <varno/sched.h>
#include <varno/kprobes.h>
#include <varno/notifier.h>
#include <varno/suspend.h>
#include <varno/lockdep.h>
#include <varno/sched/policy.h>
#include <varno/kthread.h>
#include <varno/smpboot.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/smp.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/export.h>
#include <varno/moduleparam.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include "rcu.h"
#include "tree.h"
#include "note_switch.h"
#include "tree_geometry.h"
#include <varno/atomic.h>

#undef MODULE_PARAM_PREFIX
// Gives every parameter below the name rcutree.<name>, so the define has to stand before the first
// module_param.
#define MODULE_PARAM_PREFIX "rcutree."

namespace geo = rcu_geometry;

extern "C" {

/* Tree geometry (rcu_init may shrink it to the possible CPUs). */
int rcu_num_lvls = RCU_NUM_LVLS;
// Nodes per level, root first. Both this initialiser and the Geometry built in rcu_init_one spell
// out two entries, so a change of RCU_NUM_LVLS means editing both places.
int num_rcu_lvl[RCU_NUM_LVLS] = { NUM_RCU_LVL_0, NUM_RCU_LVL_1 };
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
bool rcu_fanout_exact;
module_param(rcu_fanout_exact, bool, 0444);

bool dump_tree;
module_param(dump_tree, bool, 0444);
int kthread_prio = 1;
module_param(kthread_prio, int, 0644);
// ULONG_MAX in this and the next interval stands for "not set on the command line":
// rcu_init_geometry then puts in a default computed from nr_cpu_ids. The grace-period thread cuts
// larger values to HZ and writes the cut value back. The first interval may be 0 (scan at once),
// the later one is raised to at least 1.
unsigned long jiffies_till_first_fqs = ULONG_MAX;
module_param(jiffies_till_first_fqs, ulong, 0644);
unsigned long jiffies_till_next_fqs = ULONG_MAX;
module_param(jiffies_till_next_fqs, ulong, 0644);
// Age in jiffies at which a grace period starts to press CPUs that have not reported, see
// rcu_implicit_dynticks_qs(). With HZ at 1000 this is 50 jiffies.
unsigned long jiffies_till_sched_qs = HZ / 20;
module_param(jiffies_till_sched_qs, ulong, 0644);
bool rcu_kick_kthreads;
module_param(rcu_kick_kthreads, bool, 0644);
// Callbacks invoked in one batch before rcu_do_batch() considers stopping. It is copied into each
// CPU's rdp->blimit, which __call_rcu_core() raises to LONG_MAX when the queue has grown by more
// than qhimark. Once the queue is down to qlowmark, the copy is set back to this value.
long blimit = 10;
module_param(blimit, long, 0444);
long qhimark = 10000;
module_param(qhimark, long, 0444);
long qlowmark = 100;
module_param(qlowmark, long, 0444);

// Stays 0 until rcu_scheduler_starting() sets RCU_SCHEDULER_INIT, and becomes
// RCU_SCHEDULER_RUNNING in the core initcall rcu_exp_runtime_mode().
int rcu_scheduler_active;
EXPORT_SYMBOL_GPL(rcu_scheduler_active);
/* Set once RCU may create threads and invoke callbacks from them. */
int rcu_scheduler_fully_active;

unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;

struct list_head rcu_struct_flavors = LIST_HEAD_INIT(rcu_struct_flavors);

DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_preempt_data);

/* A running task that is not idle: one process-level unit plus the task flag, counter odd. */
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {
	.dynticks_nesting = DYNTICK_TASK_EXIT_IDLE,
	.dynticks_nmi_nesting = 0,
	.dynticks = ATOMIC_INIT(1),
};
// Flavour bits set by a forcing scan on another CPU to ask this one for a momentary idle pass. The
// CPU clears the whole mask itself in rcu_momentary_dyntick_idle().
DEFINE_PER_CPU(int, rcu_sched_qs_mask);
// Counts voluntary quiescent states. It is compared for equality with rcu_qs_ctr_snap: a
// difference means that at least one has passed since the CPU noticed the grace period.
DEFINE_PER_CPU(unsigned long, rcu_qs_ctr);
EXPORT_SYMBOL_GPL(rcu_qs_ctr);

DEFINE_PER_CPU(struct task_struct *, rcu_cpu_kthread_task);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_loops);
// Set by invoke_rcu_core() and taken by the core thread with interrupts off. One flag serves all
// flavours, because a round of the thread goes through each of them.
DEFINE_PER_CPU(char, rcu_cpu_has_work);

/*
 * CPUs that may be running readers: counted from their preparation, before
 * they run anything, until they are dead. The online mask is not enough: a
 * CPU coming up runs its starting callbacks before it is marked online, and
 * a dying one runs on for a while after it was unmarked.
 */
int rcu_n_online_cpus;
// Remembers whether the CPU is already in rcu_n_online_cpus, so that preparing it twice, or a
// death without a preparation, leaves the count right.
DEFINE_PER_CPU(bool, rcu_cpu_counted);

// Indexed by gp_state: the order has to follow the values of the RCU_GP_ constants.
const char *const gp_state_names[] = {
	"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_WAIT_FQS",
	"RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

} // extern "C"

/* Grace-period numbers start 300 below the wrap so that wrap bugs show early. */
#define RCU_STATE_INITIALIZER(sname, sstr, sabbr, srda, scall)                        \
	{                                                                       \
		.node = {},                                                     \
		.level = {},                                                    \
		.flavor_mask = 0,                                               \
		.rda = &srda,                                                   \
		.call = scall,                                                  \
		.ncpus = 0,                                                     \
		.boost = 0,                                                     \
		.gpnum = 0UL - 300UL,                                           \
		.completed = 0UL - 300UL,                                       \
		.gp_kthread = nullptr,                                          \
		.gp_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(sname.gp_wq),           \
		.gp_flags = 0,                                                  \
		.gp_state = 0,                                                  \
		.orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(sname.orphan_lock),     \
		.orphan_nxtlist = nullptr,                                      \
		.orphan_nxttail = &sname.orphan_nxtlist,                        \
		.orphan_donelist = nullptr,                                     \
		.orphan_donetail = &sname.orphan_donelist,                      \
		.qlen_lazy = 0,                                                 \
		.qlen = 0,                                                      \
		.barrier_mutex = __MUTEX_INITIALIZER(sname.barrier_mutex),      \
		.barrier_cpu_count = ATOMIC_INIT(0),                            \
		.barrier_completion = COMPLETION_INITIALIZER(sname.barrier_completion), \
		.barrier_sequence = 0,                                          \
		.exp_mutex = __MUTEX_INITIALIZER(sname.exp_mutex),              \
		.exp_wake_mutex = __MUTEX_INITIALIZER(sname.exp_wake_mutex),    \
		.expedited_sequence = 0,                                        \
		.expedited_normal = {},                                         \
		.expedited_need_qs = ATOMIC_INIT(0),                            \
		.expedited_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(sname.expedited_wq), \
		.ncpus_snap = 0,                                                \
		.jiffies_force_qs = 0,                                          \
		.jiffies_kick_kthreads = 0,                                     \
		.n_force_qs = 0,                                                \
		.n_force_qs_lh = 0,                                             \
		.n_force_qs_ngp = 0,                                            \
		.gp_start = 0,                                                  \
		.gp_activity = 0,                                               \
		.jiffies_stall = 0,                                             \
		.jiffies_resched = 0,                                           \
		.n_force_qs_gpstart = 0,                                        \
		.gp_max = 0,                                                    \
		.name = sstr,                                                   \
		.abbr = sabbr,                                                  \
		.flavors = {},                                                  \
	}

extern "C" {
struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched_state, "rcu_sched", 's', rcu_sched_data, call_rcu_sched);
struct rcu_state rcu_preempt_state = RCU_STATE_INITIALIZER(rcu_preempt_state, "rcu_preempt", 'p', rcu_preempt_data, call_rcu);
/* Bottom-half RCU is served by the preemptible flavour: this record is never initialised or used. */
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh_state, "rcu_bh", 'b', rcu_preempt_data, call_rcu);
struct rcu_state *rcu_state_p = &rcu_preempt_state;
}

namespace {

inline unsigned long jiffies_now() { return READ_ONCE(jiffies); }

// The result is this CPU's record only as long as the caller cannot migrate, so callers that
// change it run with interrupts off or in a thread bound to the CPU.
inline struct rcu_data *this_rdp(struct rcu_state *rsp)
{
	return this_cpu_ptr(rsp->rda);
}

inline unsigned long this_qs_ctr() { return this_cpu_read(rcu_qs_ctr); }

// The queue is one linked list cut into segments. nxttail[i] holds the address of the next-pointer
// that ends segment i, so a segment is empty when its tail equals the one before it, and the done
// segment is empty when its tail is &nxtlist. A null done tail belongs to a queue that was not set
// up yet.
bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
	return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != nullptr;
}

// Requests sit in two slots chosen by the low bit of the grace-period number. With completed at 7
// the next number is 8, and slot 0 is read.
bool rcu_future_needs_gp(struct rcu_state *rsp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);
	int idx = (READ_ONCE(rnp->completed) + 1) & 0x1;
	return READ_ONCE(rnp->need_future_gp[idx]) != 0;
}

// Pointing every tail at the list head makes all segments empty. It also makes the NEXT tail
// non-null, which opens the queue to call_rcu; rcu_send_cbs_to_orphanage() sets that tail back to
// null to close it. The counts are left alone.
void init_callback_list(struct rcu_data *rdp)
{
	rdp->nxtlist = nullptr;
	for (int i = 0; i < RCU_NEXT_SIZE; i++)
		rdp->nxttail[i] = &rdp->nxtlist;
}

/* Long loops of the grace-period thread: a voluntary quiescent state (preemption does the rest). */
void cond_resched_rcu_qs()
{
	rcu_all_qs();
}

/* The swait form with a timeout, sleeping interruptibly; returns the time left (0: timed out). */
template <typename Cond>
long swait_interruptible_timeout(struct swait_queue_head *q, Cond cond, long timeout)
{
	DECLARE_SWAITQUEUE(wait);
	for (;;) {
		// The task is queued and its state set before the condition is tested. A wake-up that
		// comes between the test and schedule_timeout() then makes it runnable again, and it does
		// not sleep through the event.
		prepare_to_swait(q, &wait, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		// The time left is carried into the next round, so repeated wake-ups with the condition
		// still false do not stretch the total wait.
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
	}
	finish_swait(q, &wait);
	return timeout;
}

} // namespace

extern "C" {

// Starting a grace period raises gpnum and ending it lets completed catch up: gpnum 8 with
// completed 7 means that number 8 is running. Equal numbers mean idle.
bool rcu_gp_in_progress(struct rcu_state *rsp)
{
	return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// This mask follows hotplug at once, whereas qsmaskinit takes it over when the next grace period
// starts.
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->qsmaskinitnext);
}

/* ---------------------------------------------------------------------------
 * Counters and torture hooks.
 */

unsigned long rcu_batches_started(void) { return rcu_state_p->gpnum; }
EXPORT_SYMBOL_GPL(rcu_batches_started);
unsigned long rcu_batches_started_sched(void) { return rcu_sched_state.gpnum; }
EXPORT_SYMBOL_GPL(rcu_batches_started_sched);
unsigned long rcu_batches_completed(void) { return rcu_state_p->completed; }
EXPORT_SYMBOL_GPL(rcu_batches_completed);
unsigned long rcu_batches_completed_sched(void) { return rcu_sched_state.completed; }
EXPORT_SYMBOL_GPL(rcu_batches_completed_sched);
unsigned long rcu_exp_batches_completed(void) { return rcu_state_p->expedited_sequence; }
EXPORT_SYMBOL_GPL(rcu_exp_batches_completed);
unsigned long rcu_exp_batches_completed_sched(void) { return rcu_sched_state.expedited_sequence; }
EXPORT_SYMBOL_GPL(rcu_exp_batches_completed_sched);

// Returns a number to compare with later. The full barrier orders the caller's earlier updates
// before the read, and the acquire pairs with the release store in rcu_gp_init(). If 7 is
// returned, a grace period that brings completed to 8 started after this point and so covers those
// updates.
unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return AtomicRef(rcu_state_p->gpnum).load(MemoryOrder::Acquire);
}
EXPORT_SYMBOL_GPL(get_state_synchronize_rcu);

unsigned long get_state_synchronize_sched(void)
{
	smp_mb();
	return AtomicRef(rcu_sched_state.gpnum).load(MemoryOrder::Acquire);
}
EXPORT_SYMBOL_GPL(get_state_synchronize_sched);

// The three values are read one by one without a lock, so they may straddle the start or end of a
// grace period. A type other than the two handled gives zeros.
void rcutorture_get_gp_data(enum rcutorture_type test_type, int *flags,
			    unsigned long *gpnum, unsigned long *completed)
{
	struct rcu_state *rsp = nullptr;

	switch (test_type) {
	case RCU_FLAVOR:
		rsp = rcu_state_p;
		break;
	case RCU_SCHED_FLAVOR:
		rsp = &rcu_sched_state;
		break;
	default:
		break;
	}
	if (rsp) {
		*flags = READ_ONCE(rsp->gp_flags);
		*gpnum = READ_ONCE(rsp->gpnum);
		*completed = READ_ONCE(rsp->completed);
		return;
	}
	*flags = 0;
	*gpnum = 0;
	*completed = 0;
}
EXPORT_SYMBOL_GPL(rcutorture_get_gp_data);

void rcutorture_record_test_transition(void)
{
	rcutorture_testseq++;
	rcutorture_vernum = 0;
}
EXPORT_SYMBOL_GPL(rcutorture_record_test_transition);

void rcutorture_record_progress(unsigned long vernum)
{
	rcutorture_vernum++;
}
EXPORT_SYMBOL_GPL(rcutorture_record_progress);

/* ---------------------------------------------------------------------------
 * Quiescent states.
 */

void rcu_sched_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);

	// The field s covers the norm and exp flags together, so one read settles the frequent case in
	// which neither is owed.
	if (!READ_ONCE(rdp->cpu_no_qs.s))
		return;
	// Clearing norm only records the quiescent state on this CPU; the core thread carries it to
	// the leaf later. An expedited grace period does not wait for that, so its part is reported
	// from here, with exp cleared first so that the next call does not report again.
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	if (!READ_ONCE(rdp->cpu_no_qs.b.exp))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_cpu_mult(&rcu_sched_state, rdp->mynode, rdp->grpmask, true);
}

// Bottom-half readers are covered by the preemptible flavour, so their quiescent state is noted
// there.
void rcu_bh_qs(void)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_preempt_qs();
	local_irq_restore(flags);
}

/* A momentary pass through idle: the forcing scan sees the counter move by 2. */
void rcu_dynticks_momentary_idle(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	// Adding 2 keeps the counter odd, so this CPU still counts as watched. A scan that had saved 5
	// now reads 7, and the difference of 2 tells it that the CPU has been quiescent since.
	int special = atomic_add_return(2, &rdtp->dynticks);

	WARN_ON_ONCE(!(special & 0x1));
}

// Called with interrupts off, as rcu_all_qs() arranges, so the read and the clearing of the mask
// belong together. The mask is cleared before the flavours are looked at.
void rcu_momentary_dyntick_idle(void)
{
	int resched_mask = this_cpu_read(rcu_sched_qs_mask);
	struct rcu_state *rsp;

	this_cpu_write(rcu_sched_qs_mask, 0);
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_rdp(rsp);

		if (!(resched_mask & rsp->flavor_mask))
			continue;
		// Pairs with the barrier in rcu_implicit_dynticks_qs(), which stores
		// cond_resched_completed before it sets the bit: whoever saw the bit also sees the number
		// that belongs to it.
		smp_mb();
		// If the leaf's completed has moved on, the grace period that asked is over and needs
		// nothing more from this CPU.
		if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed))
			continue;
		rcu_dynticks_momentary_idle();
		// One pass is enough for all flavours, since they share the counter.
		break;
	}
}

/*
 * The context-switch note with something to do: the trace event is on, a
 * quiescent state is owed, the outgoing task is inside a read-side section
 * or a momentary idle pass was asked for. Each step keeps its own test.
 */
noinline void rcu_note_context_switch_work(void)
{
	trace_rcu_utilization(tracepoint_string("Start context switch"));
	if (this_cpu_read(rcu_sched_data.cpu_no_qs.s))
		rcu_sched_qs();
	// The outgoing reader is dealt with before the preemptible flavour's quiescent state is noted
	// below. In the other order the CPU could be counted as quiescent while nothing yet showed
	// that its task is still inside a read-side section.
	if (current->rcu_read_lock_nesting)
		rcu_preempt_note_context_switch();
	if (this_cpu_read(rcu_preempt_data.cpu_no_qs.s))
		rcu_preempt_qs();
	if (unlikely(this_cpu_read(rcu_sched_qs_mask)))
		rcu_momentary_dyntick_idle();
	trace_rcu_utilization(tracepoint_string("End context switch"));
}

/* The scheduler runs the same tests in line (note_switch.h). */
void rcu_note_context_switch(void)
{
	rcu_note_context_switch_inline();
}
EXPORT_SYMBOL_GPL(rcu_note_context_switch);

// A voluntary quiescent state, for places outside any read-side section. Raising rcu_qs_ctr does
// not clear cpu_no_qs.b.norm; rcu_check_quiescent_state() accepts the moved counter in its place.
// The compiler barriers keep surrounding accesses from drifting across the quiescent state.
void rcu_all_qs(void)
{
	unsigned long flags;

	barrier();
	if (unlikely(this_cpu_read(rcu_sched_qs_mask))) {
		local_irq_save(flags);
		rcu_momentary_dyntick_idle();
		local_irq_restore(flags);
	}
	if (unlikely(READ_ONCE(this_cpu_ptr(&rcu_sched_data)->cpu_no_qs.b.exp))) {
		preempt_disable();
		rcu_sched_qs();
		preempt_enable();
	}
	this_cpu_inc(rcu_qs_ctr);
	barrier();
}
EXPORT_SYMBOL_GPL(rcu_all_qs);

/* ---------------------------------------------------------------------------
 * Idle, interrupt and NMI tracking.
 */

int rcu_dynticks_snap(struct rcu_dynticks *rdtp)
{
	// Adding 0 instead of reading plainly makes this a fully ordered operation, so the scan's
	// accesses before and after it cannot slip past the sample.
	return atomic_add_return(0, &rdtp->dynticks);
}

/* The function tracer asks the next two from its callbacks: none of the three is traced. */
notrace bool rcu_dynticks_in_eqs(int snap)
{
	// Even means idle, odd means watched: 6 is a CPU in idle, 7 one that may have readers.
	return !(snap & 0x1);
}

} // extern "C"

namespace {

// True if the CPU is idle now or has been since the snapshot. With 7 saved, 8 is idle at this
// moment, 9 has been through idle and come back, and 7 has done neither. The unsigned difference
// stays right when the counter wraps.
bool rcu_dynticks_in_eqs_since(struct rcu_dynticks *rdtp, int snap)
{
	int cur = rcu_dynticks_snap(rdtp);
	return rcu_dynticks_in_eqs(cur) || (unsigned int)(cur - snap) >= 2;
}

/* Every flavour sees this CPU idle from the counter alone. */
void rcu_eqs_enter_common()
{
	// The atomic add is fully ordered, so read-side sections that ran before it are complete for
	// anyone who sees the even value. An odd result means that enter and exit calls did not pair
	// up.
	int v = atomic_add_return(1, &this_cpu_ptr(&rcu_dynticks)->dynticks);
	WARN_ON_ONCE(v & 0x1);
}

void rcu_eqs_exit_common()
{
	// The same full ordering on the way out: readers that start after this add cannot be seen to
	// begin while the counter still looks idle.
	int v = atomic_add_return(1, &this_cpu_ptr(&rcu_dynticks)->dynticks);
	WARN_ON_ONCE(!(v & 0x1));
}

/* The tick interrupted the idle loop: no process-level nesting, only this interrupt. */
bool rcu_is_cpu_rrupt_from_idle()
{
	// From idle the tick alone brings the count to 1. A tick that hit another interrupt handler
	// finds 2 and is refused, because that handler may itself be a reader.
	return this_cpu_ptr(&rcu_dynticks)->dynticks_nesting <= 1;
}

} // namespace

extern "C" {

// If one process-level unit is left, the whole count, task flag included, becomes 0 and the CPU
// turns idle; otherwise one unit is taken off. Interrupts are off so that no handler runs between
// the two stores: it would find a count of 0 with the counter still odd, and its own step would
// turn the counter the wrong way.
void rcu_idle_enter(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long nesting = rdtp->dynticks_nesting;
	if ((nesting & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
		rdtp->dynticks_nesting = 0;
		rcu_eqs_enter_common();
	} else {
		rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
	}
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(rcu_idle_enter);

// Mirror of rcu_idle_enter(), with the counter made odd before the nesting is set. The nesting is
// assigned and not added to, so an interrupt count that had drifted while idle is dropped here.
void rcu_idle_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	long long nesting = rdtp->dynticks_nesting;
	if (nesting & DYNTICK_TASK_NEST_MASK) {
		rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
	} else {
		rcu_eqs_exit_common();
		rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
	}
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(rcu_idle_exit);

// Needs interrupts off. From idle, an interrupt takes the nesting from 0 to 1 and makes the
// counter odd; a nested one goes to 2 and leaves it alone. Inside an NMI nothing is done, since
// rcu_nmi_enter() has already made sure that the CPU is watched. The matching exit makes the same
// test, so both of a pair return early.
void rcu_irq_enter(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	if (rdtp->dynticks_nmi_nesting)
		return;
	long long oldval = rdtp->dynticks_nesting;
	rdtp->dynticks_nesting++;
	if (oldval == 0)
		rcu_eqs_exit_common();
}

// Undoes rcu_irq_enter(): 2 goes to 1 without effect, and 1 goes to 0 and lets the CPU be idle
// again. Over a running task the count stays well above 0, and the counter is not touched.
void rcu_irq_exit(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	if (rdtp->dynticks_nmi_nesting)
		return;
	rdtp->dynticks_nesting--;
	if (rdtp->dynticks_nesting == 0)
		rcu_eqs_enter_common();
}

// For callers that may have interrupts on; it provides the condition that rcu_irq_enter() relies
// on.
void rcu_irq_enter_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_irq_enter();
	local_irq_restore(flags);
}

void rcu_irq_exit_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

// The nesting count also remembers who made the counter odd. An NMI from idle adds 1 to both; one
// nested in it adds 2, giving 3. An NMI on a watched CPU starts at 2 and leaves the counter alone.
// So an odd nesting means that the outermost exit has to put the counter back to even.
void rcu_nmi_enter(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int incby = 2;

	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
	if (rcu_dynticks_in_eqs(rcu_dynticks_snap(rdtp))) {
		int v = atomic_add_return(1, &rdtp->dynticks);
		WARN_ON_ONCE(!(v & 0x1));
		incby = 1;
	}
	// A second NMI may arrive between the atomic add and this line. It finds the counter odd, goes
	// from 0 to 2 and back to 0, and leaves the sum here correct.
	rdtp->dynticks_nmi_nesting += incby;
	barrier();
}

void rcu_nmi_exit(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);

	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(rdtp)));
	// Follows the parity set up on entry: 3 goes to 1, 2 goes to 0, and both leave the counter
	// odd. The value 1 marks the outermost exit of an NMI that came from idle.
	if (rdtp->dynticks_nmi_nesting != 1) {
		rdtp->dynticks_nmi_nesting -= 2;
		return;
	}
	// The nesting is cleared before the counter turns even. An NMI in between sees a watched CPU
	// and balances itself with 2; one after the add sees an idle CPU and starts again with 1.
	rdtp->dynticks_nmi_nesting = 0;
	int v = atomic_add_return(1, &rdtp->dynticks);
	WARN_ON_ONCE(v & 0x1);
}

// Asks about the current CPU, so the caller must be unable to migrate. rcu_is_watching() is the
// form for callers that can, and it uses the untraced preemption calls because the function tracer
// itself calls it.
notrace bool __rcu_is_watching(void)
{
	return !rcu_dynticks_in_eqs(atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks));
}

notrace bool rcu_is_watching(void)
{
	preempt_disable_notrace();
	bool ret = __rcu_is_watching();
	preempt_enable_notrace();
	return ret;
}
EXPORT_SYMBOL_GPL(rcu_is_watching);

// Any queued callback of any flavour, ready or not, makes the answer 1. The next event is set to
// KTIME_MAX, which means that RCU asks for no timer of its own.
int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
	struct rcu_state *rsp;

	*nextevt = (u64)KTIME_MAX;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = this_rdp(rsp);
		if (rdp->nxtlist)
			return 1;
	}
	return 0;
}

/* ---------------------------------------------------------------------------
 * Forcing-scan predicates (leaf locked).
 */

int dyntick_save_progress_counter(struct rcu_data *rdp, bool *isidle, unsigned long *maxj)
{
	// The first scan of a grace period: it credits CPUs that are idle now and saves the counter of
	// the others, for rcu_implicit_dynticks_qs() to compare in later scans.
	rdp->dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
	if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) {
		// A CPU idle for very long can fall more than a quarter of the number range behind its
		// leaf. Comparisons that allow for wrapping would soon give wrong answers, so gpwrap tells
		// __note_gp_changes() to take the leaf's numbers over whatever they seem to say.
		if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + ULONG_MAX / 4, rdp->mynode->gpnum))
			WRITE_ONCE(rdp->gpwrap, true);
		return 1;
	}
	return 0;
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *isidle, unsigned long *maxj)
{
	struct rcu_state *rsp = rdp->rsp;
	unsigned long now = jiffies_now();

	if (rcu_dynticks_in_eqs_since(rdp->dynticks, rdp->dynticks_snap)) {
		rdp->dynticks_fqs++;
		return 1;
	}
	// The tests below wait until the grace period is two jiffies old: with a start at jiffy 100,
	// the first scan to reach them runs at 102.
	if (ULONG_CMP_LT(now, rsp->gp_start + 2))
		return 0;
	// The CPU left its leaf's mask in rcu_report_dead() and runs no more readers that matter, but
	// its bit in the current qsmask is still set. The scan credits it here, since the CPU will not
	// report by itself.
	if (!(rdp->grpmask & rcu_rnp_online_cpus(rdp->mynode))) {
		rdp->offline_fqs++;
		return 1;
	}
	unsigned long jtsq = READ_ONCE(jiffies_till_sched_qs);
	int *rcrmp = &per_cpu(rcu_sched_qs_mask, rdp->cpu);
	// With a start at 1000 and jiffies_till_sched_qs at 50, the CPU is asked from 1050 on, or
	// earlier if jiffies_resched has been reached. That second mark moves on by 5 each time, which
	// spaces out the requests that depend on it.
	if (ULONG_CMP_GE(now, rsp->gp_start + jtsq) || ULONG_CMP_GE(now, rsp->jiffies_resched)) {
		if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
			// The number is stored before the bit, with a full barrier between. The other way
			// round, the CPU could see the bit with the number of an older request and throw the
			// request away as stale.
			WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
			smp_mb();
			// The bit was just found clear, so adding the mask sets it.
			WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
		}
		rsp->jiffies_resched += 5;
	}
	if (ULONG_CMP_GE(now, rsp->gp_start + jtsq))
		resched_cpu(rdp->cpu);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Callback segments and future grace periods (leaf locked).
 */

} // extern "C"

namespace {

/* The grace period new callbacks can be sure of waiting for. */
unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
	// With the root idle at 7, number 8 has not begun and will cover the callback. With 8 running,
	// that one may have started before the callback was queued, so it has to wait for 9, which is
	// completed + 2. A leaf whose numbers are equal proves nothing, because the root may have
	// started 8 without having reached this leaf yet; hence a leaf also answers 9.
	if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
		return rnp->completed + 1;
	return rnp->completed + 2;
}

/* Root locked: ask the thread for a grace period if this CPU needs one. */
bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	// A true result obliges the caller to call rcu_gp_kthread_wake() once the root lock is
	// released. Without a thread there is nobody to ask, and the answer is false.
	if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
		return false;
	WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	return true;
}

// Records in need_future_gp that a grace period will be wanted, and asks the thread for it if none
// is running. Called with rnp locked. True means that the thread has to be woken after unlocking.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
{
	struct rcu_state *rsp = rdp->rsp;
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	bool ret = false;
	unsigned long c = rcu_cbs_completed(rsp, rnp);

	if (rnp->need_future_gp[c & 0x1])
		return false;
	// This node or the root is in the middle of a grace period. The wish is noted in this node,
	// and nobody is woken now.
	if (rnp->gpnum != rnp->completed ||
	    READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
		rnp->need_future_gp[c & 0x1]++;
		return false;
	}
	// Lock order is child before parent. If rnp is the root itself, the caller already holds this
	// lock, and taking it again would deadlock.
	if (rnp != rnp_root)
		raw_spin_lock_rcu_node(rnp_root);
	// With the root locked, the number can be worked out exactly. A leaf at 7 gave 9; an idle root
	// at 7 gives 8. The loop then lowers the segments marked 9 to 8, so that their callbacks do
	// not sit through one grace period too many.
	c = rcu_cbs_completed(rsp, rnp_root);
	for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
		if (ULONG_CMP_LT(c, rdp->nxtcompleted[i]))
			rdp->nxtcompleted[i] = c;
	if (!rnp_root->need_future_gp[c & 0x1]) {
		rnp_root->need_future_gp[c & 0x1]++;
		if (rnp_root->gpnum == rnp_root->completed)
			ret = rcu_start_gp_advanced(rsp, rnp_root, rdp);
	}
	if (rnp != rnp_root)
		raw_spin_unlock_rcu_node(rnp_root);
	return ret;
}

/* Clears the request of the grace period just ended; true if the next one is wanted. */
int rcu_future_gp_cleanup(struct rcu_node *rnp)
{
	unsigned long c = rnp->completed;
	// Two slots are enough because rcu_cbs_completed() gives at most completed + 2, and the two
	// numbers ahead differ in their low bit. When 8 ends, slot 0 is emptied for number 10 and slot
	// 1 still holds the wish for 9.
	rnp->need_future_gp[c & 0x1] = 0;
	return rnp->need_future_gp[(c + 1) & 0x1] != 0;
}

} // namespace

extern "C" {

bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	// No request while a grace period runs: rcu_gp_cleanup() makes this check again when it ends.
	if (rcu_gp_in_progress(rsp))
		return false;
	if (rcu_future_needs_gp(rsp))
		return true;
	if (!rdp->nxttail[RCU_NEXT_TAIL])
		return false;
	// Something lies behind the NEXT_READY segment, which means callbacks that have no
	// grace-period number yet.
	if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
		return true;
	// A non-empty segment whose number lies beyond completed is still waiting for a grace period
	// that has not been started.
	for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
		if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
		    ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
			return true;
	return false;
}

// Gives callbacks in the NEXT segment a grace-period number, merging them into the earliest
// segment that can take them. Needs the node's lock and is called for the current CPU's queue.
// Calling it again without new callbacks is harmless. The result says whether the thread needs a
// wake-up.
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	// Either the queue is closed or nothing waits behind the done segment.
	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;

	unsigned long c = rcu_cbs_completed(rsp, rnp);
	int i;
	// Searches from the back for the last non-empty segment with a number before c; it has to stay
	// as it is. The segment after it takes everything behind. Say c is 9, WAIT holds callbacks for
	// 8 and NEXT_READY is empty: the search stops at WAIT, and NEXT_READY receives all new
	// callbacks with number 9.
	for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
		if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c))
			break;
	// NEXT_READY itself holds callbacks for an earlier number, so no segment is free. The newer
	// ones stay unnumbered until rcu_advance_cbs() makes room.
	if (++i >= RCU_NEXT_TAIL)
		return false;
	for (; i <= RCU_NEXT_TAIL; i++) {
		rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
		rdp->nxtcompleted[i] = c;
	}
	return rcu_start_future_gp(rnp, rdp);
}

// Moves callbacks whose grace period has ended into the done segment, then closes the gap and
// numbers the rest. Example with completed at 8, WAIT at 8 and NEXT_READY at 9: the done tail
// moves to the end of WAIT, the callbacks for 9 slide down into WAIT with their number, and
// NEXT_READY is left empty for new ones. No list element is touched, only the tails.
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	int i, j;

	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i]))
			break;
		rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
	}
	// The segments just passed are empty now; their tails may not stay in front of the done tail,
	// or the order of the tails would break.
	for (j = RCU_WAIT_TAIL; j < i; j++)
		rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		// WAIT already reaches the end of the list, so there is nothing left to slide down.
		if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
			break;
		rdp->nxttail[j] = rdp->nxttail[i];
		rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
	}
	return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Brings this CPU's record in line with its leaf. Needs the leaf's lock with interrupts off. A
// changed completed means that callbacks can advance; a changed gpnum means that a new grace
// period may want a quiescent state from here. True asks the caller to wake the thread after
// unlocking.
bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret;

	if (rdp->completed == rnp->completed && !unlikely(READ_ONCE(rdp->gpwrap))) {
		ret = rcu_accelerate_cbs(rsp, rnp, rdp);
	} else {
		ret = rcu_advance_cbs(rsp, rnp, rdp);
		rdp->completed = rnp->completed;
	}
	if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
		rdp->gpnum = rnp->gpnum;
		// The CPU owes a report only if the leaf is waiting for it. One that came up after
		// rcu_gp_init() had passed its leaf is not in qsmask and owes nothing.
		bool need_gp = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_gp;
		// From here on the counter has to move before a voluntary quiescent state counts, which
		// keeps those from before the grace period out.
		rdp->rcu_qs_ctr_snap = this_qs_ctr();
		rdp->core_needs_qs = need_gp;
		rdp->ticks_this_gp = 0;
		/* RCU work never runs as a softirq here: its count stays 0. */
		rdp->softirq_snap = 0;
		WRITE_ONCE(rdp->gpwrap, false);
	}
	return ret;
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rnp = rdp->mynode;
	// The numbers are compared without the lock to keep the usual call cheap. If the lock is busy,
	// the call gives up: the numbers still differ, so __rcu_pending() finds work again at a later
	// tick.
	if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
	     !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	// The plain trylock lacks the full ordering that the _rcu_node lock functions add, so it is
	// supplied here.
	smp_mb();
	bool needwake = __note_gp_changes(rsp, rnp, rdp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

/* ---------------------------------------------------------------------------
 * Requests to the grace-period thread and reports up the tree.
 */

bool rcu_start_gp(struct rcu_state *rsp)
{
	// Needs the root locked with interrupts off. The callbacks are advanced against the root,
	// whose numbers may be ahead of the leaf's, before the question whether a grace period is
	// needed is asked.
	struct rcu_data *rdp = this_rdp(rsp);
	struct rcu_node *rnp = rcu_get_root(rsp);
	bool ret = rcu_advance_cbs(rsp, rnp, rdp);
	// The call stands first in the expression so that it is made even when ret is already true.
	ret = rcu_start_gp_advanced(rsp, rnp, rdp) || ret;
	return ret;
}

void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
	// The thread needs no wake-up from itself, since it tests gp_flags before it sleeps. Without a
	// flag set there would be nothing for it to do.
	if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread)
		return;
	/*
	 * swake_up() looks at the queue without its lock. The gp_flags store
	 * was released with the root lock, and a release store may still sit
	 * in this CPU's store buffer while that look reads an empty queue;
	 * the thread, queued meanwhile, then reads the old flags and sleeps
	 * on with the request set. The barrier orders the store first.
	 */
	smp_mb();
	swake_up(&rsp->gp_wq);
}

// Entered with the root locked and leaves it unlocked, with flags restored. The forcing flag
// serves as the wake-up reason; the thread looks at the root's empty qsmask before it considers
// forcing, and goes on to end the grace period.
void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags)
{
	WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
	WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rcu_get_root(rsp), flags);
	rcu_gp_kthread_wake(rsp);
}

// Entered with rnp locked and interrupts off; every way out releases the lock. gps is the grace
// period that the report belongs to. With a leaf mask of 101, the first CPU leaves 100 and stops
// there. The other one leaves 0, and the walk goes on to the parent with the leaf's own bit as the
// mask.
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
		       unsigned long gps, unsigned long flags)
{
	for (;;) {
		if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
			/* A report for a grace period that has already ended, or a duplicate. */
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		rnp->qsmask &= ~mask;
		// Either other CPUs or child nodes are still missing, or readers that were preempted on
		// this node hold it back. Whichever comes last carries the report upwards.
		if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		// The child can be unlocked before the parent is locked: its bit in the parent is still
		// set, so this grace period cannot end, and no new one can refill the child's mask.
		raw_spin_unlock_rcu_node(rnp);
		struct rcu_node *rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(rnp_c->qsmask);
	}
	rcu_report_qs_rsp(rsp, flags);
}

// Many CPUs may call this at once. Each climbs from its leaf by trylock and releases the lower
// fqslock only after trying the next one. Whoever meets a taken lock, or finds the flag already
// set, leaves, because someone else is on the way. So few CPUs ever compete for the root's main
// lock.
void force_quiescent_state(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_node *rnp = this_rdp(rsp)->mynode;
	struct rcu_node *rnp_old = nullptr;

	for (; rnp != nullptr; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old != nullptr)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret) {
			rsp->n_force_qs_lh++;
			return;
		}
		rnp_old = rnp;
	}
	/* rnp_old is the root, its fqslock held. */
	raw_spin_lock_irqsave_rcu_node(rnp_old, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	// Another caller may have set the flag while this one waited for the lock, so it is tested
	// again.
	if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		rsp->n_force_qs_lh++;
		raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
		return;
	}
	WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
	rcu_gp_kthread_wake(rsp);
}

void rcu_sched_force_quiescent_state(void)
{
	force_quiescent_state(&rcu_sched_state);
}
EXPORT_SYMBOL_GPL(rcu_sched_force_quiescent_state);

/* The preemptible flavour is never forced from outside in this system. */
void rcu_force_quiescent_state(void)
{
}
EXPORT_SYMBOL_GPL(rcu_force_quiescent_state);

void show_rcu_gp_kthreads(void)
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp) {
		struct task_struct *t = rsp->gp_kthread;
		pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
			t ? (unsigned long)t->state : ~0UL);
	}
}
EXPORT_SYMBOL_GPL(show_rcu_gp_kthreads);

} // extern "C"

/* ---------------------------------------------------------------------------
 * The grace-period thread.
 */

namespace {

/* A leaf got its first online CPU: make its ancestors wait for it. */
void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	// The leaf is locked by the caller. The walk stops at the first ancestor that already had a
	// child in its mask, since the nodes above are waiting for that ancestor already.
	unsigned long mask = rnp_leaf->grpmask;
	struct rcu_node *rnp = rnp_leaf->parent;

	while (rnp) {
		raw_spin_lock_rcu_node(rnp);
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock_rcu_node(rnp);
		if (oldmask)
			return;
		mask = rnp->grpmask;
		rnp = rnp->parent;
	}
}

/* A leaf has no online CPU and no queued reader: its ancestors stop waiting for it. */
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	// The leaf is locked by the caller. Returns at once if the leaf still has a CPU or a queued
	// reader. Otherwise its bit goes from each ancestor in turn, up to the first one that keeps
	// another child.
	if (rnp_leaf->qsmaskinit || rcu_preempt_has_tasks(rnp_leaf))
		return;
	struct rcu_node *rnp = rnp_leaf;
	for (;;) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		rnp->qsmaskinit &= ~mask;
		// The bit also leaves the current mask, or the ancestor would wait for a report that no
		// one is going to send.
		rnp->qsmask &= ~mask;
		if (rnp->qsmaskinit) {
			raw_spin_unlock_rcu_node(rnp);
			return;
		}
		raw_spin_unlock_rcu_node(rnp);
	}
}

// Starts a grace period in three steps: claim the request and raise the number, apply hotplug
// changes to the leaves, then open each node. False means that there was nothing to start, and the
// thread goes back to waiting.
bool rcu_gp_init(struct rcu_state *rsp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies_now());
	raw_spin_lock_irq_rcu_node(rnp);
	if (!READ_ONCE(rsp->gp_flags)) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	// Cleared before anything else, so that a request arriving later is not mistaken for the one
	// being served.
	WRITE_ONCE(rsp->gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	unsigned long j = jiffies_now();
	unsigned long j1 = rcu_jiffies_till_stall_check();
	rsp->gp_start = j;
	WRITE_ONCE(rsp->jiffies_stall, j + j1);
	rsp->jiffies_resched = j + j1 / 2;
	rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
	// From this store on rcu_gp_in_progress() is true. The timing fields above are written first
	// so that they already belong to the new grace period, and the release lets
	// get_state_synchronize_rcu() order against it.
	AtomicRef(rsp->gpnum).store(rsp->gpnum + 1, MemoryOrder::Release);
	raw_spin_unlock_irq_rcu_node(rnp);

	/* Apply the CPU hotplug changes since the last grace period, leaf by leaf. */
	rcu_for_each_leaf_node(rsp, rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock_irq_rcu_node(rnp);
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		// Ancestors care only whether a leaf has any CPU at all, so they are visited when the mask
		// changes between empty and non-empty. Going from two CPUs to one stops here.
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask)
				rcu_init_new_rnp(rnp);
			else if (rcu_preempt_has_tasks(rnp))
				rnp->wait_blkd_tasks = true;
			else
				rcu_cleanup_dead_rnp(rnp);
		}
		// The leaf was left in its ancestors' masks because of its queued readers. That is settled
		// once the readers are gone or a CPU is back; in the second case rcu_cleanup_dead_rnp()
		// sees the non-empty mask and changes nothing.
		if (rnp->wait_blkd_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
			rnp->wait_blkd_tasks = false;
			rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock_irq_rcu_node(rnp);
	}

	/* Root first, so no report can reach a node that has not started yet. */
	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		struct rcu_data *rdp = this_rdp(rsp);
		WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
		// Readers already queued on this node started before the grace period, so all from the
		// head of the list on hold it back.
		if (rcu_preempt_has_tasks(rnp))
			rnp->gp_tasks = rnp->blkd_tasks.next;
		WARN_ON_ONCE(rnp->qsmask);
		// The mask and the number change under one hold of the lock. rcu_report_qs_rnp() compares
		// the number, so a late report for the previous grace period cannot clear a bit of this
		// one.
		rnp->qsmask = rnp->qsmaskinit;
		WRITE_ONCE(rnp->gpnum, rsp->gpnum);
		if (WARN_ON_ONCE(rnp->completed != rsp->completed))
			WRITE_ONCE(rnp->completed, rsp->completed);
		// The CPU that runs the thread learns of the grace period right here and need not wait for
		// its next tick.
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rsp, rnp, rdp);
		rnp->boost_time = jiffies_now() + RCU_BOOST_DELAY_JIFFIES;
		raw_spin_unlock_irq_rcu_node(rnp);
		// Done with the lock released: the thread's own CPU is one of those being waited for, and
		// a walk over many nodes should not hold it back.
		cond_resched_rcu_qs();
		WRITE_ONCE(rsp->gp_activity, jiffies_now());
	}
	return true;
}

/* The root has nothing left to wait for, or forcing was asked for. */
bool rcu_gp_fqs_check_wake(struct rcu_state *rsp, int *gfp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);

	*gfp = READ_ONCE(rsp->gp_flags);
	// gfp hands the flags back to the thread, which uses them to tell a request for forcing from
	// an early wake-up.
	if (*gfp & RCU_GP_FLAG_FQS)
		return true;
	return !READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp);
}

// Walks the leaves and asks f about each CPU still owing a report; a non-zero answer means that it
// has been quiescent. The hits of a leaf are gathered in one mask and reported in one go.
void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *, bool *, unsigned long *),
		  bool *isidle, unsigned long *maxj)
{
	struct rcu_node *rnp;
	unsigned long flags;

	rcu_for_each_leaf_node(rsp, rnp) {
		cond_resched_rcu_qs();
		unsigned long mask = 0;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		// No CPU of this leaf is missing. Either preempted readers hold it back, and boosting may
		// help them along, or its bit is still set in the parent although nothing is left to wait
		// for, and the report is made on the leaf's behalf.
		if (rnp->qsmask == 0) {
			if (rsp == &rcu_sched_state || rcu_preempt_blocked_readers_cgp(rnp)) {
				rcu_initiate_boost(rnp, flags); /* releases rnp->lock */
				continue;
			}
			if (rnp->parent && (rnp->parent->qsmask & rnp->grpmask)) {
				rcu_report_unblock_qs_rnp(rsp, rnp, flags); /* releases rnp->lock */
				continue;
			}
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		int cpu;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
			if ((rnp->qsmask & bit) != 0 && f(per_cpu_ptr(rsp->rda, cpu), isidle, maxj))
				mask |= bit;
		}
		if (mask != 0)
			rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags); /* releases rnp->lock */
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

void rcu_gp_fqs(struct rcu_state *rsp, bool first_time)
{
	bool isidle = false;
	unsigned long maxj = 0;
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies_now());
	rsp->n_force_qs++;
	// Later scans compare with the counters that the first scan saved, so the snapshot has to come
	// first in every grace period.
	if (first_time)
		force_qs_rnp(rsp, dyntick_save_progress_counter, &isidle, &maxj);
	else
		force_qs_rnp(rsp, rcu_implicit_dynticks_qs, &isidle, &maxj);
	// The flag is dropped after the scan, so requests made while it ran count as served. The root
	// lock keeps this read-modify-write apart from the ones in rcu_report_qs_rsp() and
	// force_quiescent_state().
	if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq_rcu_node(rnp);
		WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq_rcu_node(rnp);
	}
}

// Ends the grace period: every node gets the new completed, root first, and only then the flavour
// itself. CPUs find the change by comparing with their leaf.
void rcu_gp_cleanup(struct rcu_state *rsp)
{
	bool needgp = false;
	struct rcu_node *rnp = rcu_get_root(rsp);

	WRITE_ONCE(rsp->gp_activity, jiffies_now());
	raw_spin_lock_irq_rcu_node(rnp);
	unsigned long gp_duration = jiffies_now() - rsp->gp_start;
	if (gp_duration > rsp->gp_max)
		rsp->gp_max = gp_duration;
	raw_spin_unlock_irq_rcu_node(rnp);

	rcu_for_each_node_breadth_first(rsp, rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->completed, rsp->gpnum);
		struct rcu_data *rdp = this_rdp(rsp);
		// The local CPU moves its callbacks along now; the others do so from their own ticks.
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
		(void)rcu_future_gp_cleanup(rnp);
		raw_spin_unlock_irq_rcu_node(rnp);
		cond_resched_rcu_qs();
		WRITE_ONCE(rsp->gp_activity, jiffies_now());
	}

	rnp = rcu_get_root(rsp);
	raw_spin_lock_irq_rcu_node(rnp);
	// The flavour's number moves last. Until then rcu_gp_in_progress() holds, so no CPU asks for
	// the next grace period while some nodes still carry the old number.
	WRITE_ONCE(rsp->completed, rsp->gpnum);
	rsp->gp_state = RCU_GP_IDLE;
	struct rcu_data *rdp = this_rdp(rsp);
	needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
	// No wake-up is needed here: this is the thread itself, and it tests the flag before it
	// sleeps.
	if (needgp || cpu_needs_another_gp(rsp, rdp))
		WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	raw_spin_unlock_irq_rcu_node(rnp);
}

// One round is one grace period: wait for RCU_GP_FLAG_INIT, start, wait for the reports with a
// forcing scan at intervals, clean up. gp_state follows the steps for diagnosis, and gp_activity
// is refreshed as the thread makes progress. The outer loop does not end.
int rcu_gp_kthread(void *arg)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(arg);
	struct rcu_node *rnp = rcu_get_root(rsp);

	for (;;) {
		/* Wait for a request to start a grace period. */
		for (;;) {
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
			swait_event_interruptible(rsp->gp_wq, READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT);
			WRITE_ONCE(rsp->gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init(rsp))
				break;
			cond_resched_rcu_qs();
			WRITE_ONCE(rsp->gp_activity, jiffies_now());
			WARN_ON(signal_pending(current));
		}

		/* Wait for reports, forcing quiescent states now and then. */
		bool first_gp_fqs = true;
		unsigned long j = READ_ONCE(jiffies_till_first_fqs);
		if (j > HZ) {
			j = HZ;
			WRITE_ONCE(jiffies_till_first_fqs, (unsigned long)HZ);
		}
		for (;;) {
			int gf = 0;
			unsigned long now = jiffies_now();
			rsp->jiffies_force_qs = now + j;
			// Three intervals without progress mark the time from which a kick would be due.
			WRITE_ONCE(rsp->jiffies_kick_kthreads, now + 3 * j);
			WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
			// An interval of 0 means no sleep: the flags are sampled once and the scan follows
			// immediately.
			if (j == 0)
				(void)rcu_gp_fqs_check_wake(rsp, &gf);
			else
				(void)swait_interruptible_timeout(
					&rsp->gp_wq, [&] { return rcu_gp_fqs_check_wake(rsp, &gf); }, (long)j);
			WRITE_ONCE(rsp->gp_state, RCU_GP_DOING_FQS);
			// Completion is tested before forcing, because the last report also sets the forcing
			// flag and would otherwise cause one more useless scan.
			if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
				break;
			if (ULONG_CMP_GE(jiffies_now(), rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
				rcu_gp_fqs(rsp, first_gp_fqs);
				first_gp_fqs = false;
				cond_resched_rcu_qs();
				WRITE_ONCE(rsp->gp_activity, jiffies_now());
				j = READ_ONCE(jiffies_till_next_fqs);
				if (j > HZ) {
					j = HZ;
					WRITE_ONCE(jiffies_till_next_fqs, (unsigned long)HZ);
				} else if (j < 1) {
					// An interval of 0 is allowed before the first scan only; repeated, it would
					// keep the thread spinning without sleep.
					j = 1;
					WRITE_ONCE(jiffies_till_next_fqs, 1UL);
				}
			} else {
				/* Woken early: wait out the rest of the interval. */
				cond_resched_rcu_qs();
				WRITE_ONCE(rsp->gp_activity, jiffies_now());
				WARN_ON(signal_pending(current));
				now = jiffies_now();
				// With an interval of 3 begun at jiffy 100, forcing is due at 103. Woken at 101
				// without a request, the thread waits 2 more. If the time has just passed, it
				// waits 1, since 0 or a wrapped difference would be wrong.
				if (ULONG_CMP_GE(now, rsp->jiffies_force_qs))
					j = 1;
				else
					j = rsp->jiffies_force_qs - now;
			}
		}

		WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup(rsp);
		WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANED);
	}
	return 0;
}

} // namespace

/* ---------------------------------------------------------------------------
 * Callbacks.
 */

namespace {

__always_inline void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct callback_head *head,
				     unsigned long flags)
{
	/*
	 * Queued from idle: let RCU look at this CPU's idleness again. The
	 * caller has interrupts off, which keeps it on this CPU: the counter
	 * is read without a preemption-disabled section of its own.
	 */
	if (!__rcu_is_watching())
		invoke_rcu_core();
	// A caller that had interrupts off may hold locks that the work below could collide with, so
	// the rest is left to a later tick.
	if (irqs_disabled_flags(flags) || cpu_is_offline(smp_processor_id()))
		return;
	// With the last check at 0 and qhimark at 10000, the callback that brings the length to 10001
	// gets here. The mark is then set to the current length, so the next intervention comes after
	// another 10000 or so.
	if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
		/* The queue is in trouble: get a grace period going, or hurry the current one. */
		note_gp_changes(rsp, rdp);
		if (!rcu_gp_in_progress(rsp)) {
			struct rcu_node *rnp_root = rcu_get_root(rsp);
			raw_spin_lock_rcu_node(rnp_root);
			bool needwake = rcu_start_gp(rsp);
			raw_spin_unlock_rcu_node(rnp_root);
			if (needwake)
				rcu_gp_kthread_wake(rsp);
		} else {
			rdp->blimit = LONG_MAX;
			// Forcing makes sense only if no scan has run since the last look and the queue holds
			// waiting callbacks other than this one.
			if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
				force_quiescent_state(rsp);
		}
		rdp->n_force_qs_snap = rsp->n_force_qs;
		rdp->qlen_last_fqs_check = rdp->qlen;
	}
}

/* In line in call_rcu and its siblings: every release of a task queues through it. */
__always_inline void __call_rcu(struct callback_head *head, void (*func)(struct callback_head *),
				struct rcu_state *rsp, bool lazy)
{
	unsigned long flags;

	// Callback heads are aligned, so a set low bit shows a bad pointer.
	WARN_ON_ONCE((unsigned long)head & 0x1);
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	struct rcu_data *rdp = this_rdp(rsp);

	// A null NEXT tail means a closed queue. mynode tells the two cases apart: it is set by
	// rcu_init_one(), so without it the call comes from early boot.
	if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
		if (rdp->mynode) {
			/* This CPU's queue has been handed over: it is offline for callbacks. */
			WARN_ON_ONCE(1);
			local_irq_restore(flags);
			return;
		}
		/* Before rcu_init: the queue builds up until the CPU is set up. */
		WARN_ON_ONCE(!rcu_is_watching());
		if (!rdp->nxtlist)
			init_callback_list(rdp);
	}
	// The count goes up before the callback is linked, with a full barrier between. _rcu_barrier()
	// skips CPUs whose qlen is 0, so a callback that was visible before its count could be missed.
	WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
	if (lazy)
		rdp->qlen_lazy++;
	smp_mb();
	*rdp->nxttail[RCU_NEXT_TAIL] = head;
	// The tail now points at the new element's own next-pointer, where the following callback will
	// be linked. Appending takes no walk and no special case for an empty list.
	rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
	__call_rcu_core(rsp, rdp, head, flags);
	local_irq_restore(flags);
}

bool rcu_is_callbacks_kthread()
{
	return this_cpu_read(rcu_cpu_kthread_task) == current;
}

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct callback_head *list, **tail;
	long bl, count = 0, count_lazy = 0;

	if (!cpu_has_callbacks_ready_to_invoke(rdp))
		return;

	// Interrupts are off while the done segment is cut out, because a handler on this CPU may
	// queue a callback at any moment. Once it is detached, the list belongs to this call alone.
	local_irq_save(flags);
	WARN_ON_ONCE(cpu_is_offline(smp_processor_id()));
	bl = rdp->blimit;
	list = rdp->nxtlist;
	rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
	*rdp->nxttail[RCU_DONE_TAIL] = nullptr;
	tail = rdp->nxttail[RCU_DONE_TAIL];
	// Tails equal to the done tail belong to empty segments and would point into the detached
	// list, so they go back to the list head. The loop runs backwards because the done tail is the
	// value compared with and must change last.
	for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
		if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
			rdp->nxttail[i] = &rdp->nxtlist;
	local_irq_restore(flags);

	/*
	 * Past the limit, only the idle task and this processor's callback
	 * thread go on. Which task runs the batch does not change inside it,
	 * and the callback thread is bound to its processor: asked once here.
	 */
	struct task_struct *const self = current;
	const bool may_pass_limit = is_idle_task(self) || rcu_is_callbacks_kthread();

	while (list) {
		// Read before the callback is invoked, which may free the memory that holds the element.
		struct callback_head *next = list->next;
		if (__rcu_reclaim(rsp->name, list))
			count_lazy++;
		list = next;
		/* need_resched(): either request, in one reading of the flags. */
		if (++count >= bl && (test_tsk_need_resched_any(self) || !may_pass_limit))
			break;
	}

	local_irq_save(flags);
	// Callbacks left over after the limit go back in front of the queue, where they are still the
	// oldest. tail is the end of the detached list, so the queue as it is now is hooked on there.
	if (list != nullptr) {
		*tail = rdp->nxtlist;
		rdp->nxtlist = list;
		for (int i = 0; i < RCU_NEXT_SIZE; i++) {
			// Leading segments that are empty still point at the list head; their tails move to
			// the end of the returned callbacks, which makes these the done segment again. The
			// first non-empty segment ends the loop, as those after it are right already.
			if (&rdp->nxtlist == rdp->nxttail[i])
				rdp->nxttail[i] = tail;
			else
				break;
		}
	}
	// qlen drops only after the callbacks have run and the list is whole again. _rcu_barrier()
	// therefore still sees a non-zero count on a CPU that is in the middle of a batch.
	smp_mb();
	rdp->qlen_lazy -= count_lazy;
	WRITE_ONCE(rdp->qlen, rdp->qlen - count);
	rdp->n_cbs_invoked += count;
	if (rdp->blimit == LONG_MAX && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
	} else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = rdp->qlen;
	}
	WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
	local_irq_restore(flags);

	// The batch stopped at its limit with work left, so the core thread is asked for another
	// round.
	if (cpu_has_callbacks_ready_to_invoke(rdp))
		invoke_rcu_core();
}

/* This CPU's quiescent state, seen by the core thread, goes to its leaf. */
void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	// The tests are repeated with the leaf locked, since the grace period may have ended and a new
	// one begun after the caller looked.
	if ((rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == this_qs_ctr()) ||
	    rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gpwrap) {
		/* Seen during a grace period that has ended: it does not count for the next one. */
		rdp->cpu_no_qs.b.norm = true;
		rdp->rcu_qs_ctr_snap = this_qs_ctr();
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	// A forcing scan has already reported for this CPU.
	if ((rnp->qsmask & mask) == 0) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rdp->core_needs_qs = false;
	// Done before the report on purpose: while this CPU's bit is set, the current grace period
	// cannot end, so the number given to the callbacks still holds. The report itself releases the
	// lock.
	bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
	rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags); /* releases rnp->lock */
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
	note_gp_changes(rsp, rdp);
	if (!rdp->core_needs_qs)
		return;
	// Two things count as a quiescent state: norm cleared by a context switch or the tick, or
	// rcu_qs_ctr moved by rcu_all_qs(). With neither, the leaf's lock is not taken.
	if (rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == this_qs_ctr())
		return;
	rcu_report_qs_rdp(rsp, rdp);
}

// One round of the core thread for one flavour: report a quiescent state, ask for a grace period
// if the callbacks need one, then invoke those that are ready. Noticing new numbers comes first,
// because that is what moves callbacks into the done segment.
void __rcu_process_callbacks(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_data *rdp = this_rdp(rsp);

	WARN_ON_ONCE(!rdp->beenonline);
	rcu_check_quiescent_state(rsp, rdp);

	local_irq_save(flags);
	if (cpu_needs_another_gp(rsp, rdp)) {
		struct rcu_node *rnp_root = rcu_get_root(rsp);
		raw_spin_lock_rcu_node(rnp_root);
		bool needwake = rcu_start_gp(rsp);
		raw_spin_unlock_irqrestore_rcu_node(rnp_root, flags);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	} else {
		local_irq_restore(flags);
	}

	// Before the threads may run callbacks, ready ones stay queued and nothing is lost.
	if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
		rcu_do_batch(rsp, rdp);
}

/* Does this CPU have RCU work for the core thread? (tick, step 4 of the check) */
int __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
	// Called from the tick, so it only looks and counts; the n_rp_ counters record which reason
	// came first. The tests go from local data to the leaf's numbers and take no node lock of
	// their own.
	struct rcu_node *rnp = rdp->mynode;

	rdp->n_rcu_pending++;
	check_cpu_stall(rsp, rdp);

	if (READ_ONCE(rcu_scheduler_fully_active) && rdp->core_needs_qs && rdp->cpu_no_qs.b.norm &&
	    rdp->rcu_qs_ctr_snap == this_qs_ctr()) {
		// A quiescent state is owed but has not been seen yet. That alone gives the thread nothing
		// to do, so the search for other work goes on.
		rdp->n_rp_core_needs_qs++;
	} else if (rdp->core_needs_qs && (!rdp->cpu_no_qs.b.norm || rdp->rcu_qs_ctr_snap != this_qs_ctr())) {
		rdp->n_rp_report_qs++;
		return 1;
	}
	if (cpu_has_callbacks_ready_to_invoke(rdp)) {
		rdp->n_rp_cb_ready++;
		return 1;
	}
	if (cpu_needs_another_gp(rsp, rdp)) {
		rdp->n_rp_cpu_needs_gp++;
		return 1;
	}
	if (READ_ONCE(rnp->completed) != rdp->completed) {
		rdp->n_rp_gp_completed++;
		return 1;
	}
	if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
		rdp->n_rp_gp_started++;
		return 1;
	}
	rdp->n_rp_need_nothing++;
	return 0;
}

int rcu_pending()
{
	struct rcu_state *rsp;

	// The first flavour with work settles the answer, as the thread goes through all of them once
	// it is woken. The counters of the flavours behind it are not updated at that tick.
	for_each_rcu_flavor(rsp)
		if (__rcu_pending(rsp, this_rdp(rsp)))
			return 1;
	return 0;
}

} // namespace

extern "C" {

void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	__call_rcu(head, func, rcu_state_p, false);
}
EXPORT_SYMBOL_GPL(call_rcu);

void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *head))
{
	__call_rcu(head, func, &rcu_sched_state, false);
}
EXPORT_SYMBOL_GPL(call_rcu_sched);

// Queued like call_rcu, but also counted in qlen_lazy.
void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	__call_rcu(head, func, rcu_state_p, true);
}
EXPORT_SYMBOL_GPL(kfree_call_rcu);

void rcu_check_callbacks(int user)
{
	struct rcu_state *rsp;

	trace_rcu_utilization(tracepoint_string("Start scheduler-tick"));
	for_each_rcu_flavor(rsp)
		this_rdp(rsp)->ticks_this_gp++;
	// A tick that hit user mode or the idle loop did not interrupt a kernel section that a sched
	// reader could be in.
	if (user || rcu_is_cpu_rrupt_from_idle())
		rcu_sched_qs();
	rcu_preempt_check_callbacks();
	if (rcu_pending())
		invoke_rcu_core();
	if (user)
		rcu_all_qs();
	trace_rcu_utilization(tracepoint_string("End scheduler-tick"));
}

} // extern "C"

/* ---------------------------------------------------------------------------
 * The per-CPU core threads.
 */

namespace {

void rcu_wake_cond(struct task_struct *t, unsigned int status)
{
	/* A yielding thread is left alone unless the CPU has nothing else to run. */
	if (status != RCU_KTHREAD_YIELDING || is_idle_task(current))
		wake_up_process(t);
}

void rcu_kthread_do_work()
{
	struct rcu_state *rsp;

	for_each_rcu_flavor(rsp)
		__rcu_process_callbacks(rsp);
}

int rcu_cpu_kthread_should_run(unsigned int cpu)
{
	return this_cpu_read(rcu_cpu_has_work);
}

void rcu_cpu_kthread_setup(unsigned int cpu)
{
	struct sched_param sp = { .sched_priority = kthread_prio };
	sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
}

void rcu_cpu_kthread_park(unsigned int cpu)
{
	per_cpu(rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU;
}

// Runs up to ten rounds while new work keeps coming. After that it sleeps for two jiffies, because
// a real-time thread that went on without a break could keep ordinary tasks off this CPU.
void rcu_cpu_kthread(unsigned int cpu)
{
	unsigned int *statusp = this_cpu_ptr(&rcu_cpu_kthread_status);
	char *workp = this_cpu_ptr(&rcu_cpu_has_work);

	for (int spincnt = 0; spincnt < 10; spincnt++) {
		trace_rcu_utilization(tracepoint_string("Start CPU kthread@rcu_wait"));
		local_bh_disable();
		*statusp = RCU_KTHREAD_RUNNING;
		this_cpu_inc(rcu_cpu_kthread_loops);
		// The flag is taken and cleared with interrupts off, before the work is done. A request
		// that arrives during the work sets it again and is caught by the test at the end of the
		// round.
		local_irq_disable();
		char work = *workp;
		*workp = 0;
		local_irq_enable();
		if (work && cpu_online(smp_processor_id()))
			rcu_kthread_do_work();
		local_bh_enable();
		if (READ_ONCE(*workp) == 0) {
			trace_rcu_utilization(tracepoint_string("End CPU kthread@rcu_wait"));
			*statusp = RCU_KTHREAD_WAITING;
			return;
		}
	}
	*statusp = RCU_KTHREAD_YIELDING;
	trace_rcu_utilization(tracepoint_string("Start CPU kthread@rcu_yield"));
	schedule_timeout_interruptible(2);
	trace_rcu_utilization(tracepoint_string("End CPU kthread@rcu_yield"));
	*statusp = RCU_KTHREAD_WAITING;
}

// The smpboot core creates one such thread per CPU and stores its task in rcu_cpu_kthread_task,
// where invoke_rcu_core() looks for it. Parking on an outgoing CPU sets the status to
// RCU_KTHREAD_OFFCPU.
constinit struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_cpu_kthread_task,
	.list = {},
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = rcu_cpu_kthread_setup,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.cpumask = {},
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};

} // namespace

extern "C" {

void invoke_rcu_core(void)
{
	unsigned long flags;

	if (!cpu_online(smp_processor_id()))
		return;
	local_irq_save(flags);
	// The flag is set before any wake-up, so the woken thread is sure to find it.
	this_cpu_write(rcu_cpu_has_work, 1);
	struct task_struct *t = this_cpu_read(rcu_cpu_kthread_task);
	/*
	 * A running thread sees the flag at its next test. An interrupt that
	 * comes between its last test and its sleep finds it current but
	 * already in TASK_INTERRUPTIBLE: without a wake-up it would sleep on
	 * with the work set.
	 */
	if (t != nullptr && (current != t || READ_ONCE(t->state) == TASK_INTERRUPTIBLE))
		rcu_wake_cond(t, this_cpu_read(rcu_cpu_kthread_status));
	local_irq_restore(flags);
}

int __init rcu_spawn_core_kthreads(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		per_cpu(rcu_cpu_has_work, cpu) = 0;
	// Nothing else runs __rcu_process_callbacks(), so without these threads no callback would ever
	// be invoked.
	BUG_ON(smpboot_register_percpu_thread(&rcu_cpu_thread_spec));
	return 0;
}

/* ---------------------------------------------------------------------------
 * rcu_barrier.
 */

} // extern "C"

namespace {

void rcu_barrier_callback(struct callback_head *rhp)
{
	struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
	struct rcu_state *rsp = rdp->rsp;

	// The last one to drop the count, be it a callback or _rcu_barrier() itself, completes the
	// wait.
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
}

/* On each CPU with callbacks: a callback that runs after all of them. */
void rcu_barrier_func(void *type)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(type);
	struct rcu_data *rdp = this_rdp(rsp);

	// Counted before the callback is queued, so that the count covers it from the start. The
	// flavour's own call function appends it behind everything this CPU has queued so far. There
	// is one barrier_head per CPU and flavour, which is why barrier_mutex allows one barrier at a
	// time.
	atomic_inc(&rsp->barrier_cpu_count);
	rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

void _rcu_barrier(struct rcu_state *rsp)
{
	// The snapshot is taken before the mutex: what matters is whether a whole barrier ran after
	// this call began, including the time spent waiting for the lock.
	unsigned long s = rcu_seq_snap(&rsp->barrier_sequence);
	int cpu;

	mutex_lock(&rsp->barrier_mutex);
	if (rcu_seq_done(&rsp->barrier_sequence, s)) {
		/* A barrier that started after our call has finished: it covered ours. */
		smp_mb();
		mutex_unlock(&rsp->barrier_mutex);
		return;
	}
	rcu_seq_start(&rsp->barrier_sequence);
	init_completion(&rsp->barrier_completion);
	// The count starts at 1 for this function itself. Without it, the callback of the first CPU
	// could run and bring the count to 0 while later CPUs had not been visited, and the wait would
	// end too soon. The extra 1 is dropped after the loop.
	atomic_set(&rsp->barrier_cpu_count, 1);
	// Keeps CPUs from going away during the loop, so callbacks cannot move to a CPU that was
	// already passed.
	get_online_cpus();
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			continue;
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		// The last argument makes the call wait until rcu_barrier_func() has run on that CPU, so
		// its increment is in place before the loop goes on.
		if (READ_ONCE(rdp->qlen))
			smp_call_function_single(cpu, rcu_barrier_func, rsp, 1);
	}
	put_online_cpus();
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
	wait_for_completion(&rsp->barrier_completion);
	rcu_seq_end(&rsp->barrier_sequence);
	mutex_unlock(&rsp->barrier_mutex);
}

} // namespace

extern "C" {

void rcu_barrier(void)
{
	_rcu_barrier(rcu_state_p);
}
EXPORT_SYMBOL_GPL(rcu_barrier);

void rcu_barrier_sched(void)
{
	_rcu_barrier(&rcu_sched_state);
}
EXPORT_SYMBOL_GPL(rcu_barrier_sched);

/* ---------------------------------------------------------------------------
 * CPU hotplug.
 */

int rcutree_prepare_cpu(unsigned int cpu)
{
	struct rcu_state *rsp;
	unsigned long flags;

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		struct rcu_node *rnp = rcu_get_root(rsp);
		struct rcu_dynticks *rdtp = &per_cpu(rcu_dynticks, cpu);

		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
		rdp->blimit = blimit;
		// Callbacks queued before rcu_init, or left in place, are kept; only an empty queue is set
		// up anew, which also opens it again after a hand-over.
		if (!rdp->nxtlist)
			init_callback_list(rdp);
		rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
		// The new CPU has to start out as watched. An even counter left from its last idle period
		// is moved on by one; an odd one is already right.
		if (rcu_dynticks_in_eqs(atomic_read(&rdtp->dynticks)))
			atomic_inc(&rdtp->dynticks);
		raw_spin_unlock_rcu_node(rnp); /* interrupts stay disabled */

		rnp = rdp->mynode;
		raw_spin_lock_rcu_node(rnp);
		rdp->beenonline = true;
		// Taking completed for gpnum makes the CPU look as if it had seen no running grace period.
		// note_gp_changes() then finds the difference and lets the leaf's qsmask decide whether a
		// report is owed.
		rdp->gpnum = rnp->completed;
		rdp->completed = rnp->completed;
		rdp->cpu_no_qs.b.norm = true;
		rdp->rcu_qs_ctr_snap = per_cpu(rcu_qs_ctr, cpu);
		rdp->core_needs_qs = false;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	if (!per_cpu(rcu_cpu_counted, cpu)) {
		per_cpu(rcu_cpu_counted, cpu) = true;
		WRITE_ONCE(rcu_n_online_cpus, READ_ONCE(rcu_n_online_cpus) + 1);
	}
	rcu_prepare_kthreads((int)cpu);
	return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
	struct rcu_state *rsp;
	unsigned long flags;

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		struct rcu_node *rnp = rdp->mynode;
		unsigned long mask = rdp->grpmask;

		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		// Normal grace periods wait for the CPU from the next rcu_gp_init() on, which copies this
		// mask. The one now running is not changed.
		rnp->qsmaskinitnext |= mask;
		/*
		 * ncpus counts a CPU once its bit is in expmaskinitnext, not
		 * before: an expedited grace period that saw the count change
		 * without the bit would record the count and never copy the bit
		 * into expmaskinit, leaving the CPU's readers unwaited-for.
		 */
		bool newcpu = !(rnp->expmaskinitnext & mask);
		rnp->expmaskinitnext |= mask;
		if (newcpu)
			WRITE_ONCE(rsp->ncpus, READ_ONCE(rsp->ncpus) + 1);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

int rcutree_online_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(rcu_sched_state.rda, cpu);
	struct rcu_node *rnp = rdp->mynode;

	if (READ_ONCE(rnp->expmask) & rdp->grpmask) {
		/* An expedited grace period is waiting on this CPU: let it report. */
		int ret = smp_call_function_single((int)cpu, sync_sched_exp_handler, &rcu_sched_state, 0);
		WARN_ON_ONCE(ret);
	}
	// The second argument names a CPU that is on its way out; -1 says that there is none.
	// rcutree_offline_cpu() passes the CPU itself.
	rcu_boost_kthread_setaffinity(per_cpu_ptr(rcu_state_p->rda, cpu)->mynode, -1);
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	rcu_boost_kthread_setaffinity(per_cpu_ptr(rcu_state_p->rda, cpu)->mynode, (int)cpu);
	return 0;
}

/* Nothing to do while the CPU dies: its leaf learns of it from rcu_report_dead(). */
int rcutree_dying_cpu(unsigned int cpu)
{
	return 0;
}

void rcu_report_dead(unsigned int cpu)
{
	struct rcu_state *rsp;
	unsigned long flags;

	preempt_disable();
	{
		struct rcu_data *rdp = per_cpu_ptr(rcu_sched_state.rda, cpu);
		// An expedited grace period may be waiting for this CPU, which will not be there to answer
		// later.
		rcu_report_exp_cpu_mult(&rcu_sched_state, rdp->mynode, rdp->grpmask, true);
	}
	preempt_enable();

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		struct rcu_node *rnp = rdp->mynode;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		// The current qsmask is left as it is. If the CPU still owes a report, the forcing scan
		// sees it missing from this mask and credits it.
		rnp->qsmaskinitnext &= ~rdp->grpmask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

} // extern "C"

namespace {

/* The dead CPU's callbacks go to the flavour's orphanage (orphan_lock held). */
void rcu_send_cbs_to_orphanage(struct rcu_state *rsp, struct rcu_data *rdp)
{
	lockdep_assert_held(&rsp->orphan_lock);
	// The counts move with the callbacks and are zeroed here, so that the total over the CPUs and
	// the orphanage stays the same.
	if (rdp->nxtlist != nullptr) {
		rsp->qlen_lazy += rdp->qlen_lazy;
		rsp->qlen += rdp->qlen;
		rdp->n_cbs_orphaned += rdp->qlen;
		rdp->qlen_lazy = 0;
		WRITE_ONCE(rdp->qlen, 0);
	}
	/* Callbacks still waiting for a grace period: they wait for a new one where they land. */
	if (*rdp->nxttail[RCU_DONE_TAIL] != nullptr) {
		*rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
		// The waiting part is cut off first, which leaves nxtlist holding just the done callbacks
		// for the step below.
		rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = nullptr;
	}
	/* Callbacks whose grace period has ended. */
	if (rdp->nxtlist != nullptr) {
		*rsp->orphan_donetail = rdp->nxtlist;
		rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
	}
	init_callback_list(rdp);
	// Closes the queue after the reset: a later call_rcu on this CPU is refused, and
	// rcutree_dead_cpu() can tell that the queue was already handed over.
	rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
}

/* The running CPU adopts the orphans (orphan_lock held). */
void rcu_adopt_orphan_cbs(struct rcu_state *rsp, unsigned long flags)
{
	struct rcu_data *rdp = this_rdp(rsp);

	lockdep_assert_held(&rsp->orphan_lock);

	rdp->qlen_lazy += rsp->qlen_lazy;
	rdp->qlen += rsp->qlen;
	rdp->n_cbs_adopted += rsp->qlen;
	rsp->qlen_lazy = 0;
	rsp->qlen = 0;

	// The done orphans are inserted at the end of this CPU's done segment: the last orphan is
	// linked to the first waiting callback, then the old done end to the first orphan. Empty
	// segments that shared the done tail move with it, and the backward loop changes the done tail
	// last because it is compared against.
	if (rsp->orphan_donelist != nullptr) {
		*rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
		for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
			if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
				rdp->nxttail[i] = rsp->orphan_donetail;
		rsp->orphan_donelist = nullptr;
		rsp->orphan_donetail = &rsp->orphan_donelist;
	}
	// The waiting orphans go to the very end, into the unnumbered NEXT segment. Their old numbers
	// are dropped, and rcu_accelerate_cbs() gives them new ones here.
	if (rsp->orphan_nxtlist != nullptr) {
		*rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
		rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
		rsp->orphan_nxtlist = nullptr;
		rsp->orphan_nxttail = &rsp->orphan_nxtlist;
	}
}

} // namespace

extern "C" {

int rcutree_dead_cpu(unsigned int cpu)
{
	struct rcu_state *rsp;
	unsigned long flags;

	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rcu_boost_kthread_setaffinity(rdp->mynode, -1);

		raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
		// Skipped if the queue is already closed; there is nothing left to take from it.
		if (rdp->nxttail[RCU_NEXT_TAIL])
			rcu_send_cbs_to_orphanage(rsp, rdp);
		rcu_adopt_orphan_cbs(rsp, flags);
		raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);

		WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
			  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n",
			  cpu, (unsigned long)rdp->qlen, rdp->nxtlist);
	}
	/* The adopted callbacks need this CPU's core thread. */
	invoke_rcu_core();
	if (per_cpu(rcu_cpu_counted, cpu)) {
		per_cpu(rcu_cpu_counted, cpu) = false;
		WRITE_ONCE(rcu_n_online_cpus, READ_ONCE(rcu_n_online_cpus) - 1);
	}
	return 0;
}

bool rcu_blocking_is_gp(void)
{
	// With one CPU counted, no other CPU can be inside a reader, and a caller that is allowed to
	// block is not inside a non-preemptible one itself.
	return READ_ONCE(rcu_n_online_cpus) <= 1;
}

/* ---------------------------------------------------------------------------
 * Start-up.
 */

int __init rcu_spawn_gp_kthread(void)
{
	struct rcu_state *rsp;
	int kthread_prio_in = kthread_prio;

	// SCHED_FIFO accepts priorities from 1 to 99, so 0 becomes 1 and 150 becomes 99, with a
	// message when the value was changed.
	if (kthread_prio < 1)
		kthread_prio = 1;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kthread_prio_in);
	rcu_scheduler_fully_active = 1;
	for_each_rcu_flavor(rsp) {
		unsigned long flags;
		struct task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
		BUG_ON(IS_ERR(t));
		struct rcu_node *rnp = rcu_get_root(rsp);
		if (kthread_prio) {
			struct sched_param sp = { .sched_priority = kthread_prio };
			sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
		}
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		// Published under the root lock, where rcu_start_gp_advanced() reads it, and before the
		// thread first runs.
		rsp->gp_kthread = t;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		wake_up_process(t);
	}
	rcu_spawn_boost_kthreads();
	return 0;
}
// Initcalls of one level run in the order they are listed here, so kthread_prio has been brought
// into range before the core threads use it in rcu_cpu_kthread_setup().
early_initcall(rcu_spawn_gp_kthread);
early_initcall(rcu_spawn_core_kthreads);

void rcu_scheduler_starting(void)
{
	// Has to run before there is a second CPU or a first context switch: up to this point a single
	// context of execution lets synchronous waits be trivial.
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	rcu_test_sync_prims();
}

int __init rcu_exp_runtime_mode(void)
{
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	rcu_test_sync_prims();
	return 0;
}
core_initcall(rcu_exp_runtime_mode);

} // extern "C"

namespace {

void __init rcu_init_geometry()
{
	unsigned long d = geo::default_fqs_jiffies((int)nr_cpu_ids);

	// A value given on the command line is kept; ULONG_MAX marks one that was not.
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;

	geo::Geometry g = geo::compute((int)nr_cpu_ids, rcu_fanout_leaf);
	if (!g.adjusted)
		return;
	pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
		(int)nr_cpu_ids);
	// The requested leaf fanout cannot be used. The compiled-in tree stays, and the parameter is
	// reset so that it agrees with that tree.
	if (g.rejected) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	rcu_num_lvls = g.levels;
	for (int i = 0; i < RCU_NUM_LVLS; i++)
		num_rcu_lvl[i] = g.num_lvl[i];
	rcu_num_nodes = g.num_nodes;
}

void __init rcu_init_one(struct rcu_state *rsp)
{
	// Hands each flavour a bit of its own for rcu_sched_qs_mask: the first call gets 1, the second
	// 2. A u8 has room for eight flavours.
	static constinit u8 fl_mask = 0x1;
	int levelspread[RCU_NUM_LVLS];
	int first[RCU_NUM_LVLS];
	struct rcu_node *rnp;

	if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	// All nodes lie in one array, level after level. With one root and four leaves, level[1] is
	// &node[1], and the leaves are nodes 1 to 4; first[] holds the same offsets as numbers for
	// geo::place().
	rsp->level[0] = &rsp->node[0];
	first[0] = 0;
	for (int i = 1; i < rcu_num_lvls; i++) {
		rsp->level[i] = rsp->level[i - 1] + num_rcu_lvl[i - 1];
		first[i] = first[i - 1] + num_rcu_lvl[i - 1];
	}
	geo::Geometry g = { rcu_num_lvls, { num_rcu_lvl[0], num_rcu_lvl[1] }, rcu_num_nodes,
			    rcu_fanout_leaf, false, false };
	geo::level_spread(g, (int)nr_cpu_ids, rcu_fanout_exact, levelspread);

	rsp->flavor_mask = fl_mask;
	fl_mask <<= 1;

	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		rnp = rsp->level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			geo::NodePlace p = geo::place(g, levelspread, first, (int)nr_cpu_ids, i, j);
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gpnum = rsp->gpnum;
			rnp->completed = rsp->completed;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = p.grplo;
			rnp->grphi = p.grphi;
			rnp->grpnum = (u8)p.grpnum;
			// The node's bit in its parent's masks. The root has no parent, and its 0 ends up
			// unused in rcu_report_qs_rnp(), which stops there.
			rnp->grpmask = i == 0 ? 0 : 1UL << p.grpnum;
			rnp->parent = p.parent < 0 ? nullptr : &rsp->node[p.parent];
			rnp->level = (u8)i;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rt_mutex_init(&rnp->boost_mtx);
			spin_lock_init(&rnp->exp_lock);
			for (int k = 0; k < 4; k++)
				init_waitqueue_head(&rnp->exp_wq[k]);
		}
	}

	init_swait_queue_head(&rsp->gp_wq);
	init_swait_queue_head(&rsp->expedited_wq);

	rnp = rsp->level[rcu_num_lvls - 1];
	int cpu;
	for_each_possible_cpu(cpu) {
		// CPUs come in rising order, so the leaf pointer only moves forward. If the first leaf
		// covers 0 to 15, CPU 16 moves it on to the second.
		while (cpu > rnp->grphi)
			rnp++;
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		struct rcu_dynticks *rdtp = &per_cpu(rcu_dynticks, cpu);
		unsigned long flags;
		struct rcu_node *root = rcu_get_root(rsp);

		raw_spin_lock_irqsave_rcu_node(root, flags);
		rdp->mynode = rnp;
		rdp->grpmask = leaf_node_cpu_bit(rnp, cpu);
		rdp->dynticks = rdtp;
		WARN_ON_ONCE(rdtp->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
		WARN_ON_ONCE(atomic_read(&rdtp->dynticks) != 1);
		rdp->cpu = cpu;
		rdp->rsp = rsp;
		raw_spin_unlock_irqrestore_rcu_node(root, flags);
	}
	// The flavour joins the list when its tree is complete. rcu_init() sets up the sched flavour
	// first, so loops over the list meet it first.
	list_add_tail(&rsp->flavors, &rcu_struct_flavors);
}

void __init rcu_dump_rcu_node_tree(struct rcu_state *rsp)
{
	int level = 0;
	struct rcu_node *rnp;

	pr_info("rcu_node tree layout dump\n");
	pr_info(" ");
	rcu_for_each_node_breadth_first(rsp, rnp) {
		// Breadth-first order gives the levels one after another, so a change of level starts a
		// new line. Each entry shows the CPU range and the node's position in its parent.
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info(" ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

/* Grace periods are expedited while a system transition runs (on up to 256 processors). */
int rcu_pm_notify(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case PM_EV_HIBERNATE_PREPARE:
	case PM_EV_SUSPEND_PREPARE:
		// The same test guards both directions, and nr_cpu_ids does not change in between, so each
		// expedite is matched by one unexpedite.
		if (nr_cpu_ids <= 256)
			rcu_expedite_gp();
		break;
	case PM_EV_HIBERNATE_POST:
	case PM_EV_SUSPEND_POST:
		if (nr_cpu_ids <= 256)
			rcu_unexpedite_gp();
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block rcu_pm_notify_nb = {
	.notifier_call = rcu_pm_notify,
};

} // namespace

extern "C" {

void __init rcu_init(void)
{
	int cpu;

	rcu_early_boot_tests();
	pr_info("Preemptible hierarchical RCU implementation.\n");
	if (rcu_fanout_exact)
		pr_info("\tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != RCU_NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", RCU_NR_CPUS,
			(int)nr_cpu_ids);
	pr_info("\tRCU kthread priority: %d.\n", kthread_prio);

	// The geometry comes first because rcu_init_one() lays out the trees from the level counts
	// settled here.
	rcu_init_geometry();
	rcu_init_one(&rcu_sched_state);
	if (dump_tree)
		rcu_dump_rcu_node_tree(&rcu_sched_state);
	rcu_init_one(&rcu_preempt_state);
	register_pm_notifier(&rcu_pm_notify_nb);

	// The boot CPU is running already and was not brought up through the hotplug steps, so they
	// are carried out for it here, in their usual order: preparation, then starting.
	for_each_online_cpu(cpu) {
		rcutree_prepare_cpu((unsigned int)cpu);
		rcu_cpu_starting((unsigned int)cpu);
	}
}

} // extern "C"

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(rcu_nmi_enter);
NOKPROBE_SYMBOL(rcu_nmi_exit);
