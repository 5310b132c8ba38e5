/*
 * Message-signalled interrupts at the local APIC: the message composed from
 * a line's vector assignment, and the interrupt domain of the HPET channels
 * that deliver their interrupts as such messages, stacked on the vector
 * domain.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/numa.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <varno/intel-iommu.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>
#include <asm/x2apic.h>

namespace {

constexpr u32 MSI_ADDR_BASE_LO = 0xfee00000;
constexpr u32 MSI_ADDR_DEST_ID_SHIFT = 12;
constexpr u32 MSI_ADDR_REDIRECTION_LOWPRI = 1u << 3;
constexpr u32 MSI_ADDR_DEST_MODE_LOGICAL = 1u << 2;
constexpr u32 MSI_DATA_DELIVERY_LOWPRI = 0x100;
constexpr u32 MSI_DATA_LEVEL_ASSERT = 0x4000;

} // namespace

extern "C" void irq_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	const bool lowpri = apic->irq_delivery_mode == dest_LowestPrio;

	msg->address_hi = x2apic_enabled() ? (cfg->dest_apicid & 0xffffff00u) : 0;
	msg->address_lo = MSI_ADDR_BASE_LO | ((cfg->dest_apicid & 0xff) << MSI_ADDR_DEST_ID_SHIFT) |
			  (lowpri ? MSI_ADDR_REDIRECTION_LOWPRI : 0) |
			  (apic->irq_dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : 0);
	/* Edge-triggered, asserted. */
	msg->data = cfg->vector | (lowpri ? MSI_DATA_DELIVERY_LOWPRI : 0) | MSI_DATA_LEVEL_ASSERT;
}

/* ---- the HPET channels' domain ---- */

namespace {

void hpet_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	hpet_msi_write(static_cast<struct hpet_dev *>(irq_data_get_irq_handler_data(data)), msg);
}

irq_hw_number_t hpet_msi_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg)
{
	return (irq_hw_number_t)arg->hpet_index;
}

int hpet_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
		  irq_hw_number_t hwirq, msi_alloc_info_t *arg)
{
	/* The affinity of a channel is changed from process context, by rewriting its message. */
	irq_set_status_flags(virq, IRQ_MOVE_PCNTXT);
	irq_domain_set_info(domain, virq, (irq_hw_number_t)arg->hpet_index, info->chip, nullptr, handle_edge_irq,
			    arg->hpet_data, "edge");
	return 0;
}

void hpet_msi_free(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq)
{
	irq_clear_status_flags(virq, IRQ_MOVE_PCNTXT);
}

struct msi_domain_ops hpet_msi_domain_ops = {
	.get_hwirq = hpet_msi_get_hwirq,
	.msi_init = hpet_msi_init,
	.msi_free = hpet_msi_free,
};

/* The template each HPET block's domain copies, with the block id as its data. */
constinit const struct msi_domain_info hpet_msi_domain_info = {
	.ops = &hpet_msi_domain_ops,
	.chip = &hpet_msi_controller,
};

} // namespace

extern "C" {

struct irq_chip hpet_msi_controller = {
	.name = "HPET-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = hpet_msi_mask,
	.irq_unmask = hpet_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = irq_msi_compose_msg,
	.irq_write_msi_msg = hpet_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

/* Behind interrupt remapping the channels' messages go through the remapping domain of this block. */
struct irq_domain *hpet_create_irq_domain(int hpet_id)
{
	if (!x86_vector_domain)
		return nullptr;

	struct irq_alloc_info alloc = {};
	alloc.type = X86_IRQ_ALLOC_TYPE_HPET;
	alloc.hpet_id = hpet_id;
	struct irq_domain *parent = irq_remapping_get_ir_irq_domain(&alloc);
	if (parent)
		hpet_msi_controller.name = "IR-HPET-MSI";
	else
		parent = x86_vector_domain;

	struct msi_domain_info *info =
		static_cast<struct msi_domain_info *>(kmemdup(&hpet_msi_domain_info, sizeof(*info), GFP_KERNEL));
	if (!info)
		return nullptr;
	info->data = (void *)(long)hpet_id;

	struct irq_domain *d = msi_create_irq_domain(nullptr, info, parent);
	if (!d) {
		kfree(info);
		return nullptr;
	}
	d->name = "HPET-MSI";
	return d;
}

int hpet_assign_irq(struct irq_domain *domain, struct hpet_dev *dev, int dev_num)
{
	struct irq_alloc_info info;

	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_HPET;
	info.hpet_data = dev;
	info.hpet_id = (int)(long)msi_get_domain_info(domain)->data;
	info.hpet_index = dev_num;

	return irq_domain_alloc_irqs(domain, 1, NUMA_NO_NODE, &info);
}

} // extern "C"

/* ---- the remapping units' fault interrupts ---- */


namespace {

void dmar_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	dmar_msi_write(static_cast<int>(data->irq), msg);
}

struct irq_chip dmar_msi_controller = {
	.name = "DMAR-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = dmar_msi_mask,
	.irq_unmask = dmar_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = irq_msi_compose_msg,
	.irq_write_msi_msg = dmar_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

irq_hw_number_t dmar_msi_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg)
{
	return (irq_hw_number_t)arg->dmar_id;
}

int dmar_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
		  irq_hw_number_t hwirq, msi_alloc_info_t *arg)
{
	irq_domain_set_info(domain, virq, (irq_hw_number_t)arg->dmar_id, info->chip, nullptr, handle_edge_irq,
			    arg->dmar_data, "edge");
	return 0;
}

struct msi_domain_ops dmar_msi_domain_ops = {
	.get_hwirq = dmar_msi_get_hwirq,
	.msi_init = dmar_msi_init,
};

struct msi_domain_info dmar_msi_domain_info = {
	.ops = &dmar_msi_domain_ops,
	.chip = &dmar_msi_controller,
};

struct irq_domain *dmar_domain;
DEFINE_MUTEX(dmar_domain_lock);

struct irq_domain *dmar_get_irq_domain()
{
	MutexGuard guard(dmar_domain_lock);
	if (!dmar_domain && x86_vector_domain)
		dmar_domain = msi_create_irq_domain(nullptr, &dmar_msi_domain_info, x86_vector_domain);
	return dmar_domain;
}

} // namespace

extern "C" {

int dmar_alloc_hwirq(int id, int node, void *arg)
{
	struct irq_domain *domain = dmar_get_irq_domain();
	if (!domain)
		return -1;

	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_DMAR;
	info.dmar_id = id;
	info.dmar_data = arg;
	return irq_domain_alloc_irqs(domain, 1, node, &info);
}

void dmar_free_hwirq(int irq)
{
	irq_domain_free_irqs(static_cast<unsigned int>(irq), 1);
}

} // extern "C"

/* The PCI MSI domain, stacked on the vector domain at start-up. */
extern "C" void arch_init_msi_domain(struct irq_domain *parent)
{
	if (disable_apic)
		return;
	if (!pci_msi_create_default_irq_domain(nullptr, parent))
		pr_warn("failed to initialize irqdomain for MSI/MSI-x.\n");
}
