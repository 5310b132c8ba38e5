/*
 * The policy calls that work on address ranges: mbind sets the policy of a
 * range (splitting and merging areas), get_mempolicy reads a task's or an
 * area's policy or the node of a page, migrate_pages moves a process's pages
 * between node sets.
 */
#include "mempolicy_internal.h"
#include "mempolicy_standin.h"
#include "memory_internal.h"
#include <varno/security.h>
#include <varno/gup.h>
#include <varno/hugetlb.h>
#include <varno/pagewalk.h>
#include <varno/migrate.h>
#include <varno/mm_inline.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <asm/current.h>

namespace {

/* Isolates page onto pagelist unless others map it too and only the caller's own pages may move. */
void migrate_page_add(struct page *page, struct list_head *pagelist, unsigned long flags)
{
	if (!(flags & MPOL_MF_MOVE_ALL) && page_mapcount(page) != 1)
		return;
	if (isolate_lru_page(page))
		return;
	list_add_tail(&page->lru, pagelist);
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
}

/* What the huge-page step of the queueing walk works with. */
struct queue_pages {
	struct list_head *pagelist;
	unsigned long flags;
	const nodemask_t *nmask;
};

/* Whether page is one to move: outside the nodes, or inside them with MPOL_MF_INVERT. */
bool queue_pages_node_check(struct page *page, const nodemask_t *nodes, unsigned long flags)
{
	return node_isset(page_to_nid(page), *nodes) != !!(flags & MPOL_MF_INVERT);
}

/*
 * One huge-page entry of a hugetlb area, under its table's lock: a mapped
 * huge page to move goes onto the list when all pages may move, or when only
 * the caller maps it.
 */
int queue_pages_hugetlb(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			struct mm_walk *walk)
{
	const struct queue_pages *qp = static_cast<const struct queue_pages *>(walk->private_);
	SpinLock guard(*huge_pte_lockptr(hstate_vma(walk->vma), walk->mm, pte));
	const pte_t entry = huge_ptep_get(pte);

	if (!pte_present(entry))
		return 0;
	struct page *page = pte_page(entry);
	if (!queue_pages_node_check(page, qp->nmask, qp->flags))
		return 0;
	/* A huge page counts its mappings as a whole, on the head's compound count. */
	if ((qp->flags & MPOL_MF_MOVE_ALL) || ((qp->flags & MPOL_MF_MOVE) && __page_mapcount(page) == 1))
		isolate_huge_page(page, qp->pagelist);
	return 0;
}

/*
 * The pages of [start, end) in vma outside nodes (inside with
 * MPOL_MF_INVERT) go onto pagelist; a hugetlb area's huge pages are found
 * by a walk of its huge-page entries.
 */
void queue_pages_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end, const nodemask_t *nodes,
		     unsigned long flags, struct list_head *pagelist)
{
	start = max(start, vma->vm_start);
	const unsigned long last = min(end, vma->vm_end);
	if (vma->vm_flags & VM_HUGETLB) {
		struct queue_pages qp = { pagelist, flags, nodes };
		struct mm_walk walk = {};
		walk.hugetlb_entry = queue_pages_hugetlb;
		walk.mm = vma->vm_mm;
		walk.private_ = &qp;
		(void)walk_page_range(start, last, &walk);
		return;
	}
	for (unsigned long addr = start; addr < last; addr += PAGE_SIZE) {
		struct page *page = follow_page(vma, addr, FOLL_GET | FOLL_DUMP);
		if (IS_ERR_OR_NULL(page))
			continue;
		if (queue_pages_node_check(page, nodes, flags) && !PageReserved(page) && !PageCompound(page))
			migrate_page_add(page, pagelist, flags);
		put_page(page);
	}
}

/*
 * The page-queueing walk: areas that take no policy pages are skipped, and
 * without MPOL_MF_DISCONTIG_OK a hole in [start, end) is -EFAULT. With a
 * move flag the pages of each area outside (or, with MPOL_MF_INVERT,
 * inside) nodes are isolated onto pagelist.
 */
int queue_pages_range(struct mm_struct *mm, unsigned long start, unsigned long end, const nodemask_t *nodes,
		      unsigned long flags, struct list_head *pagelist)
{
	struct vm_area_struct *prev = nullptr;

	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = vma->vm_next) {
		/*
		 * Holes are judged on every area, those skipped below included: an
		 * area whose pages cannot follow a policy still maps its range.
		 */
		if (!(flags & MPOL_MF_DISCONTIG_OK)) {
			/* A hole at the head, or between this area and the one before. */
			if (vma->vm_start > (prev ? prev->vm_end : start))
				return -EFAULT;
			/*
			 * The last area of the range ends short of its end: a hole
			 * at the tail, whether or not more areas follow beyond it.
			 */
			if ((!vma->vm_next || vma->vm_next->vm_start >= end) && vma->vm_end < end)
				return -EFAULT;
		}
		prev = vma;
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		/* Pages of a file that must stay below the policy zone cannot follow a policy. */
		if (vma->vm_file && gfp_zone(mapping_gfp_mask(vma->vm_file->f_mapping)) < policy_zone)
			continue;
		if (flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL))
			queue_pages_vma(vma, start, end, nodes, flags, pagelist);
	}
	/* Nothing at all in the range is a hole too. */
	if (!prev && !(flags & MPOL_MF_DISCONTIG_OK))
		return -EFAULT;
	return 0;
}

/* Target of mbind's moves: a page placed by the policy of the area that maps the old one. */
struct page *new_page_by_policy(struct page *page, unsigned long start, int **result)
{
	struct vm_area_struct *vma = find_vma(current->mm, start);
	unsigned long address = -EFAULT;

	while (vma) {
		address = page_address_in_vma(page, vma);
		if (address != (unsigned long)-EFAULT)
			break;
		vma = vma->vm_next;
	}
	if (PageHuge(page)) {
		/* The walk found the huge page through one of these areas. */
		BUG_ON(!vma);
		return alloc_huge_page_noerr(vma, address, 1);
	}
	if (!vma)
		return alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
	return alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, address, numa_node_id(), false);
}

/* Target of the node-to-node moves: a page of the same kind on exactly the destination node. */
struct page *new_node_page(struct page *page, unsigned long node, int **result)
{
	if (PageHuge(page))
		return alloc_huge_page_node(page_hstate(compound_head(page)), (int)node);
	return __alloc_pages_node((int)node, GFP_HIGHUSER_MOVABLE | __GFP_THISNODE, 0);
}

/* Installs a copy of pol as the area's policy (the backing keeps it when it has a set_policy). */
int vma_replace_policy(struct vm_area_struct *vma, struct mempolicy *pol)
{
	pr_debug("mempolicy: vma %lx-%lx/%lx vm_ops %p vm_file %p set_policy %p\n", vma->vm_start, vma->vm_end,
		 vma->vm_pgoff, vma->vm_ops, vma->vm_file, vma->vm_ops ? (void *)vma->vm_ops->set_policy : nullptr);

	struct mempolicy *new_pol = mpol_dup(pol);
	if (IS_ERR(new_pol))
		return (int)PTR_ERR(new_pol);

	if (vma->vm_ops && vma->vm_ops->set_policy) {
		const int err = vma->vm_ops->set_policy(vma, new_pol);
		if (err) {
			mpol_put(new_pol);
			return err;
		}
	}
	struct mempolicy *old = vma->vm_policy;
	vma->vm_policy = new_pol; /* under mmap_sem held for writing */
	mpol_put(old);
	return 0;
}

/* Gives [start, end) the policy new_pol, splitting areas at the ends and merging equal neighbours. */
int mbind_range(struct mm_struct *mm, unsigned long start, unsigned long end, struct mempolicy *new_pol)
{
	struct vm_area_struct *next;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma(mm, start);
	int err = 0;

	if (!vma || vma->vm_start > start)
		return -EFAULT;
	prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;

	for (; vma && vma->vm_start < end; prev = vma, vma = next) {
		next = vma->vm_next;
		const unsigned long vmstart = max(start, vma->vm_start);
		const unsigned long vmend = min(end, vma->vm_end);

		if (mpol_equal(vma_policy(vma), new_pol))
			continue;

		const pgoff_t pgoff = vma->vm_pgoff + ((vmstart - vma->vm_start) >> PAGE_SHIFT);
		struct vm_area_struct *merged = vma_merge(mm, prev, vmstart, vmend, vma->vm_flags, vma->anon_vma,
							  vma->vm_file, pgoff, new_pol, vma->vm_userfaultfd_ctx);
		if (merged) {
			vma = merged;
			next = vma->vm_next;
			if (mpol_equal(vma_policy(vma), new_pol))
				continue;
			/* Merged with a neighbour whose policy is another: fall through to replace it. */
		} else {
			if (vma->vm_start != vmstart) {
				err = split_vma(mm, vma, vmstart, 1);
				if (err)
					break;
			}
			if (vma->vm_end != vmend) {
				err = split_vma(mm, vma, vmend, 0);
				if (err)
					break;
			}
		}
		err = vma_replace_policy(vma, new_pol);
		if (err)
			break;
	}
	return err;
}

long do_mbind(unsigned long start, unsigned long len, unsigned short mode, unsigned short mode_flags,
	      nodemask_t *nmask, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	LIST_HEAD(pagelist);
	struct nodemask_scratch scratch;

	if (flags & ~(unsigned long)MPOL_MF_VALID)
		return -EINVAL;
	if ((flags & MPOL_MF_MOVE_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (mode == MPOL_DEFAULT)
		flags &= ~(unsigned long)MPOL_MF_STRICT;

	/* A length within a page of the top rounds up past it: its end wraps as well. */
	if (len > ULONG_MAX - (PAGE_SIZE - 1))
		return -EINVAL;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	struct mempolicy *new_pol = mpol_new(mode, mode_flags, nmask);
	if (IS_ERR(new_pol))
		return PTR_ERR(new_pol);
	/* The default over a range with holes is fine: there is nothing to set there. */
	if (!new_pol)
		flags |= MPOL_MF_DISCONTIG_OK;

	pr_debug("mempolicy: mbind %lx-%lx mode:%d flags:%d nodes:%lx\n", start, start + len, mode, mode_flags,
		 nmask ? nodes_addr(*nmask)[0] : (unsigned long)-1);

	if (!mm) {
		mpol_put(new_pol);
		return -EFAULT;
	}

	/* Recently added pages must reach their LRU lists before they can be isolated. */
	if (flags & (MPOL_MF_MOVE | MPOL_MF_MOVE_ALL))
		migrate_prep();

	down_write(&mm->mmap_sem);
	task_lock(current);
	long err = mpol_set_nodemask(new_pol, nmask, &scratch);
	task_unlock(current);
	if (!err) {
		err = queue_pages_range(mm, start, end, nmask, flags | MPOL_MF_INVERT, &pagelist);
		if (!err)
			err = mbind_range(mm, start, end, new_pol);
		int nr_failed = 0;
		if (!err && !list_empty(&pagelist)) {
			nr_failed = migrate_pages(&pagelist, new_page_by_policy, nullptr, start, MIGRATE_SYNC,
						  MR_MEMPOLICY_MBIND);
			if (nr_failed < 0)
				nr_failed = 1;
		}
		putback_movable_pages(&pagelist);
		if (!err && nr_failed && (flags & MPOL_MF_STRICT))
			err = -EIO;
	}
	up_write(&mm->mmap_sem);
	mpol_put(new_pol);
	return err;
}

/* The node of the page at addr, faulted in if need be. */
long lookup_node(unsigned long addr)
{
	struct page *p;
	long err = get_user_pages_remote(current, current->mm, addr & PAGE_MASK, 1, 0, &p, nullptr);

	if (err >= 0) {
		err = page_to_nid(p);
		put_page(p);
	}
	return err;
}

long do_get_mempolicy(int *policy, nodemask_t *nmask, unsigned long addr, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = nullptr;
	struct mempolicy *pol = current->mempolicy;
	long err;

	if (flags & ~(unsigned long)(MPOL_F_NODE | MPOL_F_ADDR | MPOL_F_MEMS_ALLOWED))
		return -EINVAL;

	if (flags & MPOL_F_MEMS_ALLOWED) {
		if (flags & (MPOL_F_NODE | MPOL_F_ADDR))
			return -EINVAL;
		*policy = 0;
		task_lock(current);
		*nmask = cpuset_mems_allowed(current);
		task_unlock(current);
		return 0;
	}

	if (flags & MPOL_F_ADDR) {
		if (!mm)
			return -EFAULT;
		/* Held to the end, released at out: the area's policy must not change or go while it is read. */
		down_read(&mm->mmap_sem);
		vma = find_vma_intersection(mm, addr, addr + 1);
		if (!vma) {
			up_read(&mm->mmap_sem);
			return -EFAULT;
		}
		if (vma->vm_ops && vma->vm_ops->get_policy)
			pol = vma->vm_ops->get_policy(vma, addr);
		else
			pol = vma->vm_policy;
	} else if (addr) {
		return -EINVAL;
	}

	if (!pol)
		pol = &default_policy;

	if (flags & MPOL_F_NODE) {
		if (flags & MPOL_F_ADDR) {
			err = lookup_node(addr);
			if (err < 0)
				goto out;
			*policy = (int)err;
		} else if (pol == current->mempolicy && pol->mode == MPOL_INTERLEAVE) {
			/* The node of the task's next interleaved allocation. */
			*policy = current->il_next;
		} else {
			err = -EINVAL;
			goto out;
		}
	} else {
		*policy = pol == &default_policy ? MPOL_DEFAULT : pol->mode | (pol->flags & MPOL_MODE_FLAGS);
	}

	err = 0;
	if (nmask) {
		if (mpol_store_user_nodemask(pol)) {
			*nmask = pol->w.user_nodemask;
		} else {
			task_lock(current);
			get_policy_nodemask(pol, nmask);
			task_unlock(current);
		}
	}

out:
	mpol_cond_put(pol);
	if (vma)
		up_read(&mm->mmap_sem);
	return err;
}

/* Moves the pages of mm on node source to node dest. */
int migrate_to_node(struct mm_struct *mm, int source, int dest, int flags)
{
	LIST_HEAD(pagelist);
	const nodemask_t nmask = nodemask_of_node(source);

	if (!mm->mmap)
		return 0;
	int err = queue_pages_range(mm, mm->mmap->vm_start, mm->task_size, &nmask,
				    (unsigned long)flags | MPOL_MF_DISCONTIG_OK, &pagelist);
	if (!err && !list_empty(&pagelist))
		err = migrate_pages(&pagelist, new_node_page, nullptr, (unsigned long)dest, MIGRATE_SYNC, MR_SYSCALL);
	putback_movable_pages(&pagelist);
	return err;
}

} // namespace

SYSCALL_DEFINE6(mbind, unsigned long, start, unsigned long, len, unsigned long, mode,
		const unsigned long __user *, nmask, unsigned long, maxnode, unsigned int, flags)
{
	nodemask_t nodes;
	unsigned short mode_flags;
	int lmode = (int)mode;

	/* The mode is 16 bits: anything above cannot be a mode with its flags. */
	if (mode > 0xffff)
		return -EINVAL;
	int err = mpol_split_mode(&lmode, &mode_flags);
	if (err)
		return err;
	err = get_nodes(&nodes, nmask, maxnode);
	if (err)
		return err;
	return do_mbind(start, len, (unsigned short)lmode, mode_flags, &nodes, flags);
}

SYSCALL_DEFINE5(get_mempolicy, int __user *, policy, unsigned long __user *, nmask, unsigned long, maxnode,
		unsigned long, addr, unsigned long, flags)
{
	int pval = 0;
	nodemask_t nodes;

	if (nmask != nullptr && maxnode < MAX_NUMNODES)
		return -EINVAL;

	long err = do_get_mempolicy(&pval, &nodes, addr, flags);
	if (err)
		return err;
	if (policy && put_user(pval, policy))
		return -EFAULT;
	if (nmask)
		err = copy_nodes_to_user(nmask, maxnode, &nodes);
	return err;
}

/*
 * Every pair (source, destination) of from and to is moved in turn, a
 * destination that is not itself waiting to be emptied first, so no page
 * moves twice. Returns the number of pages left behind.
 */
extern "C" int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags)
{
	int busy = 0;
	int err = 0;
	nodemask_t tmp;

	migrate_prep();
	down_read(&mm->mmap_sem);
	tmp = *from;
	while (!nodes_empty(tmp)) {
		int s, d;
		int source = NUMA_NO_NODE;
		int dest = 0;

		for_each_node_mask(s, tmp) {
			/* A node that is also a destination stays put when the sets differ in size. */
			if (nodes_weight(*from) != nodes_weight(*to) && node_isset(s, *to))
				continue;
			d = node_remap(s, *from, *to);
			if (s == d)
				continue;
			source = s;
			dest = d;
			if (!node_isset(dest, tmp))
				break;
		}
		if (source == NUMA_NO_NODE)
			break;

		node_clear(source, tmp);
		err = migrate_to_node(mm, source, dest, flags);
		if (err > 0)
			busy += err;
		if (err < 0)
			break;
	}
	up_read(&mm->mmap_sem);
	return err < 0 ? err : busy;
}

SYSCALL_DEFINE4(migrate_pages, pid_t, pid, unsigned long, maxnode, const unsigned long __user *, old_nodes,
		const unsigned long __user *, new_nodes)
{
	nodemask_t old_set, new_set;
	struct task_struct *task;

	int err = get_nodes(&old_set, old_nodes, maxnode);
	if (err)
		return err;
	err = get_nodes(&new_set, new_nodes, maxnode);
	if (err)
		return err;

	rcu_read_lock();
	task = pid ? find_task_by_vpid(pid) : current;
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task);

	/* The caller's effective or real uid against the target's saved or real uid, or CAP_SYS_NICE. */
	const struct cred *cred = current_cred(), *tcred = __task_cred(task);
	if (!uid_eq(cred->euid, tcred->suid) && !uid_eq(cred->euid, tcred->uid) && !uid_eq(cred->uid, tcred->suid) &&
	    !uid_eq(cred->uid, tcred->uid) && !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		err = -EPERM;
		goto out_put;
	}
	rcu_read_unlock();

	{
		nodemask_t task_nodes = cpuset_mems_allowed(task);
		/* Moving pages outside the target's cpuset is a privileged operation. */
		if (!nodes_subset(new_set, task_nodes) && !capable(CAP_SYS_NICE)) {
			err = -EPERM;
			goto out_put;
		}
	}
	if (!nodes_subset(new_set, node_states[N_MEMORY])) {
		err = -EINVAL;
		goto out_put;
	}
	err = security_task_movememory(task);
	if (err)
		goto out_put;

	{
		struct mm_struct *mm = get_task_mm(task);
		put_task_struct(task);
		if (!mm)
			return -EINVAL;
		err = do_migrate_pages(mm, &old_set, &new_set, capable(CAP_SYS_NICE) ? MPOL_MF_MOVE_ALL : MPOL_MF_MOVE);
		mmput(mm);
		return err;
	}

out_put:
	put_task_struct(task);
	return err;
}

COMPAT_SYSCALL_DEFINE5(get_mempolicy, int __user *, policy, u32 __user *, nmask, u32, maxnode, u32, addr,
		       u32, flags)
{
	long err;
	unsigned long __user *nm = nullptr;
	const unsigned long nr_bits = min_t(unsigned long, (unsigned long)maxnode - 1, MAX_NUMNODES);
	const unsigned long alloc_size = BITS_TO_LONGS(nr_bits) * sizeof(long);
	nodemask_t bm;

	if (nmask)
		nm = static_cast<unsigned long __user *>(compat_alloc_user_space(alloc_size));
	err = sys_get_mempolicy(policy, nm, nr_bits + 1, addr, flags);
	if (!err && nmask) {
		unsigned long copy_size = min_t(unsigned long, sizeof(bm), alloc_size);
		err = copy_from_user(nodes_addr(bm), nm, copy_size) ? -EFAULT : 0;
		if (!err && clear_user(nmask, ALIGN((unsigned long)maxnode - 1, 8) / 8))
			err = -EFAULT;
		if (!err)
			err = compat_put_bitmap(nmask, nodes_addr(bm), nr_bits) ? -EFAULT : 0;
	}
	return err;
}

COMPAT_SYSCALL_DEFINE6(mbind, u32, start, u32, len, u32, mode, u32 __user *, nmask, u32, maxnode, u32, flags)
{
	long err;
	const unsigned long nr_bits = min_t(unsigned long, (unsigned long)maxnode - 1, MAX_NUMNODES);
	unsigned long __user *nm = compat_nodes_to_native(nmask, maxnode, &err);

	if (err)
		return err;
	return sys_mbind(start, len, mode, nm, nr_bits + 1, flags);
}
