/*
 * Memory policies of tasks and areas: contextualising a new policy against
 * the task's cpuset, looking the applicable policy up, copying it for fork
 * and area splits, rebinding it when the cpuset changes, the per-inode
 * shared policies of tmpfs and hugetlbfs, and the boot-time set-up.
 *
 * A task's policy is replaced only by the task itself or under its
 * task_lock; an area's policy under mmap_sem held for writing.
 */
#include "mempolicy_internal.h"
#include "mempolicy_standin.h"
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm_space.h>
#include <varno/mmzone.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/thread_info.h>
#include <varno/topology.h>
#include <varno/lockdep.h>
#include <asm/current.h>
#include <asm/uaccess.h>

/* The highest zone type policies restrict; the zone-list builder raises it. */
enum zone_type policy_zone = ZONE_DMA;

/*
 * Per-node defaults for tasks without a policy: allocate on the CPU's node,
 * and let NUMA balancing move pages towards the node that uses them.
 */
struct mempolicy preferred_node_policy[MAX_NUMNODES];

int numabalancing_override;

extern "C" struct mempolicy *get_task_policy(struct task_struct *p)
{
	return task_policy_of(p);
}

/* ------------------------------------------------------- contextualising */

static int mpol_new_interleave(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (nodes_empty(*nodes))
		return -EINVAL;
	pol->v.nodes = *nodes;
	return 0;
}

static int mpol_new_preferred(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (!nodes)
		pol->flags |= MPOL_F_LOCAL;
	else if (nodes_empty(*nodes))
		return -EINVAL;
	else
		pol->v.preferred_node = (short)first_node(*nodes);
	return 0;
}

static int mpol_new_bind(struct mempolicy *pol, const nodemask_t *nodes)
{
	if (nodes_empty(*nodes))
		return -EINVAL;
	pol->v.nodes = *nodes;
	return 0;
}

static void mpol_rebind_default(struct mempolicy *, const nodemask_t *, enum mpol_rebind_step) {}
static void mpol_rebind_nodemask(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step);
static void mpol_rebind_preferred(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step);

struct mempolicy_operations {
	int (*create)(struct mempolicy *pol, const nodemask_t *nodes);
	void (*rebind)(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step);
};

static constinit const struct mempolicy_operations mpol_ops[MPOL_MAX] = {
	[MPOL_DEFAULT] = { .create = nullptr, .rebind = mpol_rebind_default },
	[MPOL_PREFERRED] = { .create = mpol_new_preferred, .rebind = mpol_rebind_preferred },
	[MPOL_BIND] = { .create = mpol_new_bind, .rebind = mpol_rebind_nodemask },
	[MPOL_INTERLEAVE] = { .create = mpol_new_interleave, .rebind = mpol_rebind_nodemask },
	[MPOL_LOCAL] = { .create = nullptr, .rebind = nullptr },
};

/*
 * Turns the user's set into the effective one against the current task's
 * allowed nodes and installs it; called with the current task locked.
 */
extern "C" int mpol_set_nodemask(struct mempolicy *pol, const nodemask_t *nodes, struct nodemask_scratch *nsc)
{
	lockdep_assert_held(&current->alloc_lock);
	if (!pol)
		return 0;
	nodes_and(nsc->mask1, current->mems_allowed, policy_memory_nodes());

	BUG_ON(!nodes);
	if (pol->mode == MPOL_PREFERRED && nodes_empty(*nodes))
		return mpol_ops[pol->mode].create(pol, nullptr);

	if (pol->flags & MPOL_F_RELATIVE_NODES)
		mpol_relative_nodemask(&nsc->mask2, nodes, &nsc->mask1);
	else
		nodes_and(nsc->mask2, *nodes, nsc->mask1);

	if (mpol_store_user_nodemask(pol))
		pol->w.user_nodemask = *nodes;
	else
		pol->w.cpuset_mems_allowed = current->mems_allowed;

	return mpol_ops[pol->mode].create(pol, &nsc->mask2);
}

/* ------------------------------------------------------------- rebinding */

static void mpol_rebind_nodemask(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step step)
{
	nodemask_t tmp;

	if (pol->flags & MPOL_F_STATIC_NODES) {
		nodes_and(tmp, pol->w.user_nodemask, *nodes);
	} else if (pol->flags & MPOL_F_RELATIVE_NODES) {
		mpol_relative_nodemask(&tmp, &pol->w.user_nodemask, nodes);
	} else {
		if (step == MPOL_REBIND_ONCE || step == MPOL_REBIND_STEP1) {
			nodes_remap(tmp, pol->v.nodes, pol->w.cpuset_mems_allowed, *nodes);
			/* Step 1 caches its result for step 2 to narrow to. */
			pol->w.cpuset_mems_allowed = step ? tmp : *nodes;
		} else if (step == MPOL_REBIND_STEP2) {
			tmp = pol->w.cpuset_mems_allowed;
			pol->w.cpuset_mems_allowed = *nodes;
		} else {
			BUG();
		}
	}

	if (nodes_empty(tmp))
		tmp = *nodes;

	if (step == MPOL_REBIND_STEP1)
		nodes_or(pol->v.nodes, pol->v.nodes, tmp);
	else
		pol->v.nodes = tmp;

	if (!node_isset(current->il_next, tmp)) {
		int next = next_node_in(current->il_next, tmp);

		if (next >= MAX_NUMNODES)
			next = numa_node_id();
		current->il_next = (short)next;
	}
}

static void mpol_rebind_preferred(struct mempolicy *pol, const nodemask_t *nodes, enum mpol_rebind_step)
{
	nodemask_t tmp;

	if (pol->flags & MPOL_F_STATIC_NODES) {
		const int node = first_node(pol->w.user_nodemask);

		if (node < MAX_NUMNODES && node_isset(node, *nodes)) {
			pol->v.preferred_node = (short)node;
			pol->flags &= (unsigned short)~MPOL_F_LOCAL;
		} else {
			pol->flags |= MPOL_F_LOCAL;
		}
	} else if (pol->flags & MPOL_F_RELATIVE_NODES) {
		mpol_relative_nodemask(&tmp, &pol->w.user_nodemask, nodes);
		pol->v.preferred_node = (short)first_node(tmp);
	} else if (!(pol->flags & MPOL_F_LOCAL)) {
		pol->v.preferred_node = (short)node_remap(pol->v.preferred_node, pol->w.cpuset_mems_allowed, *nodes);
		pol->w.cpuset_mems_allowed = *nodes;
	}
}

/*
 * Rebinding in two steps lets an allocation that races with the change see
 * the union of the old and new nodes, never an empty set.
 */
extern "C" void mpol_rebind_policy(struct mempolicy *pol, const nodemask_t *newmask, enum mpol_rebind_step step)
{
	if (!pol)
		return;
	if (!mpol_store_user_nodemask(pol) && step == MPOL_REBIND_ONCE &&
	    nodes_equal(pol->w.cpuset_mems_allowed, *newmask))
		return;

	if (step == MPOL_REBIND_STEP1 && (pol->flags & MPOL_F_REBINDING))
		return;
	if (step == MPOL_REBIND_STEP2 && !(pol->flags & MPOL_F_REBINDING))
		BUG();
	if (step == MPOL_REBIND_STEP1)
		pol->flags |= MPOL_F_REBINDING;
	else if (step == MPOL_REBIND_STEP2)
		pol->flags &= (unsigned short)~MPOL_F_REBINDING;
	else if (step >= MPOL_REBIND_NSTEP)
		BUG();

	mpol_ops[pol->mode].rebind(pol, newmask, step);
}

/* Called by the cpuset code with the task locked. */
extern "C" void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *new_nodes, enum mpol_rebind_step step)
{
	lockdep_assert_held(&tsk->alloc_lock);
	mpol_rebind_policy(tsk->mempolicy, new_nodes, step);
}

extern "C" void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *new_nodes)
{
	RwSemWriteGuard guard(mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		mpol_rebind_policy(vma->vm_policy, new_nodes, MPOL_REBIND_ONCE);
}

/* ------------------------------------------------------- copy and lookup */

extern "C" struct mempolicy *__mpol_dup(struct mempolicy *old)
{
	auto *new_pol = static_cast<struct mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
	if (!new_pol)
		return static_cast<struct mempolicy *>(ERR_PTR(-ENOMEM));

	/* The task's own policy may be rebound under its lock meanwhile. */
	if (old == current->mempolicy) {
		task_lock(current);
		*new_pol = *old;
		task_unlock(current);
	} else {
		*new_pol = *old;
	}

	if (current_cpuset_is_being_rebound()) {
		nodemask_t mems = cpuset_mems_allowed(current);

		if (new_pol->flags & MPOL_F_REBINDING)
			mpol_rebind_policy(new_pol, &mems, MPOL_REBIND_STEP2);
		else
			mpol_rebind_policy(new_pol, &mems, MPOL_REBIND_ONCE);
	}
	atomic_set(&new_pol->refcnt, 1);
	return new_pol;
}

extern "C" int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst)
{
	struct mempolicy *pol = mpol_dup(vma_policy(src));

	if (IS_ERR(pol))
		return (int)PTR_ERR(pol);
	dst->vm_policy = pol;
	return 0;
}

extern "C" void mpol_put_task_policy(struct task_struct *task)
{
	/* task_lock(), at every exit: its uncontended turns in line. */
	rt_spin_lock_inline(&task->alloc_lock);
	struct mempolicy *pol = task->mempolicy;
	task->mempolicy = nullptr;
	rt_spin_unlock_inline(&task->alloc_lock);
	mpol_put(pol);
}

extern "C" struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol = nullptr;

	if (!vma)
		return nullptr;
	if (vma->vm_ops && vma->vm_ops->get_policy) {
		pol = vma->vm_ops->get_policy(vma, addr);
	} else if (vma->vm_policy) {
		pol = vma->vm_policy;
		/* A shared policy installed here directly keeps the lookup's reference rule. */
		if (mpol_needs_cond_ref(pol))
			mpol_get(pol);
	}
	return pol;
}

extern "C" struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct mempolicy *pol = __get_vma_policy(vma, addr);

	if (!pol)
		pol = get_task_policy(current);
	return pol;
}

extern "C" void numa_default_policy(void)
{
	do_set_mempolicy(MPOL_DEFAULT, 0, nullptr);
}

/* ------------------------------------------------------- shared policies */

static struct sp_node *sp_lookup(struct shared_policy *sp, unsigned long start, unsigned long end)
{
	struct rb_node *n = sp->root.rb_node;

	while (n) {
		struct sp_node *p = rb_entry(n, struct sp_node, nd);

		if (start >= p->end)
			n = n->rb_right;
		else if (end <= p->start)
			n = n->rb_left;
		else
			break;
	}
	if (!n)
		return nullptr;
	/* Step back to the lowest range that still overlaps. */
	for (;;) {
		struct rb_node *prev = rb_prev(n);

		if (!prev)
			break;
		struct sp_node *w = rb_entry(prev, struct sp_node, nd);
		if (w->end <= start)
			break;
		n = prev;
	}
	return rb_entry(n, struct sp_node, nd);
}

static void sp_insert(struct shared_policy *sp, struct sp_node *new_node)
{
	struct rb_node **p = &sp->root.rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		parent = *p;
		struct sp_node *nd = rb_entry(parent, struct sp_node, nd);
		if (new_node->start < nd->start)
			p = &(*p)->rb_left;
		else if (new_node->end > nd->end)
			p = &(*p)->rb_right;
		else
			BUG();
	}
	rb_link_node(&new_node->nd, parent, p);
	rb_insert_color(&new_node->nd, &sp->root);
	pr_debug("mempolicy: inserting %lx-%lx: %d\n", new_node->start, new_node->end,
		 new_node->policy ? new_node->policy->mode : 0);
}

static void sp_free(struct sp_node *n)
{
	mpol_put(n->policy);
	kmem_cache_free(sn_cache, n);
}

static void sp_delete(struct shared_policy *sp, struct sp_node *n)
{
	pr_debug("mempolicy: deleting %lx-l%lx\n", n->start, n->end);
	rb_erase(&n->nd, &sp->root);
	sp_free(n);
}

static void sp_node_init(struct sp_node *node, unsigned long start, unsigned long end, struct mempolicy *pol)
{
	node->start = start;
	node->end = end;
	node->policy = pol;
}

static struct sp_node *sp_alloc(unsigned long start, unsigned long end, struct mempolicy *pol)
{
	auto *n = static_cast<struct sp_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
	if (!n)
		return nullptr;
	struct mempolicy *newpol = mpol_dup(pol);
	if (IS_ERR(newpol)) {
		kmem_cache_free(sn_cache, n);
		return nullptr;
	}
	newpol->flags |= MPOL_F_SHARED;
	sp_node_init(n, start, end, newpol);
	return n;
}

/* Replaces [start, end) of the tree with new_node (NULL: the default policy). */
static int shared_policy_replace(struct shared_policy *sp, unsigned long start, unsigned long end,
				 struct sp_node *new_node)
{
	struct sp_node *n_new = nullptr;
	struct mempolicy *mpol_new_spare = nullptr;
	int ret = 0;

restart:
	write_lock(&sp->lock);
	for (struct sp_node *n = sp_lookup(sp, start, end); n && n->start < end;) {
		struct rb_node *next = rb_next(&n->nd);

		if (n->start >= start) {
			if (n->end <= end)
				sp_delete(sp, n);
			else
				n->start = end;
		} else {
			if (n->end > end) {
				/* The old range straddles the new one: its tail becomes a range of its own. */
				if (!n_new)
					goto alloc_new;
				*mpol_new_spare = *n->policy;
				atomic_set(&mpol_new_spare->refcnt, 1);
				sp_node_init(n_new, end, n->end, mpol_new_spare);
				n->end = start;
				sp_insert(sp, n_new);
				n_new = nullptr;
				mpol_new_spare = nullptr;
				break;
			}
			n->end = start;
		}
		if (!next)
			break;
		n = rb_entry(next, struct sp_node, nd);
	}
	if (new_node)
		sp_insert(sp, new_node);
	write_unlock(&sp->lock);
	ret = 0;

err_out:
	if (mpol_new_spare)
		mpol_put(mpol_new_spare);
	if (n_new)
		kmem_cache_free(sn_cache, n_new);
	return ret;

alloc_new:
	/* Nothing is allocated under the lock: drop it, allocate, and start over. */
	write_unlock(&sp->lock);
	ret = -ENOMEM;
	n_new = static_cast<struct sp_node *>(kmem_cache_alloc(sn_cache, GFP_KERNEL));
	if (!n_new)
		goto err_out;
	mpol_new_spare = static_cast<struct mempolicy *>(kmem_cache_alloc(policy_cache, GFP_KERNEL));
	if (!mpol_new_spare)
		goto err_out;
	/*
	 * The spare is dropped unused when the range no longer straddles on
	 * the restart (another update came in while the lock was dropped):
	 * its count must be the one reference that drop releases.
	 */
	atomic_set(&mpol_new_spare->refcnt, 1);
	goto restart;
}

/* The end of the current task's user address space, for a policy over a whole file. */
static unsigned long current_task_size(void)
{
	if (test_thread_flag(TIF_ADDR32))
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	return TASK_SIZE_MAX;
}

extern "C" void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol)
{
	sp->root = RB_ROOT;
	rwlock_init(&sp->lock);
	if (!mpol)
		return;

	/* Contextualise the mount's policy against this task's cpuset. */
	struct mempolicy *new_pol = mpol_new(mpol->mode, mpol->flags, &mpol->w.user_nodemask);
	if (!IS_ERR(new_pol)) {
		struct nodemask_scratch scratch;

		task_lock(current);
		const int ret = mpol_set_nodemask(new_pol, &mpol->w.user_nodemask, &scratch);
		task_unlock(current);
		if (!ret) {
			/* A pseudo area over the whole file. */
			struct vm_area_struct pvma;

			memset(&pvma, 0, sizeof(pvma));
			pvma.vm_end = current_task_size();
			mpol_set_shared_policy(sp, &pvma, new_pol);
		}
		mpol_put(new_pol);
	}
	mpol_put(mpol);
}

extern "C" int mpol_set_shared_policy(struct shared_policy *info, struct vm_area_struct *vma, struct mempolicy *npol)
{
	struct sp_node *new_node = nullptr;
	const unsigned long sz = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;

	pr_debug("mempolicy: set_shared_policy %lx sz %lu %d %d %lx\n", vma->vm_pgoff, sz,
		 npol ? npol->mode : -1, npol ? npol->flags : -1,
		 npol ? npol->v.nodes.bits[0] : (unsigned long)-1);

	if (npol) {
		new_node = sp_alloc(vma->vm_pgoff, vma->vm_pgoff + sz, npol);
		if (!new_node)
			return -ENOMEM;
	}
	const int err = shared_policy_replace(info, vma->vm_pgoff, vma->vm_pgoff + sz, new_node);
	if (err && new_node)
		sp_free(new_node);
	return err;
}

extern "C" struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, unsigned long idx)
{
	struct mempolicy *pol = nullptr;

	if (!sp->root.rb_node)
		return nullptr;
	read_lock(&sp->lock);
	struct sp_node *sn = sp_lookup(sp, idx, idx + 1);
	if (sn) {
		mpol_get(sn->policy);
		pol = sn->policy;
	}
	read_unlock(&sp->lock);
	return pol;
}

extern "C" void mpol_free_shared_policy(struct shared_policy *p)
{
	if (!p->root.rb_node)
		return;
	write_lock(&p->lock);
	struct rb_node *next = rb_first(&p->root);
	while (next) {
		struct sp_node *n = rb_entry(next, struct sp_node, nd);
		next = rb_next(&n->nd);
		sp_delete(p, n);
	}
	write_unlock(&p->lock);
}

/* ---------------------------------------------------------------- boot */

static void check_numabalancing_enable(void)
{
	if (numabalancing_override) {
		set_numabalancing_state(numabalancing_override == 1);
		return;
	}
	if (num_online_nodes() > 1) {
		pr_info("mempolicy: %s automatic NUMA balancing. Configure with numa_balancing= or the "
			"kernel.numa_balancing sysctl\n", "Disabling");
		set_numabalancing_state(false);
	}
}

static int __init setup_numabalancing(char *str)
{
	int ret = 0;

	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		numabalancing_override = 1;
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		numabalancing_override = -1;
		ret = 1;
	}
out:
	if (!ret)
		pr_warn("mempolicy: Unable to parse numa_balancing=\n");
	return ret;
}
__setup("numa_balancing=", setup_numabalancing);

extern "C" void __init numa_policy_init(void)
{
	nodemask_t interleave_nodes;
	unsigned long largest = 0;
	int nid, prefer = 0;

	policy_cache = kmem_cache_create("numa_policy", sizeof(struct mempolicy), 0, SLAB_PANIC, nullptr);
	sn_cache = kmem_cache_create("shared_policy_node", sizeof(struct sp_node), 0, SLAB_PANIC, nullptr);

	for_each_node(nid) {
		preferred_node_policy[nid] = (struct mempolicy){
			.refcnt = ATOMIC_INIT(1),
			.mode = MPOL_PREFERRED,
			.flags = MPOL_F_MOF | MPOL_F_MORON,
			.v = { .preferred_node = (short)nid },
			.w = {},
		};
	}

	/* Spread boot-time allocations over the nodes that have a useful amount of memory. */
	nodes_clear(interleave_nodes);
	for_each_node_state(nid, N_MEMORY) {
		const unsigned long total_pages = NODE_DATA(nid)->node_present_pages;

		if (largest < total_pages) {
			largest = total_pages;
			prefer = nid;
		}
		if ((total_pages << PAGE_SHIFT) >= (16UL << 20))
			node_set(nid, interleave_nodes);
	}
	if (unlikely(nodes_empty(interleave_nodes)))
		node_set(prefer, interleave_nodes);

	if (do_set_mempolicy(MPOL_INTERLEAVE, 0, &interleave_nodes))
		pr_err("mempolicy: %s: interleaving failed\n", __func__);

	check_numabalancing_enable();
}
