/*
 * Interrupt domains and affinity over the real descriptor layer: mappings
 * allocate and free real descriptors, a hierarchy gets one level per
 * domain (its parent records outliving a reader of the tree under RCU),
 * and an affinity change reaches the chip.
 */
#include <varno/ktest.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/numa.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/string.h>

static struct irq_chip ktest_chip = { .name = "ktest-chip" };
static int map_calls;

static int ktest_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	map_calls++;
	irq_set_chip_and_handler(virq, &ktest_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops ktest_flat_ops = { .map = ktest_map };

static void linear_mapping_over_real_descriptors(struct ktest *t)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &ktest_flat_ops, nullptr);
	KTEST_ASSERT(t, d);
	map_calls = 0;

	unsigned int virq = irq_create_mapping(d, 3);
	KTEST_ASSERT(t, virq);
	KTEST_EXPECT_EQ(t, irq_create_mapping(d, 3), virq);
	KTEST_EXPECT_EQ(t, map_calls, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 3), virq);
	KTEST_EXPECT_EQ(t, irq_get_irq_data(virq)->hwirq, 3UL);
	KTEST_EXPECT(t, irq_get_chip(virq) == &ktest_chip);
	KTEST_EXPECT(t, !(irq_to_desc(virq)->status_use_accessors & IRQ_NOREQUEST));
	KTEST_EXPECT_STREQ(t, d->name, "ktest-chip");

	irq_dispose_mapping(virq);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 3), 0U);
	KTEST_EXPECT(t, !irq_to_desc(virq));
	irq_domain_remove(d);
}

/* A controller whose first map waits until the test lets it go: a second mapper runs meanwhile. */
static struct {
	struct completion entered, release;
	int maps;
} slow;

static int ktest_slow_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	if (slow.maps++ == 0) {
		complete(&slow.entered);
		wait_for_completion_timeout(&slow.release, msecs_to_jiffies(10000));
	}
	irq_set_chip_and_handler(virq, &ktest_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops ktest_slow_ops = { .map = ktest_slow_map };

struct Mapper {
	struct irq_domain *d;
	unsigned int virq;
	struct completion done;
};

static int mapper_fn(void *arg)
{
	auto *m = static_cast<Mapper *>(arg);
	m->virq = irq_create_mapping(m->d, 5);
	complete(&m->done);
	return 0;
}

/*
 * Two mappers of one hwirq at once: the second waits for the first and
 * gets its virq, rather than a second descriptor that takes over the
 * reverse map and leaves the first line mapped but unfindable.
 */
static void concurrent_mappings_of_one_hwirq_share_the_virq(struct ktest *t)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &ktest_slow_ops, nullptr);
	KTEST_ASSERT(t, d);
	slow.maps = 0;
	init_completion(&slow.entered);
	init_completion(&slow.release);
	Mapper a{ d, 0, {} }, b{ d, 0, {} };
	init_completion(&a.done);
	init_completion(&b.done);

	struct task_struct *ta = kthread_run(mapper_fn, &a, "ktest-map-a");
	KTEST_ASSERT(t, !IS_ERR(ta));
	KTEST_EXPECT(t, wait_for_completion_timeout(&slow.entered, msecs_to_jiffies(10000)) > 0);
	struct task_struct *tb = kthread_run(mapper_fn, &b, "ktest-map-b");
	const bool b_started = !IS_ERR(tb);
	/* Let the second mapper get as far as it can while the first is inside map. */
	msleep(50);
	complete(&slow.release);
	wait_for_completion(&a.done);
	if (b_started)
		wait_for_completion(&b.done);
	KTEST_ASSERT(t, b_started);

	KTEST_EXPECT(t, a.virq != 0);
	KTEST_EXPECT_EQ(t, b.virq, a.virq);
	KTEST_EXPECT_EQ(t, slow.maps, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), a.virq);

	if (b.virq && b.virq != a.virq)
		irq_dispose_mapping(b.virq);
	if (a.virq)
		irq_dispose_mapping(a.virq);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), 0U);
	irq_domain_remove(d);
}

static int activations[2];

static int ktest_parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 100 + i, &ktest_chip, nullptr);
	return 0;
}

static int ktest_child_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_info(d, virq + i, i, &ktest_chip, nullptr, handle_simple_irq, nullptr,
				    "simple");
	return 0;
}

static void ktest_parent_activate(struct irq_domain *d, struct irq_data *data)
{
	activations[0] = activations[1] + 1;
}

static void ktest_child_activate(struct irq_domain *d, struct irq_data *data)
{
	activations[1] = activations[0] + 1;
}

static const struct irq_domain_ops ktest_parent_ops = {
	.alloc = ktest_parent_alloc, .free = irq_domain_free_irqs_common,
	.activate = ktest_parent_activate,
};
static const struct irq_domain_ops ktest_child_ops = {
	.alloc = ktest_child_alloc, .free = irq_domain_free_irqs_top,
	.activate = ktest_child_activate,
};

static void hierarchy_allocates_one_level_per_domain(struct ktest *t)
{
	struct irq_domain *parent =
		irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &ktest_parent_ops, nullptr);
	struct irq_domain *child =
		irq_domain_create_hierarchy(parent, 0, 4, nullptr, &ktest_child_ops, nullptr);
	KTEST_ASSERT(t, parent && child);

	int virq = irq_domain_alloc_irqs(child, 2, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT(t, virq > 0);
	unsigned int v = (unsigned int)virq;
	struct irq_data *top = irq_get_irq_data(v + 1);
	KTEST_ASSERT(t, top && top->parent_data);
	KTEST_EXPECT(t, top->domain == child);
	KTEST_EXPECT(t, top->parent_data->domain == parent);
	KTEST_EXPECT_EQ(t, top->parent_data->hwirq, 101UL);
	KTEST_EXPECT_EQ(t, irq_find_mapping(child, 1), v + 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(parent, 101), v + 1);

	activations[0] = activations[1] = 0;
	irq_domain_activate_irq(top);
	KTEST_EXPECT_EQ(t, activations[0], 1); /* the root first */
	KTEST_EXPECT_EQ(t, activations[1], 2);
	irq_domain_deactivate_irq(top);

	irq_domain_free_irqs(v, 2);
	KTEST_EXPECT(t, !irq_to_desc(v));
	KTEST_EXPECT_EQ(t, irq_find_mapping(parent, 101), 0U);
	irq_domain_remove(child);
	irq_domain_remove(parent);
}

static struct {
	unsigned int virq;
	struct completion freed;
} tree_free;

/*
 * A parent level's record found in its domain's tree by a reader under RCU
 * (what irq_find_mapping() does) while another thread frees the line: it
 * still reads as the line's until the reader's section ends, and the
 * lookup finds nothing afterwards.
 */
static void parent_record_outlives_a_tree_reader(struct ktest *t)
{
	struct irq_domain *parent =
		irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &ktest_parent_ops, nullptr);
	struct irq_domain *child =
		irq_domain_create_hierarchy(parent, 0, 4, nullptr, &ktest_child_ops, nullptr);
	KTEST_ASSERT(t, parent && child);

	int virq = irq_domain_alloc_irqs(child, 1, NUMA_NO_NODE, nullptr);
	KTEST_ASSERT(t, virq > 0);
	tree_free.virq = (unsigned int)virq;
	init_completion(&tree_free.freed);
	KTEST_EXPECT_EQ(t, irq_find_mapping(parent, 100), tree_free.virq);

	bool done = false;
	unsigned int irq = 0;
	struct irq_domain *domain = nullptr;
	struct task_struct *k = kthread_create(
		[](void *) {
			irq_domain_free_irqs(tree_free.virq, 1);
			complete(&tree_free.freed);
			return 0;
		},
		nullptr, "kt_irqd_free");
	KTEST_ASSERT(t, !IS_ERR(k));
	rcu_read_lock();
	auto *rec = (struct irq_data *)radix_tree_lookup(&parent->revmap_tree, 100);
	wake_up_process(k);
	if (rec) {
		/* No sleeping in the section: wait by spinning (the freer preempts or runs beside). */
		const unsigned long end = jiffies + msecs_to_jiffies(5000);
		while (!(done = completion_done(&tree_free.freed)) && time_before(jiffies, end))
			cpu_relax();
		irq = READ_ONCE(rec->irq);
		domain = READ_ONCE(rec->domain);
	}
	rcu_read_unlock();
	if (!done)
		wait_for_completion(&tree_free.freed);
	KTEST_ASSERT(t, rec);
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_EQ(t, irq, tree_free.virq);
	/* The freeing reset the level's hwirq and chip; the rest is as it was. */
	KTEST_EXPECT(t, domain == parent);
	KTEST_EXPECT_EQ(t, irq_find_mapping(parent, 100), 0U);
	irq_domain_remove(child);
	irq_domain_remove(parent);
}

static unsigned long chip_affinity;

static int ktest_set_affinity(struct irq_data *data, const struct cpumask *dest, bool force)
{
	chip_affinity = cpumask_bits(dest)[0];
	return IRQ_SET_MASK_OK;
}

static void affinity_reaches_the_chip(struct ktest *t)
{
	static struct irq_chip chip = { .name = "ktest-affinity" };
	chip.irq_set_affinity = ktest_set_affinity;
	struct irq_domain *d = irq_domain_create_linear(nullptr, 2, &ktest_flat_ops, nullptr);
	KTEST_ASSERT(t, d);
	unsigned int virq = irq_create_mapping(d, 1);
	KTEST_ASSERT(t, virq);
	irq_set_chip(virq, &chip);
	struct irq_data *data = irq_get_irq_data(virq);

	struct cpumask one = {};
	cpumask_set_cpu(0, &one);
	chip_affinity = 0;

	/* This chip moves only in interrupt context: deferred to the next one. */
	KTEST_EXPECT_EQ(t, irq_set_affinity(virq, &one), 0);
	KTEST_EXPECT_EQ(t, chip_affinity, 0UL);
	KTEST_EXPECT(t, irqd_is_setaffinity_pending(data));
	irq_move_masked_irq(data);
	KTEST_EXPECT_EQ(t, chip_affinity, 1UL);
	KTEST_EXPECT(t, !irqd_is_setaffinity_pending(data));
	KTEST_EXPECT_EQ(t, cpumask_bits(irq_data_get_affinity_mask(data))[0], 1UL);

	irq_dispose_mapping(virq);
	irq_domain_remove(d);
}

static struct {
	struct irq_affinity_notify notify;
	struct completion notified, released;
	unsigned long mask;
	bool in_kswork, preemptible;
} watcher;

static void ktest_affinity_notify(struct irq_affinity_notify *n, const cpumask_t *mask)
{
	watcher.mask = cpumask_bits(mask)[0];
	watcher.in_kswork = !strcmp(current->comm, "kswork");
	watcher.preemptible = preemptible();
	complete(&watcher.notified);
}

static void ktest_affinity_release(struct kref *ref)
{
	complete(&watcher.released);
}

/*
 * The change is made under the descriptor's raw lock: the notification
 * reaches the driver later, from the simple-work thread, where it may sleep.
 */
static void affinity_notifier_hears_of_the_change(struct ktest *t)
{
	static struct irq_chip chip = { .name = "ktest-notify" };
	chip.irq_set_affinity = ktest_set_affinity;
	struct irq_domain *d = irq_domain_create_linear(nullptr, 2, &ktest_flat_ops, nullptr);
	KTEST_ASSERT(t, d);
	unsigned int virq = irq_create_mapping(d, 1);
	KTEST_ASSERT(t, virq);
	irq_set_chip(virq, &chip);

	watcher.notify.notify = ktest_affinity_notify;
	watcher.notify.release = ktest_affinity_release;
	init_completion(&watcher.notified);
	init_completion(&watcher.released);
	KTEST_ASSERT(t, irq_set_affinity_notifier(virq, &watcher.notify) == 0);

	struct cpumask one = {};
	cpumask_set_cpu(0, &one);
	KTEST_EXPECT_EQ(t, irq_set_affinity(virq, &one), 0);
	KTEST_ASSERT(t, wait_for_completion_timeout(&watcher.notified, msecs_to_jiffies(5000)));
	KTEST_EXPECT_EQ(t, watcher.mask, 1UL);
	KTEST_EXPECT(t, watcher.in_kswork);
	KTEST_EXPECT(t, watcher.preemptible);

	KTEST_EXPECT_EQ(t, irq_set_affinity_notifier(virq, nullptr), 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&watcher.released, msecs_to_jiffies(5000)));
	irq_move_masked_irq(irq_get_irq_data(virq));
	irq_dispose_mapping(virq);
	irq_domain_remove(d);
}

/* A hierarchy controller that counts its allocations. */
static int hier_allocs;

static int ktest_counting_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	auto *fwspec = static_cast<struct irq_fwspec *>(arg);

	hier_allocs++;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_info(d, virq + i, fwspec->param[0] + i, &ktest_chip, nullptr, handle_simple_irq,
				    nullptr, "simple");
	return 0;
}

static const struct irq_domain_ops ktest_counting_hier_ops = {
	.alloc = ktest_counting_alloc, .free = irq_domain_free_irqs_common,
};

struct FwspecMapper {
	struct irq_fwspec fwspec;
	unsigned int virq;
	struct completion done;
};

static int fwspec_mapper_fn(void *arg)
{
	auto *m = static_cast<FwspecMapper *>(arg);
	m->virq = irq_create_fwspec_mapping(&m->fwspec);
	complete(&m->done);
	return 0;
}

/*
 * Two callers mapping one firmware reference of a hierarchy domain at
 * once: the second waits for the first and gets its virq, instead of
 * allocating a second line whose insertion takes over the reverse map.
 * The descriptor lock, held here, stops the first caller in its
 * allocation, after its lookup found nothing; the second runs meanwhile.
 */
static void concurrent_fwspec_mappings_in_a_hierarchy_share_the_virq(struct ktest *t)
{
	struct fwnode_handle *fwnode = irq_domain_alloc_fwnode(&hier_allocs);
	KTEST_ASSERT(t, fwnode);
	struct irq_domain *d = irq_domain_create_hierarchy(nullptr, 0, 8, fwnode, &ktest_counting_hier_ops, nullptr);
	if (!d)
		irq_domain_free_fwnode(fwnode);
	KTEST_ASSERT(t, d);
	hier_allocs = 0;
	FwspecMapper a{ { fwnode, 1, { 5 } }, 0, {} }, b{ { fwnode, 1, { 5 } }, 0, {} };
	init_completion(&a.done);
	init_completion(&b.done);

	irq_lock_sparse();
	struct task_struct *ta = kthread_run(fwspec_mapper_fn, &a, "ktest-fwmap-a");
	const bool a_started = !IS_ERR(ta);
	/* Each caller gets as far as it can while the descriptors are locked. */
	msleep(50);
	struct task_struct *tb = kthread_run(fwspec_mapper_fn, &b, "ktest-fwmap-b");
	const bool b_started = !IS_ERR(tb);
	msleep(50);
	irq_unlock_sparse();
	if (a_started)
		wait_for_completion(&a.done);
	if (b_started)
		wait_for_completion(&b.done);
	KTEST_ASSERT(t, a_started && b_started);

	KTEST_EXPECT(t, a.virq != 0);
	KTEST_EXPECT_EQ(t, b.virq, a.virq);
	KTEST_EXPECT_EQ(t, hier_allocs, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), a.virq);

	if (b.virq && b.virq != a.virq)
		irq_domain_free_irqs(b.virq, 1);
	if (a.virq)
		irq_domain_free_irqs(a.virq, 1);
	KTEST_EXPECT_EQ(t, irq_find_mapping(d, 5), 0U);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fwnode);
}

KTEST_SUITE(irqdomain, KTEST_CASE(linear_mapping_over_real_descriptors),
	    KTEST_CASE(concurrent_mappings_of_one_hwirq_share_the_virq),
	    KTEST_CASE(concurrent_fwspec_mappings_in_a_hierarchy_share_the_virq),
	    KTEST_CASE(hierarchy_allocates_one_level_per_domain),
	    KTEST_CASE(parent_record_outlives_a_tree_reader),
	    KTEST_CASE(affinity_reaches_the_chip),
	    KTEST_CASE(affinity_notifier_hears_of_the_change));
