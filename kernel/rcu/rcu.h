/*
 * Helpers shared by the RCU implementations of kernel/rcu/: grace-period
 * sequence counters, callback invocation and the utilisation trace points.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>

/*
 * Sequence counters: incremented before and after an operation, so odd while
 * one runs. A snapshot names the first counter value at which an operation
 * that started after the snapshot has ended.
 */
static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(!(*sp & 0x1));
}

static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WRITE_ONCE(*sp, *sp + 1);
	WARN_ON_ONCE(*sp & 0x1);
}

static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	unsigned long s = (READ_ONCE(*sp) + 3) & ~0x1UL;
	smp_mb();
	return s;
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return (long)(READ_ONCE(*sp) - s) >= 0;
}

/* Wrap-safe comparisons of grace-period numbers. */
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (a) - (b))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (a) - (b))

#ifdef __cplusplus
extern "C" {
#endif
void kfree(const void *objp);
#ifdef __cplusplus
}
#endif

/* Invokes one callback; true when it was a kfree_rcu() object. */
static inline bool __rcu_reclaim(const char *rn, struct callback_head *head)
{
	unsigned long offset = (unsigned long)head->func;
	(void)rn;
	if (__is_kfree_rcu_offset(offset)) {
		kfree((char *)head - offset);
		return true;
	}
	head->func(head);
	return false;
}

#include <varno/trace_events_rcu.h>
