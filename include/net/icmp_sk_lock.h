/*
 * The lock of a processor's ICMP or ICMPv6 control socket. A task that
 * already holds it (an error raised while its own message goes out) takes
 * it again and then finds the socket busy: the nested message is dropped,
 * not deadlocked on.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

struct icmp_sk_lock_state {
	spinlock_t lock;
	struct task_struct *owner;
	int count;
};

static inline void icmp_sk_lock_take(struct icmp_sk_lock_state *l)
{
	if (READ_ONCE(l->owner) == current) {
		l->count++;
		return;
	}
	spin_lock(&l->lock);
	WRITE_ONCE(l->owner, current);
	l->count = 1;
}

static inline void icmp_sk_lock_give(struct icmp_sk_lock_state *l)
{
	if (--l->count)
		return;
	WRITE_ONCE(l->owner, nullptr);
	spin_unlock(&l->lock);
}
