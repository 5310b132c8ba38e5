/*
 * Notifier chains and the die chain.
 *
 * The list mechanics are shared by every kind of chain; the kinds differ only
 * in what protects them (see <varno/notifier.h>). Links are published with
 * release stores and read with acquire loads, so a walker that holds no lock
 * (the atomic kind, under RCU) always finds a fully linked block: either the
 * old list or the new one.
 */
#include <varno/notifier.h>
#include <varno/kprobes.h>
#include <varno/kdebug.h>
#include <varno/mm_fault.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/srcu.h>
#include <varno/bug.h>
#include <varno/atomic.h>

namespace {

inline struct notifier_block *load_link(struct notifier_block *const *link)
{
	return AtomicRef(*link).load(MemoryOrder::Acquire);
}

inline void publish_link(struct notifier_block **link, struct notifier_block *nb)
{
	AtomicRef(*link).store(nb, MemoryOrder::Release);
}

/* The block is on the chain already (wherever its priority put it). */
bool chain_has(struct notifier_block *nl, const struct notifier_block *n)
{
	for (; nl; nl = nl->next)
		if (nl == n)
			return true;
	return false;
}

/*
 * Before the first block of lower priority: equal priorities keep
 * registration order. A block registered twice is refused: linking it again
 * would point it at itself (or cut off the blocks behind its first place),
 * and every later walk would loop for ever or miss them.
 */
int chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	if (chain_has(*nl, n))
		return -EEXIST;
	while (*nl && (*nl)->priority >= n->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	publish_link(nl, n);
	return 0;
}

/* A block met before its insertion point is already registered: leave it. */
int chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl && (*nl)->priority >= n->priority) {
		if (*nl == n)
			return 0;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	publish_link(nl, n);
	return 0;
}

/*
 * The removed block keeps its own link: a walker standing on it (or a
 * callback removing its own block) carries on down the chain.
 */
int chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			publish_link(nl, n->next);
			return 0;
		}
	}
	return -ENOENT;
}

int call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
	       int *nr_calls)
{
	int ret = NOTIFIER_RESULT_DONE;
	struct notifier_block *nb = load_link(nl);

	while (nb && nr_to_call) {
		/* Read the link before the call: the callback may unregister its block. */
		struct notifier_block *next = load_link(&nb->next);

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

/* While booting nothing else can reach a chain, and the semaphore may not work yet. */
inline bool booting()
{
	return system_state == SYSTEM_BOOTING;
}

} // namespace

extern "C" {

/* ---- Atomic chains ---- */

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;

	spin_lock_irqsave(&nh->lock, flags);
	int ret = chain_register(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}
EXPORT_SYMBOL(atomic_notifier_chain_register);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;

	spin_lock_irqsave(&nh->lock, flags);
	int ret = chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	/* Walkers hold no lock: the caller may free the block only once they are gone. */
	if (ret == 0)
		synchronize_rcu();
	return ret;
}
EXPORT_SYMBOL(atomic_notifier_chain_unregister);

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(__atomic_notifier_call_chain);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(atomic_notifier_call_chain);

/* ---- Blocking chains ---- */

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (booting())
		return chain_register(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}
EXPORT_SYMBOL(blocking_notifier_chain_register);

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *n)
{
	if (booting())
		return chain_cond_register(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = chain_cond_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}
EXPORT_SYMBOL(blocking_notifier_chain_cond_register);

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *n)
{
	if (booting())
		return chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}
EXPORT_SYMBOL(blocking_notifier_chain_unregister);

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	int ret = NOTIFIER_RESULT_DONE;

	/* An empty chain is common: do not touch the semaphore for it. */
	if (load_link(&nh->head)) {
		down_read(&nh->rwsem);
		ret = call_chain(&nh->head, val, v, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}
EXPORT_SYMBOL(__blocking_notifier_call_chain);

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(blocking_notifier_call_chain);

/* ---- Raw chains: the owner provides all the exclusion ---- */

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return chain_register(&nh->head, n);
}
EXPORT_SYMBOL(raw_notifier_chain_register);

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL(raw_notifier_chain_unregister);

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls)
{
	return call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}
EXPORT_SYMBOL(__raw_notifier_call_chain);

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(raw_notifier_call_chain);

/* ---- SRCU chains: sleeping walkers, cheap calls, costly removal ---- */

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}
EXPORT_SYMBOL(srcu_init_notifier_head);

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (booting())
		return chain_register(&nh->head, n);
	mutex_lock(&nh->mutex);
	int ret = chain_register(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}
EXPORT_SYMBOL(srcu_notifier_chain_register);

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (booting())
		return chain_unregister(&nh->head, n);
	mutex_lock(&nh->mutex);
	int ret = chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	/* Walkers of this chain's domain only: the caller may then free the block. */
	synchronize_srcu(&nh->srcu);
	return ret;
}
EXPORT_SYMBOL(srcu_notifier_chain_unregister);

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}
EXPORT_SYMBOL(__srcu_notifier_call_chain);

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(srcu_notifier_call_chain);

/* ---- The die chain ---- */

constinit ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb)
{
	/*
	 * A block or its data in vmalloc space must be mapped in every page
	 * table before a trap that cannot take a vmalloc fault calls it.
	 */
	vmalloc_sync_all();
	return atomic_notifier_chain_register(&die_chain, nb);
}
EXPORT_SYMBOL(register_die_notifier);

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
EXPORT_SYMBOL(unregister_die_notifier);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = { regs, str, err, trap, sig };

	return atomic_notifier_call_chain(&die_chain, val, &args);
}
EXPORT_SYMBOL(notify_die);

} // extern "C"

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(notify_die);
NOKPROBE_SYMBOL(atomic_notifier_call_chain);
NOKPROBE_SYMBOL(__atomic_notifier_call_chain);
