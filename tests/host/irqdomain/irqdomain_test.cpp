/*
 * Runs the irq domain code on top of the fake interrupt core: flat domains with linear, legacy and
 * tree lookups, two-level hierarchies, firmware references and the cell translators. The callbacks
 * append lines to events, so tests can compare which ran and in what order, while map_result and
 * child_result make them fail on request. The Domain fixture resets the shared state, removes the
 * domains handed to keep() and then requires the count of live slab objects to be back where it
 * started. A test therefore has to undo its own mappings. Hierarchy adds a parent and a child
 * domain to that fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irqdomain_env.h"
#include "common/printk_host.h"
#include "common/slab_host.h"

namespace {

using irq_env::calls;

struct irq_chip parent_chip = { .name = "parent-chip" };
struct irq_chip child_chip = { .name = "child-chip" };
std::vector<std::string> events;
// Zero lets flat_map() succeed; any other value is returned as its error before a chip is set.
int map_result;

int flat_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	events.push_back("map " + std::to_string(virq) + " " + std::to_string(hw));
	if (map_result)
		return map_result;
	irq_set_chip_and_handler(virq, &child_chip, nullptr);
	return 0;
}

void flat_unmap(struct irq_domain *d, unsigned int virq)
{
	events.push_back("unmap " + std::to_string(virq));
}

const struct irq_domain_ops flat_ops = { .map = flat_map, .unmap = flat_unmap };

class Domain : public ::testing::Test {
protected:
	std::vector<struct irq_domain *> domains;
	long live_before = 0;

	void SetUp() override
	{
		// Objects of an earlier test may still wait for their grace period. Freed after the count
		// is taken, they would make the baseline too high and the comparison in TearDown() fail.
		rcu_barrier();
		live_before = slab_host_live_objects();
		irq_env::reset();
		events.clear();
		map_result = 0;
		// The default domain is a global that outlives a test and could otherwise still point to a
		// removed domain.
		irq_set_default_host(nullptr);
	}
	void TearDown() override
	{
		for (auto *d : domains)
			irq_domain_remove(d);
		rcu_barrier(); /* tree nodes go after a grace period */
		EXPECT_EQ(slab_host_live_objects(), live_before);
	}
	// Hands the domain to TearDown() for removal. A test that removes a domain itself must not
	// pass it here, or it would be removed twice.
	struct irq_domain *keep(struct irq_domain *d)
	{
		domains.push_back(d);
		return d;
	}
	bool requestable(unsigned int virq)
	{
		// make_desc() sets IRQ_NOREQUEST, so true means that a successful association has cleared
		// it.
		return !(irq_to_desc(virq)->status_use_accessors & IRQ_NOREQUEST);
	}
};

TEST_F(Domain, LinearMappingIsCreatedOnceAndFound)
{
	struct irq_domain *d = keep(irq_domain_create_linear(nullptr, 16, &flat_ops, nullptr));
	ASSERT_NE(d, nullptr);
	// flat_ops has no alloc callback, which is what would make the domain a hierarchy.
	EXPECT_EQ(d->flags & IRQ_DOMAIN_FLAG_HIERARCHY, 0u);

	unsigned int virq = irq_create_mapping(d, 5);
	ASSERT_NE(virq, 0u);
	EXPECT_EQ(virq, 5u) << "the hint is hwirq";
	// The second request finds the first mapping, so events holds a single map line.
	EXPECT_EQ(irq_create_mapping(d, 5), virq);
	EXPECT_EQ(events, std::vector<std::string>{ "map 5 5" });
	EXPECT_EQ(irq_find_mapping(d, 5), virq);
	EXPECT_EQ(irq_get_irq_data(virq)->domain, d);
	EXPECT_TRUE(requestable(virq));
	EXPECT_STREQ(d->name, "child-chip") << "named after the first chip";

	/* hwirq 0 is hinted to number 1. */
	EXPECT_EQ(irq_create_mapping(d, 0), 1u);

	// Disposal has to undo each part of the mapping: the lookup entry, the driver's set-up through
	// unmap, and the descriptor.
	irq_dispose_mapping(virq);
	EXPECT_EQ(irq_find_mapping(d, 5), 0u);
	EXPECT_EQ(irq_to_desc(virq), nullptr) << "descriptor freed";
	EXPECT_EQ(events.back(), "unmap 5");
	// The hwirq 0 mapping goes too, so the domain is empty when TearDown() removes it.
	irq_dispose_mapping(1);
}

TEST_F(Domain, OutOfRangeHwirqIsRefused)
{
	// Size 4 covers hwirqs 0 to 3, which makes 4 the first one outside. The refusal comes only
	// after a descriptor was allocated, so that descriptor has to be given back.
	struct irq_domain *d = keep(irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr));
	EXPECT_EQ(irq_create_mapping(d, 4), 0u);
	ASSERT_EQ(host_warnings().size(), 1u);
	// rfind() with position 0 tests for a prefix; the rest of the message is left open.
	EXPECT_EQ(host_warnings()[0].rfind("error: hwirq 0x4 is too large for", 0), 0u);
	EXPECT_EQ(irq_to_desc(4), nullptr) << "descriptor released again";
	/* Beyond the linear map nothing is found. */
	EXPECT_EQ(irq_find_mapping(d, 100), 0u);
}

TEST_F(Domain, LegacyMapsExistingDescriptorsAndSkipsMissingOnes)
{
	for (unsigned int i : { 0u, 1u, 3u })
		irq_env::make_desc(i);
	struct irq_domain *d = keep(irq_domain_add_legacy(nullptr, 4, 0, 0, &flat_ops, nullptr));
	ASSERT_NE(d, nullptr);
	for (unsigned int i : { 0u, 1u, 3u })
		EXPECT_EQ(irq_find_mapping(d, i), i);
	EXPECT_EQ(irq_find_mapping(d, 2), 0u);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "error: virq2 is not allocated");
	// Undoes only the link to the domain and leaves the descriptors, which the test made itself.
	for (unsigned int i : { 0u, 1u, 3u })
		irq_domain_disassociate(d, i);
}

TEST_F(Domain, MapRefusalsUndoTheAssociation)
{
	// A refusal with -EPERM is silent, while -EINVAL is logged once. Either way the error is
	// returned and the association undone.
	struct Case {
		int rc;
		size_t log_lines;
	} cases[] = { { -EPERM, 0 }, { -EINVAL, 1 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rc);
		host_log_reset();
		struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &flat_ops, nullptr);
		// flat_map() refuses before it sets a chip, so the domain would not be named after one;
		// the name is given here for the expected message.
		d->name = "flat";
		map_result = c.rc;
		// Making the descriptor again also wipes what the previous row left in it.
		irq_env::make_desc(7);
		EXPECT_EQ(irq_domain_associate(d, 7, 3), c.rc);
		EXPECT_EQ(irq_get_irq_data(7)->domain, nullptr);
		EXPECT_EQ(irq_find_mapping(d, 3), 0u);
		EXPECT_FALSE(requestable(7));
		auto log = host_log_texts();
		ASSERT_EQ(log.size(), c.log_lines);
		if (c.log_lines)
			EXPECT_EQ(log[0], "irq: flat didn't like hwirq-0x3 to VIRQ7 mapping (rc=-22)");
		// Not given to keep(), since each row makes and removes its own domain.
		irq_domain_remove(d);
	}
}

TEST_F(Domain, SecondVirqForAMappedHwirqIsRefused)
{
	struct Case {
		const char *shape;
		unsigned int size; /* 0: a tree */
	} cases[] = { { "linear", 8 }, { "tree", 0 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.shape);
		// Each row expects exactly one warning, so those of the row before must go.
		host_log_reset();
		struct irq_domain *d = c.size ? irq_domain_create_linear(nullptr, c.size, &flat_ops, nullptr)
					      : irq_domain_create_tree(nullptr, &flat_ops, nullptr);
		irq_env::make_desc(10);
		irq_env::make_desc(11);
		ASSERT_EQ(irq_domain_associate(d, 10, 3), 0);
		EXPECT_EQ(irq_domain_associate(d, 11, 3), -EINVAL);
		ASSERT_EQ(host_warnings().size(), 1u);
		EXPECT_EQ(host_warnings()[0], "error: hwirq 0x3 is already mapped to virq10");
		// The refused line must look as if it had never been associated: no domain, and still not
		// requestable.
		EXPECT_EQ(irq_get_irq_data(11)->domain, nullptr);
		EXPECT_FALSE(requestable(11));
		EXPECT_EQ(irq_find_mapping(d, 3), 10u);
		/* The refused line is not in the domain: its disposal cannot clear the first's entry. */
		irq_dispose_mapping(11);
		EXPECT_EQ(irq_find_mapping(d, 3), 10u);
		irq_dispose_mapping(10);
		EXPECT_EQ(irq_find_mapping(d, 3), 0u);
		irq_domain_remove(d);
	}
}

TEST_F(Domain, TreeDomainMapsLargeHwirqs)
{
	// This hwirq is far beyond the 64 descriptors, so the virq cannot equal it and the lookup has
	// to go through the tree.
	struct irq_domain *d = keep(irq_domain_create_tree(nullptr, &flat_ops, nullptr));
	unsigned int virq = irq_create_mapping(d, 0x12345678);
	ASSERT_NE(virq, 0u);
	EXPECT_EQ(irq_find_mapping(d, 0x12345678), virq);
	EXPECT_EQ(irq_create_mapping(d, 0x12345678), virq);
	irq_dispose_mapping(virq);
	EXPECT_EQ(irq_find_mapping(d, 0x12345678), 0u);
}

TEST_F(Domain, DefaultDomainServesCallsWithoutOne)
{
	// SetUp() left no default domain, so a null domain gives a warning and 0.
	EXPECT_EQ(irq_create_mapping(nullptr, 2), 0u);
	EXPECT_EQ(host_warnings().size(), 1u);
	struct irq_domain *d = keep(irq_domain_create_linear(nullptr, 8, &flat_ops, nullptr));
	irq_set_default_host(d);
	unsigned int virq = irq_create_mapping(nullptr, 2);
	EXPECT_EQ(irq_find_mapping(nullptr, 2), virq);
	irq_dispose_mapping(virq);
}

TEST_F(Domain, StrictMappingsAllocateExactlyThere)
{
	struct irq_domain *d = keep(irq_domain_create_linear(nullptr, 8, &flat_ops, nullptr));
	// Three lines from virq 20 and hwirq 2: hwirqs 2, 3 and 4 become 20, 21 and 22.
	EXPECT_EQ(irq_create_strict_mappings(d, 20, 2, 3), 0);
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(irq_find_mapping(d, 2 + i), 20 + i);
	// Virq 21 is taken by the mappings above. A strict request fails there and does not move on to
	// a free number.
	EXPECT_EQ(irq_create_strict_mappings(d, 21, 6, 1), -EEXIST);
	for (unsigned int i = 0; i < 3; i++)
		irq_dispose_mapping(20 + i);
}

/* ---- Hierarchy ---- */

int parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	events.push_back("parent alloc " + std::to_string(virq));
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 1000 + virq + i, &parent_chip, nullptr);
	return 0;
}

void parent_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	events.push_back("parent free " + std::to_string(virq));
	irq_domain_free_irqs_common(d, virq, nr);
}

void parent_activate(struct irq_domain *d, struct irq_data *data) { events.push_back("parent activate"); }
void parent_deactivate(struct irq_domain *d, struct irq_data *data) { events.push_back("parent deactivate"); }

// Nonzero makes child_alloc() fail after its parent level has been allocated.
int child_result;

int child_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	// The parent level is allocated before the child logs anything, hence the order parent, child
	// in events.
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	events.push_back("child alloc " + std::to_string(virq));
	if (child_result) {
		// The parent level already exists at this point and has to be given back before the error
		// is returned.
		irq_domain_free_irqs_parent(d, virq, nr);
		return child_result;
	}
	// Hwirqs count from 1, so the second line of an allocation gets hwirq 2.
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_info(d, virq + i, i + 1, &child_chip, nullptr, handle_bad_irq, nullptr, "edge");
	return 0;
}

void child_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	events.push_back("child free " + std::to_string(virq));
	// Resets the top level and then passes the release on to the parent, which is why child free
	// is logged before parent free.
	irq_domain_free_irqs_top(d, virq, nr);
}

void child_activate(struct irq_domain *d, struct irq_data *data) { events.push_back("child activate"); }
void child_deactivate(struct irq_domain *d, struct irq_data *data) { events.push_back("child deactivate"); }

const struct irq_domain_ops parent_ops = { .alloc = parent_alloc, .free = parent_free,
					   .activate = parent_activate, .deactivate = parent_deactivate };
const struct irq_domain_ops child_ops = { .alloc = child_alloc, .free = child_free,
					  .activate = child_activate, .deactivate = child_deactivate };

// Adds a two-level stack to the Domain fixture: child on top of parent, both released by the
// inherited TearDown().
class Hierarchy : public Domain {
protected:
	struct irq_domain *parent, *child;
	void SetUp() override
	{
		// Has to run first: it takes the slab count before the two domains exist and clears the
		// state they are built on.
		Domain::SetUp();
		child_result = 0;
		// Size 0 gives the parent a tree, needed for its hwirqs above 1000, while the child gets a
		// linear map of 8.
		parent = keep(irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, nullptr));
		child = keep(irq_domain_create_hierarchy(parent, 0, 8, nullptr, &child_ops, nullptr));
	}
};

TEST_F(Hierarchy, AllocationBuildsOneLevelPerDomain)
{
	EXPECT_TRUE(irq_domain_is_hierarchy(child));
	// One call covers both lines: each alloc callback runs once with nr 2, and the result is the
	// first virq.
	int virq = irq_domain_alloc_irqs(child, 2, NUMA_NO_NODE, nullptr);
	ASSERT_GT(virq, 0);
	unsigned int v = (unsigned int)virq;
	EXPECT_EQ(events, (std::vector<std::string>{ "parent alloc " + std::to_string(v),
						     "child alloc " + std::to_string(v) }));

	// The second line is inspected, so an error in the per-line counting would show. Each level
	// has its own irq_data, but the levels share the irq number and the common part.
	struct irq_data *top = irq_get_irq_data(v + 1);
	ASSERT_NE(top->parent_data, nullptr);
	EXPECT_EQ(top->domain, child);
	EXPECT_EQ(top->hwirq, 2u);
	EXPECT_EQ(top->chip, &child_chip);
	EXPECT_EQ(top->parent_data->domain, parent);
	EXPECT_EQ(top->parent_data->irq, v + 1);
	EXPECT_EQ(top->parent_data->common, top->common);
	EXPECT_EQ(irq_domain_get_irq_data(parent, v + 1), top->parent_data);
	EXPECT_EQ(irq_find_mapping(child, 2), v + 1);
	EXPECT_EQ(irq_find_mapping(parent, 1000 + v + 1), v + 1) << "every level's reverse map";
	EXPECT_TRUE(requestable(v));
	EXPECT_STREQ(parent->name, "parent-chip");

	events.clear();
	// The repeated calls must do nothing: four calls leave four events, one per level and
	// direction. The parent is activated before the child and deactivated after it.
	irq_domain_activate_irq(top);
	irq_domain_activate_irq(top);
	irq_domain_deactivate_irq(top);
	irq_domain_deactivate_irq(top);
	EXPECT_EQ(events, (std::vector<std::string>{ "parent activate", "child activate",
						     "child deactivate", "parent deactivate" }));

	events.clear();
	irq_domain_free_irqs(v, 2);
	EXPECT_EQ(events, (std::vector<std::string>{ "child free " + std::to_string(v),
						     "parent free " + std::to_string(v) }));
	EXPECT_EQ(irq_to_desc(v), nullptr);
	EXPECT_EQ(irq_find_mapping(child, 1), 0u);
	EXPECT_EQ(irq_find_mapping(parent, 1000 + v), 0u);
}

TEST_F(Hierarchy, FailedAllocationReleasesEverything)
{
	child_result = -ENOSPC;
	EXPECT_EQ(irq_domain_alloc_irqs(child, 1, NUMA_NO_NODE, nullptr), -ENOSPC);
	for (int i = 0; i < irq_env::TEST_NR_IRQS; i++)
		EXPECT_FALSE(irq_env::allocated[i]);

	child_result = 0;
	// Slab allocations fail while this object is in scope. The fake core takes its descriptors
	// from an array, not the slab, so they are already claimed when the failure comes and must be
	// released.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(irq_domain_alloc_irqs(child, 1, NUMA_NO_NODE, nullptr), -ENOMEM);
	for (int i = 0; i < irq_env::TEST_NR_IRQS; i++)
		EXPECT_FALSE(irq_env::allocated[i]);
}

TEST_F(Hierarchy, AutoRecursiveDomainAllocatesParentFirst)
{
	// With this flag the domain code itself calls the parent's alloc, so the parent call inside
	// child_alloc() must do nothing; otherwise a third event would appear.
	struct irq_domain *rec = keep(irq_domain_create_hierarchy(
		parent, IRQ_DOMAIN_FLAG_AUTO_RECURSIVE, 8, nullptr, &child_ops, nullptr));
	int virq = irq_domain_alloc_irqs(rec, 1, NUMA_NO_NODE, nullptr);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(events.size(), 2u);
	EXPECT_EQ(events[0].rfind("parent alloc", 0), 0u);
	irq_domain_free_irqs((unsigned int)virq, 1);
	/* child_free's own parent call is skipped for auto-recursive domains. */
	EXPECT_EQ(events.size(), 4u);
	EXPECT_EQ(events[3].rfind("parent free", 0), 0u);
}

TEST_F(Hierarchy, FreeWithoutTopLevelFreeWarnsAndKeepsIt)
{
	// Can allocate but has no free callback, so the free below has to stop at the warning and keep
	// the descriptor.
	static const struct irq_domain_ops no_free = { .alloc = child_alloc };
	struct irq_domain *d = keep(irq_domain_create_hierarchy(parent, 0, 4, nullptr, &no_free, nullptr));
	int virq = irq_domain_alloc_irqs(d, 1, NUMA_NO_NODE, nullptr);
	ASSERT_GT(virq, 0);
	irq_domain_free_irqs((unsigned int)virq, 1);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "NULL pointer, cannot free irq\n");
	EXPECT_NE(irq_to_desc((unsigned int)virq), nullptr);
	/* Clean up by hand: the parent level and the descriptor. */
	d->ops = &child_ops;
	irq_domain_free_irqs((unsigned int)virq, 1);
}

TEST_F(Hierarchy, FlatDomainCannotAllocate)
{
	struct irq_domain *d = keep(irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr));
	// flat_ops has no alloc callback, and the domain has no parent to pass the second request to.
	EXPECT_EQ(irq_domain_alloc_irqs(d, 1, NUMA_NO_NODE, nullptr), -ENOSYS);
	EXPECT_EQ(irq_domain_alloc_irqs_parent(d, 1, 1, nullptr), -ENOSYS);
}

/* ---- Firmware references ---- */

TEST_F(Domain, FwspecMappingHonoursTriggerTypes)
{
	// The fixture's address serves only as a unique value from which the node's name is formed.
	struct fwnode_handle *fw = irq_domain_alloc_fwnode(this);
	ASSERT_NE(fw, nullptr);
	EXPECT_EQ(fw->type, FWNODE_IRQCHIP);
	char want[64];
	snprintf(want, sizeof(want), "irqchip@%016lx", (unsigned long)this);
	// The fwnode is embedded in a larger structure that holds the name, so container_of() steps
	// back to it.
	EXPECT_STREQ(container_of(fw, struct irqchip_fwid, fwnode)->name, want);

	struct irq_domain *d = keep(irq_domain_create_linear(fw, 16, &irq_domain_simple_ops, nullptr));
	// The first cell is the hwirq and the second the trigger type.
	struct irq_fwspec spec = { fw, 2, { 9, IRQ_TYPE_LEVEL_HIGH } };
	// The domain was given no bus token, so a search for a specific one misses it while
	// DOMAIN_BUS_ANY matches.
	EXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_WIRED), nullptr);
	EXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_ANY), d);

	unsigned int virq = irq_create_fwspec_mapping(&spec);
	ASSERT_NE(virq, 0u);
	EXPECT_EQ(irq_get_trigger_type(virq), (u32)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_EQ(irq_create_fwspec_mapping(&spec), virq);

	struct irq_fwspec none = { fw, 1, { 9 } };
	EXPECT_EQ(irq_create_fwspec_mapping(&none), virq) << "no type: the existing mapping";

	struct irq_fwspec edge = { fw, 2, { 9, IRQ_TYPE_EDGE_RISING } };
	// Hwirq 9 is already level-triggered. A different type is refused and not applied over the
	// first.
	EXPECT_EQ(irq_create_fwspec_mapping(&edge), 0u);
	auto log = host_log_texts();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0], "irq: type mismatch, failed to map hwirq-9 for <no-node>!");

	/* An existing mapping without a type takes the requested one. */
	unsigned int plain = irq_create_mapping(d, 4);
	struct irq_fwspec four = { fw, 2, { 4, IRQ_TYPE_EDGE_FALLING } };
	EXPECT_EQ(irq_create_fwspec_mapping(&four), plain);
	EXPECT_EQ(irq_get_trigger_type(plain), (u32)IRQ_TYPE_EDGE_FALLING);

	// With neither a firmware node nor a default domain there is nowhere to map to.
	struct irq_fwspec nowhere = { nullptr, 1, { 1 } };
	EXPECT_EQ(irq_create_fwspec_mapping(&nowhere), 0u);
	EXPECT_EQ(host_log_texts().back(), "irq: no irq domain found for <no-node> !");

	irq_dispose_mapping(virq);
	irq_dispose_mapping(plain);
	irq_domain_free_fwnode(fw);
	// Null is not a node of this kind, and passing it causes the one warning counted below.
	irq_domain_free_fwnode(nullptr);
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST_F(Domain, FwspecWithBadCellCountMapsNothing)
{
	struct fwnode_handle *fw = irq_domain_alloc_fwnode(this);
	ASSERT_NE(fw, nullptr);
	struct irq_domain *cells = keep(irq_domain_create_linear(fw, 16, &irq_domain_simple_ops, nullptr));
	// Without translation callbacks the hwirq is read straight from the first cell, so the cell
	// count has to be checked on this path as well.
	static const struct irq_domain_ops bare = {};
	struct irq_domain *plain = keep(irq_domain_create_linear(nullptr, 16, &bare, nullptr));
	irq_set_default_host(plain);

	// Covers a negative count and one above the array's size with translation, and zero and a
	// negative count without it. Each gives 0 and one warning.
	struct Case {
		struct fwnode_handle *fwnode; /* null: the default domain, without any translation */
		int count;
	} cases[] = { { fw, -1 }, { fw, IRQ_DOMAIN_IRQ_SPEC_PARAMS + 1 }, { nullptr, 0 }, { nullptr, -2 } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		host_log_reset();
		struct irq_fwspec spec = { c.fwnode, c.count, { 9, IRQ_TYPE_LEVEL_HIGH } };
		EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
		EXPECT_EQ(host_warnings().size(), 1u);
		// Hwirq 9 sits in the first cell of each reference, so a count that was wrongly accepted
		// would show up here.
		EXPECT_EQ(irq_find_mapping(cells, 9), 0u);
		EXPECT_EQ(irq_find_mapping(plain, 9), 0u);
	}
	for (int i = 0; i < irq_env::TEST_NR_IRQS; i++)
		EXPECT_FALSE(irq_env::allocated[i]) << "no descriptor left behind: " << i;

	/* The largest count is still a reference. */
	struct irq_fwspec full = { fw, IRQ_DOMAIN_IRQ_SPEC_PARAMS, { 9, IRQ_TYPE_LEVEL_HIGH } };
	unsigned int virq = irq_create_fwspec_mapping(&full);
	EXPECT_NE(virq, 0u);
	irq_dispose_mapping(virq);
	// The default is one of the kept domains, so it is cleared before TearDown() removes that
	// domain.
	irq_set_default_host(nullptr);
	irq_domain_free_fwnode(fw);
}

// The three translators share one signature, so a single table covers them: onecell needs at least
// one cell, twocell two, and onetwocell accepts either and reports no type for one.
TEST(DomainXlate, CellTranslations)
{
	using Xlate = int (*)(struct irq_domain *, struct device_node *, const u32 *, unsigned int,
			      unsigned long *, unsigned int *);
	struct Case {
		Xlate fn;
		unsigned int cells;
		int ret;
		unsigned long hwirq;
		unsigned int type;
	} cases[] = {
		{ irq_domain_xlate_onecell, 1, 0, 7, IRQ_TYPE_NONE },
		{ irq_domain_xlate_onecell, 0, -EINVAL, 0, 0 },
		{ irq_domain_xlate_twocell, 2, 0, 7, 0x4 },
		{ irq_domain_xlate_twocell, 1, -EINVAL, 0, 0 },
		{ irq_domain_xlate_onetwocell, 1, 0, 7, IRQ_TYPE_NONE },
		{ irq_domain_xlate_onetwocell, 2, 0, 7, 0x4 },
		{ irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0 },
	};
	// The second cell carries more than the type: only its low four bits are kept, so 0x34 comes
	// out as 0x4.
	const u32 spec[2] = { 7, 0x34 };
	for (const Case &c : cases) {
		host_log_reset();
		// Zeroed for each row, so a refused translation also shows that it left both outputs
		// alone.
		unsigned long hwirq = 0;
		unsigned int type = 0;
		EXPECT_EQ(c.fn(nullptr, nullptr, spec, c.cells, &hwirq, &type), c.ret);
		EXPECT_EQ(hwirq, c.hwirq);
		EXPECT_EQ(type, c.type);
		EXPECT_EQ(host_warnings().size(), c.ret ? 1u : 0u);
	}
}

} // namespace
