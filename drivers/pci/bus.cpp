/*
 * Bus windows, claiming and assigning BARs in them, finding buses and
 * devices, and adding the devices of a scanned bus so drivers can bind.
 */
#include <varno/pci-aspm.h>
#include "pci.h"
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/device/bus.h>
#include <varno/export.h>

extern "C" {

void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
	struct resource_entry *entry = resource_list_create_entry(res, 0);
	if (!entry) {
		pr_err("PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}

void pci_free_resource_list(struct list_head *resources)
{
	resource_list_free(resources);
}

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
	auto *bus_res = static_cast<struct pci_bus_resource *>(kzalloc(sizeof(struct pci_bus_resource), GFP_KERNEL));
	if (!bus_res) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	bus_res->res = res;
	bus_res->flags = flags;
	list_add_tail(&bus_res->list, &bus->resources);
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	if (n < PCI_BUS_NUM_RESOURCES)
		return bus->resource[n];
	n -= PCI_BUS_NUM_RESOURCES;
	struct pci_bus_resource *bus_res;
	list_for_each_entry(bus_res, &bus->resources, list)
		if (n-- == 0)
			return bus_res->res;
	return nullptr;
}

void pci_bus_remove_resources(struct pci_bus *bus)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
		bus->resource[i] = nullptr;
	struct pci_bus_resource *bus_res, *tmp;
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		list_del(&bus_res->list);
		kfree(bus_res);
	}
}

/* The window of the device's bus that holds res: prefetchable windows only for prefetchable BARs. */
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	const struct pci_bus *bus = dev->bus;
	struct resource *r;
	int i;
	pci_bus_for_each_resource(bus, r, i) {
		if (!r)
			continue;
		/* A window or BAR without an address contains nothing, and is contained in nothing. */
		if ((r->flags | res->flags) & IORESOURCE_UNSET)
			continue;
		if (r->start > res->start || r->end < res->end)
			continue;
		if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM))
			continue;
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		return r;
	}
	return nullptr;
}

int pci_claim_resource(struct pci_dev *dev, int resource)
{
	struct resource *res = &dev->resource[resource];
	if (res->flags & IORESOURCE_UNSET) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
		return -EINVAL;
	}
	/* A ROM that the firmware left enabled at a shadow copy is not claimed. */
	if (resource == PCI_ROM_RESOURCE && (res->flags & IORESOURCE_ROM_SHADOW))
		return 0;
	/*
	 * Claimed already: asked again it would conflict with itself and be
	 * marked unset while in the tree, or be linked in a second time.
	 */
	if (res->parent)
		return 0;
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource, res);
		res->flags |= IORESOURCE_UNSET;
		return -EINVAL;
	}
	struct resource *conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource, res,
			 conflict->name, conflict);
		res->flags |= IORESOURCE_UNSET;
		return -EBUSY;
	}
	return 0;
}

/*
 * Writes a BAR's (or the ROM's) address back after assignment, and reads
 * it back: a register that does not keep the address is reported.
 */
void pci_update_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	if (resno >= PCI_IOV_RESOURCES && resno < PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS) {
		pci_iov_update_resource(dev, resno);
		return;
	}
	if (resno > PCI_ROM_RESOURCE)
		return;
	/* A virtual function's BARs read as zero; a fixed range is never moved. */
	if (dev->is_virtfn || !res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
		return;
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	u32 new_ = static_cast<u32>(region.start);
	u32 mask;
	int reg;
	if (res->flags & IORESOURCE_IO) {
		mask = 0xfffffffcu;
		new_ |= res->flags & 0x3;
	} else if (resno == PCI_ROM_RESOURCE) {
		/* A ROM nobody enabled gets its address when it is enabled. */
		if (!(res->flags & IORESOURCE_ROM_ENABLE))
			return;
		mask = PCI_ROM_ADDRESS_MASK;
		new_ |= PCI_ROM_ADDRESS_ENABLE;
	} else {
		mask = 0xfffffff0u;
		new_ |= res->flags & 0xf;
	}
	reg = resno < PCI_ROM_RESOURCE ? PCI_BASE_ADDRESS_0 + 4 * resno : dev->rom_base_reg;
	u16 cmd = 0;
	bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
	if (disable) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
	}
	u32 check;
	pci_write_config_dword(dev, reg, new_);
	pci_read_config_dword(dev, reg, &check);
	if ((new_ ^ check) & mask)
		dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, new_, check);
	if (res->flags & IORESOURCE_MEM_64) {
		new_ = static_cast<u32>(region.start >> 32);
		pci_write_config_dword(dev, reg + 4, new_);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != new_)
			dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, new_, check);
	}
	if (disable)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

/* Where the firmware had put a BAR the survey could not claim: taken again when nothing else fits. */
static int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno, resource_size_t size)
{
	resource_size_t fw_addr = pcibios_retrieve_fw_addr(dev, resno);
	if (!fw_addr)
		return -ENOMEM;
	res->start = fw_addr;
	res->end = fw_addr + size - 1;
	res->flags &= ~IORESOURCE_UNSET;
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		if (res->flags & IORESOURCE_IO)
			root = &ioport_resource;
		else
			root = &iomem_resource;
	}
	dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
	struct resource *conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name, conflict);
		res->start = 0;
		res->end = size - 1;
		res->flags |= IORESOURCE_UNSET;
		return -EBUSY;
	}
	return 0;
}

/*
 * One bus's windows for an unplaced resource, best match first: a window
 * as prefetchable and as 64-bit as the resource; for a 64-bit
 * prefetchable one then any prefetchable window; for a prefetchable or
 * 64-bit one then any window of its type. A 32-bit prefetchable resource
 * is thus not put into a 64-bit prefetchable window while a window it
 * matches better has room: the sizing of the bridge above did not count
 * it there.
 */
static int __pci_assign_resource(struct pci_bus *bus, struct pci_dev *dev, int resno, resource_size_t size,
				 resource_size_t align)
{
	struct resource *res = &dev->resource[resno];
	int ret = -ENOMEM;
	const unsigned long pref_64 = IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
	/* The window flags each attempt insists on matching. */
	unsigned long matches[3];
	int attempts = 0;
	matches[attempts++] = pref_64;
	if ((res->flags & pref_64) == pref_64)
		matches[attempts++] = IORESOURCE_PREFETCH;
	if (res->flags & pref_64)
		matches[attempts++] = 0;
	for (int attempt = 0; attempt < attempts && ret; attempt++) {
		/* Ports below 0x1000 and memory below the firmware's gap are the platform's. */
		const resource_size_t min = (res->flags & IORESOURCE_IO) ? 0x1000 : pci_mem_start;
		res->flags &= ~IORESOURCE_UNSET;
		ret = pci_bus_alloc_resource(bus, res, size, align, min, matches[attempt], pcibios_align_resource, dev);
		if (ret)
			res->flags |= IORESOURCE_UNSET;
	}
	return ret;
}

/* Space on the device's bus, or, past transparent bridges, on the buses above it. */
int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t min_align)
{
	struct pci_bus *bus = dev->bus;
	int ret;
	while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
		if (!bus->parent || !bus->self || !bus->self->transparent)
			break;
		bus = bus->parent;
	}
	return ret;
}

/* Places an unassigned BAR or bridge window in a window of its bus, as aligned as it asks. */
int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	if (res->flags & IORESOURCE_PCI_FIXED)
		return 0;
	resource_size_t size = resource_size(res);
	if (!size || !res->flags)
		return -EINVAL;
	res->flags |= IORESOURCE_UNSET;
	resource_size_t align = pci_resource_alignment(dev, res);
	if (!align) {
		dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
		return -EINVAL;
	}
	int ret = _pci_assign_resource(dev, resno, size, align);
	if (ret) {
		res->start = 0;
		res->end = size - 1;
		res->flags |= IORESOURCE_UNSET;
		dev_info(&dev->dev, "BAR %d: no space for %pR\n", resno, res);
		ret = pci_revert_fw_address(res, dev, resno, size);
	}
	if (ret) {
		dev_info(&dev->dev, "BAR %d: failed to assign %pR\n", resno, res);
		return ret;
	}
	/* Placed: the alignment a sized window carried in its start is spent. */
	res->flags &= ~(IORESOURCE_UNSET | IORES_F_STARTALIGN);
	dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

/* Grows an assigned resource by addsize, in place or elsewhere in its bus's windows; unchanged on failure. */
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
	struct resource *res = &dev->resource[resno];
	if (res->flags & IORESOURCE_PCI_FIXED)
		return 0;
	unsigned long flags = res->flags;
	struct resource *parent = res->parent;
	if (!parent) {
		res->flags |= IORESOURCE_UNSET;
		dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
		return -EINVAL;
	}
	resource_size_t start = res->start, end = res->end, size = resource_size(res) + addsize;
	release_resource(res);
	res->flags |= IORESOURCE_UNSET;
	int ret = _pci_assign_resource(dev, resno, size, min_align ? min_align : size);
	if (ret) {
		res->start = start;
		res->end = end;
		res->flags = flags;
		if (request_resource(parent, res))
			res->flags |= IORESOURCE_UNSET;
		dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res,
			 static_cast<unsigned long long>(addsize));
		return ret;
	}
	res->flags = (res->flags & ~(IORESOURCE_UNSET | IORES_F_STARTALIGN)) |
		     (flags & (IORESOURCE_SIZEALIGN | IORES_F_STARTALIGN));
	dev_info(&dev->dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res,
		 static_cast<unsigned long long>(addsize));
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

/* Cuts a bridge window down to the parent windows it overlaps; whether it changed. */
bool pci_bus_clip_resource(struct pci_dev *dev, int idx)
{
	struct pci_bus *bus = dev->bus;
	struct resource *res = &dev->resource[idx];
	struct resource orig_res = *res;
	struct resource *r;
	int i;
	pci_bus_for_each_resource(bus, r, i) {
		if (!r)
			continue;
		if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_BUS))
			continue;
		resource_size_t start = res->start > r->start ? res->start : r->start;
		resource_size_t end = res->end < r->end ? res->end : r->end;
		if (start > end)
			continue;
		if (res->start == start && res->end == end)
			return false;
		res->start = start;
		res->end = end;
		res->flags &= ~IORESOURCE_UNSET;
		orig_res.flags &= ~IORESOURCE_UNSET;
		dev_dbg(&dev->dev, "%pR clipped to %pR\n", &orig_res, res);
		return true;
	}
	return false;
}

static struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr)
{
	if (bus->number == busnr)
		return bus;
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		struct pci_bus *tmp = pci_do_find_bus(child, busnr);
		if (tmp)
			return tmp;
	}
	return nullptr;
}

/* Under pci_bus_sem. */
static struct pci_bus *pci_find_bus_locked(int domain, int busnr)
{
	struct pci_bus *bus;
	list_for_each_entry(bus, &pci_root_buses, node) {
		if (pci_domain_nr(bus) != domain)
			continue;
		struct pci_bus *tmp = pci_do_find_bus(bus, static_cast<unsigned char>(busnr));
		if (tmp)
			return tmp;
	}
	return nullptr;
}

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	RwSemReadGuard guard(pci_bus_sem);
	return pci_find_bus_locked(domain, busnr);
}

/*
 * As pci_find_bus, with a reference (pci_bus_put) taken before the lock
 * goes: a bus is unlinked under the write lock before its last reference
 * is dropped, so one found here is still alive.
 */
struct pci_bus *pci_find_bus_get(int domain, int busnr)
{
	RwSemReadGuard guard(pci_bus_sem);
	return pci_bus_get(pci_find_bus_locked(domain, busnr));
}

} // extern "C"

namespace {

int walk_bus_locked(struct pci_bus *bus, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		int ret = cb(dev, userdata);
		if (ret)
			return ret;
		if (dev->subordinate) {
			ret = walk_bus_locked(dev->subordinate, cb, userdata);
			if (ret)
				return ret;
		}
	}
	return 0;
}

} // namespace

extern "C" {

/* Every device below top, each before the devices behind it; cb must not change the hierarchy. */
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	RwSemReadGuard guard(pci_bus_sem);
	walk_bus_locked(top, cb, userdata);
}

/* The root bus after from (null: the first), in the order they were made; no reference is taken. */
struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	RwSemReadGuard guard(pci_bus_sem);
	struct list_head *n = from ? from->node.next : pci_root_buses.next;
	return n == &pci_root_buses ? nullptr : list_entry(n, struct pci_bus, node);
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	if (!bus)
		return nullptr;
	struct pci_dev *dev;
	RwSemReadGuard guard(pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->devfn == devfn)
			return pci_dev_get(dev);
	return nullptr;
}

} // extern "C"

/*
 * Every added device, in the order added, for the lookups by class and
 * address; users of the PCI events hear each addition and removal.
 */
static DEFINE_MUTEX(pci_devices_lock);
static LIST_HEAD(pci_devices);
static BLOCKING_NOTIFIER_HEAD(pci_bus_notifier);

extern "C" {

/* A device of the scan is bound now; one a caller built itself is only announced. */
void pci_bus_add_device(struct pci_dev *dev)
{
	if (device_is_registered(&dev->dev) && dev->dev.bus == &pci_bus_type) {
		pcibios_bus_add_device(dev);
		pci_fixup_device(pci_fixup_final, dev);
		pci_create_sysfs_dev_files(dev);
		pci_proc_attach_device(dev);
		pci_bridge_d3_device_changed(dev);
		dev->match_driver = true;
		int ret = device_attach(&dev->dev);
		if (ret < 0 && ret != -EPROBE_DEFER) {
			dev_warn(&dev->dev, "device attach failed (%d)\n", ret);
			pci_proc_detach_device(dev);
			pci_remove_sysfs_dev_files(dev);
		} else {
			dev->is_added = true;
		}
	}
	/*
	 * A device whose attach failed, or that was never registered, is
	 * added again by the next pass over its bus: it is listed and
	 * announced once only, or its list entry would be linked twice.
	 */
	bool first = false;
	{
		MutexGuard guard(pci_devices_lock);
		if (list_empty(&dev->global_list)) {
			list_add_tail(&dev->global_list, &pci_devices);
			first = true;
		}
	}
	if (first)
		blocking_notifier_call_chain(&pci_bus_notifier, PCI_NOTIFY_ADD_DEVICE, dev);
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		pci_bus_add_device(dev);
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_add_devices(dev->subordinate);
	}
}


/*
 * Stop: the files go and the device no longer counts as added, the
 * deepest devices and the last ones on a bus first. The objects stay.
 */
void pci_stop_bus_device(struct pci_dev *dev)
{
	if (dev->subordinate) {
		struct pci_dev *child;
		list_for_each_entry_reverse(child, &dev->subordinate->devices, bus_list)
			pci_stop_bus_device(child);
	}
	pci_pme_active(dev, false);
	pci_pme_forget(dev);
	if (dev->is_added) {
		/* The driver goes first, while its files and the link above are still there. */
		device_release_driver(&dev->dev);
		pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		dev->is_added = false;
	}
}

/*
 * Remove: everything behind a bridge first, each bus after its devices,
 * then the device leaves the device model (its driver with it), its bus
 * and the resource tree. A device already taken out is left alone.
 */
void pci_remove_bus_device(struct pci_dev *dev)
{
	if (dev->subordinate) {
		struct pci_bus *bus = dev->subordinate;
		struct pci_dev *child, *tmp;
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device(child);
		pci_remove_bus(bus);
		dev->subordinate = nullptr;
	}
	blocking_notifier_call_chain(&pci_bus_notifier, PCI_NOTIFY_DEL_DEVICE, dev);
	{
		MutexGuard guard(pci_devices_lock);
		list_del_init(&dev->global_list);
	}
	if (!(device_is_registered(&dev->dev) && dev->dev.bus == &pci_bus_type))
		return;
	device_del(&dev->dev);
	pci_bridge_d3_device_removed(dev);
	{
		RwSemWriteGuard guard(pci_bus_sem);
		list_del(&dev->bus_list);
	}
	/* Off the bus list first: the link above goes with the last function left on its bus. */
	if (dev->bus->self)
		pcie_aspm_exit_link_state(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].parent)
			release_resource(&dev->resource[i]);
	put_device(&dev->dev);
}

/* Removes the device and, for a bridge, everything behind it; the caller holds the rescan lock. */
void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}
EXPORT_SYMBOL_GPL(pci_stop_and_remove_bus_device_locked);

/* The platform has nothing to do for a device entering the device model. */
void pcibios_bus_add_device(struct pci_dev *) {}

void pci_remove_bus(struct pci_bus *bus)
{
	pci_proc_detach_bus(bus);
	pci_bus_release_busn_res(bus);
	{
		/*
		 * Walks reach a bus through its bridge as well as through the
		 * bus list: it is unhooked from both at once, before its last
		 * reference can go, so no walk enters a freed bus.
		 */
		RwSemWriteGuard guard(pci_bus_sem);
		list_del(&bus->node);
		if (bus->self && bus->self->subordinate == bus)
			bus->self->subordinate = nullptr;
	}
	if (bus->ops->remove_bus)
		bus->ops->remove_bus(bus);
	pcibios_remove_bus(bus);
	if (bus->dev_registered)
		device_del(&bus->dev);
	put_device(&bus->dev);
}

/* Stops every device of a root bus, the last first, then lets go of the host bridge's driver. */
void pci_stop_root_bus(struct pci_bus *bus)
{
	if (!pci_is_root_bus(bus))
		return;
	struct pci_dev *dev;
	list_for_each_entry_reverse(dev, &bus->devices, bus_list)
		pci_stop_bus_device(dev);
	struct pci_host_bridge *host = pci_find_host_bridge(bus);
	if (host)
		device_release_driver(&host->dev);
}

/* Removes a root bus with everything on and behind it, and its host bridge (stopped before). */
void pci_remove_root_bus(struct pci_bus *bus)
{
	if (!pci_is_root_bus(bus))
		return;
	struct pci_dev *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &bus->devices, bus_list)
		pci_remove_bus_device(dev);
	struct device *host = bus->bridge;
	get_device(host);
	pci_remove_bus(bus);
	/* The bus may be gone now: the bridge's release must not find it. */
	container_of(host, struct pci_host_bridge, dev)->bus = nullptr;
	device_unregister(host);
	put_device(host);
}

int pci_bus_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pci_bus_notifier, nb);
}

int pci_bus_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pci_bus_notifier, nb);
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev;
	MutexGuard guard(pci_devices_lock);
	list_for_each_entry(dev, &pci_devices, global_list)
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
			return pci_dev_get(dev);
	return nullptr;
}

/* Whether dev matches the lookup record (PCI_ANY_ID matches any ID; the class under its mask). */
static int match_pci_dev_by_id(struct pci_dev *dev, const struct pci_device_id *id)
{
	return pci_match_one_device(id, dev);
}

/*
 * The next added device after from whose IDs match id, with a reference
 * taken; from's reference is dropped whatever the outcome. A device
 * withdrawn meanwhile ends the walk.
 */
static struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
	struct pci_dev *found = nullptr;
	{
		MutexGuard guard(pci_devices_lock);
		struct list_head *pos = from && !list_empty(&from->global_list) ? from->global_list.next : pci_devices.next;
		if (from && list_empty(&from->global_list))
			pos = &pci_devices;
		for (; pos != &pci_devices; pos = pos->next) {
			struct pci_dev *dev = list_entry(pos, struct pci_dev, global_list);
			if (match_pci_dev_by_id(dev, id)) {
				found = pci_dev_get(dev);
				break;
			}
		}
	}
	pci_dev_put(from);
	return found;
}

/* The next device after from with these IDs and subsystem IDs (PCI_ANY_ID matches any). */
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from)
{
	WARN_ON(in_interrupt());
	struct pci_device_id id = {};
	id.vendor = vendor;
	id.device = device;
	id.subvendor = ss_vendor;
	id.subdevice = ss_device;
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_subsys);

/* The next device after from whose 24-bit class is class_ exactly. */
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	WARN_ON(in_interrupt());
	struct pci_device_id id = {};
	id.vendor = id.device = id.subvendor = id.subdevice = PCI_ANY_ID;
	id.class_ = class_;
	id.class_mask = PCI_ANY_ID;
	return pci_get_dev_by_id(&id, from);
}

/* Every added device in turn with these IDs, whatever its subsystem IDs. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

/* 1 when any added device matches any record of ids (ended by vendor, subvendor and class mask all 0). */
int pci_dev_present(const struct pci_device_id *ids)
{
	WARN_ON(in_interrupt());
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		struct pci_dev *found = pci_get_dev_by_id(ids, nullptr);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_dev_present);

/* A bus's own reference is its device's; null is ignored. */
struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}
EXPORT_SYMBOL(pci_bus_get);

void pci_bus_put(struct pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}
EXPORT_SYMBOL(pci_bus_put);

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
	unsigned char max = static_cast<unsigned char>(bus->busn_res.end);
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}
EXPORT_SYMBOL_GPL(pci_bus_max_busnr);

struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus->bridge ? container_of(bus->bridge, struct pci_host_bridge, dev) : nullptr;
}

struct device *pci_get_host_bridge_device(struct pci_dev *dev)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(dev->bus);
	return bridge ? get_device(&bridge->dev) : nullptr;
}

void pci_put_host_bridge_device(struct device *dev)
{
	put_device(dev);
}

/*
 * Bus addresses and processor addresses differ by the offset of the host
 * bridge window that holds them: the first window of the same kind, set,
 * holding the whole range. Outside every window they are the same.
 */
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	resource_size_t offset = 0;
	if (bridge) {
		struct resource_entry *window;
		list_for_each_entry(window, &bridge->windows, node) {
			const struct resource *w = window->res;
			if (((w->flags ^ res->flags) & IORES_F_TYPE_BITS) || ((w->flags | res->flags) & IORESOURCE_UNSET))
				continue;
			if (w->start <= res->start && res->end <= w->end) {
				offset = window->offset;
				break;
			}
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}
EXPORT_SYMBOL(pcibios_resource_to_bus);

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	resource_size_t offset = 0;
	if (bridge) {
		struct resource_entry *window;
		list_for_each_entry(window, &bridge->windows, node) {
			const struct resource *w = window->res;
			if (((w->flags ^ res->flags) & IORES_F_TYPE_BITS) || ((w->flags | res->flags) & IORESOURCE_UNSET))
				continue;
			u64 bus_start = w->start - window->offset, bus_end = w->end - window->offset;
			if (bus_start <= region->start && region->end <= bus_end) {
				offset = window->offset;
				break;
			}
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}
EXPORT_SYMBOL(pcibios_bus_to_resource);

/* What frees the bridge's private data when the bridge goes. */
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data)
{
	bridge->release_fn = release_fn;
	bridge->release_data = release_data;
}
EXPORT_SYMBOL_GPL(pci_set_host_bridge_release);

/* The root port above a device, climbing only through PCI Express bridges. */
struct pci_dev *pci_find_pcie_root_port(struct pci_dev *dev)
{
	struct pci_dev *bridge, *highest_pcie_bridge = nullptr;
	if (dev->is_virtfn)
		dev = dev->physfn;
	bridge = pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
	while (bridge && pci_is_pcie(bridge)) {
		highest_pcie_bridge = bridge;
		bridge = pci_is_root_bus(bridge->bus) ? nullptr : bridge->bus->self;
	}
	if (highest_pcie_bridge && pci_pcie_type(highest_pcie_bridge) == PCI_EXP_TYPE_ROOT_PORT)
		return highest_pcie_bridge;
	return nullptr;
}
EXPORT_SYMBOL(pci_find_pcie_root_port);

/* The BAR that holds res, or null. */
struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		struct resource *r = &dev->resource[i];
		if (r->start && r->start <= res->start && res->end <= r->end && (r->flags & res->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_resource);

/* Claims a host bridge's I/O and memory windows as managed resources of dev. */
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources)
{
	struct resource_entry *win;
	list_for_each_entry(win, resources, node) {
		struct resource *res = win->res, *parent;
		if (res->flags & IORESOURCE_IO)
			parent = &ioport_resource;
		else if (res->flags & IORESOURCE_MEM)
			parent = &iomem_resource;
		else
			continue;
		int err = devm_request_resource(dev, parent, res);
		if (err)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(devm_request_pci_bus_resources);

} // extern "C"

namespace {

constexpr struct pci_bus_region pci_32_bit = {0, 0xffffffffULL};
constexpr struct pci_bus_region pci_64_bit = {0, ~0ULL};
constexpr struct pci_bus_region pci_high = {0x100000000ULL, ~0ULL};

/* Clips a window to a region of bus addresses; an empty intersection gives an empty window. */
void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res, const struct pci_bus_region *region,
				 struct resource *out)
{
	struct pci_bus_region r;
	out->flags = res->flags;
	pcibios_resource_to_bus(bus, &r, res);
	if (r.start < region->start)
		r.start = region->start;
	if (r.end > region->end)
		r.end = region->end;
	if (r.end < r.start) {
		out->start = 1;
		out->end = 0;
		return;
	}
	pcibios_bus_to_resource(bus, out, &r);
}

int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			      resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data,
			      const struct pci_bus_region *region)
{
	type_mask |= IORES_F_TYPE_BITS;
	struct resource *r;
	int i;
	pci_bus_for_each_resource(bus, r, i) {
		if (!r)
			continue;
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		/* A window of a bridge that got no space itself holds nothing. */
		if (!r->parent && !pci_is_root_bus(bus))
			continue;
		/* A prefetchable window is no place for a non-prefetchable resource. */
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		struct resource avail = {};
		pci_clip_resource_to_region(bus, r, region, &avail);
		if (avail.start > avail.end)
			continue;
		/* A window already programmed keeps what is placed in it inside. */
		resource_size_t min_used = avail.start ? avail.start : min;
		if (min_used < min)
			min_used = min;
		resource_size_t max = avail.end;
		if (!allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data))
			return 0;
	}
	return -ENOMEM;
}

} // namespace

extern "C" {

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data)
{
	if (res->flags & IORESOURCE_MEM_64) {
		int rc = pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_high);
		if (rc == 0)
			return 0;
		return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_64_bit);
	}
	return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_32_bit);
}
EXPORT_SYMBOL(pci_bus_alloc_resource);

/* Hotplug drivers leave alone the link changes this device's driver causes itself. */
void pci_ignore_hotplug(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
	dev->ignore_hotplug = true;
	if (bridge)
		bridge->ignore_hotplug = true;
}
EXPORT_SYMBOL_GPL(pci_ignore_hotplug);

/* The pin at the root bus and the device through which the interrupt arrives there; -1 without a pin. */
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
	u8 pin = dev->pin;
	if (!pin)
		return -1;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}
EXPORT_SYMBOL_GPL(pci_get_interrupt_pin);

/* CardBus bridges need nothing of the platform here. */
void pci_fixup_cardbus(struct pci_bus *) {}

} // extern "C"
