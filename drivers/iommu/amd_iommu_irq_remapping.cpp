/*
 * AMD interrupt remapping. Every requester (a PCI function, an I/O APIC,
 * an HPET) that sends interrupts gets a table of 256 entries, found through
 * word 2 of its device-table entry and shared with its alias. Each IOMMU
 * has an interrupt domain stacked on the vector domain (with a PCI MSI
 * domain on top); the device is told only the index of its entry, which
 * holds the real vector and destination. With 128-bit entries an interrupt
 * can also be posted into a guest's virtual APIC, for a hypervisor.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/types.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>

namespace {

// The range check comes first because devid indexes amd_iommu_rlookup_table directly. A null
// result covers both an id past amd_iommu_last_bdf and an id with no IOMMU recorded.
struct amd_iommu *iommu_of(u16 devid)
{
	return devid <= amd_iommu_last_bdf ? amd_iommu_rlookup_table[devid] : nullptr;
}

/* Word 2 of a device-table entry pointing at a table (the pass-through bits kept). */
void set_dte_irq_entry(u16 devid, struct irq_remap_table *table)
{
	u64 dte = amd_iommu_dev_table[devid].data[2];
	// The mask keeps bits 0 to 5 and 51 to 63 and clears bits 6 to 50, where the address goes. An
	// address left from an earlier table would otherwise be ORed into the new one.
	dte &= 0x3fULL | (0x1fffULL << 51);
	// The address goes in unshifted, so the entries must be aligned to at least 64 bytes: a set
	// bit below bit 6 would land among the control bits.
	dte |= __pa(table->table);
	dte |= DTE_IRQ_REMAP_INTCTL | DTE_IRQ_TABLE_LEN | DTE_IRQ_REMAP_ENABLE;
	amd_iommu_dev_table[devid].data[2] = dte;
}

/* A table found without the device-table lock: once recorded, a table stays for good. */
struct irq_remap_table *lookup_irq_table(u16 devid)
{
	if (!irq_lookup_table || devid > amd_iommu_last_bdf)
		return nullptr;
	// Acquire pairs with the release store in record_irq_table: whoever sees the pointer also sees
	// the lock, min_index and entries that were set up before it was stored.
	return __atomic_load_n(&irq_lookup_table[devid], __ATOMIC_ACQUIRE);
}

/* The id's entry invalidated on the IOMMU that serves the requester (an alias may have none of its own). */
void record_irq_table(struct amd_iommu *iommu, u16 devid, struct irq_remap_table *table)
{
	__atomic_store_n(&irq_lookup_table[devid], table, __ATOMIC_RELEASE);
	set_dte_irq_entry(devid, table);
	// No wait here: get_irq_table waits once after recording both the requester and its alias.
	iommu_flush_dte(iommu, devid);
}

// Callers change an entry under table->lock and call this after dropping it, so the wait is not
// spent with that lock held. Waiting matters because an update must not return while the IOMMU may
// still use a cached old entry.
void irt_flush(struct amd_iommu *iommu, u16 devid)
{
	iommu_flush_irt(iommu, devid);
	iommu_completion_wait(iommu);
}

/* ---- the two entry formats ---- */

void irte_prepare(void *entry, u32 delivery_mode, u32 dest_mode, u8 vector, u32 dest_apicid, int)
{
	// The entry is the interrupt's private copy (data->entry), not the slot in the table. Nothing
	// reaches the table until a later call hands the copy to modify_irte.
	auto *irte = static_cast<union irte *>(entry);
	irte->val = 0;
	irte->fields.vector = vector;
	irte->fields.int_type = delivery_mode & 7;
	irte->fields.dm = dest_mode & 1;
	irte->fields.destination = dest_apicid & 0xff;
	irte->fields.valid = 1;
}

// Fills the private copy like irte_prepare, but over two words: the vector sits in the high word;
// destination, type and valid bit in the low one. A guest_mode of 0 selects the fields_remap
// layout, 1 the fields_vapic layout.
void irte_ga_prepare(void *entry, u32 delivery_mode, u32 dest_mode, u8 vector, u32 dest_apicid, int)
{
	auto *irte = static_cast<struct irte_ga *>(entry);
	irte->lo.val = 0;
	irte->hi.val = 0;
	irte->lo.fields_remap.guest_mode = 0;
	irte->lo.fields_remap.int_type = delivery_mode & 7;
	irte->lo.fields_remap.dm = dest_mode & 1;
	irte->hi.fields.vector = vector;
	irte->lo.fields_remap.destination = dest_apicid & 0xff;
	irte->lo.fields_remap.valid = 1;
}

void irte_activate(void *entry, u16 devid, u16 index)
{
	auto *irte = static_cast<union irte *>(entry);
	// Set again because deactivation clears the bit in this same copy; the other fields stay as
	// preparation or the last affinity change left them.
	irte->fields.valid = 1;
	modify_irte(devid, index, irte);
}

void irte_ga_activate(void *entry, u16 devid, u16 index)
{
	auto *irte = static_cast<struct irte_ga *>(entry);
	irte->lo.fields_remap.valid = 1;
	modify_irte_ga(devid, index, irte, nullptr);
}

// The vector stays in the entry, so the slot still reads as taken and alloc_irq_index cannot hand
// it out between deactivation and free.
void irte_deactivate(void *entry, u16 devid, u16 index)
{
	auto *irte = static_cast<union irte *>(entry);
	irte->fields.valid = 0;
	modify_irte(devid, index, irte);
}

void irte_ga_deactivate(void *entry, u16 devid, u16 index)
{
	auto *irte = static_cast<struct irte_ga *>(entry);
	irte->lo.fields_remap.valid = 0;
	modify_irte_ga(devid, index, irte, nullptr);
}

void irte_set_affinity(void *entry, u16 devid, u16 index, u8 vector, u32 dest_apicid)
{
	auto *irte = static_cast<union irte *>(entry);
	irte->fields.vector = vector;
	irte->fields.destination = dest_apicid & 0xff;
	modify_irte(devid, index, irte);
}

// May do nothing for a posted entry. The new vector is not lost: irqd_cfg holds it, and
// amd_ir_set_vcpu_affinity reads it from there when posting ends.
void irte_ga_set_affinity(void *entry, u16 devid, u16 index, u8 vector, u32 dest_apicid)
{
	auto *irte = static_cast<struct irte_ga *>(entry);
	struct iommu_dev_data *dev_data = search_dev_data(devid);

	/* A posted entry belongs to the hypervisor: moving the host vector leaves it alone. */
	if (!dev_data || !dev_data->use_vapic || !irte->lo.fields_remap.guest_mode) {
		irte->hi.fields.vector = vector;
		irte->lo.fields_remap.destination = dest_apicid & 0xff;
		modify_irte_ga(devid, index, irte, nullptr);
	}
}

void irte_set_allocated(struct irq_remap_table *table, int index)
{
	// The marker has to be nonzero, since irte_is_allocated compares the whole word with 0. The
	// real entry overwrites it on activation.
	table->table[index] = IRTE_ALLOCATED;
}

void irte_ga_set_allocated(struct irq_remap_table *table, int index)
{
	auto *ptr = reinterpret_cast<struct irte_ga *>(table->table);
	struct irte_ga *irte = &ptr[index];
	memset(&irte->lo.val, 0, sizeof(u64));
	memset(&irte->hi.val, 0, sizeof(u64));
	// The slot is reserved but not valid. The placeholder has to be nonzero, because
	// irte_ga_is_allocated looks at the vector alone.
	irte->hi.fields.vector = IRTE_GA_UNUSED_VECTOR;
}

bool irte_is_allocated(struct irq_remap_table *table, int index)
{
	return table->table[index] != 0;
}

bool irte_ga_is_allocated(struct irq_remap_table *table, int index)
{
	auto *ptr = reinterpret_cast<struct irte_ga *>(table->table);
	return ptr[index].hi.fields.vector != 0;
}

void irte_clear_allocated(struct irq_remap_table *table, int index)
{
	table->table[index] = 0;
}

void irte_ga_clear_allocated(struct irq_remap_table *table, int index)
{
	auto *ptr = reinterpret_cast<struct irte_ga *>(table->table);
	memset(&ptr[index].lo.val, 0, sizeof(u64));
	memset(&ptr[index].hi.val, 0, sizeof(u64));
}

/* ---- requester ids of allocations ---- */

int get_devid(struct irq_alloc_info *info)
{
	struct devid_map *entry;

	switch (info->type) {
	case X86_IRQ_ALLOC_TYPE_IOAPIC:
		list_for_each_entry (entry, &ioapic_map, list)
			if (entry->id == info->ioapic_id)
				return entry->devid;
		return -EINVAL;
	case X86_IRQ_ALLOC_TYPE_HPET:
		list_for_each_entry (entry, &hpet_map, list)
			if (entry->id == info->hpet_id)
				return entry->devid;
		return -EINVAL;
	case X86_IRQ_ALLOC_TYPE_MSI:
	case X86_IRQ_ALLOC_TYPE_MSIX:
		// A negative result must be caught before the id is narrowed to u16: -EINVAL (-22) would
		// turn into the plausible id 0xffea.
		return info->msi_dev ? get_device_id(&info->msi_dev->dev) : -EINVAL;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
}

/* ---- the interrupt domain ---- */

size_t entry_size()
{
	// Gives both the stride of the table and the size of an interrupt's private copy, so it has to
	// agree with the irte_ops in use. A table of 256 entries takes 1024 bytes with 4-byte entries
	// and 4096 with 16-byte ones.
	return AMD_IOMMU_GUEST_IR_GA(amd_iommu_guest_ir) ? sizeof(struct irte_ga) : sizeof(union irte);
}

// Needs irq_cfg already filled in by the parent domain. The sub_handle is the interrupt's place in
// its block: with a block at index 8, sub_handle 2 gets entry 10.
void irq_remapping_prepare_irte(struct amd_ir_data *data, struct irq_cfg *irq_cfg, struct irq_alloc_info *info,
				int devid, int index, int sub_handle)
{
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	if (!iommu)
		return;

	data->irq_2_irte.devid = static_cast<u16>(devid);
	data->irq_2_irte.index = static_cast<u16>(index + sub_handle);
	iommu->irte_ops->prepare(data->entry, apic->irq_delivery_mode, apic->irq_dest_mode, irq_cfg->vector,
				 irq_cfg->dest_apicid, devid);

	switch (info->type) {
	case X86_IRQ_ALLOC_TYPE_IOAPIC: {
		/* The pin's message carries the entry's index in its vector field. */
		struct IO_APIC_route_entry *entry = info->ioapic_entry;
		// The pointer is used up here, so a second pass with the same info would dereference null.
		// The limit of one interrupt per pin allocation in irq_remapping_alloc rules that out.
		info->ioapic_entry = nullptr;
		memset(entry, 0, sizeof(*entry));
		entry->vector = static_cast<u32>(index) & 0xff;
		entry->trigger = info->ioapic_trigger;
		entry->polarity = info->ioapic_polarity;
		// A nonzero trigger means level, and such a pin starts masked; an edge pin stays unmasked,
		// as the memset left it.
		if (info->ioapic_trigger)
			entry->mask = IOAPIC_MASKED;
		break;
	}
	case X86_IRQ_ALLOC_TYPE_HPET:
	case X86_IRQ_ALLOC_TYPE_MSI:
	case X86_IRQ_ALLOC_TYPE_MSIX:
		data->msi_entry.address_hi = 0;
		data->msi_entry.address_lo = 0xfee00000u;
		// The message names the entry, not the vector, so it stays right when the interrupt moves
		// to another vector or CPU.
		data->msi_entry.data = data->irq_2_irte.index;
		break;
	default:
		BUG_ON(1);
		break;
	}
}

// Undoes a partly finished allocation: interrupts the loop had not reached have no chip_data and
// are skipped. Table slots are not touched; the caller releases those.
void free_ir_data(struct irq_domain *domain, unsigned int virq, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data && irq_data->chip_data) {
			auto *data = static_cast<struct amd_ir_data *>(irq_data->chip_data);
			kfree(data->entry);
			kfree(data);
			irq_data->chip_data = nullptr;
		}
	}
}

int irq_remapping_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = static_cast<struct irq_alloc_info *>(arg);
	if (!info)
		return -EINVAL;
	if (nr_irqs > 1 && info->type != X86_IRQ_ALLOC_TYPE_MSI && info->type != X86_IRQ_ALLOC_TYPE_MSIX)
		return -EINVAL;

	/* Each vector has its own entry: the vectors need not be contiguous. */
	if (info->type == X86_IRQ_ALLOC_TYPE_MSI)
		info->flags &= ~X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;

	const int devid = get_devid(info);
	if (devid < 0)
		return -EINVAL;

	// The parent goes first because the entries are built from its vectors and destinations. On
	// failure there is nothing of this domain's to undo yet.
	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
	if (ret < 0)
		return ret;

	int index;
	if (info->type == X86_IRQ_ALLOC_TYPE_IOAPIC) {
		/* A pin owns the entry of its number, below the first one handed out to others. */
		if (get_irq_table(static_cast<u16>(devid), true))
			index = info->ioapic_pin;
		else
			index = -ENOMEM;
	} else {
		// Alignment is asked for only with multi-message MSI, where the device derives its
		// messages from one base value. MSI-X programs a message for each vector, so any free run
		// will do.
		index = alloc_irq_index(static_cast<u16>(devid), static_cast<int>(nr_irqs),
					info->type == X86_IRQ_ALLOC_TYPE_MSI && nr_irqs > 1);
	}
	if (index < 0) {
		pr_warn("Failed to allocate IRTE\n");
		ret = index;
		goto out_free_parent;
	}

	{
		unsigned int i;
		for (i = 0; i < nr_irqs; i++) {
			struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
			struct irq_cfg *cfg = irq_data ? irqd_cfg(irq_data) : nullptr;
			if (!irq_data || !cfg) {
				ret = -EINVAL;
				goto out_free_data;
			}
			auto *data = static_cast<struct amd_ir_data *>(kzalloc(sizeof(struct amd_ir_data), GFP_KERNEL));
			if (!data) {
				ret = -ENOMEM;
				goto out_free_data;
			}
			data->entry = kzalloc(entry_size(), GFP_KERNEL);
			if (!data->entry) {
				kfree(data);
				ret = -ENOMEM;
				goto out_free_data;
			}
			// Built from the requester and the position in this request: id 0xa0 with i = 2 gives
			// 0xa00002. The table index is not part of it, so code that needs the slot must use
			// irq_2_irte.
			irq_data->hwirq = (static_cast<irq_hw_number_t>(devid) << 16) + i;
			irq_data->chip_data = data;
			irq_data->chip = &amd_ir_chip;
			irq_remapping_prepare_irte(data, cfg, info, devid, index, static_cast<int>(i));
			// Affinity may be changed directly from process context: rewriting the table entry is
			// enough, with no need to wait for the next interrupt.
			irq_set_status_flags(virq + i, IRQ_MOVE_PCNTXT);
		}
	}
	return 0;

out_free_data:
	free_ir_data(domain, virq, nr_irqs);
	// A pin's slot stays reserved, as it belongs to the pin number and was not taken from the
	// allocator.
	if (info->type != X86_IRQ_ALLOC_TYPE_IOAPIC)
		for (unsigned int i = 0; i < nr_irqs; i++)
			free_irte(static_cast<u16>(devid), index + static_cast<int>(i));
out_free_parent:
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
	return ret;
}

void irq_remapping_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data && irq_data->chip_data) {
			auto *data = static_cast<struct amd_ir_data *>(irq_data->chip_data);
			// The slot is released first because its id and index are read from the data freed
			// just below. For a pin this also wipes the reservation mark, but min_index still
			// keeps the slot from others in a table made for an I/O APIC.
			free_irte(data->irq_2_irte.devid, data->irq_2_irte.index);
			kfree(data->entry);
			kfree(data);
		}
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

void irq_remapping_activate(struct irq_domain *, struct irq_data *irq_data)
{
	auto *data = static_cast<struct amd_ir_data *>(irq_data->chip_data);
	struct irq_2_irte *irte_info = &data->irq_2_irte;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[irte_info->devid];
	// This is where the entry first gets into the table on the normal path; allocation only filled
	// the private copy.
	if (iommu)
		iommu->irte_ops->activate(data->entry, irte_info->devid, irte_info->index);
}

void irq_remapping_deactivate(struct irq_domain *, struct irq_data *irq_data)
{
	auto *data = static_cast<struct amd_ir_data *>(irq_data->chip_data);
	struct irq_2_irte *irte_info = &data->irq_2_irte;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[irte_info->devid];
	if (iommu)
		iommu->irte_ops->deactivate(data->entry, irte_info->devid, irte_info->index);
}

constinit const struct irq_domain_ops amd_ir_domain_ops = {
	.alloc = irq_remapping_alloc,
	.free = irq_remapping_free,
	.activate = irq_remapping_activate,
	.deactivate = irq_remapping_deactivate,
};

/* ---- the chip ---- */

int amd_ir_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	auto *ir_data = static_cast<struct amd_ir_data *>(data->chip_data);
	struct irq_2_irte *irte_info = &ir_data->irq_2_irte;
	struct irq_data *parent = data->parent_data;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[irte_info->devid];
	if (!iommu)
		return -ENODEV;

	// The parent picks the new vector and destination and leaves them in irq_cfg, so cfg must be
	// read after this call. An error or IRQ_SET_MASK_OK_DONE leaves the entry as it was.
	const int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE)
		return ret;

	struct irq_cfg *cfg = irqd_cfg(data);
	/* The device keeps its message (only the entry changed): the old vector can go. */
	iommu->irte_ops->set_affinity(ir_data->entry, irte_info->devid, irte_info->index, cfg->vector,
				      cfg->dest_apicid);
	// Must follow the entry update, which returns after the flush has completed; giving up the old
	// vector earlier could lose interrupts still sent to it.
	send_cleanup_vector(cfg);
	return IRQ_SET_MASK_OK_DONE;
}

void ir_compose_msi_msg(struct irq_data *irq_data, struct msi_msg *msg)
{
	auto *ir_data = static_cast<struct amd_ir_data *>(irq_data->chip_data);
	msg->address_lo = ir_data->msi_entry.address_lo;
	msg->address_hi = ir_data->msi_entry.address_hi;
	msg->data = ir_data->msi_entry.data;
}

int amd_ir_set_vcpu_affinity(struct irq_data *data, void *vcpu_info)
{
	auto *pi_data = static_cast<struct amd_iommu_pi_data *>(vcpu_info);
	struct vcpu_data *vcpu_pi_info = pi_data->vcpu_data;
	auto *ir_data = static_cast<struct amd_ir_data *>(data->chip_data);
	struct irq_2_irte *irte_info = &ir_data->irq_2_irte;
	struct iommu_dev_data *dev_data = search_dev_data(irte_info->devid);

	/* A device not given to a guest (or not allowed to post) keeps its remapped entry. */
	if (!dev_data || !dev_data->use_vapic)
		return 0;

	// Gives the caller the structure that amd_iommu_update_ga takes as its data argument.
	pi_data->ir_data = ir_data;
	if (!AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir)) {
		pr_debug("%s: Fall back to using intr legacy remap\n", __func__);
		// The request then takes the remapped branch below, and the cleared flag tells the caller
		// that posting did not happen.
		pi_data->is_guest_mode = false;
	}

	struct amd_iommu *iommu = amd_iommu_rlookup_table[irte_info->devid];
	if (!iommu)
		return -EINVAL;

	auto *irte = static_cast<struct irte_ga *>(ir_data->entry);
	/* Either form keeps the entry's validity: an active interrupt stays deliverable. */
	const u64 valid = irte->lo.fields_remap.valid;
	// Reports the tag used until now, 0 if the interrupt was not posted, before either branch
	// replaces it.
	pi_data->prev_ga_tag = ir_data->cached_ga_tag;
	if (pi_data->is_guest_mode) {
		/* The remapped form's type and mode bits mean other things here: IsRun stays off until the vCPU runs. */
		union irte_ga_lo lo;
		lo.val = 0;
		lo.fields_vapic.valid = valid;
		lo.fields_vapic.no_fault = irte->lo.fields_remap.no_fault;
		lo.fields_vapic.destination = irte->lo.fields_remap.destination;
		lo.fields_vapic.ga_log_intr = 1;
		lo.fields_vapic.guest_mode = 1;
		lo.fields_vapic.ga_tag = pi_data->ga_tag;
		irte->lo.val = lo.val;
		// The field holds a page frame number: a base of 0x12345000 is stored as 0x12345.
		irte->hi.fields.ga_root_ptr = pi_data->base >> 12;
		irte->hi.fields.vector = vcpu_pi_info->vector;
		ir_data->cached_ga_tag = pi_data->ga_tag;
	} else {
		// The host vector comes from irq_cfg because the entry held the guest's vector while
		// posted, and affinity changes in that time skipped the entry.
		struct irq_cfg *cfg = irqd_cfg(data);
		irte->hi.val = 0;
		irte->lo.val = 0;
		irte->hi.fields.vector = cfg->vector;
		irte->lo.fields_remap.guest_mode = 0;
		irte->lo.fields_remap.destination = cfg->dest_apicid & 0xff;
		irte->lo.fields_remap.int_type = apic->irq_delivery_mode & 7;
		irte->lo.fields_remap.dm = apic->irq_dest_mode & 1;
		irte->lo.fields_remap.valid = valid;
		/* Posting ends: nothing of the guest's is kept. */
		ir_data->cached_ga_tag = 0;
	}
	// Passing ir_data records the address of the live slot in ir_data->ref, which
	// amd_iommu_update_ga needs.
	return modify_irte_ga(irte_info->devid, irte_info->index, irte, ir_data);
}

} // namespace

extern "C" {

// Indexed by requester id. An id and its alias may point to the same table, so freeing through one
// slot would leave the other dangling.
struct irq_remap_table **irq_lookup_table;
// Supplies the entry arrays. Its objects must hold MAX_IRQS_PER_TABLE entries of entry_size()
// bytes and be aligned as set_dte_irq_entry requires.
struct kmem_cache *amd_iommu_irq_cache;

// The callbacks cast untyped entries to their own format, so mixing this set with tables or copies
// sized for 128-bit entries would misread memory.
struct amd_irte_ops irte_32_ops = {
	.prepare = irte_prepare,
	.activate = irte_activate,
	.deactivate = irte_deactivate,
	.set_affinity = irte_set_affinity,
	.get = nullptr,
	.set_allocated = irte_set_allocated,
	.is_allocated = irte_is_allocated,
	.clear_allocated = irte_clear_allocated,
};

struct amd_irte_ops irte_128_ops = {
	.prepare = irte_ga_prepare,
	.activate = irte_ga_activate,
	.deactivate = irte_ga_deactivate,
	.set_affinity = irte_ga_set_affinity,
	.get = nullptr,
	.set_allocated = irte_ga_set_allocated,
	.is_allocated = irte_ga_is_allocated,
	.clear_allocated = irte_ga_clear_allocated,
};

struct irq_chip amd_ir_chip = {
	.irq_ack = ir_ack_apic_edge,
	.irq_set_affinity = amd_ir_set_affinity,
	.irq_compose_msi_msg = ir_compose_msi_msg,
	.irq_set_vcpu_affinity = amd_ir_set_vcpu_affinity,
};

// Returns the requester's table, creating it on first use, or null when there is no IOMMU, no
// lookup array or no memory. The ioapic flag takes effect only if this call creates the table.
struct irq_remap_table *get_irq_table(u16 devid, bool ioapic)
{
	struct irq_remap_table *table = nullptr;
	unsigned long flags;

	write_lock_irqsave(&amd_iommu_devtable_lock, flags);
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu || !irq_lookup_table)
		goto out_unlock;

	// Checked under the device-table lock, so two callers racing for the first interrupt cannot
	// each create a table.
	table = irq_lookup_table[devid];
	if (table)
		goto out_unlock;

	{
		const u16 alias = amd_iommu_alias_table[devid];
		table = irq_lookup_table[alias];
		if (table) {
			record_irq_table(iommu, devid, table);
			goto out;
		}

		/* Atomic allocations: the table may be wanted where sleeping is not allowed. */
		table = static_cast<struct irq_remap_table *>(kzalloc(sizeof(*table), GFP_ATOMIC));
		if (!table)
			goto out_unlock;
		raw_spin_lock_init(&table->lock);
		// In a table made for an I/O APIC, entries 0 to 31 belong to the pins: pin 5 uses entry 5,
		// and the search in alloc_irq_index starts at 32.
		table->min_index = ioapic ? 32 : 0;
		table->table = static_cast<u32 *>(kmem_cache_alloc(amd_iommu_irq_cache, GFP_ATOMIC));
		if (!table->table) {
			kfree(table);
			table = nullptr;
			goto out_unlock;
		}
		memset(table->table, 0, MAX_IRQS_PER_TABLE * entry_size());
		if (ioapic)
			for (int i = 0; i < 32; ++i)
				iommu->irte_ops->set_allocated(table, i);

		record_irq_table(iommu, devid, table);
		// The alias gets the same table, since requests may reach the IOMMU under either id.
		if (devid != alias && alias <= amd_iommu_last_bdf)
			record_irq_table(iommu, alias, table);
	}
out:
	// Reached only after a device-table entry changed; a table that was already recorded skips the
	// wait.
	iommu_completion_wait(iommu);
out_unlock:
	write_unlock_irqrestore(&amd_iommu_devtable_lock, flags);
	return table;
}

// Reserves count consecutive slots and returns the first index, or a negative error. The slots are
// only marked as taken; real entries follow on activation.
int alloc_irq_index(u16 devid, int count, bool align)
{
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return -ENODEV;
	struct irq_remap_table *table = get_irq_table(devid, false);
	if (!table)
		return -ENODEV;

	unsigned long flags;
	raw_spin_lock_irqsave(&table->lock, flags);
	/*
	 * A multi-message MSI device puts the number of the message into the
	 * low bits of the data it was given: its block must start on a
	 * multiple of the power of two that holds all its messages.
	 */
	int step = 1;
	// Rounds count up to a power of two: 3 messages give a step of 4, and without align the step
	// stays 1.
	while (align && step < count)
		step <<= 1;
	int index = -ENOSPC;
	int c = 0;
	for (int i = static_cast<int>(table->min_index); i < MAX_IRQS_PER_TABLE; ++i) {
		// Alignment matters only for the first slot of a run, hence the c == 0 test. With count 3,
		// step 4 and slot 0 taken, slots 1 to 3 are passed over and the run starts at 4.
		if (iommu->irte_ops->is_allocated(table, i) || (c == 0 && (i & (step - 1)) != 0)) {
			c = 0;
			continue;
		}
		c += 1;
		if (c == count) {
			// Marks the run from its first slot on: with i = 6 and c = 3 it marks 4, 5 and 6, and
			// index becomes 4. Marking under the same lock as the search keeps two callers from
			// getting the same slots.
			for (; c != 0; --c)
				iommu->irte_ops->set_allocated(table, i - c + 1);
			index = i - count + 1;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&table->lock, flags);
	return index;
}

int modify_irte(u16 devid, int index, union irte *irte)
{
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return -EINVAL;
	struct irq_remap_table *table = lookup_irq_table(devid);
	if (!table)
		return -ENOMEM;

	unsigned long flags;
	raw_spin_lock_irqsave(&table->lock, flags);
	// The whole entry fits in one 32-bit store, so it needs no invalid step in between as the
	// 128-bit form does.
	__atomic_store_n(&table->table[index], irte->val, __ATOMIC_RELEASE);
	raw_spin_unlock_irqrestore(&table->lock, flags);
	irt_flush(iommu, devid);
	return 0;
}

// Copies the private entry into its slot. A non-null data also gets the slot's address in
// data->ref; affinity and activation calls pass null and leave ref alone.
int modify_irte_ga(u16 devid, int index, struct irte_ga *irte, struct amd_ir_data *data)
{
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return -EINVAL;
	struct irq_remap_table *table = lookup_irq_table(devid);
	if (!table)
		return -ENOMEM;

	unsigned long flags;
	raw_spin_lock_irqsave(&table->lock, flags);
	auto *entry = reinterpret_cast<struct irte_ga *>(table->table) + index;
	/* Invalid while its halves change: the IOMMU never sees a half-written entry. */
	__atomic_store_n(&entry->lo.val, entry->lo.val & ~1ULL, __ATOMIC_RELEASE);
	__atomic_store_n(&entry->hi.val, irte->hi.val, __ATOMIC_RELEASE);
	__atomic_store_n(&entry->lo.val, irte->lo.val & ~1ULL, __ATOMIC_RELEASE);
	// The valid bit goes in last, once both halves are in place. A deactivated copy ends with the
	// slot filled but invalid.
	if (irte->lo.fields_remap.valid)
		__atomic_store_n(&entry->lo.val, irte->lo.val, __ATOMIC_RELEASE);
	if (data)
		data->ref = entry;
	raw_spin_unlock_irqrestore(&table->lock, flags);
	irt_flush(iommu, devid);
	return 0;
}

void free_irte(u16 devid, int index)
{
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return;
	struct irq_remap_table *table = lookup_irq_table(devid);
	if (!table)
		return;

	unsigned long flags;
	raw_spin_lock_irqsave(&table->lock, flags);
	// Clearing makes the slot available to alloc_irq_index as soon as the lock is dropped; the
	// flush then removes the cached entry.
	iommu->irte_ops->clear_allocated(table, index);
	raw_spin_unlock_irqrestore(&table->lock, flags);
	irt_flush(iommu, devid);
}

// The interrupt domain must exist first, because the MSI domain is stacked on it.
int amd_iommu_create_irq_domain(struct amd_iommu *iommu)
{
	iommu->ir_domain = irq_domain_create_hierarchy(x86_vector_domain, 0, 0, nullptr, &amd_ir_domain_ops, iommu);
	if (!iommu->ir_domain)
		return -ENOMEM;
	iommu->ir_domain->name = "AMD-IR";
	iommu->msi_domain = arch_create_msi_irq_domain(iommu->ir_domain);
	return 0;
}

// Answers for pins, HPETs and MSI alike with the remapping domain itself, whereas get_irq_domain
// serves only MSI and MSI-X and returns the domain on top.
struct irq_domain *get_ir_irq_domain(struct irq_alloc_info *info)
{
	if (!info)
		return nullptr;
	const int devid = get_devid(info);
	if (devid < 0)
		return nullptr;
	struct amd_iommu *iommu = iommu_of(static_cast<u16>(devid));
	return iommu ? iommu->ir_domain : nullptr;
}

struct irq_domain *get_irq_domain(struct irq_alloc_info *info)
{
	if (!info)
		return nullptr;
	if (info->type != X86_IRQ_ALLOC_TYPE_MSI && info->type != X86_IRQ_ALLOC_TYPE_MSIX)
		return nullptr;
	const int devid = get_devid(info);
	if (devid < 0)
		return nullptr;
	struct amd_iommu *iommu = iommu_of(static_cast<u16>(devid));
	return iommu ? iommu->msi_domain : nullptr;
}

// Tells the IOMMU where a vCPU runs, or that it stopped. An interrupt that is not posted is left
// alone and counts as success.
int amd_iommu_update_ga(int cpu, bool is_run, void *data)
{
	auto *ir_data = static_cast<struct amd_ir_data *>(data);
	if (!AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir) || !ir_data || !ir_data->entry || !ir_data->ref)
		return 0;
	auto *entry = static_cast<struct irte_ga *>(ir_data->entry);
	if (!entry->lo.fields_vapic.guest_mode)
		return 0;

	const u16 devid = ir_data->irq_2_irte.devid;
	struct amd_iommu *iommu = iommu_of(devid);
	if (!iommu)
		return -ENODEV;
	struct irq_remap_table *table = lookup_irq_table(devid);
	if (!table)
		return -ENODEV;

	unsigned long flags;
	raw_spin_lock_irqsave(&table->lock, flags);
	auto *ref = static_cast<struct irte_ga *>(ir_data->ref);
	// Tested again on the live slot under the lock, since the check above read only the private
	// copy.
	if (ref->lo.fields_vapic.guest_mode) {
		union irte_ga_lo lo;
		lo.val = ref->lo.val;
		// A negative cpu changes just the run state and keeps the last destination.
		if (cpu >= 0)
			lo.fields_vapic.destination = static_cast<u64>(cpu) & 0xff;
		lo.fields_vapic.is_run = is_run;
		// Both changes lie in the low word, so one store publishes them together and the entry
		// stays valid throughout. The private copy is not updated.
		__atomic_store_n(&ref->lo.val, lo.val, __ATOMIC_RELEASE);
	}
	raw_spin_unlock_irqrestore(&table->lock, flags);
	irt_flush(iommu, devid);
	return 0;
}
EXPORT_SYMBOL(amd_iommu_update_ga);

} // extern "C"
