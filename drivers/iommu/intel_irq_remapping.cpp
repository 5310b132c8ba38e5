/*
 * Intel interrupt remapping on VT-d units. Each unit that can remap gets a
 * table of 65,536 entries and an interrupt domain stacked on the vector
 * domain (with a PCI MSI domain on top). Every IO-APIC pin, HPET channel and
 * MSI vector behind the unit takes an entry that holds its real vector,
 * destination and the requester ID the unit verifies; the device itself is
 * given only the entry's index, in remappable format.
 */
#define pr_fmt(fmt) "DMAR-IR: " fmt

#include <varno/types.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/dmar.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/intel-iommu.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/mm.h>
#include <varno/msi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>
#include <asm/msr.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <asm/tsc.h>
#include <asm/x2apic.h>

#include "intel_irq_remapping_format.h"

namespace {

// Recorded per interrupt by modify_irte from the posted bit it finds in the table.
// intel_ir_set_affinity reads it to decide whether the live entry may be rewritten.
enum irq_mode { IRQ_REMAPPING = 0, IRQ_POSTING = 1 };

// A slot is free while iommu is null. Id 0 is a valid id, so a lookup has to test iommu as well as
// id. bus and devfn form the requester ID that the unit compares: bus 0xf0 with devfn 0xf8 gives
// 0xf0f8.
struct ioapic_scope {
	struct intel_iommu *iommu;
	unsigned int id;
	unsigned int bus;
	unsigned int devfn;
};

// The members must stay in the same order as in ioapic_scope, because record_scope fills either
// type with one positional initializer.
struct hpet_scope {
	struct intel_iommu *iommu;
	u8 id;
	unsigned int bus;
	unsigned int devfn;
};

// Locates an interrupt's entry at irte_index + sub_handle. The vectors of one multi-vector MSI
// share irte_index and irte_mask and differ in sub_handle. irte_mask is the block's size as a
// power of two, so 2 means four entries.
struct irq_2_iommu {
	struct intel_iommu *iommu;
	u16 irte_index;
	u16 sub_handle;
	u8 irte_mask;
	enum irq_mode mode;
};

// One per interrupt, kept as its chip_data. irte_entry is the remapped form and is kept up to date
// even while the table holds a posted entry, so that posting can be ended from it. msi_entry is
// filled for HPET, MSI and MSI-X and stays zero for an IO-APIC pin.
struct intel_ir_data {
	struct irq_2_iommu irq_2_iommu;
	struct irte irte_entry;
	struct msi_msg msi_entry;
};

constexpr int MAX_IO_APICS_IR = 128;
constexpr int MAX_HPET_TBS = 8;

constinit struct ioapic_scope ir_ioapic[MAX_IO_APICS_IR];
constinit struct hpet_scope ir_hpet[MAX_HPET_TBS];
// One value for all units, chosen in intel_prepare_irq_remapping. It goes into the table register
// at set-up and decides how destination IDs are encoded in entries, so the two must agree.
constinit int eim_mode;

/*
 * Guards every unit's entries and bitmap, the mode of interrupts, and the
 * IO-APIC and HPET records against hot-plug. Allocation runs under the
 * interrupt core's domain mutex, which hot-plug takes with dmar_global_lock
 * held for writing (creating and removing a unit's domains): allocation
 * therefore takes only this lock, never dmar_global_lock.
 */
DEFINE_RAW_SPINLOCK(irq_2_ir_lock);

// Declared early because intel_setup_irq_remapping and the allocator need them before their
// definitions, which in turn name functions further down.
extern const struct irq_domain_ops intel_ir_domain_ops;
extern struct irq_chip intel_ir_chip;

/* A unit whose status does not follow a command within ten seconds is broken. */
template <typename Cond>
void ir_wait_op(Cond cond)
{
	const u64 start = rdtsc();
	// tsc_khz is the number of ticks in a millisecond, so 10,000 times it is ten seconds: at
	// 2,000,000 kHz the limit is 20,000,000,000 ticks. While tsc_khz is still zero, a 1 GHz
	// counter is assumed.
	const u64 limit = static_cast<u64>(tsc_khz ? tsc_khz : 1000000) * 10000ULL;
	while (!cond()) {
		if (rdtsc() - start > limit)
			panic("DMAR hardware is malfunctioning\n");
		cpu_relax();
	}
}

u32 gsts(struct intel_iommu *iommu)
{
	return readl(static_cast<char *>(iommu->reg) + DMAR_GSTS_REG);
}

// The command register takes the whole set of enable bits at once. Callers therefore pass
// iommu->gcmd with their change worked in, or the unit's other functions would be switched off by
// the write.
void gcmd_write(struct intel_iommu *iommu, u32 val)
{
	writel(val, static_cast<char *>(iommu->reg) + DMAR_GCMD_REG);
}

/* One 16-byte compare-and-exchange: a posted entry is never seen half-written. */
bool cmpxchg_irte(struct irte *p, const struct irte &old, const struct irte &neu)
{
	// The expected value goes in RDX:RAX and the new one in RCX:RBX; the zero flag tells whether
	// the swap took place. The instruction needs a 16-byte aligned operand, which entries in a
	// page-aligned table are.
	u64 lo = old.low, hi = old.high;
	bool ok;
	asm volatile("lock cmpxchg16b %1"
		     : "=@ccz"(ok), "+m"(*p), "+a"(lo), "+d"(hi)
		     : "b"(neu.low), "c"(neu.high)
		     : "memory");
	return ok;
}

/* A unit that does not snoop its table walks reads memory, not the cache. */
void ir_flush_cache(struct intel_iommu *iommu, void *addr, unsigned int size)
{
	if (!ecap_coherent(iommu->ecap))
		clflush_cache_range(addr, size);
}

// Drops the unit's cached copies of 2^mask entries, starting at index. The index must be a
// multiple of the block size: mask 2 at index 8 covers entries 8 to 11. The call returns once the
// unit has completed the request.
void qi_flush_iec(struct intel_iommu *iommu, int index, int mask)
{
	struct qi_desc desc = { QI_IEC_TYPE | QI_IEC_SELECTIVE | QI_IEC_IM(mask) | QI_IEC_IIDEX(index), 0 };
	qi_submit_sync(&desc, iommu);
}

/* ---- entries ---- */

int alloc_irte(struct intel_iommu *iommu, struct irq_2_iommu *irq_iommu, u16 count)
{
	const unsigned int mask = ir_irte_mask(count);

	// A block is invalidated with a single request when it is freed, so it may not be larger than
	// one request can cover on this unit.
	if (mask > ecap_max_handle_mask(iommu->ecap)) {
		pr_err("Requested mask %x exceeds the max invalidation handle mask value %llx\n", mask,
		       (unsigned long long)ecap_max_handle_mask(iommu->ecap));
		return -1;
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	/* A unit being hot-removed has given up its table already. */
	struct ir_table *table = iommu->ir_table;
	// Finds and marks 2^mask consecutive free entries that start at a multiple of their number,
	// the alignment that the masked invalidation in qi_flush_iec relies on. With mask 2 the result
	// can be 0, 4, 8 and so on.
	const int index = table ? bitmap_find_free_region(table->bitmap, INTR_REMAP_TABLE_ENTRIES, mask) : -ENODEV;
	if (index < 0) {
		pr_warn("IR%d: can't allocate an IRTE\n", iommu->seq_id);
	} else {
		irq_iommu->iommu = iommu;
		irq_iommu->irte_index = static_cast<u16>(index);
		irq_iommu->sub_handle = 0;
		irq_iommu->irte_mask = static_cast<u8>(mask);
		irq_iommu->mode = IRQ_REMAPPING;
	}
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
	return index;
}

// Writes one entry of the live table and makes the unit use it. The order matters: store the
// entry, push it out of the CPU cache for a unit that does not snoop, then invalidate the unit's
// cached copy. Invalidating earlier would let the unit fetch the old entry again. The lock spans
// all three steps, so two updates cannot interleave.
int modify_irte(struct irq_2_iommu *irq_iommu, struct irte *irte_modified)
{
	if (!irq_iommu)
		return -1;

	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);

	struct intel_iommu *iommu = irq_iommu->iommu;
	// Selects this vector's own entry within the block: irte_index 8 with sub_handle 3 is entry
	// 11.
	const int index = irq_iommu->irte_index + irq_iommu->sub_handle;
	struct irte *irte = &iommu->ir_table->base[index];

	struct irte cur;
	cur.low = READ_ONCE(irte->low);
	cur.high = READ_ONCE(irte->high);
	// If the old or the new image is posted, both halves have to change together, since a posted
	// entry spreads its descriptor address over them. Between two remapped images the halves are
	// stored one after the other.
	if (cur.pst || irte_modified->pst) {
		const bool ok = cmpxchg_irte(irte, cur, *irte_modified);
		// The writers of entries hold irq_2_ir_lock, so the entry is expected to match the copy
		// read just above. A mismatch is reported and not retried, and leaves the entry as it was.
		WARN_ON(!ok);
	} else {
		WRITE_ONCE(irte->low, irte_modified->low);
		WRITE_ONCE(irte->high, irte_modified->high);
	}
	ir_flush_cache(iommu, irte, sizeof(*irte));

	struct qi_desc desc = { QI_IEC_TYPE | QI_IEC_SELECTIVE | QI_IEC_IIDEX(index), 0 };
	const int rc = qi_submit_sync(&desc, iommu);
	// Read back from the table and not from irte_modified, so that the mode still matches the
	// entry if the exchange did not take place.
	irq_iommu->mode = irte->pst != 0 ? IRQ_POSTING : IRQ_REMAPPING;

	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
	return rc;
}

// Frees a whole block at once, on behalf of the vector with sub_handle 0; for the others it does
// nothing. Freeing a four-vector MSI thus clears four entries on the first vector, and the next
// three calls return at once. The caller must hold irq_2_ir_lock.
void clear_entries(struct irq_2_iommu *irq_iommu)
{
	if (irq_iommu->sub_handle)
		return;

	struct intel_iommu *iommu = irq_iommu->iommu;
	const int index = irq_iommu->irte_index;
	struct irte *start = iommu->ir_table->base + index;
	struct irte *end = start + (1 << irq_iommu->irte_mask);
	for (struct irte *e = start; e < end; e++) {
		// The low half holds the present bit, so it is cleared first: the entry is already not
		// present when its source ID goes.
		WRITE_ONCE(e->low, 0);
		WRITE_ONCE(e->high, 0);
	}
	// The block is marked free before the unit has forgotten its entries. This works because the
	// caller's lock is held until the invalidation has completed, so alloc_irte cannot hand the
	// block out in between.
	bitmap_release_region(iommu->ir_table->bitmap, index, irq_iommu->irte_mask);
	qi_flush_iec(iommu, index, irq_iommu->irte_mask);
}

/* ---- source IDs ---- */

void set_irte_sid(struct irte *irte, unsigned int svt, unsigned int sq, unsigned int sid)
{
	// With source checking turned off, only the verification type changes. The requester ID and
	// its qualifier are still stored.
	irte->svt = disable_sourceid_checking ? static_cast<unsigned int>(SVT_NO_VERIFY) : svt;
	irte->sq = sq;
	irte->sid = sid;
}

// Looks the IO-APIC up among the recorded scopes and stores its requester ID in the entry. A sid
// of 0 stands for "not found"; in that case the entry's source fields are left untouched and -1 is
// returned.
int set_ioapic_sid(struct irte *irte, int apic)
{
	u16 sid = 0;
	if (!irte)
		return -1;

	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	for (const ioapic_scope &s : ir_ioapic) {
		if (s.iommu && s.id == static_cast<unsigned int>(apic)) {
			// Standard requester ID layout: bus in the upper byte, device and function in the
			// lower one.
			sid = static_cast<u16>((s.bus << 8) | s.devfn);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);

	if (sid == 0) {
		pr_warn("Failed to set source-id of IOAPIC (%d)\n", apic);
		return -1;
	}
	set_irte_sid(irte, SVT_VERIFY_SID_SQ, SQ_ALL_16, sid);
	return 0;
}

// Works like set_ioapic_sid, on the HPET records, with 0 again standing for "not found".
int set_hpet_sid(struct irte *irte, u8 id)
{
	u16 sid = 0;
	if (!irte)
		return -1;

	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	for (const hpet_scope &s : ir_hpet) {
		if (s.iommu && s.id == id) {
			sid = static_cast<u16>((s.bus << 8) | s.devfn);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);

	if (sid == 0) {
		pr_warn("Failed to set source-id of HPET block (%d)\n", id);
		return -1;
	}
	/* The HPET's function bits vary between channels: compare only bus and device. */
	set_irte_sid(irte, SVT_VERIFY_SID_SQ, SQ_13_IGNORE_3, sid);
	return 0;
}

// Carries the result of the alias walk from set_msi_sid_cb back to set_msi_sid.
struct set_msi_sid_data {
	struct pci_dev *pdev;
	u16 alias;
};

int set_msi_sid_cb(struct pci_dev *pdev, u16 alias, void *opaque)
{
	auto *data = static_cast<struct set_msi_sid_data *>(opaque);
	data->pdev = pdev;
	data->alias = alias;
	// Zero keeps the walk going, and each step overwrites the one before. What remains is the last
	// alias, the one nearest the root, where the unit sees the request arrive.
	return 0;
}

int set_msi_sid(struct irte *irte, struct pci_dev *dev)
{
	if (!irte || !dev)
		return -1;

	struct set_msi_sid_data data = {};
	pci_for_each_dma_alias(dev, set_msi_sid_cb, &data);
	if (!data.pdev)
		return -1;

	// Both the device's own ID and that of its last alias are passed on, because a device behind a
	// bridge may reach the unit under the bridge's ID.
	const ir_msi_sid s = ir_msi_source_id(dev->bus->number, dev->devfn, data.pdev->bus->number, data.alias);
	set_irte_sid(irte, s.svt, SQ_ALL_16, s.sid);
	return 0;
}

/* ---- the unit's scope ---- */

/* Records a scope's device under its unit: 1 when new, 0 when known already, -ENOSPC when the table is full. */
template <typename Entry, int N>
int record_scope(Entry (&table)[N], struct acpi_dmar_device_scope *scope, struct intel_iommu *iommu,
		 const char *full)
{
	const int slot = ir_scope_slot(table, iommu, scope->enumeration_id);
	if (slot == IR_SCOPE_KNOWN)
		return 0;
	if (slot == IR_SCOPE_FULL) {
		pr_warn("%s\n", full);
		return -ENOSPC;
	}
	/* The bridges on the way are walked by direct configuration access: the PCI layer is not up yet. */
	const unsigned int elements =
		scope->length > sizeof(struct acpi_dmar_device_scope)
			? (scope->length - sizeof(struct acpi_dmar_device_scope)) / sizeof(struct acpi_dmar_pci_path)
			: 0;
	unsigned int bus, devfn;
	// The path entries follow the fixed 6-byte header directly and take 2 bytes each. A length of
	// 10 gives (10 - 6) / 2 = 2 entries: one bridge to cross and then the device itself.
	ir_scope_endpoint(
		scope->bus, reinterpret_cast<const u8 *>(scope + 1), elements,
		[](u8 b, u8 dev, u8 fn) { return read_pci_config_byte(b, dev, fn, PCI_SECONDARY_BUS); }, &bus, &devfn);
	unsigned long flags;
	// The slot is written as a whole under the lock, so that set_ioapic_sid and set_hpet_sid do
	// not combine the ID of one device with the bus of another.
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	table[slot] = { iommu, scope->enumeration_id, bus, devfn };
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
	return 1;
}

int ir_parse_one_hpet_scope(struct acpi_dmar_device_scope *scope, struct intel_iommu *iommu,
			    struct acpi_dmar_hardware_unit *drhd)
{
	int ret = record_scope(ir_hpet, scope, iommu, "Exceeded Max HPET blocks");
	if (ret > 0)
		pr_info("HPET id %d under DRHD base 0x%llx\n", scope->enumeration_id,
			(unsigned long long)drhd->address);
	// record_scope's 1 for a new record becomes 0 here, because ir_parse_ioapic_hpet_scope takes
	// any nonzero value as a failure.
	return ret < 0 ? ret : 0;
}

int ir_parse_one_ioapic_scope(struct acpi_dmar_device_scope *scope, struct intel_iommu *iommu,
			      struct acpi_dmar_hardware_unit *drhd)
{
	int ret = record_scope(ir_ioapic, scope, iommu, "Exceeded Max IO APICS");
	if (ret > 0)
		pr_info("IOAPIC id %d under DRHD base  0x%llx IOMMU %d\n", scope->enumeration_id,
			(unsigned long long)drhd->address, iommu->seq_id);
	return ret < 0 ? ret : 0;
}

int ir_parse_ioapic_hpet_scope(struct acpi_dmar_header *header, struct intel_iommu *iommu)
{
	auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(header);
	char *end = reinterpret_cast<char *>(header) + header->length;
	struct acpi_dmar_device_scope *scope;

	// The scope records start right behind the unit's fixed structure and run to the length given
	// in its header. Scopes of other types, such as PCI endpoints, are passed over. The first
	// failure ends the walk.
	for_each_dmar_scope (scope, drhd + 1, end) {
		int ret = 0;
		if (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_IOAPIC)
			ret = ir_parse_one_ioapic_scope(scope, iommu, drhd);
		else if (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_HPET)
			ret = ir_parse_one_hpet_scope(scope, iommu, drhd);
		if (ret)
			return ret;
	}
	return 0;
}

// Clearing iommu is enough to free a slot, since the lookups test it together with the id. The old
// id and bus stay behind without effect until the slot is reused.
void ir_remove_ioapic_hpet_scope(struct intel_iommu *iommu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	for (ioapic_scope &s : ir_ioapic)
		if (s.iommu == iommu)
			s.iommu = nullptr;
	for (hpet_scope &s : ir_hpet)
		if (s.iommu == iommu)
			s.iommu = nullptr;
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
}

/* Every IO-APIC of the system must sit behind a unit, or its pins would bypass remapping. */
int parse_ioapics_under_ir()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool ir_supported = false;

	for_each_iommu (iommu, drhd) {
		if (!ecap_ir_support(iommu->ecap))
			continue;
		if (ir_parse_ioapic_hpet_scope(drhd->hdr, iommu))
			return -1;
		ir_supported = true;
	}
	if (!ir_supported)
		return -ENODEV;

	// Runs after the scopes of all units have been recorded, as an IO-APIC may belong to any of
	// them. A single one without a unit makes the whole check fail.
	for (int ioapic_idx = 0; ioapic_idx < nr_ioapics; ioapic_idx++) {
		const int ioapic_id = mpc_ioapic_id(ioapic_idx);
		bool found = false;
		for (const ioapic_scope &s : ir_ioapic)
			if (s.iommu && s.id == static_cast<unsigned int>(ioapic_id))
				found = true;
		if (!found) {
			pr_err("[Firmware Bug]: ioapic %d has no mapping iommu, interrupt remapping will be disabled\n",
			       ioapic_id);
			return -1;
		}
	}
	// The caller tests for exactly 1. Both -ENODEV, when no unit can remap, and -1 mean that
	// remapping is not to be used.
	return 1;
}

/* ---- unit registers ---- */

void iommu_set_irq_remapping(struct intel_iommu *iommu, int mode)
{
	// The unit's table must be in place before this call. The register takes a physical address;
	// since the table is page aligned, the low bits are free for the mode and size fields combined
	// with it below.
	const u64 addr = __pa(iommu->ir_table->base);
	unsigned long flags;

	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	dmar_writeq(static_cast<char *>(iommu->reg) + DMAR_IRTA_REG,
		    addr | IR_X2APIC_MODE(mode) | INTR_REMAP_TABLE_REG_SIZE);
	/* Setting the table pointer is a one-shot command: it is not kept in gcmd. */
	gcmd_write(iommu, iommu->gcmd | DMA_GCMD_SIRTP);
	ir_wait_op([&] { return (gsts(iommu) & DMA_GSTS_IRTPS) != 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);

	/* Nothing cached from a previous table may survive the switch. */
	qi_global_iec(iommu);
}

void iommu_enable_irq_remapping(struct intel_iommu *iommu)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	/* Compatibility-format interrupts would bypass the table: block them. */
	iommu->gcmd |= DMA_GCMD_IRE;
	iommu->gcmd &= ~DMA_GCMD_CFI;
	gcmd_write(iommu, iommu->gcmd);
	ir_wait_op([&] { return (gsts(iommu) & DMA_GSTS_IRES) != 0; });
	// Sampled under the lock, once the enable has taken effect, while the warning is printed after
	// the lock has been dropped.
	const u32 sts = gsts(iommu);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);

	WARN(sts & DMA_GSTS_CFIS,
	     "Compatibility-format IRQs enabled despite intr remapping;\nyou are vulnerable to IRQ injection.\n");
}

void iommu_disable_irq_remapping(struct intel_iommu *iommu)
{
	if (!ecap_ir_support(iommu->ecap))
		return;

	qi_global_iec(iommu);

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	// Asks the hardware and not iommu->gcmd, so a unit that was already remapping when this kernel
	// started is turned off too, although gcmd does not know of it.
	if (gsts(iommu) & DMA_GSTS_IRES) {
		iommu->gcmd &= ~DMA_GCMD_IRE;
		gcmd_write(iommu, iommu->gcmd);
		ir_wait_op([&] { return (gsts(iommu) & DMA_GSTS_IRES) == 0; });
	}
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

/* ---- tables and domains of a unit ---- */

int iommu_load_old_irte(struct intel_iommu *iommu)
{
	const u64 irta = dmar_readq(static_cast<char *>(iommu->reg) + DMAR_IRTA_REG);
	// A table of another size cannot be copied one to one into this one, so it is refused before
	// anything is mapped.
	if ((irta & INTR_REMAP_TABLE_REG_SIZE_MASK) != INTR_REMAP_TABLE_REG_SIZE)
		return -EINVAL;

	const size_t size = INTR_REMAP_TABLE_ENTRIES * sizeof(struct irte);
	// The low 12 bits of the register hold mode and size, not address, and are masked off.
	auto *old = static_cast<struct irte *>(ioremap_cache(irta & ~0xfffULL, size));
	if (!old)
		return -ENOMEM;

	memcpy(iommu->ir_table->base, old, size);
	ir_flush_cache(iommu, iommu->ir_table->base, static_cast<unsigned int>(size));

	/* What the previous kernel left present stays in use until its owners are known. */
	for (int i = 0; i < INTR_REMAP_TABLE_ENTRIES; i++)
		if (iommu->ir_table->base[i].present)
			__set_bit(i, iommu->ir_table->bitmap);

	iounmap(old);
	return 0;
}

// Releases memory and nothing else. The table must already be off its unit, so that neither
// alloc_irte nor the hardware can still reach it.
void free_ir_table(struct ir_table *table)
{
	free_pages(reinterpret_cast<unsigned long>(table->base), INTR_REMAP_PAGE_ORDER);
	kfree(table->bitmap);
	kfree(table);
}

/* Hangs a table on the unit or takes it away; allocation reads the pointer under irq_2_ir_lock. */
void set_unit_table(struct intel_iommu *iommu, struct ir_table *table)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	iommu->ir_table = table;
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
}

/* The unit's table, taken away from it, when no entry of it is allocated; else null. */
struct ir_table *take_unused_table(struct intel_iommu *iommu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
	struct ir_table *table = iommu->ir_table;
	// Entries copied from a previous kernel are marked in the bitmap too, so they count as
	// allocated and keep the table in place.
	if (table && bitmap_empty(table->bitmap, INTR_REMAP_TABLE_ENTRIES))
		iommu->ir_table = nullptr;
	else
		table = nullptr;
	raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
	return table;
}

void free_table(struct intel_iommu *iommu)
{
	// The MSI domain is stacked on the remapping domain, so it has to go first.
	if (iommu->ir_msi_domain) {
		irq_domain_remove(iommu->ir_msi_domain);
		iommu->ir_msi_domain = nullptr;
	}
	if (iommu->ir_domain) {
		irq_domain_remove(iommu->ir_domain);
		iommu->ir_domain = nullptr;
	}
	// Null here on hot-removal: take_unused_table has already detached the table, which the caller
	// then frees itself. In that case this function removes just the domains.
	struct ir_table *table = iommu->ir_table;
	if (!table)
		return;
	// Detached under the lock before it is freed, so a concurrent alloc_irte finds no table and
	// fails with -ENODEV instead of touching freed memory.
	set_unit_table(iommu, nullptr);
	free_ir_table(table);
}

// Gives the unit its table, bitmap, domains and invalidation queue and points the hardware at the
// table. Remapping itself is turned on later by iommu_enable_irq_remapping. A unit that has a
// table already is left alone and reported as success. On failure, what was built here is undone.
int intel_setup_irq_remapping(struct intel_iommu *iommu)
{
	if (iommu->ir_table)
		return 0;

	auto *table = static_cast<struct ir_table *>(kzalloc(sizeof(struct ir_table), GFP_KERNEL));
	if (!table)
		return -ENOMEM;

	const int node = iommu->node == NUMA_NO_NODE ? numa_node_id() : iommu->node;
	// Zeroed pages matter: a zero entry is not present, so an interrupt that refers to an unused
	// index is blocked. At 16 bytes an entry, the 65,536 entries take 1 MiB.
	struct page *pages = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, INTR_REMAP_PAGE_ORDER);
	if (!pages) {
		pr_err("IR%d: failed to allocate pages of order %d\n", iommu->seq_id, INTR_REMAP_PAGE_ORDER);
		kfree(table);
		return -ENOMEM;
	}

	// One bit per entry: 65,536 bits are 1,024 longs, or 8 KiB.
	auto *bitmap = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(INTR_REMAP_TABLE_ENTRIES), sizeof(long), GFP_ATOMIC));
	if (!bitmap) {
		pr_err("IR%d: failed to allocate bitmap\n", iommu->seq_id);
		__free_pages(pages, INTR_REMAP_PAGE_ORDER);
		kfree(table);
		return -ENOMEM;
	}

	// The unit is passed as the domain's host data, from which intel_irq_remapping_alloc learns
	// whose table to allocate in.
	iommu->ir_domain = irq_domain_create_hierarchy(x86_vector_domain, 0, INTR_REMAP_TABLE_ENTRIES, nullptr,
						       &intel_ir_domain_ops, iommu);
	if (!iommu->ir_domain) {
		pr_err("IR%d: failed to allocate irqdomain\n", iommu->seq_id);
		goto out_free_bitmap;
	}
	iommu->ir_domain->name = "INTEL-IR";
	iommu->ir_msi_domain = arch_create_msi_irq_domain(iommu->ir_domain);

	table->base = static_cast<struct irte *>(page_address(pages));
	table->bitmap = bitmap;
	set_unit_table(iommu, table);

	if (!iommu->qi) {
		/* Faults left from firmware would stop the queue as soon as it starts. */
		dmar_fault(-1, iommu);
		// The hardware queue may still be on from before this kernel, so it is stopped before a
		// new one is set up. A working queue is needed by the end of this function, as
		// iommu_set_irq_remapping submits an invalidation.
		dmar_disable_qi(iommu);
		if (dmar_enable_qi(iommu)) {
			pr_err("Failed to enable queued invalidation\n");
			goto out_free_table;
		}
	}

	if (gsts(iommu) & DMA_GSTS_IRES)
		iommu->flags |= VTD_FLAG_IRQ_REMAP_PRE_ENABLED;

	// A crash kernel starts while devices may still raise interrupts through the old entries, so
	// it copies them. Any other kernel starts afresh: remapping is turned off and the flag
	// cleared, which makes intel_enable_irq_remapping turn this unit on again with the new table.
	if (iommu->flags & VTD_FLAG_IRQ_REMAP_PRE_ENABLED) {
		if (!is_kdump_kernel()) {
			pr_warn("IRQ remapping was enabled on %s but we are not in kdump mode\n", iommu->name);
			iommu->flags &= ~VTD_FLAG_IRQ_REMAP_PRE_ENABLED;
			iommu_disable_irq_remapping(iommu);
			pr_err("Failed to copy IR table for %s from previous kernel\n", iommu->name);
		} else if (iommu_load_old_irte(iommu)) {
			pr_err("Failed to copy IR table for %s from previous kernel\n", iommu->name);
		} else {
			pr_info("Copied IR table for %s from previous kernel\n", iommu->name);
		}
	}

	// Comes after the copy, so that the unit switches to a table that already holds the previous
	// kernel's entries.
	iommu_set_irq_remapping(iommu, eim_mode);
	return 0;

// From set_unit_table on, the unit owns the table, pages and bitmap, and free_table releases them
// together with the domains. Before that point they are still local, and the label below frees
// them one by one.
out_free_table:
	free_table(iommu);
	return -ENOMEM;

out_free_bitmap:
	kfree(bitmap);
	__free_pages(pages, INTR_REMAP_PAGE_ORDER);
	kfree(table);
	return -ENOMEM;
}

void intel_teardown_irq_remapping(struct intel_iommu *iommu)
{
	if (!iommu || !iommu->ir_table)
		return;
	free_table(iommu);
}

void intel_cleanup_irq_remapping()
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	for_each_iommu (iommu, drhd) {
		if (ecap_ir_support(iommu->ecap)) {
			// The unit must stop using its table before the memory is freed. Units that set-up had
			// not reached have no table, and the teardown passes over them.
			iommu_disable_irq_remapping(iommu);
			intel_teardown_irq_remapping(iommu);
		}
	}
	if (boot_cpu_has(X86_FEATURE_X2APIC))
		pr_warn("Failed to enable irq remapping. You are vulnerable to irq-injection attacks.\n");
}

/* ---- the start-up operations ---- */

bool dmar_x2apic_optout()
{
	// The firmware can ask for x2APIC to stay off through a flag in the DMAR table. The
	// no_x2apic_optout option overrides it, and a missing table counts as no request.
	auto *dmar = reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl);
	if (!dmar || no_x2apic_optout)
		return false;
	return (dmar->flags & ACPI_DMAR_X2APIC_OPT_OUT) != 0;
}

// Checks that all units can remap, picks one destination mode for them all, and builds their
// tables without turning remapping on. It is all or nothing: if a unit fails, the tables already
// built are taken down and -ENODEV is returned.
int intel_prepare_irq_remapping(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	int eim = 0;

	if (irq_remap_broken) {
		pr_warn("This system BIOS has enabled interrupt remapping\n"
			"on a chipset that contains an erratum making that\n"
			"feature unstable.  To maintain system stability\n"
			"interrupt remapping is being disabled.  Please\n"
			"contact your BIOS vendor for an update\n");
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
		return -ENODEV;
	}

	if (dmar_table_init() < 0)
		return -ENODEV;
	if (!dmar_ir_support())
		return -ENODEV;

	if (parse_ioapics_under_ir() != 1) {
		pr_info("Not enabling interrupt remapping\n");
		goto error;
	}

	// One unit without support rules out remapping for the whole system, even though
	// parse_ioapics_under_ir merely skips such a unit.
	for_each_iommu (iommu, drhd)
		if (!ecap_ir_support(iommu->ecap))
			goto error;

	if (boot_cpu_has(X86_FEATURE_X2APIC)) {
		if (dmar_x2apic_optout()) {
			pr_info("x2apic is disabled because BIOS sets x2apic opt out bit.");
			pr_info("Use 'intremap=no_x2apic_optout' to override the BIOS setting.\n");
		} else {
			eim = 1;
		}
	}
	if (eim) {
		// The mode is common to all units, so a single one without EIM support brings all of them
		// back to xAPIC destinations. Remapping itself still goes ahead.
		for_each_iommu (iommu, drhd) {
			if (!ecap_eim_support(iommu->ecap)) {
				pr_info("%s does not support EIM\n", iommu->name);
				eim = 0;
				break;
			}
		}
	}
	eim_mode = eim;
	if (eim)
		pr_info("Queued invalidation will be enabled to support x2apic and Intr-remapping.\n");

	for_each_iommu (iommu, drhd) {
		if (intel_setup_irq_remapping(iommu)) {
			pr_err("Failed to setup irq remapping for %s\n", iommu->name);
			goto error;
		}
	}
	return 0;

error:
	intel_cleanup_irq_remapping();
	return -ENODEV;
}

void set_irq_posting_cap()
{
	if (disable_irq_post)
		return;

	/* Rewriting a posted entry needs one atomic 16-byte store. */
	if (boot_cpu_has(X86_FEATURE_CX16))
		intel_irq_remap_ops.capability |= 1 << IRQ_POSTING_CAP;

	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	// Posting is offered for the whole system or not at all: the first unit without support
	// withdraws the capability set above.
	for_each_iommu (iommu, drhd) {
		if (!cap_pi_support(iommu->cap)) {
			intel_irq_remap_ops.capability &= ~(1 << IRQ_POSTING_CAP);
			break;
		}
	}
}

// Expects intel_prepare_irq_remapping to have succeeded. Returns 1 when the units run with x2APIC
// destinations, 0 for xAPIC and -1 when there is no unit.
int intel_enable_irq_remapping(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool setup = false;

	for_each_iommu (iommu, drhd) {
		/* A table copied from the previous kernel is live already. */
		if (!(iommu->flags & VTD_FLAG_IRQ_REMAP_PRE_ENABLED))
			iommu_enable_irq_remapping(iommu);
		setup = true;
	}
	if (!setup) {
		intel_cleanup_irq_remapping();
		return -1;
	}

	// From here on dmar_ir_hotplug and ir_dev_scope_init do their work; until then both return 0
	// at once.
	irq_remapping_enabled = 1;
	set_irq_posting_cap();
	pr_info("Enabled IRQ remapping in %s mode\n", eim_mode ? "x2apic" : "xapic");
	return eim_mode ? 1 : 0;
}

// Tables, entries and domains are left in memory, so reenable_irq_remapping can point the units
// back at them without allocating anything.
void disable_irq_remapping(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	for_each_iommu (iommu, drhd) {
		if (!ecap_ir_support(iommu->ecap))
			continue;
		iommu_disable_irq_remapping(iommu);
	}
	if (!disable_irq_post)
		intel_irq_remap_ops.capability &= ~(1 << IRQ_POSTING_CAP);
}

int reenable_irq_remapping(int eim)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;
	bool setup = false;

	// All queues are brought back before any table is set, because setting a table pointer ends in
	// an invalidation sent through the queue.
	for_each_iommu (iommu, drhd)
		if (iommu->qi)
			dmar_reenable_qi(iommu);

	for_each_iommu (iommu, drhd) {
		if (!ecap_ir_support(iommu->ecap))
			continue;
		iommu_set_irq_remapping(iommu, eim);
		iommu_enable_irq_remapping(iommu);
		setup = true;
	}
	if (!setup)
		return -1;

	// disable_irq_remapping withdrew the posting capability, so it is worked out again.
	set_irq_posting_cap();
	return 0;
}

struct intel_iommu *map_hpet_to_ir(u8 hpet_id)
{
	for (const hpet_scope &s : ir_hpet)
		if (s.id == hpet_id && s.iommu)
			return s.iommu;
	return nullptr;
}

struct intel_iommu *map_ioapic_to_ir(int apic)
{
	for (const ioapic_scope &s : ir_ioapic)
		if (s.id == static_cast<unsigned int>(apic) && s.iommu)
			return s.iommu;
	return nullptr;
}

struct intel_iommu *map_dev_to_ir(struct pci_dev *dev)
{
	struct dmar_drhd_unit *drhd = dmar_find_matched_drhd_unit(dev);
	return drhd ? drhd->iommu : nullptr;
}

// Picks the domain by the unit that the interrupt's source sits behind. Null means that no unit
// was found for it. Types other than the four handled here are a programming error and stop the
// kernel.
struct irq_domain *intel_get_ir_irq_domain(struct irq_alloc_info *info)
{
	if (!info)
		return nullptr;

	struct intel_iommu *iommu = nullptr;
	switch (info->type) {
	case X86_IRQ_ALLOC_TYPE_IOAPIC:
		iommu = map_ioapic_to_ir(info->ioapic_id);
		break;
	case X86_IRQ_ALLOC_TYPE_HPET:
		iommu = map_hpet_to_ir(static_cast<u8>(info->hpet_id));
		break;
	case X86_IRQ_ALLOC_TYPE_MSI:
	case X86_IRQ_ALLOC_TYPE_MSIX:
		iommu = map_dev_to_ir(info->msi_dev);
		break;
	default:
		BUG_ON(1);
		break;
	}
	return iommu ? iommu->ir_domain : nullptr;
}

// Returns the MSI domain stacked on the one that intel_get_ir_irq_domain returns. Types other than
// MSI and MSI-X get null here, not a BUG.
struct irq_domain *intel_get_irq_domain(struct irq_alloc_info *info)
{
	if (!info)
		return nullptr;
	if (info->type != X86_IRQ_ALLOC_TYPE_MSI && info->type != X86_IRQ_ALLOC_TYPE_MSIX)
		return nullptr;
	struct intel_iommu *iommu = map_dev_to_ir(info->msi_dev);
	return iommu ? iommu->ir_msi_domain : nullptr;
}

/* ---- the remapping domain and its chip ---- */

int intel_ir_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	auto *ir_data = static_cast<struct intel_ir_data *>(data->chip_data);
	struct irq_data *parent = data->parent_data;

	// The vector domain picks the new CPU and vector first and stores them in the irq_cfg read
	// below. On an error, or when it reports that nothing more is to be done, the entry stays as
	// it is.
	const int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE)
		return ret;

	struct irq_cfg *cfg = irqd_cfg(data);
	struct irte *irte = &ir_data->irte_entry;
	irte->vector = cfg->vector;
	irte->dest_id = ir_irte_dest_id(cfg->dest_apicid, eim_mode);

	/* A posted interrupt keeps its posted entry; the cached one is used when posting ends. */
	if (ir_data->irq_2_iommu.mode == IRQ_REMAPPING)
		modify_irte(&ir_data->irq_2_iommu, irte);

	/* The device keeps its message (only the entry changed): the old vector can go. */
	send_cleanup_vector(cfg);
	// Tells the domain above that the change is complete, so it does not compose and write the
	// device's message again.
	return IRQ_SET_MASK_OK_DONE;
}

void intel_ir_compose_msi_msg(struct irq_data *irq_data, struct msi_msg *msg)
{
	auto *ir_data = static_cast<struct intel_ir_data *>(irq_data->chip_data);
	*msg = ir_data->msi_entry;
}

// Switches an interrupt between delivery to a virtual CPU and ordinary remapping. Null info puts
// the cached remapped entry back. Otherwise a posted entry is derived from it, and irte_entry
// itself is left unchanged, ready for the way back. modify_irte updates the mode in both cases.
int intel_ir_set_vcpu_affinity(struct irq_data *data, void *info)
{
	auto *ir_data = static_cast<struct intel_ir_data *>(data->chip_data);
	auto *vcpu_pi_info = static_cast<struct vcpu_data *>(info);

	if (!vcpu_pi_info) {
		modify_irte(&ir_data->irq_2_iommu, &ir_data->irte_entry);
		return 0;
	}

	const struct irte posted = ir_posted_entry(ir_data->irte_entry, vcpu_pi_info->pi_desc_addr,
						   vcpu_pi_info->vector);
	struct irte tmp = posted;
	modify_irte(&ir_data->irq_2_iommu, &tmp);
	return 0;
}

void intel_irq_remapping_prepare_irte(struct intel_ir_data *data, struct irq_cfg *irq_cfg,
				      struct irq_alloc_info *info, int index, int sub_handle)
{
	// Only the cached entry is filled here; the table is written on activation. The assignment
	// below replaces the entire entry, so the source ID has to be set after it.
	struct irte *irte = &data->irte_entry;

	*irte = ir_remapped_entry(apic->irq_dest_mode, apic->irq_delivery_mode, irq_cfg->vector,
				  irq_cfg->dest_apicid, eim_mode);

	switch (info->type) {
	case X86_IRQ_ALLOC_TYPE_IOAPIC: {
		set_ioapic_sid(irte, info->ioapic_id);
		apic_printk(APIC_VERBOSE,
			    KERN_DEBUG "IOAPIC[%d]: Set IRTE entry (P:%d FPD:%d Dst_Mode:%d Redir_hint:%d Trig_Mode:%d "
				       "Dlvry_Mode:%X Avail:%X Vector:%02X Dest:%08X SID:%04X SQ:%X SVT:%X)\n",
			    info->ioapic_id, (int)irte->present, (int)irte->fpd, (int)irte->dst_mode,
			    (int)irte->redir_hint, (int)irte->trigger_mode, (unsigned int)irte->dlvry_mode,
			    (unsigned int)irte->avail, (unsigned int)irte->vector, (unsigned int)irte->dest_id,
			    (unsigned int)irte->sid, (unsigned int)irte->sq, (unsigned int)irte->svt);

		// The caller's buffer receives the pin's route entry in remappable format, carrying the
		// table index in place of a vector and destination. The pointer is cleared so that the
		// buffer is not used again through info.
		auto *entry = reinterpret_cast<struct IR_IO_APIC_route_entry *>(info->ioapic_entry);
		info->ioapic_entry = nullptr;
		*entry = ir_ioapic_entry(static_cast<unsigned int>(index), static_cast<unsigned int>(info->ioapic_pin),
					 info->ioapic_trigger, info->ioapic_polarity);
		break;
	}
	case X86_IRQ_ALLOC_TYPE_HPET:
	case X86_IRQ_ALLOC_TYPE_MSI:
	case X86_IRQ_ALLOC_TYPE_MSIX:
		if (info->type == X86_IRQ_ALLOC_TYPE_HPET)
			set_hpet_sid(irte, static_cast<u8>(info->hpet_id));
		else
			set_msi_sid(irte, info->msi_dev);
		// The message carries the block's index and this vector's sub-handle, which together must
		// lead to the entry modify_irte writes: 8 and 3 stand for entry 11.
		data->msi_entry = ir_msi_message(static_cast<unsigned int>(index), static_cast<unsigned int>(sub_handle));
		break;
	default:
		BUG_ON(1);
		break;
	}
}

void intel_free_irq_resources(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		// Interrupts without chip data are skipped, so the function can also clean up a range that
		// intel_irq_remapping_alloc built only in part. The reset below clears the pointer before
		// the structure is freed.
		if (irq_data && irq_data->chip_data) {
			auto *data = static_cast<struct intel_ir_data *>(irq_data->chip_data);
			unsigned long flags;
			raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
			clear_entries(&data->irq_2_iommu);
			raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
			irq_domain_reset_irq_data(irq_data);
			kfree(data);
		}
	}
}

// Works in three steps: vectors from the parent domain, one block of entries for the whole range,
// then a structure for each interrupt with its own sub-handle. Nothing is written to the table
// yet. A failure undoes the steps already taken.
int intel_irq_remapping_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *iommu = static_cast<struct intel_iommu *>(domain->host_data);
	auto *info = static_cast<struct irq_alloc_info *>(arg);

	if (!info || !iommu)
		return -EINVAL;
	// Several interrupts per call are meant for MSI and MSI-X alone; an IO-APIC pin or HPET
	// channel is allocated singly.
	if (nr_irqs > 1 && info->type != X86_IRQ_ALLOC_TYPE_MSI && info->type != X86_IRQ_ALLOC_TYPE_MSIX)
		return -EINVAL;

	/* Each vector of a multi-vector MSI has its own entry: the vectors need not be contiguous. */
	if (info->type == X86_IRQ_ALLOC_TYPE_MSI)
		info->flags &= ~X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;

	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
	if (ret < 0)
		return ret;

	auto *data = static_cast<struct intel_ir_data *>(kzalloc(sizeof(struct intel_ir_data), GFP_KERNEL));
	if (!data) {
		ret = -ENOMEM;
		goto out_free_parent;
	}

	{
		const int index = alloc_irte(iommu, &data->irq_2_iommu, static_cast<u16>(nr_irqs));
		if (index < 0) {
			pr_warn("Failed to allocate IRTE\n");
			kfree(data);
			ret = -ENOMEM;
			goto out_free_parent;
		}

		for (unsigned int i = 0; i < nr_irqs; i++) {
			struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
			struct irq_cfg *irq_cfg = irqd_cfg(irq_data);
			if (!irq_data || !irq_cfg) {
				if (i == 0) {
					/* Nothing owns the block yet: give it back here. */
					unsigned long flags;
					raw_spin_lock_irqsave(&irq_2_ir_lock, flags);
					clear_entries(&data->irq_2_iommu);
					raw_spin_unlock_irqrestore(&irq_2_ir_lock, flags);
					kfree(data);
				}
				ret = -EINVAL;
				// For i above 0, the first interrupt already owns the block and data through its
				// chip_data, so the common path frees them along with the structures made so far.
				goto out_free_data;
			}
			struct intel_ir_data *ird = data;
			if (i > 0) {
				ird = static_cast<struct intel_ir_data *>(kzalloc(sizeof(*ird), GFP_KERNEL));
				if (!ird) {
					ret = -ENOMEM;
					goto out_free_data;
				}
				// Copies the block's unit, index, mask and mode; the sub-handle set next is what
				// tells this vector from the first.
				ird->irq_2_iommu = data->irq_2_iommu;
				ird->irq_2_iommu.sub_handle = static_cast<u16>(i);
			}
			// Unique within the unit: the block's index in the upper part, the vector's place in
			// the lower 16 bits. Index 8 and i = 3 give 0x80003.
			irq_data->hwirq = (static_cast<irq_hw_number_t>(index) << 16) + i;
			irq_data->chip_data = ird;
			irq_data->chip = &intel_ir_chip;
			intel_irq_remapping_prepare_irte(ird, irq_cfg, info, index, static_cast<int>(i));
			// The affinity can be changed directly from process context, without waiting for the
			// next interrupt, because just the table entry is rewritten and not the device.
			irq_set_status_flags(virq + i, IRQ_MOVE_PCNTXT);
		}
	}
	return 0;

// Falls through on purpose: the entries go first, then the parent's vectors.
out_free_data:
	intel_free_irq_resources(domain, virq, nr_irqs);
out_free_parent:
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
	return ret;
}

void intel_irq_remapping_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	// Entries are cleared before the vectors are given back, so no entry still points at a vector
	// that may be handed to another interrupt.
	intel_free_irq_resources(domain, virq, nr_irqs);
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

// Puts the cached entry into the table; from this point the unit delivers the interrupt.
void intel_irq_remapping_activate(struct irq_domain *, struct irq_data *irq_data)
{
	auto *data = static_cast<struct intel_ir_data *>(irq_data->chip_data);
	modify_irte(&data->irq_2_iommu, &data->irte_entry);
}

void intel_irq_remapping_deactivate(struct irq_domain *, struct irq_data *irq_data)
{
	auto *data = static_cast<struct intel_ir_data *>(irq_data->chip_data);
	// An all-zero entry is not present, so the interrupt is blocked. The index stays allocated and
	// irte_entry is kept, which lets a later activation restore it.
	struct irte entry = {};
	modify_irte(&data->irq_2_iommu, &entry);
}

constinit const struct irq_domain_ops intel_ir_domain_ops = {
	.alloc = intel_irq_remapping_alloc,
	.free = intel_irq_remapping_free,
	.activate = intel_irq_remapping_activate,
	.deactivate = intel_irq_remapping_deactivate,
};

constinit struct irq_chip intel_ir_chip = {
	.irq_ack = ir_ack_apic_edge,
	.irq_set_affinity = intel_ir_set_affinity,
	.irq_compose_msi_msg = intel_ir_compose_msi_msg,
	.irq_set_vcpu_affinity = intel_ir_set_vcpu_affinity,
};

/* ---- unit hot-plug ---- */

int dmar_ir_add(struct dmar_drhd_unit *dmaru, struct intel_iommu *iommu)
{
	u64 apicbase = 0;
	if (boot_cpu_has(X86_FEATURE_X2APIC))
		apicbase = native_read_msr(MSR_IA32_APICBASE);
	// Bit 10 of the APIC base register says whether the CPU runs in x2APIC mode. The register is
	// read only if the CPU has the feature.
	const bool x2apic_on = boot_cpu_has(X86_FEATURE_X2APIC) && (apicbase & (1ULL << 10));

	// In x2APIC mode, destination IDs are 32 bits wide, and a unit without EIM cannot hold them.
	if (x2apic_on && !ecap_eim_support(iommu->ecap)) {
		pr_info("DRHD %llx: EIM not supported by DRHD, ecap %llx\n", (unsigned long long)iommu->reg_phys,
			(unsigned long long)iommu->ecap);
		return -ENODEV;
	}
	if (ir_parse_ioapic_hpet_scope(dmaru->hdr, iommu)) {
		pr_warn("DRHD %llx: failed to parse managed IOAPIC/HPET\n", (unsigned long long)iommu->reg_phys);
		return -ENODEV;
	}

	const int ret = intel_setup_irq_remapping(iommu);
	if (ret) {
		pr_err("Failed to setup irq remapping for %s\n", iommu->name);
		intel_teardown_irq_remapping(iommu);
		ir_remove_ioapic_hpet_scope(iommu);
		return ret;
	}
	// The running system already depends on remapping, so a new unit is turned on right after its
	// set-up, in the mode the others use.
	iommu_enable_irq_remapping(iommu);
	return 0;
}

} // namespace

extern "C" {

struct irq_remap_ops intel_irq_remap_ops = {
	.capability = 0,
	.prepare = intel_prepare_irq_remapping,
	.enable = intel_enable_irq_remapping,
	.disable = disable_irq_remapping,
	.reenable = reenable_irq_remapping,
	.enable_faulting = enable_drhd_fault_handling,
	.get_ir_irq_domain = intel_get_ir_irq_domain,
	.get_irq_domain = intel_get_irq_domain,
};

// Adds remapping to a unit being plugged in, or removes it from one being unplugged. Returns 0
// when there is nothing to do: remapping is off, the unit cannot remap, or it is already in the
// wanted state. Removal fails with -EBUSY while an entry is still allocated.
int dmar_ir_hotplug(struct dmar_drhd_unit *dmaru, bool insert)
{
	if (!irq_remapping_enabled)
		return 0;
	struct intel_iommu *iommu = dmaru->iommu;
	if (!iommu)
		return -EINVAL;
	if (!ecap_ir_support(iommu->ecap))
		return 0;
	// Posting has been announced for the whole system, so a unit that cannot do it is refused.
	if (irq_remapping_cap(IRQ_POSTING_CAP) && !cap_pi_support(iommu->cap))
		return -EBUSY;

	int ret = 0;
	if (insert) {
		if (!iommu->ir_table)
			ret = dmar_ir_add(dmaru, iommu);
	} else if (iommu->ir_table) {
		/*
		 * Allocation does not wait for dmar_global_lock: the table is found
		 * unused and taken away in one step under irq_2_ir_lock, so no entry
		 * can be allocated in it between the check and the release.
		 */
		struct ir_table *table = take_unused_table(iommu);
		if (!table) {
			ret = -EBUSY;
		} else {
			// The table is already detached, so no new entry can appear in it. The hardware must
			// still be stopped before the pages are freed below.
			iommu_disable_irq_remapping(iommu);
			// Removing domains takes the interrupt core's mutex, which may sleep, and so cannot
			// happen under irq_2_ir_lock. That is why the table was claimed in a step of its own.
			free_table(iommu);
			free_ir_table(table);
			ir_remove_ioapic_hpet_scope(iommu);
		}
	}
	return ret;
}

// Resolves the units' device scopes to PCI devices. It runs as a later initcall because those
// devices do not exist yet when remapping is prepared.
static int __init ir_dev_scope_init(void)
{
	if (!irq_remapping_enabled)
		return 0;
	down_write(&dmar_global_lock);
	const int ret = dmar_dev_scope_init();
	up_write(&dmar_global_lock);
	return ret;
}
rootfs_initcall(ir_dev_scope_init);

} // extern "C"
