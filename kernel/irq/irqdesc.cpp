/*
 * Interrupt descriptors: the number-to-descriptor map, allocation and
 * freeing of descriptor ranges, lookup-and-lock, per-CPU counts and the
 * boot-time descriptors.
 */
#include "internals.h"

#include <varno/bitmap.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/percpu.h>
#include <varno/kernel_stat.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/kobject.h>
#include <varno/sprintf.h>
#include <varno/interrupt.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <asm/irq_vectors.h>
#include <asm/page.h>

extern "C" {
// Upper bound of the interrupt numbers in use, not a count of descriptors. __irq_alloc_descs
// raises it as numbers are handed out, up to IRQ_BITMAP_BITS, and no code here lowers it again.
int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;
}

/* Orders allocation, freeing and walks over all descriptors; outside every descriptor lock. */
static constinit DEFINE_MUTEX(sparse_irq_lock);
// One bit per number that is taken. Bits are set after the descriptors are in the tree and cleared
// after they have left it, so outside sparse_irq_lock the two can briefly disagree.
static constinit DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
/* The map is sparse: descriptors exist only for allocated numbers. */
static constinit RADIX_TREE(irq_desc_tree, GFP_KERNEL);

static int __init irq_affinity_setup(char *str)
{
	cpumask_clear(&irq_default_affinity);
	cpulist_parse(str, &irq_default_affinity);
	/* The boot processor must always be able to take interrupts. */
	cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
	// Returning 1 tells the boot option parser that the option was consumed.
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

static void init_irq_default_affinity(void)
{
	// A mask given with irqaffinity= is kept; without one the default is every CPU.
	if (cpumask_empty(&irq_default_affinity))
		cpumask_setall(&irq_default_affinity);
}

static void desc_smp_init(struct irq_desc *desc, int node, const struct cpumask *affinity)
{
	if (!affinity)
		affinity = &irq_default_affinity;
	cpumask_copy(desc->irq_common_data.affinity, affinity);
	cpumask_clear(desc->pending_mask);
	desc->irq_common_data.node = (unsigned int)node;
}

// Puts a descriptor in its idle state: no chip, no domain data, no settings, disabled, and any
// interrupt sent to handle_bad_irq.
static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      const struct cpumask *affinity, struct module *owner)
{
	int cpu;

	cpumask_clear(desc->irq_common_data.affinity);
	cpumask_clear(desc->pending_mask);
	desc->owner = owner;
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;

	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	// A placeholder rather than null, because chip_bus_lock() and chip_bus_sync_unlock() read
	// through the chip pointer without testing it.
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings_clr_and_set(desc, ~0u, 0);
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
	desc->handle_irq = handle_bad_irq;
	// The disable depth goes with IRQD_IRQ_DISABLED above: a new line counts as disabled exactly
	// once. Change the two together.
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	desc_smp_init(desc, node, affinity);
}

/* ---- /sys/kernel/irq/<n> ---- */

/* /sys/kernel/irq; null until irq_sysfs_init ran. */
static struct kobject *irq_kobj_base;

static struct irq_desc *kobj_to_desc(struct kobject *kobj)
{
	return container_of(kobj, struct irq_desc, kobj);
}

static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;
	const char *p = "";
	int cpu;

	for_each_possible_cpu(cpu) {
		unsigned int c = kstat_irqs_cpu(desc->irq_data.irq, cpu);

		// scnprintf returns what it really stored, so ret stays below PAGE_SIZE and the remaining
		// size never reaches zero or wraps. Counts of 0, 12 and 3 print as "0,12,3".
		ret += scnprintf(buf + ret, (size_t)(PAGE_SIZE - ret), "%s%u", p, c);
		p = ",";
	}
	ret += scnprintf(buf + ret, (size_t)(PAGE_SIZE - ret), "\n");
	return ret;
}

static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;

	// The lock keeps the chip from being replaced between the test and the print; the guard drops
	// it on return.
	RawSpinLockIrq guard(desc->lock);
	if (desc->irq_data.chip && desc->irq_data.chip->name)
		ret = scnprintf(buf, PAGE_SIZE, "%s\n", desc->irq_data.chip->name);
	return ret;
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;

	RawSpinLockIrq guard(desc->lock);
	// A hwirq has meaning only within a domain, so a line without one yields an empty file.
	if (desc->irq_data.domain)
		ret = scnprintf(buf, PAGE_SIZE, "%d\n", (int)desc->irq_data.hwirq);
	return ret;
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);

	RawSpinLockIrq guard(desc->lock);
	return scnprintf(buf, PAGE_SIZE, "%s\n", irqd_is_level_type(&desc->irq_data) ? "level" : "edge");
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	ssize_t ret = 0;

	RawSpinLockIrq guard(desc->lock);
	if (desc->name)
		ret = scnprintf(buf, PAGE_SIZE, "%s\n", desc->name);
	return ret;
}

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	const char *p = "";
	ssize_t ret = 0;

	// Holding the descriptor lock keeps the action chain stable while it is walked.
	RawSpinLockIrq guard(desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		ret += scnprintf(buf + ret, (size_t)(PAGE_SIZE - ret), "%s%s", p, action->name);
		p = ",";
	}
	// The newline is added only after at least one name, so a line without actions reads as empty.
	if (ret)
		ret += scnprintf(buf + ret, (size_t)(PAGE_SIZE - ret), "\n");
	return ret;
}

// __ATTR_RO(x) names the file x and binds it to x_show, so renaming one of the show functions also
// renames the sysfs file.
static struct kobj_attribute per_cpu_count_attr = __ATTR_RO(per_cpu_count);
static struct kobj_attribute chip_name_attr = __ATTR_RO(chip_name);
static struct kobj_attribute hwirq_attr = __ATTR_RO(hwirq);
static struct kobj_attribute type_attr = __ATTR_RO(type);
static struct kobj_attribute name_attr = __ATTR_RO(name);
static struct kobj_attribute actions_attr = __ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr,
	&type_attr.attr,	  &name_attr.attr,	&actions_attr.attr,
	nullptr,
};

// Runs when the last kobject reference goes. The descriptor is embedded around the kobject, so
// this is the one place that may free it once kobject_init has run; a sysfs reader still holding a
// reference delays it.
static void irq_kobj_release(struct kobject *kobj)
{
	struct irq_desc *desc = kobj_to_desc(kobj);

	/* A per-CPU-device-id line owns the mask of CPUs it is enabled on. */
	kfree(desc->percpu_enabled);
	free_percpu(desc->kstat_irqs);
	kfree(desc);
}

static const struct kobj_type irq_kobj_type = {
	.release = irq_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = irq_attrs,
};

// Before irq_sysfs_init has created the base directory this returns quietly; that function later
// adds the descriptors which already exist.
static void irq_sysfs_add(int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	/* A failure costs only the directory: the line works without it. */
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
}

static void irq_sysfs_del(struct irq_desc *desc)
{
	// Descriptors made before the base directory existed, or whose kobject_add failed, have
	// nothing to delete.
	if (desc->kobj.state_in_sysfs)
		kobject_del(&desc->kobj);
}

static int __init irq_sysfs_init(void)
{
	// Held across creating the base and walking the numbers, so a concurrent allocation can
	// neither be missed nor be added twice.
	MutexGuard guard(sparse_irq_lock);

	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base)
		return -ENOMEM;
	for (int irq = 0; irq < (int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);

		if (desc)
			irq_sysfs_add(irq, desc);
	}
	return 0;
}
postcore_initcall(irq_sysfs_init);

// Builds one descriptor that is not yet reachable through the map. The caller inserts it into the
// tree and owns it until then; null means out of memory, with nothing left behind.
static struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags,
				   const struct cpumask *affinity, struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc_node(sizeof(struct irq_desc), GFP_KERNEL, node));
	if (!desc)
		return nullptr;

	desc->kstat_irqs = alloc_percpu(unsigned int);
	if (!desc->kstat_irqs) {
		kfree(desc);
		return nullptr;
	}

	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_set(&desc->irq_data, flags);
	// From here on the kobject holds the initial reference, so the descriptor must be dropped with
	// kobject_put and no longer with kfree as in the error path above.
	kobject_init(&desc->kobj, &irq_kobj_type);
	return desc;
}

// RCU callback that drops the initial reference once no lockless lookup can still be using the
// descriptor.
static void delayed_free_desc(struct callback_head *rhp)
{
	kobject_put(&container_of(rhp, struct irq_desc, rcu)->kobj);
}

// Takes one descriptor out of /proc, sysfs and the tree before its memory is queued for freeing. A
// number without a descriptor is skipped; the caller clears the bitmap.
static void free_desc_locked(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	lockdep_assert_held(&sparse_irq_lock);
	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	irq_sysfs_del(desc);
	radix_tree_delete(&irq_desc_tree, irq);
	/* Lockless lookups that raced with us keep a valid descriptor until a grace period ends. */
	call_rcu(&desc->rcu, delayed_free_desc);
}

// Creates cnt descriptors from start, or none. A non-null affinity is an array of cnt masks, one
// per line; each line is then marked as managed and its memory comes from the node of the first
// CPU in its mask, overriding node.
static int alloc_descs_locked(unsigned int start, unsigned int cnt, int node,
			      const struct cpumask *affinity, struct module *owner)
{
	const struct cpumask *mask = nullptr;
	unsigned int flags = 0;
	unsigned int i;

	lockdep_assert_held(&sparse_irq_lock);
	for (i = 0; i < cnt; i++) {
		if (affinity) {
			node = cpu_to_node((int)cpumask_first(affinity));
			mask = affinity;
			affinity++;
			flags = IRQD_AFFINITY_MANAGED;
		}
		struct irq_desc *desc = alloc_desc(start + i, node, flags, mask, owner);
		if (!desc)
			goto err;
		if (radix_tree_insert(&irq_desc_tree, start + i, desc)) {
			// This descriptor never reached the tree, so the loop at err would not find it and it
			// is dropped here.
			kobject_put(&desc->kobj);
			goto err;
		}
		irq_sysfs_add((int)(start + i), desc);
	}
	// The numbers are marked taken only after all descriptors exist, so the error path has no bits
	// to undo.
	bitmap_set(allocated_irqs, start, (int)cnt);
	return (int)start;

err:
	/* Nobody has seen these yet: free them at once, last first. */
	while (i-- > 0) {
		struct irq_desc *desc = static_cast<struct irq_desc *>(radix_tree_delete(&irq_desc_tree, start + i));
		if (desc) {
			irq_sysfs_del(desc);
			kobject_put(&desc->kobj);
		}
	}
	return -ENOMEM;
}

/*
 * The architecture keeps legacy and I/O-APIC numbers out of the dynamic
 * range; a caller's own lower bound still holds when it is higher.
 */
static unsigned int dynirq_lower_bound(unsigned int from)
{
	unsigned int arch = arch_dynirq_lower_bound(from);

	return arch > from ? arch : from;
}

// With irq >= 0 the range must start exactly there; with a negative irq it is the first free run
// at or above from. Returns the first number of the range or a negative errno.
extern "C" int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
				 struct module *owner, const struct cpumask *affinity)
{
	unsigned int start;

	if (!cnt)
		return -EINVAL;

	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		from = dynirq_lower_bound(from);
	}

	/* Check the whole request before anything changes. */
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i]))
				return -EINVAL;
	}

	MutexGuard guard(sparse_irq_lock);

	// For a fixed irq the search starts at that number and moves on if the range is not free.
	// Asking for 40 and 41 while 41 is taken gives a start above 41, which differs from 40 and
	// ends in -EEXIST.
	start = (unsigned int)bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
	if (irq >= 0 && start != (unsigned int)irq)
		return -EEXIST;

	// The sum is formed in 64 bits so it cannot wrap. With nr_irqs at 64, a start of 62 and cnt of
	// 4 raise nr_irqs to 66. A search that found no room also lands here and fails the bitmap
	// limit.
	if ((u64)start + cnt > (u64)nr_irqs) {
		if ((u64)start + cnt > IRQ_BITMAP_BITS)
			return -ENOMEM;
		nr_irqs = (int)(start + cnt);
	}
	return alloc_descs_locked(start, cnt, node, affinity, owner);
}

extern "C" void irq_free_descs(unsigned int from, unsigned int cnt)
{
	// A range reaching past nr_irqs is ignored as a whole, not trimmed.
	if (from >= (unsigned int)nr_irqs || (u64)from + cnt > (u64)nr_irqs)
		return;

	MutexGuard guard(sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc_locked(from + i);
	bitmap_clear(allocated_irqs, from, (int)cnt);
}

// Creates the boot-time descriptors. It works on the tree and bitmap without sparse_irq_lock and
// panics when memory runs out.
extern "C" int __init early_irq_init(void)
{
	int i, initcnt, node = first_online_node;

	if (node < 0 || node >= MAX_NUMNODES)
		node = 0;

	// Must come before the first alloc_desc, which copies this mask into descriptors given none of
	// their own.
	init_irq_default_affinity();

	initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS:%d nr_irqs:%d %d\n", NR_IRQS, nr_irqs, initcnt);

	if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
		nr_irqs = IRQ_BITMAP_BITS;
	if (WARN_ON(initcnt > IRQ_BITMAP_BITS))
		initcnt = IRQ_BITMAP_BITS;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (i = 0; i < initcnt; i++) {
		struct irq_desc *desc = alloc_desc((unsigned int)i, node, 0, nullptr, nullptr);
		if (!desc || radix_tree_insert(&irq_desc_tree, (unsigned long)i, desc))
			panic("early_irq_init: no memory for interrupt descriptor %d\n", i);
		set_bit(i, allocated_irqs);
	}
	return arch_early_irq_init();
}

// Lockless lookup, null for a number not allocated. The descriptor may be freed a grace period
// after it leaves the tree, so the caller needs an RCU section, sparse_irq_lock or another hold on
// the line.
extern "C" struct irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}

// Returns offset itself if that number is allocated, and nr_irqs when nothing is left. A walk sees
// a stable set only between irq_lock_sparse and irq_unlock_sparse.
extern "C" unsigned int irq_get_next_irq(unsigned int offset)
{
	return (unsigned int)find_next_bit(allocated_irqs, (unsigned long)nr_irqs, offset);
}

extern "C" void irq_lock_sparse(void)
{
	mutex_lock(&sparse_irq_lock);
}

extern "C" void irq_unlock_sparse(void)
{
	mutex_unlock(&sparse_irq_lock);
}

// On null no lock is held and flags is not written, so the unlock must be skipped. On success the
// caller must pass the same bus value to __irq_put_desc_unlock.
extern "C" struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
						unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return nullptr;
	if (check & _IRQ_DESC_CHECK) {
		bool devid = irq_settings_is_per_cpu_devid(desc);
		// With the PERCPU check only per-CPU-device-id lines pass, with the GLOBAL check only the
		// others; a check of 0 accepts both.
		if ((check & _IRQ_DESC_PERCPU) ? !devid : devid)
			return nullptr;
	}
	// The bus lock may sleep, so it is taken before the raw spinlock and, in the put function,
	// released after it.
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

extern "C" void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

extern "C" struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

extern "C" int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	return 0;
}

// Changes the settings bits and then rebuilds the matching state bits in irq_data from them, so
// that the two views agree.
extern "C" void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return;

	irq_settings_clr_and_set(desc.get(), (u32)clr, (u32)set);

	struct irq_data *d = &desc->irq_data;
	// Saved now because the clear below wipes the trigger bits.
	unsigned int trigger = irqd_get_trigger_type(d);
	irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
	if (irq_settings_has_no_balance_set(desc.get()))
		irqd_set(d, IRQD_NO_BALANCING);
	if (irq_settings_is_per_cpu(desc.get()))
		irqd_set(d, IRQD_PER_CPU);
	if (irq_settings_can_move_pcntxt(desc.get()))
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (irq_settings_is_level(desc.get()))
		irqd_set(d, IRQD_LEVEL);

	unsigned int tmp = irq_settings_get_trigger_mask(desc.get());
	// Settings that name no trigger leave the earlier one in force instead of resetting it to
	// none.
	if (tmp != IRQ_TYPE_NONE)
		trigger = tmp;
	irqd_set(d, trigger);
}

extern "C" int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	// percpu_enabled doubles as the marker that the line is already set up, so a second call fails
	// instead of leaking the mask.
	if (!desc || desc->percpu_enabled)
		return -EINVAL;

	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;

	// Only the pointer is stored: the caller's mask must stay valid as long as the line uses it.
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE |
				  IRQ_PER_CPU_DEVID);
	return 0;
}

extern "C" int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

extern "C" int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	// A null affinity turns the call into a plain test for a per-CPU-device-id line.
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

extern "C" {
DEFINE_PER_CPU(struct kernel_stat, kstat);
}

// The increment of the line's counter is a plain read and write on this CPU's slot, so the caller
// must not be able to migrate meanwhile.
extern "C" void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	(*this_cpu_ptr(desc->kstat_irqs))++;
	this_cpu_inc(kstat.irqs_sum);
}

extern "C" void kstat_incr_irq_this_cpu(unsigned int irq)
{
	kstat_incr_irqs_this_cpu(irq_to_desc(irq));
}

extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

// Adds up the CPUs one after another while they may still be counting, so the sum is no exact
// snapshot, and it wraps like any unsigned int.
extern "C" unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = 0;
	int cpu;

	if (!desc || !desc->kstat_irqs)
		return 0;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
	return sum;
}

extern "C" unsigned int kstat_irqs_usr(unsigned int irq)
{
	// Keeps the descriptor from being freed during the sum. The mutex may sleep, so this variant
	// is for process context only.
	MutexGuard guard(sparse_irq_lock);
	return kstat_irqs(irq);
}
