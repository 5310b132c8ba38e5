/*
 * IO-APIC interrupt domains and chips: one linear domain per IO-APIC, a
 * child of the vector domain, maps pins (hardware numbers) to interrupt
 * numbers; the chips program, mask and acknowledge the redirection entries.
 *
 * A line keeps its redirection entry in its chip data (`entry`), and every
 * change goes to the copy first and then to every pin of the line, under
 * ioapic_lock. Mapping and unmapping take ioapic_mutex, which may sleep:
 * the domain allocation below it allocates memory.
 */
#include <varno/lockdep.h>
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/irqdomain.h>
#include "io_apic_internal.h"

namespace {

bool mp_is_legacy_irq(int irq)
{
	return irq >= 0 && irq < nr_legacy_irqs();
}

u32 mp_pin_to_gsi(int ioapic, int pin)
{
	return ioapics[ioapic].gsi_config.gsi_base + (u32)pin;
}

int ioapic_alloc_attr_node(struct irq_alloc_info *info)
{
	return (info && info->ioapic_valid) ? info->ioapic_node : NUMA_NO_NODE;
}

struct mp_chip_data *line_data(struct irq_data *irq_data)
{
	return static_cast<struct mp_chip_data *>(irq_data->chip_data);
}

/*
 * The IO-APIC record of a line, or null when the number is not (or no
 * longer) an IO-APIC line: a legacy number still on the 8259 carries the
 * vector domain's record, which must never be read as ours.
 */
struct mp_chip_data *ioapic_line(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	if (!d || !d->domain || d->domain->ops != &mp_ioapic_irqdomain_ops)
		return nullptr;
	return line_data(d);
}

void __remove_pin_from_irq(struct mp_chip_data *data, int apic, int pin)
{
	struct irq_pin_list *tmp, *entry;

	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

void add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	if (__add_pin_to_irq_node(data, node, apic, pin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

/* Apply and/or masks to the low word of the line's entry, on every pin; ioapic_lock held. */
void io_apic_modify_irq(struct mp_chip_data *data, u32 mask_and, u32 mask_or,
			void (*final)(struct irq_pin_list *entry))
{
	union {
		u32 w1;
		struct IO_APIC_route_entry entry;
	} eu = {};
	struct irq_pin_list *entry;

	lockdep_assert_held(&ioapic_lock);
	eu.entry = data->entry;
	eu.w1 &= mask_and;
	eu.w1 |= mask_or;
	data->entry = eu.entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write((unsigned int)entry->apic, IO_APIC_REDIR_LO(entry->pin), eu.w1);
		if (final)
			final(entry);
	}
}

void io_apic_sync_pin(struct irq_pin_list *entry)
{
	io_apic_sync((unsigned int)entry->apic);
}

void __mask_ioapic(struct mp_chip_data *data)
{
	io_apic_modify_irq(data, ~0u, IO_APIC_ENTRY_MASK, io_apic_sync_pin);
}

void __unmask_ioapic(struct mp_chip_data *data)
{
	io_apic_modify_irq(data, ~IO_APIC_ENTRY_MASK, 0, nullptr);
}

void eoi_ioapic_pin(int vector, struct mp_chip_data *data)
{
	struct irq_pin_list *entry;

	RawSpinLockIrqSave guard(ioapic_lock);
	for_each_irq_pin(entry, data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
}

/* A level line some pin still reports as in service (remote IRR). */
bool io_apic_level_ack_pending(struct mp_chip_data *data)
{
	struct irq_pin_list *entry;

	RawSpinLockIrqSave guard(ioapic_lock);
	for_each_irq_pin(entry, data->irq_2_pin) {
		u32 reg = io_apic_read((unsigned int)entry->apic, IO_APIC_REDIR_LO(entry->pin));
		if (reg & IO_APIC_ENTRY_IRR)
			return true;
	}
	return false;
}

/* A pending affinity change is carried out with the line masked. */
bool ioapic_irqd_mask(struct irq_data *data)
{
	if (unlikely(irqd_is_setaffinity_pending(data) && !irqd_irq_inprogress(data))) {
		mask_ioapic_irq(data);
		return true;
	}
	return false;
}

void ioapic_irqd_unmask(struct irq_data *data, bool masked)
{
	if (!masked)
		return;
	/*
	 * Only move once no pin holds remote IRR: moving while the IO-APIC
	 * still waits for an EOI on the old vector would leave the line stuck.
	 */
	if (!io_apic_level_ack_pending(line_data(data)))
		irq_move_masked_irq(data);
	unmask_ioapic_irq(data);
}

/* Point the entry at the line's current vector and destination; ioapic_lock held. */
void ioapic_configure_entry(struct irq_data *irqd)
{
	struct mp_chip_data *mpd = line_data(irqd);
	struct irq_cfg *cfg = irqd_cfg(irqd);
	struct irq_pin_list *entry;

	lockdep_assert_held(&ioapic_lock);
	/* Under remapping the remapping table holds them, not the entry. */
	if (irqd->chip == &ioapic_chip && cfg) {
		mpd->entry.dest = cfg->dest_apicid;
		mpd->entry.vector = cfg->vector;
	}
	for_each_irq_pin(entry, mpd->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, mpd->entry);
}

void mp_register_handler(unsigned int irq, int trigger)
{
	irq_flow_handler_t hdl;
	const char *name;

	if (trigger) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		hdl = handle_fasteoi_irq;
		name = "fasteoi";
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		hdl = handle_edge_irq;
		name = "edge";
	}
	__irq_set_handler(irq, hdl, 0, name);
}

/*
 * The boot-time routing gave legacy lines default attributes: their first
 * real user may set the true ones. Whether the attributes now agree.
 */
bool mp_check_pin_attr(int irq, struct irq_alloc_info *info)
{
	struct mp_chip_data *data = ioapic_line((unsigned int)irq);

	if (!data)
		return false;
	if (irq < nr_legacy_irqs() && data->count == 1) {
		if ((int)info->ioapic_trigger != data->trigger)
			mp_register_handler((unsigned int)irq, (int)info->ioapic_trigger);
		/*
		 * The line may already be in use (a driver can request a legacy
		 * number without mapping it): a mask or unmask rewriting the
		 * stored entry meanwhile must not undo the new attributes.
		 */
		RawSpinLockIrqSave guard(ioapic_lock);
		data->trigger = (int)info->ioapic_trigger;
		data->entry.trigger = info->ioapic_trigger;
		data->polarity = (int)info->ioapic_polarity;
		data->entry.polarity = info->ioapic_polarity;
	}
	return data->trigger == (int)info->ioapic_trigger &&
	       data->polarity == (int)info->ioapic_polarity;
}

void ioapic_copy_alloc_attr(struct irq_alloc_info *dst, struct irq_alloc_info *src, u32 gsi,
			    int ioapic_idx, int pin)
{
	int trigger, polarity;

	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->ioapic_id = mpc_ioapic_id(ioapic_idx);
	dst->ioapic_pin = pin;
	dst->ioapic_valid = 1;
	if (src && src->ioapic_valid) {
		dst->ioapic_node = src->ioapic_node;
		dst->ioapic_trigger = src->ioapic_trigger;
		dst->ioapic_polarity = src->ioapic_polarity;
	} else {
		dst->ioapic_node = NUMA_NO_NODE;
		if (acpi_get_override_irq(gsi, &trigger, &polarity) >= 0) {
			dst->ioapic_trigger = (u32)trigger;
			dst->ioapic_polarity = (u32)polarity;
		} else {
			/* No source: a PCI line, level-triggered and active low. */
			dst->ioapic_trigger = IOAPIC_LEVEL;
			dst->ioapic_polarity = IOAPIC_POL_LOW;
		}
	}
}

int alloc_irq_from_domain(struct irq_domain *domain, int ioapic, u32 gsi,
			  struct irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	int type = ioapics[ioapic].irqdomain_cfg.type;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		/* Legacy numbers freed after boot are handed out dynamically. */
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = (int)gsi;
		legacy = mp_is_legacy_irq(irq);
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}

	return __irq_domain_alloc_irqs(domain, irq, 1, ioapic_alloc_attr_node(info), info, legacy,
				       nullptr);
}

/*
 * A legacy ISA number: already set up through another pin, the pin joins
 * the line (attributes must agree); otherwise the number itself is
 * allocated in the domain over its boot-time descriptor.
 */
int alloc_isa_irq_from_domain(struct irq_domain *domain, int irq, int ioapic, int pin,
			      struct irq_alloc_info *info)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	int node = ioapic_alloc_attr_node(info);

	if (irq_data && irq_data->parent_data) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		if (__add_pin_to_irq_node(line_data(irq_data), node, ioapic, info->ioapic_pin))
			return -ENOMEM;
	} else {
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			irq_data = irq_domain_get_irq_data(domain, (unsigned int)irq);
			line_data(irq_data)->isa_irq = true;
		}
	}
	return irq;
}

void mp_irqdomain_get_attr(u32 gsi, struct mp_chip_data *data, struct irq_alloc_info *info)
{
	if (info && info->ioapic_valid) {
		data->trigger = (int)info->ioapic_trigger;
		data->polarity = (int)info->ioapic_polarity;
	} else if (acpi_get_override_irq(gsi, &data->trigger, &data->polarity) < 0) {
		data->trigger = IOAPIC_LEVEL;
		data->polarity = IOAPIC_POL_LOW;
	}
}

void mp_setup_entry(struct irq_cfg *cfg, struct mp_chip_data *data,
		    struct IO_APIC_route_entry *entry)
{
	memset(entry, 0, sizeof(*entry));
	entry->delivery_mode = apic->irq_delivery_mode;
	entry->dest_mode = apic->irq_dest_mode;
	entry->dest = cfg->dest_apicid;
	entry->vector = cfg->vector;
	entry->trigger = (u32)data->trigger;
	entry->polarity = (u32)data->polarity;
	/*
	 * Level lines stay masked until requested; an edge line that fires
	 * early is masked by the IRQ core on its first, unhandled interrupt.
	 */
	if (data->trigger)
		entry->mask = IOAPIC_MASKED;
}

} // namespace

/* ---- pin lists and the mapping entry points of the registry ---- */

int __add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		if (entry->apic == apic && entry->pin == pin)
			return 0;
	}

	entry = static_cast<struct irq_pin_list *>(kzalloc_node(sizeof(*entry), GFP_ATOMIC, node));
	if (!entry) {
		pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return 0;
}

int ioapic_map_pin(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
		   struct irq_alloc_info *info)
{
	struct irq_domain *domain = ioapics[ioapic].irqdomain;
	struct irq_alloc_info tmp;
	bool legacy = false;
	int irq = -1;

	if (idx >= 0 && test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = mp_is_legacy_irq(irq);
	}

	MutexGuard guard(ioapic_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy) {
			irq = (int)irq_find_mapping(domain, (irq_hw_number_t)pin);
			if (irq == 0)
				irq = -ENOENT;
		}
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy)
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		else if ((irq = (int)irq_find_mapping(domain, (irq_hw_number_t)pin)) == 0)
			irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
		else if (!mp_check_pin_attr(irq, &tmp))
			irq = -EBUSY;
		if (irq >= 0) {
			struct mp_chip_data *data = ioapic_line((unsigned int)irq);
			if (data)
				data->count++;
		}
	}
	return irq;
}

int ioapic_alloc_isa_irq(int ioapic, int irq, int pin, struct irq_alloc_info *info)
{
	return alloc_isa_irq_from_domain(ioapics[ioapic].irqdomain, irq, ioapic, pin, info);
}

bool ioapic_pin_in_use(int ioapic, int pin)
{
	int irq = mp_map_pin_to_irq(mp_pin_to_gsi(ioapic, pin), -1, ioapic, pin, 0, nullptr);
	struct mp_chip_data *data;

	if (irq < 0)
		return false;
	data = ioapic_line((unsigned int)irq);
	return data && data->count;
}

void ioapic_remove_domain(int ioapic)
{
	irq_domain_remove(ioapics[ioapic].irqdomain);
	ioapics[ioapic].irqdomain = nullptr;
}

extern "C" void mp_unmap_irq(int irq)
{
	struct mp_chip_data *data;

	if (irq < 0)
		return;
	data = ioapic_line((unsigned int)irq);
	if (!data || data->isa_irq)
		return;

	MutexGuard guard(ioapic_mutex);
	if (data->count && --data->count == 0)
		irq_domain_free_irqs((unsigned int)irq, 1);
}

/* ---- chip operations ---- */

extern "C" {

void mask_ioapic_irq(struct irq_data *irq_data)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	__mask_ioapic(line_data(irq_data));
}

void unmask_ioapic_irq(struct irq_data *irq_data)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	__unmask_ioapic(line_data(irq_data));
}

unsigned int startup_ioapic_irq(struct irq_data *data)
{
	unsigned int was_pending = 0, irq = data->irq;

	RawSpinLockIrqSave guard(ioapic_lock);
	if (irq < (unsigned int)nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	__unmask_ioapic(line_data(data));
	return was_pending;
}

void ioapic_ack_level(struct irq_data *irq_data)
{
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	bool masked;
	u32 v;
	int i;

	irq_complete_move(cfg);
	masked = ioapic_irqd_mask(irq_data);

	/*
	 * The TMR bit says how the local APIC saw the interrupt. A level
	 * interrupt that arrived as an edge (one re-sent by IPI from a CPU
	 * going offline) leaves remote IRR set at the IO-APIC, which the local
	 * EOI below does not reach: EOI the IO-APIC directly.
	 */
	i = cfg ? cfg->vector : 0;
	v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
	ack_APIC_irq();
	if (cfg && !(v & (1u << (i & 0x1f)))) {
		atomic_inc(&irq_mis_count);
		eoi_ioapic_pin(cfg->vector, line_data(irq_data));
	}

	ioapic_irqd_unmask(irq_data, masked);
}

void ioapic_ir_ack_level(struct irq_data *irq_data)
{
	struct mp_chip_data *data = line_data(irq_data);

	/* Under remapping the entry's vector field holds the pin number. */
	ack_APIC_irq();
	eoi_ioapic_pin((int)data->entry.vector, data);
}

int ioapic_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	int ret;

	ret = parent->chip->irq_set_affinity(parent, mask, force);
	RawSpinLockIrqSave guard(ioapic_lock);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE)
		ioapic_configure_entry(irq_data);
	return ret;
}

constinit struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

constinit struct irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ir_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

/* ---- domain operations ---- */

int mp_irqdomain_ioapic_idx(struct irq_domain *domain)
{
	return (int)(long)domain->host_data;
}

int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
		       void *arg)
{
	struct irq_alloc_info *info = static_cast<struct irq_alloc_info *>(arg);
	struct mp_chip_data *data;
	struct irq_data *irq_data;
	struct irq_cfg *cfg;
	unsigned long flags;
	int ret, ioapic, pin;

	if (!info || nr_irqs > 1)
		return -EINVAL;
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -EINVAL;

	ioapic = mp_irqdomain_ioapic_idx(domain);
	pin = info->ioapic_pin;
	if (irq_find_mapping(domain, (irq_hw_number_t)pin) > 0)
		return -EEXIST;

	data = static_cast<struct mp_chip_data *>(kzalloc(sizeof(*data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;

	info->ioapic_entry = &data->entry;
	ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}

	INIT_LIST_HEAD(&data->irq_2_pin);
	irq_data->hwirq = (irq_hw_number_t)pin;
	irq_data->chip = domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip;
	irq_data->chip_data = data;
	mp_irqdomain_get_attr(mp_pin_to_gsi(ioapic, pin), data, info);

	cfg = irqd_cfg(irq_data);
	add_pin_to_irq_node(data, ioapic_alloc_attr_node(info), ioapic, pin);

	local_irq_save(flags);
	/* A remapping parent takes over the entry and clears the pointer. */
	if (info->ioapic_entry && cfg)
		mp_setup_entry(cfg, data, info->ioapic_entry);
	mp_register_handler(virq, data->trigger);
	if (virq < (unsigned int)nr_legacy_irqs())
		legacy_pic->mask(virq);
	local_irq_restore(flags);

	apic_printk(APIC_VERBOSE,
		    KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
		    ioapic, mpc_ioapic_id(ioapic), pin, cfg ? cfg->vector : 0, virq, data->trigger,
		    data->polarity, cfg ? cfg->dest_apicid : 0);
	return 0;
}

void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *irq_data;
	struct mp_chip_data *data;

	BUG_ON(nr_irqs != 1);
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (irq_data && irq_data->chip_data) {
		data = line_data(irq_data);
		__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

void mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data)
{
	struct mp_chip_data *data = line_data(irq_data);
	struct irq_pin_list *entry;

	RawSpinLockIrqSave guard(ioapic_lock);
	for_each_irq_pin(entry, data->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, data->entry);
}

void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	/* Only the line's own pin: the others of a shared line stay as they are. */
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
}

constinit const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};

int mp_irqdomain_create(int ioapic)
{
	struct ioapic *ip = &ioapics[ioapic];
	struct ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	struct mp_ioapic_gsi *gsi_cfg = &ip->gsi_config;
	struct irq_domain *parent;

	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;
	if (!cfg->ops)
		return -EINVAL;

	struct irq_alloc_info info = {};
	info.type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info.ioapic_id = mpc_ioapic_id(ioapic);
	parent = irq_remapping_get_ir_irq_domain(&info);
	if (!parent)
		parent = x86_vector_domain;
	if (!parent)
		return -ENOMEM;

	ip->irqdomain = irq_domain_create_hierarchy(parent, 0, gsi_cfg->gsi_end - gsi_cfg->gsi_base + 1,
						    nullptr, cfg->ops, (void *)(long)ioapic);
	if (!ip->irqdomain)
		return -ENOMEM;

	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = max(ioapic_dynirq_base, gsi_cfg->gsi_end + 1);
	return 0;
}

} // extern "C"
