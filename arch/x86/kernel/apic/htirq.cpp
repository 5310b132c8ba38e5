/*
 * The interrupt domain of HyperTransport interrupt capabilities, stacked on
 * the vector domain: each line's message is composed from its vector and
 * destination and written through the capability's register window
 * (drivers/pci/htirq.cpp).
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>

namespace {

// Gives each HyperTransport interrupt a Varno irq number and keeps the message in its device in
// step with the vector chosen by the parent domain. Setup packs the request into an
// irq_alloc_info, and the alloc callback turns it into a ht_irq_cfg that serves as both chip data
// and handler data until the free callback releases it. Activation writes the first full message;
// later affinity changes patch the stored one. Setup depends on htirq_domain, so the init function
// has to run first.
constexpr u32 HT_IRQ_LOW_BASE = 0xf8000000u;
constexpr u32 HT_IRQ_LOW_VECTOR_SHIFT = 16;
constexpr u32 HT_IRQ_LOW_DEST_ID_SHIFT = 8;
constexpr u32 HT_IRQ_LOW_DM_LOGICAL = 0x40;
constexpr u32 HT_IRQ_LOW_MT_ARBITRATED = 0x4;
constexpr u32 HT_IRQ_LOW_IRQ_MASKED = 0x1;
constexpr u32 HT_IRQ_HIGH_DEST_ID_MASK = 0x00ffffffu;

struct irq_domain *htirq_domain;

// The destination ID is split: its low 8 bits go to bits 8-15 of the low word, the rest to the
// high word. With destination 0x123 and vector 0x41, address_hi is 0x1 and address_lo is
// 0xf8412300 before the mode bits.
void ht_compose(const struct irq_cfg *cfg, struct ht_irq_msg *msg)
{
	msg->address_hi = cfg->dest_apicid >> 8 & HT_IRQ_HIGH_DEST_ID_MASK;
	msg->address_lo = HT_IRQ_LOW_BASE | (cfg->dest_apicid & 0xff) << HT_IRQ_LOW_DEST_ID_SHIFT |
			  static_cast<u32>(cfg->vector) << HT_IRQ_LOW_VECTOR_SHIFT |
			  (apic->irq_dest_mode ? HT_IRQ_LOW_DM_LOGICAL : 0) |
			  (apic->irq_delivery_mode == dest_LowestPrio ? HT_IRQ_LOW_MT_ARBITRATED : 0);
}

/* A new destination keeps the line's mask and modes: only vector and destination change. */
int ht_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = data->parent_data;
	// The parent goes first because it settles the vector and destination read from irqd_cfg
	// below; if it fails, the device keeps its old message.
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret >= 0) {
		struct ht_irq_cfg *cfg = static_cast<struct ht_irq_cfg *>(irq_data_get_irq_chip_data(data));
		struct irq_cfg *icfg = irqd_cfg(data);
		struct ht_irq_msg msg = cfg->msg;
		msg.address_hi = (msg.address_hi & ~HT_IRQ_HIGH_DEST_ID_MASK) |
				 (icfg->dest_apicid >> 8 & HT_IRQ_HIGH_DEST_ID_MASK);
		// 0x00ffff00 covers just the vector (bits 16-23) and the low destination byte (bits 8-15).
		msg.address_lo = (msg.address_lo & ~0x00ffff00u) |
				 static_cast<u32>(icfg->vector) << HT_IRQ_LOW_VECTOR_SHIFT |
				 (icfg->dest_apicid & 0xff) << HT_IRQ_LOW_DEST_ID_SHIFT;
		write_ht_irq_msg(data->irq, &msg);
	}
	return ret;
}

struct irq_chip ht_irq_chip = {
	.name = "PCI-HT",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ht_irq,
	.irq_unmask = unmask_ht_irq,
	.irq_set_affinity = ht_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

int htirq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = static_cast<struct irq_alloc_info *>(arg);
	if (nr_irqs > 1 || !info)
		return -EINVAL;
	struct pci_dev *dev = info->ht_dev;
	// Unique per device and interrupt index: domain 0, bus 2, devfn 0x18, index 1 gives
	// 0x00021801. A second request for the same pair ends in -EEXIST.
	irq_hw_number_t hwirq = static_cast<irq_hw_number_t>(pci_domain_nr(dev->bus)) << 24 |
				static_cast<irq_hw_number_t>(dev->bus->number) << 16 | dev->devfn << 8 |
				(static_cast<unsigned int>(info->ht_idx) & 0xff);
	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;
	auto *ht_cfg = static_cast<struct ht_irq_cfg *>(kmalloc(sizeof(struct ht_irq_cfg), GFP_KERNEL));
	if (!ht_cfg)
		return -ENOMEM;
	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		// Nothing refers to ht_cfg until irq_domain_set_info, so it is freed here.
		kfree(ht_cfg);
		return ret;
	}
	/* All ones: the first message written always reaches the device. */
	ht_cfg->msg.address_lo = 0xffffffffu;
	ht_cfg->msg.address_hi = 0xffffffffu;
	ht_cfg->dev = dev;
	ht_cfg->update = info->ht_update;
	ht_cfg->pos = static_cast<unsigned int>(info->ht_pos);
	// Each interrupt takes two consecutive register indexes from 0x10 up: interrupt 3 starts at
	// 0x16.
	ht_cfg->idx = 0x10 + static_cast<unsigned int>(info->ht_idx) * 2;
	irq_domain_set_info(domain, virq, hwirq, &ht_irq_chip, ht_cfg, handle_edge_irq, ht_cfg, "edge");
	return 0;
}

void htirq_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	BUG_ON(nr_irqs != 1);
	kfree(irq_data->chip_data);
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

void htirq_domain_activate(struct irq_domain *, struct irq_data *irq_data)
{
	struct ht_irq_msg msg;
	ht_compose(irqd_cfg(irq_data), &msg);
	// The line starts out masked, so the message is in place before irq_unmask lets it deliver.
	msg.address_lo |= HT_IRQ_LOW_IRQ_MASKED;
	write_ht_irq_msg(irq_data->irq, &msg);
}

void htirq_domain_deactivate(struct irq_domain *, struct irq_data *irq_data)
{
	struct ht_irq_msg msg = {};
	write_ht_irq_msg(irq_data->irq, &msg);
}

constinit const struct irq_domain_ops htirq_domain_ops = {
	.alloc = htirq_domain_alloc,
	.free = htirq_domain_free,
	.activate = htirq_domain_activate,
	.deactivate = htirq_domain_deactivate,
};

} // namespace

extern "C" {

void arch_init_htirq_domain(struct irq_domain *parent)
{
	// htirq_domain stays null here, which arch_setup_ht_irq reports as -ENOSYS.
	if (disable_apic)
		return;
	htirq_domain = irq_domain_create_hierarchy(parent, 0, 0, nullptr, &htirq_domain_ops, nullptr);
	if (!htirq_domain)
		pr_warn("failed to initialize irqdomain for HTIRQ.\n");
}

int arch_setup_ht_irq(int idx, int pos, struct pci_dev *dev, ht_irq_update_t update)
{
	if (!htirq_domain)
		return -ENOSYS;
	// Lives only for this call; the alloc callback copies the fields it keeps into its ht_irq_cfg.
	struct irq_alloc_info info;
	init_irq_alloc_info(&info, nullptr);
	info.ht_idx = idx;
	info.ht_pos = pos;
	info.ht_dev = dev;
	info.ht_update = update;
	return irq_domain_alloc_irqs(htirq_domain, 1, dev_to_node(&dev->dev), &info);
}

void arch_teardown_ht_irq(unsigned int irq)
{
	irq_domain_free_irqs(irq, 1);
}

} // extern "C"
