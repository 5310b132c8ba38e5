/*
 * The task-policy system call and the user node masks all policy calls
 * share: a user mask is an array of 64-bit words holding maxnode - 1
 * significant bits, of which this kernel keeps the first 64 (nodes 0-63).
 */
#include "mempolicy_internal.h"
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/mm_calls.h>
#include <varno/vmstat.h>
#include <asm/current.h>

/* A user mask longer than a page is refused outright. */
static constexpr unsigned long MAX_USER_MASK_BITS = PAGE_SIZE * BITS_PER_BYTE;

extern "C" int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode)
{
	unsigned long k;
	unsigned long t;
	unsigned long nlongs;
	unsigned long endmask;

	--maxnode;
	nodes_clear(*nodes);
	if (maxnode == 0 || !nmask)
		return 0;
	if (maxnode > MAX_USER_MASK_BITS)
		return -EINVAL;

	nlongs = BITS_TO_LONGS(maxnode);
	if ((maxnode % BITS_PER_LONG) == 0)
		endmask = ~0UL;
	else
		endmask = (1UL << (maxnode % BITS_PER_LONG)) - 1;

	/* Words beyond the first may only be zero: nodes above 63 cannot be named. */
	if (nlongs > BITS_TO_LONGS(MAX_NUMNODES)) {
		for (k = BITS_TO_LONGS(MAX_NUMNODES); k < nlongs; k++) {
			if (get_user(t, nmask + k))
				return -EFAULT;
			if (k == nlongs - 1) {
				if (t & endmask)
					return -EINVAL;
			} else if (t) {
				return -EINVAL;
			}
		}
		nlongs = BITS_TO_LONGS(MAX_NUMNODES);
		endmask = ~0UL;
	}

	if (copy_from_user(nodes->bits, nmask, nlongs * sizeof(unsigned long)))
		return -EFAULT;
	nodes->bits[nlongs - 1] &= endmask;
	return 0;
}

extern "C" int copy_nodes_to_user(unsigned long __user *mask, unsigned long maxnode, nodemask_t *nodes)
{
	const unsigned long nbytes = BITS_TO_LONGS(MAX_NUMNODES) * sizeof(long);
	/*
	 * Whole words of maxnode - 1 bits, counted without rounding the bits
	 * up first: near the top of the range that rounding wraps to 0, and a
	 * mask far longer than a page would be taken as one of no bytes.
	 */
	const unsigned long bits = maxnode - 1;
	const unsigned long words = bits / BITS_PER_LONG + (bits % BITS_PER_LONG != 0);

	if (words > PAGE_SIZE / sizeof(long))
		return -EINVAL;
	unsigned long copy = words * sizeof(long);
	if (copy > nbytes) {
		if (clear_user((char __user *)mask + nbytes, copy - nbytes))
			return -EFAULT;
		copy = nbytes;
	}
	return copy_to_user(mask, nodes->bits, copy) ? -EFAULT : 0;
}

extern "C" long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes)
{
	struct nodemask_scratch scratch;

	struct mempolicy *new_pol = mpol_new(mode, flags, nodes);
	if (IS_ERR(new_pol))
		return PTR_ERR(new_pol);

	task_lock(current);
	const int ret = mpol_set_nodemask(new_pol, nodes, &scratch);
	if (ret) {
		task_unlock(current);
		mpol_put(new_pol);
		return ret;
	}
	struct mempolicy *old = current->mempolicy;
	current->mempolicy = new_pol;
	if (new_pol && new_pol->mode == MPOL_INTERLEAVE && !nodes_empty(new_pol->v.nodes))
		current->il_next = (short)first_node(new_pol->v.nodes);
	task_unlock(current);
	/* The old policy may be freed only outside the lock that readers of it take. */
	mpol_put(old);
	return 0;
}

/* Splits the mode argument into the mode and its flags; -EINVAL for a bad combination. */
extern "C" int mpol_split_mode(int *mode, unsigned short *mode_flags)
{
	*mode_flags = (unsigned short)(*mode & MPOL_MODE_FLAGS);
	*mode &= ~MPOL_MODE_FLAGS;
	if ((unsigned int)*mode >= MPOL_MAX)
		return -EINVAL;
	if ((*mode_flags & MPOL_F_STATIC_NODES) && (*mode_flags & MPOL_F_RELATIVE_NODES))
		return -EINVAL;
	return 0;
}

SYSCALL_DEFINE3(set_mempolicy, int, mode, const unsigned long __user *, nmask, unsigned long, maxnode)
{
	unsigned short flags;
	nodemask_t nodes;

	int err = mpol_split_mode(&mode, &flags);
	if (err)
		return err;
	err = get_nodes(&nodes, nmask, maxnode);
	if (err)
		return err;
	return do_set_mempolicy((unsigned short)mode, flags, &nodes);
}

/*
 * The 32-bit mask (32-bit words) goes to the native call through a scratch
 * area of the compatibility user stack, in native words.
 */
extern "C" unsigned long __user *compat_nodes_to_native(const u32 __user *nmask, unsigned long maxnode, long *err)
{
	const unsigned long nr_bits = min_t(unsigned long, maxnode - 1, MAX_NUMNODES);
	const unsigned long alloc_size = BITS_TO_LONGS(nr_bits) * sizeof(long);
	nodemask_t bm;

	*err = 0;
	if (!nmask)
		return nullptr;
	auto *nm = static_cast<unsigned long __user *>(compat_alloc_user_space(alloc_size));
	*err = compat_get_bitmap(nodes_addr(bm), nmask, nr_bits);
	if (!*err && copy_to_user(nm, nodes_addr(bm), alloc_size))
		*err = -EFAULT;
	if (*err)
		*err = -EFAULT;
	return nm;
}

COMPAT_SYSCALL_DEFINE3(set_mempolicy, int, mode, u32 __user *, nmask, u32, maxnode)
{
	long err;
	const unsigned long nr_bits = min_t(unsigned long, (unsigned long)maxnode - 1, MAX_NUMNODES);
	unsigned long __user *nm = compat_nodes_to_native(nmask, maxnode, &err);

	if (err)
		return err;
	return sys_set_mempolicy(mode, nm, nr_bits + 1);
}

extern "C" void get_policy_nodemask(struct mempolicy *p, nodemask_t *nodes)
{
	nodes_clear(*nodes);
	if (p == &default_policy)
		return;

	switch (p->mode) {
	case MPOL_BIND:
	case MPOL_INTERLEAVE:
		*nodes = p->v.nodes;
		break;
	case MPOL_PREFERRED:
		if (!(p->flags & MPOL_F_LOCAL))
			node_set(p->v.preferred_node, *nodes);
		/* else: the empty set stands for local allocation */
		break;
	default:
		BUG();
	}
}

extern "C" unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	/*
	 * No access at all, with the accessed bit set so that the entry is
	 * still present to the fault handler: the next touch is a hinting
	 * fault, and the kept bits give the old access back.
	 */
	const unsigned long nr_updated = change_protection(vma, addr, end, PAGE_NONE, 0, 1);

	if (nr_updated)
		count_vm_events(NUMA_PTE_UPDATES, nr_updated);
	return nr_updated;
}
