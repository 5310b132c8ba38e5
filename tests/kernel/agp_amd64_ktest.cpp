/*
 * The AMD64 AGP bridge driver on a made-up machine (QEMU has neither an
 * AMD northbridge nor an AGP bridge): one bus holding the northbridges'
 * miscellaneous functions with their GART registers, the AGP bridge and
 * the chipsets' secondary functions. The aperture check and its repairs,
 * the GARTs programmed at configuration and released at cleanup, the GATT
 * entry format, the shadow registers of the NVIDIA and ULi chipsets, and
 * the driver's start-up on a machine without northbridges.
 */
#include "ktest_log.h"
#include "../../drivers/char/agp/agp.h"
#include <asm/amd_nb.h>
#include <asm/e820.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr int GART_CTL = 0x90, GART_BASE = 0x94, GART_TABLE = 0x98, GART_CACHE = 0x9c;
constexpr u32 GARTEN = 1, DISGARTCPU = 1 << 4, DISGARTIO = 1 << 5, DISTLBWALKPRB = 1 << 6;
constexpr int AGP_CAP = 0xa0;
constexpr u64 MIB = 1ull << 20;

/* Functions on one made-up bus, each with its own configuration space. */
struct Machine {
	struct Fn {
		struct pci_dev pdev;
		u8 cfg[256];
		bool used;
	};
	struct pci_bus bus;
	Fn fn[6];
	int cache_flushes; /* writes starting a GART cache flush */
	struct amd_northbridge nb[2];
	int nodes;
	struct amd_northbridge_info saved;
	bool nb_installed;

	static Machine *of(struct pci_bus *b) { return container_of(b, Machine, bus); }
	Fn *at(unsigned int devfn)
	{
		for (Fn &f : fn)
			if (f.used && f.pdev.devfn == devfn)
				return &f;
		return nullptr;
	}
	static int read(struct pci_bus *b, unsigned int devfn, int where, int size, u32 *val)
	{
		Fn *f = of(b)->at(devfn);
		*val = ~0u;
		if (!f || where < 0 || where + size > 256)
			return PCIBIOS_DEVICE_NOT_FOUND;
		u32 v = 0;
		memcpy(&v, &f->cfg[where], size);
		*val = v;
		return 0;
	}
	static int write(struct pci_bus *b, unsigned int devfn, int where, int size, u32 val)
	{
		Machine *m = of(b);
		Fn *f = m->at(devfn);
		if (!f || where < 0 || where + size > 256)
			return PCIBIOS_DEVICE_NOT_FOUND;
		/* A northbridge finishes a cache flush at once. */
		if (where == GART_CACHE && PCI_SLOT(devfn) >= 0x18 && (val & 1)) {
			m->cache_flushes++;
			val &= ~1u;
		}
		memcpy(&f->cfg[where], &val, size);
		return 0;
	}
	static void release(struct device *) {}
	static struct pci_ops ops;

	struct pci_dev *add(unsigned int devfn, u16 vendor, u16 device, u32 class_, u8 rev = 0)
	{
		for (Fn &f : fn) {
			if (f.used)
				continue;
			f.used = true;
			struct pci_dev *p = &f.pdev;
			p->bus = &bus;
			p->devfn = devfn;
			p->vendor = vendor;
			p->device = device;
			p->class_ = class_;
			p->revision = rev;
			memcpy(&f.cfg[0], &vendor, 2);
			memcpy(&f.cfg[2], &device, 2);
			list_add_tail(&p->bus_list, &bus.devices);
			device_initialize(&p->dev);
			p->dev.release = release;
			dev_set_name(&p->dev, "0000:00:%02x.%d", PCI_SLOT(devfn), PCI_FUNC(devfn));
			return p;
		}
		return nullptr;
	}
	u32 get32(struct pci_dev *p, int where)
	{
		u32 v;
		memcpy(&v, &container_of(p, Fn, pdev)->cfg[where], 4);
		return v;
	}
	void put32(struct pci_dev *p, int where, u32 v) { memcpy(&container_of(p, Fn, pdev)->cfg[where], &v, 4); }
	void put16(struct pci_dev *p, int where, u16 v) { memcpy(&container_of(p, Fn, pdev)->cfg[where], &v, 2); }
	void put8(struct pci_dev *p, int where, u8 v) { container_of(p, Fn, pdev)->cfg[where] = v; }

	/* An AGP bridge with a 3.0 capability, its aperture size register and BAR 0. */
	struct pci_dev *add_bridge(u16 vendor, u16 device, u16 apsize, u64 bar0, u8 rev = 0x14)
	{
		struct pci_dev *p = add(PCI_DEVFN(1, 0), vendor, device, 0x060000, rev);
		if (!p)
			return nullptr;
		put16(p, PCI_STATUS, PCI_STATUS_CAP_LIST);
		put8(p, PCI_CAPABILITY_LIST, AGP_CAP);
		put32(p, AGP_CAP, 0x00300000 | PCI_CAP_ID_AGP);
		put32(p, AGP_CAP + 4, 0x1f000203);
		put16(p, AGP_CAP + 0x14, apsize);
		put32(p, PCI_BASE_ADDRESS_0, static_cast<u32>(bar0) | 0x8);
		p->resource[0].start = bar0;
		p->resource[0].end = bar0 + 32 * MIB - 1;
		p->resource[0].flags = IORESOURCE_MEM;
		return p;
	}

	/* Northbridges with the given aperture (size code, base), the GART feature on. */
	void install_nbs(int n, u32 order, u64 base)
	{
		nodes = n;
		for (int i = 0; i < n; i++) {
			nb[i] = {};
			nb[i].misc = add(PCI_DEVFN(0x18 + i, 3), 0x1022, 0x1103, 0x060000);
			put32(nb[i].misc, GART_CTL, order << 1);
			put32(nb[i].misc, GART_BASE, static_cast<u32>(base >> 25));
		}
		saved = amd_northbridges;
		amd_northbridges.num = static_cast<u16>(n);
		amd_northbridges.nb = nb;
		amd_northbridges.flags = AMD_NB_GART;
		nb_installed = true;
		init_amd_nbs();
	}

	/* On zeroed memory. */
	void init()
	{
		INIT_LIST_HEAD(&bus.devices);
		bus.ops = &ops;
	}
	void fini()
	{
		if (nb_installed)
			amd_northbridges = saved;
		for (Fn &f : fn)
			if (f.used)
				put_device(&f.pdev.dev);
	}
};

inline struct pci_ops Machine::ops = {.read = Machine::read, .write = Machine::write};

/* A machine is too large for a stack: each case has one on the heap. */
struct MachineRef {
	Machine *m = static_cast<Machine *>(kzalloc(sizeof(Machine), GFP_KERNEL));
	MachineRef()
	{
		if (m)
			m->init();
	}
	~MachineRef()
	{
		if (m) {
			m->fini();
			kfree(m);
		}
	}
	MachineRef(const MachineRef &) = delete;
	MachineRef &operator=(const MachineRef &) = delete;
	Machine *operator->() { return m; }
};

/* A range below 4 GiB that is neither RAM nor claimed, aligned to its size: the suite's aperture. */
u64 free_aperture(u64 size)
{
	for (u64 base = 1ull << 30; base + size <= 1ull << 32; base += size) {
		if (e820_any_mapped(base, base + size, E820_RAM))
			continue;
		struct resource *r = __request_region(&iomem_resource, base, size, "probe", 0);
		if (!r)
			continue;
		__release_region(&iomem_resource, base, size);
		return base;
	}
	return 0;
}

/* Probes the bridge as the PCI core would; the result, with the log printed meanwhile. */
int probe(struct pci_dev *bridge, char *log, size_t len)
{
	const u64 seq = ktest_log::seq_now();
	const struct pci_device_id *id = pci_match_id(agp_amd64_pci_driver.id_table, bridge);
	int ret = id ? agp_amd64_pci_driver.probe(bridge, id) : -ENODEV;
	char dict[8];
	ktest_log::since(seq, log, len, dict, sizeof(dict));
	return ret;
}

void unbind(struct pci_dev *bridge)
{
	agp_amd64_pci_driver.remove(bridge);
	amd64_release_aperture();
}

void aperture_check_and_repair(struct ktest *t)
{
	const u64 A = free_aperture(64 * MIB);
	if (!A)
		KTEST_SKIP(t, "no free 64 MiB range below 4 GiB");
	char msg[80];
	snprintf(msg, sizeof(msg), "aperture from AGP @ %llx size 64 MB", static_cast<unsigned long long>(A));
	struct Case {
		const char *name;
		u32 nb_order;
		u64 nb_base;
		u16 apsize; /* the bridge's AGP 3.0 size register */
		u64 bar;
		int want;
		u32 want_order; /* the northbridges' aperture afterwards */
		u64 want_base;
		const char *printed;
	} cases[] = {
		{"bridge without a size: the northbridges' aperture", 0, A, 0xffff, 0, 0, 0, A, nullptr},
		{"northbridges' aperture unset: the bridge's taken", 0, 0, 0xf30, A, 0, 1, A, msg},
		{"bridge's aperture past 4 GiB: the northbridges' size", 1, A, 0xf30, 0xfe000000, 0, 1, A,
		 "aperture size 64 MB is not right, using settings from NB"},
		{"northbridges' aperture larger than the bridge's: kept", 1, A, 0xf38, A, 0, 1, A, nullptr},
		{"neither aperture usable", 0, 0, 0xffff, 0, -ENODEV, 0, 0, "no usable aperture found"},
		{"bridge's aperture below 32 MiB, northbridges' unset", 0, 0, 0xf3c, A, -ENODEV, 0, 0,
		 "no usable aperture found"},
		{"northbridges' aperture in RAM", 0, 32 * MIB, 0xffff, 0, -ENODEV, 0, 32 * MIB,
		 "Aperture pointing to e820 RAM. Ignoring."},
	};
	for (const Case &c : cases) {
		MachineRef mr;
		KTEST_ASSERT(t, mr.m);
		Machine &m = *mr.m;
		m.install_nbs(2, c.nb_order, c.nb_base);
		struct pci_dev *b = m.add_bridge(0x1022, 0x7454, c.apsize, c.bar);
		KTEST_ASSERT(t, b);
		char log[1024];
		KTEST_CASE_EQ(t, c.name, probe(b, log, sizeof(log)), c.want);
		if (c.printed)
			KTEST_CASE_EQ(t, c.name, strstr(log, c.printed) != nullptr, 1);
		for (int i = 0; i < 2; i++) {
			KTEST_CASE_EQ(t, c.name, (m.get32(m.nb[i].misc, GART_CTL) >> 1) & 7, c.want_order);
			KTEST_CASE_EQ(t, c.name, static_cast<u64>(m.get32(m.nb[i].misc, GART_BASE) & 0x7f) << 25, c.want_base);
		}
		if (c.want == 0) {
			KTEST_CASE_EQ(t, c.name, agp_bridge->gart_bus_addr, A);
			KTEST_CASE_EQ(t, c.name, agp_num_entries(), static_cast<int>(8192u << c.want_order));
			unbind(b);
		}
		KTEST_CASE_EQ(t, c.name, list_empty(&agp_bridges), 1);
	}
}

void gart_programming_and_entries(struct ktest *t)
{
	const u64 A = free_aperture(32 * MIB);
	if (!A)
		KTEST_SKIP(t, "no free 32 MiB range below 4 GiB");
	MachineRef mr;
	KTEST_ASSERT(t, mr.m);
	Machine &m = *mr.m;
	m.install_nbs(2, 0, A);
	for (int i = 0; i < 2; i++)
		m.put32(m.nb[i].misc, GART_CTL, DISGARTCPU | DISGARTIO);
	struct pci_dev *b = m.add_bridge(0x1022, 0x7454, 0xf38, A, 0x12);
	KTEST_ASSERT(t, b);
	char log[1024];
	KTEST_ASSERT(t, probe(b, log, sizeof(log)) == 0);
	/* An early revision names itself and is spoken to as AGP 3.0. */
	KTEST_EXPECT(t, strstr(log, "AMD 8151 AGP Bridge rev B1") != nullptr);
	KTEST_EXPECT(t, strstr(log, "correcting AGP revision (reports 3.5, is really 3.0)") != nullptr);
	KTEST_EXPECT_EQ(t, agp_bridge->major_version, 3);
	KTEST_EXPECT_EQ(t, agp_bridge->minor_version, 0);

	/* Every GART on, pointed at the table, its caches flushed. */
	const u32 table = static_cast<u32>((agp_bridge->gatt_bus_addr >> 12) << 4);
	for (int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, "table", m.get32(m.nb[i].misc, GART_TABLE), table);
		KTEST_CASE_EQ(t, "control", m.get32(m.nb[i].misc, GART_CTL), GARTEN | DISTLBWALKPRB);
	}
	KTEST_EXPECT(t, m.cache_flushes >= 2);

	/* Only one bridge: the GART has one aperture. */
	struct pci_dev *second = m.add(PCI_DEVFN(2, 0), 0x10de, 0x00d1, 0x060000);
	KTEST_ASSERT(t, second);
	KTEST_EXPECT_EQ(t, probe(second, log, sizeof(log)), -ENODEV);

	/* Entries in the GART's format: address bits 32-39 in bits 4-11, valid and coherent. */
	struct agp_memory *mem = agp_allocate_memory(agp_bridge, 2, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, mem);
	struct page *real[2] = {mem->pages[0], mem->pages[1]};
	mem->pages[0] = pfn_to_page(0x123456);
	mem->pages[1] = pfn_to_page(0x123457);
	const u32 scratch = static_cast<u32>(agp_bridge->scratch_page);
	int flushes = m.cache_flushes;
	KTEST_EXPECT_EQ(t, agp_bind_memory(mem, 10), 0);
	KTEST_EXPECT_EQ(t, agp_bridge->gatt_table[10], 0x23456013u);
	KTEST_EXPECT_EQ(t, agp_bridge->gatt_table[11], 0x23457013u);
	KTEST_EXPECT(t, m.cache_flushes > flushes);
	KTEST_EXPECT_EQ(t, agp_bind_memory(mem, 11), -EINVAL); /* bound already */
	KTEST_EXPECT_EQ(t, agp_unbind_memory(mem), 0);
	KTEST_EXPECT_EQ(t, agp_bridge->gatt_table[10], scratch);

	/* A page at 1 TiB has no entry: refused with nothing written. */
	mem->pages[1] = pfn_to_page(1ul << 28);
	KTEST_EXPECT_EQ(t, agp_bind_memory(mem, 10), -EINVAL);
	KTEST_EXPECT_EQ(t, agp_bridge->gatt_table[10], scratch);
	KTEST_EXPECT_EQ(t, agp_bridge->gatt_table[11], scratch);
	/* Past the last entry, and over a bound block. */
	mem->pages[0] = real[0];
	mem->pages[1] = real[1];
	KTEST_EXPECT_EQ(t, agp_bind_memory(mem, agp_num_entries() - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, agp_bind_memory(mem, 0), 0);
	struct agp_memory *other = agp_allocate_memory(agp_bridge, 1, AGP_NORMAL_MEMORY);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, agp_bind_memory(other, 1), -EBUSY);
	agp_free_memory(other);
	agp_free_memory(mem);

	/* Cleanup turns every GART off. */
	unbind(b);
	for (int i = 0; i < 2; i++)
		KTEST_CASE_EQ(t, "after cleanup", m.get32(m.nb[i].misc, GART_CTL) & GARTEN, 0u);
	KTEST_EXPECT_EQ(t, list_empty(&agp_bridges), 1);
}

/* NVIDIA's and ULi's secondary functions get the aperture the northbridges decode. */
void chipset_shadow_registers(struct ktest *t)
{
	const u64 A = free_aperture(512 * MIB);
	if (!A)
		KTEST_SKIP(t, "no free 512 MiB range below 4 GiB");
	struct Case {
		const char *name;
		u16 vendor, device;
		u32 order; /* the northbridges' size code */
		unsigned int secondary_devfn;
		bool secondary;
		int want;
		const char *printed;
	} cases[] = {
		{"nForce3 with 512 MiB", 0x10de, 0x00d1, 4, PCI_DEVFN(11, 0), true, 0, "setting up Nforce3 AGP"},
		{"nForce3 with 32 MiB", 0x10de, 0x00e1, 0, PCI_DEVFN(11, 0), true, 0, nullptr},
		{"nForce3 without its secondary function", 0x10de, 0x00d1, 0, PCI_DEVFN(11, 0), false, -ENODEV,
		 "can't find Nforce3 secondary device"},
		{"ULi with 256 MiB", 0x10b9, 0x1689, 3, PCI_DEVFN(0, 0), true, 0, "setting up ULi AGP"},
		{"ULi with 512 MiB", 0x10b9, 0x1695, 4, PCI_DEVFN(0, 0), true, -ENODEV, "no ULi size found for 512"},
		{"ULi without its secondary function", 0x10b9, 0x1689, 0, PCI_DEVFN(0, 0), false, -ENODEV,
		 "can't find ULi secondary device"},
	};
	for (const Case &c : cases) {
		MachineRef mr;
		KTEST_ASSERT(t, mr.m);
		Machine &m = *mr.m;
		m.install_nbs(1, c.order, A);
		struct pci_dev *b = m.add_bridge(c.vendor, c.device, 0xffff, 0);
		KTEST_ASSERT(t, b);
		m.put32(b, PCI_BASE_ADDRESS_0, 0x8);
		struct pci_dev *sec = c.secondary ? m.add(c.secondary_devfn, c.vendor, 0x00e2, 0x068000) : nullptr;
		if (sec)
			m.put8(sec, 0xa8, 0x5f);
		char log[1024];
		KTEST_CASE_EQ(t, c.name, probe(b, log, sizeof(log)), c.want);
		if (c.printed)
			KTEST_CASE_EQ(t, c.name, strstr(log, c.printed) != nullptr, 1);
		const u32 limit = static_cast<u32>(A + (32 * MIB << c.order) - 1);
		if (c.want == 0) {
			KTEST_CASE_EQ(t, c.name, m.get32(b, PCI_BASE_ADDRESS_0), static_cast<u32>(A) | 0x8);
			if (c.vendor == 0x10de) {
				/* The size code's low nibble; 512 MiB is code 0. */
				static constexpr u8 codes[] = {0xf, 0xe, 0xc, 0x8, 0x0};
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0xa8) & 0xff, 0x50u | codes[c.order]);
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0x50), static_cast<u32>(A));
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0x54), limit);
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0xd8), static_cast<u32>(A));
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0xdc), limit);
			} else {
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0x50), static_cast<u32>(A));
				KTEST_CASE_EQ(t, c.name, m.get32(sec, 0x54), limit);
			}
			unbind(b);
		} else {
			amd64_release_aperture();
		}
		KTEST_CASE_EQ(t, c.name, list_empty(&agp_bridges), 1);
	}
}

/* This machine has no AMD northbridge: start-up finds nothing and leaves no driver behind. */
void no_northbridge_no_driver(struct ktest *t)
{
	KTEST_ASSERT(t, amd_nb_num() == 0);
	for (int round = 0; round < 2; round++) {
		KTEST_CASE_EQ(t, "round", agp_amd64_init(), -ENODEV);
		KTEST_CASE_EQ(t, "round", list_empty(&agp_bridges), 1);
		/* Unregistered again, with the table it started with. */
		KTEST_CASE_EQ(t, "round", driver_find("agpgart-amd64", &pci_bus_type) == nullptr, 1);
	}
}

} // namespace

KTEST_SUITE(agp_amd64,
	KTEST_CASE(aperture_check_and_repair),
	KTEST_CASE(gart_programming_and_entries),
	KTEST_CASE(chipset_shadow_registers),
	KTEST_CASE(no_northbridge_no_driver));
