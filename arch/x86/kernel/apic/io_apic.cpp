/*
 * IO-APICs: register access, the registry of IO-APICs and their GSI ranges,
 * the interrupt sources the firmware reported, GSI lookup, and saving,
 * masking and clearing of redirection entries.
 *
 * Every register access is an index write followed by a data access, so all
 * of them run under ioapic_lock: two interleaved sequences would read or
 * write the wrong register.
 */
#include <varno/lockdep.h>
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/bitmap.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/bootmem.h>
#include <varno/irq.h>
#include <asm/apic.h>
#include <asm/fixmap.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_vectors.h>
#include <asm/i8259.h>
#include <asm/page.h>
#include "io_apic_internal.h"

constinit struct ioapic ioapics[MAX_IO_APICS];

namespace {

/* "IOAPIC %u" with a three-digit index and the terminator. */
constexpr size_t RES_NAME_SIZE = 11;

constinit struct resource *ioapic_resources;

} // namespace

extern "C" {
constinit DEFINE_RAW_SPINLOCK(ioapic_lock);
constinit DEFINE_MUTEX(ioapic_mutex);

int nr_ioapics;
u32 gsi_top;
unsigned int ioapic_dynirq_base;
int ioapic_initialized;
int skip_ioapic_setup;
int noioapicquirk;
int noioapicreroute = -1;

struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
/* Legacy lines the IO-APIC serves: all but the cascade while the 8259 is there. */
unsigned long io_apic_irqs = ~(1UL << 2);

struct x86_io_apic_ops x86_io_apic_ops = {
	.read = native_io_apic_read,
	.disable = native_disable_io_apic,
};
} // extern "C"

/* ---- register access ---- */

#ifdef __VARNO_HOST_TEST
/* Host tests model the hardware behind the window. */
extern "C" u32 host_ioapic_reg_read(int apic, u32 reg);
extern "C" void host_ioapic_reg_write(int apic, u32 reg, u32 value);
extern "C" void host_ioapic_eoi(int apic, u32 vector);
extern "C" void ioapic_host_reset(void);

/* Forget every IO-APIC and source between cases. */
void ioapic_host_reset(void)
{
	for (auto &ioapic : ioapics)
		kfree(ioapic.saved_registers);
	memset(ioapics, 0, sizeof(ioapics));
	nr_ioapics = 0;
	gsi_top = 0;
	ioapic_initialized = 0;
	skip_ioapic_setup = 0;
	mp_irq_entries = 0;
	memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
	ioapic_resources = nullptr;
}

void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	host_ioapic_reg_write((int)apic, reg, value);
}

void io_apic_sync(unsigned int apic)
{
}

static void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	host_ioapic_eoi((int)apic, vector);
}

extern "C" unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	return host_ioapic_reg_read((int)apic, reg);
}
#else
static volatile u32 *io_apic_reg(unsigned int idx, unsigned int off)
{
	unsigned long base = __fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
			     (ioapics[idx].mp_config.apicaddr & ~PAGE_MASK);
	return (volatile u32 *)(base + off);
}

void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	*io_apic_reg(apic, IO_APIC_INDEX_OFF) = reg;
	*io_apic_reg(apic, IO_APIC_DATA_OFF) = value;
}

void io_apic_sync(unsigned int apic)
{
	(void)*io_apic_reg(apic, IO_APIC_DATA_OFF);
}

static void io_apic_eoi(unsigned int apic, unsigned int vector)
{
	*io_apic_reg(apic, IO_APIC_EOI_OFF) = vector;
}

extern "C" unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	*io_apic_reg(apic, IO_APIC_INDEX_OFF) = reg;
	return *io_apic_reg(apic, IO_APIC_DATA_OFF);
}
#endif

unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_io_apic_ops.read(apic, reg);
}

/* Under ioapic_lock; the register helpers below take it themselves. */
static unsigned int locked_read(unsigned int apic, unsigned int reg)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	return io_apic_read(apic, reg);
}

static void locked_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	io_apic_write(apic, reg, value);
}

union entry_union {
	struct {
		u32 w1, w2;
	};
	struct IO_APIC_route_entry entry;
};

/* ioapic_lock held, as for __ioapic_write_entry. */
extern "C" struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	union entry_union eu;

	lockdep_assert_held(&ioapic_lock);
	eu.w1 = io_apic_read(apic, IO_APIC_REDIR_LO(pin));
	eu.w2 = io_apic_read(apic, IO_APIC_REDIR_HI(pin));
	return eu.entry;
}

extern "C" struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	return __ioapic_read_entry(apic, pin);
}

/* High word first: the mask bit in the low word then acts on a complete entry. */
void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	union entry_union eu = {};

	lockdep_assert_held(&ioapic_lock);
	eu.entry = e;
	io_apic_write(apic, IO_APIC_REDIR_HI(pin), eu.w2);
	io_apic_write(apic, IO_APIC_REDIR_LO(pin), eu.w1);
}

extern "C" void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	__ioapic_write_entry(apic, pin, e);
}

/* Masking goes low word first, so the pin is masked before its destination changes. */
extern "C" void ioapic_mask_entry(int apic, int pin)
{
	RawSpinLockIrqSave guard(ioapic_lock);
	io_apic_write(apic, IO_APIC_REDIR_LO(pin), IO_APIC_ENTRY_MASK);
	io_apic_write(apic, IO_APIC_REDIR_HI(pin), 0);
}

/* Caller holds ioapic_lock. */
extern "C" void __eoi_ioapic_pin(int apic, int pin, int vector)
{
	lockdep_assert_held(&ioapic_lock);
	if (ioapics[apic].mp_config.apicver >= 0x20) {
		io_apic_eoi(apic, vector);
	} else {
		/* Older IO-APICs clear remote IRR when the pin is switched to edge. */
		struct IO_APIC_route_entry entry, entry1;

		entry = entry1 = __ioapic_read_entry(apic, pin);
		entry1.mask = IOAPIC_MASKED;
		entry1.trigger = IOAPIC_EDGE;
		__ioapic_write_entry(apic, pin, entry1);
		__ioapic_write_entry(apic, pin, entry);
	}
}

/* ---- registry ---- */

extern "C" int mpc_ioapic_id(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicid;
}

extern "C" unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicaddr;
}

extern "C" int mpc_ioapic_ver(int ioapic_idx)
{
	return ioapics[ioapic_idx].mp_config.apicver;
}

extern "C" struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
	return &ioapics[ioapic_idx].gsi_config;
}

extern "C" int mp_ioapic_pin_count(int ioapic_idx)
{
	return ioapics[ioapic_idx].nr_registers;
}

extern "C" void mp_save_irq(struct mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq,
		    m->dstapic, m->dstirq);

	for (int i = 0; i < mp_irq_entries; i++) {
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	}

	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < MAX_IO_APICS; idx++) {
		if (ioapics[idx].nr_registers == 0)
			return idx;
	}
	return MAX_IO_APICS;
}

static bool bad_ioapic_register(int idx)
{
	u32 reg_00 = locked_read(idx, IO_APIC_REG_ID);
	u32 reg_01 = locked_read(idx, IO_APIC_REG_VERSION);
	u32 reg_02 = locked_read(idx, IO_APIC_REG_ARB);

	if (reg_00 == 0xFFFFFFFF && reg_01 == 0xFFFFFFFF && reg_02 == 0xFFFFFFFF) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return true;
	}
	return false;
}

/* An ID no other IO-APIC uses: the requested one, the hardware's, or the lowest free. */
static u8 io_apic_unique_id(int idx, u8 id)
{
	DECLARE_BITMAP(used, 256);
	int i;

	bitmap_zero(used, 256);
	for_each_ioapic(i)
		__set_bit(mpc_ioapic_id(i), used);

	if (!test_bit(id, used))
		return id;

	u32 reg_00 = locked_read(idx, IO_APIC_REG_ID);
	u8 new_id = (u8)IO_APIC_ID(reg_00);
	if (!test_bit(new_id, used)) {
		apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Using reg apic_id %d instead of %d\n",
			    idx, new_id, id);
		return new_id;
	}

	/* At most 128 IO-APICs are registered, so one of the 256 IDs is free. */
	new_id = (u8)find_first_zero_bit(used, 256);
	reg_00 = (reg_00 & 0x00ffffffu) | ((u32)new_id << 24);
	locked_write(idx, IO_APIC_REG_ID, reg_00);
	reg_00 = locked_read(idx, IO_APIC_REG_ID);
	BUG_ON(IO_APIC_ID(reg_00) != new_id);
	return new_id;
}

extern "C" int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	bool hotplug = !!ioapic_initialized;
	int idx, ioapic;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}
	}

	idx = find_free_ioapic_entry();
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	struct ioapic *ia = &ioapics[idx];
	ia->mp_config.type = MP_IOAPIC;
	ia->mp_config.flags = MPC_APIC_USABLE;
	ia->mp_config.apicaddr = address;

	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);
	if (bad_ioapic_register(idx)) {
		clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
		memset(ia, 0, sizeof(*ia));
		return -ENODEV;
	}

	ia->mp_config.apicid = io_apic_unique_id(idx, (u8)id);
	u32 reg_01 = locked_read(idx, IO_APIC_REG_VERSION);
	ia->mp_config.apicver = (u8)IO_APIC_VERSION(reg_01);

	int entries = (int)IO_APIC_MAX_REDIR(reg_01) + 1;
	u32 gsi_end = gsi_base + (u32)entries - 1;
	/*
	 * A range reaching past the last GSI would wrap and compare as lying
	 * below its own base, and one ending at the last GSI would wrap
	 * gsi_top (one past it) to 0: refuse both like an overlap.
	 */
	bool conflict = gsi_end < gsi_base || gsi_end == U32_MAX;
	u32 cbase = 0, cend = 0;
	for_each_ioapic(ioapic) {
		struct mp_ioapic_gsi *gsi_cfg = &ioapics[ioapic].gsi_config;

		/* Any shared GSI, including a new range that encloses an old one. */
		if (gsi_base <= gsi_cfg->gsi_end && gsi_end >= gsi_cfg->gsi_base) {
			conflict = true;
			cbase = gsi_cfg->gsi_base;
			cend = gsi_cfg->gsi_end;
			break;
		}
	}
	if (conflict) {
		pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base,
			gsi_end, cbase, cend);
		clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
		memset(ia, 0, sizeof(*ia));
		return -ENOSPC;
	}

	ia->gsi_config.gsi_base = gsi_base;
	ia->gsi_config.gsi_end = gsi_end;
	if (cfg)
		ia->irqdomain_cfg = *cfg;
	ia->irqdomain = nullptr;

	/* During boot the domain and the save area wait for setup_IO_APIC. */
	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
			memset(ia, 0, sizeof(*ia));
			return -ENOMEM;
		}
	}

	if (gsi_end >= gsi_top)
		gsi_top = gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	/* Present from here on. */
	ia->nr_registers = entries;
	if (hotplug)
		alloc_ioapic_saved_registers(idx);

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
		mpc_ioapic_id(idx), mpc_ioapic_ver(idx), mpc_ioapic_addr(idx), gsi_base, gsi_end);
	return 0;
}

extern "C" int mp_ioapic_registered(u32 gsi_base)
{
	int ioapic;

	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base)
			return 1;
	}
	return 0;
}

extern "C" int mp_find_ioapic(u32 gsi)
{
	int i;

	if (nr_ioapics == 0)
		return -1;

	for_each_ioapic(i) {
		struct mp_ioapic_gsi *gsi_cfg = &ioapics[i].gsi_config;

		if (gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}

	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

extern "C" int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0 || ioapic >= MAX_IO_APICS || !ioapics[ioapic].nr_registers))
		return -1;

	struct mp_ioapic_gsi *gsi_cfg = &ioapics[ioapic].gsi_config;
	/* Below the base would give a pin number far beyond the IO-APIC's last one. */
	if (WARN_ON(gsi > gsi_cfg->gsi_end || gsi < gsi_cfg->gsi_base))
		return -1;

	return (int)(gsi - gsi_cfg->gsi_base);
}

/* ---- interrupt sources ---- */

static bool bus_is_pci(int bus)
{
	return !test_bit(bus, mp_bus_not_pci);
}

/* The source of this type wired to (ioapic, pin), or -1. */
int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) ||
		     mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	}
	return -1;
}

int irq_polarity(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return bus_is_pci(mp_irqs[idx].srcbus) ? IOAPIC_POL_LOW : IOAPIC_POL_HIGH;
	case MP_IRQPOL_ACTIVE_HIGH:
		return IOAPIC_POL_HIGH;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return IOAPIC_POL_LOW;
	default:
		return IOAPIC_POL_LOW;
	}
}

int irq_trigger(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return bus_is_pci(mp_irqs[idx].srcbus) ? IOAPIC_LEVEL : IOAPIC_EDGE;
	case MP_IRQTRIG_EDGE:
		return IOAPIC_EDGE;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return IOAPIC_LEVEL;
	default:
		return IOAPIC_LEVEL;
	}
}

extern "C" int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
	int ioapic, pin, idx;

	if (skip_ioapic_setup)
		return -1;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;

	pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;

	idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;

	*trigger = irq_trigger(idx);
	*polarity = irq_polarity(idx);
	return 0;
}

/* ---- GSI and pin mapping ---- */

extern "C" int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
				 struct irq_alloc_info *info)
{
	/* Domains are created by setup_IO_APIC (or at hot-add). */
	if (ioapic < 0 || ioapic >= MAX_IO_APICS || !ioapics[ioapic].irqdomain)
		return -ENOSYS;
	/*
	 * The pin comes from a firmware table: one past the last entry would
	 * name a GSI of the next IO-APIC and, the register index being 8 bits,
	 * program registers that are not its redirection entry at all.
	 */
	if (pin < 0 || pin >= ioapics[ioapic].nr_registers)
		return -EINVAL;
	return ioapic_map_pin(gsi, idx, ioapic, pin, flags, info);
}

extern "C" int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = ioapics[ioapic].gsi_config.gsi_base + (u32)pin;

	/* Debugging check: a source routed to another pin means the tables disagree. */
	if (idx >= 0 && mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");

	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

extern "C" int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info)
{
	int ioapic, pin, idx;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;

	pin = mp_find_ioapic_pin(ioapic, gsi);
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -1;

	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

/* A legacy interrupt the IO-APIC serves (all others are served anyway). */
bool io_apic_serves(int irq)
{
	return irq >= NR_IRQS_LEGACY || (io_apic_irqs & (1UL << irq));
}

extern "C" int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	int irq, i, best_ioapic = -1, best_idx = -1;

	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot,
		    pin);
	if (bus < 0 || bus >= MAX_MP_BUSSES || test_bit(bus, mp_bus_not_pci)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}

	for (i = 0; i < mp_irq_entries; i++) {
		int ioapic_idx;
		bool found = false;

		if (bus != mp_irqs[i].srcbus || mp_irqs[i].irqtype != mp_INT ||
		    slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;

		for_each_ioapic(ioapic_idx) {
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic ||
			    mp_irqs[i].dstapic == MP_APIC_ALL) {
				found = true;
				break;
			}
		}
		if (!found)
			continue;

		/* Skip ISA lines the 8259 keeps. */
		irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
		if (irq > 0 && !io_apic_serves(irq))
			continue;

		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			break;
		}
		/* Firmware that leaves the pin out: the first slot match will do. */
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;

	return pin_2_irq(best_idx, best_ioapic, mp_irqs[best_idx].dstirq, IOAPIC_MAP_ALLOC);
}

extern "C" void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger,
				      int polarity)
{
	memset(info, 0, sizeof(*info));
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic_node = node;
	info->ioapic_trigger = trigger;
	info->ioapic_polarity = polarity;
	info->ioapic_valid = 1;
}

extern "C" int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic;
	bool found = false;

	for_each_ioapic(ioapic) {
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base) {
			found = true;
			break;
		}
	}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}

	int pin;
	if (ioapics[ioapic].irqdomain) {
		for_each_pin(ioapic, pin) {
			if (ioapic_pin_in_use(ioapic, pin)) {
				pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
				return -EBUSY;
			}
		}
	}

	struct ioapic *ia = &ioapics[ioapic];
	ia->nr_registers = 0;
	if (ia->irqdomain)
		ioapic_remove_domain(ioapic);
	kfree(ia->saved_registers);
	if (ia->iomem_res && ia->iomem_res->parent)
		release_resource(ia->iomem_res);
	clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + ioapic));
	memset(ia, 0, sizeof(*ia));
	return 0;
}

/* ---- the local-APIC chip (timer through LINT0 in virtual-wire mode) ---- */

extern "C" void mask_lapic_irq(struct irq_data *data)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

extern "C" void unmask_lapic_irq(struct irq_data *data)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

extern "C" void ack_lapic_irq(struct irq_data *data)
{
	ack_APIC_irq();
}

extern "C" {
struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};
}

extern "C" unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	/* Dynamic numbers never collide with a GSI. */
	return ioapic_initialized ? ioapic_dynirq_base : gsi_top;
}

/* ---- mappings and resources ---- */

extern "C" void __init io_apic_init_mappings(void)
{
	unsigned long ioapic_phys;
	int i, n = 0;

	for_each_ioapic(i)
		n++;
	if (n) {
		size_t sz = (sizeof(struct resource) + RES_NAME_SIZE) * (size_t)nr_ioapics;
		ioapic_resources = (struct resource *)memblock_virt_alloc_nopanic(sz, 8);
	}

	for_each_ioapic(i) {
		if (smp_found_config) {
			ioapic_phys = mpc_ioapic_addr(i);
		} else {
			/* No firmware configuration: a dummy page keeps stray accesses harmless. */
			void *page = memblock_virt_alloc(PAGE_SIZE, PAGE_SIZE);
			ioapic_phys = __pa(page);
		}
		set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %08lx (%08lx)\n",
			    __fix_to_virt(FIX_IO_APIC_BASE_0 + i) + (ioapic_phys & ~PAGE_MASK),
			    ioapic_phys);

		if (ioapic_resources) {
			struct resource *res = &ioapic_resources[i];
			char *name = (char *)&ioapic_resources[nr_ioapics] + (size_t)i * RES_NAME_SIZE;

			snprintf(name, RES_NAME_SIZE, "IOAPIC %u", (unsigned int)i);
			res->name = name;
			res->flags = IORESOURCE_MEM | IORES_F_BUSY;
			res->start = ioapic_phys;
			res->end = ioapic_phys + IO_APIC_SLOT_SIZE - 1;
			ioapics[i].iomem_res = res;
		}
	}
}

/* Called by the PCI start-up once the root bus is scanned. */
extern "C" int __init ioapic_insert_resources(void)
{
	int i;

	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			pr_err("IO APIC resources couldn't be allocated.\n");
		return 0;
	}

	for_each_ioapic(i) {
		if (ioapics[i].iomem_res)
			insert_resource(&iomem_resource, ioapics[i].iomem_res);
	}
	return 0;
}

/* ---- saving, masking, clearing ---- */

extern "C" int alloc_ioapic_saved_registers(int idx)
{
	if (ioapics[idx].saved_registers)
		return 0;

	size_t size = sizeof(struct IO_APIC_route_entry) * (size_t)ioapics[idx].nr_registers;
	ioapics[idx].saved_registers = (struct IO_APIC_route_entry *)kzalloc(size, GFP_KERNEL);
	if (!ioapics[idx].saved_registers) {
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
		return -ENOMEM;
	}
	return 0;
}

extern "C" int save_ioapic_entries(void)
{
	int apic, pin, err = 0;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic, pin)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

extern "C" void mask_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin) {
			struct IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];

			if (entry.mask == IOAPIC_UNMASKED) {
				entry.mask = IOAPIC_MASKED;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

extern "C" int restore_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

extern "C" void ioapic_resume(void)
{
	int ioapic_idx;

	for_each_ioapic_reverse(ioapic_idx) {
		RawSpinLockIrqSave guard(ioapic_lock);
		u32 reg_00 = io_apic_read(ioapic_idx, IO_APIC_REG_ID);
		if (IO_APIC_ID(reg_00) != (u32)mpc_ioapic_id(ioapic_idx)) {
			reg_00 = (reg_00 & 0x00ffffffu) | ((u32)mpc_ioapic_id(ioapic_idx) << 24);
			io_apic_write(ioapic_idx, IO_APIC_REG_ID, reg_00);
		}
	}
	restore_ioapic_entries();
}

#ifndef __VARNO_HOST_TEST
static struct syscore_ops ioapic_syscore_ops = {
	.suspend = save_ioapic_entries,
	.resume = ioapic_resume,
};

static int __init ioapic_init_ops(void)
{
	register_syscore_ops(&ioapic_syscore_ops);
	return 0;
}
device_initcall(ioapic_init_ops);
#endif

extern "C" void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	struct IO_APIC_route_entry entry;

	entry = ioapic_read_entry(apic, pin);
	/* The firmware owns SMI pins. */
	if (entry.delivery_mode == dest_SMI)
		return;

	if (entry.mask == IOAPIC_UNMASKED) {
		entry.mask = IOAPIC_MASKED;
		ioapic_write_entry(apic, pin, entry);
		entry = ioapic_read_entry(apic, pin);
	}

	if (entry.irr) {
		/* An explicit EOI clears remote IRR only in level mode. */
		if (entry.trigger == IOAPIC_EDGE) {
			entry.trigger = IOAPIC_LEVEL;
			ioapic_write_entry(apic, pin, entry);
		}
		RawSpinLockIrqSave guard(ioapic_lock);
		__eoi_ioapic_pin(apic, pin, entry.vector);
	}

	ioapic_mask_entry(apic, pin);
	entry = ioapic_read_entry(apic, pin);
	if (entry.irr)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(apic), pin);
}

extern "C" void clear_IO_APIC(void)
{
	int apic, pin;

	for_each_ioapic(apic)
		for_each_pin(apic, pin)
			clear_IO_APIC_pin(apic, pin);
}

/* ---- options and early set-up ---- */

extern "C" void disable_ioapic_support(void)
{
	noioapicquirk = 1;
	noioapicreroute = -1;
	skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *str)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

/* Crash shutdown: another CPU may have died holding the lock. */
extern "C" void ioapic_zap_locks(void)
{
	raw_spin_lock_init(&ioapic_lock);
}

extern "C" int __init arch_early_ioapic_init(void)
{
	int i;

	/* Without an 8259 there is no cascade to leave out. */
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	for_each_ioapic(i)
		alloc_ioapic_saved_registers(i);
	return 0;
}
