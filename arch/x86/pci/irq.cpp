/*
 * Legacy PCI interrupt routing: the firmware's "$PIR" table says which
 * link of the chipset's interrupt router each slot's pins are wired to
 * and which ISA interrupts that link may take. The table is found and
 * checked, the router recognised, and a device's pin is given an
 * interrupt when its driver enables it. Under IO-APIC routing the pins
 * are resolved through the MP table instead.
 */
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <asm/page.h>
#include <varno/pci.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/bitops.h>
#include <varno/pm_runtime.h>
#include <varno/export.h>

extern "C" {

// Null until pcibios_irq_init finds a valid table, and null again once the IO-APICs route the
// pins. pcibios_lookup_irq and pirq_get_info take null to mean that there is nothing to steer.
constinit struct irq_routing_table *pirq_table;
constinit struct pci_dev *pirq_router_dev;
// A null get or set means the router was not recognised, so both are tested before they are
// called. Links hardcoded in the table, and guesses, still work without them.
constinit struct irq_router pirq_router = {.name = "default", .vendor = 0, .device = 0, .get = nullptr, .set = nullptr};
// Bit n allows ISA interrupt n. The default leaves 3 to 15 and removes 0, 1 and 2 from each slot's
// own mask; "pci=irqmask=" replaces it.
constinit unsigned int pcibios_irq_mask = 0xfff8;
// This flag and the next are set by the DMI callbacks below and read in pcibios_lookup_irq, so the
// DMI check has to run before the first lookup.
constinit int broken_hp_bios_irq9;
constinit int acer_tm360_irqrouting;

/* Lower is more attractive: the timer, keyboard and cascade are out; serial and parallel lines are costly. */
constinit int pirq_penalty[16] = {
	1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000, 0, 0, 0, 0, 1000, 100000, 100000, 100000,
};

// These are variables, so the routing scheme behind enable and disable can be replaced at run
// time. Both should change together, because disable undoes only the mappings that enable marked
// with irq_managed.
int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev) = pirq_disable_irq;

/* The table at addr when its signature, version, size and checksum hold, else null. */
struct irq_routing_table *pirq_check_routing_table(u8 *addr)
{
	auto *rt = reinterpret_cast<struct irq_routing_table *>(addr);
	// The size covers the header plus 16-byte slot entries, so it has to be a multiple of 16 and
	// no smaller than the header.
	if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION || rt->size % 16 ||
	    rt->size < sizeof(struct irq_routing_table))
		return nullptr;
	// The bytes of a valid table, checksum byte included, add up to 0 modulo 256. The caller must
	// have made sure that rt->size bytes are readable from addr.
	u8 sum = 0;
	for (unsigned int i = 0; i < rt->size; i++)
		sum = static_cast<u8>(sum + addr[i]);
	if (sum)
		return nullptr;
	return rt;
}

/* The first valid table at a 16-byte boundary of [start, end); a table must lie wholly inside. */
struct irq_routing_table *pirq_find_routing_table_in(u8 *start, u8 *end)
{
	for (u8 *addr = start; addr + sizeof(struct irq_routing_table) <= end; addr += 16) {
		auto *rt = reinterpret_cast<struct irq_routing_table *>(addr);
		// The size is compared with the end of the range before the checksum is taken, because the
		// checksum loop trusts it and would otherwise read past the range.
		if (rt->signature != PIRQ_SIGNATURE || addr + rt->size > end)
			continue;
		if (pirq_check_routing_table(addr))
			return rt;
	}
	return nullptr;
}

static struct irq_routing_table *pirq_find_routing_table(void)
{
	// The search covers the 64 KiB of physical memory from 0xf0000 to 0xfffff, reached through the
	// kernel's direct mapping.
	u8 *start = static_cast<u8 *>(__va(0xf0000UL));
	struct irq_routing_table *rt = pirq_find_routing_table_in(start, start + 0x10000);
	if (rt)
		pr_debug("PCI: interrupt routing table found at 0x%lx\n",
			 static_cast<unsigned long>(__pa(rt)));
	return rt;
}

/* Whether the MP table routes PCI interrupts through the IO-APICs. */
bool pirq_ioapic_routing(void)
{
	// All three must hold: the MP table listed interrupt entries, the IO-APIC was not disabled,
	// and some interrupts are handled by it. Lookup, enable, disable and start-up all branch on
	// this answer.
	return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs;
}

/* ---- The routers' registers ---- */

static u8 read_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
	u8 x;
	// Two links share a register byte: nr / 2 picks the byte and the low bit of nr picks the half.
	// With offset 0x48, nr 3 is the high half of register 0x49.
	pci_read_config_byte(router, static_cast<int>(offset + (nr >> 1)), &x);
	return static_cast<u8>((nr & 1) ? (x >> 4) : (x & 0xf));
}

static void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val)
{
	u8 x;
	int reg = static_cast<int>(offset + (nr >> 1));
	pci_read_config_byte(router, reg, &x);
	// The byte is read first so that the neighbouring link's half is written back unchanged. Only
	// the low four bits of val survive: in the high half, the cast to u8 cuts off the rest.
	x = static_cast<u8>((nr & 1) ? ((x & 0x0f) | (val << 4)) : ((x & 0xf0) | (val & 0xf)));
	pci_write_config_byte(router, reg, x);
}

static int pirq_piix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x;
	pci_read_config_byte(router, pirq, &x);
	// Here the link value is itself the register number. A register value of 16 or more names no
	// ISA interrupt, so 0x80 for instance is reported as 0, not routed.
	return x < 16 ? x : 0;
}

static int pirq_piix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	pci_write_config_byte(router, pirq, static_cast<u8>(irq));
	return 1;
}

// This router stores its own codes instead of interrupt numbers. The first table turns a code into
// an interrupt and the second does the reverse: interrupt 9 is written as code 1, and code 1 reads
// back as 9. The two must be changed together.
static const u8 ali_irqmap[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
static const u8 ali_irqcode[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};

static int pirq_ali_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	if (WARN_ON_ONCE(pirq < 1 || pirq > 16))
		return 0;
	return ali_irqmap[read_config_nybble(router, 0x48, static_cast<unsigned int>(pirq - 1))];
}

static int pirq_ali_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	// The interrupt is range-checked as well because it indexes the 16-entry code table in the
	// next step.
	if (WARN_ON_ONCE(pirq < 1 || pirq > 16) || irq < 0 || irq >= 16)
		return 0;
	unsigned int val = ali_irqcode[irq];
	// Code 0 marks an interrupt this router cannot deliver, such as 2, 8 or 13. Returning 0 tells
	// the caller that nothing was programmed.
	if (!val)
		return 0;
	write_config_nybble(router, 0x48, static_cast<unsigned int>(pirq - 1), val);
	return 1;
}

// Maps links 1 to 4 to half-byte positions counted from register 0x43. Link 1 is position 1, the
// high half of 0x43; link 3 is position 2, the low half of 0x44.
static const u8 ite_pirqmap[4] = {1, 0, 2, 3};

static int pirq_ite_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	if (WARN_ON_ONCE(pirq < 1 || pirq > 4))
		return 0;
	return read_config_nybble(router, 0x43, ite_pirqmap[pirq - 1]);
}

static int pirq_ite_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (WARN_ON_ONCE(pirq < 1 || pirq > 4))
		return 0;
	write_config_nybble(router, 0x43, ite_pirqmap[pirq - 1], static_cast<unsigned int>(irq));
	return 1;
}

// Indexed by link minus one, giving positions from register 0x55. Links 4 and 5 share position 1,
// so programming one of them changes the other too.
static const u8 via586_pirqmap[5] = {3, 2, 5, 1, 1};

static int pirq_via586_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	if (WARN_ON_ONCE(pirq < 1 || pirq > 5))
		return 0;
	return read_config_nybble(router, 0x55, via586_pirqmap[pirq - 1]);
}

static int pirq_via586_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (WARN_ON_ONCE(pirq < 1 || pirq > 5))
		return 0;
	write_config_nybble(router, 0x55, via586_pirqmap[pirq - 1], static_cast<unsigned int>(irq));
	return 1;
}

static int pirq_via_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// The link is the half-byte position itself, except that link 4 sits at position 5, the high
	// half of 0x57. Link 2 is the low half of 0x56.
	return read_config_nybble(router, 0x55, pirq == 4 ? 5 : static_cast<unsigned int>(pirq));
}

static int pirq_via_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x55, pirq == 4 ? 5 : static_cast<unsigned int>(pirq), static_cast<unsigned int>(irq));
	return 1;
}

static int pirq_opti_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// The upper four bits of the link value give the position: link 0x32 is position 3, the high
	// half of register 0xb9.
	return read_config_nybble(router, 0xb8, static_cast<unsigned int>(pirq) >> 4);
}

static int pirq_opti_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0xb8, static_cast<unsigned int>(pirq) >> 4, static_cast<unsigned int>(irq));
	return 1;
}

static int sis_reg(int pirq)
{
	// Tables name these links in two ways. The small numbers 1 to 4 stand for registers 0x41 to
	// 0x44, and any other value is taken as the register number itself.
	return (pirq >= 1 && pirq <= 4) ? pirq + 0x40 : pirq;
}

static int pirq_sis_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x;
	pci_read_config_byte(router, sis_reg(pirq), &x);
	// Bit 7 set means the link is switched off, whatever the low bits hold.
	return (x & 0x80) ? 0 : (x & 0x0f);
}

static int pirq_sis_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	u8 x;
	int reg = sis_reg(pirq);
	pci_read_config_byte(router, reg, &x);
	// Bits 4 to 6 are not part of the routing and are kept. An old value of 0x3b with interrupt 10
	// becomes 0x3a; with interrupt 0 it becomes 0xb0, which switches the link off.
	x &= 0x70;
	x = static_cast<u8>(x | (irq ? (irq & 0x0f) : 0x80));
	pci_write_config_byte(router, reg, x);
	return 1;
}

static int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// Flipping the low bit swaps the halves within each byte: link 1 is the high half of register
	// 0x5c and link 2 the low half.
	return read_config_nybble(router, 0x5c, static_cast<unsigned int>(pirq - 1) ^ 1);
}

static int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x5c, static_cast<unsigned int>(pirq - 1) ^ 1, static_cast<unsigned int>(irq));
	return 1;
}

static int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// A link outside 1 to 8 has no register here. It reads as not routed, and the set function
	// below reports failure for it.
	if (WARN_ON_ONCE(pirq < 1) || pirq > 8) {
		pr_info("VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	return read_config_nybble(router, 0x74, static_cast<unsigned int>(pirq - 1));
}

static int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (WARN_ON_ONCE(pirq < 1) || pirq > 8) {
		pr_info("VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	write_config_nybble(router, 0x74, static_cast<unsigned int>(pirq - 1), static_cast<unsigned int>(irq));
	return 1;
}

static int pirq_serverworks_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	// The link number written to port 0xc00 selects what port 0xc01 then shows, so the index write
	// has to come first. The router's configuration space is not used.
	outb(static_cast<u8>(pirq), 0xc00);
	return inb(0xc01) & 0xf;
}

static int pirq_serverworks_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	outb(static_cast<u8>(pirq), 0xc00);
	outb(static_cast<u8>(irq), 0xc01);
	return 1;
}

static int pirq_amd756_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	int irq = 0;
	// Links outside 1 to 4 have no half-byte at 0x56 and read as 0, not routed.
	if (pirq >= 1 && pirq <= 4)
		irq = read_config_nybble(router, 0x56, static_cast<unsigned int>(pirq - 1));
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor, dev->device,
		 pirq, irq);
	return irq;
}

static int pirq_amd756_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor, dev->device,
		 pirq, irq);
	if (pirq >= 1 && pirq <= 4)
		write_config_nybble(router, 0x56, static_cast<unsigned int>(pirq - 1), static_cast<unsigned int>(irq));
	return 1;
}

static int pirq_pico_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	unsigned int nr = static_cast<unsigned int>(pirq - 1);
	// Port 0x24 takes the register index and port 0x26 carries the data. Two links share each
	// register: link 3 gives nr 2, which is the low half of register 0x11.
	outb(static_cast<u8>(0x10 + (nr >> 1)), 0x24);
	u8 x = inb(0x26);
	return (nr & 1) ? (x >> 4) : (x & 0xf);
}

static int pirq_pico_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	unsigned int nr = static_cast<unsigned int>(pirq - 1);
	outb(static_cast<u8>(0x10 + (nr >> 1)), 0x24);
	u8 x = inb(0x26);
	// The other link's half is kept from the value just read. The index chosen above still applies
	// to the write that follows.
	x = static_cast<u8>((nr & 1) ? ((x & 0x0f) | (irq << 4)) : ((x & 0xf0) | (irq & 0xf)));
	outb(x, 0x26);
	return 1;
}

/* ---- Recognising the router ---- */

struct id_range {
	// Both ends are included; a single ID is written as a range with equal ends.
	u16 first, last;
};

static const struct id_range intel_routers[] = {
	{0x122e, 0x122e}, {0x1234, 0x1234}, {0x1c41, 0x1c5f}, {0x1d40, 0x1d41}, {0x1e40, 0x1e5f},
	{0x2310, 0x231f}, {0x2410, 0x2410}, {0x2420, 0x2420}, {0x2440, 0x2440}, {0x244c, 0x244c},
	{0x2450, 0x2450}, {0x2480, 0x2480}, {0x248c, 0x248c}, {0x24c0, 0x24c0}, {0x24d0, 0x24d0},
	{0x25a1, 0x25a1}, {0x2640, 0x2641}, {0x2670, 0x2670}, {0x27b0, 0x27b0}, {0x27b8, 0x27b9},
	{0x27bc, 0x27bd}, {0x2810, 0x2812}, {0x2814, 0x2815}, {0x2910, 0x2910}, {0x2912, 0x2914},
	{0x2917, 0x2917}, {0x2919, 0x2919}, {0x3a14, 0x3a14}, {0x3a16, 0x3a16}, {0x3a18, 0x3a18},
	{0x3a1a, 0x3a1a}, {0x3b00, 0x3b1f}, {0x5031, 0x5031}, {0x7000, 0x7000}, {0x7110, 0x7110},
	{0x7198, 0x7198},
};

// The name is stored as a pointer and not copied, so it must outlive the router; the callers here
// pass string literals.
static void set_router(struct irq_router *r, const char *name, int (*get)(struct pci_dev *, struct pci_dev *, int),
		       int (*set)(struct pci_dev *, struct pci_dev *, int, int))
{
	r->name = name;
	r->get = get;
	r->set = set;
}

static int intel_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	/* This host bridge's chipset routes interrupts in a way none of the PIIX rules describe. */
	struct pci_dev *host = pci_get_device(0x8086, 0x71a0, nullptr);
	// The lookup takes a reference on the device it returns. Only its presence matters, so the
	// reference is dropped at once and the router is left unclaimed.
	if (!host)
		host = pci_get_device(0x8086, 0x71a2, nullptr);
	if (host) {
		pci_dev_put(host);
		return 0;
	}
	for (const struct id_range &id : intel_routers) {
		if (device >= id.first && device <= id.last) {
			set_router(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
			return 1;
		}
	}
	return 0;
}

static int ali_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x1533 && device != 0x1563)
		return 0;
	set_router(r, "ALI", pirq_ali_get, pirq_ali_set);
	return 1;
}

static int ite_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xe886)
		return 0;
	set_router(r, "ITE", pirq_ite_get, pirq_ite_set);
	return 1;
}

static int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	// device may be the compatible ID from the firmware's table while router->device is the ID of
	// the chip itself, so the two can differ here.
	if (device == 0x0586) {
		/* Some southbridges answer with the 586's ID in the table but route like the later ones. */
		if (router->device == 0x0686 || router->device == 0x3177 || router->device == 0x3227)
			set_router(r, "VIA", pirq_via_get, pirq_via_set);
		else
			set_router(r, "VIA", pirq_via586_get, pirq_via586_set);
		return 1;
	}
	switch (device) {
	case 0x0596:
	case 0x0686:
	case 0x8231:
	case 0x3147:
	case 0x3177:
	case 0x3227:
		set_router(r, "VIA", pirq_via_get, pirq_via_set);
		return 1;
	default:
		return 0;
	}
}

static int opti_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xc700)
		return 0;
	set_router(r, "OPTI", pirq_opti_get, pirq_opti_set);
	return 1;
}

static int sis_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0008)
		return 0;
	set_router(r, "SIS", pirq_sis_get, pirq_sis_set);
	return 1;
}

static int cyrix_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0002)
		return 0;
	set_router(r, "NatSemi", pirq_cyrix_get, pirq_cyrix_set);
	return 1;
}

static int vlsi_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0102)
		return 0;
	set_router(r, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set);
	return 1;
}

static int serverworks_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0200 && device != 0x0201)
		return 0;
	set_router(r, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set);
	return 1;
}

static int amd_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	const char *name;
	switch (device) {
	case 0x740b:
		name = "AMD756";
		break;
	case 0x7413:
		name = "AMD766";
		break;
	case 0x7443:
		name = "AMD768";
		break;
	default:
		return 0;
	}
	set_router(r, name, pirq_amd756_get, pirq_amd756_set);
	return 1;
}

static int pico_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device == 0x0002)
		set_router(r, "PicoPower PT86C523", pirq_pico_get, pirq_pico_set);
	else if (device == 0x8002)
		set_router(r, "PicoPower PT86C523 rev. BB+", pirq_pico_get, pirq_pico_set);
	else
		return 0;
	return 1;
}

// The walk stops at the row with vendor 0. A probe returns 1 only after filling in the router, and
// returns 0 with it untouched so that the search can go on.
static const struct irq_router_handler pirq_routers[] = {
	{0x8086, intel_router_probe},
	{0x10b9, ali_router_probe},
	{0x1283, ite_router_probe},
	{0x1106, via_router_probe},
	{0x1045, opti_router_probe},
	{0x1039, sis_router_probe},
	{0x1078, cyrix_router_probe},
	{0x1004, vlsi_router_probe},
	{0x1166, serverworks_router_probe},
	{0x1022, amd_router_probe},
	{0x1066, pico_router_probe},
	{0, nullptr},
};

/* Fills r from the first handler that claims the router: by the table's compatible ID, then by its own. */
bool pirq_find_router(struct irq_router *r, struct pci_dev *router, const struct irq_routing_table *rt)
{
	// The defaults are set first, so a failed search leaves null callbacks rather than those of an
	// earlier router.
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	if (!router)
		return false;
	// These are the chip's own IDs even when a handler later matches through the compatible ID in
	// the table.
	r->vendor = router->vendor;
	r->device = router->device;
	for (const struct irq_router_handler *h = pirq_routers; h->vendor; h++) {
		// Both IDs are tried on each row before moving to the next, so the chip's own ID matching
		// an early row wins over the table's ID matching a later one.
		if (rt->rtr_vendor == h->vendor && h->probe(r, router, rt->rtr_device))
			return true;
		if (router->vendor == h->vendor && h->probe(r, router, router->device))
			return true;
	}
	return false;
}

static void pirq_router_init(void)
{
	struct irq_routing_table *rt = pirq_table;
	// The lookup returns a referenced device. That reference is kept, because the get and set
	// callbacks use pirq_router_dev on every later lookup.
	pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
	// Without a router device the callbacks must be null, since they would otherwise be handed a
	// null router to read.
	if (!pirq_router_dev) {
		pirq_router.name = "default";
		pirq_router.get = nullptr;
		pirq_router.set = nullptr;
		pr_debug("PCI: interrupt router not found at %02x:%02x\n", rt->rtr_bus, rt->rtr_devfn);
		return;
	}
	pirq_find_router(&pirq_router, pirq_router_dev, rt);
	dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", pirq_router.name, pirq_router_dev->vendor,
		 pirq_router_dev->device);
}

/* ---- Looking up and assigning a pin's interrupt ---- */

static struct irq_info *pirq_get_info(struct pci_dev *dev)
{
	struct irq_routing_table *rt = pirq_table;
	/* The firmware's table describes segment 0 only. */
	if (!rt || pci_domain_nr(dev->bus) != 0)
		return nullptr;
	struct irq_info *info = pirq_slots(rt);
	// Only the slot part of devfn is compared, so all functions of a device share one entry, with
	// one link for each of its four pins.
	for (int i = 0, n = pirq_nr_slots(rt); i < n; i++, info++)
		if (info->bus == dev->bus->number && PCI_SLOT(info->devfn) == PCI_SLOT(dev->devfn))
			return info;
	return nullptr;
}

/* Whether irq is one of the ISA interrupts of mask; a number past 15 never is. */
static bool irq_in_mask(unsigned int irq, unsigned int mask)
{
	// The range test comes first because shifting by 32 or more is undefined.
	return irq < 16 && ((1u << irq) & mask);
}

static char pin_letter(u8 pin)
{
	return static_cast<char>('A' + pin - 1);
}

// Returns 1 when the pin has an interrupt, else 0. The sources are tried in order: a link
// hardcoded in the table, what the router already holds, programming the router, and last a guess.
// A zero assign only prevents picking a new interrupt for a device that has none; a valid one set
// by firmware may still be programmed.
int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin) {
		dev_dbg(&dev->dev, "no interrupt pin\n");
		return 0;
	}
	if (pin > 4)
		return 0;
	// Under IO-APIC routing this returns 0, which sends pirq_enable_irq on to the MP table.
	if (pirq_ioapic_routing() || !pirq_table)
		return 0;
	struct irq_info *info = pirq_get_info(dev);
	if (!info) {
		dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", pin_letter(pin));
		return 0;
	}
	int pirq = info->irq[pin - 1].link;
	unsigned int mask = info->irq[pin - 1].bitmap;
	if (!pirq) {
		dev_dbg(&dev->dev, "PCI INT %c not routed\n", pin_letter(pin));
		return 0;
	}
	dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", pin_letter(pin), pirq, mask,
		pirq_table->exclusive_irqs);
	// The table's mask is narrowed by the global one, so an interrupt has to be allowed by both.
	mask &= pcibios_irq_mask;

	struct irq_router *r = &pirq_router;
	// On the flagged machine, link 0x59 is moved from interrupt 9 to 11. The device structure, its
	// interrupt line register and the router are all updated so that they agree.
	if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		if (r->set)
			r->set(pirq_router_dev, dev, pirq, 11);
	}
	// The table's entry is overridden here: the link becomes 0x68 and the mask 0x400 allows only
	// interrupt 10. The device takes whatever the router holds for that link, or 0 when it cannot
	// be read.
	if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
		pirq = 0x68;
		mask = 0x400;
		dev->irq = r->get ? static_cast<unsigned int>(r->get(pirq_router_dev, dev, pirq)) : 0;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(dev->irq));
	}

	/*
	 * Firmware's interrupt-line value past the ISA range (0xff is "unknown")
	 * is no interrupt to keep: it would be steered into the router and
	 * index the penalties out of bounds.
	 */
	int newirq = dev->irq < 16 ? static_cast<int>(dev->irq) : 0;
	// The firmware chose an interrupt the table does not allow, for example 5 with mask 0x0c00. It
	// is kept with a warning unless "pci=usepirqmask" makes the mask binding.
	if (newirq && !irq_in_mask(static_cast<unsigned int>(newirq), mask)) {
		if (pci_probe & PCI_USE_PIRQ_MASK)
			newirq = 0;
		else
			dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n", newirq, mask);
	}
	// newirq is 0 here, and entry 0 has a very high penalty, so an ordinary candidate beats it.
	// The comparison is strict, so the lowest number wins a tie: with mask 0x0e00 and equal
	// penalties, 9 is taken before 10 and 11, provided it can be requested as shared.
	if (!newirq && assign) {
		for (int i = 0; i < 16; i++) {
			if (!(mask & (1u << i)))
				continue;
			if (pirq_penalty[i] < pirq_penalty[newirq] &&
			    can_request_irq(static_cast<unsigned int>(i), IRQ_REQ_SHARED))
				newirq = i;
		}
	}
	dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", pin_letter(pin), newirq);

	int irq = 0;
	const char *msg = nullptr;
	// Link 0xfb, for example, means interrupt 11. The router is neither read nor written.
	if ((pirq & 0xf0) == 0xf0) {
		/* A link wired to one interrupt. */
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
		   (!(pci_probe & PCI_USE_PIRQ_MASK) || irq_in_mask(static_cast<unsigned int>(irq), mask))) {
		msg = "found";
		// PCI interrupts are level-triggered and shared, so the interrupt controller has to be
		// switched from the edge mode of ISA lines.
		elcr_set_level_irq(static_cast<unsigned int>(irq));
	} else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
		// The new interrupt counts only if the router accepted it; otherwise msg stays null and
		// the guess below is tried.
		if (r->set(pirq_router_dev, dev, pirq, newirq)) {
			elcr_set_level_irq(static_cast<unsigned int>(newirq));
			msg = "assigned";
			irq = newirq;
		}
	}
	// irq may still hold a router value rejected for being outside the mask. It is either replaced
	// by the guess or dropped by the return.
	if (!msg) {
		// A mask with a single bit leaves no other choice: mask 0x0400 with newirq 10 is accepted
		// even though the router could not confirm it.
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			dev_dbg(&dev->dev, "can't route interrupt\n");
			return 0;
		}
	}
	dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, pin_letter(pin), irq);

	/* Every function wired to the same link gets the same interrupt. */
	struct pci_dev *dev2 = nullptr;
	// Each call drops the reference on the device passed in and takes one on the next, so the loop
	// must run to its end or release dev2 itself. The walk also meets dev, and this is where dev
	// gets its interrupt.
	while ((dev2 = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev2))) {
		u8 pin2;
		pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin2);
		if (!pin2 || pin2 > 4)
			continue;
		struct irq_info *info2 = pirq_get_info(dev2);
		if (!info2 || info2->irq[pin2 - 1].link != pirq)
			continue;
		/* A line past the ISA range is no interrupt of its own: it takes the link's. */
		if (dev2->irq && dev2->irq < 16 && static_cast<int>(dev2->irq) != irq &&
		    (!(pci_probe & PCI_USE_PIRQ_MASK) || irq_in_mask(dev2->irq, mask)))
			continue;
		dev2->irq = static_cast<unsigned int>(irq);
		// Each user makes the interrupt costlier, so later assignments spread over the less loaded
		// ones.
		pirq_penalty[irq]++;
		if (dev2 != dev)
			dev_info(&dev->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev2));
	}
	return 1;
}

// The first pass counts the interrupts firmware handed out, and the second looks up routes for
// devices left without one. The count must be complete first, because lookups add to the same
// penalties.
void pcibios_fixup_irqs(void)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		// This has to come before the penalty table is touched, since the table has only 16
		// entries.
		if (dev->irq >= 16) {
			dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
			dev->irq = 0;
		}
		/* Already shared with PCI: what it would cost an ISA device no longer counts. */
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		pirq_penalty[dev->irq]++;
	}
	if (pirq_ioapic_routing())
		return;
	dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		// A lookup for one device also fills in others on the same link, so those are skipped when
		// the loop reaches them. With assign 0, nothing new is chosen for a device before its
		// driver asks.
		if (pin && !dev->irq)
			pcibios_lookup_irq(dev, 0);
	}
}

/* ---- Machines with broken tables ---- */

static int fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
	if (!broken_hp_bios_irq9) {
		broken_hp_bios_irq9 = 1;
		pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
	}
	// Returning 0 lets the DMI check go on to the remaining rows.
	return 0;
}

static int fix_acer_tm360_irqrouting(const struct dmi_system_id *d)
{
	if (!acer_tm360_irqrouting) {
		acer_tm360_irqrouting = 1;
		pr_info("%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

// Every string given in a row must match the machine, and the empty row ends the table.
static const struct dmi_system_id pciirq_dmi_table[] = {
	{
		.callback = fix_broken_hp_bios_irq9,
		.ident = "HP Pavilion N5400 Series Laptop",
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
			    DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
			    DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736")},
		.driver_data = nullptr,
	},
	{
		.callback = fix_acer_tm360_irqrouting,
		.ident = "Acer TravelMate 36x Laptop",
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360"), {}, {}},
		.driver_data = nullptr,
	},
	{},
};

// The order matters: machine quirks before any lookup, peer buses scanned before the router is
// searched for, since it may sit on one of them, and penalties set before the fixups use them.
void pcibios_irq_init(void)
{
	if (!raw_pci_ops)
		return;
	dmi_check_system(pciirq_dmi_table);
	pirq_table = pirq_find_routing_table();
	struct irq_routing_table *rt = pirq_table;
	if (rt) {
		/* Peer root buses the table names but no bridge leads to. */
		static unsigned long busmap[BITS_TO_LONGS(256)];
		struct irq_info *info = pirq_slots(rt);
		for (int i = 0, n = pirq_nr_slots(rt); i < n; i++)
			set_bit(info[i].bus, busmap);
		// The bitmap removes duplicates, as many slots name the same bus. Bus 0 is left out, and a
		// bus already found behind a bridge is not scanned again as a root.
		for (unsigned int b = 1; b < 256; b++)
			if (test_bit(b, busmap) && !pci_find_bus(0, static_cast<int>(b)))
				pcibios_scan_root(static_cast<int>(b));
		pcibios_last_bus = -1;

		pirq_router_init();
		// Interrupts outside the table's exclusive set become less attractive. With 0x0c00,
		// interrupt 9 goes from 0 to 100 while 10 and 11 stay at 0 and are preferred.
		if (rt->exclusive_irqs) {
			for (int i = 0; i < 16; i++)
				if (!(rt->exclusive_irqs & (1u << i)))
					pirq_penalty[i] += 100;
		}
		/* The IO-APICs route the pins: the table steers nothing. */
		if (pirq_ioapic_routing())
			pirq_table = nullptr;
	}
	// This runs after the table may have been dropped, so under IO-APIC routing no lookup steers
	// the old router.
	x86_init.pci.fixup_irqs();
	if (pirq_ioapic_routing() && pci_routeirq) {
		pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		struct pci_dev *dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
			pirq_enable_irq(dev);
	}
}

void pcibios_penalize_isa_irq(int irq, int active)
{
	/* FIXME: acpi_penalize_isa_irq(irq, active) unless acpi_noirq, once the interrupt-link code exists. */
	if (!acpi_noirq)
		return;
	// The penalty only lowers the chance of being chosen; it does not forbid the interrupt. A
	// number outside the ISA range is ignored because it has no entry.
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}

// Returns 0 on every path: a pin without an interrupt is reported in the log, and the caller sees
// no error.
int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin || pin > 4 || pcibios_lookup_irq(dev, 1))
		return 0;
	const char *msg = "";
	/* The firmware's tables describe segment 0 only. */
	if (pci_domain_nr(dev->bus) != 0)
		return 0;
	if (pirq_ioapic_routing()) {
		// An earlier enable already mapped this pin, so the mapping is kept until pirq_disable_irq
		// clears it.
		if (dev->irq_managed && dev->irq)
			return 0;
		struct pci_dev *temp_dev = dev;
		// The MP table lookup counts pins from 0 while the configuration register and the swizzle
		// count from 1, hence the adjustments by one below.
		u8 p = static_cast<u8>(pin - 1);
		int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, static_cast<int>(PCI_SLOT(dev->devfn)), p);
		/* Behind a bridge the MP table may only know the bridge's pins. */
		while (irq < 0 && dev->bus->parent) {
			struct pci_dev *bridge = dev->bus->self;
			if (!bridge)
				break;
			// A bridge rotates its children's pins by their slot number: INT A of a device in slot
			// 5 arrives as INT B at the bridge. This needs the device below the bridge, so dev
			// moves up only at the end of the loop.
			p = static_cast<u8>(pci_swizzle_interrupt_pin(dev, static_cast<u8>(p + 1)) - 1);
			irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, static_cast<int>(PCI_SLOT(bridge->devfn)), p);
			if (irq >= 0)
				dev_warn(&dev->dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge),
					 pin_letter(static_cast<u8>(p + 1)), irq);
			dev = bridge;
		}
		// The walk moved dev up to a bridge; the result belongs to the device that asked.
		dev = temp_dev;
		if (irq >= 0) {
			// The mark tells pirq_disable_irq that this number came from an IO-APIC mapping and
			// has to be unmapped.
			dev->irq_managed = true;
			dev->irq = static_cast<unsigned int>(irq);
			dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n",
				 pin_letter(static_cast<u8>(p + 1)), irq);
			return 0;
		}
		msg = "; probably buggy MP table";
	} else {
		// Without IO-APICs, an interrupt number the firmware left in the device is accepted even
		// though the table could not confirm it.
		if (dev->irq)
			return 0;
		msg = "; please try using pci=biosirq";
	}
	/* An IDE controller in legacy mode uses the ISA interrupts 14 and 15. */
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
		return 0;
	dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", pin_letter(pin), msg);
	return 0;
}

/* A device on its way to sleep keeps its interrupt mapping for the way back. */
bool mp_should_keep_irq(struct device *dev)
{
	return dev->power.is_prepared || dev->power.runtime_status == RPM_SUSPENDING;
}
EXPORT_SYMBOL_GPL(mp_should_keep_irq);

void pirq_disable_irq(struct pci_dev *dev)
{
	// Only IO-APIC mappings are undone here; routes set in the legacy router stay in place.
	if (!pirq_ioapic_routing() || mp_should_keep_irq(&dev->dev))
		return;
	// Clearing both fields makes a second disable do nothing and lets the next enable map the pin
	// afresh.
	if (dev->irq_managed && dev->irq) {
		mp_unmap_irq(static_cast<int>(dev->irq));
		dev->irq_managed = false;
		dev->irq = 0;
	}
}

} // extern "C"
