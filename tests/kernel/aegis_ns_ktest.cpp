/*
 * Aegis namespace lookup by name under RCU: a child namespace is found
 * with a reference while it lives, and not at all once its last reference
 * is gone (a removal unlinks it, a reader that walked the list before the
 * unlink still reaches it until the grace period ends).
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include "../../security/aegis/include/policy.h"

namespace {

void find_namespace_takes_live_ones_only(struct ktest *t)
{
	struct aa_namespace *parent = alloc_namespace(nullptr, "ktest_parent");
	KTEST_ASSERT(t, parent);
	struct aa_namespace *child = alloc_namespace(parent->base.hname, "ktest_child");
	if (!child)
		free_namespace(parent);
	KTEST_ASSERT(t, child);
	atomic_t *count = &child->unconfined->count.refcount;
	/* the parent's list holds the child's one reference */
	list_add_rcu(&child->base.list, &parent->sub_ns);

	struct aa_namespace *found = aa_find_namespace(parent, "ktest_child");
	KTEST_EXPECT(t, found == child);
	KTEST_EXPECT_EQ(t, atomic_read(count), 2);
	if (found)
		atomic_dec(count);
	KTEST_EXPECT(t, !aa_find_namespace(parent, "ktest_other"));

	/* the moment after a removal dropped the last reference, before the grace period */
	atomic_set(count, 0);
	found = aa_find_namespace(parent, "ktest_child");
	KTEST_EXPECT(t, !found);
	KTEST_EXPECT_EQ(t, atomic_read(count), 0);

	atomic_set(count, 1);
	list_del_init(&child->base.list);
	free_namespace(child);
	free_namespace(parent);
}

} // namespace

KTEST_SUITE(aegis_ns, KTEST_CASE(find_namespace_takes_live_ones_only));
