/*
 * Interrupt domains: the list of domains, the reverse maps from hwirq to
 * virq, the default domain, the firmware-node lookup and the hierarchy
 * walks of stacked controllers.
 *
 * irq_domain_mutex serialises list changes, association, hierarchical
 * allocation and freeing; revmap_trees_mutex nests inside it for radix-tree
 * updates. irq_find_mapping() takes neither (the linear map is read
 * directly, the tree under RCU), so interrupt context may call it.
 */
#define pr_fmt(fmt) "irq: " fmt

#include "internals.h"

#include <varno/irqdomain.h>
#include <varno/mutex.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>

namespace {

// New domains go to the head, so when several match a reference the one added last is found first.
constinit LIST_HEAD(irq_domain_list);
constinit DEFINE_MUTEX(irq_domain_mutex);
// Serialises the writers of the radix trees only; the linear maps are written without it.
constinit DEFINE_MUTEX(revmap_trees_mutex);
// Stands in wherever a caller passes a null domain. May be null itself, which the users test for.
constinit struct irq_domain *irq_default_domain;

/* No device tree in this system: firmware references never name a node. */
constexpr const char *NO_NODE = "<no-node>";

// Small hwirqs go to the array, the rest to the tree. With a revmap_size of 16, hwirq 5 stores its
// virq number in slot 5, while hwirq 40 stores the irq_data pointer in the tree.
void irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq,
			    struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = irq_data->irq;
	} else {
		MutexGuard guard(revmap_trees_mutex);
		radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
	}
}

void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (hwirq < domain->revmap_size) {
		// 0 is the mark for "not mapped", which is why virq 0 is never a valid result of a lookup.
		domain->linear_revmap[hwirq] = 0;
	} else {
		MutexGuard guard(revmap_trees_mutex);
		radix_tree_delete(&domain->revmap_tree, hwirq);
	}
}

int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
			 unsigned int *type)
{
	/*
	 * A reference holds at most IRQ_DOMAIN_IRQ_SPEC_PARAMS cells: a larger
	 * or negative count would have the translation read past them (a
	 * negative one reaches xlate as a huge cell count).
	 */
	if (WARN_ON(fwspec->param_count < 0 || fwspec->param_count > IRQ_DOMAIN_IRQ_SPEC_PARAMS))
		return -EINVAL;
	// The domain's translate takes precedence over xlate, which gets a null device node.
	if (d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, hwirq,
				     type);
	/* Without a translation of its own the domain's hwirq is cell 0, which must be there. */
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

/*
 * Records virq as the mapping of hwirq and lets the controller configure
 * it. The caller holds irq_domain_mutex, so the "already associated" check
 * and the record cannot be split by another association of the same line.
 */
int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq,
				irq_hw_number_t hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq,
		 domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", (int)virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", (int)virq))
		return -EINVAL;
	/*
	 * One virq per hwirq: a second one would take over (linear) or miss
	 * (tree) the reverse map, and disposing of it would clear the entry
	 * of the first.
	 */
	unsigned int mapped = irq_find_mapping(domain, hwirq);
	if (WARN(mapped, "error: hwirq 0x%x is already mapped to virq%i", (int)hwirq, (int)mapped))
		return -EINVAL;

	// Filled in before the map callback so that it can already see them through irq_data, and
	// taken back if it refuses.
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret != 0) {
			/* -EPERM: the controller keeps this line for itself; say nothing. */
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, (int)virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
		/* An unnamed domain takes the name of the first chip mapped into it. */
		if (!domain->name && irq_data->chip)
			domain->name = irq_data->chip->name;
	}
	// Published only after the controller accepted the line, so a lookup does not return a virq
	// that is still being set up.
	irq_domain_set_mapping(domain, hwirq, irq_data);
	// Comes last: the line can be requested only once it is fully mapped.
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

/* ---- Hierarchy ---- */

/*
 * A parent level's record. irq_find_mapping() may still hold it from the
 * domain's tree, looked up under RCU, when the line is freed: it is freed
 * after a grace period.
 */
struct parent_irq_data {
	// The irq_data that the chain points to; irq_domain_free_irq_data gets back from it to the
	// whole record.
	struct irq_data data;
	struct rcu_head rcu;
};

// Adds one level behind child for the parent domain. Returns null when memory runs out and leaves
// child unchanged.
struct irq_data *irq_domain_insert_irq_data(struct irq_domain *domain, struct irq_data *child)
{
	auto *rec = (struct parent_irq_data *)kzalloc_node(sizeof(struct parent_irq_data), GFP_KERNEL,
							    irq_data_get_node(child));
	struct irq_data *irq_data = rec ? &rec->data : nullptr;

	if (irq_data) {
		child->parent_data = irq_data;
		irq_data->irq = child->irq;
		// All levels of a line share one common part; only the hwirq, chip, chip data and domain
		// differ by level.
		irq_data->common = child->common;
		irq_data->domain = domain;
	}
	return irq_data;
}

// Takes the hierarchy off each line. The outermost irq_data is part of the descriptor and is only
// detached; the levels behind it were allocated and are freed. Numbers without a descriptor are
// skipped.
void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		if (!irq_data)
			continue;
		struct irq_data *tmp = irq_data->parent_data;
		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		while (tmp) {
			irq_data = tmp;
			// The next link is read before the record is handed over for freeing.
			tmp = tmp->parent_data;
			struct parent_irq_data *rec = container_of(irq_data, struct parent_irq_data, data);
			kfree_rcu(rec, rcu);
		}
	}
}

// Builds one irq_data per domain level for every line, from domain up to the root. With three
// stacked domains, two records are added behind the one in the descriptor. The descriptors must
// already exist.
int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data = irq_domain_insert_irq_data(parent, irq_data);
			if (!irq_data) {
				// i + 1 includes the current line, whose chain may be half built.
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

// Frees a level before its parent, the reverse of irq_domain_alloc_irqs_recursive. Where the
// domain is not auto-recursive the walk stops here, and its free callback has to pass the call on,
// as irq_domain_free_irqs_common does.
void irq_domain_free_irqs_recursive(struct irq_domain *domain, unsigned int irq_base,
				    unsigned int nr_irqs)
{
	if (domain->ops->free)
		domain->ops->free(domain, irq_base, nr_irqs);
	if (irq_domain_is_auto_recursive(domain)) {
		BUG_ON(!domain->parent);
		irq_domain_free_irqs_recursive(domain->parent, irq_base, nr_irqs);
	}
}


// Makes an allocated line visible in the reverse map of every level. The alloc callbacks must have
// set each level's hwirq by now, since it is the key used here.
void irq_domain_insert_irq(unsigned int virq)
{
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		irq_domain_set_mapping(domain, data->hwirq, data);
		if (!domain->name && data->chip)
			domain->name = data->chip->name;
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

// Counterpart of irq_domain_insert_irq. The line is first closed to requests and loses its
// handler, then running handlers are waited for, and only then do the map entries go. The records
// stay for the callers that free them.
void irq_domain_remove_irq(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	// Orders the shutdown of the line before the clearing of the maps as seen by other CPUs.
	smp_mb();

	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data)
		irq_domain_clear_mapping(data->domain, data->hwirq);
}

// Activates from the root towards the device, so that each controller finds its parent ready. An
// irq_data without a domain ends the recursion.
void __irq_domain_activate_irq(struct irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (irq_data->parent_data)
			__irq_domain_activate_irq(irq_data->parent_data);
		if (domain->ops->activate)
			domain->ops->activate(domain, irq_data);
	}
}

// The reverse order of activation: a level goes down while its parents are still active.
void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
		if (irq_data->parent_data)
			__irq_domain_deactivate_irq(irq_data->parent_data);
	}
}

} // namespace

extern "C" {

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

/* ---- Domains ---- */

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
	// The linear map sits directly behind the structure, so a single kfree releases both, and
	// zeroed memory means that every slot starts as unmapped.
	struct irq_domain *domain = (struct irq_domain *)kzalloc_node(
		sizeof(*domain) + sizeof(unsigned int) * (size_t)size, GFP_KERNEL, NUMA_NO_NODE);

	if (WARN_ON(!domain))
		return nullptr;

	domain->revmap_tree = RADIX_TREE_INIT(GFP_KERNEL);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->fwnode = fwnode;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = (unsigned int)size;
	domain->revmap_direct_max_irq = (unsigned int)direct_max;
	// Having an alloc callback is what makes a domain hierarchical; irq_dispose_mapping and
	// irq_create_fwspec_mapping choose their path by this.
	if (ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;

	{
		// The domain joins the list only when its fields are filled in, since a search may find it
		// from that moment on.
		MutexGuard guard(irq_domain_mutex);
		list_add(&domain->link, &irq_domain_list);
	}

	pr_debug("Added domain %s\n", domain->name);
	return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
	{
		MutexGuard guard(irq_domain_mutex);

		/* Every mapping should be gone by now. */
		WARN_ON(!radix_tree_empty(&domain->revmap_tree));
		list_del(&domain->link);
		// Otherwise later calls with a null domain would use the freed memory.
		if (unlikely(irq_default_domain == domain))
			irq_set_default_host(nullptr);
	}

	pr_debug("Removed domain %s\n", domain->name);
	irq_domain_free_generic_chips(domain);
	kfree(domain);
}

// With first_irq 0 no line is mapped now and irq_create_mapping does it on demand. Otherwise hwirq
// 0 goes to first_irq and so on: first_irq 32 and size 8 map virqs 32 to 39 to hwirqs 0 to 7.
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(nullptr, (int)size, size, 0, ops, host_data);

	if (domain && first_irq > 0) {
		int rc = irq_alloc_descs((int)first_irq, first_irq, size, NUMA_NO_NODE);
		if (rc < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				(int)first_irq);
		irq_domain_associate_many(domain, first_irq, 0, (int)size);
	}
	return domain;
}

// Maps a fixed range whose descriptors must already exist. The array covers hwirqs from 0, so
// first_hwirq 16 and size 8 give 24 slots, of which the first 16 stay unmapped.
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, irq_hw_number_t first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(nullptr, (int)(first_hwirq + size),
						     first_hwirq + size, 0, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
	return domain;
}

// A size of 0 selects the radix tree, any other size a linear map. The given flags are added to
// those set at creation, so the hierarchy flag survives.
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = size ? irq_domain_create_linear(fwnode, size, ops, host_data)
					 : irq_domain_create_tree(fwnode, ops, host_data);
	if (domain) {
		domain->parent = parent;
		domain->flags |= flags;
	}
	return domain;
}

// Takes no lock itself, because irq_domain_remove calls it with irq_domain_mutex held.
void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("Default domain set to @0x%p\n", (void *)domain);
	irq_default_domain = domain;
}

// Makes an identity for a controller that firmware does not describe. data serves as a label and
// is only recorded; the name belongs to the node and goes with irq_domain_free_fwnode.
struct fwnode_handle *irq_domain_alloc_fwnode(void *data)
{
	struct irqchip_fwid *fwid = (struct irqchip_fwid *)kzalloc(sizeof(*fwid), GFP_KERNEL);
	char *name = kasprintf(GFP_KERNEL, "irqchip@%p", data);

	// One branch covers either allocation failing, as kfree accepts null.
	if (!fwid || !name) {
		kfree(fwid);
		kfree(name);
		return nullptr;
	}
	fwid->name = name;
	fwid->data = data;
	fwid->fwnode.type = FWNODE_IRQCHIP;
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	// container_of below is valid only for a node embedded in an irqchip_fwid, so other kinds are
	// refused.
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

/* ---- Flat mappings ---- */

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
	MutexGuard guard(irq_domain_mutex);
	return irq_domain_associate_locked(domain, virq, hwirq);
}

// Takes the mutex anew for each line, so the range is not mapped in one atomic step. A line that
// cannot be associated does not stop the ones after it.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count)
{
	pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, NO_NODE, (int)irq_base,
		 (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned int)i);
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);

	/* An association change like any other: not interleaved with a mapping of the same hwirq. */
	MutexGuard guard(irq_domain_mutex);
	if (WARN(!irq_data || irq_data->domain != domain,
		 "virq%i doesn't exist; cannot disassociate\n", (int)irq))
		return;

	// Saved because the field is zeroed before the reverse map, keyed by it, is cleared.
	irq_hw_number_t hwirq = irq_data->hwirq;
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	/* Running handlers must finish before the controller forgets the line. */
	synchronize_irq(irq);
	// The callback runs while irq_data still names the domain and hwirq.
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();

	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	irq_domain_clear_mapping(domain, hwirq);
}

// With virq >= 0 exactly that number is wanted. Otherwise the search starts near the hwirq so that
// the two tend to agree.
int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
			   const struct cpumask *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, (unsigned int)virq, cnt, node, THIS_MODULE, affinity);

	// With nr_irqs at 256, hwirq 44 and hwirq 300 both give 44. A hwirq of 256 gives 0, which is
	// raised to 1 because virq 0 means no interrupt.
	unsigned int hint = (unsigned int)(hwirq % (unsigned int)nr_irqs);
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, THIS_MODULE, affinity);
	// Nothing free from the hint upwards: try again from 1. A hint of 1 has already covered that
	// range.
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, THIS_MODULE, affinity);
	return virq;
}

// For controllers where the hwirq is chosen to equal the virq. irq_find_mapping answers such lines
// without a map entry as long as they lie below revmap_direct_max_irq. Returns 0 on failure.
unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	/* Without any domain there is nothing to map into. */
	if (WARN_ON(!domain))
		return 0;

	int virq = __irq_alloc_descs(-1, 1, 1, NUMA_NO_NODE, THIS_MODULE, nullptr);
	if (!virq) {
		pr_debug("create_direct virq allocation failed\n");
		return 0;
	}
	// Catches a failed allocation too: -ENOMEM as an unsigned number is far above any limit. The
	// test for a positive virq below then keeps an error code from being freed as a line.
	if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
		pr_err("ERROR: no free irqs available below %i maximum\n",
		       (int)domain->revmap_direct_max_irq);
		if (virq > 0)
			irq_free_desc((unsigned int)virq);
		return 0;
	}
	pr_debug("create_direct obtained virq %d\n", virq);

	if (irq_domain_associate(domain, (unsigned int)virq, (irq_hw_number_t)virq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	return (unsigned int)virq;
}

static unsigned int irq_create_mapping_locked(struct irq_domain *domain, irq_hw_number_t hwirq);
static int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
					void *arg, bool realloc, const struct cpumask *affinity);

// Returns the existing virq for hwirq or makes one; 0 means failure. It may sleep and takes
// irq_domain_mutex, so a caller already holding that must use the locked variant.
unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	pr_debug("irq_create_mapping(0x%p, 0x%lx)\n", (void *)domain, hwirq);

	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}
	pr_debug("-> using domain @%p\n", (void *)domain);

	/*
	 * Lookup, allocation and association under one hold of the mutex: two
	 * callers mapping the same hwirq get the same virq instead of two
	 * descriptors with the reverse map naming only the later one.
	 */
	MutexGuard guard(irq_domain_mutex);
	return irq_create_mapping_locked(domain, hwirq);
}

/* irq_create_mapping's body, for a caller holding irq_domain_mutex. */
static unsigned int irq_create_mapping_locked(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		pr_debug("-> existing mapping on virq %d\n", (int)virq);
		return virq;
	}

	int rc = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, nullptr);
	if (rc <= 0) {
		pr_debug("-> virq allocation failed\n");
		return 0;
	}
	virq = (unsigned int)rc;
	if (irq_domain_associate_locked(domain, virq, hwirq)) {
		// The descriptor was allocated just above and has no mapping, so freeing it undoes
		// everything.
		irq_free_desc(virq);
		return 0;
	}
	pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq, domain->name, virq);
	return virq;
}

// Needs exactly the numbers from irq_base on and fails when one of them is taken. The return value
// covers the descriptors only, not the single associations.
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
			       irq_hw_number_t hwirq_base, int count)
{
	int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, NUMA_NO_NODE);
	if (unlikely(ret < 0))
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;

	// In the direct range the hwirq is itself the candidate virq. Both the domain and the stored
	// hwirq must agree, since that number may belong to another controller.
	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_domain_get_irq_data(domain, (unsigned int)hwirq);
		if (data && data->hwirq == hwirq)
			return (unsigned int)hwirq;
	}
	if (hwirq < domain->revmap_size)
		return domain->linear_revmap[hwirq];

	/* The record is read within the section: only then is it not freed under the reader. */
	rcu_read_lock();
	struct irq_data *data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
	const unsigned int virq = data ? data->irq : 0;
	rcu_read_unlock();
	return virq;
}

// Undoes a mapping and frees the descriptor; virq 0 and unknown numbers are ignored. Both branches
// take irq_domain_mutex, so it must not be held here.
void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;

	if (irq_domain_is_hierarchy(domain)) {
		// Also frees the descriptor, unlike the flat branch, where that is a separate step.
		irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

/* ---- Firmware references ---- */

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
					    enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	struct irq_domain *h;

	MutexGuard guard(irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		// A select callback decides alone when the reference has cells, then a match callback;
		// only a domain with neither is compared by firmware node and bus token.
		if (h->ops->select && fwspec->param_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode != nullptr && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

// Turns a firmware reference into a virq: find the domain, translate the cells into hwirq and
// trigger type, then reuse or create the mapping. Returns 0 on any failure.
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	int virq;

	if (fwspec->fwnode) {
		// A domain registered for wired interrupts is preferred; any domain of the same node is
		// the fallback.
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", NO_NODE);
		return 0;
	}

	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	// Bits outside the sense mask would end up among the state bits of the line, so they are
	// dropped after the warning.
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	/*
	 * Lookup and allocation under one hold of the mutex, for a hierarchy
	 * as for a flat domain: two callers mapping one reference get one
	 * virq, not a second whose allocation takes over the reverse map.
	 */
	{
		MutexGuard guard(irq_domain_mutex);

		virq = (int)irq_find_mapping(domain, hwirq);
		if (virq) {
			/* No type, or the one already set: the existing mapping will do. */
			if (type == IRQ_TYPE_NONE || type == irq_get_trigger_type((unsigned int)virq))
				return (unsigned int)virq;
			// The line was mapped earlier without a trigger, so this reference may still supply
			// it.
			if (irq_get_trigger_type((unsigned int)virq) == IRQ_TYPE_NONE) {
				struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
				if (!irq_data)
					return 0;
				irqd_set_trigger_type(irq_data, type);
				return (unsigned int)virq;
			}
			// Two references want different triggers for one line. The first one stays in force
			// and this caller gets nothing.
			pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, NO_NODE);
			return 0;
		}

		if (irq_domain_is_hierarchy(domain)) {
			// The whole reference is passed on as the argument of the alloc callbacks, which take
			// their own cells from it.
			virq = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
			if (virq <= 0)
				return 0;
		} else {
			virq = (int)irq_create_mapping_locked(domain, hwirq);
			if (!virq)
				return 0;
		}
		struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
		if (irq_data) {
			irqd_set_trigger_type(irq_data, type);
			return (unsigned int)virq;
		}
	}

	/* No descriptor data after all: undone outside the mutex, which the disposal takes. */
	if (irq_domain_is_hierarchy(domain))
		irq_domain_free_irqs((unsigned int)virq, 1);
	else
		irq_dispose_mapping((unsigned int)virq);
	return 0;
}

// For references of one cell, the hwirq. They carry no trigger, so the type is reported as none.
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// For references of hwirq and trigger: cells 9 and 4 give hwirq 9 and type 4. A single cell is
// refused.
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

// Accepts both forms: cell 9 alone gives hwirq 9 without a trigger, cells 9 and 4 add type 4.
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : (unsigned int)IRQ_TYPE_NONE;
	return 0;
}

/* ---- Hierarchical allocation ---- */

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
			    void *arg, bool realloc, const struct cpumask *affinity)
{
	if (!domain) {
		domain = irq_default_domain;
		if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
			return -EINVAL;
	}
	if (!domain->ops->alloc) {
		pr_debug("domain->ops->alloc() is NULL\n");
		return -ENOSYS;
	}
	MutexGuard guard(irq_domain_mutex);
	return irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

/*
 * __irq_domain_alloc_irqs's body, under irq_domain_mutex: a caller that
 * looked the line up under the same hold allocates it only if nobody has.
 */
static int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
					void *arg, bool realloc, const struct cpumask *affinity)
{
	int virq, ret;

	// A reallocation keeps the descriptors the caller already has at irq_base and only builds the
	// hierarchy on them.
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		// The hwirq is passed as 0 because the alloc callbacks choose it later; the search
		// therefore starts at 1.
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			pr_debug("cannot allocate IRQ(base %d, count %d)\n", irq_base, (int)nr_irqs);
			return virq;
		}
	}

	// The records must exist before the callbacks run, which store their hwirq and chip in them
	// through irq_domain_set_hwirq_and_chip.
	if (irq_domain_alloc_irq_data(domain, (unsigned int)virq, nr_irqs)) {
		pr_debug("cannot allocate memory for IRQ%d\n", virq);
		ret = -ENOMEM;
		goto out_free_desc;
	}

	ret = irq_domain_alloc_irqs_recursive(domain, (unsigned int)virq, nr_irqs, arg);
	if (ret < 0)
		goto out_free_irq_data;
	// Only after every level accepted the whole range does any line appear in the reverse maps, so
	// the error path has no map entries to clear.
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq((unsigned int)virq + i);
	return virq;

// The labels undo the steps in reverse order, each falling through to the next.
out_free_irq_data:
	irq_domain_free_irq_data((unsigned int)virq, nr_irqs);
out_free_desc:
	irq_free_descs((unsigned int)virq, nr_irqs);
	return ret;
}

// Gives back lines of a hierarchical domain completely: maps, controller resources, records,
// descriptors. The range is taken to lie in one domain, that of its first line.
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);

	if (WARN(!data || !data->domain || !data->domain->ops->free,
		 "NULL pointer, cannot free irq\n"))
		return;

	{
		MutexGuard guard(irq_domain_mutex);
		// All lines are quiet before any controller frees its resources for the range.
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		irq_domain_free_irqs_recursive(data->domain, virq, nr_irqs);
	}

	// Comes after the callbacks, which still look up their level in these records, and before the
	// descriptors, through which the records are reached.
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

// For alloc callbacks that pass the request up themselves. Without a parent the answer is -ENOSYS,
// so a root domain should not call it.
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg)
{
	/* An auto-recursive domain's parent was allocated before it. */
	if (irq_domain_is_auto_recursive(domain))
		return 0;
	domain = domain->parent;
	if (domain)
		return irq_domain_alloc_irqs_recursive(domain, irq_base, nr_irqs, arg);
	return -ENOSYS;
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs)
{
	// An auto-recursive domain's parent is freed by irq_domain_free_irqs_recursive; doing it here
	// as well would free it twice. A root domain has nothing to pass on.
	if (!irq_domain_is_auto_recursive(domain) && domain->parent)
		irq_domain_free_irqs_recursive(domain->parent, irq_base, nr_irqs);
}

// Walks from the outermost level to the root and returns the record that belongs to domain, or
// null if the line does not pass through it.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

// Sets up one level of a line from an alloc callback. It touches only the record of the given
// domain; -ENOENT means the line has no such level.
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  irq_hw_number_t hwirq, struct irq_chip *chip, void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);

	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	// A null chip becomes the placeholder, so code that reads through the chip pointer still
	// works.
	irq_data->chip = chip ? chip : &no_irq_chip;
	irq_data->chip_data = chip_data;
	return 0;
}

// Beyond the level's own chip this sets the flow handler and its data, which exist once per line
// and not per level. Used at several levels, the last call wins.
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
			 struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
			 void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

// Leaves domain and parent_data alone: the walks that free the parents and the records still need
// them.
void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

// Clears this domain's level for each line and then passes the free on to the parent, so a domain
// without resources of its own can use it as its free callback.
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq,
				 unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

// For the outermost domain: first clears the flow handler and its data, which belong to the whole
// line, then does the common part.
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		__irq_set_handler(virq + i, nullptr, 0, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

// The activated state makes repeated calls harmless: the controllers are called only on the change
// from inactive to active.
void irq_domain_activate_irq(struct irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data)) {
		__irq_domain_activate_irq(irq_data);
		irqd_set_activated(irq_data);
	}
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irqd_is_activated(irq_data)) {
		__irq_domain_deactivate_irq(irq_data);
		irqd_clr_activated(irq_data);
	}
}

// Parents come first, so that an auto-recursive domain's callback finds them allocated. Returns a
// negative errno on failure, with the parents it allocated here freed again.
int irq_domain_alloc_irqs_recursive(struct irq_domain *domain, unsigned int irq_base,
				    unsigned int nr_irqs, void *arg)
{
	bool recursive = irq_domain_is_auto_recursive(domain);
	int ret;

	BUG_ON(recursive && !domain->parent);
	if (recursive) {
		ret = irq_domain_alloc_irqs_recursive(domain->parent, irq_base, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}
	ret = domain->ops->alloc ? domain->ops->alloc(domain, irq_base, nr_irqs, arg) : -ENOSYS;
	// Only what this function allocated is undone. A callback that called
	// irq_domain_alloc_irqs_parent has to release the parent itself when it fails later.
	if (ret < 0 && recursive)
		irq_domain_free_irqs_recursive(domain->parent, irq_base, nr_irqs);
	return ret;
}

} // extern "C"
