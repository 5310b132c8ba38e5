/*
 * The processor map of a PCI device: each hardware queue serves the
 * processors its interrupt vector is steered to.
 */
#include <varno/blk-mq.h>
#include <varno/pci.h>
#include <varno/msi.h>
#include <varno/bug.h>
#include <varno/export.h>

namespace {

/* The affinity mask of vector nr of pdev's MSI-X or MSI interrupts, or none. */
const struct cpumask *vector_affinity(struct pci_dev *pdev, unsigned int nr)
{
	struct msi_desc *entry;

	if (pdev->msix_enabled) {
		unsigned int i = 0;

		for_each_msi_entry(entry, &pdev->dev) {
			if (i++ == nr)
				return entry->affinity;
		}
		return nullptr;
	}
	if (pdev->msi_enabled && !list_empty(dev_to_msi_list(&pdev->dev))) {
		entry = first_msi_entry(&pdev->dev);
		if (!entry->affinity || nr >= entry->nvec_used)
			return nullptr;
		return &entry->affinity[nr];
	}
	return nullptr;
}

} // namespace

extern "C" int blk_mq_pci_map_queues(struct blk_mq_tag_set *set, struct pci_dev *pdev)
{
	unsigned int cpu;

	for (unsigned int queue = 0; queue < set->nr_hw_queues; queue++) {
		const struct cpumask *mask = vector_affinity(pdev, queue);

		if (!mask) {
			WARN_ON_ONCE(set->nr_hw_queues > 1);
			for_each_possible_cpu(cpu)
				set->mq_map[cpu] = 0;
			return 0;
		}
		for_each_cpu(cpu, mask)
			set->mq_map[cpu] = queue;
	}
	return 0;
}
EXPORT_SYMBOL(blk_mq_pci_map_queues);
