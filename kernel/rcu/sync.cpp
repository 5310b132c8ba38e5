/*
 * rcu_sync: switching readers between a fast and a slow path.
 *
 * The first writer waits one grace period, so every reader that could still
 * take the fast path has left before the writer proceeds. After the last
 * writer leaves, a callback one grace period later lets readers back onto
 * the fast path; a writer that returns before then finds the state still
 * GP_PASSED and needs no wait at all. All fields are guarded by the lock of
 * gp_wait; the waits run outside it.
 */
#include <varno/rcu_sync.h>
#include <varno/rcupdate.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/atomic.h>

namespace {

struct rcu_sync_ops {
	void (*sync)(void);
	void (*call)(struct callback_head *head, void (*func)(struct callback_head *head));
	void (*wait)(void);
};

/* Indexed by rcu_sync_type; bottom-half RCU is served by the preemptible flavour. */
constinit const struct rcu_sync_ops gp_ops[] = {
	[RCU_SYNC] = { .sync = synchronize_rcu, .call = call_rcu, .wait = rcu_barrier },
	[RCU_SCHED_SYNC] = { .sync = synchronize_sched, .call = call_rcu_sched,
			     .wait = rcu_barrier_sched },
	[RCU_BH_SYNC] = { .sync = synchronize_rcu, .call = call_rcu, .wait = rcu_barrier },
};

const struct rcu_sync_ops &ops_of(const struct rcu_sync *rsp)
{
	return gp_ops[rsp->gp_type];
}

/* Readers test gp_state without the lock. */
void set_gp_state(struct rcu_sync *rsp, int state)
{
	AtomicRef(rsp->gp_state).store(state, MemoryOrder::Release);
}

} // namespace

extern "C" {

void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
	rsp->gp_type = type;
}
EXPORT_SYMBOL(rcu_sync_init);

/* For a structure that starts out with a writer, before any reader exists. */
void rcu_sync_enter_start(struct rcu_sync *rsp)
{
	rsp->gp_count++;
	rsp->gp_state = GP_PASSED;
}
EXPORT_SYMBOL(rcu_sync_enter_start);

void rcu_sync_enter(struct rcu_sync *rsp)
{
	bool need_wait, need_sync;

	spin_lock_irq(&rsp->gp_wait.lock);
	need_wait = rsp->gp_count++;
	need_sync = rsp->gp_state == GP_IDLE;
	if (need_sync)
		set_gp_state(rsp, GP_PENDING);
	spin_unlock_irq(&rsp->gp_wait.lock);

	/* A pending grace period always has a writer inside that started it. */
	BUG_ON(need_wait && need_sync);

	if (need_sync) {
		ops_of(rsp).sync();
		set_gp_state(rsp, GP_PASSED);
		wake_up_all(&rsp->gp_wait);
	} else if (need_wait) {
		wait_event(rsp->gp_wait, AtomicRef(rsp->gp_state).load(MemoryOrder::Acquire) == GP_PASSED);
	} else {
		/*
		 * The callback of an earlier exit is still pending: readers never
		 * went back to the fast path, and rcu_sync_func() will leave them
		 * on the slow one.
		 */
		BUG_ON(rsp->gp_state != GP_PASSED);
	}
}
EXPORT_SYMBOL(rcu_sync_enter);

void rcu_sync_func(struct callback_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;

	BUG_ON(rsp->gp_state != GP_PASSED);
	BUG_ON(rsp->cb_state == CB_IDLE);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		/* A writer came back: readers stay on the slow path. */
		rsp->cb_state = CB_IDLE;
	} else if (rsp->cb_state == CB_REPLAY) {
		/* Another exit happened meanwhile: wait one more grace period. */
		rsp->cb_state = CB_PENDING;
		ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
	} else {
		rsp->cb_state = CB_IDLE;
		set_gp_state(rsp, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}
EXPORT_SYMBOL(rcu_sync_func);

void rcu_sync_exit(struct rcu_sync *rsp)
{
	spin_lock_irq(&rsp->gp_wait.lock);
	if (!--rsp->gp_count) {
		if (rsp->cb_state == CB_IDLE) {
			rsp->cb_state = CB_PENDING;
			ops_of(rsp).call(&rsp->cb_head, rcu_sync_func);
		} else if (rsp->cb_state == CB_PENDING) {
			rsp->cb_state = CB_REPLAY;
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
}
EXPORT_SYMBOL(rcu_sync_exit);

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int cb_state;

	BUG_ON(rsp->gp_count);

	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->cb_state == CB_REPLAY)
		rsp->cb_state = CB_PENDING;
	cb_state = rsp->cb_state;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (cb_state != CB_IDLE) {
		ops_of(rsp).wait();
		BUG_ON(rsp->cb_state != CB_IDLE);
	}
}
EXPORT_SYMBOL(rcu_sync_dtor);

} // extern "C"
