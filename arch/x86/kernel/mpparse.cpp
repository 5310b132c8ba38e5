/*
 * The MultiProcessor configuration table: machines without (or with
 * disabled) ACPI processor and IO-APIC information describe their
 * processors, buses, IO-APICs and interrupt routes here. Found by scanning
 * low memory for the floating pointer, checked, and fed to the processor and
 * IO-APIC registries; a pointer without a table names one of the standard
 * default configurations, which are synthesised. With "update_mptable" the
 * interrupt routes learned from ACPI are written back into the table for a
 * later consumer.
 *
 * All of it runs on the boot processor before the others exist; the
 * rewrite is a late initcall, still before user space.
 */
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cmdline.h>
#include <varno/hexdump.h>
#include <varno/memblock.h>
#include <varno/early_ioremap.h>
#include <asm/page.h>
#include <asm/io.h>
#include <asm/e820.h>
#include <asm/processor.h>
#include <asm/apic.h>
#include <asm/acpi.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/pci_x86.h>

extern "C" {
/* The floating pointer found by the scan (kernel address), none before. */
struct mpf_intel *mpf_found;
int enable_update_mptable;
int alloc_mptable;
unsigned long mpc_new_length = 4096;
unsigned long mpc_new_phys;
}

/* Physical address of mpf_found: the scan knows it, the rewrite reports it. */
static constinit unsigned long mpf_found_phys;

#define IO_APIC_DEFAULT_PHYS_BASE 0xfec00000U

extern "C" int mpf_checksum(unsigned char *mp, int len)
{
	/* Read memory each time: the rewrite probes whether a store stuck. */
	const volatile unsigned char *p = mp;
	int sum = 0;

	while (len-- > 0)
		sum += *p++;
	return sum & 0xFF;
}

/* physptr as memory holds it now (a store to ROM does not stick). */
static u32 read_physptr(const struct mpf_intel *mpf)
{
	const volatile unsigned char *p = (const volatile unsigned char *)mpf + 4;

	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

extern "C" int default_mpc_apic_id(struct mpc_cpu *m)
{
	return m->apicid;
}

extern "C" void default_mpc_oem_bus_info(struct mpc_bus *m, char *str)
{
	memcpy(str, m->bustype, 6);
	str[6] = 0;
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);
}

extern "C" void default_smp_read_mpc_oem(struct mpc_table *mpc)
{
}

/*
 * FIXME: the per-entry hooks of x86_init.mpparse (mpc_record, mpc_apic_id,
 * smp_read_mpc_oem, mpc_oem_pci_bus, mpc_oem_bus_info) join the platform
 * table when a platform replaces one; until then their defaults are called
 * directly and the members without a default are skipped.
 */

static void __init MP_processor_info(struct mpc_cpu *m)
{
	if (!(m->cpuflag & CPU_ENABLED)) {
		disabled_cpus++;
		return;
	}

	int apicid = default_mpc_apic_id(m);
	const char *bootup = "";
	if (m->cpuflag & CPU_BOOTPROCESSOR) {
		bootup = " (Bootup-CPU)";
		boot_cpu_physical_apicid = m->apicid;
	}
	pr_info("Processor #%d%s\n", m->apicid, bootup);
	generic_processor_info(apicid, m->apicver);
}

static void __init MP_bus_info(struct mpc_bus *m)
{
	char str[7];

	default_mpc_oem_bus_info(m, str);
	set_bit(m->busid, mp_bus_not_pci);
	if (!strncmp(str, BUSTYPE_ISA, sizeof(BUSTYPE_ISA) - 1))
		return;
	if (!strncmp(str, BUSTYPE_PCI, sizeof(BUSTYPE_PCI) - 1)) {
		clear_bit(m->busid, mp_bus_not_pci);
		return;
	}
	pr_warn("Unknown bustype %s - ignoring\n", str);
}

static void __init MP_ioapic_info(struct mpc_ioapic *m)
{
	struct ioapic_domain_cfg cfg = {};
	cfg.type = IOAPIC_DOMAIN_LEGACY;
	cfg.ops = &mp_ioapic_irqdomain_ops;

	if (m->flags & MPC_APIC_USABLE)
		mp_register_ioapic(m->apicid, m->apicaddr, gsi_top, &cfg);
}

extern "C" void __init print_mp_irq_info(struct mpc_intsrc *mp_irq)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    mp_irq->irqtype, mp_irq->irqflag & 3, (mp_irq->irqflag >> 2) & 3, mp_irq->srcbus,
		    mp_irq->srcbusirq, mp_irq->dstapic, mp_irq->dstirq);
}

static void __init MP_lintsrc_info(struct mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq,
		    m->destapic, m->destapiclint);
}

extern "C" int __init smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		pr_err("MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0], mpc->signature[1],
		       mpc->signature[2], mpc->signature[3]);
		return 0;
	}
	/* The header's own fields lie inside the length that is checked below. */
	if (mpc->length < sizeof(*mpc)) {
		pr_err("MPTABLE: bad table length (%u)!\n", mpc->length);
		return 0;
	}
	if (mpf_checksum((unsigned char *)mpc, mpc->length)) {
		pr_err("MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		pr_err("MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return 0;
	}
	if (!mpc->lapic) {
		pr_err("MPTABLE: null local APIC address!\n");
		return 0;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	pr_info("MPTABLE: OEM ID: %s\n", oem);

	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	pr_info("MPTABLE: Product ID: %s\n", str);

	pr_info("MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 1;
}

static void __init smp_dump_mptable(struct mpc_table *mpc, unsigned char *mpt)
{
	pr_err("Your mptable is wrong, contact your HW vendor!\n");
	pr_cont("type %x\n", *mpt);
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
}

static size_t mp_entry_size(u8 type)
{
	switch (type) {
	case MP_PROCESSOR:
		return sizeof(struct mpc_cpu);
	case MP_BUS:
	case MP_IOAPIC:
	case MP_INTSRC:
	case MP_LINTSRC:
		return 8;
	default:
		return 0;
	}
}

/*
 * The entry at offset count of a table of the given length, or null (after
 * the dump) when its type is unknown or it runs past the table's end: a
 * table is used up to its first entry that cannot be read.
 */
static unsigned char *__init next_mp_entry(struct mpc_table *mpc, unsigned long count)
{
	unsigned char *mpt = (unsigned char *)mpc + count;
	size_t size = mp_entry_size(*mpt);

	if (!size || count + size > mpc->length) {
		smp_dump_mptable(mpc, mpt);
		return nullptr;
	}
	return mpt;
}

static int __init smp_read_mpc(struct mpc_table *mpc, unsigned int early)
{
	char str[16];
	char oem[10];

	if (!smp_check_mpc(mpc, oem, str))
		return 0;

	if (!acpi_lapic)
		register_lapic_address(mpc->lapic);
	if (early)
		return 1;

	if (mpc->oemptr)
		default_smp_read_mpc_oem(mpc);

	for (unsigned long count = sizeof(*mpc); count < mpc->length;) {
		unsigned char *mpt = next_mp_entry(mpc, count);
		if (!mpt)
			break;
		switch (*mpt) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info((struct mpc_cpu *)mpt);
			break;
		case MP_BUS:
			MP_bus_info((struct mpc_bus *)mpt);
			break;
		case MP_IOAPIC:
			MP_ioapic_info((struct mpc_ioapic *)mpt);
			break;
		case MP_INTSRC:
			mp_save_irq((struct mpc_intsrc *)mpt);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info((struct mpc_lintsrc *)mpt);
			break;
		}
		count += mp_entry_size(*mpt);
	}

	if (!num_processors) {
		pr_err("MPTABLE: no processors registered!\n");
		return 0;
	}
	return (int)num_processors;
}

/* The 8259 edge/level control registers: a set bit marks a level-triggered IRQ. */
static int __init ELCR_trigger(unsigned int irq)
{
	unsigned int port = 0x4d0 + (irq >> 3);

	return (inb((u16)port) >> (irq & 7)) & 1;
}

static void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_intsrc intsrc = {};
	bool elcr_fallback = false;

	intsrc.type = MP_INTSRC;
	intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	intsrc.srcbus = 0;
	intsrc.dstapic = (u8)mpc_ioapic_id(0);
	intsrc.irqtype = mp_INT;

	/*
	 * Type 5 has no per-IRQ routing: the ELCR tells which ISA IRQs the
	 * PCI devices use. IRQ 0, 1, 2 and 13 are always edge on a real
	 * machine; a level bit on any of them means the registers are junk.
	 */
	if (mpc_default_type == 5) {
		pr_info("ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			pr_err("ELCR contains invalid data... not using ELCR\n");
		} else {
			pr_info("Using ELCR to identify PCI interrupts\n");
			elcr_fallback = true;
		}
	}

	for (unsigned int i = 0; i < 16; i++) {
		if (i == 2)
			continue; /* the cascade */
		if (mpc_default_type == 2 && (i == 0 || i == 13))
			continue; /* IRQ 0 and 13 are not connected */
		if (elcr_fallback)
			intsrc.irqflag = ELCR_trigger(i) ? (MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH) : 0;
		intsrc.srcbusirq = (u8)i;
		intsrc.dstirq = (u8)(i ? i : 2); /* IRQ 0 is on pin 2 */
		mp_save_irq(&intsrc);
	}

	intsrc.irqtype = mp_ExtINT;
	intsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0; /* the 8259A is on pin 0 */
	mp_save_irq(&intsrc);
}

static void __init construct_ioapic_table(int mpc_default_type)
{
	struct mpc_bus bus = {};

	bus.type = MP_BUS;
	bus.busid = 0;
	switch (mpc_default_type) {
	default:
		pr_err("???\nUnknown standard configuration %d\n", mpc_default_type);
		[[fallthrough]];
	case 1:
	case 5:
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	case 2:
	case 6:
	case 3:
		memcpy(bus.bustype, "EISA  ", 6);
		break;
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	struct mpc_ioapic ioapic = {};
	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = IO_APIC_DEFAULT_PHYS_BASE;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	struct mpc_cpu processor = {};
	struct mpc_lintsrc lintsrc = {};
	static const u8 linttypes[2] = { mp_ExtINT, mp_NMI };

	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	processor.type = MP_PROCESSOR;
	processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.cpuflag = CPU_ENABLED;
	processor.cpufeature = ((u32)boot_cpu_data.x86 << 8) | ((u32)boot_cpu_data.x86_model << 4) |
			       boot_cpu_data.x86_mask;
	processor.featureflag = boot_cpu_data.x86_capability[0]; /* CPUID 1 EDX */
	for (u8 i = 0; i < 2; i++) {
		processor.apicid = i;
		MP_processor_info(&processor);
	}

	construct_ioapic_table(mpc_default_type);

	lintsrc.type = MP_LINTSRC;
	lintsrc.irqflag = MP_IRQTRIG_DEFAULT | MP_IRQPOL_DEFAULT;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = MP_APIC_ALL;
	for (u8 i = 0; i < 2; i++) {
		lintsrc.irqtype = linttypes[i];
		lintsrc.destapiclint = i;
		MP_lintsrc_info(&lintsrc);
	}
}

extern "C" unsigned long __init get_mpc_size(unsigned long physptr)
{
	auto *mpc = (struct mpc_table *)early_memremap(physptr, PAGE_SIZE);
	if (!mpc)
		return 0;
	unsigned long size = mpc->length;
	early_memunmap(mpc, PAGE_SIZE);
	apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", physptr, physptr + size);
	return size;
}

static void __init mp_table_errors(void)
{
	smp_found_config = 0;
	pr_err("BIOS bug, MP table errors detected!...\n");
	pr_cont("... disabling SMP support. (tell your hw vendor)\n");
}

static int __init check_physptr(struct mpf_intel *mpf, unsigned int early)
{
	unsigned long size = get_mpc_size(mpf->physptr);
	/* Map at least the header: its length field may lie. */
	unsigned long map_size = size < sizeof(struct mpc_table) ? sizeof(struct mpc_table) : size;
	auto *mpc = (struct mpc_table *)early_memremap(mpf->physptr, map_size);

	if (!mpc || !size) {
		if (mpc)
			early_memunmap(mpc, map_size);
		mp_table_errors();
		return -1;
	}
	if (!smp_read_mpc(mpc, early)) {
		mp_table_errors();
		early_memunmap(mpc, map_size);
		return -1;
	}
	early_memunmap(mpc, map_size);

	if (early)
		return -1;

	/*
	 * A table without interrupt sources leaves the IO-APIC with nothing
	 * to route: assume the default ISA wiring.
	 */
	if (!mp_irq_entries) {
		struct mpc_bus bus = {};

		pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		bus.type = MP_BUS;
		bus.busid = 0;
		memcpy(bus.bustype, "ISA   ", 6);
		MP_bus_info(&bus);
		construct_default_ioirq_mptable(0);
	}
	return 0;
}

extern "C" void __init default_get_smp_config(unsigned int early)
{
	struct mpf_intel *mpf = mpf_found;

	if (!smp_found_config || !mpf)
		return;
	/* ACPI's processor list wins; its IO-APICs too when it has them. */
	if (acpi_lapic && early)
		return;
	if (acpi_lapic && acpi_ioapic)
		return;

	pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->revision);

	if (mpf->feature1) {
		if (early) {
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
			return;
		}
		pr_info("Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		if (check_physptr(mpf, early))
			return;
	} else {
		/* Neither a default configuration nor a table: nothing usable. */
		mp_table_errors();
		return;
	}

	if (!early)
		pr_info("Processors: %d\n", num_processors);
}

extern "C" int __init smp_scan_config(unsigned long base, unsigned long length)
{
	apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base,
		    base + length - 1);

	for (unsigned long off = 0; off + sizeof(struct mpf_intel) <= length; off += 16) {
		unsigned long phys = base + off;
		auto *mpf = (struct mpf_intel *)__va(phys);

		if (memcmp(mpf->signature, "_MP_", 4) || mpf->length != 1 ||
		    mpf_checksum((unsigned char *)mpf, 16) ||
		    (mpf->revision != 1 && mpf->revision != 4))
			continue;

		smp_found_config = 1;
		mpf_found = mpf;
		mpf_found_phys = phys;
		pr_info("found SMP MP-table at [mem %#010llx-%#010llx] mapped at [%p]\n",
			(unsigned long long)phys,
			(unsigned long long)(phys + sizeof(*mpf) - 1), mpf);

		memblock_reserve(phys, sizeof(*mpf));
		if (mpf->physptr)
			memblock_reserve(mpf->physptr, get_mpc_size(mpf->physptr));
		return 1;
	}
	return 0;
}

extern "C" void __init default_find_smp_config(void)
{
	/*
	 * The floating pointer is in the first KiB of memory, the last KiB of
	 * base memory (639 KiB on a 640 KiB machine), the BIOS ROM, or the
	 * first KiB of the extended BIOS data area.
	 */
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xF0000, 0x10000))
		return;

	unsigned long ebda = (unsigned long)*(const u16 *)__va(0x40E) << 4;
	if (ebda)
		smp_scan_config(ebda, 0x400);
}

/* ---- the table rewrite ("update_mptable") ---- */

#define SPARE_SLOT_NUM 20

static struct mpc_intsrc *__initdata m_spare[SPARE_SLOT_NUM];
static bool __initdata irq_used[MAX_IRQ_SOURCES];

/* What the rewrite does with one interrupt-source entry of the table. */
enum class IntsrcMatch { keep, spare, replace };

static IntsrcMatch __init match_intsrc(const struct mpc_intsrc *m, int *index)
{
	const u16 level_low = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW;

	/* Only level, active-low device routes are the firmware's to get wrong. */
	if (m->irqtype != mp_INT || m->irqflag != level_low)
		return IntsrcMatch::keep;

	for (int i = 0; i < mp_irq_entries; i++) {
		if (mp_irqs[i].irqtype != mp_INT || mp_irqs[i].irqflag != level_low ||
		    mp_irqs[i].srcbus != m->srcbus || mp_irqs[i].srcbusirq != m->srcbusirq)
			continue;
		if (irq_used[i])
			return IntsrcMatch::spare; /* already placed */
		irq_used[i] = true;
		*index = i;
		return IntsrcMatch::replace;
	}
	return IntsrcMatch::spare;
}

static void __init update_mpc_checksum(struct mpc_table *mpc)
{
	mpc->checksum = 0;
	mpc->checksum = (u8)(0 - mpf_checksum((unsigned char *)mpc, mpc->length));
}

static void __init replace_intsrc_all(struct mpc_table *mpc, unsigned long new_phys,
				      unsigned long new_length)
{
	unsigned long count = sizeof(*mpc);
	int nr_m_spare = 0;

	memset(irq_used, 0, sizeof(irq_used));
	pr_info("mpc_length %x\n", mpc->length);
	while (count < mpc->length) {
		unsigned char *mpt = next_mp_entry(mpc, count);
		if (!mpt)
			goto out;
		if (*mpt == MP_INTSRC) {
			auto *m = (struct mpc_intsrc *)mpt;
			int i = -1;

			apic_printk(APIC_VERBOSE, "OLD ");
			print_mp_irq_info(m);
			switch (match_intsrc(m, &i)) {
			case IntsrcMatch::replace:
				memcpy(m, &mp_irqs[i], sizeof(*m));
				apic_printk(APIC_VERBOSE, "NEW ");
				print_mp_irq_info(&mp_irqs[i]);
				break;
			case IntsrcMatch::spare:
				if (nr_m_spare < SPARE_SLOT_NUM)
					m_spare[nr_m_spare++] = m;
				break;
			case IntsrcMatch::keep:
				break;
			}
		}
		count += mp_entry_size(*mpt);
	}

	for (int i = 0; i < mp_irq_entries; i++) {
		if (irq_used[i] || mp_irqs[i].irqtype != mp_INT ||
		    mp_irqs[i].irqflag != (MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW))
			continue;

		if (nr_m_spare > 0) {
			apic_printk(APIC_VERBOSE, "*NEW* found\n");
			nr_m_spare--;
			memcpy(m_spare[nr_m_spare], &mp_irqs[i], sizeof(mp_irqs[i]));
			m_spare[nr_m_spare] = nullptr;
		} else {
			/* Appending needs a reserved copy with room for the grown table. */
			unsigned long grown = count + sizeof(struct mpc_intsrc);
			if (WARN(!new_phys || grown > new_length || grown > 0xFFFF,
				 "update_mptable: No spare slots (length: %x)\n", (unsigned int)grown))
				goto out;
			memcpy((unsigned char *)mpc + count, &mp_irqs[i], sizeof(mp_irqs[i]));
			count = grown;
			mpc->length = (u16)count;
			/* A consumer walking by entry count sees the new entry too. */
			mpc->oemcount++;
		}
		irq_used[i] = true;
		print_mp_irq_info(&mp_irqs[i]);
	}
out:
	update_mpc_checksum(mpc);
}

extern "C" int __init update_mp_table(void)
{
	char str[16];
	char oem[10];
	struct mpf_intel *mpf = mpf_found;

	if (!enable_update_mptable || !mpf || mpf->feature1 || !mpf->physptr)
		return 0;

	auto *mpc = (struct mpc_table *)__va(mpf->physptr);
	if (!smp_check_mpc(mpc, oem, str))
		return 0;

	pr_info("mpf: %llx\n", (unsigned long long)mpf_found_phys);
	pr_info("physptr: %x\n", mpf->physptr);

	if (mpc_new_phys && mpc->length > mpc_new_length) {
		mpc_new_phys = 0;
		pr_info("mpc_new_length is %ld, please use alloc_mptable=8k\n", mpc_new_length);
	}
	/* The pointer's 32-bit physptr cannot name a copy above 4 GiB. */
	if (mpc_new_phys && mpc_new_phys + mpc_new_length > 0x100000000UL) {
		pr_info("mpc_new_phys %#lx is above 4G, not used\n", mpc_new_phys);
		mpc_new_phys = 0;
	}

	if (!mpc_new_phys) {
		/* Firmware ROM ignores writes: the sum then does not change. */
		mpc->checksum = 0;
		int old = mpf_checksum((unsigned char *)mpc, mpc->length);
		mpc->checksum = 0xff;
		int now = mpf_checksum((unsigned char *)mpc, mpc->length);
		if (old == now) {
			pr_info("mpc is readonly, please try alloc_mptable instead\n");
			return 0;
		}
		pr_info("use in-position replacing\n");
	} else {
		mpf->physptr = (u32)mpc_new_phys;
		auto *mpc_new = (struct mpc_table *)__va(mpc_new_phys);
		memcpy(mpc_new, mpc, mpc->length);
		mpc = mpc_new;
		/* A pointer in ROM keeps its old physptr: move the pointer too. */
		if (read_physptr(mpf) != mpc_new_phys) {
			const unsigned long mpf_new_phys = 0x400 - 16;

			pr_info("mpf new: %x\n", (unsigned int)mpf_new_phys);
			auto *mpf_new = (struct mpf_intel *)__va(mpf_new_phys);
			memcpy(mpf_new, mpf, 16);
			mpf = mpf_new;
			mpf->physptr = (u32)mpc_new_phys;
		}
		mpf->checksum = 0;
		mpf->checksum = (u8)(0 - mpf_checksum((unsigned char *)mpf, 16));
		pr_info("physptr new: %x\n", mpf->physptr);
	}

	replace_intsrc_all(mpc, mpc_new_phys, mpc_new_length);
	return 0;
}
late_initcall(update_mp_table);

static int __init update_mptable_setup(char *str)
{
	enable_update_mptable = 1;
	/* The rewritten table only helps when every device's routing is set up from ACPI. */
	pci_routeirq = 1;
	return 0;
}
early_param("update_mptable", update_mptable_setup);

static int __init parse_alloc_mptable_opt(char *p)
{
	enable_update_mptable = 1;
	/* The rewritten table only helps when every device's routing is set up from ACPI. */
	pci_routeirq = 1;
	alloc_mptable = 1;
	if (!p || !*p)
		return 0;
	mpc_new_length = (unsigned long)memparse(p, &p);
	return 0;
}
early_param("alloc_mptable", parse_alloc_mptable_opt);

extern "C" void __init early_reserve_e820_mpc_new(void)
{
	if (enable_update_mptable && alloc_mptable && mpc_new_length)
		mpc_new_phys = (unsigned long)early_reserve_e820(mpc_new_length, 4);
}
