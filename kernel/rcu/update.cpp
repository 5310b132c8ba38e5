/*
 * Blocking waits for RCU grace periods and the expediting policy.
 *
 * Policy: while the system boots every wait is expedited (boot holds one
 * reference on rcu_expedited_nesting, and while only the boot CPU schedules
 * waits are done inline); after boot, rcu_normal_after_boot makes every wait
 * normal, explicit expedited requests included, to spare the other CPUs the
 * interrupts of expedited grace periods.
 */
#define MODULE_PARAM_PREFIX "rcupdate."
#include <varno/rcupdate_wait.h>
#include <varno/rcupdate.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include "rcu.h"
#include "tree.h"

extern "C" {

int rcu_expedited;
module_param(rcu_expedited, int, 0);
int rcu_normal;
module_param(rcu_normal, int, 0);
int rcu_normal_after_boot = 1;
module_param(rcu_normal_after_boot, int, 0);

/* One reference for the boot, dropped by rcu_end_inkernel_boot(). */
atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);

/* During scheduler start-up a wait is never forced normal: it must be done inline. */
bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}
EXPORT_SYMBOL(rcu_gp_is_normal);

bool rcu_gp_is_expedited(void)
{
	return READ_ONCE(rcu_expedited) || atomic_read(&rcu_expedited_nesting) ||
	       rcu_scheduler_active == RCU_SCHEDULER_INIT;
}
EXPORT_SYMBOL(rcu_gp_is_expedited);

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}
EXPORT_SYMBOL(rcu_expedite_gp);

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}
EXPORT_SYMBOL(rcu_unexpedite_gp);

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
}

void wakeme_after_rcu(struct callback_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);

	complete(&rcu->completion);
}
EXPORT_SYMBOL(wakeme_after_rcu);

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array)
{
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		init_completion(&rs_array[i].completion);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		wait_for_completion(&rs_array[i].completion);
	}
}
EXPORT_SYMBOL(__wait_rcu_gp);

void synchronize_rcu(void)
{
	/* Before the scheduler runs there is only this context: nothing to wait for. */
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		wait_rcu_gp(call_rcu);
}
EXPORT_SYMBOL(synchronize_rcu);

/* Bottom-half readers are served by the preemptible flavour. */
void synchronize_rcu_bh(void)
{
	synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_rcu_bh);

/*
 * With one CPU online, this blocking call is itself a scheduler-flavour
 * quiescent state. A CPU on its way up or down counts as online here.
 */
void synchronize_sched(void)
{
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_expedited())
		synchronize_sched_expedited();
	else
		wait_rcu_gp(call_rcu_sched);
}
EXPORT_SYMBOL(synchronize_sched);

void cond_synchronize_rcu(unsigned long oldstate)
{
	unsigned long newstate = AtomicRef(rcu_state_p->completed).load(MemoryOrder::Acquire);

	if (ULONG_CMP_GE(oldstate, newstate))
		synchronize_rcu();
}
EXPORT_SYMBOL(cond_synchronize_rcu);

void cond_synchronize_sched(unsigned long oldstate)
{
	unsigned long newstate = AtomicRef(rcu_sched_state.completed).load(MemoryOrder::Acquire);

	if (ULONG_CMP_GE(oldstate, newstate))
		synchronize_sched();
}
EXPORT_SYMBOL(cond_synchronize_sched);

void rcu_test_sync_prims(void)
{
}

void rcu_early_boot_tests(void)
{
}

void do_trace_rcu_torture_read(const char *rcutorturename, struct callback_head *rhp,
			       unsigned long secs, unsigned long c_old, unsigned long c)
{
}
EXPORT_SYMBOL(do_trace_rcu_torture_read);

} // extern "C"
