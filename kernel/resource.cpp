/*
 * The resource trees: which ranges of physical memory and of the I/O port space are claimed,
 * and by whom.
 *
 * Each tree is a plain n-ary tree of ranges: children lie inside their parent, are sorted by
 * start and never overlap. Only the direct children of a node are ever compared with a new
 * range, so "inserting" a range means finding the level where it fits and, when it covers a
 * run of existing nodes, adopting them as its children. Containers (bus windows, firmware
 * regions) are descended into; busy nodes (driver claims) are leaves as far as requests go.
 *
 * One lock guards both trees. Allocation happens outside it wherever the callers may sleep.
 */
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/cmdline.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rwlock.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/atomic.h>

namespace {

constexpr unsigned RES_PAGE_SHIFT = 12;
constexpr u64 RES_PAGE_SIZE = 1ULL << RES_PAGE_SHIFT;

} // namespace

extern "C" {

struct resource ioport_resource = {
	.start = 0,
	.end = IO_SPACE_LIMIT,
	.name = "PCI IO",
	.flags = IORES_F_IO,
};

struct resource iomem_resource = {
	.start = 0,
	.end = ~(resource_size_t)0,
	.name = "PCI mem",
	.flags = IORES_F_MEM,
};

constinit DEFINE_RWLOCK(resource_lock);

constinit struct wait_queue_head muxed_resource_wait = {
	.lock = __SPIN_LOCK_UNLOCKED(muxed_resource_wait.lock),
	.head = LIST_HEAD_INIT(muxed_resource_wait.head),
};

/* Nodes that came from boot memory cannot go back to the slab allocator: they are kept here. */
constinit struct resource *bootmem_resource_free;
constinit DEFINE_SPINLOCK(bootmem_resource_lock);

int strict_iomem_checks = 1;

struct resource *alloc_resource(gfp_t flags)
{
	struct resource *res = nullptr;

	spin_lock(&bootmem_resource_lock);
	if (bootmem_resource_free) {
		res = bootmem_resource_free;
		bootmem_resource_free = res->sibling;
	}
	spin_unlock(&bootmem_resource_lock);

	if (res)
		memset(res, 0, sizeof(*res));
	else
		res = static_cast<struct resource *>(kzalloc(sizeof(*res), flags));
	return res;
}

void free_resource(struct resource *res)
{
	if (!res)
		return;
	if (slab_owns_object(res)) {
		kfree(res);
		return;
	}
	spin_lock(&bootmem_resource_lock);
	res->sibling = bootmem_resource_free;
	bootmem_resource_free = res;
	spin_unlock(&bootmem_resource_lock);
}

/* Lock held. NULL when new_res became a child of root, else what is in the way. */
struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;
	struct resource *tmp, **p;

	lockdep_assert_held(&resource_lock);

	if (end < start)
		return root;
	if (start < root->start)
		return root;
	if (end > root->end)
		return root;
	p = &root->child;
	for (;;) {
		tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

/* Lock held. With release_child false the children of old move up into its place. */
int __release_resource(struct resource *old, bool release_child)
{
	struct resource *tmp, **p, *chd;

	lockdep_assert_held(&resource_lock);

	if (!old->parent)
		return -EINVAL;
	p = &old->parent->child;
	for (;;) {
		tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

/*
 * Lock held. A busy node that is freed while it still has children (ranges inserted below it)
 * leaves them out of every tree: they must not keep pointing at the freed node, or a later
 * release_resource() of one of them would walk freed memory.
 */
static void orphan_children(struct resource *r)
{
	struct resource *p = r->child, *next;

	r->child = nullptr;
	for (; p; p = next) {
		next = p->sibling;
		p->parent = nullptr;
		p->sibling = nullptr;
	}
}

/* Lock held. */
void __release_child_resources(struct resource *r)
{
	struct resource *tmp, *p;
	resource_size_t size;

	lockdep_assert_held(&resource_lock);

	p = r->child;
	r->child = nullptr;
	while (p) {
		tmp = p;
		p = p->sibling;

		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);

		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		/* Keep the size so that the owner can reassign the range later. */
		size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

void release_child_resources(struct resource *r)
{
	write_lock(&resource_lock);
	__release_child_resources(r);
	write_unlock(&resource_lock);
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = __request_resource(root, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	int retval;

	write_lock(&resource_lock);
	retval = __release_resource(old, true);
	write_unlock(&resource_lock);
	return retval;
}

int remove_resource(struct resource *old)
{
	int retval;

	write_lock(&resource_lock);
	retval = __release_resource(old, false);
	write_unlock(&resource_lock);
	return retval;
}

resource_size_t simple_align_resource(void *data, const struct resource *avail,
				      resource_size_t size, resource_size_t align)
{
	return avail->start;
}

} // extern "C"

namespace {

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

/* Containment only counts between ranges of one type that both have an address. */
bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if ((r1->flags & IORES_F_TYPE_BITS) != (r2->flags & IORES_F_TYPE_BITS))
		return false;
	if ((r1->flags & IORES_F_UNSET) || (r2->flags & IORES_F_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

} // namespace

extern "C" {

/*
 * Lock held. First fit over the gaps between root's children; old, when given, is the node
 * being reallocated, so its own range counts as free.
 */
int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
		    resource_size_t size, struct resource_constraint *constraint)
{
	struct resource *cur = root->child;
	struct resource tmp = *new_res, avail = {}, alloc = {};

	lockdep_assert_held(&resource_lock);

	tmp.start = root->start;
	/* A child at the very start of root leaves no gap before it. */
	if (cur && cur->start == root->start) {
		/* A child that fills root to its end leaves no gap at all (and end + 1 may wrap). */
		if (cur != old && cur->end == root->end)
			return -EBUSY;
		tmp.start = (cur == old) ? old->start : cur->end + 1;
		cur = cur->sibling;
	}
	for (;;) {
		if (cur)
			tmp.end = (cur == old) ? cur->end : cur->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			arch_remove_reservations(&tmp);

			avail.start = (tmp.start + constraint->align - 1) & ~(constraint->align - 1);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~(unsigned long)IORES_F_UNSET;
			/* Rounding up may wrap at the top of the address space. */
			if (avail.start >= tmp.start) {
				alloc.flags = avail.flags;
				alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
								 constraint->align);
				alloc.end = alloc.start + size - 1;
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		if (!cur || cur->end == root->end)
			return -EBUSY;
		if (cur != old)
			tmp.start = cur->end + 1;
		cur = cur->sibling;
	}
}

/* Moves or resizes a node that is already in the tree, in place where it can. */
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint)
{
	int err;
	struct resource new_res = *old;
	struct resource *conflict;

	write_lock(&resource_lock);
	err = __find_resource(root, old, &new_res, newsize, constraint);
	if (err)
		goto out;

	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		goto out;
	}
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		__release_resource(old, true);
		old->start = new_res.start;
		old->end = new_res.end;
		conflict = __request_resource(root, old);
		/* The search counted only free space and old's own range. */
		BUG_ON(conflict);
	}
out:
	write_unlock(&resource_lock);
	return err;
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_alignf alignf, void *alignf_data)
{
	int err;
	struct resource_constraint constraint;

	if (!alignf)
		alignf = simple_align_resource;

	constraint.min = min;
	constraint.max = max;
	constraint.align = align;
	constraint.alignf = alignf;
	constraint.alignf_data = alignf_data;

	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);

	write_lock(&resource_lock);
	err = __find_resource(root, nullptr, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	write_unlock(&resource_lock);
	return err;
}

/*
 * Lock held. Descends while a single existing node contains the new range; at the level where
 * it no longer does, the new node adopts the run of nodes it covers.
 */
struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	struct resource *first, *next;

	lockdep_assert_held(&resource_lock);

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN(first == new_res, "resource \"%s\" is already in the tree\n",
			 new_res->name ? new_res->name : "<BAD>"))
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	for (next = first;; next = next->sibling) {
		/* Partial overlap: new_res can neither contain it nor live beside it. */
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;

	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = __insert_resource(parent, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);

		if (!conflict || conflict == root)
			break;
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", new_res->name,
		       conflict->name);
	}
	write_unlock(&resource_lock);
}

/* Lock held. */
int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;

	lockdep_assert_held(&resource_lock);

	/* An empty or wrapping range would break the ordering every walk relies on. */
	if (end < start)
		return -EBUSY;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	res->start = start;
	res->end = end;
	return 0;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	int result;

	write_lock(&resource_lock);
	result = __adjust_resource(res, start, size);
	write_unlock(&resource_lock);
	return result;
}

} // extern "C"

namespace {

/* Lock held. */
void __reserve_region_with_split(struct resource *root, resource_size_t start,
				 resource_size_t end, const char *name)
{
	struct resource *parent = root;
	struct resource *conflict;
	struct resource *res = alloc_resource(GFP_ATOMIC);
	struct resource *next_res = nullptr;

	lockdep_assert_held(&resource_lock);

	if (!res)
		return;

	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = IORES_F_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		conflict = __request_resource(parent, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}

		if (conflict->start > res->start) {
			resource_size_t conflict_end = res->end;

			res->end = conflict->start - 1;
			if (conflict->end < conflict_end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = conflict_end;
				next_res->flags = IORES_F_BUSY;
				next_res->desc = IORES_DESC_NONE;
			}
		} else if (conflict->end >= res->end) {
			/* Nothing of this piece is free; a pending piece above it still is. */
			free_resource(res);
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
		} else {
			res->start = conflict->end + 1;
		}
	}
}

} // namespace

extern "C" {

void __init reserve_region_with_split(struct resource *root, resource_size_t start,
				      resource_size_t end, const char *name)
{
	bool abort = false;

	write_lock(&resource_lock);
	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       (unsigned long long)start, (unsigned long long)end, root);
		if (start > root->end || end < root->start) {
			abort = true;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
			       (unsigned long long)start, (unsigned long long)end);
		}
		dump_stack();
	}
	if (!abort)
		__reserve_region_with_split(root, start, end, name);
	write_unlock(&resource_lock);
}

} // extern "C"

namespace {

/*
 * Called with the lock held for writing; returns with it held again, after the muxed region
 * this claimant waits for has been released (or some other muxed region, which just means one
 * more round of trying). The task is queued and asleep-to-be before the lock is dropped, so a
 * release between the unlock and schedule() still wakes it.
 */
void wait_for_muxed_region(void)
{
	wait_queue_t wait;

	lockdep_assert_held(&resource_lock);

	init_waitqueue_entry(&wait, current);
	add_wait_queue(&muxed_resource_wait, &wait);
	set_current_state(TASK_UNINTERRUPTIBLE);
	write_unlock(&resource_lock);
	schedule();
	remove_wait_queue(&muxed_resource_wait, &wait);
	write_lock(&resource_lock);
}

} // namespace

extern "C" {

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);

	if (!res)
		return nullptr;

	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict;

		res->flags = (parent->flags & (IORES_F_TYPE_BITS | IORES_F_SYSRAM)) | IORES_F_BUSY |
			     (unsigned long)(unsigned int)flags;
		res->desc = parent->desc;

		conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (conflict != parent && !(conflict->flags & IORES_F_BUSY)) {
			parent = conflict;
			continue;
		}
		if (conflict->flags & (unsigned long)(unsigned int)flags & IORES_F_MUXED) {
			wait_for_muxed_region();
			continue;
		}
		free_resource(res);
		res = nullptr;
		break;
	}
	write_unlock(&resource_lock);
	return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct resource **p = &parent->child;
	resource_size_t end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *res = *p;

		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORES_F_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			orphan_children(res);
			write_unlock(&resource_lock);
			if (res->flags & IORES_F_MUXED)
				wake_up_all(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);

	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       (unsigned long long)start, (unsigned long long)end);
}

int release_mem_region_adjustable(struct resource *parent, resource_size_t start,
				  resource_size_t size)
{
	struct resource **p;
	struct resource *res;
	struct resource *new_res;
	resource_size_t end = start + size - 1;
	int ret = -EINVAL;

	if (start < parent->start || end > parent->end || end < start)
		return ret;

	/* The split case needs a node; take it while sleeping is still allowed. */
	new_res = alloc_resource(GFP_KERNEL);

	p = &parent->child;
	write_lock(&resource_lock);

	while ((res = *p)) {
		if (res->start >= end)
			break;

		if (res->start > start || res->end < end) {
			p = &res->sibling;
			continue;
		}
		if (!(res->flags & IORES_F_MEM))
			break;
		if (!(res->flags & IORES_F_BUSY)) {
			p = &res->child;
			continue;
		}

		if (res->start == start && res->end == end) {
			*p = res->sibling;
			orphan_children(res);
			free_resource(res);
			ret = 0;
		} else if (res->start == start && res->end != end) {
			ret = __adjust_resource(res, end + 1, res->end - end);
		} else if (res->start != start && res->end == end) {
			ret = __adjust_resource(res, res->start, start - res->start);
		} else {
			if (!new_res) {
				ret = -ENOMEM;
				break;
			}
			new_res->name = res->name;
			new_res->start = end + 1;
			new_res->end = res->end;
			new_res->flags = res->flags;
			new_res->desc = res->desc;
			new_res->parent = res->parent;
			new_res->sibling = res->sibling;
			new_res->child = nullptr;

			ret = __adjust_resource(res, res->start, start - res->start);
			if (ret)
				break;
			res->sibling = new_res;
			new_res = nullptr;
		}
		break;
	}

	write_unlock(&resource_lock);
	free_resource(new_res);
	return ret;
}

/* ---- Queries and walks ---- */

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	struct resource *res;

	read_lock(&resource_lock);
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	read_unlock(&resource_lock);
	return res;
}

} // extern "C"

namespace {

/* Pre-order successor, or the next sibling only. */
struct resource *next_resource(struct resource *p, bool sibling_only)
{
	if (sibling_only)
		return p->sibling;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

/*
 * The first memory node with all of res's flags (and desc, unless that is 0) that meets the
 * window [res->start, res->end]; res is clipped to the node.
 */
int find_next_iomem_res(struct resource *res, unsigned long desc, bool first_level_children_only)
{
	resource_size_t start = res->start;
	resource_size_t end = res->end;
	struct resource *p;

	BUG_ON(start >= end);

	read_lock(&resource_lock);
	for (p = iomem_resource.child; p; p = next_resource(p, first_level_children_only)) {
		if ((p->flags & res->flags) != res->flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end >= start && p->start < end)
			break;
	}
	read_unlock(&resource_lock);

	if (!p)
		return -1;
	if (res->start < p->start)
		res->start = p->start;
	if (res->end > p->end)
		res->end = p->end;
	return 0;
}

constexpr unsigned long SYSTEM_RAM_FLAGS = IORES_F_SYSRAM | IORES_F_MEM | IORES_F_BUSY;

} // namespace

extern "C" {

} // extern "C"

namespace {

/*
 * Calls visit(start, end) for each matching piece of [start, end], clipped
 * to the range, until it returns non-zero; -1 when nothing matched.
 */
template <typename Visit>
int walk_iomem(u64 start, u64 end, unsigned long flags, unsigned long desc, bool first_level_children_only,
	       Visit visit)
{
	struct resource res = {};
	int ret = -1;

	res.start = start;
	res.end = end;
	res.flags = flags;
	while (res.start < res.end && !find_next_iomem_res(&res, desc, first_level_children_only)) {
		ret = visit(res.start, res.end);
		if (ret)
			break;
		/* A node reaching the top of the address space would wrap the next window to 0. */
		if (res.end >= end)
			break;
		res.start = res.end + 1;
		res.end = end;
	}
	return ret;
}

} // namespace

extern "C" {

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(u64, u64, void *))
{
	return walk_iomem(start, end, flags, desc, false, [&](u64 s, u64 e) { return func(s, e, arg); });
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *))
{
	return walk_iomem(start, end, SYSTEM_RAM_FLAGS, IORES_DESC_NONE, true,
			  [&](u64 s, u64 e) { return func(s, e, arg); });
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	u64 start = (u64)start_pfn << RES_PAGE_SHIFT;
	u64 end = ((u64)(start_pfn + nr_pages) << RES_PAGE_SHIFT) - 1;

	/*
	 * Only whole pages are passed on; a piece holding none repeats the
	 * previous result, so one before any call ends the walk with -1.
	 */
	int last = -1;
	return walk_iomem(start, end, SYSTEM_RAM_FLAGS, IORES_DESC_NONE, true, [&](u64 s, u64 e) {
		unsigned long pfn = (s + RES_PAGE_SIZE - 1) >> RES_PAGE_SHIFT;
		unsigned long end_pfn = (e + 1) >> RES_PAGE_SHIFT;
		if (end_pfn > pfn)
			last = func(pfn, end_pfn - pfn, arg);
		return last;
	});
}

static int __is_ram(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	return 1;
}

int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

int region_intersects(resource_size_t start, size_t size, unsigned long flags,
		      unsigned long desc)
{
	resource_size_t end = start + size - 1;
	int type = 0, other = 0;

	read_lock(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
		bool is_type = (p->flags & flags) == flags &&
			       (desc == IORES_DESC_NONE || desc == p->desc);
		int *counter = is_type ? &type : &other;

		if (start >= p->start && start <= p->end)
			(*counter)++;
		if (end >= p->start && end <= p->end)
			(*counter)++;
		if (p->start >= start && p->end <= end)
			(*counter)++;
	}
	read_unlock(&resource_lock);

	if (other == 0)
		return type ? REGION_INTERSECTS : REGION_DISJOINT;
	if (type)
		return REGION_MIXED;
	return REGION_DISJOINT;
}

/*
 * A mapping that covers part of a container's pages but not all of them is suspicious: the
 * caller probably computed its range from the wrong window.
 */
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	struct resource *p;
	int err = 0;
	resource_size_t last = addr + size - 1;

	read_lock(&resource_lock);
	for (p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start > last)
			continue;
		if (p->end < addr)
			continue;
		if ((p->start >> RES_PAGE_SHIFT) <= (addr >> RES_PAGE_SHIFT) &&
		    (p->end >> RES_PAGE_SHIFT) >= (last >> RES_PAGE_SHIFT))
			continue;
		if (p->flags & IORES_F_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], "
				    "which spans more than %s %pR\n",
		       (unsigned long long)addr, (unsigned long long)last, p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_lock);
	return err;
}

int iomem_is_exclusive(u64 addr)
{
	struct resource *p;
	int err = 0;

	if (!strict_iomem_checks)
		return 0;

	addr &= ~(RES_PAGE_SIZE - 1);
	read_lock(&resource_lock);
	for (p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start >= addr + RES_PAGE_SIZE)
			break;
		if (p->end < addr)
			continue;
		if (p->flags & IORES_F_BUSY) {
			err = 1;
			break;
		}
	}
	read_unlock(&resource_lock);
	return err;
}

resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORES_F_SIZEALIGN | IORES_F_STARTALIGN)) {
	case IORES_F_SIZEALIGN:
		return resource_size(res);
	case IORES_F_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

/* ---- Resource lists ---- */

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	struct resource_entry *entry = static_cast<struct resource_entry *>(
		kzalloc(sizeof(*entry) + extra_size, GFP_KERNEL));

	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(struct list_head *head)
{
	while (!list_empty(head)) {
		struct resource_entry *entry = list_first_entry(head, struct resource_entry, node);

		list_del(&entry->node);
		kfree(entry);
	}
}

/* ---- Boot options ---- */

#define MAXRESERVE 4

/* One table for every "reserve=" on the command line. */
static struct resource reserve[MAXRESERVE];

int __init reserve_setup(char *str)
{
	static int reserved;

	for (;;) {
		int io_start, io_num;
		int x = reserved;

		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (x < MAXRESERVE) {
			struct resource *res = reserve + x;
			u32 first = (u32)io_start;

			res->name = "reserved";
			res->start = first;
			res->end = (u32)(first + (u32)io_num - 1);
			res->flags = IORES_F_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource,
					     res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

} // extern "C"
EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(__release_region);
