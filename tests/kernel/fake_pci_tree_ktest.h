/*
 * A made-up PCI hierarchy for the PCI suites, in a domain of its own:
 * functions answer through a test accessor that routes bus numbers
 * through the bridges' programmed numbers as hardware does, honours each
 * register's writable bits and clears the bits written with 1 where a
 * register is write-1-to-clear.
 */
#pragma once
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ioport.h>
#include <asm/pci_x86.h>
#include <varno/pcieport.h>

namespace {

constexpr int FAKE_DOMAIN = 0x7e;
constexpr int MAX_FUNCS = 300;

/* One made-up function: its space, which bits writes may change, and where it sits. */
struct FakeFn {
	int parent;         /* the bridge it sits behind, -1 on the root bus */
	unsigned int devfn;
	u8 cfg[4096];
	u8 wmask[4096];
};

struct FakeTree {
	struct pci_sysdata sysdata;
	int nfn;
	FakeFn fn[MAX_FUNCS];
	u32 reads; /* every access, to see that nothing spins */
	/* Registers whose bits a write of 1 clears (status registers). */
	struct W1c {
		int f, where;
		u32 mask;
	} w1c[64];
	int nw1c;
	u32 bus_resets; /* writes that set a bridge's secondary bus reset */
	/* Hardware behind a register: called after each write has reached the space. */
	void (*on_write)(FakeTree *t, int f, int where, int size, u32 val);
	/* And before each read, so a register may change with time. */
	void (*on_read)(FakeTree *t, int f, int where, int size);
	void *hook_data;

	void set_w1c(int f, int where, u32 mask)
	{
		if (nw1c < 64)
			w1c[nw1c++] = {f, where, mask};
	}
	/* The write-1-to-clear bits of one byte. */
	u8 w1c_byte(int f, int where) const
	{
		for (int i = 0; i < nw1c; i++)
			if (w1c[i].f == f && where >= w1c[i].where && where < w1c[i].where + 4)
				return static_cast<u8>(w1c[i].mask >> (8 * (where - w1c[i].where)));
		return 0;
	}

	u32 get32(int f, int where) const
	{
		u32 v;
		memcpy(&v, &fn[f].cfg[where], 4);
		return v;
	}
	void put(int f, int where, u32 v, int size)
	{
		memcpy(&fn[f].cfg[where], &v, static_cast<size_t>(size));
	}
	void set_wmask(int f, int where, u32 mask) { memcpy(&fn[f].wmask[where], &mask, 4); }

	/* Adds a function: a plain header, or a bridge whose bus numbers are writable. */
	int add(int parent, unsigned int devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr)
	{
		if (nfn >= MAX_FUNCS)
			return -1;
		int f = nfn++;
		FakeFn &x = fn[f];
		memset(x.cfg, 0, sizeof(x.cfg));
		memset(x.wmask, 0, sizeof(x.wmask));
		x.parent = parent;
		x.devfn = devfn;
		put(f, PCI_VENDOR_ID, vendor, 2);
		put(f, PCI_DEVICE_ID, device, 2);
		put(f, PCI_CLASS_REVISION, class_rev, 4);
		put(f, PCI_HEADER_TYPE, hdr, 1);
		set_wmask(f, PCI_COMMAND, 0xffff);
		if ((hdr & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
			set_wmask(f, PCI_PRIMARY_BUS, 0xffffffff);
			set_wmask(f, PCI_IO_BASE, 0xffff);
			set_wmask(f, PCI_MEMORY_BASE, 0xffffffff);
			set_wmask(f, PCI_PREF_MEMORY_BASE, 0xffffffff);
			set_wmask(f, PCI_BRIDGE_CONTROL - 2, 0xffff0000);
		}
		return f;
	}
	int add_bridge(int parent, unsigned int devfn, u8 primary, u8 secondary, u8 subordinate)
	{
		int f = add(parent, devfn, 0x1b36, 0x0001, PCI_CLASS_BRIDGE_PCI << 16, PCI_HEADER_TYPE_BRIDGE);
		if (f >= 0)
			put(f, PCI_PRIMARY_BUS, primary | secondary << 8 | subordinate << 16, 4);
		return f;
	}
	/* A BAR whose register reads back `bits` after all ones, with the type bits fixed. */
	void bar(int f, int reg, u32 value, u32 writable)
	{
		put(f, reg, value, 4);
		set_wmask(f, reg, writable);
	}

	/* Which function a configuration cycle reaches: buses are routed by the bridges' programmed numbers. */
	int route(int root_bus, unsigned int bus, unsigned int devfn) const
	{
		int behind = -1;
		unsigned int cur = static_cast<unsigned int>(root_bus);
		for (int depth = 0; depth < 300; depth++) {
			if (bus == cur) {
				for (int f = 0; f < nfn; f++)
					if (fn[f].parent == behind && fn[f].devfn == devfn)
						return f;
				return -1;
			}
			int next = -1;
			for (int f = 0; f < nfn && next < 0; f++) {
				if (fn[f].parent != behind || (fn[f].cfg[PCI_HEADER_TYPE] & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
					continue;
				unsigned int sec = fn[f].cfg[PCI_SECONDARY_BUS], sub = fn[f].cfg[PCI_SUBORDINATE_BUS];
				if (sec && sec <= bus && bus <= sub && sec > cur)
					next = f;
			}
			if (next < 0)
				return -1;
			behind = next;
			cur = fn[next].cfg[PCI_SECONDARY_BUS];
		}
		return -1;
	}
};

/* The tree of the case in progress: the accessors reach it through the root bus's platform data. */
FakeTree *tree_of(struct pci_bus *bus)
{
	return container_of(static_cast<struct pci_sysdata *>(bus->sysdata), FakeTree, sysdata);
}

struct pci_bus *root_of(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus;
}

int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	FakeTree *t = tree_of(bus);
	t->reads++;
	int f = t->route(root_of(bus)->number, bus->number, devfn);
	if (f < 0 || where < 0 || where + size > 4096) {
		*val = ~0U;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (t->on_read)
		t->on_read(t, f, where, size);
	u32 v = 0;
	memcpy(&v, &t->fn[f].cfg[where], static_cast<size_t>(size));
	*val = v;
	return 0;
}

int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	FakeTree *t = tree_of(bus);
	int f = t->route(root_of(bus)->number, bus->number, devfn);
	if (f < 0 || where < 0 || where + size > 4096)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (where == PCI_BRIDGE_CONTROL && size == 2 && (val & PCI_BRIDGE_CTL_BUS_RESET))
		t->bus_resets++;
	for (int i = 0; i < size; i++) {
		u8 m = t->fn[f].wmask[where + i], b = static_cast<u8>(val >> (8 * i));
		u8 c = t->w1c_byte(f, where + i);
		u8 v = static_cast<u8>((t->fn[f].cfg[where + i] & ~m) | (b & m));
		t->fn[f].cfg[where + i] = static_cast<u8>(v & ~(b & c));
	}
	if (t->on_write)
		t->on_write(t, f, where, size, val);
	return 0;
}

struct pci_ops fake_ops = {.read = fake_read, .write = fake_write};

/* One case's tree and the root bus scanned from it; everything is removed again at the end. */
struct Scan {
	FakeTree *t;
	struct pci_bus *root = nullptr;
	struct resource io = {.start = 0x10000, .end = 0x1ffff, .name = "fake io", .flags = IORESOURCE_IO};
	struct resource mem = {.start = 0, .end = ~0ULL, .name = "fake mem", .flags = IORESOURCE_MEM};
	resource_size_t mem_offset = 0; /* processor address minus bus address in the memory window */

	Scan() : t(static_cast<FakeTree *>(kzalloc(sizeof(FakeTree), GFP_KERNEL)))
	{
		if (t)
			t->sysdata.domain = FAKE_DOMAIN;
	}
	bool scan(int busnr = 0)
	{
		LIST_HEAD(windows);
		pci_add_resource(&windows, &io);
		pci_add_resource_offset(&windows, &mem, mem_offset);
		root = pci_scan_root_bus(nullptr, busnr, &fake_ops, &t->sysdata, &windows);
		if (!root)
			pci_free_resource_list(&windows);
		return root != nullptr;
	}
	struct pci_dev *dev(int busnr, unsigned int devfn)
	{
		struct pci_bus *b = pci_find_bus(FAKE_DOMAIN, busnr);
		struct pci_dev *d = b ? pci_get_slot(b, devfn) : nullptr;
		pci_dev_put(d); /* the scan's own reference keeps it */
		return d;
	}
	~Scan()
	{
		if (root) {
			pci_stop_root_bus(root);
			pci_remove_root_bus(root);
		}
		kfree(t);
	}
	Scan(const Scan &) = delete;
	Scan &operator=(const Scan &) = delete;
};

inline void release_service_device(struct device *dev) { kfree(to_pcie_device(dev)); }

/* A port's service device as the port driver makes one, freed at its last reference; none without memory. */
inline struct pcie_device *new_service_device(struct pci_dev *port, int irq, const char *name)
{
	auto *srv = static_cast<struct pcie_device *>(kzalloc(sizeof(struct pcie_device), GFP_KERNEL));
	if (!srv)
		return nullptr;
	device_initialize(&srv->device);
	srv->device.release = release_service_device;
	dev_set_name(&srv->device, "%s", name);
	srv->port = port;
	srv->irq = irq;
	return srv;
}

} // namespace
