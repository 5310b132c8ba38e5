/*
 * STAND-IN notifier chains: only the atomic kind, with the interface the
 * notifier-chain subsystem will provide, so that publishers such as the panic
 * path and their subscribers can be written against it now. The real one
 * replaces this header; differences of this version:
 *  - walkers are not in an RCU read section and unregistering does not wait
 *    for a grace period (there is no RCU yet), so an unregistered block must
 *    not be freed while a walk may still stand on it;
 *  - the functions are inline here rather than exported.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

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

#define NOTIFIER_RESULT_DONE 0x0000
#define NOTIFIER_RESULT_OK   0x0001
#define NOTIFIER_STOP_BIT    0x8000
#define NOTIFIER_RESULT_BAD  (NOTIFIER_STOP_BIT | 0x0002)
#define NOTIFIER_RESULT_STOP (NOTIFIER_RESULT_OK | NOTIFIER_STOP_BIT)

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
	spin_lock_init(&nh->lock);
	nh->head = nullptr;
}

/* Blocks of equal priority run in registration order. */
static inline int atomic_notifier_chain_register(struct atomic_notifier_head *nh,
						 struct notifier_block *n)
{
	unsigned long flags;
	struct notifier_block **nl = &nh->head;

	spin_lock_irqsave(&nh->lock, flags);
	while (*nl && (*nl)->priority >= n->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	/* Publish only a fully linked block: walkers hold no lock. */
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&nh->lock, flags);
	return 0;
}

static inline int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh,
						   struct notifier_block *n)
{
	unsigned long flags;
	int ret = -2; /* -ENOENT */

	spin_lock_irqsave(&nh->lock, flags);
	for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			/* n->next stays, so a walker standing on n carries on. */
			__atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
			ret = 0;
			break;
		}
	}
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

static inline int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val,
					       void *v, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFIER_RESULT_DONE;
	struct notifier_block *nb = __atomic_load_n(&nh->head, __ATOMIC_ACQUIRE);

	while (nb && nr_to_call) {
		/* Read the link first: the callback may unregister its block. */
		struct notifier_block *next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFIER_STOP_BIT)
			break;
		nb = next;
		nr_to_call--;
	}
	return ret;
}

static inline int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val,
					     void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
