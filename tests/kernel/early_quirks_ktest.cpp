/*
 * The early chipset quirks over a made-up configuration space: which
 * functions the bus walk visits (bridges, multi-function devices, a
 * secondary bus that is not above its bridge), each quirk's effect on the
 * settings it owns, the graphics stolen-memory reservation in the memory
 * map, the AirPort reset sequence; and the real machine, which matches
 * no row.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/pci.h>
#include <varno/string.h>
#include <asm/acpi.h>
#include <asm/e820.h>
#include <asm/early-quirks.h>
#include <asm/gart.h>
#include <asm/hpet.h>
#include <asm/iommu.h>
#include <asm/irq_remapping.h>
#include <asm/pci_x86.h>
#include <asm/setup.h>
#include "ktest_log.h"

namespace {

constexpr u64 MB = 1ULL << 20;
constexpr u64 KB = 1ULL << 10;

struct Fn {
	u8 bus, slot, func;
	u8 cfg[256];
	int class_reads;
	int writes;
	void set8(int off, u8 v) { cfg[off] = v; }
	void set16(int off, u16 v)
	{
		cfg[off] = static_cast<u8>(v);
		cfg[off + 1] = static_cast<u8>(v >> 8);
	}
	void set32(int off, u32 v)
	{
		set16(off, static_cast<u16>(v));
		set16(off + 2, static_cast<u16>(v >> 16));
	}
	u16 get16(int off) const { return static_cast<u16>(cfg[off] | cfg[off + 1] << 8); }
	u32 get32(int off) const { return get16(off) | static_cast<u32>(get16(off + 2)) << 16; }
};

/* What a register window access did, in order. */
struct MmioOp {
	bool write;
	unsigned long off;
	u32 val;
};

struct Machine {
	Fn fns[12];
	int n;
	u8 pm_regs[256];
	int pm_reads;
	bool hpet_table;
	int hpet_lookups;
	/* The AirPort's window. */
	bool iomap_fails;
	u64 mapped_phys;
	unsigned long mapped_size;
	int maps, unmaps;
	int reset_busy_reads; /* reads of the reset status that still say busy */
	/* A card whose power state does not change when written. */
	bool pm_stuck;
	MmioOp ops[48];
	int nops;
	u8 window[16];

	Fn &add(u8 bus, u8 slot, u8 func, u16 vendor, u16 device, u16 class_, u8 hdr = 0)
	{
		Fn &f = fns[n++];
		f = {};
		f.bus = bus;
		f.slot = slot;
		f.func = func;
		f.set16(0x00, vendor);
		f.set16(0x02, device);
		f.set16(0x0a, class_);
		f.set8(0x0e, hdr);
		return f;
	}
	Fn *find(u8 bus, u8 slot, u8 func)
	{
		for (int i = 0; i < n; i++)
			if (fns[i].bus == bus && fns[i].slot == slot && fns[i].func == func)
				return &fns[i];
		return nullptr;
	}
};

Machine *m;

u32 fake_read32(u8 bus, u8 slot, u8 func, u8 off)
{
	Fn *f = m->find(bus, slot, func);
	return f ? f->get32(off & ~3) : 0xffffffffu;
}
u16 fake_read16(u8 bus, u8 slot, u8 func, u8 off)
{
	Fn *f = m->find(bus, slot, func);
	if (!f)
		return 0xffff;
	if (off == 0x0a)
		f->class_reads++;
	return f->get16(off & ~1);
}
u8 fake_read8(u8 bus, u8 slot, u8 func, u8 off)
{
	Fn *f = m->find(bus, slot, func);
	return f ? f->cfg[off] : 0xff;
}
void fake_write32(u8 bus, u8 slot, u8 func, u8 off, u32 val)
{
	if (Fn *f = m->find(bus, slot, func)) {
		f->set32(off & ~3, val);
		f->writes++;
	}
}
void fake_write16(u8 bus, u8 slot, u8 func, u8 off, u16 val)
{
	Fn *f = m->find(bus, slot, func);
	if (!f)
		return;
	f->writes++;
	if (off == 0x44 && m->pm_stuck)
		return;
	f->set16(off & ~1, val);
}
void fake_write8(u8 bus, u8 slot, u8 func, u8 off, u8 val)
{
	if (Fn *f = m->find(bus, slot, func)) {
		f->set8(off, val);
		f->writes++;
	}
}
u8 fake_pm_read(u8 index)
{
	m->pm_reads++;
	return m->pm_regs[index];
}
bool fake_hpet()
{
	m->hpet_lookups++;
	return m->hpet_table;
}
void *fake_iomap(u64 phys, unsigned long size)
{
	m->maps++;
	m->mapped_phys = phys;
	m->mapped_size = size;
	return m->iomap_fails ? nullptr : m->window;
}
void fake_iounmap(void *addr, unsigned long size)
{
	if (addr == m->window && size == m->mapped_size)
		m->unmaps++;
}
u32 fake_mmio_read(const void *addr)
{
	unsigned long off = static_cast<unsigned long>(static_cast<const u8 *>(addr) - m->window);
	u32 val = 0;
	if (off == 0x1804 && m->reset_busy_reads > 0) {
		m->reset_busy_reads--;
		val = 1;
	}
	if (m->nops < 48)
		m->ops[m->nops++] = {false, off, val};
	return val;
}
void fake_mmio_write(u32 val, void *addr)
{
	unsigned long off = static_cast<unsigned long>(static_cast<u8 *>(addr) - m->window);
	if (m->nops < 48)
		m->ops[m->nops++] = {true, off, val};
}

constinit const struct early_quirk_ops fake_ops = {
	.read32 = fake_read32,
	.read16 = fake_read16,
	.read8 = fake_read8,
	.write32 = fake_write32,
	.write16 = fake_write16,
	.write8 = fake_write8,
	.pm_index_read = fake_pm_read,
	.hpet_table_present = fake_hpet,
	.iomap = fake_iomap,
	.iounmap = fake_iounmap,
	.mmio_read32 = fake_mmio_read,
	.mmio_write32 = fake_mmio_write,
};

constexpr int NROWS = 11;
struct e820map test_e820;

/*
 * The settings the quirks change, the quirk table's marks and the memory
 * map, saved for one made-up machine and put back afterwards. The map the
 * quirks see is a small one of the suite's own: 1 GiB of RAM.
 */
struct Env {
	Machine mach = {};
	int skip, use, pin2, aper_disabled, aper_allowed, force, remap_broken;
	bool hpet_disable;
	u32 flags[NROWS];
	struct e820map *real_e820;
	u32 base_nr;
	u64 seq;

	Env()
	{
		skip = acpi_skip_timer_override;
		use = acpi_use_timer_override;
		pin2 = acpi_fix_pin2_polarity;
		aper_disabled = gart_iommu_aperture_disabled;
		aper_allowed = gart_iommu_aperture_allowed;
		force = force_iommu;
		remap_broken = irq_remap_broken;
		hpet_disable = boot_hpet_disable;
		acpi_skip_timer_override = acpi_use_timer_override = acpi_fix_pin2_polarity = 0;
		gart_iommu_aperture_disabled = gart_iommu_aperture_allowed = force_iommu = 0;
		irq_remap_broken = 0;
		for (int i = 0; i < NROWS; i++) {
			flags[i] = early_qrk[i].flags;
			early_qrk[i].flags &= ~QFLAG_APPLIED;
		}
		memset(&test_e820, 0, sizeof(test_e820));
		test_e820.map[0] = {0, 0x9fc00, E820_RAM};
		test_e820.map[1] = {0xf0000, 0x10000, E820_RESERVED};
		test_e820.map[2] = {0x100000, 0x3ff00000, E820_RAM};
		test_e820.nr_map = base_nr = 3;
		real_e820 = e820;
		e820 = &test_e820;
		m = &mach;
		early_quirk_ops = &fake_ops;
		seq = ktest_log::seq_now();
	}
	~Env()
	{
		early_quirk_ops = &early_quirk_hw_ops;
		m = nullptr;
		e820 = real_e820;
		for (int i = 0; i < NROWS; i++)
			early_qrk[i].flags = flags[i];
		dmi_made_up_restore();
		acpi_skip_timer_override = skip;
		acpi_use_timer_override = use;
		acpi_fix_pin2_polarity = pin2;
		gart_iommu_aperture_disabled = aper_disabled;
		gart_iommu_aperture_allowed = aper_allowed;
		force_iommu = force;
		irq_remap_broken = remap_broken;
		boot_hpet_disable = hpet_disable;
	}
	/* A host bridge at 0:0.0 that no row matches, as every machine has. */
	void host_bridge() { mach.add(0, 0, 0, 0x8086, 0x1237, 0x0600); }
	void scan() { early_pci_scan_bus(0); }
	int logged(const char *want)
	{
		static char text[8192], dict[64];
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		int count = 0;
		for (const char *p = text; (p = strstr(p, want)); p += strlen(want))
			count++;
		return count;
	}
	/* The entry of the suite's map that covers exactly [base, base + size). */
	const struct e820entry *entry(u64 base, u64 size)
	{
		for (u32 i = 0; i < test_e820.nr_map; i++)
			if (test_e820.map[i].addr == base && test_e820.map[i].size == size)
				return &test_e820.map[i];
		return nullptr;
	}
};

/*
 * The walk: the functions of a multi-function device up to the first
 * absent one, only function 0 of a single one, the bus behind each bridge
 * once, and no second walk of a bus a bridge names at or below its own
 * number.
 */
void scan_walks_each_bus_once(struct ktest *t)
{
	Env env;
	Machine &mc = env.mach;
	env.host_bridge();
	mc.add(0, 1, 0, 0x8086, 0x7000, 0x0601, 0x80); /* multi-function */
	mc.add(0, 1, 1, 0x8086, 0x7010, 0x0101);
	mc.add(0, 1, 3, 0x8086, 0x7113, 0x0680);	/* after a hole at .2: not read */
	mc.add(0, 2, 0, 0x1234, 0x1111, 0x0300);	/* single function */
	mc.add(0, 2, 1, 0x1234, 0x1111, 0x0300);	/* must not be read */
	mc.add(0, 3, 0, 0x8086, 0x244e, 0x0604, 0x01).set8(0x19, 1);
	/* Bus 1: a multi-function bridge naming its own bus, one naming bus 0, one going on to bus 2. */
	mc.add(1, 0, 0, 0x8086, 0x244e, 0x0604, 0x81).set8(0x19, 1);
	mc.add(1, 0, 1, 0x8086, 0x244e, 0x0604, 0x01).set8(0x19, 0);
	mc.add(1, 4, 0, 0x8086, 0x244e, 0x0604, 0x01).set8(0x19, 2);
	mc.add(2, 0, 0, 0x8086, 0x100e, 0x0200);
	env.scan();

	struct {
		u8 bus, slot, func;
		int reads;
	} const want[] = {
		{0, 0, 0, 1}, {0, 1, 0, 1}, {0, 1, 1, 1}, {0, 1, 3, 0}, {0, 2, 0, 1}, {0, 2, 1, 0},
		{0, 3, 0, 1}, {1, 0, 0, 1}, {1, 0, 1, 1}, {1, 4, 0, 1}, {2, 0, 0, 1},
	};
	for (const auto &w : want) {
		char name[16];
		snprintf(name, sizeof(name), "%02x:%02x.%d", w.bus, w.slot, w.func);
		KTEST_CASE_EQ(t, name, mc.find(w.bus, w.slot, w.func)->class_reads, w.reads);
	}
}

/* Two NVIDIA bridges: the timer-override check runs once, for the first. */
void nvidia_bridges(struct ktest *t)
{
	struct Case {
		const char *name;
		bool hpet_table;
		bool use_override;
		u8 first_bus; /* the bus of the first NVIDIA bridge */
		int lookups;
		int skip;
	} const cases[] = {
		{"no HPET table", false, false, 0, 1, 1},
		{"HPET table", true, false, 0, 1, 0},
		{"override forced", false, true, 0, 0, 0},
		{"first bridge on bus 1", false, false, 1, 0, 0},
	};
	for (const Case &c : cases) {
		Env env;
		Machine &mc = env.mach;
		env.host_bridge();
		mc.hpet_table = c.hpet_table;
		acpi_use_timer_override = c.use_override;
		if (c.first_bus) {
			mc.add(0, 1, 0, 0x8086, 0x244e, 0x0604, 0x01).set8(0x19, 1);
			mc.add(1, 0, 0, 0x10de, 0x005e, 0x0604, 0x01).set8(0x19, 0);
		}
		mc.add(0, 9, 0, 0x10de, 0x005d, 0x0604, 0x01).set8(0x19, 0);
		mc.add(0, 10, 0, 0x10de, 0x005e, 0x0604, 0x01).set8(0x19, 0);
		env.scan();
		KTEST_CASE_EQ(t, c.name, mc.hpet_lookups, c.lookups);
		KTEST_CASE_EQ(t, c.name, acpi_skip_timer_override, c.skip);
		KTEST_CASE_EQ(t, c.name, env.logged("Nvidia board detected. Ignoring ACPI timer override."), c.skip);
		KTEST_CASE_EQ(t, c.name, env.logged("If you got timer trouble try acpi_use_timer_override"), c.skip);
		KTEST_CASE_EQ(t, c.name, early_qrk[0].flags, QFLAG_DONE);
	}
}

/* A VIA bridge turns the GART aperture off when the IOMMU would be used, unless allowed. */
void via_bridge(struct ktest *t)
{
	if (max_pfn > 0x100000)
		KTEST_SKIP(t, "memory above 4 GiB: the aperture goes off whatever the options");
	struct Case {
		const char *name;
		int force, allowed, disabled;
	} const cases[] = {
		{"iommu forced", 1, 0, 1},
		{"iommu forced, aperture allowed", 1, 1, 0},
		{"low memory, not forced", 0, 0, 0},
	};
	for (const Case &c : cases) {
		Env env;
		env.host_bridge();
		force_iommu = c.force;
		gart_iommu_aperture_allowed = c.allowed;
		env.mach.add(0, 1, 0, 0x1106, 0x8235, 0x0604, 0x01).set8(0x19, 0);
		env.mach.add(0, 2, 0, 0x1106, 0x8235, 0x0604, 0x01).set8(0x19, 0);
		env.scan();
		KTEST_CASE_EQ(t, c.name, gart_iommu_aperture_disabled, c.disabled);
		KTEST_CASE_EQ(t, c.name, env.logged("Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed"),
			      c.disabled);
	}
}

/* The HyperTransport broadcast bit: set only when extended ids are on and it is off. */
void hypertransport_broadcast(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 htcfg, after;
		int detected, enabled;
	} const cases[] = {
		{"extended ids, no broadcast", 1u << 18, 1u << 18 | 1u << 17, 1, 1},
		{"extended ids and broadcast", 1u << 18 | 1u << 17, 1u << 18 | 1u << 17, 1, 0},
		{"no extended ids", 0x5, 0x5, 0, 0},
	};
	for (const Case &c : cases) {
		Env env;
		Fn &f = env.mach.add(0, 0x18, 0, 0x1022, 0x1100, 0x0600);
		f.set32(0x68, c.htcfg);
		env.scan();
		KTEST_CASE_EQ(t, c.name, f.get32(0x68), c.after);
		KTEST_CASE_EQ(t, c.name, f.writes, c.enabled);
		KTEST_CASE_EQ(t, c.name, env.logged("Detected use of extended apic ids on hypertransport bus"), c.detected);
		KTEST_CASE_EQ(t, c.name, env.logged("Enabling hypertransport extended apic interrupt broadcast"), c.enabled);
		KTEST_CASE_EQ(t, c.name, env.logged("Note this is a bios bug, please contact your hw vendor"), c.enabled);
	}
}

/* ATI SB4x0 and SB600 and later: when the timer override is ignored, and pin 2's polarity. */
void ati_southbridges(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		u8 rev;
		u8 irq0_swap;	/* power-management register 0x72 */
		u32 reg64;	/* SB600 dword 0x64 */
		bool use_override;
		int skip, pin2;
		const char *line;
	} const cases[] = {
		{"SB4x0 old revision", 0x4372, 0x81, 0x2, 0, false, 1, 0, "SB4X0 revision 0x81"},
		{"SB4x0 IRQ0 not swapped", 0x4372, 0x82, 0x0, 0, false, 1, 0, "SB4X0 revision 0x82"},
		{"SB4x0 IRQ0 swapped", 0x4372, 0x82, 0x2, 0, false, 0, 0, nullptr},
		{"SB4x0 override forced", 0x4372, 0x81, 0x0, 0, true, 0, 0, nullptr},
		{"SB600 revision 0x40", 0x4385, 0x40, 0, 0, false, 0, 1, nullptr},
		{"SB600 revision 0x39", 0x4385, 0x39, 0, 0, false, 0, 0, nullptr},
		{"SB600 bit 14 clear", 0x4385, 0x38, 0, 0, false, 1, 0, "SB600 revision 0x38"},
		{"SB600 bit 14 set", 0x4385, 0x38, 0, 1u << 14, false, 0, 0, nullptr},
		{"SB600 override forced", 0x4385, 0x38, 0, 0, true, 0, 0, nullptr},
	};
	for (const Case &c : cases) {
		Env env;
		acpi_use_timer_override = c.use_override;
		env.mach.pm_regs[0x72] = c.irq0_swap;
		Fn &f = env.mach.add(0, 0x14, 0, 0x1002, c.device, 0x0c05);
		f.set8(0x08, c.rev);
		f.set8(0xac, 0xff);
		f.set32(0x64, c.reg64);
		env.scan();
		KTEST_CASE_EQ(t, c.name, acpi_skip_timer_override, c.skip);
		KTEST_CASE_EQ(t, c.name, acpi_fix_pin2_polarity, c.pin2);
		KTEST_CASE_EQ(t, c.name, env.logged("Ignoring ACPI timer override."), c.skip);
		KTEST_CASE_EQ(t, c.name, env.logged("If you got timer trouble try acpi_use_timer_override"), c.skip);
		if (c.line)
			KTEST_CASE_EQ(t, c.name, env.logged(c.line), 1);
		if (c.device == 0x4372 && !c.use_override) {
			/* The SB4x0's revision register is made readable first. */
			KTEST_CASE_EQ(t, c.name, f.cfg[0xac], 0xdf);
			KTEST_CASE_EQ(t, c.name, f.get32(0x70), 1u << 8);
			KTEST_CASE_EQ(t, c.name, env.mach.pm_reads, c.rev >= 0x82 ? 1 : 0);
		} else {
			KTEST_CASE_EQ(t, c.name, f.writes, 0);
		}
	}
}

/* Intel 5500/5520/X58: which revisions break interrupt remapping. */
void intel_remapping_revisions(struct ktest *t)
{
	struct Case {
		u16 device;
		u8 rev;
		u16 class_;
		int broken;
	} const cases[] = {
		{0x3403, 0x13, 0x0600, 1}, {0x3403, 0x14, 0x0600, 0}, {0x3405, 0x00, 0x0600, 1},
		{0x3405, 0x22, 0x0600, 1}, {0x3405, 0x23, 0x0600, 0}, {0x3406, 0x22, 0x0600, 0},
		{0x3406, 0x13, 0x0600, 1}, {0x3406, 0x13, 0x0680, 1}, /* class bits 1-2 alone are compared */
		{0x3406, 0x13, 0x0602, 0}, {0x3407, 0x00, 0x0600, 0},
	};
	for (const Case &c : cases) {
		Env env;
		env.mach.add(0, 0, 0, 0x8086, c.device, c.class_).set8(0x08, c.rev);
		env.scan();
		char name[32];
		snprintf(name, sizeof(name), "%04x rev %02x class %04x", c.device, c.rev, c.class_);
		KTEST_CASE_EQ(t, name, irq_remap_broken, c.broken);
	}
}

/* The Baytrail host bridge's HPET is not trusted; the same id as a bridge of another class is not it. */
void baytrail_hpet(struct ktest *t)
{
	struct Case {
		u16 class_;
		bool disabled;
	} const cases[] = {{0x0600, true}, {0x0604, false}};
	for (const Case &c : cases) {
		Env env;
		boot_hpet_disable = false;
		env.mach.add(0, 0, 0, 0x8086, 0x0f00, c.class_);
		env.scan();
		bool disabled = boot_hpet_disable;
		boot_hpet_disable = env.hpet_disable;
		KTEST_CASE_EQ(t, c.class_ == 0x0600 ? "host bridge" : "PCI bridge", disabled, c.disabled);
		KTEST_CASE_EQ(t, "message",
			      env.logged("x86/hpet: Will disable the HPET for this platform because it's not reliable"),
			      c.disabled ? 1 : 0);
	}
}

/*
 * Graphics stolen memory: the size each generation's registers give, the
 * base, and the reserved range in the memory map. Host bridge registers
 * are at 0:0.0 (and 0:0.1), the graphics function at 0:2.0.
 */
struct Gfx {
	const char *name;
	u16 device;
	u16 gmch52;	 /* host bridge GMCH control */
	u16 gmch50;	 /* graphics GMCH control */
	u32 bsm;	 /* graphics base of stolen memory */
	u8 drb3;	 /* top of memory, host bridge (i85x: function 1) */
	u8 esmramc;	 /* TSEG control at the generation's offset */
	u16 toud;	 /* i865 top of usable memory */
	u64 base, size; /* the reservation; size 0 for none */
	const char *warning;
};

void run_gfx(struct ktest *t, const Gfx &g)
{
	Env env;
	Machine &mc = env.mach;
	Fn &hb = mc.add(0, 0, 0, 0x8086, 0x1237, 0x0600, 0x80);
	Fn &hb1 = mc.add(0, 0, 1, 0x8086, 0x1237, 0x0500);
	hb.set16(0x52, g.gmch52);
	hb.set8(0x63, g.drb3);
	hb1.set8(0x43, g.drb3);
	hb.set16(0xc4, g.toud);
	if (g.device == 0x3577)
		hb.set8(0x91, g.esmramc);
	else if (g.device == 0x3582 || g.device == 0x358e)
		hb.set8(0x61, g.esmramc);
	else
		hb.set8(0x9e, g.esmramc);
	Fn &gfx = mc.add(0, 2, 0, 0x8086, g.device, 0x0300);
	gfx.set16(0x50, g.gmch50);
	gfx.set32(0x5c, g.bsm);
	env.scan();

	if (g.size) {
		const struct e820entry *e = env.entry(g.base, g.size);
		KTEST_CASE_EQ(t, g.name, e != nullptr, true);
		if (e)
			KTEST_CASE_EQ(t, g.name, e->type, E820_RESERVED);
		char line[80];
		snprintf(line, sizeof(line), "Reserving Intel graphics memory at 0x%016llx-0x%016llx",
			 static_cast<unsigned long long>(g.base), static_cast<unsigned long long>(g.base + g.size - 1));
		KTEST_CASE_EQ(t, g.name, env.logged(line), 1);
	} else {
		KTEST_CASE_EQ(t, g.name, test_e820.nr_map, env.base_nr);
		KTEST_CASE_EQ(t, g.name, env.logged("Reserving Intel graphics memory"), 0);
	}
	if (g.warning)
		KTEST_CASE_EQ(t, g.name, env.logged(g.warning), 1);
}

void intel_stolen_memory(struct ktest *t)
{
	constexpr u32 BSM = 0xb0000000;
	constexpr u64 TOM = 0x60 * 32 * MB; /* DRB3 0x60 */
	static const Gfx cases[] = {
		/* gen3 sizes, GMCH control 0x52 bits 7:4 */
		{"gen3 0x10", 0x2582, 0x10, 0, BSM, 0, 0, 0, BSM, 1 * MB, nullptr},
		{"gen3 0x20", 0x2582, 0x20, 0, BSM, 0, 0, 0, BSM, 4 * MB, nullptr},
		{"gen3 0x30", 0x2582, 0x30, 0, BSM, 0, 0, 0, BSM, 8 * MB, nullptr},
		{"gen3 0x40", 0x2582, 0x40, 0, BSM, 0, 0, 0, BSM, 16 * MB, nullptr},
		{"gen3 0x50", 0x2582, 0x50, 0, BSM, 0, 0, 0, BSM, 32 * MB, nullptr},
		{"gen3 0x60", 0x2582, 0x60, 0, BSM, 0, 0, 0, BSM, 48 * MB, nullptr},
		{"gen3 0x70", 0x2582, 0x70, 0, BSM, 0, 0, 0, BSM, 64 * MB, nullptr},
		{"gen3 0x80", 0x2582, 0x80, 0, BSM, 0, 0, 0, BSM, 128 * MB, nullptr},
		{"gen3 0x90", 0x2582, 0x90, 0, BSM, 0, 0, 0, BSM, 256 * MB, nullptr},
		{"gen3 0xa0", 0x2582, 0xa0, 0, BSM, 0, 0, 0, BSM, 96 * MB, nullptr},
		{"gen3 0xb0", 0x2582, 0xb0, 0, BSM, 0, 0, 0, BSM, 160 * MB, nullptr},
		{"gen3 0xc0", 0x2582, 0xc0, 0, BSM, 0, 0, 0, BSM, 224 * MB, nullptr},
		{"gen3 0xd0", 0x2582, 0xd0, 0, BSM, 0, 0, 0, BSM, 352 * MB, nullptr},
		{"gen3 0xe0", 0x2582, 0xe0, 0, BSM, 0, 0, 0, 0, 0, "Unknown GMCH_CTRL value: e0!"},
		{"gen3 0x00", 0x2582, 0x0f, 0, BSM, 0, 0, 0, 0, 0, "Unknown GMCH_CTRL value: f!"},
		{"gen3 base masked", 0x2e12, 0x70, 0, BSM | 0xfffff, 0, 0, 0, BSM, 64 * MB, nullptr},
		{"gen3 no base", 0x0046, 0x70, 0, 0x000fffff, 0, 0, 0, 0, 0, nullptr},
		/* i830: GMCH 0x52 bits 6:4, TSEG at 0x91 */
		{"i830 local memory", 0x3577, 0x10, 0, 0, 0x60, 0, 0, 0, 0, nullptr},
		{"i830 512K", 0x3577, 0x20, 0, 0, 0x60, 0x00, 0, TOM - 512 * KB, 512 * KB, nullptr},
		{"i830 1M TSEG 512K", 0x3577, 0x30, 0, 0, 0x60, 0x01, 0, TOM - 512 * KB - 1 * MB, 1 * MB, nullptr},
		{"i830 8M TSEG 1M", 0x3577, 0x40, 0, 0, 0x60, 0x03, 0, TOM - 1 * MB - 8 * MB, 8 * MB, nullptr},
		{"i830 unknown", 0x3577, 0x50, 0, 0, 0x60, 0, 0, 0, 0, "Unknown GMCH_CTRL value: 50!"},
		/* i845: TSEG at 0x9e */
		{"i845 TSEG 512K", 0x2562, 0x40, 0, 0, 0x60, 0x05, 0, TOM - 512 * KB - 8 * MB, 8 * MB, nullptr},
		{"i845 TSEG 1M", 0x2562, 0x40, 0, 0, 0x60, 0x07, 0, TOM - 1 * MB - 8 * MB, 8 * MB, nullptr},
		{"i845 TSEG off", 0x2562, 0x40, 0, 0, 0x60, 0x06, 0, TOM - 8 * MB, 8 * MB, nullptr},
		{"i845 TSEG unknown", 0x2562, 0x40, 0, 0, 0x60, 0x03, 0, TOM - 8 * MB, 8 * MB,
		 "Unknown ESMRAMC value: 3!"},
		/* i85x: gen3 sizes, top of memory from 0:0.1, TSEG at 0x61 */
		{"i85x TSEG 1M", 0x3582, 0x30, 0, 0, 0x60, 0x01, 0, TOM - 1 * MB - 8 * MB, 8 * MB, nullptr},
		{"i85x no TSEG", 0x358e, 0x30, 0, 0, 0x60, 0x00, 0, TOM - 8 * MB, 8 * MB, nullptr},
		/* i865: TOUD plus the i845 TSEG */
		{"i865", 0x2572, 0x40, 0, 0, 0, 0x07, 0xb000, 0xb0000000 + 1 * MB, 16 * MB, nullptr},
		/* gen6: graphics GMCH 0x50 bits 7:3 */
		{"gen6 2", 0x0102, 0, 2 << 3, BSM, 0, 0, 0, BSM, 64 * MB, nullptr},
		{"gen6 family 0x0d", 0x0d2e, 0, 1 << 3, BSM, 0, 0, 0, BSM, 32 * MB, nullptr},
		{"gen6 0", 0x0f33, 0, 0, BSM, 0, 0, 0, 0, 0, nullptr},
		/* gen8: bits 15:8 */
		{"gen8 4", 0x1602, 0, 4 << 8, BSM, 0, 0, 0, BSM, 128 * MB, nullptr},
		{"gen8 +0x30", 0x163e, 0, 1 << 8, BSM, 0, 0, 0, BSM, 32 * MB, nullptr},
		/* Cherryview: bits 7:3 in three ranges */
		{"chv 0x10", 0x22b0, 0, 0x10 << 3, BSM, 0, 0, 0, BSM, 512 * MB, nullptr},
		{"chv 0x11", 0x22b1, 0, 0x11 << 3, BSM, 0, 0, 0, BSM, 8 * MB, nullptr},
		{"chv 0x16", 0x22b2, 0, 0x16 << 3, BSM, 0, 0, 0, BSM, 28 * MB, nullptr},
		{"chv 0x17", 0x22b3, 0, 0x17 << 3, BSM, 0, 0, 0, BSM, 36 * MB, nullptr},
		{"chv 0x1f", 0x22b3, 0, 0x1f << 3, BSM, 0, 0, 0, BSM, 68 * MB, nullptr},
		/* gen9: bits 15:8, 4 MB steps from 0xf0 */
		{"gen9 2", 0x1902, 0, 2 << 8, BSM, 0, 0, 0, BSM, 64 * MB, nullptr},
		{"gen9 0xef", 0x593b, 0, 0xef << 8, 0x80000000, 0, 0, 0, 0x80000000, 0xef * 32 * MB, nullptr},
		{"gen9 0xf0", 0x5a85, 0, 0xf0 << 8, BSM, 0, 0, 0, BSM, 4 * MB, nullptr},
		{"gen9 0xff", 0x0a84, 0, 0xff << 8, BSM, 0, 0, 0, BSM, 64 * MB, nullptr},
		/* not in the list */
		{"unknown device", 0x1234, 0x70, 2 << 3, BSM, 0, 0, 0, 0, 0, nullptr},
	};
	for (const Gfx &g : cases)
		run_gfx(t, g);
}

/* Two Intel display functions: only the first one's memory is reserved. */
void intel_graphics_once(struct ktest *t)
{
	Env env;
	env.host_bridge();
	env.mach.find(0, 0, 0)->set16(0x52, 0x70);
	env.mach.add(0, 2, 0, 0x8086, 0x2582, 0x0300).set32(0x5c, 0xb0000000);
	env.mach.add(0, 3, 0, 0x8086, 0x2582, 0x0300).set32(0x5c, 0xc0000000);
	env.scan();
	KTEST_EXPECT(t, env.entry(0xb0000000, 64 * MB) != nullptr);
	KTEST_EXPECT(t, env.entry(0xc0000000, 64 * MB) == nullptr);
	KTEST_EXPECT_EQ(t, env.logged("Reserving Intel graphics memory"), 1);
}

/* The AirPort reset on an Apple machine, and nothing elsewhere. */
void apple_airport(struct ktest *t)
{
	static const char *apple[DMI_STRING_MAX], *other[DMI_STRING_MAX];
	apple[DMI_SYS_VENDOR] = "Apple Inc.";
	other[DMI_SYS_VENDOR] = "Apple Inc. (not quite)";
	struct Case {
		const char *name;
		const char *const *identity;
		u16 pmcsr;
		bool stuck, iomap_fails;
		int busy;
		int pm_writes, maps, reset;
		const char *error;
	} const cases[] = {
		{"not Apple", nullptr, 0, false, false, 0, 0, 0, 0, nullptr},
		{"other vendor", other, 0, false, false, 0, 0, 0, 0, nullptr},
		{"already D0", apple, 0x0100, false, false, 2, 0, 1, 1, nullptr},
		{"D3hot powered up", apple, 0x0103, false, false, 0, 1, 1, 1, nullptr},
		{"stays in D3hot", apple, 0x0103, true, false, 0, 1, 0, 0,
		 "pci 0000:00:05.0: Cannot power up Apple AirPort card"},
		{"no mapping", apple, 0, false, true, 0, 0, 1, 0, "pci 0000:00:05.0: Cannot iomap Apple AirPort card"},
		{"reset busy forever", apple, 0, false, false, 100, 0, 1, 1, nullptr},
	};
	for (const Case &c : cases) {
		Env env;
		Machine &mc = env.mach;
		dmi_made_up_machine(c.identity);
		mc.pm_stuck = c.stuck;
		mc.iomap_fails = c.iomap_fails;
		mc.reset_busy_reads = c.busy;
		Fn &f = mc.add(0, 5, 0, 0x14e4, 0x4331, 0x0280);
		f.set16(0x44, c.pmcsr);
		f.set32(0x10, 0xd000000c); /* 64-bit prefetchable */
		f.set32(0x14, 0x1);
		env.scan();
		KTEST_CASE_EQ(t, c.name, f.writes, c.pm_writes);
		if (c.pm_writes && !c.stuck)
			KTEST_CASE_EQ(t, c.name, f.get16(0x44), c.pmcsr & ~3);
		KTEST_CASE_EQ(t, c.name, mc.maps, c.maps);
		if (c.maps) {
			KTEST_CASE_EQ(t, c.name, mc.mapped_phys, 0x1d0000000ULL);
			KTEST_CASE_EQ(t, c.name, mc.mapped_size, 16384);
		}
		KTEST_CASE_EQ(t, c.name, mc.unmaps, c.reset);
		KTEST_CASE_EQ(t, c.name, env.logged("Resetting Apple AirPort card (left enabled by EFI)"), c.reset);
		if (c.error)
			KTEST_CASE_EQ(t, c.name, env.logged(c.error), 1);
		if (!c.reset) {
			KTEST_CASE_EQ(t, c.name, mc.nops, 0);
			continue;
		}
		/* Status polled until idle (30 times at most), then the reset pulse with a read after each write. */
		int polls = c.busy >= 30 ? 30 : c.busy + 1;
		KTEST_CASE_EQ(t, c.name, mc.nops, polls + 4);
		for (int i = 0; i < polls && i < mc.nops; i++)
			KTEST_CASE_EQ(t, c.name, mc.ops[i].write == false && mc.ops[i].off == 0x1804, true);
		const MmioOp pulse[] = {{true, 0x1800, 1}, {false, 0x1800, 0}, {true, 0x1800, 0}, {false, 0x1800, 0}};
		for (int i = 0; i < 4 && polls + i < mc.nops; i++) {
			const MmioOp &o = mc.ops[polls + i];
			KTEST_CASE_EQ(t, c.name, o.write, pulse[i].write);
			KTEST_CASE_EQ(t, c.name, o.off, pulse[i].off);
			if (o.write)
				KTEST_CASE_EQ(t, c.name, o.val, pulse[i].val);
		}
	}
}

/*
 * The machine this boots on: no row matched during the boot's walk, and a
 * walk over its real configuration space (through the locked accessors,
 * since drivers run by now) finds its devices and still matches none.
 */
int real_functions;

u32 real_read(u8 bus, u8 slot, u8 func, u8 off, int len)
{
	u32 v = ~0u;
	if (raw_pci_read(0, bus, PCI_DEVFN(slot, func), off, len, &v))
		return ~0u;
	return v;
}
u32 real_read32(u8 bus, u8 slot, u8 func, u8 off) { return real_read(bus, slot, func, off, 4); }
u16 real_read16(u8 bus, u8 slot, u8 func, u8 off)
{
	u16 v = static_cast<u16>(real_read(bus, slot, func, off, 2));
	if (off == 0x0a && v != 0xffff)
		real_functions++;
	return v;
}
u8 real_read8(u8 bus, u8 slot, u8 func, u8 off) { return static_cast<u8>(real_read(bus, slot, func, off, 1)); }

void real_machine_matches_nothing(struct ktest *t)
{
	for (int i = 0; i < NROWS; i++)
		KTEST_CASE_EQ(t, "applied at boot", early_qrk[i].flags & QFLAG_APPLIED, 0u);

	/* Writes and the rest stay the made-up machine's: a row that matched would show there. */
	struct early_quirk_ops real = fake_ops;
	real.read32 = real_read32;
	real.read16 = real_read16;
	real.read8 = real_read8;
	Env env;
	real_functions = 0;
	early_quirk_ops = &real;
	env.scan();
	KTEST_EXPECT(t, real_functions > 1);
	for (int i = 0; i < NROWS; i++)
		KTEST_CASE_EQ(t, "applied now", early_qrk[i].flags & QFLAG_APPLIED, 0u);
	KTEST_EXPECT_EQ(t, test_e820.nr_map, env.base_nr);
	KTEST_EXPECT_EQ(t, env.mach.hpet_lookups + env.mach.pm_reads + env.mach.maps, 0);
}

} // namespace

KTEST_SUITE(early_quirks, KTEST_CASE(scan_walks_each_bus_once), KTEST_CASE(nvidia_bridges), KTEST_CASE(via_bridge),
	    KTEST_CASE(hypertransport_broadcast), KTEST_CASE(ati_southbridges), KTEST_CASE(intel_remapping_revisions),
	    KTEST_CASE(baytrail_hpet), KTEST_CASE(intel_stolen_memory), KTEST_CASE(intel_graphics_once),
	    KTEST_CASE(apple_airport), KTEST_CASE(real_machine_matches_nothing));
