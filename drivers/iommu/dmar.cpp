/*
 * The DMAR table and the remapping units it describes: finding and walking
 * the table, one dmar_drhd_unit with its intel_iommu per DRHD record, the
 * device scopes of units, reserved regions and ATS root ports kept current
 * with PCI device events, and the lookups built on them (which unit
 * translates a device, under which requester id).
 *
 * The second half is the units' register protocol: command-and-wait on the
 * global command register, register-based and queued invalidation, and the
 * fault-recording registers with the fault interrupt.
 */
#define pr_fmt(fmt) "DMAR: " fmt

#include <varno/dmar.h>
#include <varno/intel-iommu.h>
#include <varno/acpi.h>
#include <varno/acpi_tables_standin.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/msi.h>
#include <varno/notifier.h>
#include <varno/numa.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/early_ioremap.h>
#include <asm/hw_irq.h>
#include <asm/iommu.h>
#include <asm/iommu_table.h>
#include <asm/irq_remapping.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

extern "C" {

// Held for writing while the table is detected at boot, while a PCI device event changes the
// device scopes, and while unused units are freed. The device lookups below don't take it. They
// run under RCU, so a scope slot is emptied, and readers waited for, before its device reference
// is dropped.
DECLARE_RWSEM(dmar_global_lock);
LIST_HEAD(dmar_drhd_units);
LIST_HEAD(dmar_rmrr_units);
LIST_HEAD(dmar_atsr_units);
// Null whenever no table is mapped. detect_intel_iommu unmaps its early mapping and clears this
// again. The mapping parse_dmar_table makes stays, because each RMRR unit keeps a pointer into it.
struct acpi_table_header *dmar_tbl;
// 1 until dmar_dev_scope_init has run, 0 once the scopes are being kept, and negative after a
// failure. The code that records errors later does so only over a 0, so the first error is the one
// that stays.
int dmar_dev_scope_status = 1;

}

namespace {

// The size ACPI gave with the mapping, kept because the early unmap call needs it.
acpi_size dmar_tbl_size;
// One bit per unit number in use; the number also makes the unit's name.
unsigned long dmar_seq_ids[BITS_TO_LONGS(DMAR_UNITS_SUPPORTED)];

/* Once per boot, tainting: the firmware described a unit that cannot be there. */
void warn_invalid_dmar(u64 addr, const char *message)
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND,
		   "Your BIOS is broken; DMAR reported at address %llx%s!\n"
		   "BIOS vendor: %s; Ver: %s; Product Version: %s\n",
		   (unsigned long long)addr, message, dmi_get_system_info(DMI_BIOS_VENDOR),
		   dmi_get_system_info(DMI_BIOS_VERSION), dmi_get_system_info(DMI_PRODUCT_VERSION));
}

// Unlike warn_invalid_dmar this has no once-only guard, so each faulty record gets its own
// warning.
void dmar_firmware_warn(const char *what)
{
	WARN_TAINT(1, TAINT_FIRMWARE_WORKAROUND,
		   "Your BIOS is broken; %s\nBIOS vendor: %s; Ver: %s; Product Version: %s\n", what,
		   dmi_get_system_info(DMI_BIOS_VENDOR), dmi_get_system_info(DMI_BIOS_VERSION),
		   dmi_get_system_info(DMI_PRODUCT_VERSION));
}

// Returns 1 with dmar_tbl and dmar_tbl_size set, or 0 with both left as they were. Callers can
// therefore test either the result or, if the pointer was null before, the pointer.
int dmar_table_detect_locked()
{
	struct acpi_table_header *tbl = nullptr;
	acpi_size size = 0;
	const acpi_status status = acpi_get_table_with_size("DMAR", 1, &tbl, &size);
	if (ACPI_SUCCESS(status) && !tbl) {
		pr_warn("Unable to map DMAR\n");
		return 0;
	}
	if (!ACPI_SUCCESS(status))
		return 0;
	/* The records start after the fixed part: a shorter table would have its record length wrap. */
	if (tbl->length < sizeof(struct acpi_table_dmar)) {
		pr_warn("[Firmware Bug]: DMAR table of %u bytes is shorter than its %zu-byte header\n", tbl->length,
			sizeof(struct acpi_table_dmar));
		// dmar_tbl was not set, so nothing later would release this mapping.
		early_acpi_os_unmap_memory(tbl, size);
		return 0;
	}
	dmar_tbl = tbl;
	dmar_tbl_size = size;
	return 1;
}

// Prints the types that have a case and passes over the rest. A namespace record is printed by its
// own parser, once its name is known to end.
void dmar_table_print_dmar_entry(struct acpi_dmar_header *header)
{
	switch (header->type) {
	case ACPI_DMAR_TYPE_HARDWARE_UNIT: {
		auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(header);
		pr_info("DRHD base: %#016Lx flags: %#x\n", (unsigned long long)drhd->address, drhd->flags);
		break;
	}
	case ACPI_DMAR_TYPE_RESERVED_MEMORY: {
		auto *rmrr = reinterpret_cast<struct acpi_dmar_reserved_memory *>(header);
		pr_info("RMRR base: %#016Lx end: %#016Lx\n", (unsigned long long)rmrr->base_address,
			(unsigned long long)rmrr->end_address);
		break;
	}
	case ACPI_DMAR_TYPE_ROOT_ATS: {
		auto *atsr = reinterpret_cast<struct acpi_dmar_atsr *>(header);
		pr_info("ATSR flags: %#x\n", atsr->flags);
		break;
	}
	case ACPI_DMAR_TYPE_HARDWARE_AFFINITY: {
		auto *rhsa = reinterpret_cast<struct acpi_dmar_rhsa *>(header);
		pr_info("RHSA base: %#016Lx proximity domain: %#x\n",
			(unsigned long long)rhsa->base_address, rhsa->proximity_domain);
		break;
	}
	}
}

// A unit is identified by its segment and register base together. Returns null when there is no
// such unit yet, which is how dmar_parse_one_drhd tells a new record from a repeated one.
struct dmar_drhd_unit *dmar_find_dmaru(struct acpi_dmar_hardware_unit *drhd)
{
	struct dmar_drhd_unit *dmaru;
	list_for_each_entry_rcu (dmaru, &dmar_drhd_units, list)
		if (dmaru->segment == drhd->segment && dmaru->reg_base_addr == drhd->address)
			return dmaru;
	return nullptr;
}

void dmar_register_drhd_unit(struct dmar_drhd_unit *drhd)
{
	/* Include-all units go last, so that a specific unit claims a device first. */
	if (drhd->include_all)
		list_add_tail_rcu(&drhd->list, &dmar_drhd_units);
	else
		list_add_rcu(&drhd->list, &dmar_drhd_units);
}

// Reserves and maps the unit's registers in up to two steps. On failure nothing stays mapped or
// reserved, which is why alloc_iommu skips unmap_iommu when this call fails. The unit must already
// have its name, since the reserved region carries it.
int map_iommu(struct intel_iommu *iommu, u64 phys_addr)
{
	iommu->reg_phys = phys_addr;
	// One page to begin with: how much is really needed is written in the capability registers,
	// which have to be mapped to be read.
	iommu->reg_size = VTD_PAGE_SIZE;

	if (!__request_region(&iomem_resource, iommu->reg_phys, iommu->reg_size, iommu->name, 0)) {
		pr_err("Can't reserve memory\n");
		return -EBUSY;
	}
	iommu->reg = static_cast<void *>(ioremap_nocache(iommu->reg_phys, iommu->reg_size));
	if (!iommu->reg) {
		pr_err("Can't map the region\n");
		__release_region(&iomem_resource, iommu->reg_phys, iommu->reg_size);
		return -ENOMEM;
	}

	iommu->cap = dmar_readq(static_cast<char *>(iommu->reg) + DMAR_CAP_REG);
	iommu->ecap = dmar_readq(static_cast<char *>(iommu->reg) + DMAR_ECAP_REG);
	// Reads of an address where no device answers give all ones, so both registers reading so
	// means that no unit is there.
	if (iommu->cap == ~0ULL && iommu->ecap == ~0ULL) {
		warn_invalid_dmar(phys_addr, " returns all ones");
		iounmap(iommu->reg);
		__release_region(&iomem_resource, iommu->reg_phys, iommu->reg_size);
		return -EINVAL;
	}

	/* The window must reach the IOTLB and the fault-recording registers. */
	const u64 map_size = ALIGN(max_t(u64, ecap_iotlb_offset(iommu->ecap) + 16,
					 cap_fault_reg_offset(iommu->cap) +
						 16 * cap_num_fault_regs(iommu->cap)),
				   VTD_PAGE_SIZE);
	// An IOTLB block at offset 0x1000 ends at 0x1010, which rounds up to 0x2000 with 4 KiB pages.
	// The one-page window is then given up and a two-page one taken. The old region has to be
	// released first, or the new request would collide with it.
	if (map_size > iommu->reg_size) {
		iounmap(iommu->reg);
		__release_region(&iomem_resource, iommu->reg_phys, iommu->reg_size);
		iommu->reg_size = map_size;
		if (!__request_region(&iomem_resource, iommu->reg_phys, iommu->reg_size, iommu->name, 0)) {
			pr_err("Can't reserve memory\n");
			pr_err("Failed to map %s\n", iommu->name);
			return -EBUSY;
		}
		iommu->reg = static_cast<void *>(ioremap_nocache(iommu->reg_phys, iommu->reg_size));
		if (!iommu->reg) {
			pr_err("Can't map the region\n");
			pr_err("Failed to map %s\n", iommu->name);
			__release_region(&iomem_resource, iommu->reg_phys, iommu->reg_size);
			return -ENOMEM;
		}
	}
	return 0;
}

// Relies on reg_size being the size of the last successful mapping, which map_iommu updates when
// it enlarges the window.
void unmap_iommu(struct intel_iommu *iommu)
{
	iounmap(iommu->reg);
	__release_region(&iomem_resource, iommu->reg_phys, iommu->reg_size);
}

// Takes the lowest free number and names the unit after it, so the first is dmar0. Finding the bit
// and setting it are two steps, so two callers must not run this at once. On a full bitmap seq_id
// is -1, which dmar_free_seq_id understands as nothing to free.
int dmar_alloc_seq_id(struct intel_iommu *iommu)
{
	const unsigned long id = find_first_zero_bit(dmar_seq_ids, DMAR_UNITS_SUPPORTED);
	if (id >= DMAR_UNITS_SUPPORTED) {
		iommu->seq_id = -1;
		return -1;
	}
	set_bit(id, dmar_seq_ids);
	iommu->seq_id = static_cast<int>(id);
	snprintf(iommu->name, sizeof(iommu->name), "dmar%d", iommu->seq_id);
	return iommu->seq_id;
}

void dmar_free_seq_id(struct intel_iommu *iommu)
{
	if (iommu->seq_id >= 0) {
		clear_bit(iommu->seq_id, dmar_seq_ids);
		iommu->seq_id = -1;
	}
}

inline u32 reg_read32(struct intel_iommu *iommu, unsigned int off)
{
	return readl(static_cast<char *>(iommu->reg) + off);
}

inline void reg_write32(struct intel_iommu *iommu, unsigned int off, u32 val)
{
	writel(val, static_cast<char *>(iommu->reg) + off);
}

inline u64 reg_read64(struct intel_iommu *iommu, unsigned int off)
{
	return dmar_readq(static_cast<char *>(iommu->reg) + off);
}

inline void reg_write64(struct intel_iommu *iommu, unsigned int off, u64 val)
{
	dmar_writeq(static_cast<char *>(iommu->reg) + off, val);
}

// Builds the intel_iommu for one unit: number and name, register window, address widths, then the
// state the hardware is already in. drhd->iommu is set only at the very end. A failure undoes the
// finished steps in reverse through the labels and leaves the unit without one.
int alloc_iommu(struct dmar_drhd_unit *drhd)
{
	if (!drhd->reg_base_addr) {
		warn_invalid_dmar(0, "");
		return -EINVAL;
	}

	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	if (!iommu)
		return -ENOMEM;

	int err;
	if (dmar_alloc_seq_id(iommu) < 0) {
		pr_err("Failed to allocate seq_id\n");
		err = -ENOSPC;
		goto error;
	}

	err = map_iommu(iommu, drhd->reg_base_addr);
	if (err)
		goto error_free_seq_id;

	// Preset for the two width checks below, which jump out without setting an error of their own.
	err = -EINVAL;
	iommu->agaw = iommu_calculate_agaw(iommu);
	if (iommu->agaw < 0) {
		pr_err("Cannot get a valid agaw for iommu (seq_id = %d)\n", iommu->seq_id);
		goto err_unmap;
	}
	iommu->msagaw = iommu_calculate_max_sagaw(iommu);
	if (iommu->msagaw < 0) {
		pr_err("Cannot get a valid max agaw for iommu (seq_id = %d)\n", iommu->seq_id);
		goto err_unmap;
	}
	iommu->segment = drhd->segment;
	// Not known yet: an RHSA record later in the table may name the node, see dmar_parse_one_rhsa.
	iommu->node = NUMA_NO_NODE;

	{
		const u32 ver = reg_read32(iommu, DMAR_VER_REG);
		pr_info("%s: reg_base_addr %llx ver %d:%d cap %llx ecap %llx\n", iommu->name,
			(unsigned long long)drhd->reg_base_addr, DMAR_VER_MAJOR(ver), DMAR_VER_MINOR(ver),
			(unsigned long long)iommu->cap, (unsigned long long)iommu->ecap);
	}

	{
		/* Enables that firmware or an earlier kernel left on stay reflected in gcmd. */
		const u32 sts = reg_read32(iommu, DMAR_GSTS_REG);
		// Later commands write the whole of gcmd to the command register. An enable that was on
		// but missing here would be switched off by the first unrelated command.
		if (sts & DMA_GSTS_IRES)
			iommu->gcmd |= DMA_GCMD_IRE;
		if (sts & DMA_GSTS_TES)
			iommu->gcmd |= DMA_GCMD_TE;
		if (sts & DMA_GSTS_QIES)
			iommu->gcmd |= DMA_GCMD_QIE;
	}
	raw_spin_lock_init(&iommu->register_lock);

	// Applies to a unit that turns up when DMA remapping is already running.
	if (intel_iommu_enabled) {
		iommu->iommu_dev = iommu_device_create(nullptr, iommu, intel_iommu_groups, "%s", iommu->name);
		if (IS_ERR(iommu->iommu_dev)) {
			err = PTR_ERR(iommu->iommu_dev);
			goto err_unmap;
		}
	}

	drhd->iommu = iommu;
	return 0;

err_unmap:
	unmap_iommu(iommu);
error_free_seq_id:
	dmar_free_seq_id(iommu);
error:
	kfree(iommu);
	return err;
}

// Takes the unit apart in an order that matters: the interrupts go first, because dmar_fault reads
// the registers through this structure, and only then the queue, the register window, the number
// and the structure itself.
void free_iommu(struct intel_iommu *iommu)
{
	iommu_device_destroy(iommu->iommu_dev);

	if (iommu->irq) {
		if (iommu->pr_irq) {
			free_irq(iommu->pr_irq, iommu);
			dmar_free_hwirq(static_cast<int>(iommu->pr_irq));
			iommu->pr_irq = 0;
		}
		free_irq(iommu->irq, iommu);
		dmar_free_hwirq(static_cast<int>(iommu->irq));
		iommu->irq = 0;
	}

	if (iommu->qi) {
		// The descriptors are a whole page from the page allocator, the status array and the queue
		// structure came from kzalloc, so each goes back its own way.
		free_page(reinterpret_cast<unsigned long>(iommu->qi->desc));
		kfree(iommu->qi->desc_status);
		kfree(iommu->qi);
	}

	if (iommu->reg)
		unmap_iommu(iommu);

	dmar_free_seq_id(iommu);
	kfree(iommu);
}

} // namespace

/* ---- records ---- */

extern "C" {

int dmar_walk_remapping_entries(struct acpi_dmar_header *start, size_t len,
				struct dmar_res_callback *cb)
{
	// Walks the records in table order and stops at the first callback result that is not 0, which
	// becomes the return value. A zero-length record ends the walk with the result so far, so the
	// records before it still count. A record running past the end gives -EINVAL, though the ones
	// before it have already been handled.
	int ret = 0;
	char *end = reinterpret_cast<char *>(start) + len;

	for (struct acpi_dmar_header *iter = start; reinterpret_cast<char *>(iter) < end && ret == 0;
	     iter = reinterpret_cast<struct acpi_dmar_header *>(reinterpret_cast<char *>(iter) + iter->length)) {
		/* Fewer bytes left than a record header: the record cannot end within the table. */
		if (static_cast<size_t>(end - reinterpret_cast<char *>(iter)) < sizeof(*iter)) {
			pr_warn("[Firmware Bug]: Record passes table end\n");
			return -EINVAL;
		}
		if (iter->length == 0) {
			/* A zero length would loop forever: stop quietly. */
			pr_debug("[Firmware Bug]: Invalid 0-length structure\n");
			break;
		}
		if (reinterpret_cast<char *>(iter) + iter->length > end) {
			pr_warn("[Firmware Bug]: Record passes table end\n");
			return -EINVAL;
		}

		if (cb->print_entry)
			dmar_table_print_dmar_entry(iter);

		// The type indexes the cb and arg arrays below, so numbers beyond them have to be sorted
		// out first. Such a record is passed over and does not end the walk.
		if (iter->type >= ACPI_DMAR_TYPE_RESERVED) {
			/* Newer firmware may know record types we do not. */
			pr_debug("Unknown DMAR structure type %d\n", iter->type);
		} else if (cb->cb[iter->type]) {
			ret = cb->cb[iter->type](iter, cb->arg[iter->type]);
		} else if (!cb->ignore_unhandled) {
			pr_warn("No handler for DMAR structure type %d\n", iter->type);
			ret = -EINVAL;
		}
	}
	return ret;
}

// Checks that a unit really answers at the address of its record, without keeping anything. arg
// selects the kind of mapping: detect_intel_iommu passes null and so gets the early one. The
// unmapping below has to make the same choice.
int dmar_validate_one_drhd(struct acpi_dmar_header *entry, void *arg)
{
	auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(entry);

	if (!drhd->address) {
		warn_invalid_dmar(0, "");
		return -EINVAL;
	}

	void *addr;
	if (arg)
		addr = static_cast<void *>(ioremap_nocache(drhd->address, VTD_PAGE_SIZE));
	else
		addr = static_cast<void *>(early_ioremap(drhd->address, VTD_PAGE_SIZE));
	if (!addr) {
		pr_warn("Can't validate DRHD address: %llx\n", (unsigned long long)drhd->address);
		return -EINVAL;
	}

	const u64 cap = dmar_readq(static_cast<char *>(addr) + DMAR_CAP_REG);
	const u64 ecap = dmar_readq(static_cast<char *>(addr) + DMAR_ECAP_REG);

	if (arg)
		iounmap(addr);
	else
		early_iounmap(addr, VTD_PAGE_SIZE);

	if (cap == ~0ULL && ecap == ~0ULL) {
		warn_invalid_dmar(drhd->address, " returns all ones");
		return -EINVAL;
	}
	return 0;
}

// Turns a DRHD record into a registered unit. arg, when given, counts records rather than new
// units: a repeated one jumps to out and is counted too.
int dmar_parse_one_drhd(struct acpi_dmar_header *header, void *arg)
{
	auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(header);

	/* A hot-plug buffer may repeat a unit we already have. */
	struct dmar_drhd_unit *dmaru = dmar_find_dmaru(drhd);
	if (dmaru)
		goto out;

	// Unit and record copy share one allocation, with the copy right behind the structure, so one
	// kfree releases both. The copy is needed because dmar_pci_bus_add_dev reads the scopes again
	// whenever a device appears.
	dmaru = static_cast<struct dmar_drhd_unit *>(kzalloc(sizeof(*dmaru) + header->length, GFP_KERNEL));
	if (!dmaru)
		return -ENOMEM;

	dmaru->hdr = reinterpret_cast<struct acpi_dmar_header *>(dmaru + 1);
	memcpy(dmaru->hdr, header, header->length);
	dmaru->reg_base_addr = drhd->address;
	dmaru->segment = drhd->segment;
	dmaru->include_all = drhd->flags & 0x1;
	dmaru->devices = static_cast<struct dmar_dev_scope *>(
		dmar_alloc_dev_scope(drhd + 1, reinterpret_cast<char *>(header) + header->length,
				     &dmaru->devices_cnt));
	// A null array is an error only with a count: a record without device scopes has neither.
	if (dmaru->devices_cnt && dmaru->devices == nullptr) {
		kfree(dmaru);
		return -ENOMEM;
	}

	{
		const int ret = alloc_iommu(dmaru);
		if (ret) {
			dmar_free_dev_scope(&dmaru->devices, &dmaru->devices_cnt);
			kfree(dmaru);
			return ret;
		}
	}
	// Registered only when complete. Code walking the list, such as dmar_parse_one_rhsa, uses
	// drhd->iommu without testing it.
	dmar_register_drhd_unit(dmaru);

out:
	if (arg)
		(*static_cast<int *>(arg))++;
	return 0;
}

// Gives a unit its NUMA node, found by register base alone. It can only find units whose DRHD
// record came earlier in the walk. A record that matches none draws a warning but returns 0, so
// the rest of the table is still parsed.
int dmar_parse_one_rhsa(struct acpi_dmar_header *header, void *)
{
	auto *rhsa = reinterpret_cast<struct acpi_dmar_rhsa *>(header);
	struct dmar_drhd_unit *drhd;

	for_each_drhd_unit (drhd) {
		if (drhd->reg_base_addr == rhsa->base_address) {
			int node = acpi_map_pxm_to_node(static_cast<int>(rhsa->proximity_domain));
			// dmar_enable_qi allocates the queue page on this node, so one that is not online is
			// replaced by no preference.
			if (node != NUMA_NO_NODE && !node_online(node))
				node = NUMA_NO_NODE;
			drhd->iommu->node = node;
			return 0;
		}
	}
	char what[96];
	snprintf(what, sizeof(what), "RHSA refers to non-existent DMAR unit at %llx",
		 (unsigned long long)rhsa->base_address);
	dmar_firmware_warn(what);
	return 0;
}

int dmar_parse_one_andd(struct acpi_dmar_header *header, void *)
{
	auto *andd = reinterpret_cast<struct acpi_dmar_andd *>(header);
	/* The name fills the record after its first 8 bytes; a shorter record has no room for one. */
	const size_t name_room = header->length > 8 ? header->length - 8u : 0;

	// strnlen gives the full room when it meets no terminator. A 12-byte record leaves room for 4
	// bytes: a three-letter name and its NUL give 3 and pass, four letters give 4 and are refused.
	// With no room at all 0 equals 0, so that record is refused too.
	if (strnlen(andd->device_name, name_room) == name_room) {
		dmar_firmware_warn("ANDD object name is not NUL-terminated");
		return -EINVAL;
	}
	pr_info("ANDD device: %x name: %s\n", andd->device_number, andd->device_name);
	return 0;
}

int dmar_table_detect(void)
{
	return dmar_table_detect_locked();
}

// Bit 0 of the table flags is the interrupt-remapping flag. The answer needs the table mapped:
// between early detection and parse_dmar_table this returns 0 whatever the firmware says.
int dmar_ir_support(void)
{
	if (!dmar_tbl)
		return 0;
	return reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl)->flags & 0x1;
}
EXPORT_SYMBOL_GPL(dmar_ir_support);

static int parse_dmar_table(void)
{
	int drhd_count = 0;
	// The position in both arrays is the record type, so the handlers must stay in the order of
	// the type numbers. Only the DRHD handler gets an argument, its counter.
	struct dmar_res_callback cb = {
		.cb = { dmar_parse_one_drhd, dmar_parse_one_rmrr, dmar_parse_one_atsr,
			dmar_parse_one_rhsa, dmar_parse_one_andd },
		.arg = { &drhd_count, nullptr, nullptr, nullptr, nullptr },
		.ignore_unhandled = true,
		.print_entry = true,
	};

	/* The early mapping is gone: find the table again. */
	dmar_table_detect_locked();
	auto *dmar = reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl);
	if (!dmar)
		return -ENODEV;

	// The field holds the address width less one, so 47 means 48 bits. With 4 KiB pages anything
	// below 11 is refused: such an address would not even span one page.
	if (dmar->width < PAGE_SHIFT - 1) {
		pr_warn("Invalid DMAR haw\n");
		return -EINVAL;
	}
	pr_info("Host address width %d\n", dmar->width + 1);

	const int ret = dmar_walk_remapping_entries(reinterpret_cast<struct acpi_dmar_header *>(dmar + 1),
						    dmar_tbl->length - sizeof(*dmar), &cb);
	// A warning only. Whether there are units to work with is decided in dmar_table_init, by
	// looking at the list.
	if (ret == 0 && drhd_count == 0)
		pr_warn("[Firmware Bug]: No DRHD structure found in DMAR table\n");
	return ret;
}

// Parses the table once and remembers the outcome: 0 is not tried yet, 1 is parsed, and a negative
// value is the error that later calls get back without another attempt. A table without units
// counts as -ENODEV.
int dmar_table_init(void)
{
	static int dmar_table_initialized;

	if (dmar_table_initialized == 0) {
		int ret = parse_dmar_table();
		if (ret < 0) {
			if (ret != -ENODEV)
				pr_info("Parse DMAR table failure.\n");
		} else if (list_empty(&dmar_drhd_units)) {
			pr_info("No DMAR devices found\n");
			ret = -ENODEV;
		}
		dmar_table_initialized = ret < 0 ? ret : 1;
	}
	return dmar_table_initialized < 0 ? dmar_table_initialized : 0;
}

// Early boot check whether there is a usable table, done by probing the units it lists. Returns 1
// or -ENODEV and leaves no mapping behind.
int __init detect_intel_iommu(void)
{
	int ret;
	struct dmar_res_callback validate_drhd_cb = {
		.cb = { dmar_validate_one_drhd, nullptr, nullptr, nullptr, nullptr },
		.arg = {},
		.ignore_unhandled = true,
		.print_entry = false,
	};

	down_write(&dmar_global_lock);
	ret = dmar_table_detect_locked();
	// The walk returns 0 when all units answered, so the negation turns success into 1 and an
	// error into 0.
	if (ret)
		ret = !dmar_walk_remapping_entries(
			reinterpret_cast<struct acpi_dmar_header *>(reinterpret_cast<struct acpi_table_dmar *>(dmar_tbl) + 1),
			dmar_tbl->length - sizeof(struct acpi_table_dmar), &validate_drhd_cb);
	if (ret && !no_iommu && !iommu_detected && !dmar_disabled) {
		iommu_detected = 1;
		/* Ask for ACS isolation before the PCI devices are set up. */
		pci_request_acs();
	}
	// Needs only a valid table. The hook is installed even when no_iommu or dmar_disabled kept
	// iommu_detected unset above.
	if (ret)
		x86_init.iommu.iommu_init = intel_iommu_init;

	// Done on failure as well, and the pointer must be cleared with it, since parse_dmar_table
	// takes a non-null one for a live mapping.
	if (dmar_tbl) {
		early_acpi_os_unmap_memory(dmar_tbl, dmar_tbl_size);
		dmar_tbl = nullptr;
	}
	up_write(&dmar_global_lock);

	return ret ? 1 : -ENODEV;
}

// The unit must be off the list already. Its record copy needs no freeing of its own, being part
// of the same allocation.
void dmar_free_drhd(struct dmar_drhd_unit *dmaru)
{
	if (dmaru->devices && dmaru->devices_cnt)
		dmar_free_dev_scope(&dmaru->devices, &dmaru->devices_cnt);
	if (dmaru->iommu)
		free_iommu(dmaru->iommu);
	kfree(dmaru);
}

} // extern "C"

/* ---- device scopes ---- */

namespace {

constexpr int DMAR_NOTIFY_BUF_SIZE = 64;
// Serves the infos that fit, which spares an allocation for devices not deeply nested. It holds
// one info at a time. The alignment is for the pointers inside the structure.
alignas(8) char dmar_pci_notify_info_buf[DMAR_NOTIFY_BUF_SIZE];

} // namespace

extern "C" {

// Describes a device event for the scope functions. An added device gets its path from the root
// bus. Other events have level 0 and no path, because removal compares device pointers instead.
// Returns null when memory runs out, and otherwise the info goes back through
// dmar_free_pci_notify_info.
struct dmar_pci_notify_info *dmar_alloc_pci_notify_info(struct pci_dev *dev, unsigned long event)
{
	int level = 0;
	if (event == BUS_NOTIFY_ADD_DEVICE)
		for (struct pci_dev *tmp = dev; tmp; tmp = tmp->bus->self)
			level++;

	const size_t size = sizeof(struct dmar_pci_notify_info) + level * sizeof(struct dmar_pci_path);
	struct dmar_pci_notify_info *info;
	if (size <= sizeof(dmar_pci_notify_info_buf)) {
		info = reinterpret_cast<struct dmar_pci_notify_info *>(dmar_pci_notify_info_buf);
		memset(info, 0, size);
	} else {
		info = static_cast<struct dmar_pci_notify_info *>(kzalloc(size, GFP_KERNEL));
		if (!info) {
			pr_warn("Out of memory when allocating notify_info for %s.\n", dev_name(&dev->dev));
			if (dmar_dev_scope_status == 0)
				dmar_dev_scope_status = -ENOMEM;
			return nullptr;
		}
	}

	info->event = event;
	info->dev = dev;
	info->seg = static_cast<u16>(pci_domain_nr(dev->bus));
	info->level = static_cast<u16>(level);
	if (event == BUS_NOTIFY_ADD_DEVICE) {
		// The loop climbs from the device to the root while the path is stored root first, so it
		// is filled from the back. For a device behind one root port level starts at 2: the device
		// goes into path[1], the port into path[0], and info->bus becomes the port's bus.
		for (struct pci_dev *tmp = dev; tmp; tmp = tmp->bus->self) {
			level--;
			info->path[level].bus = tmp->bus->number;
			info->path[level].device = PCI_SLOT(tmp->devfn);
			info->path[level].function = PCI_FUNC(tmp->devfn);
			if (pci_is_root_bus(tmp->bus))
				info->bus = tmp->bus->number;
		}
	}
	return info;
}

void dmar_free_pci_notify_info(struct dmar_pci_notify_info *info)
{
	// The static buffer never came from kzalloc and must not reach kfree; the address tells the
	// two apart.
	if (reinterpret_cast<char *>(info) != dmar_pci_notify_info_buf)
		kfree(info);
}

} // extern "C"

namespace {

// Compares a firmware path with the device's own: same root bus, same length, then the same device
// and function at each step. Bus numbers behind the root are not compared, as they can change with
// enumeration.
bool dmar_match_pci_path(struct dmar_pci_notify_info *info, int bus, struct acpi_dmar_pci_path *path,
			 int count)
{
	if (info->bus != bus)
		goto fallback;
	if (info->level != count)
		goto fallback;
	for (int i = 0; i < count; i++)
		if (path[i].device != info->path[i].device || path[i].function != info->path[i].function)
			goto fallback;
	return true;

fallback:
	if (count != 1)
		return false;
	{
		/* Firmware that names a device by its own bus rather than a path from the root. */
		const int i = info->level - 1;
		if (i < 0)
			return false;
		// Take 02:00.0 behind root port 00:1c.0. Its level is 2 and its root bus 0. A record with
		// bus 2 and the single step 00.0 fails the root bus test, but matches path[1] here and is
		// accepted.
		if (bus == info->path[i].bus && path[0].device == info->path[i].device &&
		    path[0].function == info->path[i].function) {
			pr_info("[Firmware Bug]: RMRR entry for device %02x:%02x.%x is broken - applying workaround\n",
				bus, path[0].device, path[0].function);
			return true;
		}
	}
	return false;
}

// Enters a new device into the scopes: first the units, then the reserved regions and ATS ports.
// Include-all units are passed over because they claim devices without listing them.
int dmar_pci_bus_add_dev(struct dmar_pci_notify_info *info)
{
	int ret = 0;
	struct dmar_drhd_unit *dmaru;

	for_each_drhd_unit (dmaru) {
		if (dmaru->include_all)
			continue;
		auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(dmaru->hdr);
		ret = dmar_insert_dev_scope(info, drhd + 1,
					    reinterpret_cast<char *>(drhd) + drhd->header.length,
					    dmaru->segment, dmaru->devices, dmaru->devices_cnt);
		// Either the device found its slot, and no further unit is tried, or an error came back.
		// The error also skips the second step below.
		if (ret)
			break;
	}
	if (ret >= 0)
		ret = dmar_iommu_notify_scope_dev(info);
	// Keeps the first failure for dmar_dev_scope_init to report.
	if (ret < 0 && dmar_dev_scope_status == 0)
		dmar_dev_scope_status = ret;
	return ret;
}

// Include-all units are not left out here: one that doesn't hold the device just returns 0. The
// search ends at the first hit because adding fills a slot in at most one unit. Regions and ATS
// ports are cleared in any case.
void dmar_pci_bus_del_dev(struct dmar_pci_notify_info *info)
{
	struct dmar_drhd_unit *dmaru;
	for_each_drhd_unit (dmaru)
		if (dmar_remove_dev_scope(info, dmaru->segment, dmaru->devices, dmaru->devices_cnt))
			break;
	dmar_iommu_notify_scope_dev(info);
}

} // namespace

extern "C" int dmar_pci_bus_notifier(struct notifier_block *, unsigned long action, void *data)
{
	struct pci_dev *pdev = to_pci_dev(static_cast<struct device *>(data));

	/* Virtual functions are in no scope: they use their physical function's unit. */
	if (pdev->is_virtfn)
		return 0;
	if (action != BUS_NOTIFY_ADD_DEVICE && action != BUS_NOTIFY_REMOVED_DEVICE)
		return 0;

	/*
	 * The info may be the one static buffer: it is built and used under the
	 * lock, or two devices added at once would overwrite each other's path.
	 */
	down_write(&dmar_global_lock);
	// A failed allocation only means that this event is dropped; the status variable has recorded
	// it if scopes were fine until then.
	struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(pdev, action);
	if (!info) {
		up_write(&dmar_global_lock);
		return 0;
	}
	if (action == BUS_NOTIFY_ADD_DEVICE)
		dmar_pci_bus_add_dev(info);
	else
		dmar_pci_bus_del_dev(info);
	dmar_free_pci_notify_info(info);
	up_write(&dmar_global_lock);
	return 1;
}

namespace {

// The lowest priority, so callbacks on the PCI bus chain with a higher one see the event first.
struct notifier_block dmar_pci_bus_nb = {
	.notifier_call = dmar_pci_bus_notifier,
	.next = nullptr,
	.priority = INT_MIN,
};

// Compares pointers against the filled slots, so an empty or null scope holds nothing. The caller
// must keep slots from being released meanwhile, as the lookups do with the RCU read lock.
bool dmar_scope_holds(struct dmar_dev_scope *devices, int cnt, struct device *dev)
{
	int i;
	struct device *tmp;
	for_each_active_dev_scope (devices, cnt, i, tmp)
		if (tmp == dev)
			return true;
	return false;
}

} // namespace

extern "C" {

void *dmar_alloc_dev_scope(void *start, void *end, int *cnt)
{
	*cnt = 0;
	// Makes one empty slot per namespace, endpoint or bridge entry; IOAPIC and HPET entries get
	// none. A null result has two meanings that the count tells apart: 0 means there is nothing to
	// hold, anything else means the allocation failed.
	struct acpi_dmar_device_scope *scope;
	for_each_dmar_scope (scope, start, end) {
		if (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_NAMESPACE ||
		    scope->entry_type == ACPI_DMAR_SCOPE_TYPE_ENDPOINT ||
		    scope->entry_type == ACPI_DMAR_SCOPE_TYPE_BRIDGE)
			(*cnt)++;
		else if (scope->entry_type != ACPI_DMAR_SCOPE_TYPE_IOAPIC &&
			 scope->entry_type != ACPI_DMAR_SCOPE_TYPE_HPET)
			pr_warn("Unsupported device scope\n");
	}
	if (*cnt == 0)
		return nullptr;
	return kcalloc(*cnt, sizeof(struct dmar_dev_scope), GFP_KERNEL);
}

// Drops the device reference of each filled slot before freeing the array. Pointer and count are
// both reset, so a second call does nothing.
void dmar_free_dev_scope(struct dmar_dev_scope **devices, int *cnt)
{
	if (*devices && *cnt) {
		int i;
		struct device *tmp_dev;
		for_each_active_dev_scope (*devices, *cnt, i, tmp_dev)
			put_device(tmp_dev);
		kfree(*devices);
	}
	*devices = nullptr;
	*cnt = 0;
}

int dmar_insert_dev_scope(struct dmar_pci_notify_info *info, void *start, void *end, u16 segment,
			  struct dmar_dev_scope *devices, int devices_cnt)
{
	// Returns 1 when the device was put in a slot, 0 when no entry names it, and a negative error
	// when the entry is of the wrong kind. An info from another PCI segment cannot match, since
	// bus numbers repeat between segments.
	if (segment != info->seg)
		return 0;

	struct acpi_dmar_device_scope *scope;
	for_each_dmar_scope (scope, start, end) {
		if (scope->entry_type != ACPI_DMAR_SCOPE_TYPE_ENDPOINT &&
		    scope->entry_type != ACPI_DMAR_SCOPE_TYPE_BRIDGE)
			continue;

		auto *path = reinterpret_cast<struct acpi_dmar_pci_path *>(scope + 1);
		// The path fills the entry after its fixed part, two bytes per step. An entry of 10 bytes
		// with a 6-byte fixed part has two steps: a bridge and the device behind it.
		const int level = (scope->length - sizeof(*scope)) / sizeof(*path);
		if (!dmar_match_pci_path(info, scope->bus, path, level))
			continue;

		struct pci_dev *dev = info->dev;
		// An endpoint entry needs a device with a normal header. A bridge entry refuses one,
		// except for class 0x0680, the PCI class for other bridges, which may have a normal
		// header.
		if ((scope->entry_type == ACPI_DMAR_SCOPE_TYPE_ENDPOINT && dev->hdr_type != PCI_HEADER_TYPE_NORMAL) ||
		    (scope->entry_type == ACPI_DMAR_SCOPE_TYPE_BRIDGE &&
		     (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) != 0x0680))) {
			pr_warn("Device scope type does not match for %s\n", dev_name(&dev->dev));
			return -EINVAL;
		}

		for (int i = 0; i < devices_cnt; i++) {
			if (devices[i].dev == nullptr) {
				devices[i].bus = info->dev->bus->number;
				devices[i].devfn = static_cast<u8>(info->dev->devfn);
				// Bus and devfn are stored first and the pointer last, with a publishing store.
				// device_to_iommu reads them without the lock once it sees the pointer, and would
				// otherwise return a requester id not yet written. The reference taken here is
				// dropped on removal.
				rcu_assign_pointer(devices[i].dev, get_device(&dev->dev));
				return 1;
			}
		}
		// dmar_alloc_dev_scope made a slot for each entry of this kind, so a match with no slot
		// left means that this accounting is broken.
		BUG_ON(1);
	}
	return 0;
}

int dmar_remove_dev_scope(struct dmar_pci_notify_info *info, u16 segment,
			  struct dmar_dev_scope *devices, int count)
{
	if (info->seg != segment)
		return 0;

	int index;
	struct device *tmp;
	for_each_active_dev_scope (devices, count, index, tmp) {
		if (tmp == &info->dev->dev) {
			// The order is what protects the lookups: clear the slot, wait until readers that may
			// have seen the device are done, and only then drop the reference. Because of the
			// wait, this must not be called where sleeping is forbidden.
			RCU_INIT_POINTER(devices[index].dev, nullptr);
			synchronize_rcu();
			put_device(tmp);
			return 1;
		}
	}
	return 0;
}

int dmar_parse_one_rmrr(struct acpi_dmar_header *header, void *)
{
	auto *rmrr = reinterpret_cast<struct acpi_dmar_reserved_memory *>(header);
	auto *rmrru = static_cast<struct dmar_rmrr_unit *>(kzalloc(sizeof(struct dmar_rmrr_unit), GFP_KERNEL));
	if (!rmrru)
		return -ENOMEM;

	// Points into the mapped table, not to a copy as for the other units.
	// dmar_iommu_notify_scope_dev reads segment and scopes through it on later device events, so
	// the table has to stay mapped.
	rmrru->hdr = header;
	rmrru->base_address = rmrr->base_address;
	rmrru->end_address = rmrr->end_address;
	rmrru->devices = static_cast<struct dmar_dev_scope *>(
		dmar_alloc_dev_scope(rmrr + 1, reinterpret_cast<char *>(rmrr) + rmrr->header.length,
				     &rmrru->devices_cnt));
	if (rmrru->devices_cnt && rmrru->devices == nullptr) {
		kfree(rmrru);
		return -ENOMEM;
	}
	list_add(&rmrru->list, &dmar_rmrr_units);
	return 0;
}

// Finds a record identical byte for byte. The lengths are compared before the contents so that
// memcmp cannot run past the shorter record.
static struct dmar_atsr_unit *dmar_find_atsr(struct acpi_dmar_atsr *atsr)
{
	struct dmar_atsr_unit *atsru;
	list_for_each_entry_rcu (atsru, &dmar_atsr_units, list) {
		auto *tmp = reinterpret_cast<struct acpi_dmar_atsr *>(atsru->hdr);
		if (atsr->segment != tmp->segment)
			continue;
		if (atsr->header.length != tmp->header.length)
			continue;
		if (memcmp(atsr, tmp, atsr->header.length) == 0)
			return atsru;
	}
	return nullptr;
}

int dmar_parse_one_atsr(struct acpi_dmar_header *hdr, void *)
{
	// After boot with DMA remapping off nothing uses these records, so they are not stored.
	if (system_state != SYSTEM_BOOTING && !intel_iommu_enabled)
		return 0;

	auto *atsr = reinterpret_cast<struct acpi_dmar_atsr *>(hdr);
	if (dmar_find_atsr(atsr))
		return 0;

	auto *atsru = static_cast<struct dmar_atsr_unit *>(kzalloc(sizeof(struct dmar_atsr_unit) + hdr->length, GFP_KERNEL));
	if (!atsru)
		return -ENOMEM;

	atsru->hdr = reinterpret_cast<struct acpi_dmar_header *>(atsru + 1);
	memcpy(atsru->hdr, hdr, hdr->length);
	atsru->include_all = atsr->flags & 0x1;
	// An include-all record covers the root ports of its segment without naming them, so it gets
	// no slots.
	if (!atsru->include_all) {
		atsru->devices = static_cast<struct dmar_dev_scope *>(
			dmar_alloc_dev_scope(atsr + 1, reinterpret_cast<char *>(atsr) + hdr->length,
					     &atsru->devices_cnt));
		if (atsru->devices_cnt && atsru->devices == nullptr) {
			kfree(atsru);
			return -ENOMEM;
		}
	}
	list_add_rcu(&atsru->list, &dmar_atsr_units);
	return 0;
}

// The reserved-region half goes through the whole list, since a device may belong to several
// regions. The ATS half stops at the first record that takes or releases the device.
int dmar_iommu_notify_scope_dev(struct dmar_pci_notify_info *info)
{
	if (system_state != SYSTEM_BOOTING && !intel_iommu_enabled)
		return 0;

	struct dmar_rmrr_unit *rmrru;
	list_for_each_entry (rmrru, &dmar_rmrr_units, list) {
		auto *rmrr = reinterpret_cast<struct acpi_dmar_reserved_memory *>(rmrru->hdr);
		if (info->event == BUS_NOTIFY_ADD_DEVICE) {
			const int ret = dmar_insert_dev_scope(info, rmrr + 1,
							      reinterpret_cast<char *>(rmrr) + rmrr->header.length,
							      rmrr->segment, rmrru->devices, rmrru->devices_cnt);
			if (ret < 0)
				return ret;
		} else if (info->event == BUS_NOTIFY_REMOVED_DEVICE) {
			dmar_remove_dev_scope(info, rmrr->segment, rmrru->devices, rmrru->devices_cnt);
		}
	}

	struct dmar_atsr_unit *atsru;
	list_for_each_entry (atsru, &dmar_atsr_units, list) {
		if (atsru->include_all)
			continue;
		auto *atsr = reinterpret_cast<struct acpi_dmar_atsr *>(atsru->hdr);
		if (info->event == BUS_NOTIFY_ADD_DEVICE) {
			const int ret = dmar_insert_dev_scope(info, atsr + 1,
							      reinterpret_cast<char *>(atsr) + atsr->header.length,
							      atsr->segment, atsru->devices, atsru->devices_cnt);
			if (ret > 0)
				break;
			if (ret < 0)
				return ret;
		} else if (info->event == BUS_NOTIFY_REMOVED_DEVICE) {
			if (dmar_remove_dev_scope(info, atsr->segment, atsru->devices, atsru->devices_cnt))
				break;
		}
	}
	return 0;
}

int __init dmar_dev_scope_init(void)
{
	// Runs once: later calls get the stored status.
	if (dmar_dev_scope_status != 1)
		return dmar_dev_scope_status;

	if (list_empty(&dmar_drhd_units)) {
		dmar_dev_scope_status = -ENODEV;
		return dmar_dev_scope_status;
	}
	// Must be 0 before the scan, because errors met while adding devices are recorded only over a
	// 0.
	dmar_dev_scope_status = 0;

	/*
	 * Namespace devices (ANDD) need the ACPI namespace, which this system
	 * does not interpret; their scope slots stay empty.
	 */

	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (dev->is_virtfn)
			continue;
		struct dmar_pci_notify_info *info = dmar_alloc_pci_notify_info(dev, BUS_NOTIFY_ADD_DEVICE);
		if (!info) {
			// pci_get_device drops the reference of the device passed in when it moves on. Leaving
			// in the middle of the scan therefore has to drop it by hand.
			pci_dev_put(dev);
			return dmar_dev_scope_status;
		}
		dmar_pci_bus_add_dev(info);
		dmar_free_pci_notify_info(info);
	}

	// Takes over from the scan for devices that come or go later. It is reached even when single
	// devices failed to be entered.
	bus_register_notifier(&pci_bus_type, &dmar_pci_bus_nb);
	return dmar_dev_scope_status;
}

// Finds the unit for a device by its own scope entry or that of a bridge above it, climbing to the
// root. Testing include_all first does not hide a specific unit, because dmar_register_drhd_unit
// keeps those ahead in the list. Returns null when nothing matches.
struct dmar_drhd_unit *dmar_find_matched_drhd_unit(struct pci_dev *dev)
{
	struct dmar_drhd_unit *dmaru;

	if (dev->is_virtfn)
		dev = dev->physfn;

	rcu_read_lock();
	for_each_drhd_unit (dmaru) {
		auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(dmaru->hdr);
		if (dmaru->include_all && drhd->segment == pci_domain_nr(dev->bus))
			goto out;
		for (struct pci_dev *tmp = dev; tmp; tmp = tmp->bus->self)
			if (dmar_scope_holds(dmaru->devices, dmaru->devices_cnt, &tmp->dev))
				goto out;
	}
	// After a full walk the loop variable points at no real unit, so the miss has to be stored
	// explicitly.
	dmaru = nullptr;
out:
	rcu_read_unlock();
	return dmaru;
}

struct intel_iommu *device_to_iommu(struct device *dev, u8 *bus, u8 *devfn)
{
	// Devices marked with this value are kept out of remapping. As on every null return, bus and
	// devfn are left unwritten.
	if (dev->archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO)
		return nullptr;

	struct pci_dev *pdev = nullptr;
	u16 segment = 0;
	if (dev_is_pci(dev)) {
		pdev = to_pci_dev(dev);
		/* A virtual function is in no scope: look up its physical function; it keeps its own requester id. */
		if (pdev->is_virtfn)
			dev = &pdev->physfn->dev;
		segment = static_cast<u16>(pci_domain_nr(pdev->bus));
	}

	struct intel_iommu *iommu;
	struct dmar_drhd_unit *drhd;
	rcu_read_lock();
	for_each_active_iommu (iommu, drhd) {
		if (pdev && segment != drhd->segment)
			continue;

		int i;
		struct device *tmp;
		for_each_active_dev_scope (drhd->devices, drhd->devices_cnt, i, tmp) {
			if (tmp == dev) {
				// The slot holds the physical function's requester id, while requests of a virtual
				// function carry its own, so the id comes from pdev instead.
				if (pdev && pdev->is_virtfn)
					goto got_pdev;
				*bus = drhd->devices[i].bus;
				*devfn = drhd->devices[i].devfn;
				goto out;
			}
			if (!pdev || !dev_is_pci(tmp))
				continue;
			struct pci_dev *ptmp = to_pci_dev(tmp);
			// A device below a listed bridge belongs to the same unit. A bridge with buses 2 to 4
			// behind it covers a device on bus 3, which is then returned with its own id.
			if (ptmp->subordinate && ptmp->subordinate->number <= pdev->bus->number &&
			    ptmp->subordinate->busn_res.end >= pdev->bus->number)
				goto got_pdev;
		}

		if (pdev && drhd->include_all) {
got_pdev:
			*bus = pdev->bus->number;
			*devfn = static_cast<u8>(pdev->devfn);
			goto out;
		}
	}
	iommu = nullptr;
out:
	rcu_read_unlock();
	return iommu;
}

// Tells whether ATS may be used for a device. Climbs to the root port: reaching a root bus without
// a bridge gives 1, and a bridge on the way that is not PCIe, or leads to plain PCI, gives 0. A
// root port needs an ATSR record in its segment that lists it or includes all.
int dmar_find_matched_atsr_unit(struct pci_dev *dev)
{
	struct pci_dev *bridge = nullptr;
	if (dev->is_virtfn)
		dev = dev->physfn;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		bridge = bus->self;
		/* An integrated device on a root bus. */
		if (!bridge)
			return 1;
		if (!pci_is_pcie(bridge) || pci_pcie_type(bridge) == 0x7 /* PCIe-to-PCI */)
			return 0;
		if (pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT)
			break;
	}
	if (!bridge)
		return 0;

	int ret = 0;
	struct dmar_atsr_unit *atsru;
	rcu_read_lock();
	list_for_each_entry_rcu (atsru, &dmar_atsr_units, list) {
		auto *atsr = reinterpret_cast<struct acpi_dmar_atsr *>(atsru->hdr);
		if (atsr->segment != pci_domain_nr(dev->bus))
			continue;
		if (dmar_scope_holds(atsru->devices, atsru->devices_cnt, &bridge->dev) || atsru->include_all) {
			ret = 1;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

bool device_has_rmrr(struct device *dev)
{
	bool found = false;
	struct dmar_rmrr_unit *rmrr;
	rcu_read_lock();
	list_for_each_entry (rmrr, &dmar_rmrr_units, list) {
		if (dmar_scope_holds(rmrr->devices, rmrr->devices_cnt, dev)) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// Devices with a reserved region are locked except USB controllers and display devices. A class of
// 0x0c0330 shifted by 8 gives 0x0c03, USB; 0x030000 shifted by 16 gives 0x03, display. A device
// that is not PCI has no class to test and stays locked.
bool device_is_rmrr_locked(struct device *dev)
{
	if (!device_has_rmrr(dev))
		return false;
	if (dev_is_pci(dev)) {
		struct pci_dev *pdev = to_pci_dev(dev);
		if ((pdev->class_ >> 8) == 0x0c03 || (pdev->class_ >> 16) == 0x03)
			return false;
	}
	return true;
}

} // extern "C"

/* ---- registers: command and wait ---- */

namespace {

/* A unit that does not answer within ten seconds is broken beyond repair. */
template <typename Cond>
void iommu_wait_op(struct intel_iommu *, Cond cond)
{
	const u64 start = rdtsc();
	// tsc_khz is ticks per millisecond, so times 10,000 it is ten seconds: 2,000,000 kHz gives
	// 20,000,000,000 ticks. An unknown rate is taken as 1 GHz. The wait spins rather than sleeps
	// because callers hold register_lock with interrupts off.
	const u64 limit = static_cast<u64>(tsc_khz ? tsc_khz : 1000000) * 10000ULL;
	while (!cond()) {
		if (rdtsc() - start > limit)
			panic("DMAR hardware is malfunctioning\n");
		cpu_relax();
	}
}

/* Fault reasons, by number. */
constexpr const char *dma_remap_fault_reasons[] = {
	"Software",
	"Present bit in root entry is clear",
	"Present bit in context entry is clear",
	"Invalid context entry",
	"Access beyond MGAW",
	"PTE Write access is not set",
	"PTE Read access is not set",
	"Next page table ptr is invalid",
	"Root table address invalid",
	"Context table ptr is invalid",
	"non-zero reserved fields in RTP",
	"non-zero reserved fields in CTP",
	"non-zero reserved fields in PTE",
	"PCE for translation request specifies blocking",
};

// Entry 0 stands for fault reason 0x20, see dmar_get_fault_reason, so the order must not change.
constexpr const char *irq_remap_fault_reasons[] = {
	"Detected reserved fields in the decoded interrupt-remapped request",
	"Interrupt index exceeded the interrupt-remapping table size",
	"Present field in the IRTE entry is clear",
	"Error accessing interrupt-remapping table pointed by IRTA_REG",
	"Detected reserved fields in the IRTE entry",
	"Blocked a compatibility format interrupt request",
	"Blocked an interrupt request due to source-id verification failure",
};

// The source id is bus, device and function packed into 16 bits: 0x02a1 prints as 02:14.1. For an
// interrupt-remapping fault the top 16 bits of the address are the interrupt index, hence the
// shift by 48.
int dmar_fault_do_one(struct intel_iommu *, int type, u8 fault_reason, u16 source_id,
		      unsigned long long addr)
{
	int fault_type;
	const char *reason = dmar_get_fault_reason(fault_reason, &fault_type);

	if (fault_type == 1 /* INTR_REMAP */)
		pr_err("[INTR-REMAP] Request device [%02x:%02x.%d] fault index %llx [fault reason %02d] %s\n",
		       source_id >> 8, PCI_SLOT(source_id & 0xff), PCI_FUNC(source_id & 0xff), addr >> 48,
		       fault_reason, reason);
	else
		pr_err("[%s] Request device [%02x:%02x.%d] fault addr %llx [fault reason %02d] %s\n",
		       type ? "DMA Read" : "DMA Write", source_id >> 8, PCI_SLOT(source_id & 0xff),
		       PCI_FUNC(source_id & 0xff), addr, fault_reason, reason);
	return 0;
}

// Called with the queue lock held by a submitter whose wait is not done yet. Returns 0 to go on
// waiting, -EAGAIN when the submission was aborted and must be repeated, and -EINVAL when the
// hardware rejected this descriptor.
int qi_check_fault(struct intel_iommu *iommu, int index)
{
	struct q_inval *qi = iommu->qi;
	const int wait_index = (index + 1) % QI_LENGTH;

	if (qi->desc_status[wait_index] == QI_ABORT)
		return -EAGAIN;

	u32 fault = reg_read32(iommu, DMAR_FSTS_REG);

	/* A rejected descriptor: replace it with our wait so the queue can go on. */
	if (fault & DMA_FSTS_IQE) {
		const u32 head = reg_read32(iommu, DMAR_IQH_REG);
		// The head register is a byte offset and a descriptor has 16 bytes, so 0x60 is slot 6. A
		// rejected descriptor of another submitter is left for that one to find.
		if (static_cast<int>(head >> 4) == index) {
			pr_err("VT-d detected invalid descriptor: low=%llx, high=%llx\n",
			       (unsigned long long)qi->desc[index].low, (unsigned long long)qi->desc[index].high);
			memcpy(&qi->desc[index], &qi->desc[wait_index], sizeof(struct qi_desc));
			// Clearing the flag lets the hardware go on fetching, so the slot has to be
			// overwritten before this.
			reg_write32(iommu, DMAR_FSTS_REG, DMA_FSTS_IQE);
			return -EINVAL;
		}
	}

	/* A time-out aborts every pending wait; their submitters resubmit. */
	if (fault & DMA_FSTS_ITE) {
		u32 head = reg_read32(iommu, DMAR_IQH_REG);
		// Submissions take two slots starting from 0, so work sits in even slots and waits in odd
		// ones; the OR keeps the walk on the waits. With head at slot 6 and tail at 10 it starts
		// at 5, goes down by twos, wraps at 0 and ends before 9. Waits 7 and 9 are still ahead of
		// the hardware and are left alone.
		head = ((head >> 4) - 1 + QI_LENGTH) % QI_LENGTH;
		head |= 1;
		u32 tail = reg_read32(iommu, DMAR_IQT_REG);
		tail = ((tail >> 4) - 1 + QI_LENGTH) % QI_LENGTH;

		reg_write32(iommu, DMAR_FSTS_REG, DMA_FSTS_ITE);

		do {
			// A wait already done keeps its state, or its submitter would repeat finished work.
			if (qi->desc_status[head] == QI_IN_USE)
				qi->desc_status[head] = QI_ABORT;
			head = (head - 2 + QI_LENGTH) % QI_LENGTH;
		} while (head != tail);

		if (qi->desc_status[wait_index] == QI_ABORT)
			return -EAGAIN;
	}

	if (fault & DMA_FSTS_ICE)
		reg_write32(iommu, DMAR_FSTS_REG, DMA_FSTS_ICE);

	return 0;
}

void __dmar_enable_qi(struct intel_iommu *iommu)
{
	struct q_inval *qi = iommu->qi;

	// An empty queue starts at slot 0, in step with the tail register written below. The pairing
	// of even and odd slots that qi_check_fault relies on starts here.
	qi->free_head = qi->free_tail = 0;
	qi->free_cnt = QI_LENGTH;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	reg_write32(iommu, DMAR_IQT_REG, 0);
	reg_write64(iommu, DMAR_IQA_REG, __pa(qi->desc));
	iommu->gcmd |= DMA_GCMD_QIE;
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_QIES) != 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

// Picks the control register of the fault or the page-request interrupt. The message data and the
// two address halves follow at offsets 4, 8 and 12 in both cases. Any other interrupt number is a
// bug.
u32 dmar_msi_reg(struct intel_iommu *iommu, int irq)
{
	if (static_cast<unsigned int>(irq) == iommu->irq)
		return DMAR_FECTL_REG;
	if (static_cast<unsigned int>(irq) == iommu->pr_irq)
		return DMAR_PECTL_REG;
	BUG();
}

} // namespace

extern "C" {

const char *dmar_get_fault_reason(u8 fault_reason, int *fault_type)
{
	// Reason 0x22 is entry 2 of the interrupt table, with type 1. Reason 0x05 is entry 5 of the
	// DMA table, with type 0, and 0x0e, just past that table's end, gives "Unknown".
	if (fault_reason >= 0x20 && fault_reason - 0x20 < static_cast<int>(ARRAY_SIZE(irq_remap_fault_reasons))) {
		*fault_type = 1;
		return irq_remap_fault_reasons[fault_reason - 0x20];
	}
	*fault_type = 0;
	if (fault_reason < ARRAY_SIZE(dma_remap_fault_reasons))
		return dma_remap_fault_reasons[fault_reason];
	return "Unknown";
}

void iommu_flush_write_buffer(struct intel_iommu *iommu)
{
	if (!rwbf_quirk && !cap_rwbf(iommu->cap))
		return;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	// The flush bit is a single command, not a lasting setting. It is added to the written value
	// but not stored in gcmd, or each later command would repeat it.
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd | DMA_GCMD_WBF);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_WBFS) == 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

void iommu_set_root_entry(struct intel_iommu *iommu)
{
	// The table must be filled in before this call, since the hardware uses it once the status bit
	// shows that the pointer was taken. The lowest bits of the address carry the table type when
	// extended contexts are in use.
	u64 addr = __pa(iommu->root_entry);
	if (ecs_enabled(iommu))
		addr |= DMA_RTADDR_RTT;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	reg_write64(iommu, DMAR_RTADDR_REG, addr);
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd | DMA_GCMD_SRTP);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_RTPS) != 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

void iommu_enable_translation(struct intel_iommu *iommu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	// A lasting setting, so it is stored in gcmd: later commands write gcmd again and must keep
	// translation on.
	iommu->gcmd |= DMA_GCMD_TE;
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_TES) != 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

void iommu_disable_translation(struct intel_iommu *iommu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	iommu->gcmd &= ~DMA_GCMD_TE;
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_TES) == 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

// Switches off the protected memory ranges and waits until the hardware reports them inactive.
void iommu_disable_protect_mem_regions(struct intel_iommu *iommu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	u32 pmen = reg_read32(iommu, DMAR_PMEN_REG);
	pmen &= ~DMA_PMEN_EPM;
	reg_write32(iommu, DMAR_PMEN_REG, pmen);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_PMEN_REG) & DMA_PMEN_PRS) == 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

// Register-based context-cache invalidation. The wider the scope, the fewer arguments count:
// global uses none, domain only did, and device all of them. An unknown type is a bug.
void __iommu_flush_context(struct intel_iommu *iommu, u16 did, u16 source_id, u8 function_mask,
			   u64 type)
{
	u64 val = 0;
	switch (type) {
	case DMA_CCMD_GLOBAL_INVL:
		val = DMA_CCMD_GLOBAL_INVL;
		break;
	case DMA_CCMD_DOMAIN_INVL:
		val = DMA_CCMD_DOMAIN_INVL | DMA_CCMD_DID(did);
		break;
	case DMA_CCMD_DEVICE_INVL:
		val = DMA_CCMD_DEVICE_INVL | DMA_CCMD_DID(did) | DMA_CCMD_SID(source_id) |
		      DMA_CCMD_FM(function_mask);
		break;
	default:
		BUG();
	}
	// This bit starts the command, and the hardware clears it when done, which is what the wait
	// below looks for.
	val |= DMA_CCMD_ICC;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	reg_write64(iommu, DMAR_CCMD_REG, val);
	iommu_wait_op(iommu, [&] { return (reg_read64(iommu, DMAR_CCMD_REG) & DMA_CCMD_ICC) == 0; });
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

void __iommu_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order,
			 u64 type)
{
	const unsigned int tlb_offset = ecap_iotlb_offset(iommu->ecap);
	u64 val = 0, val_iva = 0;
	bool page = false;

	switch (type) {
	case DMA_TLB_GLOBAL_FLUSH:
		val = DMA_TLB_GLOBAL_FLUSH | DMA_TLB_IVT;
		break;
	case DMA_TLB_DSI_FLUSH:
		val = DMA_TLB_DSI_FLUSH | DMA_TLB_IVT | DMA_TLB_DID(did);
		break;
	case DMA_TLB_PSI_FLUSH:
		val = DMA_TLB_PSI_FLUSH | DMA_TLB_IVT | DMA_TLB_DID(did);
		// The address is page-aligned, so its low bits are free for the order: 0x8000 with order 3
		// becomes 0x8003, eight pages from there.
		val_iva = size_order | addr;
		page = true;
		break;
	default:
		BUG();
	}
	if (cap_write_drain(iommu->cap))
		val |= DMA_TLB_WRITE_DRAIN;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	/* Also for page 0 with order 0: the register still names the last page flushed. */
	if (page)
		reg_write64(iommu, tlb_offset, val_iva);
	reg_write64(iommu, tlb_offset + 8, val);
	iommu_wait_op(iommu, [&] {
		// Kept in val on purpose: once the busy bit is clear, the same register tells the
		// granularity actually used, which the checks after the unlock read.
		val = reg_read64(iommu, tlb_offset + 8);
		return (val & DMA_TLB_IVT) == 0;
	});
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);

	if (DMA_TLB_IAIG(val) == 0)
		pr_err("Flush IOTLB failed\n");
	if (DMA_TLB_IAIG(val) != DMA_TLB_IIRG(type))
		pr_debug("TLB flush request %Lx, actual %Lx\n", (unsigned long long)DMA_TLB_IIRG(type),
			 (unsigned long long)DMA_TLB_IAIG(val));
}

/* ---- queued invalidation ---- */

int qi_submit_sync(struct qi_desc *desc, struct intel_iommu *iommu)
{
	struct q_inval *qi = iommu->qi;
	// Without a queue the call succeeds and does nothing.
	if (!qi)
		return 0;

	int rc;
restart:
	rc = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&qi->q_lock, flags);
	// A submission needs two slots, and a third must stay free so that a full queue never looks
	// like an empty one, with head equal to tail. The lock is released while waiting, or no other
	// submitter could free slots.
	while (qi->free_cnt < 3) {
		raw_spin_unlock_irqrestore(&qi->q_lock, flags);
		cpu_relax();
		raw_spin_lock_irqsave(&qi->q_lock, flags);
	}

	{
		const int index = qi->free_head;
		const int wait_index = (index + 1) % QI_LENGTH;

		qi->desc_status[index] = qi->desc_status[wait_index] = QI_IN_USE;
		qi->desc[index] = *desc;

		struct qi_desc wait_desc;
		// The wait descriptor makes the hardware write QI_DONE into the status word of its own
		// slot once the work before it is finished. The loop below watches that word.
		wait_desc.low = QI_IWD_STATUS_DATA(QI_DONE) | QI_IWD_STATUS_WRITE | QI_IWD_TYPE;
		wait_desc.high = __pa(&qi->desc_status[wait_index]);
		qi->desc[wait_index] = wait_desc;

		qi->free_head = (qi->free_head + 2) % QI_LENGTH;
		qi->free_cnt -= 2;

		/* The hardware reads the descriptors only after the tail moves. */
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		reg_write32(iommu, DMAR_IQT_REG, static_cast<u32>(qi->free_head << 4));

		while (READ_ONCE(qi->desc_status[wait_index]) != QI_DONE) {
			rc = qi_check_fault(iommu, index);
			if (rc)
				break;
			// Lets other submitters in but leaves interrupts off. An interrupt handler on this
			// processor that submitted too could wait for slots that only the interrupted code
			// would free.
			raw_spin_unlock(&qi->q_lock);
			cpu_relax();
			raw_spin_lock(&qi->q_lock);
		}

		// The hardware reports only on the wait slot, so the work slot is marked here, or the
		// reclaiming would stop at it.
		qi->desc_status[index] = QI_DONE;

		/* Reclaim every finished pair from the oldest on. */
		while (qi->desc_status[qi->free_tail] == QI_DONE || qi->desc_status[qi->free_tail] == QI_ABORT) {
			// Slots are given back in ring order. A pair that finished early stays until the older
			// ones before it are done, and may then be reclaimed by another submitter.
			qi->desc_status[qi->free_tail] = QI_FREE;
			qi->free_tail = (qi->free_tail + 1) % QI_LENGTH;
			qi->free_cnt++;
		}
	}
	raw_spin_unlock_irqrestore(&qi->q_lock, flags);

	// Aborted through no fault of the descriptor: the caller's copy is intact and is queued again
	// in new slots. A rejected one is returned as -EINVAL, since repeating it would fail again.
	if (rc == -EAGAIN)
		goto restart;
	return rc;
}

void qi_global_iec(struct intel_iommu *iommu)
{
	struct qi_desc desc = { QI_IEC_TYPE, 0 };
	qi_submit_sync(&desc, iommu);
}

void qi_flush_context(struct intel_iommu *iommu, u16 did, u16 sid, u8 fm, u64 type)
{
	struct qi_desc desc;
	desc.low = QI_CC_FM(fm) | QI_CC_SID(sid) | QI_CC_DID(did) | QI_CC_GRAN(type) | QI_CC_TYPE;
	desc.high = 0;
	qi_submit_sync(&desc, iommu);
}

void qi_flush_iotlb(struct intel_iommu *iommu, u16 did, u64 addr, unsigned int size_order, u64 type)
{
	// Pending reads and writes are drained with the flush where the unit can do so.
	const u8 dw = cap_write_drain(iommu->cap) ? 1 : 0;
	const u8 dr = cap_read_drain(iommu->cap) ? 1 : 0;

	struct qi_desc desc;
	desc.low = QI_IOTLB_DID(did) | QI_IOTLB_DR(dr) | QI_IOTLB_DW(dw) | QI_IOTLB_GRAN(type) | QI_IOTLB_TYPE;
	desc.high = QI_IOTLB_ADDR(addr) | QI_IOTLB_AM(size_order);
	qi_submit_sync(&desc, iommu);
}

void qi_flush_dev_iotlb(struct intel_iommu *iommu, u16 sid, u16 qdep, u64 addr, unsigned int mask)
{
	struct qi_desc desc;
	if (mask) {
		// The size is encoded in the address: below the top bit of the range all bits are set. For
		// mask 2, four pages, 0x10000 becomes 0x11fff: bit 12 set and bit 13 clear mark the range.
		// This works only for an address aligned to the whole range, hence the check.
		BUG_ON(addr & ((1ULL << (VTD_PAGE_SHIFT + mask)) - 1));
		addr |= (1ULL << (VTD_PAGE_SHIFT + mask - 1)) - 1;
		desc.high = QI_DEV_IOTLB_ADDR(addr) | QI_DEV_IOTLB_SIZE;
	} else {
		desc.high = QI_DEV_IOTLB_ADDR(addr);
	}
	// In the ATS queue-depth field 0 stands for the largest depth.
	if (qdep >= QI_DEV_IOTLB_MAX_INVS)
		qdep = 0;
	desc.low = QI_DEV_IOTLB_SID(sid) | QI_DEV_IOTLB_QDEP(qdep) | QI_DIOTLB_TYPE;
	qi_submit_sync(&desc, iommu);
}

// Unlike iommu_wait_op the drain does not panic: after about ten seconds the queue is switched off
// with whatever is left in it. A unit without a queue, or with it already off, is left alone.
void dmar_disable_qi(struct intel_iommu *iommu)
{
	if (!ecap_qis(iommu->ecap))
		return;

	unsigned long flags;
	raw_spin_lock_irqsave(&iommu->register_lock, flags);
	if (!(reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_QIES))
		goto end;

	{
		/* Let the queue drain, but not forever. */
		const u64 start = rdtsc();
		const u64 limit = static_cast<u64>(tsc_khz ? tsc_khz : 1000000) * 10000ULL;
		while (reg_read32(iommu, DMAR_IQT_REG) != reg_read32(iommu, DMAR_IQH_REG) &&
		       rdtsc() - start < limit)
			cpu_relax();
	}

	iommu->gcmd &= ~DMA_GCMD_QIE;
	reg_write32(iommu, DMAR_GCMD_REG, iommu->gcmd);
	iommu_wait_op(iommu, [&] { return (reg_read32(iommu, DMAR_GSTS_REG) & DMA_GSTS_QIES) == 0; });
end:
	raw_spin_unlock_irqrestore(&iommu->register_lock, flags);
}

int dmar_enable_qi(struct intel_iommu *iommu)
{
	if (!ecap_qis(iommu->ecap))
		return -ENOENT;
	// Calling again is harmless: an existing queue is kept and not reset.
	if (iommu->qi)
		return 0;

	auto *qi = static_cast<struct q_inval *>(kzalloc(sizeof(struct q_inval), GFP_ATOMIC));
	if (!qi)
		return -ENOMEM;

	struct page *desc_page = alloc_pages_node(iommu->node, GFP_ATOMIC | __GFP_ZERO, 0);
	if (!desc_page) {
		kfree(qi);
		return -ENOMEM;
	}
	qi->desc = static_cast<struct qi_desc *>(page_address(desc_page));

	qi->desc_status = static_cast<int *>(kzalloc(QI_LENGTH * sizeof(int), GFP_ATOMIC));
	if (!qi->desc_status) {
		free_page(reinterpret_cast<unsigned long>(qi->desc));
		kfree(qi);
		return -ENOMEM;
	}
	raw_spin_lock_init(&qi->q_lock);
	// Set before the hardware is started, since __dmar_enable_qi takes the queue from here.
	iommu->qi = qi;

	__dmar_enable_qi(iommu);
	return 0;
}

// Restarts the queue in the memory it already has, from slot 0. Fails when there never was one.
int dmar_reenable_qi(struct intel_iommu *iommu)
{
	if (!ecap_qis(iommu->ecap) || !iommu->qi)
		return -ENOENT;
	dmar_disable_qi(iommu);
	__dmar_enable_qi(iommu);
	return 0;
}

void intel_iommu_init_qi(struct intel_iommu *iommu)
{
	if (!iommu->qi) {
		/* Faults pending from firmware, and a queue it may have left running. */
		dmar_fault(-1, iommu);
		dmar_disable_qi(iommu);
	}

	// Chooses the flush functions the rest of the driver calls. Any failure, be it a missing
	// capability or no memory, falls back to the registers, so the unit works either way.
	if (dmar_enable_qi(iommu)) {
		iommu->flush.flush_context = __iommu_flush_context;
		iommu->flush.flush_iotlb = __iommu_flush_iotlb;
		pr_info("%s: Using Register based invalidation\n", iommu->name);
	} else {
		iommu->flush.flush_context = qi_flush_context;
		iommu->flush.flush_iotlb = qi_flush_iotlb;
		pr_info("%s: Using Queued invalidation\n", iommu->name);
	}
}

/* ---- faults ---- */

irqreturn_t dmar_fault(int irq, void *dev_id)
{
	auto *iommu = static_cast<struct intel_iommu *>(dev_id);
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	// Limits the printing to ten rounds in five seconds. The records are cleared even when nothing
	// is printed, or the hardware would run out of them.
	const bool ratelimited = !__ratelimit(&rs);

	unsigned long flag;
	raw_spin_lock_irqsave(&iommu->register_lock, flag);
	const u32 fault_status = reg_read32(iommu, DMAR_FSTS_REG);
	if (fault_status && !ratelimited)
		pr_err("DRHD: handling fault status reg %x\n", fault_status);

	if (!(fault_status & DMA_FSTS_PPF)) {
		raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
		return IRQ_HANDLED;
	}

	{
		int fault_index = static_cast<int>(dma_fsts_fault_record_index(fault_status));
		const unsigned int reg = cap_fault_reg_offset(iommu->cap);
		while (true) {
			// A record has 16 bytes and its last word holds the valid flag, so record 3 is tested
			// at offset 60 from the first. The first record without the flag ends the loop.
			u32 data = reg_read32(iommu, reg + fault_index * 16 + 12);
			if (!(data & DMA_FRCD_F))
				break;

			u8 fault_reason = 0;
			u16 source_id = 0;
			u64 guest_addr = 0;
			int type = 0;
			if (!ratelimited) {
				fault_reason = dma_frcd_fault_reason(data);
				type = dma_frcd_type(data);
				data = reg_read32(iommu, reg + fault_index * 16 + 8);
				source_id = static_cast<u16>(dma_frcd_source_id(data));
				guest_addr = dma_frcd_page_addr(reg_read64(iommu, reg + fault_index * 16));
			}

			/* Clear the record before printing, outside the lock. */
			reg_write32(iommu, reg + fault_index * 16 + 12, DMA_FRCD_F);
			raw_spin_unlock_irqrestore(&iommu->register_lock, flag);

			if (!ratelimited)
				dmar_fault_do_one(iommu, type, fault_reason, source_id, guest_addr);

			fault_index++;
			// The records form a ring and the scan starts at the index the status register gave,
			// so it may have to go on at 0.
			if (fault_index >= static_cast<int>(cap_num_fault_regs(iommu->cap)))
				fault_index = 0;
			raw_spin_lock_irqsave(&iommu->register_lock, flag);
		}
	}

	// Writing ones clears the overflow and pending bits; done after the records, so that new ones
	// can be reported.
	reg_write32(iommu, DMAR_FSTS_REG, DMA_FSTS_PFO | DMA_FSTS_PPF);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
	return IRQ_HANDLED;
}

int dmar_set_interrupt(struct intel_iommu *iommu)
{
	// The interrupt was set up before.
	if (iommu->irq)
		return 0;

	const int irq = dmar_alloc_hwirq(iommu->seq_id, iommu->node, iommu);
	if (irq <= 0) {
		pr_err("No free IRQ vectors\n");
		return -EINVAL;
	}
	iommu->irq = static_cast<unsigned int>(irq);

	const int ret = request_irq(iommu->irq, dmar_fault, IRQ_REQ_NO_THREAD, iommu->name, iommu);
	if (ret)
		pr_err("Can't request irq\n");
	return ret;
}

int __init enable_drhd_fault_handling(void)
{
	struct dmar_drhd_unit *drhd;
	struct intel_iommu *iommu;

	for_each_iommu (iommu, drhd) {
		const int ret = dmar_set_interrupt(iommu);
		if (ret) {
			pr_err("DRHD %Lx: failed to enable fault, interrupt, ret %d\n",
			       (unsigned long long)drhd->reg_base_addr, ret);
			return -1;
		}
		// Works off faults recorded before there was an interrupt to report them. Writing the
		// status back to itself then clears the bits that are still set.
		dmar_fault(static_cast<int>(iommu->irq), iommu);
		const u32 fault_status = reg_read32(iommu, DMAR_FSTS_REG);
		reg_write32(iommu, DMAR_FSTS_REG, fault_status);
	}
	return 0;
}

void dmar_msi_unmask(struct irq_data *data)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_data_get_irq_handler_data(data));
	const u32 reg = dmar_msi_reg(iommu, static_cast<int>(data->irq));
	unsigned long flag;
	raw_spin_lock_irqsave(&iommu->register_lock, flag);
	reg_write32(iommu, reg, 0);
	// The read-back makes sure that the write has reached the unit before the lock is released.
	reg_read32(iommu, reg);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
}

void dmar_msi_mask(struct irq_data *data)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_data_get_irq_handler_data(data));
	const u32 reg = dmar_msi_reg(iommu, static_cast<int>(data->irq));
	unsigned long flag;
	raw_spin_lock_irqsave(&iommu->register_lock, flag);
	// Sets the mask bit of the same register that unmasking writes as 0.
	reg_write32(iommu, reg, DMA_FECTL_IM);
	reg_read32(iommu, reg);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
}

// Stores the message the unit sends as its interrupt. dmar_msi_read uses the same three offsets in
// the same way.
void dmar_msi_write(int irq, struct msi_msg *msg)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_get_handler_data(static_cast<unsigned int>(irq)));
	const u32 reg = dmar_msi_reg(iommu, irq);
	unsigned long flag;
	raw_spin_lock_irqsave(&iommu->register_lock, flag);
	reg_write32(iommu, reg + 4, msg->data);
	reg_write32(iommu, reg + 8, msg->address_lo);
	reg_write32(iommu, reg + 12, msg->address_hi);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
}

void dmar_msi_read(int irq, struct msi_msg *msg)
{
	auto *iommu = static_cast<struct intel_iommu *>(irq_get_handler_data(static_cast<unsigned int>(irq)));
	const u32 reg = dmar_msi_reg(iommu, irq);
	unsigned long flag;
	raw_spin_lock_irqsave(&iommu->register_lock, flag);
	msg->data = reg_read32(iommu, reg + 4);
	msg->address_lo = reg_read32(iommu, reg + 8);
	msg->address_hi = reg_read32(iommu, reg + 12);
	raw_spin_unlock_irqrestore(&iommu->register_lock, flag);
}

/* Late: units that neither DMA nor interrupt remapping took into use are given back. */
static int __init dmar_free_unused_resources(void)
{
	if (irq_remapping_enabled || intel_iommu_enabled)
		return 0;

	// The notifier was registered only if the scope setup ran and found units. It goes first, so
	// that no device event walks the list while it is being taken down.
	if (dmar_dev_scope_status != 1 && !list_empty(&dmar_drhd_units))
		bus_unregister_notifier(&pci_bus_type, &dmar_pci_bus_nb);

	down_write(&dmar_global_lock);
	struct dmar_drhd_unit *dmaru, *dmaru_n;
	// The safe form of the loop is needed because the entry is freed in the body.
	list_for_each_entry_safe (dmaru, dmaru_n, &dmar_drhd_units, list) {
		list_del(&dmaru->list);
		dmar_free_drhd(dmaru);
	}
	up_write(&dmar_global_lock);
	return 0;
}
late_initcall(dmar_free_unused_resources);



} // extern "C"

extern "C" int pci_swiotlb_detect_4gb(void);
// Has the detection run after pci_swiotlb_detect_4gb, on which it is declared to depend.
IOMMU_INIT(detect_intel_iommu, pci_swiotlb_detect_4gb, nullptr, nullptr);
