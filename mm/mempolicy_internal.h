/*
 * Memory-policy internals shared by the policy files (objects and text
 * forms, task and area policies, allocation, system calls).
 */
#pragma once
#include <varno/mempolicy.h>
#include <varno/sched.h>
#include <varno/topology.h>

struct kmem_cache;

#ifdef __cplusplus
extern "C" {
#endif
/* "numa_policy": every policy object that is not a static one. */
extern struct kmem_cache *policy_cache;
/* "shared_policy_node": the ranges of shared policies. */
extern struct kmem_cache *sn_cache;
/* Boot choice of automatic NUMA balancing: 0 none, 1 enable, -1 disable. */
extern int numabalancing_override;
/* Per-node defaults for tasks without a policy. */
extern struct mempolicy preferred_node_policy[MAX_NUMNODES];

/* User node masks: maxnode - 1 significant bits in 64-bit words. */
int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode);
int copy_nodes_to_user(unsigned long __user *mask, unsigned long maxnode, nodemask_t *nodes);
/* The 32-bit mask copied to a native one in the compatibility scratch area. */
unsigned long __user *compat_nodes_to_native(const u32 __user *nmask, unsigned long maxnode, long *err);
/* Splits a system call's mode argument into mode and mode flags. */
int mpol_split_mode(int *mode, unsigned short *mode_flags);
/* The nodes get_mempolicy reports for a policy. */
void get_policy_nodemask(struct mempolicy *p, nodemask_t *nodes);
#ifdef __cplusplus
}
#endif

/* The nodes that have memory, which policies may name. */
#define policy_memory_nodes() (node_states[N_MEMORY])

/* The user's set with no flags; used where printing and rebinding start from. */
static inline bool mpol_store_user_nodemask(const struct mempolicy *pol)
{
	return (pol->flags & MPOL_MODE_FLAGS) != 0;
}

/* get_task_policy's choice, inline for the allocation paths. */
static __always_inline struct mempolicy *task_policy_of(struct task_struct *p)
{
	struct mempolicy *pol = p->mempolicy;

	if (pol)
		return pol;
	const int node = numa_node_id();
	if (node != NUMA_NO_NODE) {
		pol = &preferred_node_policy[node];
		if (pol->mode)
			return pol;
	}
	return &default_policy;
}
