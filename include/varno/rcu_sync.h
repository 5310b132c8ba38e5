/*
 * rcu_sync: lets a rarely-taken writer move the readers of a structure onto
 * a slow path for the duration of its write-side section.
 *
 * Readers test rcu_sync_is_idle() inside an RCU read-side section of the
 * rcu_sync's type: idle means no writer has entered since at least one grace
 * period after the last writer left, so the fast path is safe. Writers
 * bracket their section with rcu_sync_enter() / rcu_sync_exit(); the first
 * writer waits one grace period, and the fast path comes back one grace
 * period after the last exit (a callback, so exit never sleeps).
 */
#pragma once
#include <varno/types.h>
#include <varno/wait.h>

enum rcu_sync_type { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

/* gp_state values */
enum { GP_IDLE = 0, GP_PENDING = 1, GP_PASSED = 2 };
/* cb_state values */
enum { CB_IDLE = 0, CB_PENDING = 1, CB_REPLAY = 2 };

struct rcu_sync {
	int gp_state;
	int gp_count;              /* writers inside */
	wait_queue_head_t gp_wait; /* its lock guards the whole structure */
	int cb_state;
	struct callback_head cb_head;
	enum rcu_sync_type gp_type;
};

#define __RCU_SYNC_INITIALIZER(name, type) {                                   \
	.gp_state = 0,                                                         \
	.gp_count = 0,                                                         \
	.gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait),                \
	.cb_state = 0,                                                         \
	.cb_head = {},                                                         \
	.gp_type = type,                                                       \
}

#define DEFINE_RCU_SYNC(name, type) \
	struct rcu_sync name = __RCU_SYNC_INITIALIZER(name, type)

#ifdef __cplusplus
extern "C" {
#endif
void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_func(struct callback_head *rhp);
void rcu_sync_dtor(struct rcu_sync *rsp);
#ifdef __cplusplus
}
#endif

/* Call inside an RCU read-side section of the rcu_sync's type. */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	return !__atomic_load_n(&rsp->gp_state, __ATOMIC_ACQUIRE);
}
