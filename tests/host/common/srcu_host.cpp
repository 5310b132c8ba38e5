/*
 * Host stand-ins for the sleepable-RCU calls of kernel/notifier.cpp's SRCU
 * chains, for host tests that link notifier.cpp but never use an SRCU
 * chain (the notifier and srcu areas link the real kernel/rcu/srcu.cpp).
 * A domain here is only a reader count: a grace period waits for it to
 * drain. Weak, so the real SRCU wins where it is linked.
 */
#include "host_prefix.h"
#include <varno/srcu.h>
#include "host_unprefix.h"

#include <thread>

extern "C" {

[[gnu::weak]] int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	sp->per_cpu_ref = nullptr;
	return 0;
}

[[gnu::weak]] void cleanup_srcu_struct(struct srcu_struct *sp) {}

[[gnu::weak]] int __srcu_read_lock(struct srcu_struct *sp)
{
	__atomic_fetch_add(&sp->completed, 2, __ATOMIC_SEQ_CST);
	return 0;
}

[[gnu::weak]] void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	__atomic_fetch_sub(&sp->completed, 2, __ATOMIC_SEQ_CST);
}

[[gnu::weak]] void synchronize_srcu(struct srcu_struct *sp)
{
	while (__atomic_load_n(&sp->completed, __ATOMIC_SEQ_CST) >= 2)
		std::this_thread::yield();
}

} // extern "C"
