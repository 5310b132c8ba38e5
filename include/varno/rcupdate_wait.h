/*
 * Waiting for RCU grace periods, and the policy that decides whether a wait
 * is expedited or normal (kernel/rcu/update.cpp).
 *
 * By default every wait is expedited while the system boots (the boot holds
 * one reference on rcu_expedited_nesting until rcu_end_inkernel_boot()) and
 * normal afterwards: rcu_normal_after_boot then sets rcu_normal, which turns
 * even explicit expedited requests into normal waits.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/rcupdate.h>

typedef void (*call_rcu_func_t)(struct callback_head *head, void (*func)(struct callback_head *head));

/* An on-stack waiter: its callback completes it. */
struct rcu_synchronize {
	struct callback_head head;
	struct completion completion;
};

#ifdef __cplusplus
extern "C" {
#endif
extern int rcu_expedited;
extern int rcu_normal;
extern int rcu_normal_after_boot;
extern atomic_t rcu_expedited_nesting;

/* Stall warnings (kernel/rcu/tree_stall.cpp). */
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int sysctl_panic_on_rcu_stall;
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);

bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);

void wakeme_after_rcu(struct callback_head *head);
/*
 * Queue one waiter with each of the n queueing functions, then wait for each
 * in order. With checktiny, entries equal to call_rcu are skipped.
 */
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);

/* Self-test and torture entry points; they do nothing in this system. */
void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);
void do_trace_rcu_torture_read(const char *rcutorturename, struct callback_head *rhp,
			       unsigned long secs, unsigned long c_old, unsigned long c);
#ifdef __cplusplus
}
#endif

/* Wait for a grace period of every listed flavour, e.g. wait_rcu_gp(call_rcu_sched, call_rcu). */
#define _wait_rcu_gp(checktiny, ...)                                            \
	do {                                                                    \
		call_rcu_func_t __crcu_array[] = { __VA_ARGS__ };               \
		struct rcu_synchronize __rs_array[sizeof(__crcu_array) / sizeof(__crcu_array[0])]; \
		__wait_rcu_gp(checktiny, (int)(sizeof(__crcu_array) / sizeof(__crcu_array[0])), \
			      __crcu_array, __rs_array);                        \
	} while (0)
#define wait_rcu_gp(...) _wait_rcu_gp(false, __VA_ARGS__)
