/*
 * The processor hotplug ladder: the step tables, one state's callback
 * (single or per instance), the up and down walks with their rollback, and
 * installing and removing states and instances at run time.
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/smp.h>
#include <varno/mutex.h>
#include <varno/completion.h>
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <varno/rcutree.h>
#include <varno/relay.h>

#include <varno/sched/hotplug.h>
#include "cpu_internal.h"
#include <varno/trace_events_cpuhp.h>
#include "smpboot.h"

/* Callbacks of the fixed states; their owners' sources define them. */
extern "C" {
/* The scheduler's (varno/sched.h): the hand-over below needs nothing else of it. */
int wake_up_process(struct task_struct *p);
}

extern "C" {
// Per-CPU data starts zeroed, so a processor begins at state 0, CPUHP_OFFLINE, with a null thread,
// which cpuhp_invoke_ap_callback reads as "call the callback directly".
DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);

DEFINE_TRACE(cpuhp_enter);
DEFINE_TRACE(cpuhp_multi_enter);
DEFINE_TRACE(cpuhp_exit);
// Guards the contents of the step tables and the single-callback requests made through
// cpuhp_issue_call. The functions below that install or remove states and instances take it after
// get_online_cpus and release the two in reverse order; keep that order.
constinit DEFINE_MUTEX(cpuhp_state_mutex);
}

namespace {

// A step table indexed by the state number itself, without an offset. Both tables therefore
// contain slots for numbers that belong to the other one; cpuhp_get_step decides which table is
// consulted.
template <unsigned int N>
struct StepTable {
	struct cpuhp_step s[N];

	// Fills one slot at compile time. The order of the set calls has no effect on a walk, which
	// follows the state numbers. The list and multi_instance keep their zero values, so the fixed
	// states start as single-instance ones.
	constexpr void set(int state, const char *name, int (*startup)(unsigned int),
			   int (*teardown)(unsigned int), bool skip_onerr = false, bool cant_stop = false)
	{
		s[state].name = name;
		s[state].startup = startup;
		s[state].teardown = teardown;
		s[state].skip_onerr = skip_onerr;
		s[state].cant_stop = cant_stop;
	}
};

using BpTable = StepTable<CPUHP_TEARDOWN_CPU + 1>;
using ApTable = StepTable<CPUHP_ONLINE + 1>;

/*
 * States whose owners install their callbacks at start-up with
 * cpuhp_setup_state_nocalls (timers, high-resolution timers, work queues)
 * carry only their name here, as do those of subsystems this system does not
 * have yet (performance events).
 */
constexpr BpTable make_bp_states()
{
	BpTable t{};
	t.set(CPUHP_OFFLINE, "offline", nullptr, nullptr);
	t.set(CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, false, true);
	t.set(CPUHP_PERF_PREPARE, "perf:prepare", nullptr, nullptr);
	t.set(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", nullptr, nullptr);
	t.set(CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", nullptr, nullptr);
	t.set(CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
	t.set(CPUHP_RELAY_PREPARE, "relay:prepare", relay_prepare_cpu, nullptr);
	t.set(CPUHP_SLAB_PREPARE, "slab:prepare", nullptr, nullptr);
	t.set(CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu);
	// With skip_onerr set, a bring-up that fails further up passes over this state in undo_cpu_up
	// without calling notify_dead; an ordinary down walk still calls it.
	t.set(CPUHP_NOTIFY_PREPARE, "notify:prepare", notify_prepare, notify_dead, true, true);
	t.set(CPUHP_TIMERS_PREPARE, "timers:dead", nullptr, nullptr);
	// Starting and stopping the processor are split over two states: this one acts only on the way
	// up, CPUHP_TEARDOWN_CPU only on the way down. The null callback on the other side counts as
	// success.
	t.set(CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, nullptr, false, true);
	t.set(CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, false, true);
	return t;
}

constexpr ApTable make_ap_states()
{
	// Value-initialisation leaves the slots not set below with a null name. cpuhp_reserve_state
	// depends on that to recognise a free dynamic state.
	ApTable t{};
	t.set(CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr);
	t.set(CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, false, true);
	t.set(CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying);
	t.set(CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu);
	t.set(CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu);
	t.set(CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr);
	t.set(CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, nullptr);
	t.set(CPUHP_AP_PERF_ONLINE, "perf:online", nullptr, nullptr);
	t.set(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", nullptr, nullptr);
	t.set(CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu);
	t.set(CPUHP_AP_NOTIFY_ONLINE, "notify:online", notify_online, notify_down_prepare, true);
	t.set(CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate);
	t.set(CPUHP_ONLINE, "online", nullptr, nullptr);
	return t;
}

// Built at compile time, so the tables are usable before any run-time initialisation, yet not
// const, because states are installed and removed while the system runs.
constinit BpTable cpuhp_bp_states = make_bp_states();
constinit ApTable cpuhp_ap_states = make_ap_states();

// Steps store both kinds of callback under the single-instance type. A multi-instance callback
// must be cast back to its real type before the call, since calling through the wrong function
// type is undefined. Use this only when step->multi_instance is set.
cpuhp_multi_cb_t as_multi(cpuhp_single_cb_t cb)
{
	return reinterpret_cast<cpuhp_multi_cb_t>(reinterpret_cast<void (*)(void)>(cb));
}

/* Only states 1..149 can be installed; 0 and 150 are the ends of the ladder. */
bool cpuhp_cb_out_of_range(int state)
{
	return state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE;
}

// Serves both to install a state and, with null arguments, to clear it. A null name makes a
// dynamic slot free again. The instance list is emptied without touching its nodes, so teardowns
// that need the list or the callbacks must have run before.
void cpuhp_store_callbacks(int state, const char *name, cpuhp_single_cb_t startup,
			   cpuhp_single_cb_t teardown, bool multi_instance)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);

	sp->startup = startup;
	sp->teardown = teardown;
	sp->name = name;
	sp->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&sp->list);
}

/* The next free dynamic state, marked taken; -ENOSPC when all are in use. */
int cpuhp_reserve_state(void)
{
	for (int i = CPUHP_AP_ONLINE_DYN; i <= CPUHP_AP_ONLINE_DYN_END; i++) {
		if (!cpuhp_ap_states.s[i].name) {
			// The placeholder name takes the slot until cpuhp_store_callbacks writes the real one;
			// the caller holds cpuhp_state_mutex across both steps.
			cpuhp_ap_states.s[i].name = "Reserved";
			return i;
		}
	}
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

/*
 * A callback of a target-processor state runs on that processor: in its
 * hotplug thread once the thread exists, directly before that (start-up).
 */
int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

	// An offline processor cannot run the callback, so the request is skipped and reported as
	// success.
	if (!cpu_online((int)cpu))
		return 0;
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup, node);

	// Describes a request for one callback, as opposed to the whole walk that cpuhp_kick_ap_work
	// asks for. There is one set of work fields per processor, so a second request must not be
	// prepared before the first has completed.
	st->cb_state = state;
	st->single = true;
	st->bringup = bringup;
	st->node = node;
	/* The thread reads the work fields only after it has seen should_run. */
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_completion(&st->done);
	return st->result;
}

int cpuhp_issue_call(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int ret;

	// A missing callback is success, and testing for it here avoids waking the hotplug thread for
	// nothing.
	if ((bringup && !sp->startup) || (!bringup && !sp->teardown))
		return 0;
	if (cpuhp_is_ap_state(state))
		ret = cpuhp_invoke_ap_callback(cpu, state, bringup, node);
	else
		ret = cpuhp_invoke_callback(cpu, state, bringup, node);
	/* A teardown has no way back: the caller is already removing the state. */
	BUG_ON(ret && !bringup);
	return ret;
}

/* Undo a failed install on the processors before the one that failed. */
void cpuhp_rollback_install(unsigned int failedcpu, int state, struct hlist_node *node)
{
	int cpu;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

		// Relies on the processors being visited in ascending order. If an install fails on
		// processor 2, the teardown runs on 0 and 1 and the loop stops at 2; the failing
		// processor's own teardown is not called.
		if ((unsigned int)cpu >= failedcpu)
			break;
		if (st->state >= state)
			cpuhp_issue_call((unsigned int)cpu, state, false, node);
	}
}

void undo_cpu_up(unsigned int cpu, struct cpuhp_cpu_state *st)
{
	// The failed state did not complete, so the undo starts one below it. A walk from 10 that
	// fails at 13 arrives with state 13 and target 10: it tears down 12 and 11 and ends with state
	// 10. Results of these teardowns are ignored.
	for (st->state--; st->state > st->target; st->state--) {
		if (!cpuhp_get_step(st->state)->skip_onerr)
			cpuhp_invoke_callback(cpu, st->state, false, nullptr);
	}
}

} // namespace

// Does no range check. A number that comes from outside must pass cpuhp_cb_out_of_range first.
struct cpuhp_step *cpuhp_get_step(int state)
{
	return cpuhp_is_bp_state(state) ? &cpuhp_bp_states.s[state] : &cpuhp_ap_states.s[state];
}

// Runs one state's callback on the calling processor, so the caller must already be in the right
// place. For a multi-instance state a node selects that one instance, while a null node, as the
// walks pass, runs the callback for each listed instance. An empty list gives 0.
int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	struct cpuhp_step *step = cpuhp_get_step(state);
	cpuhp_single_cb_t cb = bringup ? step->startup : step->teardown;
	struct hlist_node *n;
	int cnt = 0;
	int ret;

	if (!cb)
		return 0;
	if (!step->multi_instance) {
		trace_cpuhp_enter(cpu, st->target, state, cb);
		ret = cb(cpu);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		return ret;
	}

	cpuhp_multi_cb_t mcb = as_multi(cb);
	if (node) {
		trace_cpuhp_multi_enter(cpu, st->target, state, mcb, node);
		ret = mcb(cpu, node);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		return ret;
	}

	for (n = step->list.first; n; n = n->next) {
		trace_cpuhp_multi_enter(cpu, st->target, state, mcb, n);
		ret = mcb(cpu, n);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		if (ret)
			goto err;
		// Counts the instances that succeeded, which tells the error path how far to go back.
		cnt++;
	}
	return 0;
err:
	/* Take back what the instances before the failing one did. */
	cb = bringup ? step->teardown : step->startup;
	if (!cb)
		return ret;
	mcb = as_multi(cb);
	// Goes through the list from the head again, in the same order as before. If the third
	// instance failed, cnt is 2 and the first two are undone. The results are dropped so that the
	// caller gets the original error.
	for (n = step->list.first; n && cnt > 0; n = n->next, cnt--)
		mcb(cpu, n);
	return ret;
}

int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, int target)
{
	int prev_state = st->state;
	int ret = 0;

	while (st->state < target) {
		// Raised before the call, so during a startup st->state names the state being entered, and
		// on failure undo_cpu_up finds the failed state there.
		st->state++;
		ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr);
		if (ret) {
			// The undo stops at st->target, not at the parameter, so the starting point has to be
			// stored there first.
			st->target = prev_state;
			undo_cpu_up(cpu, st);
			break;
		}
	}
	return ret;
}

void undo_cpu_down(unsigned int cpu, struct cpuhp_cpu_state *st)
{
	for (st->state++; st->state < st->target; st->state++) {
		if (!cpuhp_get_step(st->state)->skip_onerr)
			cpuhp_invoke_callback(cpu, st->state, true, nullptr);
	}
}

int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, int target)
{
	int prev_state = st->state;
	int ret = 0;

	// Lowered only after the teardown succeeded. The target state itself stays up: going from 5 to
	// 3 tears down 5 and 4 and stops with state 3.
	for (; st->state > target; st->state--) {
		ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr);
		if (ret) {
			st->target = prev_state;
			undo_cpu_down(cpu, st);
			break;
		}
	}
	return ret;
}

// The caller sets st->target beforehand, and st->thread must exist, as there is no direct path
// here. It sleeps until the work is done, so it cannot be called from atomic context.
int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	const int prev_state = st->state;

	trace_cpuhp_enter(cpu, st->target, prev_state, cpuhp_kick_ap_work);
	// Cleared so that an error from an earlier request is not carried into this one.
	st->result = 0;
	st->single = false;
	/* The thread reads the work fields only after it has seen should_run. */
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_completion(&st->done);
	trace_cpuhp_exit(cpu, st->state, prev_state, st->result);
	return st->result;
}

// Returns a negative error, 0 for a fixed state, or the allotted number when CPUHP_AP_ONLINE_DYN
// was asked for. The caller needs that number to remove the state later.
extern "C" int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance)
{
	int cpu, ret = 0;
	int st_no = state;
	bool dynstate = false;

	if (cpuhp_cb_out_of_range(state) || !name)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&cpuhp_state_mutex);

	if (state == CPUHP_AP_ONLINE_DYN) {
		ret = cpuhp_reserve_state();
		if (ret < 0)
			goto out;
		st_no = ret;
		ret = 0;
		dynstate = true;
	}

	// Must come before the startups are issued, because cpuhp_issue_call looks the callbacks up in
	// the table.
	cpuhp_store_callbacks(st_no, name, startup, teardown, multi_instance);

	if (!invoke || !startup)
		goto out;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

		// A processor still below this state needs no call now; its own up walk will run the
		// startup when it gets there.
		if (st->state < st_no)
			continue;
		ret = cpuhp_issue_call((unsigned int)cpu, st_no, true, nullptr);
		if (ret) {
			// The rollback reads the teardown from the table, so it has to run before the slot is
			// cleared. Clearing also returns a dynamic state to the free ones.
			if (teardown)
				cpuhp_rollback_install((unsigned int)cpu, st_no, nullptr);
			cpuhp_store_callbacks(st_no, nullptr, nullptr, nullptr, false);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	put_online_cpus();
	if (!ret && dynstate)
		return st_no;
	return ret;
}

extern "C" void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *sp;
	int cpu;

	BUG_ON(cpuhp_cb_out_of_range(state));
	sp = cpuhp_get_step(state);

	get_online_cpus();
	mutex_lock(&cpuhp_state_mutex);

	// With instances left, the state is cleared after a warning and no teardown is called for
	// them. Callers remove the instances first.
	if (sp->multi_instance && sp->list.first) {
		WARN(1, "Error: Removing state %d which has instances left.\n", (int)state);
		goto remove;
	}
	if (!invoke || !sp->teardown)
		goto remove;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

		// Only processors that have reached the state have something to tear down, the same test
		// that the install uses.
		if (st->state >= (int)state)
			cpuhp_issue_call((unsigned int)cpu, state, false, nullptr);
	}
remove:
	cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
	mutex_unlock(&cpuhp_state_mutex);
	put_online_cpus();
}

extern "C" int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node,
					  bool invoke)
{
	struct cpuhp_step *sp;
	int cpu, ret = 0;

	/* An unchecked number would index past the step tables. */
	if (cpuhp_cb_out_of_range(state))
		return -EINVAL;
	sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&cpuhp_state_mutex);

	if (!invoke || !sp->startup)
		goto add_node;

	for_each_present_cpu(cpu) {
		struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

		if (st->state < (int)state)
			continue;
		// The node is passed explicitly because it is not on the list yet. Linking it only after
		// each startup has succeeded means a failed instance needs no unlinking.
		ret = cpuhp_issue_call((unsigned int)cpu, state, true, node);
		if (ret) {
			if (sp->teardown)
				cpuhp_rollback_install((unsigned int)cpu, state, node);
			goto unlock;
		}
	}
add_node:
	ret = 0;
	// Added at the head, so later walks call the newest instance first.
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	put_online_cpus();
	return ret;
}

extern "C" int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node,
					     bool invoke)
{
	struct cpuhp_step *sp;
	int cpu;

	BUG_ON(cpuhp_cb_out_of_range(state));
	sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&cpuhp_state_mutex);

	if (invoke && sp->teardown) {
		for_each_present_cpu(cpu) {
			struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

			if (st->state >= (int)state)
				cpuhp_issue_call((unsigned int)cpu, state, false, node);
		}
	}
	// Unlinked after the teardowns, and also when invoke is false. The node must be on this
	// state's list.
	hlist_del(node);

	mutex_unlock(&cpuhp_state_mutex);
	put_online_cpus();
	return 0;
}
