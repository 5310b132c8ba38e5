/*
 * A PCI device of our own making for the driver suites: 256 bytes of
 * configuration space behind a one-device bus, BARs as resources, and a
 * device that is initialised but never added (its managed resources go
 * when the fixture does).
 */
#pragma once
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ioport.h>

struct FakePci {
	struct pci_bus bus;
	struct pci_dev pdev;
	u8 cfg[256];

	static FakePci *of(struct pci_bus *b) { return container_of(b, FakePci, bus); }

	static int read(struct pci_bus *b, unsigned int, int where, int size, u32 *val)
	{
		FakePci *f = of(b);
		u32 v = 0;
		if (where < 0 || where + size > 256)
			return PCIBIOS_DEVICE_NOT_FOUND;
		memcpy(&v, &f->cfg[where], size);
		*val = v;
		return 0;
	}
	static int write(struct pci_bus *b, unsigned int, int where, int size, u32 val)
	{
		FakePci *f = of(b);
		if (where < 0 || where + size > 256)
			return PCIBIOS_DEVICE_NOT_FOUND;
		memcpy(&f->cfg[where], &val, size);
		return 0;
	}
	static void release(struct device *) {}

	static struct pci_ops ops;

	u8 cfg8(int where) const { return cfg[where]; }
	u16 cfg16(int where) const { u16 v; memcpy(&v, &cfg[where], 2); return v; }
	u32 cfg32(int where) const { u32 v; memcpy(&v, &cfg[where], 4); return v; }
	void set32(int where, u32 v) { memcpy(&cfg[where], &v, 4); }

	/*
	 * The card's own bus windows: a BAR is claimed in them, as the
	 * enumeration claims a real device's in its bridge's, so that enabling
	 * the device finds it in a resource tree (the global one is left alone).
	 */
	struct resource io_window, mem_window;

	void io_bar(int bar, resource_size_t start, resource_size_t len) { set_bar(bar, start, len, IORESOURCE_IO); }
	void mem_bar(int bar, resource_size_t start, resource_size_t len) { set_bar(bar, start, len, IORESOURCE_MEM); }
	void set_bar(int bar, resource_size_t start, resource_size_t len, unsigned long type)
	{
		struct resource *r = &pdev.resource[bar];

		if (r->parent)
			release_resource(r);
		*r = {};
		r->start = start;
		r->end = start + len - 1;
		r->flags = type;
		request_resource(type == IORESOURCE_IO ? &io_window : &mem_window, r);
	}
	void release_bars()
	{
		for (auto &r : pdev.resource)
			if (r.parent)
				release_resource(&r);
	}
};

inline struct pci_ops FakePci::ops = {.read = FakePci::read, .write = FakePci::write};

/* Owns one FakePci on the heap for the length of a case. */
struct FakePciDev {
	FakePci *f;
	bool added = false;

	FakePciDev(u16 vendor, u16 device, u16 subvendor = 0, u16 subdevice = 0, u32 class_ = 0)
		: f(static_cast<FakePci *>(kzalloc(sizeof(FakePci), GFP_KERNEL)))
	{
		if (!f)
			return;
		f->io_window = {};
		f->io_window.name = "fake PCI I/O";
		f->io_window.end = IO_SPACE_LIMIT;
		f->io_window.flags = IORESOURCE_IO;
		f->mem_window = {};
		f->mem_window.name = "fake PCI memory";
		f->mem_window.end = ~(resource_size_t)0;
		f->mem_window.flags = IORESOURCE_MEM;
		INIT_LIST_HEAD(&f->bus.devices);
		/* As the scan's allocation leaves it: not on the global device list until it is added. */
		INIT_LIST_HEAD(&f->pdev.global_list);
		f->bus.ops = &FakePci::ops;
		f->pdev.bus = &f->bus;
		f->pdev.devfn = PCI_DEVFN(3, 0);
		f->pdev.vendor = vendor;
		f->pdev.device = device;
		f->pdev.subsystem_vendor = subvendor;
		f->pdev.subsystem_device = subdevice;
		f->pdev.class_ = class_;
		f->pdev.irq = 11;
		memcpy(&f->cfg[0], &vendor, 2);
		memcpy(&f->cfg[2], &device, 2);
		list_add(&f->pdev.bus_list, &f->bus.devices);
		device_initialize(&f->pdev.dev);
		f->pdev.dev.release = FakePci::release;
		dev_set_name(&f->pdev.dev, "0000:00:%02x.%d", PCI_SLOT(f->pdev.devfn), PCI_FUNC(f->pdev.devfn));
	}
	/* Makes the device visible, for drivers that hang devices of their own below it. */
	bool add()
	{
		added = f && device_add(&f->pdev.dev) == 0;
		return added;
	}
	~FakePciDev()
	{
		if (f) {
			devres_release_all(&f->pdev.dev);
			if (added)
				device_del(&f->pdev.dev);
			put_device(&f->pdev.dev);
			f->release_bars();
			kfree(f);
		}
	}
	FakePciDev(const FakePciDev &) = delete;
	FakePciDev &operator=(const FakePciDev &) = delete;
	struct pci_dev *operator->() { return &f->pdev; }
	struct pci_dev *dev() { return &f->pdev; }
};
