/*
 * Early ACPI table access: the table manager is started on a fixed boot
 * array, and the interrupt-controller and affinity tables are walked entry
 * by entry with per-type handlers while mappings are still boot-time ones.
 */
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constinit struct acpi_table_desc initial_tables[ACPI_MAX_TABLES] __initdata;

constexpr const char *mps_inti_flags_polarity[] = { "dfl", "high", "res", "low" };
constexpr const char *mps_inti_flags_trigger[] = { "dfl", "edge", "res", "level" };

const char *polarity(u16 flags) { return mps_inti_flags_polarity[flags & ACPI_MADT_POLARITY_MASK]; }
const char *trigger(u16 flags) { return mps_inti_flags_trigger[(flags & ACPI_MADT_TRIGGER_MASK) >> 2]; }

/* The instance to use: a second MADT is ignored unless asked for. */
u32 instance_for(const char *id)
{
	return !strncmp(id, ACPI_SIG_MADT, 4) && acpi_apic_instance > 0 ? (u32)acpi_apic_instance : 1;
}

int walk_entries(const char *id, unsigned long table_size, struct acpi_table_header *table_header,
		 struct acpi_subtable_proc *proc, int proc_num, unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !table_size)
		return -EINVAL;
	if (!table_header) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}

	unsigned long table_end = (unsigned long)table_header + table_header->length;
	auto *entry = reinterpret_cast<struct acpi_subtable_header *>((unsigned long)table_header + table_size);
	unsigned int count = 0;
	int errs = 0;

	while ((unsigned long)entry + sizeof(*entry) < table_end) {
		if (max_entries && count >= max_entries) {
			pr_warn("ACPI: [%4.4s:0x%02x] found the maximum %i entries\n", id, proc[0].id,
				count);
			break;
		}
		for (int i = 0; i < proc_num; i++) {
			if (entry->type != proc[i].id)
				continue;
			if (!proc[i].handler) {
				errs++;
				continue;
			}
			if (!errs && proc[i].handler(entry, table_end)) {
				errs++;
				continue;
			}
			proc[i].count++;
			count++;
			break;
		}
		/* A zero length would walk the same entry for ever. */
		if (!entry->length) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, proc[0].id);
			return -EINVAL;
		}
		entry = reinterpret_cast<struct acpi_subtable_header *>((unsigned long)entry + entry->length);
	}

	return errs ? -EINVAL : (int)count;
}

/*
 * Walks the upgrade block: fn(header, index, physical address) per table
 * until it returns true. A table running past the block ends the walk.
 */
template <typename Fn>
void for_each_upgrade_table(Fn fn)
{
	long offset = 0;
	for (int index = 0; offset + (long)sizeof(acpi_table_header) <= all_tables_size; index++) {
		u64 pa = acpi_tables_addr + offset;
		auto *h = static_cast<acpi_table_header *>(acpi_os_map_memory(pa, sizeof(acpi_table_header)));
		if (!h)
			return;
		u32 len = h->length;
		if (offset + (long)len > all_tables_size || len < sizeof(acpi_table_header)) {
			acpi_os_unmap_memory(h, sizeof(acpi_table_header));
			WARN_ON(1);
			return;
		}
		bool stop = fn(h, index, pa);
		offset += len;
		if (stop)
			return;
	}
}

} // namespace

extern "C" {

constinit u64 acpi_tables_addr;
constinit int all_tables_size;
constinit unsigned long acpi_initrd_installed[BITS_TO_LONGS(ACPI_MAX_UPGRADE_TABLES)];

void __init acpi_table_install_upgrades(void)
{
	if (!acpi_tables_addr)
		return;
	for_each_upgrade_table([](acpi_table_header *h, int index, u64 pa) {
		if (!memcmp(h->signature, ACPI_SIG_RSDT, 4) || !memcmp(h->signature, ACPI_SIG_XSDT, 4) ||
		    test_and_set_bit(index, acpi_initrd_installed)) {
			acpi_os_unmap_memory(h, sizeof(*h));
			return false;
		}
		pr_info("ACPI: Table Upgrade: install [%4.4s-%6.6s-%8.8s]\n", h->signature, h->oem_id,
			h->oem_table_id);
		acpi_os_unmap_memory(h, sizeof(*h));
		acpi_install_table(pa, 1);
		return false;
	});
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length)
{
	*address = 0;
	*table_length = 0;
	if (!acpi_tables_addr || all_tables_size < (int)sizeof(acpi_table_header))
		return AE_OK;

	for_each_upgrade_table([&](acpi_table_header *h, int index, u64 pa) {
		bool candidate = !memcmp(h->signature, existing_table->signature, 4) &&
				 !memcmp(h->oem_id, existing_table->oem_id, 6) &&
				 !memcmp(h->oem_table_id, existing_table->oem_table_id, 8);
		if (!candidate || test_and_set_bit(index, acpi_initrd_installed) ||
		    existing_table->oem_revision >= h->oem_revision) {
			acpi_os_unmap_memory(h, sizeof(*h));
			return false;
		}
		*address = pa;
		*table_length = h->length;
		pr_info("ACPI: Table Upgrade: override [%4.4s-%6.6s-%8.8s]\n", h->signature, h->oem_id,
			h->oem_table_id);
		acpi_os_unmap_memory(h, sizeof(*h));
		return true;
	});
	return AE_OK;
}


constinit int acpi_apic_instance __initdata;
constinit bool acpi_verify_table_checksum __initdata;

void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;

	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic *>(header);
		printk(KERN_DEBUG "ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_io_apic *>(header);
		printk(KERN_DEBUG "ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
			 p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_interrupt_override *>(header);
		pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
			p->source_irq, p->global_irq, polarity(p->inti_flags), trigger(p->inti_flags));
		if (p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK))
			pr_info("ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n",
				p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK));
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = reinterpret_cast<struct acpi_madt_nmi_source *>(header);
		pr_info("ACPI: NMI_SRC (%s %s global_irq %d)\n", polarity(p->inti_flags),
			trigger(p->inti_flags), p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_nmi *>(header);
		pr_info("ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
			polarity(p->inti_flags), trigger(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_override *>(header);
		pr_info("ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = reinterpret_cast<struct acpi_madt_io_sapic *>(header);
		printk(KERN_DEBUG "ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
			 (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_sapic *>(header);
		printk(KERN_DEBUG "ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
			 p->processor_id, p->id, p->eid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = reinterpret_cast<struct acpi_madt_interrupt_source *>(header);
		pr_info("ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] global_irq[0x%x]\n",
			polarity(p->inti_flags), trigger(p->inti_flags), p->type, p->id, p->eid,
			p->io_sapic_vector, p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic *>(header);
		printk(KERN_DEBUG "ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id, p->uid,
			 (p->lapic_flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic_nmi *>(header);
		pr_info("ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
			polarity(p->inti_flags), trigger(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_INTERRUPT: {
		auto *p = reinterpret_cast<struct acpi_madt_generic_interrupt *>(header);
		printk(KERN_DEBUG "ACPI: GICC (acpi_id[0x%04x] address[%llx] MPIDR[0x%llx] %s)\n", p->uid,
			 (unsigned long long)p->base_address, (unsigned long long)p->arm_mpidr,
			 (p->flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR: {
		auto *p = reinterpret_cast<struct acpi_madt_generic_distributor *>(header);
		printk(KERN_DEBUG "ACPI: GIC Distributor (gic_id[0x%04x] address[%llx] gsi_base[%d])\n",
			 p->gic_id, (unsigned long long)p->base_address, p->global_irq_base);
		break;
	}
	default:
		pr_warn("ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

int __init acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
			      struct acpi_table_header *table_header, int entry_id,
			      unsigned int max_entries)
{
	struct acpi_subtable_proc proc = { entry_id, handler, 0 };

	return walk_entries(id, table_size, table_header, &proc, 1, max_entries);
}

int __init acpi_table_parse_entries_array(const char *id, unsigned long table_size,
					  struct acpi_subtable_proc *proc, int proc_num,
					  unsigned int max_entries)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id)
		return -EINVAL;

	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;
	acpi_get_table_with_size(id, instance_for(id), &table, &size);
	if (!table) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}
	int count = walk_entries(id, table_size, table, proc, proc_num, max_entries);
	early_acpi_os_unmap_memory(table, size);
	return count;
}

int __init acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
				    acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_subtable_proc proc = { entry_id, handler, 0 };

	return acpi_table_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int __init acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
				 unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
					max_entries);
}

int __init acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler)
		return -EINVAL;

	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;
	acpi_get_table_with_size(id, instance_for(id), &table, &size);
	if (!table)
		return -ENODEV;
	handler(table);
	early_acpi_os_unmap_memory(table, size);
	return 0;
}

acpi_status acpi_os_table_override(struct acpi_table_header *existing_table,
				   struct acpi_table_header **new_table)
{
	if (!existing_table || !new_table)
		return AE_BAD_PARAMETER;
	*new_table = nullptr;
	return AE_OK;
}

/* A second MADT is a firmware bug; by default the first one is used. */
static void __init check_multiple_madt(void)
{
	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;

	acpi_get_table_with_size(ACPI_SIG_MADT, 2, &table, &size);
	if (table) {
		pr_warn("ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
		pr_warn("ACPI: If \"acpi_apic_instance=%d\" works better, notify the maintainers\n",
			acpi_apic_instance ? 0 : 2);
		early_acpi_os_unmap_memory(table, size);
	} else {
		acpi_apic_instance = 0;
	}
}

int __init acpi_table_init(void)
{
	if (acpi_verify_table_checksum) {
		pr_info("ACPI: Early table checksum verification enabled\n");
		acpi_gbl_verify_table_checksum = 1;
	} else {
		pr_info("ACPI: Early table checksum verification disabled\n");
		acpi_gbl_verify_table_checksum = 0;
	}

	if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
		return -EINVAL;

	acpi_table_install_upgrades();

	check_multiple_madt();
	return 0;
}

static int __init acpi_parse_apic_instance(char *str)
{
	if (!str)
		return -EINVAL;
	if (kstrtoint(str, 0, &acpi_apic_instance))
		return -EINVAL;
	pr_notice("ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

static int __init acpi_force_table_verification_setup(char *s)
{
	acpi_verify_table_checksum = true;
	return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

static int __init acpi_force_32bit_fadt_addr(char *s)
{
	pr_info("ACPI: Forcing 32 Bit FADT addresses\n");
	acpi_gbl_use32_bit_fadt_addresses = 1;
	return 0;
}
early_param("acpi_force_32bit_fadt_addr", acpi_force_32bit_fadt_addr);

} // extern "C"
