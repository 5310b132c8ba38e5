/*
 * Page allocation by memory policy: the applicable policy becomes a zone
 * list and an optional node set for the page allocator. The common path
 * takes no lock and no reference on the task's policy.
 */
#include "mempolicy_internal.h"
#include "mempolicy_standin.h"
#include "page_alloc_internal.h"
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mmzone.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/export.h>
#include <asm/current.h>

/* The set's first node after node, wrapping round to its first one (MAX_NUMNODES: empty set). */
static inline int next_node_in_set(int node, const nodemask_t *set)
{
	static_assert(MAX_NUMNODES == 64 && sizeof(set->bits) == sizeof(unsigned long));
	const unsigned long all = set->bits[0];
	/*
	 * The nodes above node (a node number, 0 to 63): none above the last,
	 * whose shift gives 0, and 0 minus 1 is all bits. The shift count's
	 * mask is the one the processor applies anyway.
	 */
	const unsigned long after = all & ~((2UL << ((unsigned int)node & 63)) - 1);

	if (after)
		return __builtin_ctzl(after);
	return all ? __builtin_ctzl(all) : MAX_NUMNODES;
}

/* The next node of the task's interleave; il_next moves on to the one after it. */
extern "C" unsigned int interleave_nodes(struct mempolicy *policy)
{
	struct task_struct *me = current;
	const unsigned int nid = (unsigned int)me->il_next;
	const int next = next_node_in_set((int)nid, &policy->v.nodes);

	if (next < MAX_NUMNODES)
		me->il_next = (short)next;
	return nid;
}

/* The (n mod k)-th node of the policy's k nodes: a fixed file offset always lands on one node. */
extern "C" unsigned int offset_il_node(struct mempolicy *pol, unsigned long n)
{
	const unsigned int nnodes = (unsigned int)nodes_weight(pol->v.nodes);

	if (!nnodes)
		return (unsigned int)numa_node_id();
	const unsigned int target = (unsigned int)n % nnodes;
	int nid = first_node(pol->v.nodes);
	for (unsigned int c = 0; c < target; c++)
		nid = next_node(nid, pol->v.nodes);
	return (unsigned int)nid;
}

static unsigned int interleave_nid(struct mempolicy *pol, struct vm_area_struct *vma, unsigned long addr, int shift)
{
	if (vma) {
		BUG_ON(shift < PAGE_SHIFT);
		/* By offset in the backing, so two mappings of one file agree. */
		unsigned long off = vma->vm_pgoff >> (shift - PAGE_SHIFT);
		off += (addr - vma->vm_start) >> shift;
		return offset_il_node(pol, off);
	}
	return interleave_nodes(pol);
}

/* An interleaved page: the allocator counts the hit when it comes from the node's first zone. */
static __always_inline struct page *alloc_page_interleave(gfp_t gfp, unsigned int order, unsigned int nid)
{
	return __alloc_pages_interleave(gfp, order, node_zonelist((int)nid, gfp));
}

/* The cpuset's memory sequence, read only while cpusets are in use (the call decides the same). */
static __always_inline unsigned int mems_allowed_cookie(void)
{
	return READ_ONCE(cpusets_in_use) ? read_mems_allowed_begin() : 0;
}

/* A bind policy restricts only allocations from policy_zone and up. */
static bool apply_policy_zone(struct mempolicy *policy, enum zone_type zone)
{
	enum zone_type dynamic_policy_zone = policy_zone;

	BUG_ON(dynamic_policy_zone == ZONE_MOVABLE);
	/* Nodes with movable memory only: then movable allocations are the ones bound. */
	if (!nodes_intersects(policy->v.nodes, node_states[N_HIGH_MEMORY]))
		dynamic_policy_zone = ZONE_MOVABLE;
	return zone >= dynamic_policy_zone;
}

/* policy_nodemask() and policy_zonelist(), inline in the allocations here. */
static __always_inline nodemask_t *policy_nodemask_of(gfp_t gfp, struct mempolicy *policy)
{
	if (unlikely(policy->mode == MPOL_BIND) && apply_policy_zone(policy, (enum zone_type)gfp_zone(gfp)) &&
	    cpuset_nodemask_valid_mems_allowed(&policy->v.nodes))
		return &policy->v.nodes;
	return nullptr;
}

static __always_inline struct zonelist *policy_zonelist_of(gfp_t gfp, struct mempolicy *policy, int nd)
{
	switch (policy->mode) {
	case MPOL_PREFERRED:
		if (!(policy->flags & MPOL_F_LOCAL))
			nd = policy->v.preferred_node;
		break;
	case MPOL_BIND:
		/* This node only, but it must be one of the policy's. */
		if (unlikely(gfp & __GFP_THISNODE) && unlikely(!node_isset(nd, policy->v.nodes)))
			nd = first_node(policy->v.nodes);
		break;
	default:
		BUG();
	}
	return node_zonelist(nd, gfp);
}

extern "C" nodemask_t *policy_nodemask(gfp_t gfp, struct mempolicy *policy)
{
	return policy_nodemask_of(gfp, policy);
}

extern "C" struct zonelist *policy_zonelist(gfp_t gfp, struct mempolicy *policy, int nd)
{
	return policy_zonelist_of(gfp, policy, nd);
}

/*
 * alloc_pages_current for a bind policy, and for every policy while cpusets
 * are in use: then an attempt that failed as the allowed nodes changed is
 * made again.
 */
static noinline struct page *alloc_pages_current_policy(gfp_t gfp, unsigned int order, struct mempolicy *pol)
{
	struct page *page;
	unsigned int cpuset_mems_cookie;

	do {
		cpuset_mems_cookie = mems_allowed_cookie();
		if (pol->mode == MPOL_INTERLEAVE)
			page = alloc_page_interleave(gfp, order, interleave_nodes(pol));
		else
			page = __alloc_pages_nodemask(gfp, order, policy_zonelist_of(gfp, pol, numa_node_id()),
						      policy_nodemask_of(gfp, pol));
	} while (unlikely(!page && read_mems_allowed_retry(cpuset_mems_cookie)));
	return page;
}

/*
 * Without cpusets there is nothing to retry (no change of the allowed nodes
 * can be what made the attempt fail). Then a preferred policy (the default;
 * no node mask) is a tail call with no call before it, and an interleave
 * needs no retry loop around it.
 */
static __always_inline struct page *alloc_pages_by_policy(gfp_t gfp, unsigned int order, struct mempolicy *pol)
{
	if (likely(!READ_ONCE(cpusets_in_use))) {
		if (likely(pol->mode == MPOL_PREFERRED)) {
			/* policy_zonelist_of's preferred case, the local node read only when it is the one. */
			const int nd = (pol->flags & MPOL_F_LOCAL) ? numa_node_id() : pol->v.preferred_node;

			return __alloc_pages_no_cpuset(gfp, order, node_zonelist(nd, gfp));
		}
		if (pol->mode == MPOL_INTERLEAVE)
			return alloc_page_interleave(gfp, order, interleave_nodes(pol));
	}
	return alloc_pages_current_policy(gfp, order, pol);
}

extern "C" struct page *alloc_pages_current(gfp_t gfp, unsigned int order)
{
	/*
	 * The task's own policy, or the default get_task_policy picks. The
	 * task's copy clears __GFP_THISNODE, already clear there, so that its
	 * zonelist is known to be the node's whole one without a test.
	 */
	if (likely(!(gfp & __GFP_THISNODE)) && likely(!in_interrupt()))
		return alloc_pages_by_policy(gfp & ~__GFP_THISNODE, order, task_policy_of(current));
	return alloc_pages_by_policy(gfp, order, &default_policy);
}

/* The same function under its general name. */
extern "C" struct page *alloc_pages(gfp_t gfp_mask, unsigned int order) __attribute__((alias("alloc_pages_current")));
EXPORT_SYMBOL(alloc_pages);

/* Everything but the common case of alloc_pages_vma, out of line so that the common case needs no frame. */
static noinline struct page *alloc_pages_vma_slow(gfp_t gfp, int order, struct vm_area_struct *vma,
						  unsigned long addr, int node)
{
	struct mempolicy *pol = get_vma_policy(vma, addr);
	struct page *page;
	unsigned int cpuset_mems_cookie;

	for (;;) {
		cpuset_mems_cookie = mems_allowed_cookie();
		if (pol->mode == MPOL_INTERLEAVE) {
			const unsigned int nid = interleave_nid(pol, vma, addr, PAGE_SHIFT + order);
			mpol_cond_put(pol);
			page = alloc_page_interleave(gfp, (unsigned int)order, nid);
		} else {
			nodemask_t *nmask = policy_nodemask_of(gfp, pol);
			struct zonelist *zl = policy_zonelist_of(gfp, pol, node);
			page = __alloc_pages_nodemask(gfp, (unsigned int)order, zl, nmask);
			mpol_cond_put(pol);
		}
		if (likely(page || !read_mems_allowed_retry(cpuset_mems_cookie)))
			return page;
		pol = get_vma_policy(vma, addr);
	}
}

extern "C" struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
					int node, bool)
{
	/*
	 * The common case is a tail call, with no call before it: no cpusets
	 * (so no retry: no change of the allowed nodes can be what made an
	 * attempt fail), and the area's own policy or the task's, a preferred
	 * one (the default) and not shared (a shared one holds a reference to
	 * drop once the allocation is done). A policy the area's operations
	 * give is looked up on the full path, which takes its reference.
	 */
	if (likely(!READ_ONCE(cpusets_in_use))) {
		struct mempolicy *pol = nullptr;

		/* An area is the usual case: tested in line, its operations' policy sent on. */
		if (likely(vma)) {
			if (unlikely(vma->vm_ops && vma->vm_ops->get_policy))
				return alloc_pages_vma_slow(gfp, order, vma, addr, node);
			pol = vma->vm_policy;
		}
		if (likely(!pol))
			pol = task_policy_of(current);
		/* pol is never null here: the shared flag is tested on it directly. */
		if (likely(pol->mode == MPOL_PREFERRED && !(pol->flags & MPOL_F_SHARED)))
			return __alloc_pages_no_cpuset(gfp, (unsigned int)order, policy_zonelist_of(gfp, pol, node));
	}
	return alloc_pages_vma_slow(gfp, order, vma, addr, node);
}

extern "C" struct zonelist *huge_zonelist(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags,
					  struct mempolicy **mpol, nodemask_t **nodemask)
{
	struct zonelist *zl;

	*mpol = get_vma_policy(vma, addr);
	*nodemask = nullptr;
	if (unlikely((*mpol)->mode == MPOL_INTERLEAVE)) {
		zl = node_zonelist((int)interleave_nid(*mpol, vma, addr, huge_page_shift(hstate_vma(vma))),
				   gfp_flags);
	} else {
		zl = policy_zonelist(gfp_flags, *mpol, numa_node_id());
		if ((*mpol)->mode == MPOL_BIND)
			*nodemask = &(*mpol)->v.nodes;
	}
	return zl;
}

extern "C" bool init_nodemask_of_mempolicy(nodemask_t *mask)
{
	if (!(mask && current->mempolicy))
		return false;

	task_lock(current);
	struct mempolicy *mempolicy = current->mempolicy;
	switch (mempolicy->mode) {
	case MPOL_PREFERRED: {
		const int nid = (mempolicy->flags & MPOL_F_LOCAL) ? numa_node_id() : mempolicy->v.preferred_node;
		*mask = nodemask_of_node(nid);
		break;
	}
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		*mask = mempolicy->v.nodes;
		break;
	default:
		BUG();
	}
	task_unlock(current);
	return true;
}

/* The first node of the node's fallback order, up to the normal zone, that the set allows. */
static int first_allowed_node(int node, nodemask_t *nodes)
{
	struct zoneref *z = first_zones_zonelist(node_zonelist(node, GFP_KERNEL), ZONE_NORMAL, nodes);

	return z->zone ? zone_to_nid(z->zone) : node;
}

extern "C" unsigned int mempolicy_slab_node(void)
{
	const int node = numa_mem_id();

	if (in_interrupt())
		return (unsigned int)node;
	struct mempolicy *policy = current->mempolicy;
	if (!policy || (policy->flags & MPOL_F_LOCAL))
		return (unsigned int)node;

	switch (policy->mode) {
	case MPOL_PREFERRED:
		return (unsigned int)policy->v.preferred_node;
	case MPOL_INTERLEAVE:
		return interleave_nodes(policy);
	case MPOL_BIND:
		return (unsigned int)first_allowed_node(node, &policy->v.nodes);
	default:
		BUG();
	}
}

extern "C" bool mempolicy_nodemask_intersects(struct task_struct *tsk, const nodemask_t *mask)
{
	bool ret = true;

	if (!mask)
		return ret;
	task_lock(tsk);
	struct mempolicy *mempolicy = tsk->mempolicy;
	if (mempolicy) {
		switch (mempolicy->mode) {
		case MPOL_PREFERRED:
			/* A preferred task may have memory anywhere. */
			break;
		case MPOL_BIND:
		case MPOL_INTERLEAVE:
			ret = nodes_intersects(mempolicy->v.nodes, *mask);
			break;
		default:
			BUG();
		}
	}
	task_unlock(tsk);
	return ret;
}

extern "C" bool vma_policy_mof(struct vm_area_struct *vma)
{
	struct mempolicy *pol;

	if (vma->vm_ops && vma->vm_ops->get_policy) {
		bool ret = false;

		pol = vma->vm_ops->get_policy(vma, vma->vm_start);
		if (pol && (pol->flags & MPOL_F_MOF))
			ret = true;
		mpol_cond_put(pol);
		return ret;
	}
	pol = vma->vm_policy;
	if (!pol)
		pol = get_task_policy(current);
	return pol->flags & MPOL_F_MOF;
}

/* The node a page under a NUMA-hinting fault should move to, or -1 to leave it. */
extern "C" int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	const int curnid = page_to_nid(page);
	const int thiscpu = raw_smp_processor_id();
	const int thisnid = cpu_to_node(thiscpu);
	int polnid = -1;
	int ret = -1;

	BUG_ON(!vma);
	struct mempolicy *pol = get_vma_policy(vma, addr);
	if (!(pol->flags & MPOL_F_MOF))
		goto out;

	switch (pol->mode) {
	case MPOL_INTERLEAVE:
		BUG_ON(addr >= vma->vm_end);
		BUG_ON(addr < vma->vm_start);
		polnid = (int)offset_il_node(pol, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT));
		break;
	case MPOL_PREFERRED:
		polnid = (pol->flags & MPOL_F_LOCAL) ? numa_node_id() : pol->v.preferred_node;
		break;
	case MPOL_BIND:
		if (node_isset(curnid, pol->v.nodes))
			goto out;
		polnid = first_allowed_node(thisnid, &pol->v.nodes);
		break;
	default:
		BUG();
	}

	/* Migrate on reference: towards the node that touches the page, if the scheduler agrees. */
	if (pol->flags & MPOL_F_MORON) {
		polnid = thisnid;
		if (!should_numa_migrate_memory(current, page, curnid, thiscpu))
			goto out;
	}
	if (curnid != polnid)
		ret = polnid;
out:
	mpol_cond_put(pol);
	return ret;
}
