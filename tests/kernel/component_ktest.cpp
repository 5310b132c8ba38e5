/*
 * Component aggregation: a master binds only once every component of its
 * match list is there, binds them in match order, unbinds when one leaves,
 * rolls back a failed component bind, and does not take another master's
 * components. What a component claims while bound goes when it unbinds.
 */
#include <varno/ktest.h>
#include <varno/component.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>

#include "devres_ktest_dev.h"

namespace {

/* What happened, in order: "M" master bind, "m" master unbind, "1".."3" bind, "a".."c" unbind. */
constinit char events[64];
constinit int failing_component;	/* index (1-based) whose bind fails, 0 for none */
constinit struct device *comp_devs[4];

void note(char c)
{
	size_t n = strlen(events);

	if (n < sizeof(events) - 1)
		events[n] = c;
}

int index_of(struct device *dev)
{
	for (int i = 1; i < 4; i++)
		if (comp_devs[i] == dev)
			return i;
	return 0;
}

int comp_bind(struct device *comp, struct device *, void *)
{
	const int i = index_of(comp);

	if (i == failing_component)
		return -EIO;
	note((char)('0' + i));
	/* Claimed while bound: must be gone after unbinding. */
	return devm_kmalloc(comp, 32, GFP_KERNEL) ? 0 : -ENOMEM;
}

void comp_unbind(struct device *comp, struct device *, void *)
{
	note((char)('a' + index_of(comp) - 1));
}

constexpr struct component_ops comp_ops = { comp_bind, comp_unbind };

int master_bind(struct device *master)
{
	note('M');
	return component_bind_all(master, nullptr);
}

void master_unbind(struct device *master)
{
	note('m');
	component_unbind_all(master, nullptr);
}

constexpr struct component_master_ops master_ops = { master_bind, master_unbind };

int compare_dev(struct device *dev, void *data)
{
	return dev == data;
}

/* Resources left on a device's list (released and counted). */
int leftover(struct device *dev)
{
	return devres_release_all(dev);
}

struct Rig {
	TestDevice master, c1, c2, c3;

	Rig()
	{
		comp_devs[1] = c1.dev;
		comp_devs[2] = c2.dev;
		comp_devs[3] = c3.dev;
		memset(events, 0, sizeof(events));
		failing_component = 0;
	}
	bool ok() const { return master.dev && c1.dev && c2.dev && c3.dev; }
	struct component_match *match_of(int a, int b)
	{
		struct component_match *match = nullptr;

		component_match_add(master.dev, &match, compare_dev, comp_devs[a]);
		component_match_add(master.dev, &match, compare_dev, comp_devs[b]);
		return match;
	}
};

void binds_when_complete_in_match_order(struct ktest *t)
{
	Rig r;

	KTEST_ASSERT(t, r.ok());
	/* Match order 2, 1; registration order 1, 2. */
	KTEST_EXPECT_EQ(t, component_master_add_with_match(r.master.dev, &master_ops, r.match_of(2, 1)), 0);
	KTEST_EXPECT_STREQ(t, events, "");
	KTEST_EXPECT_EQ(t, component_add(r.c1.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "");
	KTEST_EXPECT_EQ(t, component_add(r.c2.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "M21");

	/* One component leaves: one master unbind, components unbound in reverse. */
	component_del(r.c1.dev, &comp_ops);
	KTEST_EXPECT_STREQ(t, events, "M21mab");
	KTEST_EXPECT_EQ(t, leftover(r.c1.dev), 0);
	/* It comes back: bound again. */
	KTEST_EXPECT_EQ(t, component_add(r.c1.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "M21mabM21");

	component_master_del(r.master.dev, &master_ops);
	KTEST_EXPECT_STREQ(t, events, "M21mabM21mab");
	component_del(r.c1.dev, &comp_ops);
	component_del(r.c2.dev, &comp_ops);
	KTEST_EXPECT_STREQ(t, events, "M21mabM21mab");
	KTEST_EXPECT_EQ(t, leftover(r.c1.dev) + leftover(r.c2.dev), 0);
	/* Only the match list is left on the master. */
	KTEST_EXPECT_EQ(t, leftover(r.master.dev), 1);
}

void master_registered_last_binds_at_once(struct ktest *t)
{
	Rig r;

	KTEST_ASSERT(t, r.ok());
	KTEST_EXPECT_EQ(t, component_add(r.c1.dev, &comp_ops), 0);
	KTEST_EXPECT_EQ(t, component_add(r.c2.dev, &comp_ops), 0);
	KTEST_EXPECT_EQ(t, component_master_add_with_match(r.master.dev, &master_ops, r.match_of(1, 2)), 0);
	KTEST_EXPECT_STREQ(t, events, "M12");
	component_master_del(r.master.dev, &master_ops);
	KTEST_EXPECT_STREQ(t, events, "M12mba");
	component_del(r.c1.dev, &comp_ops);
	component_del(r.c2.dev, &comp_ops);
}

void failed_component_bind_rolls_back(struct ktest *t)
{
	Rig r;

	KTEST_ASSERT(t, r.ok());
	failing_component = 2;
	KTEST_EXPECT_EQ(t, component_master_add_with_match(r.master.dev, &master_ops, r.match_of(1, 2)), 0);
	KTEST_EXPECT_EQ(t, component_add(r.c1.dev, &comp_ops), 0);
	/* The master's bind fails with the component's error: the new component is not kept. */
	KTEST_EXPECT_EQ(t, component_add(r.c2.dev, &comp_ops), -EIO);
	KTEST_EXPECT_STREQ(t, events, "M1a");
	KTEST_EXPECT_EQ(t, leftover(r.c1.dev), 0);

	/* Fixed and added again: binds. */
	failing_component = 0;
	KTEST_EXPECT_EQ(t, component_add(r.c2.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "M1aM12");
	component_master_del(r.master.dev, &master_ops);
	component_del(r.c1.dev, &comp_ops);
	component_del(r.c2.dev, &comp_ops);
}

void another_masters_component_is_not_taken(struct ktest *t)
{
	Rig r;
	TestDevice other;
	struct component_match *match_b = nullptr;

	KTEST_ASSERT(t, r.ok() && other.dev);
	KTEST_EXPECT_EQ(t, component_add(r.c1.dev, &comp_ops), 0);
	KTEST_EXPECT_EQ(t, component_add(r.c2.dev, &comp_ops), 0);
	KTEST_EXPECT_EQ(t, component_master_add_with_match(r.master.dev, &master_ops, r.match_of(1, 2)), 0);
	KTEST_EXPECT_STREQ(t, events, "M12");

	/* B wants 1 and 3: 1 belongs to the first master, so B waits even with 3 there. */
	component_match_add(other.dev, &match_b, compare_dev, comp_devs[1]);
	component_match_add(other.dev, &match_b, compare_dev, comp_devs[3]);
	KTEST_EXPECT_EQ(t, component_master_add_with_match(other.dev, &master_ops, match_b), 0);
	KTEST_EXPECT_EQ(t, component_add(r.c3.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "M12");

	/* The first master goes: its components are free, and B takes 1 when 3 is re-added. */
	component_master_del(r.master.dev, &master_ops);
	KTEST_EXPECT_STREQ(t, events, "M12mba");
	component_del(r.c3.dev, &comp_ops);
	KTEST_EXPECT_EQ(t, component_add(r.c3.dev, &comp_ops), 0);
	KTEST_EXPECT_STREQ(t, events, "M12mbaM13");
	component_master_del(other.dev, &master_ops);
	for (int i = 1; i < 4; i++)
		component_del(comp_devs[i], &comp_ops);
}

void match_list_grows(struct ktest *t)
{
	TestDevice m;
	struct component_match *match = nullptr;

	KTEST_ASSERT(t, m.dev);
	/* Past the first 16 entries the list grows; one managed record holds it. */
	for (int i = 0; i < 40; i++)
		component_match_add(m.dev, &match, compare_dev, nullptr);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(match));
	KTEST_EXPECT_EQ(t, leftover(m.dev), 1);
}

void removing_unknown_component_warns(struct ktest *t)
{
	if (!ktest_named("component_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	TestDevice d;

	KTEST_ASSERT(t, d.dev);
	component_del(d.dev, &comp_ops);
	/* An error pointer for a match list is refused, not dereferenced. */
	KTEST_EXPECT_EQ(t, component_master_add_with_match(
				   d.dev, &master_ops,
				   static_cast<struct component_match *>(ERR_PTR(-ENOMEM))),
			-ENOMEM);
}

} // namespace

KTEST_SUITE(component, KTEST_CASE(binds_when_complete_in_match_order),
	    KTEST_CASE(master_registered_last_binds_at_once),
	    KTEST_CASE(failed_component_bind_rolls_back),
	    KTEST_CASE(another_masters_component_is_not_taken), KTEST_CASE(match_list_grows));
KTEST_SUITE(component_warn, KTEST_CASE(removing_unknown_component_warns));
