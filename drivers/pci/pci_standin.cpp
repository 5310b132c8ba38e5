/*
 * STAND-IN for the PCI core's device services until the PCI core is built:
 * configuration access through the bus's operations, enabling as a count,
 * BAR mapping and the driver list. Nothing enumerates a bus yet, so the
 * only devices are the ones a caller builds itself.
 */
#include <varno/pci.h>
#include <varno/iomap.h>
#include <asm/io.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/notifier.h>
#include <varno/device/bus.h>

/* Marks PCI devices a caller builds; nothing registers it or binds through it yet. */
struct bus_type pci_bus_type = { .name = "pci" };

static int bus_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	if (!bus || !bus->ops || (where & (size - 1))) {
		*val = ~0U;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return bus->ops->read(bus, devfn, where, size, val);
}

static int bus_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (!bus || !bus->ops || (where & (size - 1)))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return bus->ops->write(bus, devfn, where, size, val);
}

extern "C" int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	u32 v;
	int ret = bus_read(bus, devfn, where, 1, &v);
	*val = static_cast<u8>(v);
	return ret;
}

extern "C" int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	u32 v;
	int ret = bus_read(bus, devfn, where, 2, &v);
	*val = static_cast<u16>(v);
	return ret;
}

extern "C" int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	return bus_read(bus, devfn, where, 4, val);
}

extern "C" int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return bus_write(bus, devfn, where, 1, val);
}

extern "C" int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return bus_write(bus, devfn, where, 2, val);
}

extern "C" int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return bus_write(bus, devfn, where, 4, val);
}

extern "C" int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

extern "C" int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

extern "C" int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

extern "C" int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

extern "C" int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

extern "C" int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

/* Turns on decoding of the BAR kinds the device has (the PCI core will also route its interrupt). */
extern "C" int pci_enable_device(struct pci_dev *dev)
{
	if (dev->enable_cnt++ > 0)
		return 0;
	u16 cmd = 0, want = 0;
	for (const struct resource &r : dev->resource) {
		if (r.flags & IORESOURCE_IO)
			want |= PCI_COMMAND_IO;
		if (r.flags & IORESOURCE_MEM)
			want |= PCI_COMMAND_MEMORY;
	}
	if (pci_read_config_word(dev, PCI_COMMAND, &cmd)) {
		dev->enable_cnt--;
		return -EIO;
	}
	if ((cmd & want) != want)
		pci_write_config_word(dev, PCI_COMMAND, cmd | want);
	return 0;
}

extern "C" void pci_disable_device(struct pci_dev *dev)
{
	if (dev->enable_cnt <= 0 || --dev->enable_cnt > 0)
		return;
	u16 cmd;
	if (!pci_read_config_word(dev, PCI_COMMAND, &cmd) && (cmd & PCI_COMMAND_MASTER))
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	dev->is_busmaster = false;
}

static void pcim_disable(void *data)
{
	pci_disable_device(static_cast<struct pci_dev *>(data));
}

extern "C" int pcim_enable_device(struct pci_dev *dev)
{
	int ret = pci_enable_device(dev);
	if (ret)
		return ret;
	return devm_add_action_or_reset(&dev->dev, pcim_disable, dev);
}

extern "C" void pci_set_master(struct pci_dev *dev)
{
	u16 cmd;
	if (!pci_read_config_word(dev, PCI_COMMAND, &cmd) && !(cmd & PCI_COMMAND_MASTER))
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MASTER);
	dev->is_busmaster = true;
}

extern "C" int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = true;
	return 0;
}

/* Writes the saved header back, the command register last. */
extern "C" void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	for (int i = 15; i >= 0; i--) {
		u32 now;
		pci_read_config_dword(dev, i * 4, &now);
		if (now != dev->saved_config_space[i])
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
	}
	dev->state_saved = false;
}

extern "C" void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= PCI_NUM_RESOURCES)
		return nullptr;
	resource_size_t start = pci_resource_start(dev, bar), len = pci_resource_len(dev, bar);
	if (!len)
		return nullptr;
	if (maxlen && len > maxlen)
		len = maxlen;
	unsigned long flags = pci_resource_flags(dev, bar);
	if (flags & IORESOURCE_IO)
		return ioport_map(start, len);
	if (flags & IORESOURCE_MEM)
		return ioremap(start, len);
	return nullptr;
}

/* Port cookies need no undoing; only memory mappings are taken down. */
extern "C" void pci_iounmap(struct pci_dev *dev, void *addr)
{
	for (int bar = 0; addr && bar < PCI_NUM_RESOURCES; bar++) {
		unsigned long flags = pci_resource_flags(dev, bar);
		resource_size_t start = pci_resource_start(dev, bar);
		if ((flags & IORESOURCE_IO) && addr == ioport_map(start, 0))
			return;
	}
	if (addr)
		iounmap(addr);
}

struct pcim_bar {
	struct pci_dev *dev;
	int bar;
};

static void pcim_unmap(void *data)
{
	auto *pb = static_cast<struct pcim_bar *>(data);
	void *addr = pb->dev->iomap_table[pb->bar];
	pb->dev->iomap_table[pb->bar] = nullptr;
	if (addr && (pci_resource_flags(pb->dev, pb->bar) & IORESOURCE_MEM))
		iounmap(addr);
	kfree(pb);
}

extern "C" void *pcim_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= PCI_NUM_RESOURCES)
		return nullptr;
	if (dev->iomap_table[bar])
		return dev->iomap_table[bar];
	auto *pb = static_cast<struct pcim_bar *>(kmalloc(sizeof(struct pcim_bar), GFP_KERNEL));
	if (!pb)
		return nullptr;
	void *addr = pci_iomap(dev, bar, maxlen);
	if (!addr) {
		kfree(pb);
		return nullptr;
	}
	*pb = {dev, bar};
	dev->iomap_table[bar] = addr;
	if (devm_add_action_or_reset(&dev->dev, pcim_unmap, pb))
		return nullptr;
	return addr;
}

extern "C" void *const *pcim_iomap_table(struct pci_dev *dev)
{
	return dev->iomap_table;
}

extern "C" struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}

extern "C" void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

extern "C" struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	if (!bus)
		return nullptr;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->devfn == devfn)
			return pci_dev_get(dev);
	return nullptr;
}

static bool id_matches(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

extern "C" const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (id_matches(ids, dev))
			return ids;
	return nullptr;
}

static DEFINE_MUTEX(pci_drivers_lock);
static LIST_HEAD(pci_drivers);

extern "C" int pci_register_driver(struct pci_driver *drv)
{
	if (!drv->driver.name)
		drv->driver.name = drv->name;
	MutexGuard guard(pci_drivers_lock);
	list_add_tail(&drv->node, &pci_drivers);
	return 0;
}

extern "C" void pci_unregister_driver(struct pci_driver *drv)
{
	MutexGuard guard(pci_drivers_lock);
	list_del(&drv->node);
}

static DEFINE_MUTEX(pci_devices_lock);
static LIST_HEAD(pci_devices);
static BLOCKING_NOTIFIER_HEAD(pci_bus_notifier);

extern "C" void pci_bus_add_device(struct pci_dev *dev)
{
	mutex_lock(&pci_devices_lock);
	list_add_tail(&dev->global_list, &pci_devices);
	mutex_unlock(&pci_devices_lock);
	blocking_notifier_call_chain(&pci_bus_notifier, PCI_NOTIFY_ADD_DEVICE, dev);
}

extern "C" void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	blocking_notifier_call_chain(&pci_bus_notifier, PCI_NOTIFY_DEL_DEVICE, dev);
	MutexGuard guard(pci_devices_lock);
	list_del_init(&dev->global_list);
}

extern "C" int pci_bus_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pci_bus_notifier, nb);
}

extern "C" int pci_bus_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pci_bus_notifier, nb);
}

extern "C" struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev, *found = nullptr;
	MutexGuard guard(pci_devices_lock);
	list_for_each_entry(dev, &pci_devices, global_list)
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn) {
			found = pci_dev_get(dev);
			break;
		}
	return found;
}

extern "C" struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	struct pci_dev *found = nullptr;
	mutex_lock(&pci_devices_lock);
	struct list_head *pos = from && !list_empty(&from->global_list) ? from->global_list.next : pci_devices.next;
	if (from && list_empty(&from->global_list))
		pos = &pci_devices; /* withdrawn meanwhile: the walk ends */
	for (; pos != &pci_devices; pos = pos->next) {
		struct pci_dev *dev = list_entry(pos, struct pci_dev, global_list);
		if ((dev->class_ >> 8) == class_) {
			found = pci_dev_get(dev);
			break;
		}
	}
	mutex_unlock(&pci_devices_lock);
	pci_dev_put(from);
	return found;
}

extern "C" int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
	if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		cmd = decode ? (cmd | command_bits) : (cmd & ~command_bits);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
		return 0;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		ctl = decode ? (ctl | PCI_BRIDGE_CTL_VGA) : (ctl & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
	}
	return 0;
}
