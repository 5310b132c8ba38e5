/*
 * Memory policies: the task-policy call's argument checks, the interleave
 * choices, rebinding to a changed set of allowed nodes, shared-policy
 * ranges and the copy a child gets at fork. Every case that changes the
 * calling task's policy runs in a child process, so the suite leaves its
 * own policy alone.
 *
 * mempolicy_placement needs the two-node machine (processor n and its
 * memory in node n) and runs only when named: pages land on the nodes the
 * policy names.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/mempolicy.h>
#include <varno/migrate_disable.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include "ktest_child.h"
#include "ktest_mm_leaks.h"
#include "ktest_user_page.h"
#include "../../mm/mempolicy_internal.h"
#include "../../mm/slabinfo.h"

namespace {

using ktest_child::run_in_child;
using ktest_user::KernelAccess;
using ktest_user::UserPage;

template <typename... Nodes>
nodemask_t nodes_of(Nodes... nodes)
{
	nodemask_t m;
	nodes_clear(m);
	(node_set(nodes, m), ...);
	return m;
}

/* ------------------------------------------------------ set_mempolicy */

struct SetCase {
	const char *what;
	int mode;
	unsigned long words[2]; /* the user mask */
	bool null_mask;
	unsigned long maxnode;
	long expect;
	int expect_mode; /* the task's policy afterwards: -1 none (default) */
};

constexpr int NONE = -1;

constinit const SetCase set_cases[] = {
	{ "default without a mask", MPOL_DEFAULT, {}, true, 0, 0, NONE },
	{ "default naming a node", MPOL_DEFAULT, { 1 }, false, 65, -EINVAL, NONE },
	{ "preferred, empty: local", MPOL_PREFERRED, {}, true, 0, 0, MPOL_PREFERRED },
	{ "bind without a mask", MPOL_BIND, {}, true, 0, -EINVAL, NONE },
	{ "bind, maxnode 1 (no bits)", MPOL_BIND, { 1 }, false, 1, -EINVAL, NONE },
	{ "mode 5", MPOL_MAX, { 1 }, false, 65, -EINVAL, NONE },
	{ "both mode flags", MPOL_BIND | MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES, { 1 }, false, 65,
	  -EINVAL, NONE },
	{ "128-bit mask naming node 70", MPOL_INTERLEAVE, { 1, 1UL << 6 }, false, 129, -EINVAL, NONE },
	{ "128-bit mask, low word only", MPOL_INTERLEAVE, { 1, 0 }, false, 129, 0, MPOL_INTERLEAVE },
	{ "bits past maxnode ignored", MPOL_BIND, { 1 | (1UL << 9) }, false, 9, 0, MPOL_BIND },
	{ "only a node without memory", MPOL_BIND, { 1UL << 63 }, false, 65, -EINVAL, NONE },
	{ "mask longer than a page", MPOL_BIND, { 1 }, false, 4096 * 8 + 2, -EINVAL, NONE },
	{ "static flag on an empty preferred", MPOL_PREFERRED | MPOL_F_STATIC_NODES, {}, true, 0, -EINVAL,
	  NONE },
	{ "local naming a node", MPOL_LOCAL, { 1 }, false, 65, -EINVAL, NONE },
	{ "local", MPOL_LOCAL, {}, true, 0, 0, MPOL_PREFERRED },
	{ "relative bind over the allowed set", MPOL_BIND | MPOL_F_RELATIVE_NODES, { 1UL << 5 }, false, 65, 0,
	  MPOL_BIND },
};

void set_mempolicy_arguments(struct ktest *t)
{
	for (const SetCase &c : set_cases) {
		int rc = run_in_child([&]() {
			unsigned long mask[2] = { c.words[0], c.words[1] };
			long got;
			{
				KernelAccess kernel;
				/* Start from the default (a failed call leaves it), not the inherited policy. */
				if (sys_set_mempolicy(MPOL_DEFAULT, nullptr, 0))
					return 2;
				got = sys_set_mempolicy(c.mode, c.null_mask ? nullptr : mask, c.maxnode);
			}
			if (got != c.expect) {
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.expect);
				return 1;
			}
			struct mempolicy *pol = current->mempolicy;
			const int mode = pol ? pol->mode : NONE;
			if (mode != c.expect_mode) {
				ktest_fail(t, __FILE__, __LINE__, "%s: mode %d, expected %d", c.what, mode, c.expect_mode);
				return 1;
			}
			return 0;
		});
		KTEST_EXPECT_EQ(t, rc, 0);
	}
}

/* A mask whose second word lies on an unmapped page faults; so does a NULL-page first word. */
void set_mempolicy_faulting_mask(struct ktest *t)
{
	int rc = run_in_child([&]() {
		UserPage page;
		if (!page.ok())
			return 2;
		auto *last = reinterpret_cast<unsigned long *>(page.end() - 8);
		*last = 1;
		page.limit_after_guard();
		/* 128 bits starting at the page's last word: the second word is in the guard page. */
		long got = sys_set_mempolicy(MPOL_BIND, last, 129);
		long got_first = sys_set_mempolicy(MPOL_BIND, reinterpret_cast<unsigned long *>(page.end()), 65);
		long ok = sys_set_mempolicy(MPOL_BIND, last, 65);
		if (got != -EFAULT || got_first != -EFAULT || ok != 0) {
			ktest_fail(t, __FILE__, __LINE__, "%ld %ld %ld", got, got_first, ok);
			return 1;
		}
		return 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* Setting an interleave policy starts the interleave at its lowest node; a new policy frees the old. */
void set_mempolicy_replaces(struct ktest *t)
{
	int rc = run_in_child([&]() {
		unsigned long mask = 1;
		KernelAccess kernel;
		if (sys_set_mempolicy(MPOL_INTERLEAVE, &mask, 65))
			return 1;
		struct mempolicy *pol = current->mempolicy;
		if (!pol || atomic_read(&pol->refcnt) != 1 || current->il_next != 0 ||
		    !nodes_equal(pol->v.nodes, nodes_of(0)))
			return 2;
		/* A child of this task gets a private copy, equal to it. */
		struct mempolicy *child_pol = nullptr;
		bool equal = false;
		int child = run_in_child([&]() {
			child_pol = current->mempolicy;
			equal = mpol_equal(child_pol, pol);
			return 0;
		});
		if (child != 0 || child_pol == pol || !equal)
			return 3;
		if (sys_set_mempolicy(MPOL_DEFAULT, nullptr, 0) || current->mempolicy)
			return 4;
		return 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* ------------------------------------------------------------ interleave */

struct ScopedPolicy {
	struct mempolicy *pol;
	ScopedPolicy(unsigned short mode, unsigned short flags, nodemask_t nodes)
		: pol(mpol_new(mode, flags, &nodes))
	{
		if (IS_ERR(pol))
			pol = nullptr;
	}
	~ScopedPolicy() { mpol_put(pol); }
	ScopedPolicy(const ScopedPolicy &) = delete;
	ScopedPolicy &operator=(const ScopedPolicy &) = delete;
};

void interleave_choices(struct ktest *t)
{
	int rc = run_in_child([&]() {
		ScopedPolicy p(MPOL_INTERLEAVE, 0, nodes_of(1, 3));
		if (!p.pol)
			return 1;
		p.pol->v.nodes = nodes_of(1, 3);
		/* il_next outside the set: the first allocation goes there, then the set's nodes in turn. */
		current->il_next = 0;
		const unsigned int expect[] = { 0, 1, 3, 1, 3 };
		for (unsigned int e : expect) {
			unsigned int got = interleave_nodes(p.pol);
			if (got != e) {
				ktest_fail(t, __FILE__, __LINE__, "interleave gave %u, expected %u", got, e);
				return 2;
			}
		}
		/* By offset: the offset's position among the set's nodes, so one offset is one node. */
		const unsigned int by_offset[] = { 1, 3, 1, 3 };
		for (unsigned long off = 0; off < 4; off++)
			if (offset_il_node(p.pol, off) != by_offset[off] ||
			    offset_il_node(p.pol, off + (1UL << 32)) != by_offset[off])
				return 3;
		return 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* --------------------------------------------------------------- rebind */

struct RebindCase {
	const char *what;
	unsigned short mode, flags;
	nodemask_t nodes;   /* v.nodes, or the preferred node's set */
	nodemask_t user;    /* w.user_nodemask (mode flags) or w.cpuset_mems_allowed */
	nodemask_t new_allowed;
	nodemask_t expect;  /* v.nodes afterwards, or {preferred} (empty: local) */
};

void rebind_cases(struct ktest *t)
{
	const RebindCase cases[] = {
		{ "bind follows its position in the allowed set", MPOL_BIND, 0, nodes_of(0, 1),
		  nodes_of(0, 1, 2, 3), nodes_of(4, 5, 6, 7), nodes_of(4, 5) },
		{ "static bind with nothing left takes the new set", MPOL_BIND, MPOL_F_STATIC_NODES,
		  nodes_of(0, 1), nodes_of(0, 1), nodes_of(4, 5), nodes_of(4, 5) },
		{ "static bind keeps the intersection", MPOL_BIND, MPOL_F_STATIC_NODES, nodes_of(0, 1),
		  nodes_of(0, 1), nodes_of(1, 2), nodes_of(1) },
		{ "relative interleave maps onto the new set", MPOL_INTERLEAVE, MPOL_F_RELATIVE_NODES,
		  nodes_of(0), nodes_of(0, 4), nodes_of(2, 5, 7), nodes_of(2, 5) },
		{ "static preferred leaving the set is local", MPOL_PREFERRED, MPOL_F_STATIC_NODES, nodes_of(2),
		  nodes_of(2), nodes_of(0, 1), nodes_of() },
		{ "static preferred back in the set", MPOL_PREFERRED, MPOL_F_STATIC_NODES, nodes_of(2),
		  nodes_of(2), nodes_of(2, 3), nodes_of(2) },
		{ "plain preferred moves with its position", MPOL_PREFERRED, 0, nodes_of(1), nodes_of(0, 1),
		  nodes_of(6, 7), nodes_of(7) },
	};

	int rc = run_in_child([&]() {
		int failed = 0;
		for (const RebindCase &c : cases) {
			ScopedPolicy p(c.mode, c.flags, const_cast<nodemask_t &>(c.nodes));
			if (!p.pol)
				return 100;
			if (c.mode == MPOL_PREFERRED)
				p.pol->v.preferred_node = (short)first_node(c.nodes);
			else
				p.pol->v.nodes = c.nodes;
			p.pol->w.user_nodemask = c.user; /* the same storage as cpuset_mems_allowed */
			mpol_rebind_policy(p.pol, &c.new_allowed, MPOL_REBIND_ONCE);

			nodemask_t got;
			if (c.mode == MPOL_PREFERRED)
				got = (p.pol->flags & MPOL_F_LOCAL) ? nodes_of() : nodes_of(p.pol->v.preferred_node);
			else
				got = p.pol->v.nodes;
			if (!nodes_equal(got, c.expect)) {
				ktest_fail(t, __FILE__, __LINE__, "%s: got %*pbl, expected %*pbl", c.what, MAX_NUMNODES,
					   got.bits, MAX_NUMNODES, c.expect.bits);
				failed++;
			}
		}

		/* Two steps: the union while the change is under way, then the new nodes alone. */
		ScopedPolicy p(MPOL_BIND, 0, *const_cast<nodemask_t *>(&cases[0].nodes));
		if (!p.pol)
			return 100;
		p.pol->v.nodes = nodes_of(0, 1);
		p.pol->w.cpuset_mems_allowed = nodes_of(0, 1);
		const nodemask_t widened = nodes_of(0, 1, 2, 3);
		const nodemask_t narrowed = nodes_of(2, 3);
		mpol_rebind_policy(p.pol, &widened, MPOL_REBIND_STEP1);
		if (!(p.pol->flags & MPOL_F_REBINDING) || !nodes_equal(p.pol->v.nodes, nodes_of(0, 1)))
			failed++;
		mpol_rebind_policy(p.pol, &narrowed, MPOL_REBIND_STEP2);
		if ((p.pol->flags & MPOL_F_REBINDING) || !nodes_equal(p.pol->v.nodes, nodes_of(0, 1)) ||
		    !nodes_equal(p.pol->w.cpuset_mems_allowed, narrowed))
			failed++;
		return failed;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

/* --------------------------------------------------------- shared policy */

struct PseudoArea {
	struct vm_area_struct vma;
	PseudoArea(unsigned long pgoff, unsigned long pages)
	{
		memset(&vma, 0, sizeof(vma));
		vma.vm_start = 0x400000;
		vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
		vma.vm_pgoff = pgoff;
	}
};

int count_ranges(struct shared_policy *sp)
{
	int n = 0;
	for (struct rb_node *nd = rb_first(&sp->root); nd; nd = rb_next(nd))
		n++;
	return n;
}

void shared_policy_ranges(struct ktest *t)
{
	struct shared_policy sp;
	mpol_shared_policy_init(&sp, nullptr);
	KTEST_EXPECT(t, mpol_shared_policy_lookup(&sp, 0) == nullptr);

	ScopedPolicy bind(MPOL_BIND, 0, nodes_of(0));
	ScopedPolicy local(MPOL_PREFERRED, 0, nodes_of());
	KTEST_ASSERT(t, bind.pol && local.pol);
	bind.pol->v.nodes = nodes_of(0);
	local.pol->flags |= MPOL_F_LOCAL;

	PseudoArea whole(0, 10), middle(3, 3);
	KTEST_ASSERT(t, mpol_set_shared_policy(&sp, &whole.vma, bind.pol) == 0);
	KTEST_ASSERT(t, mpol_set_shared_policy(&sp, &middle.vma, local.pol) == 0);
	/* Head with the old policy, the new range, and a tail with a copy of the old one. */
	KTEST_EXPECT_EQ(t, count_ranges(&sp), 3);

	struct Expect {
		unsigned long idx;
		struct mempolicy *like;
	} expect[] = { { 0, bind.pol }, { 2, bind.pol }, { 3, local.pol }, { 5, local.pol },
		       { 6, bind.pol }, { 9, bind.pol }, { 10, nullptr } };
	struct mempolicy *head = nullptr, *tail = nullptr;
	for (const Expect &e : expect) {
		struct mempolicy *got = mpol_shared_policy_lookup(&sp, e.idx);
		if (!e.like) {
			KTEST_EXPECT(t, got == nullptr);
			continue;
		}
		KTEST_ASSERT(t, got != nullptr);
		/* The lookup's extra reference on a range-owned copy. */
		KTEST_EXPECT(t, got != e.like && (got->flags & MPOL_F_SHARED));
		KTEST_EXPECT_EQ(t, atomic_read(&got->refcnt), 2);
		KTEST_EXPECT_EQ(t, got->mode, e.like->mode);
		if (e.like->mode == MPOL_BIND)
			KTEST_EXPECT(t, nodes_equal(got->v.nodes, e.like->v.nodes));
		else
			KTEST_EXPECT(t, got->flags & MPOL_F_LOCAL);
		if (e.idx == 0)
			head = got;
		if (e.idx == 9)
			tail = got;
		mpol_cond_put(got);
		KTEST_EXPECT_EQ(t, atomic_read(&got->refcnt), 1);
	}
	KTEST_EXPECT(t, head && tail && head != tail && mpol_equal(head, tail));

	/* The default over everything empties the tree. */
	KTEST_EXPECT_EQ(t, mpol_set_shared_policy(&sp, &whole.vma, nullptr), 0);
	KTEST_EXPECT_EQ(t, count_ranges(&sp), 0);

	/* A mount policy becomes one range over the whole file; the caller's reference goes. */
	struct mempolicy *mount = mpol_new(MPOL_INTERLEAVE, MPOL_F_STATIC_NODES, &bind.pol->v.nodes);
	KTEST_ASSERT(t, !IS_ERR(mount));
	mount->v.nodes = mount->w.user_nodemask = nodes_of(0);
	mpol_get(mount);
	mpol_shared_policy_init(&sp, mount);
	KTEST_EXPECT_EQ(t, atomic_read(&mount->refcnt), 1);
	KTEST_EXPECT_EQ(t, count_ranges(&sp), 1);
	struct mempolicy *got = mpol_shared_policy_lookup(&sp, 123456);
	KTEST_EXPECT(t, got && got->mode == MPOL_INTERLEAVE && nodes_equal(got->v.nodes, nodes_of(0)));
	mpol_cond_put(got);
	mpol_put(mount);
	mpol_free_shared_policy(&sp);
	KTEST_EXPECT_EQ(t, count_ranges(&sp), 0);
}

/* Policy objects in use, per-processor slabs flushed back so that free ones are not counted. */
unsigned long policies_in_use(void)
{
	struct slabinfo info = {};
	kmem_cache_shrink(policy_cache);
	get_slabinfo(policy_cache, &info);
	return info.active_objs;
}

struct RangeRacer {
	struct shared_policy *sp;
	struct mempolicy *pol;
};

/* Sets the whole file's range and takes it away again, until stopped. */
int whole_range_racer(void *arg)
{
	auto *r = static_cast<RangeRacer *>(arg);
	PseudoArea whole(0, 10);
	while (!kthread_should_stop()) {
		mpol_set_shared_policy(r->sp, &whole.vma, r->pol);
		mpol_set_shared_policy(r->sp, &whole.vma, nullptr);
	}
	return 0;
}

/*
 * A split of a range drops the tree's lock to allocate its spares; when an
 * update in that window takes the straddling range away, the restart finds
 * nothing to split and drops the spares unused. Every such drop must free
 * its policy: none may be left behind once the tree is gone. Races on
 * several processors only (one processor rarely preempts in the window).
 */
void shared_policy_split_race(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors to race the split");
	struct shared_policy sp;
	mpol_shared_policy_init(&sp, nullptr);
	ScopedPolicy bind(MPOL_BIND, 0, nodes_of(0));
	ScopedPolicy local(MPOL_PREFERRED, 0, nodes_of());
	KTEST_ASSERT(t, bind.pol && local.pol);
	bind.pol->v.nodes = nodes_of(0);
	local.pol->flags |= MPOL_F_LOCAL;

	const unsigned long before = policies_in_use();
	RangeRacer racer = { &sp, bind.pol };
	struct task_struct *k = kthread_run(whole_range_racer, &racer, "mpol_racer");
	KTEST_ASSERT(t, !IS_ERR(k));
	PseudoArea middle(3, 3);
	for (int i = 0; i < 20000; i++)
		KTEST_EXPECT_EQ(t, mpol_set_shared_policy(&sp, &middle.vma, local.pol), 0);
	kthread_stop(k);
	mpol_free_shared_policy(&sp);
	const unsigned long after = policies_in_use();
	/* A little slack for policies other tasks hold meanwhile (a fork's copy). */
	if (after > before + 4)
		ktest_fail(t, __FILE__, __LINE__, "%lu policy objects in use after, %lu before", after, before);
}

/* An area whose policy comes from a shared tree, as a shared-memory file's does. */
struct shared_policy *area_tree;

struct mempolicy *area_tree_policy(struct vm_area_struct *vma, unsigned long addr)
{
	return mpol_shared_policy_lookup(area_tree, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT));
}

constinit const struct vm_operations_struct area_tree_ops = { .get_policy = area_tree_policy };

/*
 * alloc_pages_vma with each kind of area policy: a page comes back, and the
 * reference a shared lookup took is dropped again (a lost drop leaks the
 * policy, an extra one frees it under the tree).
 */
void area_allocation_drops_lookup_reference(struct ktest *t)
{
	struct shared_policy sp;
	mpol_shared_policy_init(&sp, nullptr);
	area_tree = &sp;
	const int node = numa_node_id();
	ScopedPolicy bind(MPOL_BIND, 0, nodes_of(node));
	ScopedPolicy interleave(MPOL_INTERLEAVE, 0, nodes_of(node));
	KTEST_ASSERT(t, bind.pol && interleave.pol);
	bind.pol->v.nodes = interleave.pol->v.nodes = nodes_of(node);

	/* Pages 0-3 bound, 4-7 interleaved. */
	PseudoArea low(0, 4), high(4, 4), whole(0, 8);
	KTEST_ASSERT(t, mpol_set_shared_policy(&sp, &low.vma, bind.pol) == 0);
	KTEST_ASSERT(t, mpol_set_shared_policy(&sp, &high.vma, interleave.pol) == 0);
	whole.vma.vm_ops = &area_tree_ops;

	PseudoArea own(0, 1);
	own.vma.vm_policy = bind.pol;

	struct Case {
		const char *what;
		struct vm_area_struct *vma;
		unsigned long page;
	} cases[] = {
		{ "shared bind", &whole.vma, 1 },
		{ "shared interleave", &whole.vma, 6 },
		{ "area's own bind", &own.vma, 0 },
		{ "task policy", nullptr, 0 },
	};
	for (const Case &c : cases) {
		const unsigned long addr = c.vma ? c.vma->vm_start + c.page * PAGE_SIZE : 0;
		struct mempolicy *tree_pol = c.vma == &whole.vma ? area_tree_policy(c.vma, addr) : nullptr;
		const int refs = tree_pol ? atomic_read(&tree_pol->refcnt) - 1 : 0;
		const int own_refs = atomic_read(&bind.pol->refcnt);
		if (tree_pol)
			mpol_cond_put(tree_pol);

		struct page *page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, c.vma, addr, node, false);
		if (!page) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no page", c.what);
			continue;
		}
		/*
		 * The suites' task keeps the interleave start-up gives it, so the
		 * task-policy row may land on either node: it checks references only.
		 */
		if (c.vma && page_to_nid(page) != node)
			ktest_fail(t, __FILE__, __LINE__, "%s: page on node %d, expected %d", c.what,
				   page_to_nid(page), node);
		__free_pages(page, 0);
		if (tree_pol && atomic_read(&tree_pol->refcnt) != refs)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d references after, %d before", c.what,
				   atomic_read(&tree_pol->refcnt), refs);
		if (atomic_read(&bind.pol->refcnt) != own_refs)
			ktest_fail(t, __FILE__, __LINE__, "%s: the area's own policy has %d references, %d before",
				   c.what, atomic_read(&bind.pol->refcnt), own_refs);
	}
	mpol_free_shared_policy(&sp);
	area_tree = nullptr;
}

/* -------------------------------------------------------------- placement */

constexpr int PLACEMENT_PAGES = 32;

struct Placement {
	int nid[PLACEMENT_PAGES];
	bool ok;
};

/* Allocates and frees PLACEMENT_PAGES pages under the current policy, noting their nodes. */
Placement place_pages(gfp_t gfp)
{
	Placement r = {};
	struct page *pages[PLACEMENT_PAGES];
	r.ok = true;
	for (int i = 0; i < PLACEMENT_PAGES; i++) {
		pages[i] = alloc_pages(gfp, 0);
		if (!pages[i]) {
			r.ok = false;
			r.nid[i] = -1;
			continue;
		}
		r.nid[i] = page_to_nid(pages[i]);
	}
	for (struct page *p : pages)
		if (p)
			__free_pages(p, 0);
	return r;
}

/* Interleave hits of every zone, the per-processor differentials included. */
unsigned long interleave_hits(void)
{
	unsigned long sum = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		sum += zone_page_state_snapshot(zone, NUMA_INTERLEAVE_HIT);
	return sum;
}

bool two_node_machine(struct ktest *t)
{
	return num_online_nodes() == 2 && node_state(0, N_MEMORY) && node_state(1, N_MEMORY);
}

long set_policy(int mode, nodemask_t m)
{
	KernelAccess kernel;
	return sys_set_mempolicy(mode, m.bits, MAX_NUMNODES + 1);
}

void pages_land_on_policy_nodes(struct ktest *t)
{
	if (!ktest_named("mempolicy_placement"))
		KTEST_SKIP(t, "needs the two-node machine: runs only as ktest=mempolicy_placement");
	KTEST_ASSERT(t, two_node_machine(t));

	/* Free and slab pages, once deferred frees have settled (the child's task and stack come back late). */
	const long free_before = ktest_mm::settled_pages_out();

	int rc = run_in_child([&]() {
		struct Step {
			const char *what;
			int mode;
			nodemask_t nodes;
			gfp_t gfp;
			int expect[2]; /* the nodes of pages 2k and 2k+1 */
		} steps[] = {
			{ "bind 1", MPOL_BIND, nodes_of(1), GFP_KERNEL, { 1, 1 } },
			{ "bind 0", MPOL_BIND, nodes_of(0), GFP_KERNEL, { 0, 0 } },
			{ "preferred 1", MPOL_PREFERRED, nodes_of(1), GFP_KERNEL, { 1, 1 } },
			{ "preferred 0", MPOL_PREFERRED, nodes_of(0), GFP_KERNEL, { 0, 0 } },
			{ "interleave 0-1", MPOL_INTERLEAVE, nodes_of(0, 1), GFP_KERNEL, { 0, 1 } },
			/* Below the policy zone a bind does not apply: node 1 has no DMA zone. */
			{ "bind 1, DMA", MPOL_BIND, nodes_of(1), GFP_KERNEL | GFP_DMA, { 0, 0 } },
		};
		int failed = 0;
		for (const Step &s : steps) {
			if (set_policy(s.mode, s.nodes) != 0) {
				ktest_fail(t, __FILE__, __LINE__, "%s: set_mempolicy failed", s.what);
				failed++;
				continue;
			}
			const unsigned long hits_before = interleave_hits();
			Placement p = place_pages(s.gfp);
			/* Every interleaved page came from its node's first zone, and counts as a hit. */
			const unsigned long hits = interleave_hits() - hits_before;
			if (hits != (s.mode == MPOL_INTERLEAVE ? PLACEMENT_PAGES : 0)) {
				ktest_fail(t, __FILE__, __LINE__, "%s: %lu interleave hits", s.what, hits);
				failed++;
			}
			for (int i = 0; i < PLACEMENT_PAGES; i++) {
				if (p.nid[i] != s.expect[i & 1]) {
					ktest_fail(t, __FILE__, __LINE__, "%s: page %d on node %d, expected %d", s.what, i,
						   p.nid[i], s.expect[i & 1]);
					failed++;
					break;
				}
			}
		}
		/* The default: the node of the allocating processor. */
		KernelAccess kernel;
		if (sys_set_mempolicy(MPOL_DEFAULT, nullptr, 0))
			return failed + 1;
		for (int i = 0; i < 8; i++) {
			migrate_disable();
			struct page *page = alloc_pages(GFP_KERNEL, 0);
			const int here = numa_node_id();
			migrate_enable();
			if (!page)
				return failed + 1;
			if (page_to_nid(page) != here) {
				ktest_fail(t, __FILE__, __LINE__, "default: node %d, processor on %d", page_to_nid(page),
					   here);
				failed++;
			}
			__free_pages(page, 0);
		}
		return failed;
	});
	KTEST_EXPECT_EQ(t, rc, 0);

	const long free_after = ktest_mm::settled_pages_out();
	if (free_before - free_after > 16)
		ktest_fail(t, __FILE__, __LINE__, "free and slab pages %ld before, %ld after", free_before, free_after);
}

/* A task policy of another node is what alloc_pages_vma falls back to without an area policy. */
void area_allocation_uses_task_policy(struct ktest *t)
{
	if (!ktest_named("mempolicy_placement"))
		KTEST_SKIP(t, "needs the two-node machine: runs only as ktest=mempolicy_placement");
	KTEST_ASSERT(t, two_node_machine(t));

	int rc = run_in_child([&]() {
		if (set_policy(MPOL_BIND, nodes_of(1)))
			return 1;
		struct page *page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, nullptr, 0, numa_node_id(), false);
		if (!page)
			return 2;
		const int nid = page_to_nid(page);
		__free_pages(page, 0);
		if (nid != 1)
			return 3;

		/* An area's own interleave policy places by offset in the area, whatever the task's. */
		struct vm_area_struct vma;
		memset(&vma, 0, sizeof(vma));
		vma.vm_start = 0x10000000;
		vma.vm_end = vma.vm_start + 8 * PAGE_SIZE;
		vma.vm_pgoff = 1;
		nodemask_t both = nodes_of(0, 1);
		vma.vm_policy = mpol_new(MPOL_INTERLEAVE, 0, &both);
		if (IS_ERR(vma.vm_policy))
			return 4;
		vma.vm_policy->v.nodes = both;
		int bad = 0;
		for (unsigned long i = 0; i < 8; i++) {
			page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, &vma, vma.vm_start + i * PAGE_SIZE,
					       numa_node_id(), false);
			if (!page)
				return 5;
			/* pgoff 1 + i: odd offsets on node 1. */
			if (page_to_nid(page) != (int)((1 + i) & 1))
				bad++;
			__free_pages(page, 0);
		}
		mpol_put(vma.vm_policy);
		return bad ? 6 : 0;
	});
	KTEST_EXPECT_EQ(t, rc, 0);
}

} // namespace

KTEST_SUITE(mempolicy, KTEST_CASE(set_mempolicy_arguments), KTEST_CASE(set_mempolicy_faulting_mask),
	    KTEST_CASE(set_mempolicy_replaces), KTEST_CASE(interleave_choices), KTEST_CASE(rebind_cases),
	    KTEST_CASE(shared_policy_ranges), KTEST_CASE(shared_policy_split_race),
	    KTEST_CASE(area_allocation_drops_lookup_reference));

KTEST_SUITE(mempolicy_placement, KTEST_CASE(pages_land_on_policy_nodes),
	    KTEST_CASE(area_allocation_uses_task_policy));
