/*
 * Interrupt affinity: the set of CPUs a line is routed to. Chosen when the
 * first handler is installed, changed by drivers, user space and CPU
 * hotplug, deferred to the interrupt path for chips that can only be
 * reprogrammed there, and spread over NUMA nodes for multi-vector devices.
 */
#include "internals.h"

#include <varno/cpu.h>
#include <varno/kref.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include <varno/swork.h>

namespace {

bool __irq_can_set_affinity(struct irq_desc *desc)
{
	return desc && irqd_can_balance(&desc->irq_data) && desc->irq_data.chip &&
	       desc->irq_data.chip->irq_set_affinity;
}

/*
 * Threads are marked, not moved: they pick the mask up at their next pass.
 * A forced-threading secondary thread, which runs the driver's thread
 * function, is not on the chain but follows the line as well.
 */
void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
		if (action->secondary && action->secondary->thread)
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
	}
}

/* Moves up to n CPUs of nmsk into dst, keeping hyperthread siblings together. */
void irq_spread_init_one(struct cpumask *dst, struct cpumask *nmsk, int cpus_per_vec)
{
	while (cpus_per_vec > 0) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu((int)cpu, nmsk);
		cpumask_set_cpu(cpu, dst);
		cpus_per_vec--;

		const struct cpumask *siblmsk = topology_sibling_cpumask(cpu);
		for (int sibl = -1; cpus_per_vec > 0;) {
			sibl = (int)cpumask_next(sibl, siblmsk);
			if ((unsigned int)sibl >= nr_cpu_ids)
				break;
			if (!cpumask_test_and_clear_cpu(sibl, nmsk))
				continue;
			cpumask_set_cpu((unsigned int)sibl, dst);
			cpus_per_vec--;
		}
	}
}

constexpr int MAX_SPREAD_NODES = 64;

/* Set once this code holds its reference on the simple-work thread. */
constinit bool affinity_swork_ready = false;

/*
 * Notifications are queued under the descriptor's raw lock with interrupts
 * off, where a work queue (its locks sleep) cannot be used: they go to the
 * simple-work thread, which this code keeps alive from the first notifier on.
 */
int affinity_swork_get(void)
{
	if (READ_ONCE(affinity_swork_ready))
		return 0;
	int err = swork_get();
	if (err)
		return err;
	/* A racing first registration takes a second reference: harmless, never dropped. */
	WRITE_ONCE(affinity_swork_ready, true);
	return 0;
}

} // namespace

extern "C" {

/* Runs the driver's notifier in the simple-work thread, outside the descriptor lock. */
void irq_affinity_notify(struct swork_event *swork);
void irq_affinity_notify(struct swork_event *swork)
{
	struct irq_affinity_notify *notify = container_of(swork, struct irq_affinity_notify, swork);
	cpumask_var_t cpumask;
	bool found;

	/*
	 * This thread is preemptible and the line may be freed meanwhile (a
	 * queued notification outlives its registration): the read section
	 * keeps the descriptor from the lookup to the copy.
	 */
	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc(notify->irq);
	found = desc != nullptr;
	if (found) {
		RawSpinLockIrqSave guard(desc->lock);
		if (irqd_is_setaffinity_pending(&desc->irq_data))
			cpumask_copy(cpumask, desc->pending_mask);
		else
			cpumask_copy(cpumask, desc->irq_common_data.affinity);
	}
	rcu_read_unlock();

	if (found)
		notify->notify(notify, cpumask);
	/* The reference taken when the event was queued. */
	kref_put(&notify->kref, notify->release);
}

bool irq_can_set_affinity(unsigned int irq)
{
	return __irq_can_set_affinity(irq_to_desc(irq));
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	int ret = chip->irq_set_affinity(data, mask, force);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		irq_set_thread_affinity(desc);
		ret = 0;
		break;
	default:
		break;
	}
	return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = data->chip;
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = 0;

	lockdep_assert_held(&desc->lock);
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	if (irqd_can_move_in_process_context(data)) {
		ret = irq_do_set_affinity(data, mask, force);
	} else {
		/* The chip reprograms only in interrupt context: at the next one. */
		irqd_set(data, IRQD_SETAFFINITY_PENDING);
		cpumask_copy(desc->pending_mask, mask);
	}

	if (desc->affinity_notify) {
		kref_get(&desc->affinity_notify->kref);
		/*
		 * Already queued: that notification reads the new mask. The
		 * registration still holds a reference, so this put never frees.
		 */
		if (!swork_queue(&desc->affinity_notify->swork))
			kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
	}
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	RawSpinLockIrqSave guard(desc->lock);
	return irq_set_affinity_locked(irq_desc_get_irq_data(desc), mask, force);
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	if (m)
		__irq_set_affinity(irq, m, false);
	return 0;
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irq_affinity_notify *old_notify;

	if (!desc)
		return -EINVAL;

	if (notify) {
		int err = affinity_swork_get();

		if (err)
			return err;
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_SWORK(&notify->swork, irq_affinity_notify);
	}

	{
		RawSpinLockIrqSave guard(desc->lock);
		old_notify = desc->affinity_notify;
		desc->affinity_notify = notify;
	}

	if (old_notify)
		kref_put(&old_notify->kref, old_notify->release);
	return 0;
}

int setup_affinity(struct irq_desc *desc, struct cpumask *mask)
{
	const struct cpumask *set = &irq_default_affinity;
	int node = (int)desc->irq_common_data.node;

	if (!__irq_can_set_affinity(desc))
		return 0;

	/* A managed or explicitly set affinity is kept while one of its CPUs is online. */
	if (irqd_affinity_is_managed(&desc->irq_data) ||
	    irqd_has_set(&desc->irq_data, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
			set = desc->irq_common_data.affinity;
		else
			irqd_clear(&desc->irq_data, IRQD_AFFINITY_SET);
	}

	cpumask_and(mask, cpu_online_mask, set);
	if (node != NUMA_NO_NODE) {
		const struct cpumask *nodemask = cpumask_of_node(node);
		if (cpumask_intersects(mask, nodemask))
			cpumask_and(mask, mask, nodemask);
	}
	irq_do_set_affinity(&desc->irq_data, mask, false);
	return 0;
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	RawSpinLockIrqSave guard(desc->lock);
	setup_affinity(desc, mask);
	return 0;
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_chip *chip = desc->irq_data.chip;

	if (likely(!irqd_is_setaffinity_pending(&desc->irq_data)))
		return;
	irqd_clear(&desc->irq_data, IRQD_SETAFFINITY_PENDING);

	/* A per-CPU line never moves. */
	if (irqd_is_per_cpu(&desc->irq_data)) {
		WARN_ON(1);
		return;
	}
	if (unlikely(cpumask_empty(desc->pending_mask)))
		return;
	if (!chip || !chip->irq_set_affinity)
		return;

	/* A mask without any online CPU is discarded. */
	if (cpumask_intersects(desc->pending_mask, cpu_online_mask))
		irq_do_set_affinity(&desc->irq_data, desc->pending_mask, false);
	cpumask_clear(desc->pending_mask);
}

void irq_move_irq(struct irq_data *idata)
{
	if (likely(!irqd_is_setaffinity_pending(idata)))
		return;
	if (unlikely(irqd_irq_disabled(idata)))
		return;

	struct irq_chip *chip = idata->chip;
	bool masked = irqd_irq_masked(idata);
	if (!masked && chip->irq_mask)
		chip->irq_mask(idata);
	irq_move_masked_irq(idata);
	if (!masked && chip->irq_unmask)
		chip->irq_unmask(idata);
}

struct cpumask *irq_create_affinity_masks(const struct cpumask *affinity, int nvec)
{
	struct cpumask *masks = (struct cpumask *)kcalloc((size_t)nvec, sizeof(*masks), GFP_KERNEL);
	int nodes_found[MAX_SPREAD_NODES];
	int nodes = 0, node;

	if (!masks)
		return nullptr;
	if (!affinity)
		affinity = cpu_online_mask;

	get_online_cpus();
	for_each_online_node(node) {
		if (nodes < MAX_SPREAD_NODES && cpumask_intersects(cpumask_of_node(node), affinity))
			nodes_found[nodes++] = node;
	}

	if (nodes == 0) {
		/* Nothing to spread over: every vector may use the whole mask. */
		for (int i = 0; i < nvec; i++)
			cpumask_copy(&masks[i], affinity);
	} else if (nvec <= nodes) {
		for (int i = 0; i < nvec; i++)
			cpumask_copy(&masks[i], cpumask_of_node(nodes_found[i]));
	} else {
		int vecs_per_node = nvec / nodes;
		int extra = nvec % nodes;
		int curvec = 0;

		for (int n = 0; n < nodes && curvec < nvec; n++) {
			int this_vecs = vecs_per_node;
			cpumask_var_t nmsk;

			cpumask_and(nmsk, affinity, cpumask_of_node(nodes_found[n]));
			int cpus_per_vec = (int)cpumask_weight(nmsk) / this_vecs;

			for (int v = 0; curvec < nvec && v < this_vecs; curvec++, v++) {
				int cpus = cpus_per_vec;
				if (extra) {
					cpus++;
					/* From the next node on, one vector more each. */
					if (--extra == 0)
						vecs_per_node++;
				}
				irq_spread_init_one(&masks[curvec], nmsk, cpus);
				/*
				 * A node with fewer CPUs than vectors runs out: a vector
				 * left without any CPU could never be delivered, so it
				 * shares the node's CPUs instead.
				 */
				if (cpumask_empty(&masks[curvec]))
					cpumask_and(&masks[curvec], affinity,
						    cpumask_of_node(nodes_found[n]));
			}
		}
	}
	put_online_cpus();
	return masks;
}

int irq_calc_affinity_vectors(const struct cpumask *affinity, int maxvec)
{
	int cpus;

	get_online_cpus();
	cpus = affinity ? (int)cpumask_weight(affinity) : (int)num_online_cpus();
	put_online_cpus();
	return cpus < maxvec ? cpus : maxvec;
}

} // extern "C"
