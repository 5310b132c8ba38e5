/*
 * Notifier chains: priority-ordered lists of callbacks to which a publisher
 * sends an event code and a data pointer.
 *
 * The kinds of chain differ only in how registration and calling are
 * protected:
 *  - atomic: callable from any context (interrupts and NMIs included);
 *    walkers stand in an RCU read section, so callbacks must not sleep and
 *    unregistering waits for a grace period before the block may be freed;
 *  - blocking: callbacks may sleep; walkers hold the chain's rw_semaphore
 *    for reading, (un)registering holds it for writing -- except while the
 *    system boots, when only one context can touch the chain;
 *  - raw: no protection at all; the chain's owner serialises everything;
 *  - SRCU: callbacks may sleep; walkers stand in a sleepable-RCU read
 *    section of the chain's own domain, so calling is cheap and
 *    unregistering waits for a grace period of that domain only.
 *
 * Blocks of equal priority run in registration order. A callback result
 * with NOTIFIER_STOP_BIT set ends the walk; an error number travels through
 * a chain as notifier_from_errno(err) and comes back with notifier_to_errno.
 */
#pragma once
#include <varno/types.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority; /* higher runs earlier */
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

/* Must be set up by srcu_init_notifier_head() (its domain needs per-CPU memory). */
struct srcu_notifier_head {
	struct mutex mutex;
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER(name.rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) \
	struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
	spin_lock_init(&nh->lock);
	nh->head = nullptr;
}

static inline void BLOCKING_INIT_NOTIFIER_HEAD(struct blocking_notifier_head *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}

static inline void RAW_INIT_NOTIFIER_HEAD(struct raw_notifier_head *nh)
{
	nh->head = nullptr;
}

/* Callback results. */
#define NOTIFIER_RESULT_DONE 0x0000 /* not interested */
#define NOTIFIER_RESULT_OK   0x0001 /* handled */
#define NOTIFIER_STOP_BIT    0x8000 /* end the walk here */
#define NOTIFIER_RESULT_BAD  (NOTIFIER_STOP_BIT | 0x0002) /* veto */
#define NOTIFIER_RESULT_STOP (NOTIFIER_RESULT_OK | NOTIFIER_STOP_BIT) /* handled, stop */

/*
 * An error number e < 0 rides as STOP_BIT | (1 - e), which stops the walk
 * and cannot be mistaken for DONE or OK. Success is plain OK: encoding 0 the
 * same way would give RESULT_STOP and end the walk for nothing.
 */
static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFIER_STOP_BIT | (NOTIFIER_RESULT_OK - err);
	return NOTIFIER_RESULT_OK;
}

/* DONE, OK and STOP carry no error; BAD comes back as -1. */
static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFIER_STOP_BIT;
	return ret > NOTIFIER_RESULT_OK ? NOTIFIER_RESULT_OK - ret : 0;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Register: always 0. Unregister: 0, or -ENOENT when the block is not on the chain. */
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
/* As register, but a block already on the chain is left where it is. */
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *nb);

/* Returns only when no walker can still stand on the block. */
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);

/*
 * Call: the last callback's result, or NOTIFIER_RESULT_DONE for an empty
 * chain. The bounded forms call at most nr_to_call blocks (-1: all) and add
 * one to *nr_calls (when not NULL) for each block called.
 */
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
#ifdef __cplusplus
}
#endif
