/*
 * The MADT passes of start-up: the early one (local APIC address) and the
 * main one (FADT, processors, IO-APICs, interrupt source overrides, NMI
 * wiring, HPET), which moves interrupt routing from the 8259 to the
 * IO-APICs; and the boot options that steer them.
 */
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/bootmem.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/irqnr.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/acpi.h>
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <varno/acpi_pmtmr.h>
#include <varno/mc146818rtc.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>

namespace {


/* FADT fields this pass reads (offsets from the table start). */
constexpr u32 FADT_SCI_OFFSET = 46;
constexpr u32 FADT_PM_TMR_OFFSET = 76;
constexpr u32 FADT_BOOT_FLAGS_OFFSET = 109;
constexpr u32 FADT_CENTURY_OFFSET = 108;
constexpr u32 FADT_X_PM_TMR_OFFSET = 208;
constexpr u16 BOOT_FLAG_LEGACY_DEVICES = 1u << 0;
constexpr u16 BOOT_FLAG_NO_CMOS_RTC = 1u << 5;
constexpr u8 ADDRESS_SPACE_MEMORY = 0;
constexpr u8 ADDRESS_SPACE_IO = 1;

/* HPET table fields. */
constexpr u32 HPET_ID_OFFSET = 36;
constexpr u32 HPET_ADDR_OFFSET = 40;
constexpr u32 HPET_NUMBER_OFFSET = 52;
constexpr u64 HPET_BOGUS_BASE = 0xfed0000000000000ULL;
/* "HPET %u" with a u8 number and the terminator. */
constexpr size_t HPET_RES_NAME_SIZE = 9;

/* The FADT's SCI interrupt, once the FADT was read. */
constinit bool fadt_found;
constinit u32 fadt_sci_interrupt;

template <typename T> bool table_field(const struct acpi_table_header *t, u32 off, T *out)
{
	if (t->length < off + sizeof(T))
		return false;
	memcpy(out, (const u8 *)t + off, sizeof(T));
	return true;
}

/* A sub-table that runs past the table or is shorter than its type's layout. */
bool bad_madt_entry(const void *entry, unsigned long end, size_t size)
{
	auto *h = static_cast<const struct acpi_subtable_header *>(entry);
	return !entry || (unsigned long)entry + size > end || h->length < size;
}

} // namespace

extern "C" {

constinit int acpi_lapic;
constinit int acpi_ioapic;
constinit enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;
constinit u64 acpi_lapic_addr = 0xFEE00000ULL;
constinit int acpi_skip_timer_override;
constinit int acpi_use_timer_override;
constinit int acpi_fix_pin2_polarity;
constinit u8 acpi_sci_flags;
constinit int acpi_sci_override_gsi;
constinit u32 isa_irq_to_gsi[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
constinit DEFINE_MUTEX(acpi_ioapic_lock);
constinit struct resource *hpet_res;

} // extern "C"

/* ---- FADT ---- */

static int __init acpi_parse_fadt(struct acpi_table_header *table)
{
	u16 boot_flags = 0;
	u16 sci = 0;
	u32 pm_tmr = 0;
	unsigned long port = 0;

	if (table_field(table, FADT_SCI_OFFSET, &sci)) {
		fadt_found = true;
		fadt_sci_interrupt = sci;
	}

	if (table_field(table, FADT_BOOT_FLAGS_OFFSET, &boot_flags)) {
		/* FIXME: PnP BIOS off belongs to the platform tables. */
		if (!(boot_flags & BOOT_FLAG_LEGACY_DEVICES))
			pr_debug("ACPI: no legacy devices present\n");
		if (boot_flags & BOOT_FLAG_NO_CMOS_RTC) {
			pr_debug("ACPI: not registering RTC platform device\n");
			x86_platform.legacy.rtc = 0;
		}
	}

	table_field(table, FADT_PM_TMR_OFFSET, &pm_tmr);
	if (table->revision >= 3) {
		u8 space = 0;
		u64 xaddr = 0;

		if (table_field(table, FADT_X_PM_TMR_OFFSET, &space) &&
		    table_field(table, FADT_X_PM_TMR_OFFSET + 4, &xaddr)) {
			port = xaddr;
			/* A timer block outside system I/O space is not one we can read. */
			if (space != ADDRESS_SPACE_IO)
				port = 0;
		}
		if (!xaddr)
			port = pm_tmr;
	} else {
		port = pm_tmr;
	}
	table_field(table, FADT_CENTURY_OFFSET, &acpi_fadt_century);
	acpi_fadt_revision = table->revision;

	pmtmr_ioport = (u32)port;
	if (port)
		pr_info("ACPI: PM-Timer IO Port: %#lx\n", port);
	return 0;
}

/* ---- MADT ---- */

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;

	if (!table) {
		pr_warn("ACPI: Unable to map MADT\n");
		return -ENODEV;
	}

	auto *madt = reinterpret_cast<struct acpi_table_madt *>(table);
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		pr_debug("ACPI: Local APIC address 0x%08x\n", madt->address);
	}

	/* The identifiers are fixed-width, not terminated. */
	char oem_id[sizeof(madt->header.oem_id) + 1] = {};
	char oem_table_id[sizeof(madt->header.oem_table_id) + 1] = {};
	memcpy(oem_id, madt->header.oem_id, sizeof(madt->header.oem_id));
	memcpy(oem_table_id, madt->header.oem_table_id, sizeof(madt->header.oem_table_id));
	default_acpi_madt_oem_check(oem_id, oem_table_id);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *ovr = reinterpret_cast<struct acpi_madt_local_apic_override *>(header);

	if (bad_madt_entry(ovr, end, sizeof(*ovr)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	acpi_lapic_addr = ovr->address;
	return 0;
}

static int __init acpi_register_lapic(int id, u32 acpiid, u8 enabled)
{
	if (id >= MAX_LOCAL_APIC) {
		pr_info("ACPI: skipped apicid that is too big\n");
		return -EINVAL;
	}

	if (!enabled) {
		++disabled_cpus;
		return -EINVAL;
	}

	unsigned int ver = 0;
	if (boot_cpu_physical_apicid != -1U)
		ver = boot_cpu_apic_version;

	/* FIXME: x86_cpu_to_acpiid[cpu] = acpiid -- the table comes with the ACPI processor driver, its reader. */
	return generic_processor_info(id, (int)ver);
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_apic *>(header);

	if (bad_madt_entry(processor, end, sizeof(*processor)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	/* 0xFF is the "not present" marker some firmware uses. */
	if (processor->id == 0xff)
		return 0;

	acpi_register_lapic(processor->id, processor->processor_id,
			    processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_x2apic *>(header);

	if (bad_madt_entry(processor, end, sizeof(*processor)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	u32 apic_id = processor->local_apic_id;
	u8 enabled = processor->lapic_flags & ACPI_MADT_ENABLED;

	if (apic_id > (u32)0x7fffffff || !apic->apic_id_valid((int)apic_id)) {
		if (enabled)
			pr_warn("ACPI: x2apic entry ignored\n");
		return 0;
	}

	acpi_register_lapic((int)apic_id, processor->uid, enabled);
	return 0;
}

static int __init acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *processor = reinterpret_cast<struct acpi_madt_local_sapic *>(header);

	if (bad_madt_entry(processor, end, sizeof(*processor)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	acpi_register_lapic((processor->id << 8) | processor->eid, processor->processor_id,
			    processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *lapic_nmi = reinterpret_cast<struct acpi_madt_local_apic_nmi *>(header);

	if (bad_madt_entry(lapic_nmi, end, sizeof(*lapic_nmi)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	if (lapic_nmi->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_x2apic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *x2apic_nmi = reinterpret_cast<struct acpi_madt_local_x2apic_nmi *>(header);

	if (bad_madt_entry(x2apic_nmi, end, sizeof(*x2apic_nmi)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	if (x2apic_nmi->lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *ioapic = reinterpret_cast<struct acpi_madt_io_apic *>(header);

	if (bad_madt_entry(ioapic, end, sizeof(*ioapic)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	struct ioapic_domain_cfg cfg = {};
	cfg.type = ioapic->global_irq_base < (u32)nr_legacy_irqs() ? IOAPIC_DOMAIN_LEGACY
								    : IOAPIC_DOMAIN_DYNAMIC;
	cfg.ops = &mp_ioapic_irqdomain_ops;
	mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base, &cfg);
	return 0;
}

static int __init mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		pr_warn("Failed to find ioapic for gsi : %u\n", gsi);
		return ioapic;
	}

	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return pin;

	struct mpc_intsrc mp_irq = {};
	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	mp_irq.irqflag = (u16)((trigger << 2) | polarity);
	mp_irq.srcbus = 0; /* ISA */
	mp_irq.srcbusirq = bus_irq;
	mp_irq.dstapic = (u8)mpc_ioapic_id(ioapic);
	mp_irq.dstirq = (u8)pin;
	mp_save_irq(&mp_irq);
	return 0;
}

extern "C" void __init mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	if (bus_irq >= nr_legacy_irqs()) {
		pr_warn("Invalid bus_irq %u for legacy override\n", bus_irq);
		return;
	}

	/* The timer is edge-triggered whatever the firmware says. */
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;

	if (mp_register_ioapic_irq(bus_irq, polarity, trigger, gsi) < 0)
		return;

	/* The ISA IRQ whose GSI was taken over has none any more. */
	if (gsi < (u32)nr_legacy_irqs() && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = ACPI_INVALID_GSI;
	isa_irq_to_gsi[bus_irq] = gsi;
}

static void __init acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	/* The SCI is level-triggered, active low, unless said otherwise. */
	if (!trigger)
		trigger = 3;
	if (!polarity)
		polarity = 3;

	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;

	if (bus_irq < nr_legacy_irqs())
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	else
		mp_register_ioapic_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);

	/* FIXME: acpi_penalize_sci_irq(bus_irq, trigger, polarity) once the interrupt-link code exists. */
	acpi_sci_override_gsi = (int)gsi;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *intsrc = reinterpret_cast<struct acpi_madt_interrupt_override *>(header);

	if (bad_madt_entry(intsrc, end, sizeof(*intsrc)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);

	u16 flags = intsrc->inti_flags;

	if (fadt_found && intsrc->source_irq == fadt_sci_interrupt) {
		acpi_sci_ioapic_setup(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
				      (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
		return 0;
	}

	if (intsrc->source_irq == 0) {
		if (acpi_skip_timer_override) {
			printk(KERN_DEFAULT "ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (intsrc->global_irq == 2 && acpi_fix_pin2_polarity &&
		    (flags & ACPI_MADT_POLARITY_MASK)) {
			flags &= (u16)~ACPI_MADT_POLARITY_MASK;
			printk(KERN_DEFAULT "ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}

	mp_override_legacy_irq(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
			       (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
	return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
	auto *nmi_src = reinterpret_cast<struct acpi_madt_nmi_source *>(header);

	if (bad_madt_entry(nmi_src, end, sizeof(*nmi_src)))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

/* Identity routes for the ISA IRQs no override took. */
static void __init mp_config_acpi_legacy_irqs(void)
{
	__set_bit(0, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA\n", 0);

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		u32 gsi = isa_irq_to_gsi[i];
		if (gsi == ACPI_INVALID_GSI)
			continue;

		int ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		int pin = mp_find_ioapic_pin(ioapic, gsi);
		if (pin < 0)
			continue;
		u8 dstapic = (u8)mpc_ioapic_id(ioapic);

		int idx;
		for (idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_intsrc *irq = &mp_irqs[idx];

			if (irq->srcbus == 0 && irq->srcbusirq == i)
				break;
			if (irq->dstapic == dstapic && irq->dstirq == pin)
				break;
		}
		if (idx != mp_irq_entries) {
			pr_debug("ACPI: IRQ%d used by override.\n", i);
			continue;
		}

		struct mpc_intsrc mp_irq = {};
		mp_irq.type = MP_INTSRC;
		mp_irq.irqtype = mp_INT;
		mp_irq.irqflag = 0; /* conforming */
		mp_irq.srcbus = 0;
		mp_irq.srcbusirq = (u8)i;
		mp_irq.dstapic = dstapic;
		mp_irq.dstirq = (u8)pin;
		mp_save_irq(&mp_irq);
	}
}

static int __init early_acpi_parse_madt_lapic_addr_ovr(void)
{
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC address override entry\n");
		return count;
	}

	register_lapic_address((unsigned long)acpi_lapic_addr);
	return count;
}

static int __init acpi_parse_madt_lapic_entries(void)
{
	int count, x2count = 0;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_LOCAL_APIC);
	if (!count) {
		struct acpi_subtable_proc madt_proc[2] = {};

		madt_proc[0].id = ACPI_MADT_TYPE_LOCAL_APIC;
		madt_proc[0].handler = acpi_parse_lapic;
		madt_proc[1].id = ACPI_MADT_TYPE_LOCAL_X2APIC;
		madt_proc[1].handler = acpi_parse_x2apic;
		int ret = acpi_table_parse_entries_array(ACPI_SIG_MADT, sizeof(struct acpi_table_madt),
							 madt_proc, 2, MAX_LOCAL_APIC);
		if (ret < 0) {
			pr_err("ACPI: Error parsing LAPIC/X2APIC entries\n");
			return ret;
		}
		count = madt_proc[0].count;
		x2count = madt_proc[1].count;
	}
	if (!count && !x2count) {
		pr_err("ACPI: No LAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0 || x2count < 0) {
		pr_err("ACPI: Error parsing LAPIC entry\n");
		return count < 0 ? count : x2count;
	}

	x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (x2count < 0 || count < 0) {
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
		return count < 0 ? count : x2count;
	}
	return 0;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
	int count;

	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	} else if (count < 0) {
		pr_err("ACPI: Error parsing IOAPIC entry\n");
		return count;
	}

	/* nr_irqs is NR_IRQS until the interrupt core sizes it at run time. */
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, NR_IRQS);
	if (count < 0) {
		pr_err("ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}

	/* The SCI is routed even when no override names it. */
	if (!acpi_sci_override_gsi && fadt_found)
		acpi_sci_ioapic_setup((u8)fadt_sci_interrupt, 0, 0, fadt_sci_interrupt);

	mp_config_acpi_legacy_irqs();

	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, NR_IRQS);
	if (count < 0) {
		pr_err("ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init acpi_set_irq_model_ioapic(void)
{
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
	acpi_ioapic = 1;
}

static void __init acpi_process_madt(void)
{
	int error;

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		error = acpi_parse_madt_lapic_entries();
		if (!error) {
			acpi_lapic = 1;

			mutex_lock(&acpi_ioapic_lock);
			error = acpi_parse_madt_ioapic_entries();
			mutex_unlock(&acpi_ioapic_lock);
			if (!error) {
				acpi_set_irq_model_ioapic();
				smp_found_config = 1;
			}
		}
		if (error == -EINVAL) {
			/* Start-up then falls back to the MP table, when one was found. */
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	} else {
		if (smp_found_config) {
			pr_warn("ACPI: No APIC-table, disabling MPS\n");
			smp_found_config = 0;
		}
	}

	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

/* ---- HPET ---- */

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
	u32 id = 0;
	u8 space = 0;
	u64 base = 0;
	u8 number = 0;

	/* A table too short for its fields describes no timer block. */
	if (!table_field(table, HPET_ID_OFFSET, &id) || !table_field(table, HPET_ADDR_OFFSET, &space) ||
	    !table_field(table, HPET_ADDR_OFFSET + 4, &base) ||
	    !table_field(table, HPET_NUMBER_OFFSET, &number))
		return -EINVAL;

	if (space != ADDRESS_SPACE_MEMORY) {
		pr_warn("ACPI: HPET timers must be located in memory.\n");
		return -1;
	}

	if (!base) {
		pr_warn("ACPI: HPET id: %#x base: %#lx is invalid\n", id, (unsigned long)base);
		return 0;
	}

	if (base == HPET_BOGUS_BASE) {
		if (!hpet_force_user) {
			pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n try hpet=force on the kernel command line to fix it up to 0xfed00000.\n",
				id);
			return 0;
		}
		pr_warn("ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", id);
		base >>= 32;
	}

	pr_info("ACPI: HPET id: %#x base: %#lx\n", id, (unsigned long)base);
	hpet_address = (unsigned long)base;
	hpet_blockid = number;

	/* The name lives right behind the resource. */
	auto *res = (struct resource *)memblock_virt_alloc(sizeof(struct resource) + HPET_RES_NAME_SIZE, 8);
	char *name = (char *)(res + 1);
	snprintf(name, HPET_RES_NAME_SIZE, "HPET %u", number);
	res->name = name;
	res->flags = IORESOURCE_MEM;
	res->start = base;
	res->end = base + 1024 - 1;
	hpet_res = res;
	return 0;
}

extern "C" int __init hpet_insert_resource(void)
{
	if (!hpet_res)
		return 1;
	return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

/* ---- machines whose firmware routes the timer wrongly ---- */

/* These laptops' IRQ0 override sends the timer to a pin nothing drives. */
static int __init dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
	if (!acpi_skip_timer_override) {
		pr_notice("%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
		acpi_skip_timer_override = 1;
	}
	return 0;
}

#define IRQ0_OVERRIDE_QUIRK(id, vendor, product)                                                  \
	{ .callback = dmi_ignore_irq0_timer_override, .ident = id,                                \
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) } }

const struct dmi_system_id acpi_dmi_table_late[] __initconst = {
	IRQ0_OVERRIDE_QUIRK("HP nx6115 laptop", "Hewlett-Packard", "HP Compaq nx6115"),
	IRQ0_OVERRIDE_QUIRK("HP NX6125 laptop", "Hewlett-Packard", "HP Compaq nx6125"),
	IRQ0_OVERRIDE_QUIRK("HP NX6325 laptop", "Hewlett-Packard", "HP Compaq nx6325"),
	IRQ0_OVERRIDE_QUIRK("HP 6715b laptop", "Hewlett-Packard", "HP Compaq 6715b"),
	IRQ0_OVERRIDE_QUIRK("FUJITSU SIEMENS", "FUJITSU SIEMENS", "AMILO PRO V2030"),
	{}
};

/* ---- start-up entry points ---- */

extern "C" int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt) && boot_cpu_has(X86_FEATURE_APIC)) {
		int error = early_acpi_parse_madt_lapic_addr_ovr();
		if (!error) {
			acpi_lapic = 1;
			smp_found_config = 1;
		}
		if (error == -EINVAL) {
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	}

	/*
	 * FIXME: on hardware-reduced platforms x86_init.timers.timer_init and
	 * x86_init.irqs.pre_vector_init become x86_init_noop and legacy_pic
	 * becomes &null_legacy_pic, once the ACPI core reads the FADT's
	 * hardware-reduced flag (acpi_gbl_reduced_hardware).
	 */
	return 0;
}

extern "C" int __init acpi_boot_init(void)
{
	dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled)
		return 1;

	acpi_table_parse("BOOT", acpi_parse_sbf);
	fadt_found = false;
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);

	acpi_process_madt();

	acpi_table_parse("HPET", acpi_parse_hpet);

	/* FIXME: unless acpi_noirq, PCI set-up uses ACPI (pci_acpi_init) once PCI exists. */
	return 0;
}

/* ---- boot options ---- */

/* Only "noacpi" is ours; the rest of "pci=" belongs to the PCI code. */
static int __init parse_pci(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "noacpi")) {
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (1 << 2));
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (3 << 2));
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 1);
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (u8)((acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 3);
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *arg)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *arg)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);
