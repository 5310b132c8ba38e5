/*
 * Bus scan: root buses and their host bridges, slots and functions, the
 * header of each function found (BARs sized, bridge windows read), bus
 * numbers for bridges, and the device records that everything else in the
 * PCI core works on. Matching of drivers is held off until the whole bus
 * has been scanned (pci_bus_add_devices).
 */
#include <varno/pci-aspm.h>
#include "pci.h"
#include <varno/aer.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/mutex.h>
#include <varno/device/class.h>
#include <varno/init.h>
#include <varno/device/bus.h>
#include <varno/export.h>

// Builds the tree of pci_bus and pci_dev records by walking down from a root bus.
// pci_create_root_bus makes the root and its host bridge; pci_scan_child_bus then probes its 32
// slots and passes the bridges it finds to pci_scan_bridge_nested, which creates or finds the bus
// behind each and recurses into it. A function goes through pci_scan_single_device: vendor ID
// read, record allocated, header decoded by pci_setup_device, then published by pci_device_add.
// pci_bus_sem is held for writing while a bus or function is linked into its list, and bus-number
// ranges form a resource tree of their own per domain.
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
// Reached through the lock, unlock and trylock functions below. It is separate from pci_bus_sem,
// which is held just for the list insertions; the scan functions here do not take this mutex
// themselves.
static DEFINE_MUTEX(pci_rescan_remove_lock);

/* Bridges below a root bus, at most: far more than any real hierarchy nests. */
#define PCI_MAX_BRIDGE_DEPTH 32

// The full bus-number range, given by pci_scan_bus to roots whose caller supplies no windows.
static struct resource busn_resource = {
	.start = 0, .end = 255, .name = "PCI busn", .flags = IORESOURCE_BUS,
	.desc = 0, .parent = nullptr, .sibling = nullptr, .child = nullptr,
};

/* Bus-number records of each domain: the roots of the bus-number trees. */
struct pci_domain_busn_res {
	struct list_head list;
	// Embedded rather than pointed to: its address becomes the parent of root bus ranges, so a
	// record must stay in place for as long as any range hangs below it.
	struct resource res;
	int domain_nr;
};
static LIST_HEAD(pci_domain_busn_res_list);

// Finds the domain's record or creates it on first use, covering buses 0 to 255. Returns null when
// the allocation fails, which pci_bus_insert_busn_res treats as a range that could not be
// inserted.
static struct resource *get_pci_domain_busn_res(int domain_nr)
{
	struct pci_domain_busn_res *r;
	list_for_each_entry(r, &pci_domain_busn_res_list, list)
		if (r->domain_nr == domain_nr)
			return &r->res;
	r = static_cast<struct pci_domain_busn_res *>(kzalloc(sizeof(*r), GFP_KERNEL));
	if (!r)
		return nullptr;
	r->domain_nr = domain_nr;
	r->res.start = 0;
	r->res.end = 0xff;
	r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
	list_add_tail(&r->list, &pci_domain_busn_res_list);
	return &r->res;
}

// Runs when the last reference to a bus goes. It gives back the bridge reference taken when the
// bus was created, then frees the list of extra resources, and the bus itself last because both
// steps read it.
static void release_pcibus_dev(struct device *dev)
{
	struct pci_bus *bus = to_pci_bus(dev);
	put_device(bus->bridge);
	pci_bus_remove_resources(bus);
	kfree(bus);
}

static struct class_ pcibus_class = {.name = "pci_bus", .dev_groups = pcibus_groups, .dev_release = release_pcibus_dev};

static int pcibus_class_init(void)
{
	return class_register(&pcibus_class);
}
// The class has to exist before a bus device is added with it, so it is registered at an early
// initcall level.
postcore_initcall(pcibus_class_init);

// Match callback that accepts whatever it is shown, so the search in no_pci_devices stops at the
// first device.
static int find_anything(struct device *, void *)
{
	return 1;
}

extern "C" {

/* Whether no function at all is registered on the PCI bus. */
bool no_pci_devices(void)
{
	struct device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, find_anything);
	// The answer is recorded before the reference from the search is dropped, as the pointer must
	// not be relied on afterwards.
	bool no_devices = !dev;
	put_device(dev);
	return no_devices;
}
EXPORT_SYMBOL(no_pci_devices);

void pci_lock_rescan_remove(void)
{
	mutex_lock(&pci_rescan_remove_lock);
}

void pci_unlock_rescan_remove(void)
{
	mutex_unlock(&pci_rescan_remove_lock);
}

// Returns true when the lock was taken, in which case the caller must unlock it; false means it is
// held elsewhere and nothing is to be undone.
bool pci_trylock_rescan_remove(void)
{
	return mutex_trylock(&pci_rescan_remove_lock);
}

// Sets the bus's number range and links it below the parent bus's range, or below the domain's
// record for a root bus. Returns 1 when linked and 0 on a conflict or a missing domain record. The
// range in b->busn_res is set even on 0; it is then merely outside the tree, which res->parent
// shows.
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
	struct resource *res = &b->busn_res, *parent_res;
	res->start = static_cast<resource_size_t>(bus);
	res->end = static_cast<resource_size_t>(bus_max);
	res->flags = IORESOURCE_BUS;
	if (!pci_is_root_bus(b)) {
		parent_res = &b->parent->busn_res;
	} else {
		parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
		res->flags |= IORESOURCE_PCI_FIXED;
	}
	if (!parent_res)
		return 0;
	struct resource *conflict = request_resource_conflict(parent_res, res);
	if (conflict) {
		dev_dbg(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
			pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
		return 0;
	}
	return 1;
}

// Moves the end of the range and leaves its start alone: a range starting at 3 with bus_max 7 gets
// size 5. An end below the start is refused with -EINVAL.
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
	struct resource *res = &b->busn_res;
	if (static_cast<resource_size_t>(bus_max) < res->start)
		return -EINVAL;
	// Copied because adjust_resource changes the range in place and the message below prints the
	// old one.
	struct resource old_res = *res;
	resource_size_t size = static_cast<resource_size_t>(bus_max) - res->start + 1;
	int ret = adjust_resource(res, res->start, size);
	dev_dbg(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is", bus_max);
	// No parent means an earlier insertion met a conflict. The range with its new end may fit now,
	// so the insertion is tried again.
	if (!ret && !res->parent)
		pci_bus_insert_busn_res(b, static_cast<int>(res->start), static_cast<int>(res->end));
	return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
	struct resource *res = &b->busn_res;
	// A range that was never set or never linked has nothing to release.
	if (!res->flags || !res->parent)
		return;
	int ret = release_resource(res);
	dev_dbg(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

} // extern "C"

// Returns a zeroed bus with empty lists and unknown speeds. The embedded device is not initialised
// here: callers do that next, and from then on the bus is freed by put_device, not kfree.
static struct pci_bus *pci_alloc_bus(void)
{
	auto *b = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->resources);
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	return b;
}

// The creator's release hook runs first, while the windows and the bridge record still exist for
// it to use.
static void pci_release_host_bridge_dev(struct device *dev)
{
	auto *bridge = container_of(dev, struct pci_host_bridge, dev);
	if (bridge->release_fn)
		bridge->release_fn(bridge);
	resource_list_free(&bridge->windows);
	kfree(bridge);
}

// Frees a function's record once its last reference is gone. The bus reference taken in
// pci_alloc_dev is dropped after the helpers have run, so the bus outlives them.
static void pci_release_dev(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	pcibios_release_device(pci_dev);
	pci_vpd_release(pci_dev);
	pci_iov_release(pci_dev);
	pci_free_cap_save_buffers(pci_dev);
	if (pci_dev->bus)
		put_device(&pci_dev->bus->dev);
	kfree(pci_dev->driver_override);
	kfree(pci_dev->dma_alias_mask);
	kfree(pci_dev);
}

static const struct device_type pci_dev_type = {
	.name = nullptr,
	.groups = pci_dev_attr_groups,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nullptr,
	.pm = nullptr,
};

// Returns a zeroed record holding one reference to itself and, if a bus is given, one to that bus.
// After device_initialize an error path must use put_device, which ends in pci_release_dev and
// returns the bus reference too.
extern "C" struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	INIT_LIST_HEAD(&dev->global_list);
	device_initialize(&dev->dev);
	dev->dev.type = &pci_dev_type;
	dev->dev.release = pci_release_dev;
	dev->bus = bus;
	if (bus)
		get_device(&bus->dev);
	return dev;
}

/*
 * The MSI domain a bus's functions inherit: the nearest bridge above that
 * has one. At the root the host bridge's firmware would name one; neither
 * ACPI host bridges nor firmware nodes of root buses exist here, so a root
 * bus has none and its functions use the system's default domain.
 */
extern "C" void pci_set_bus_msi_domain(struct pci_bus *bus)
{
	struct irq_domain *d = nullptr;
	// The walk starts at the bus itself, whose self is the bridge leading to it, and stops at the
	// first bridge with a domain. A bus with no self is passed over.
	for (struct pci_bus *b = bus; b && !d; b = b->parent)
		if (b->self)
			d = b->self->dev.msi_domain;
	bus->dev.msi_domain = d;
}

/* Registers the bus's own device; a bus that cannot be registered stays usable. */
static void pci_register_bus_dev(struct pci_bus *b, struct device *parent)
{
	pci_set_bus_msi_domain(b);
	b->dev.class_ = &pcibus_class;
	b->dev.parent = parent;
	// Domain 0 and bus 0x1a give the name 0000:1a.
	dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), b->number);
	// The result is kept because the callers differ: pci_create_root_bus gives up on a failure,
	// while pci_add_new_bus carries on with the bus.
	b->dev_registered = device_add(&b->dev) == 0;
	WARN_ON(!b->dev_registered);
}

// Creates the root bus and its host bridge and links the bus into pci_root_buses. On success the
// entries of the resources list move to the bridge and the caller's list ends up empty. On a null
// return the list has not been touched and still belongs to the caller, as pci_scan_bus relies on.
extern "C" struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
						struct list_head *resources)
{
	struct pci_bus *b = pci_alloc_bus();
	if (!b)
		return nullptr;
	device_initialize(&b->dev);
	b->dev.class_ = &pcibus_class; /* its release frees the bus on every path */
	b->sysdata = sysdata;
	b->ops = ops;
	b->number = static_cast<unsigned char>(bus);
	b->busn_res.start = static_cast<resource_size_t>(bus);
	b->domain_nr = pcibios_domain_nr(sysdata);
	// A bus number may appear once per domain. On a duplicate the new bus is dropped through its
	// class release and the existing one is left as it was.
	struct pci_bus *b2 = pci_find_bus(pci_domain_nr(b), bus);
	if (b2) {
		dev_dbg(&b2->dev, "bus already known\n");
		put_device(&b->dev);
		return nullptr;
	}
	auto *bridge = static_cast<struct pci_host_bridge *>(kzalloc(sizeof(struct pci_host_bridge), GFP_KERNEL));
	if (!bridge) {
		put_device(&b->dev);
		return nullptr;
	}
	INIT_LIST_HEAD(&bridge->windows);
	bridge->bus = b;
	device_initialize(&bridge->dev);
	bridge->dev.parent = parent;
	bridge->dev.release = pci_release_host_bridge_dev;
	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
	// Once initialised, the bridge is freed by dropping its reference, even if device_add failed;
	// its release function then frees the record.
	if (pcibios_root_bridge_prepare(bridge) || device_add(&bridge->dev)) {
		put_device(&bridge->dev);
		put_device(&b->dev);
		return nullptr;
	}
	// The bus holds its own reference to the bridge, given back in release_pcibus_dev.
	b->bridge = get_device(&bridge->dev);
	pci_register_bus_dev(b, b->bridge);
	if (!b->dev_registered) {
		// Unregistering drops the creation reference of the bridge; the put of the bus then drops
		// the bus's reference to it, and both records are freed.
		device_unregister(&bridge->dev);
		put_device(&b->dev);
		return nullptr;
	}
	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
	else
		pr_info("PCI host bridge to bus %s\n", dev_name(&b->dev));

	struct resource_entry *window, *n;
	// The safe form of the loop is needed because each entry is unlinked from this list and moved
	// to the bridge's while walking.
	list_for_each_entry_safe(window, n, resources, node) {
		list_move_tail(&window->node, &bridge->windows);
		struct resource *res = window->res;
		// The offset is processor address minus bus address: a window at 0x90000000 with offset
		// 0x80000000 appears on the bus at 0x10000000.
		resource_size_t offset = window->offset;
		// For a bus-number window just the end is used, the start being this root's own number:
		// root bus 0x10 with a window of 00-ff gets 10-ff.
		if (res->flags & IORESOURCE_BUS)
			pci_bus_insert_busn_res(b, bus, static_cast<int>(res->end));
		else
			pci_bus_add_resource(b, res, 0);
		if (offset) {
			if (res->flags & IORESOURCE_IO)
				dev_info(&b->dev, "root bus resource %pR (bus address [%#06llx-%#06llx])\n", res,
					 static_cast<unsigned long long>(res->start - offset),
					 static_cast<unsigned long long>(res->end - offset));
			else
				dev_info(&b->dev, "root bus resource %pR (bus address [%#010llx-%#010llx])\n", res,
					 static_cast<unsigned long long>(res->start - offset),
					 static_cast<unsigned long long>(res->end - offset));
		} else {
			dev_info(&b->dev, "root bus resource %pR\n", res);
		}
	}
	pcibios_add_bus(b);
	// Held until the function returns. The bus is linked last, so a walker of the root list finds
	// it with its windows already in place.
	RwSemWriteGuard guard(pci_bus_sem);
	list_add_tail(&b->node, &pci_root_buses);
	return b;
}

/* Bus speeds of a bridged bus, from the register fields of its bridge's AGP, PCI-X or PCI Express capability. */
static const unsigned char pcie_link_speed[16] = {
	PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

// The order matters: agp_speed computes an index from 0 to 4 into this table.
static const unsigned char agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};

/* Indexed by the frequency field of the PCI-X bridge's secondary status. */
static const unsigned char pcix_bus_speed[16] = {
	PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX,      PCI_SPEED_100MHz_PCIX,     PCI_SPEED_133MHz_PCIX,
	PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_ECC,  PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
	PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_266,  PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
	PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_533,  PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

constexpr int PCI_CAP_ID_AGP3 = 0x0e;
// Offsets from the start of the capability, to be added to the position that pci_find_capability
// returns.
constexpr int PCI_AGP_STATUS = 4, PCI_AGP_COMMAND = 8;
constexpr int PCI_X_SSTATUS = 2;

/* The rate bits (2..0) of an AGP status or command word; AGP3 mode counts from 4x. */
static unsigned char agp_speed(int agp3, int agpstat)
{
	int index = 0;
	// The highest bit set wins, so a status word offering rates 7 gives index 3, which is AGP_4X.
	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	else
		return agp_speeds[0];
	if (agp3) {
		// In AGP3 mode bit 0 means 4x and bit 1 means 8x, so their indexes 1 and 2 become 3 and 4.
		// Bit 2 would give 5, one past the end of the table, and is turned into unknown.
		index += 2;
		if (index == 5)
			index = 0;
	}
	return agp_speeds[index];
}

extern "C" void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);

// Looks for AGP, PCI-X and PCI Express in turn. A later capability overwrites the speeds of an
// earlier one, and a bridge with none leaves both at unknown. The bus's self pointer must be set
// before the call.
static void pci_set_bus_speed(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat, agpcmd;
		pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
		bus->max_bus_speed = agp_speed(agpstat & 8, static_cast<int>(agpstat & 7));
		pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
		// The command word holds the rate selected, but the mode bit that tells how to read it is
		// again taken from the status word.
		bus->cur_bus_speed = agp_speed(agpstat & 8, static_cast<int>(agpcmd & 7));
	}
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status;
		enum pci_bus_speed max;
		pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
		// The fastest capability is tested first, since a bridge that can do 533 may also report
		// the slower modes.
		if (status & 0x8000)
			max = PCI_SPEED_133MHz_PCIX_533;
		else if (status & 0x4000)
			max = PCI_SPEED_133MHz_PCIX_266;
		else if (status & 0x0002)
			max = ((status >> 12) & 3) == 2 ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
		else
			max = PCI_SPEED_66MHz_PCIX;
		bus->max_bus_speed = static_cast<unsigned char>(max);
		// Bits 9 to 6 hold the present mode: a status of 0x0080 gives index 2, PCI-X at 100 MHz.
		bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
	}
	if (pci_is_pcie(bridge)) {
		u32 linkcap;
		u16 linksta;
		pci_read_config_dword(bridge, bridge->pcie_cap + PCI_EXP_LNKCAP, &linkcap);
		// The low four bits are a speed code: 3 stands for 8.0 GT/s.
		bus->max_bus_speed = pcie_link_speed[linkcap & 0xf];
		pci_read_config_word(bridge, bridge->pcie_cap + PCI_EXP_LNKSTA, &linksta);
		pcie_update_link_speed(bus, linksta);
	}
}

// Masking to four bits keeps the index inside the 16 entries, and codes without a known speed read
// as unknown. Besides the scan, callers holding a fresh link status value can use it to refresh
// the current speed.
extern "C" void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
	bus->cur_bus_speed = pcie_link_speed[linksta & 0xf];
}

// Creates a bus below parent that inherits its access methods, flags and domain, and links it into
// parent->children. Returns null when the allocation fails; a failed registration or add_bus call
// is reported and the bus is kept. The caller still has to insert the bus-number range.
extern "C" struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
	struct pci_bus *child = pci_alloc_bus();
	if (!child)
		return nullptr;
	device_initialize(&child->dev);
	child->dev.class_ = &pcibus_class;
	child->parent = parent;
	child->ops = parent->ops;
	child->sysdata = parent->sysdata;
	child->bus_flags = parent->bus_flags;
	child->domain_nr = parent->domain_nr;
	child->number = static_cast<unsigned char>(busnr);
	child->busn_res.start = static_cast<resource_size_t>(busnr);
	child->primary = parent->number;
	// Provisional: the real end is set by pci_bus_insert_busn_res or, after a scan behind the
	// bridge, by pci_bus_update_busn_res_end.
	child->busn_res.end = 0xff;
	struct device *dev_parent = parent->bridge;
	if (bridge) {
		child->self = bridge;
		// This reference keeps the bridge record alive as long as the bus; release_pcibus_dev
		// drops it.
		child->bridge = get_device(&bridge->dev);
		dev_parent = child->bridge;
		pci_set_bus_speed(child);
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
			// The windows are shared with the bridge, not copied: what the pci_read_bridge
			// functions store through the child lands in the bridge's own resources.
			child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
			// A pointer into the child's name buffer, which pci_scan_bridge_nested fills in at its
			// end, so the text appears here without a further assignment.
			child->resource[i]->name = child->name;
		}
		bridge->subordinate = child;
	} else {
		// Without a bridge function the bus hangs on the same bridge device as its parent and has
		// no windows of its own set here.
		child->bridge = get_device(parent->bridge);
	}
	pci_register_bus_dev(child, dev_parent);
	if (child->ops->add_bus) {
		int ret = child->ops->add_bus(child);
		if (WARN_ON(ret < 0))
			dev_err(&child->dev, "failed to add bus: %d\n", ret);
	}
	pcibios_add_bus(child);
	RwSemWriteGuard guard(pci_bus_sem);
	list_add_tail(&child->node, &parent->children);
	return child;
}

// Vendor 0x0001 is the reserved value a root port returns for a function that answers with
// configuration retry status.
static bool pci_bus_crs_vendor_id(u32 l)
{
	return (l & 0xffff) == 0x0001;
}

// Reads vendor and device ID into l and returns whether a function answered. While it reports
// retry status the read is repeated, for roughly timeout milliseconds; a timeout of 0 gives up at
// once.
extern "C" bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout)
{
	if (pci_bus_read_config_dword(bus, static_cast<unsigned int>(devfn), PCI_VENDOR_ID, l))
		return false;
	// All ones is what a read of an absent function returns. The other patterns come from boards
	// that answer for empty slots with zeros in one or both halves.
	if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
		return false;
	int delay = 1;
	while (pci_bus_crs_vendor_id(*l)) {
		if (timeout <= 0)
			return false;
		msleep(static_cast<unsigned int>(delay));
		// The wait doubles each round: 1, 2, 4 and so on. With a timeout of 60000 the last sleep
		// is 32768 ms, after which delay is 65536 and the loop gives up, about 65 seconds in all.
		delay *= 2;
		if (pci_bus_read_config_dword(bus, static_cast<unsigned int>(devfn), PCI_VENDOR_ID, l))
			return false;
		if (delay > timeout) {
			pr_warn("pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
				PCI_SLOT(devfn), PCI_FUNC(devfn));
			return false;
		}
	}
	return true;
}

/*
 * Whether the register after the BAR at pos is a BAR of the header too.
 * After a header's last BAR come other registers (a bridge's bus numbers,
 * a CardBus bridge's status, the CIS pointer): a 64-bit type claimed
 * there has no upper half to size or program. BARs outside the header
 * (the SR-IOV ones) are their caller's to bound.
 */
static bool pci_bar_has_upper_half(const struct pci_dev *dev, unsigned int pos)
{
	if (pos >= PCI_CFG_SPACE_SIZE)
		return true;
	unsigned int last = PCI_BASE_ADDRESS_5;
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE)
		last = PCI_BASE_ADDRESS_1;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		last = PCI_BASE_ADDRESS_0;
	// The last BAR has no partner: a normal header accepts a 64-bit BAR at 0x20 but not at 0x24, a
	// bridge at 0x10 but not at 0x14.
	return pos < last;
}

/*
 * Sizes one BAR: all ones written, the read-back tells which address bits
 * the function decodes. Decoding is off meanwhile, so nothing is printed
 * until the command register is back.
 */
extern "C" int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int pos)
{
	// For the expansion ROM just the address bits are written, so that sizing does not switch on
	// its enable bit.
	u32 l = 0, sz = 0, mask = type == pci_bar_mem32 ? PCI_ROM_ADDRESS_MASK : ~0U;
	u64 l64, sz64, mask64;
	u16 orig_cmd = 0;
	const char *bug = nullptr;
	bool bad_start = false, no_upper = false;
	int where = static_cast<int>(pos);

	if (!dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		// With ones written the BAR would claim addresses near the top of the space. Devices
		// marked mmio_always_on are sized with decoding left on.
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
	}
	res->name = pci_name(dev);

	pci_read_config_dword(dev, where, &l);
	pci_write_config_dword(dev, where, l | mask);
	pci_read_config_dword(dev, where, &sz);
	// The original value goes back at once, as the firmware's placement is kept where it is
	// usable.
	pci_write_config_dword(dev, where, l);
	// All ones even in the read-only type bits means nothing answered; zero makes it count as an
	// unimplemented BAR further down.
	if (sz == 0xffffffff)
		sz = 0;
	if (l == 0xffffffff)
		l = 0;

	if (type == pci_bar_unknown) {
		res->flags = decode_bar(dev, l);
		res->flags |= IORESOURCE_SIZEALIGN;
		if (res->flags & IORESOURCE_IO) {
			l64 = l & 0xfffffffcu;
			sz64 = sz & 0xfffffffcu;
			// Just the low 16 bits count for I/O, because a function may leave the upper half of
			// an I/O BAR hard-wired to zero.
			mask64 = 0xfffcu;
		} else {
			l64 = l & 0xfffffff0u;
			sz64 = sz & 0xfffffff0u;
			mask64 = 0xfffffff0u;
		}
	} else {
		// The ROM's enable bit is recorded before the mask below strips it from the address.
		if (l & PCI_ROM_ADDRESS_ENABLE)
			res->flags |= IORESOURCE_ROM_ENABLE;
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}

	/* Sized and placed as the 32-bit BAR it can only be. */
	if ((res->flags & IORESOURCE_MEM_64) && !pci_bar_has_upper_half(dev, pos)) {
		res->flags &= ~IORESOURCE_MEM_64;
		no_upper = true;
	}
	if (res->flags & IORESOURCE_MEM_64) {
		// The next register holds address bits 63 to 32 and is sized the same way. From here l and
		// sz hold the upper half, while l64 and sz64 join both.
		pci_read_config_dword(dev, where + 4, &l);
		pci_write_config_dword(dev, where + 4, ~0U);
		pci_read_config_dword(dev, where + 4, &sz);
		pci_write_config_dword(dev, where + 4, l);
		l64 |= static_cast<u64>(l) << 32;
		sz64 |= static_cast<u64>(sz) << 32;
		mask64 |= static_cast<u64>(~0U) << 32;
	}

	if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	// No writable address bits: the BAR is not implemented, and zero flags mark the resource as
	// unused.
	if (!sz64) {
		res->flags = 0;
		return 0;
	}
	if (no_upper)
		dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: 64-bit BAR without an upper half, sized as 32-bit\n", pos);
	u64 s = sz64 & mask64;
	// Isolates the lowest writable address bit, which is the size: a read-back of 0xfff00000 gives
	// 0x100000, or 1 MB.
	u64 lowest = s & (~s + 1);
	// A read-back equal to the old value is plausible just for a BAR at the very top. With 1 MB at
	// 0xfff00000 the address plus size mask fills every masked bit and is accepted; at 0xfeb00000
	// it does not, so the register ignored the write and cannot be sized.
	if (!s || (l64 == sz64 && ((l64 | (lowest - 1)) & mask64) != mask64)) {
		bug = "can't size";
	} else {
		// From here sz64 is the size minus one, ready to be added to a start address to get an
		// inclusive end.
		sz64 = lowest - 1;
		/* The BAR holds a bus address: the processor reaches it through the host bridge's window. */
		struct pci_bus_region region = {l64, l64 + sz64}, inverted;
		pcibios_bus_to_resource(dev->bus, res, &region);
		// Translating back shows whether a host bridge window really covers the address: if the
		// start does not survive the round trip, the processor cannot reach the BAR where it
		// stands.
		pcibios_resource_to_bus(dev->bus, &inverted, res);
		/* Addresses beyond what a resource holds cannot be reached by the processor. */
		if (region.end < region.start || inverted.start != region.start)
			bad_start = true;
	}
	if (bug) {
		dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: invalid BAR (%s)\n", pos, bug);
		res->flags = 0;
		res->start = res->end = 0;
		return 0;
	}
	if (bad_start) {
		// The size is kept as a range from 0 and the resource is marked as having no address yet,
		// so that one can be assigned later.
		res->flags |= IORESOURCE_UNSET;
		res->start = 0;
		res->end = sz64;
		dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
			 static_cast<unsigned long long>(l64));
	}
	if (res->flags)
		dev_dbg(&dev->dev, "reg 0x%x: %pR\n", pos, res);
	// Tells pci_read_bases how many further registers this BAR used up: 1 for the upper half of a
	// 64-bit BAR.
	return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

// Sizes the first howmany BARs into dev->resource, then the expansion ROM if rom gives its
// register offset; 0 means the header has none. Devices flagged as having non-compliant BARs are
// left alone altogether.
extern "C" void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	if (dev->non_compliant_bars)
		return;
	for (unsigned int pos = 0; pos < howmany; pos++) {
		struct resource *res = &dev->resource[pos];
		unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
		// After a 64-bit BAR 0 the loop goes on with BAR 2 at 0x18, and resource 1 stays unused,
		// so resource numbers keep matching register numbers.
		pos += static_cast<unsigned int>(__pci_read_base(dev, pci_bar_unknown, res, reg));
	}
	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = static_cast<u8>(rom);
		res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
		__pci_read_base(dev, pci_bar_mem32, res, static_cast<unsigned int>(rom));
	}
}

// Decodes the I/O window. A base byte of 0xe1 and a limit of 0xe1 give 0xe000 to 0xefff: the low
// nibble is the type and the limit names the last 4 KB block. With 1 KB windows two more bits
// count, so 0xe4 for both gives 0xe400 to 0xe7ff.
static void pci_read_bridge_io(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	unsigned long io_mask = dev->io_window_1k ? 0xfc : 0xf0;
	unsigned long io_granularity = dev->io_window_1k ? 0x400 : 0x1000;
	struct resource *res = child->resource[0];
	u8 io_base_lo, io_limit_lo;
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	unsigned long base = (io_base_lo & io_mask) << 8;
	unsigned long limit = (io_limit_lo & io_mask) << 8;
	if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
		u16 io_base_hi, io_limit_hi;
		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= static_cast<unsigned long>(io_base_hi) << 16;
		limit |= static_cast<unsigned long>(io_limit_hi) << 16;
	}
	// A base above the limit is how a bridge expresses a closed window; the resource is then left
	// as it was.
	if (base <= limit) {
		res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
		struct pci_bus_region region = {base, limit + io_granularity - 1};
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

// Decodes the memory window, which has 1 MB granularity: base 0xfe00 and limit 0xfe10 give
// 0xfe000000 to 0xfe1fffff. A base above the limit leaves the resource untouched.
static void pci_read_bridge_mmio(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	struct resource *res = child->resource[1];
	u16 mem_base_lo, mem_limit_lo;
	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	unsigned long base = (static_cast<unsigned long>(mem_base_lo) & 0xfff0) << 16;
	unsigned long limit = (static_cast<unsigned long>(mem_limit_lo) & 0xfff0) << 16;
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
		struct pci_bus_region region = {base, limit + 0xfffff};
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

// Decodes the prefetchable window like the plain memory one, with address bits 63 to 32 in two
// further registers if the type nibble says the bridge has them.
static void pci_read_bridge_mmio_pref(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	struct resource *res = child->resource[2];
	u16 mem_base_lo, mem_limit_lo;
	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	u64 base64 = (static_cast<u64>(mem_base_lo) & 0xfff0) << 16;
	u64 limit64 = (static_cast<u64>(mem_limit_lo) & 0xfff0) << 16;
	if ((mem_base_lo & 0xf) == PCI_PREF_RANGE_TYPE_64) {
		u32 mem_base_hi, mem_limit_hi;
		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		// The upper halves are used just when they are in order themselves, so registers left with
		// base above limit do not end up in the address.
		if (mem_base_hi <= mem_limit_hi) {
			base64 |= static_cast<u64>(mem_base_hi) << 32;
			limit64 |= static_cast<u64>(mem_limit_hi) << 32;
		}
	}
	if (base64 <= limit64) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if (res->flags & PCI_PREF_RANGE_TYPE_64)
			res->flags |= IORESOURCE_MEM_64;
		struct pci_bus_region region = {base64, limit64 + 0xfffff};
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

// Reads the bridge's three windows into the resources the child bus shares with it. Root buses
// return early, as their windows come from the host bridge.
extern "C" void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	if (pci_is_root_bus(child))
		return;
	dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
	// Clears the old list first; otherwise a second call would append the parent's windows for a
	// transparent bridge again.
	pci_bus_remove_resources(child);
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
	pci_read_bridge_io(child);
	pci_read_bridge_mmio(child);
	pci_read_bridge_mmio_pref(child);
	if (dev->transparent) {
		struct resource *res;
		int i;
		// A subtractive bridge also forwards what no other device claims, so whatever reaches the
		// parent can reach this bus too. The flag sets these entries apart from the bridge's own
		// windows.
		pci_bus_for_each_resource(child->parent, res, i) {
			if (res && res->flags) {
				pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
				dev_dbg(&dev->dev, "  bridge window %pR (subtractive decode)\n", res);
			}
		}
	}
}

// Some bridges ignore the upper address bits and repeat the first 256 bytes. The space counts as
// aliased if the ID dword shows up again at 0x100, 0x200 and so on to 0xf00; a single mismatch or
// failed read settles that it is not.
static bool pci_ext_cfg_is_aliased(struct pci_dev *dev)
{
	u32 header, tmp;
	pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp)
			return false;
	}
	return true;
}

// Probes the first dword beyond the 256 standard bytes. A failed read, all ones or an aliased
// space means the function has the short space; zero is accepted, as it can be an empty capability
// list.
static int pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status;
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL)
		return PCI_CFG_SPACE_SIZE;
	if (status == 0xffffffff || pci_ext_cfg_is_aliased(dev))
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

extern "C" int pci_cfg_space_size(struct pci_dev *dev)
{
	// Shifting drops the programming interface, leaving base class and subclass. The PCI Express
	// test needs the capability position, so set_pcie_port_type must have run before.
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev))
		return pci_cfg_space_size_ext(dev);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return PCI_CFG_SPACE_SIZE;
	u32 status;
	pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
	// Among PCI-X functions just those able to run at 266 or 533 MHz can have the extended space.
	if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

// Pin 0 means the function uses no interrupt pin, and irq then stays 0. Otherwise the same
// variable is reused for the line register, which holds the number the firmware stored there.
extern "C" void pci_read_irq(struct pci_dev *dev)
{
	unsigned char irq = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

static void set_pcie_port_type(struct pci_dev *pdev)
{
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	pdev->pcie_cap = static_cast<u8>(pos);
	u16 reg16;
	pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	pdev->pcie_flags_reg = reg16;
	u32 devcap;
	pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &devcap);
	// The field is an exponent: 0 means a 128 byte payload, 2 means 512.
	pdev->pcie_mpss = static_cast<u8>(devcap & 0x7);
	int type = pci_pcie_type(pdev);
	if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_PCIE_BRIDGE) {
		pdev->has_secondary_link = true;
	} else if (type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM) {
		/*
		 * Of the two ports of a link the one nearer the root has it;
		 * the port type alone is not trusted, some switches misreport it.
		 */
		struct pci_dev *below = pdev->is_virtfn && pdev->physfn ? pdev->physfn : pdev;
		struct pci_dev *parent = pci_is_root_bus(below->bus) ? nullptr : below->bus->self;
		// Links alternate down the tree: a root port has one below it, the upstream port of a
		// switch beneath it has not, so a downstream port under that one has. A port with no
		// parent bridge stays unmarked.
		if (parent && !parent->has_secondary_link)
			pdev->has_secondary_link = true;
	}
}

static void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
	u32 reg32;
	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
	// The mark makes pci_scan_child_bus_nested set aside spare bus numbers behind this bridge.
	if (reg32 & PCI_EXP_SLTCAP_HPC)
		pdev->is_hotplug_bridge = true;
}

/*
 * An IDE controller whose channel runs in compatibility mode decodes the
 * legacy ports whatever its BARs say: those ranges are its resources,
 * fixed where they are.
 */
static void pci_legacy_ide_ranges(struct pci_dev *dev)
{
	// A set progif_bit means that channel runs in native mode and its BARs are real. Bit 0 covers
	// the first channel and bit 2 the second, so a programming interface of 0x01 leaves just the
	// last two rows in force.
	static constexpr struct {
		u8 progif_bit;
		int bar;
		u16 start, end;
	} ranges[] = {
		{1, 0, 0x1f0, 0x1f7},
		{1, 1, 0x3f6, 0x3f6},
		{4, 2, 0x170, 0x177},
		{4, 3, 0x376, 0x376},
	};
	u8 progif;
	pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
	for (const auto &r : ranges) {
		if (progif & r.progif_bit)
			continue;
		struct resource *res = &dev->resource[r.bar];
		struct pci_bus_region region = {r.start, r.end};
		// Replaces whatever pci_read_bases found for this BAR, so this must run after it. The
		// fixed flag keeps the range from being moved.
		res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_info(&dev->dev, "legacy IDE quirk: reg 0x%x: %pR\n", PCI_BASE_ADDRESS_0 + 4 * r.bar, res);
	}
}

/* Reads what the header says about the function; -EIO for a header type no function may have. */
extern "C" int pci_setup_device(struct pci_dev *dev)
{
	u8 hdr_type;
	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	// Bit 7 is not part of the type: 0x81 is a bridge header on a multifunction device.
	dev->hdr_type = hdr_type & 0x7f;
	dev->multifunction = !!(hdr_type & 0x80);
	dev->error_state = pci_channel_io_normal;
	dev->current_state = PCI_UNKNOWN;
	dev->dma_mask = 0xffffffff;
	// Must come before pci_cfg_space_size below, which asks whether the function is PCI Express.
	set_pcie_port_type(dev);
	// The name is set before the messages and the BAR sizing that print it. On bus 0 of domain 0,
	// devfn 0xfb is slot 0x1f function 3, giving 0000:00:1f.3.
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
		     PCI_FUNC(dev->devfn));

	u32 class_;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
	// A register value of 0x06040001 splits into revision 0x01 and class 0x060400, the lowest byte
	// of which is the programming interface.
	dev->revision = class_ & 0xff;
	dev->class_ = class_ >> 8;
	dev_dbg(&dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_);
	dev->cfg_size = pci_cfg_space_size(dev);

	pci_fixup_device(pci_fixup_early, dev);
	// Taken again from the record, without the programming interface, because an early fixup may
	// have changed the class. Those fixups run before any BAR is touched, so non_compliant_bars
	// can still be set by them.
	class_ = dev->class_ >> 8;

	/* BARs that hold something else must not decode at whatever they read as. */
	if (dev->non_compliant_bars) {
		u16 cmd;
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			dev_info(&dev->dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
			cmd &= ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
			pci_write_config_word(dev, PCI_COMMAND, cmd);
		}
	}

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (class_ == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		if (class_ == PCI_CLASS_STORAGE_IDE)
			pci_legacy_ide_ranges(dev);
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		if (class_ != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		/* Programming interface 1: a subtractive-decode bridge. */
		dev->transparent = (dev->class_ & 0xff) == 1;
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		set_pcie_hotplug_bridge(dev);
		{
			/* A bridge names its subsystem in a capability of its own. */
			int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
			if (pos) {
				pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
				pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
			}
		}
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	// An unknown layout cannot be decoded at all, so the function is dropped:
	// pci_scan_single_device frees the record on this error.
	default:
		dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		return -EIO;
	bad:
		dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_,
			dev->hdr_type);
		// A class that contradicts the header does not drop the function. It is kept with an
		// undefined class and without BARs read, and the result is still 0.
		dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
	}
	return 0;
}

/* MSI and MSI-X are off until a driver asks for them. */
static void pci_msi_init_caps(struct pci_dev *dev)
{
	u16 ctrl;
	// The positions are stored for later use; 0 means the function lacks the capability. The
	// enable bit is written just when it is found set.
	dev->msi_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSI));
	if (dev->msi_cap) {
		pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &ctrl);
		if (ctrl & PCI_MSI_FLAGS_ENABLE)
			pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, ctrl & ~PCI_MSI_FLAGS_ENABLE);
	}
	dev->msix_cap = static_cast<u8>(pci_find_capability(dev, PCI_CAP_ID_MSIX));
	if (dev->msix_cap) {
		pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
		if (ctrl & PCI_MSIX_FLAGS_ENABLE)
			pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl & ~PCI_MSIX_FLAGS_ENABLE);
	}
}

/*
 * A device whose payload size differs from its upstream bridge's takes
 * the bridge's under the default policy; the whole-bus policies are
 * applied after the scan.
 */
static void pci_configure_mps(struct pci_dev *dev)
{
	// A virtual function is judged by the position of its physical function, whose bus leads to
	// the real upstream bridge.
	struct pci_dev *below = dev->is_virtfn && dev->physfn ? dev->physfn : dev;
	struct pci_dev *bridge = pci_is_root_bus(below->bus) ? nullptr : below->bus->self;
	if (!pci_is_pcie(dev) || !bridge || !pci_is_pcie(bridge))
		return;
	int mps = pcie_get_mps(dev);
	int p_mps = pcie_get_mps(bridge);
	if (mps == p_mps)
		return;
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
		dev_warn(&dev->dev,
			 "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and "
			 "report a bug\n",
			 mps, pci_name(bridge), p_mps);
		return;
	}
	if (pcie_bus_config != PCIE_BUS_DEFAULT)
		return;
	if (pcie_set_mps(dev, p_mps)) {
		dev_warn(&dev->dev,
			 "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
			 p_mps);
		return;
	}
	// The maximum is worked out from the exponent read in set_pcie_port_type: 128 shifted by 2 is
	// 512 bytes.
	dev_info(&dev->dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, 128 << dev->pcie_mpss);
}

/*
 * The settings of the firmware's hotplug parameter methods (_HPX, _HPP)
 * would follow; they need the ACPI interpreter, which this kernel does
 * not have, so a device keeps what the firmware left.
 */
static void pci_configure_device(struct pci_dev *dev)
{
	pci_configure_mps(dev);
}

// Finishes a function that pci_setup_device has decoded and makes it visible. Header fixups run
// before the capabilities are set up, and device_add comes last so that the record is complete
// when others learn of it.
extern "C" void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	pci_configure_device(dev);
	// The generic device refers to the mask inside the PCI record, which pci_setup_device set to
	// 32 bits.
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	pci_fixup_device(pci_fixup_header, dev);
	pci_reassigndev_resource_alignment(dev);
	dev->state_saved = false;
	pci_ea_init(dev);
	pci_msi_init_caps(dev);
	pci_pm_init(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_configure_ari(dev);
	pci_aer_init(dev);
	pci_vpd_init(dev);
	pci_iov_init(dev);
	pci_ats_init(dev);
	pci_enable_acs(dev);
	pci_ptm_init(dev);
	pci_dev_assign_slot(dev);
	{
		// The inner block ends the write lock right after the insertion, so the platform hook and
		// device_add run without it.
		RwSemWriteGuard guard(pci_bus_sem);
		list_add_tail(&dev->bus_list, &bus->devices);
	}
	// Must be cleared before device_add, which would otherwise try to bind a driver while the rest
	// of the bus is still unscanned and its resources unassigned.
	dev->match_driver = false;
	if (pcibios_add_device(dev) < 0)
		dev_err(&dev->dev, "platform set-up of the device failed\n");
	int ret = device_add(&dev->dev);
	WARN_ON(ret < 0);
}

// Returns the function at devfn, creating its record if one answers there, or null. A function
// already known is returned unchanged, which is what makes a rescan possible. The caller gets no
// reference of its own on either path.
extern "C" struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_get_slot(bus, static_cast<unsigned int>(devfn));
	if (dev) {
		pci_dev_put(dev);
		return dev;
	}
	u32 l;
	// Up to about a minute is allowed for a function that is still initialising after reset.
	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
		return nullptr;
	dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = static_cast<unsigned int>(devfn);
	// The vendor is the low half: 0x100e1234 means vendor 0x1234, device 0x100e.
	dev->vendor = l & 0xffff;
	dev->device = (l >> 16) & 0xffff;
	if (pci_setup_device(dev)) {
		/* Never added: dropping the last reference frees it with its bus reference. */
		put_device(&dev->dev);
		return nullptr;
	}
	pci_device_add(dev, bus);
	return dev;
}

// Gives the next function number to probe after fn, with 0 meaning the end. With ARI the functions
// form a chain through their ARI capabilities; otherwise numbers 1 to 7 are tried in order.
static int next_fn(struct pci_bus *bus, struct pci_dev *dev, int fn)
{
	if (pci_ari_enabled(bus)) {
		if (!dev)
			return 0;
		int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
		if (!pos)
			return 0;
		u16 cap;
		pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
		int next = (cap >> 8) & 0xff;
		// The chain must climb. A link back to the same or a lower number ends it, as following it
		// would loop forever.
		return next <= fn ? 0 : next;
	}
	// A missing function does not end the search here, since a multifunction device may have gaps
	// in its numbering.
	if (dev && !dev->multifunction)
		return 0;
	return (fn + 1) % 8;
}

constinit int pci_flags;

// A PCI Express link has a single device at its far end, so slots above 0 need no probing there.
// PF_SCAN_ALL_PCIE switches this shortcut off.
static bool only_one_child(struct pci_bus *bus)
{
	struct pci_dev *parent = bus->self;
	if (pci_flags & PF_SCAN_ALL_PCIE)
		return false;
	if (!parent || !pci_is_pcie(parent))
		return false;
	if (pci_pcie_type(parent) == PCI_EXP_TYPE_ROOT_PORT)
		return true;
	return parent->has_secondary_link;
}

// Probes one slot and returns how many of its functions are not yet marked as added. Function 0
// must answer, or the slot counts as empty and the others are not tried.
extern "C" int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	if (only_one_child(bus) && (devfn > 0))
		return 0;
	struct pci_dev *dev = pci_scan_single_device(bus, devfn);
	if (!dev)
		return 0;
	int nr = dev->is_added ? 0 : 1;
	for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
		dev = pci_scan_single_device(bus, devfn + fn);
		if (dev) {
			if (!dev->is_added)
				nr++;
			// A function beyond 0 proves the device has several, even if its own header does not
			// say so.
			dev->multifunction = true;
		}
	}
	/* The link below a port exists once the functions on it are known. */
	if (bus->self && nr)
		pcie_aspm_init_link_state(bus->self);
	return nr;
}

// Whether inner lies within outer; equal ranges count as contained.
static bool busn_contains(const struct pci_bus *outer, const struct pci_bus *inner)
{
	return inner->busn_res.end <= outer->busn_res.end && inner->busn_res.start <= outer->busn_res.end &&
	       inner->busn_res.start >= outer->busn_res.start && inner->busn_res.end >= outer->busn_res.start;
}

/*
 * A root port that can report configuration retry status to software is
 * told to: a function still initialising then reads as vendor 0x0001 and
 * is waited for instead of being taken for absent.
 */
static void pci_enable_crs(struct pci_dev *pdev)
{
	u16 root_cap = 0;
	pcie_capability_read_word(pdev, PCI_EXP_RTCAP, &root_cap);
	if (root_cap & PCI_EXP_RTCAP_CRSVIS)
		pcie_capability_set_word(pdev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_CRSSVE);
}

/* How many bridges a bus lies below its root bus. */
static int pci_bus_tree_depth(const struct pci_bus *bus)
{
	int depth = 0;
	for (const struct pci_bus *b = bus; b->parent; b = b->parent)
		depth++;
	return depth;
}

static unsigned int pci_scan_child_bus_nested(struct pci_bus *bus, int nesting);

/*
 * nesting counts the bridge scans this one runs inside. A bus that
 * firmware numbers put behind two bridges is found again and scanned
 * from the second as well, so the recursion can run deeper than the
 * tree: both must stay within the limit.
 */
static int pci_scan_bridge_nested(struct pci_bus *bus, struct pci_dev *dev, int max, int pass, int nesting)
{
	bool is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
	bool broken = false;
	u32 buses;
	u16 bctl;
	struct pci_bus *child;

	/*
	 * Every bridge level costs the scan a few hundred bytes of stack: a
	 * function that presents bridge after bridge must not run it out.
	 */
	int depth = pci_bus_tree_depth(bus);
	if (nesting > depth)
		depth = nesting;
	if (depth >= PCI_MAX_BRIDGE_DEPTH) {
		if (!pass)
			dev_warn(&dev->dev, "bridges nested %d deep, not scanned behind\n", depth + 1);
		// max goes back unchanged, so the numbering of the other bridges continues as if this one
		// had nothing behind it. The warning is limited to pass 0 so that it appears once per
		// scan.
		return max;
	}

	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	// One dword holds the numbers: 0x00050201 means primary 1, secondary 2 and subordinate 5, with
	// the latency timer in the top byte.
	int primary = buses & 0xff;
	int secondary = (buses >> 8) & 0xff;
	int subordinate = (buses >> 16) & 0xff;
	dev_dbg(&dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate, pass);

	// Some bridges cannot store a primary number. If the other two fields are set, the zero is
	// taken as that and the configuration is not rejected for it.
	if (!primary && (primary != bus->number) && secondary && subordinate) {
		dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	// Judged in pass 0 alone. A bridge found broken then has its numbers cleared, so in pass 1 it
	// reads zeros and takes the numbering branch by itself.
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
			 subordinate);
		broken = true;
	}

	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	// Probing empty slots ends in master aborts, which the bridge must not report as errors during
	// the scan. The saved value is written back at out, which every path from here on reaches.
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
	pci_enable_crs(dev);

	if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
		// Bridges that keep the firmware's numbers are dealt with completely in pass 0.
		if (pass)
			goto out;
		// The bus can be known already, from an earlier scan or because another bridge carries the
		// same number; it is then scanned again, not duplicated.
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = static_cast<unsigned char>(primary);
			pci_bus_insert_busn_res(child, secondary, subordinate);
			child->bridge_ctl = bctl;
		}
		unsigned int cmax = pci_scan_child_bus_nested(child, depth + 1);
		if (cmax > static_cast<unsigned int>(subordinate))
			dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		// The whole range the firmware reserved counts as used, even if fewer buses were found, so
		// that numbers given out later cannot overlap it.
		if (subordinate > max)
			max = subordinate;
	} else {
		if (!pass) {
			if (pcibios_assign_all_busses() || broken || is_cardbus)
				/* Forward no configuration cycles while the other bridges are numbered. */
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
			goto out;
		}
		// These error bits are cleared by writing ones, so stale errors do not remain once the
		// bridge is opened.
		pci_write_config_word(dev, PCI_STATUS, 0xffff);
		/* Bus numbers above 255 do not exist: the bridge gets none. */
		if (max >= 255) {
			dev_warn(&dev->dev, "can't allocate child bus %02x from %pR\n", max + 1, &bus->busn_res);
			goto out;
		}
		child = pci_find_bus(pci_domain_nr(bus), max + 1);
		if (!child) {
			child = pci_add_new_bus(bus, dev, max + 1);
			if (!child)
				goto out;
			// The end is left as wide as the parent's, because how many buses lie below is not
			// known yet and configuration cycles must reach them all during the scan.
			pci_bus_insert_busn_res(child, max + 1, static_cast<int>(bus->busn_res.end));
		}
		max++;
		// With primary 0, start 3 and end 0xff this gives 0x00ff0300 below the preserved top byte.
		buses = (buses & 0xff000000) | (static_cast<u32>(child->primary)) |
			(static_cast<u32>(child->busn_res.start) << 8) | (static_cast<u32>(child->busn_res.end) << 16);
		if (is_cardbus)
			buses = (buses & 0x00ffffff) | (176u << 24);
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			max = static_cast<int>(pci_scan_child_bus_nested(child, depth + 1));
		} else {
			int i;
			// Cards are plugged in later, so up to three more numbers are set aside: with max 4
			// and 5 to 7 free, max becomes 7. The search stops at a number above 255 or one
			// already in use.
			for (i = 0; i < 3; i++) {
				if (max + i + 1 > 255 || pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool clash = false;
				for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent)
					if (!pcibios_assign_all_busses() && parent->busn_res.end > static_cast<unsigned>(max) &&
					    parent->busn_res.end <= static_cast<unsigned>(max + i)) {
						clash = true;
						break;
					}
				if (clash) {
					// An outer bus ends inside the numbers wanted, so just half of them are taken.
					// With max 4 and an outer bus ending at 6 the clash shows at i = 2, one number
					// is kept and max becomes 5.
					i /= 2;
					break;
				}
			}
			max += i;
		}
		// The provisional end is now cut to the highest number really used, in the record here and
		// in the bridge's register on the next line.
		pci_bus_update_busn_res_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, static_cast<u8>(max));
	}

	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);
	// An outer bridge whose range leaves out part of the child's does not forward cycles for those
	// buses. This is reported and not corrected.
	for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
		if (busn_contains(parent, child))
			continue;
		bool wholly = parent->busn_res.start > child->busn_res.end && parent->busn_res.end < child->busn_res.start;
		dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
			 wholly ? "wholly" : "partially", parent->self->transparent ? " transparent" : "",
			 dev_name(&parent->dev), &parent->busn_res);
	}
out:
	// Restores the control value saved before the scan, including the master abort reporting
	// switched off above.
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

// Entry point for callers outside the recursion: the nesting count starts at the tree depth of the
// bus.
extern "C" int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	return pci_scan_bridge_nested(bus, dev, max, pass, pci_bus_tree_depth(bus));
}

static unsigned int pci_scan_child_bus_nested(struct pci_bus *bus, int nesting)
{
	unsigned int max = bus->number;
	dev_dbg(&bus->dev, "scanning bus\n");
	// The low three bits of devfn are the function number, so steps of 8 visit the 32 slots.
	for (int devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, devfn);
	/* Bus numbers the virtual functions of this bus's PFs will need. */
	max += static_cast<unsigned int>(pci_iov_bus_range(bus));
	// Platform fixups run once per bus, after its functions are known and before its bridges are
	// followed; a rescan skips them.
	if (!bus->is_added) {
		dev_dbg(&bus->dev, "fixups for bus\n");
		pcibios_fixup_bus(bus);
		bus->is_added = true;
	}
	struct pci_dev *dev;
	// Pass 0 takes in the bridges with usable numbers and raises max above them; pass 1 numbers
	// the rest from max + 1. If one bridge is unconfigured and another holds buses 1 to 3, the
	// first gets bus 4. A single pass could hand out a number that a later bridge already uses.
	for (int pass = 0; pass < 2; pass++)
		list_for_each_entry(dev, &bus->devices, bus_list)
			if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
				max = static_cast<unsigned int>(
					pci_scan_bridge_nested(bus, dev, static_cast<int>(max), pass, nesting));
	if (bus->self && bus->self->is_hotplug_bridge && pci_hotplug_bus_size) {
		// Spare numbers for devices plugged in later: a bus starting at 5 with a hotplug size of 8
		// reports at least 12. The check below then limits this to the range the bus has.
		if (max - bus->busn_res.start < pci_hotplug_bus_size - 1)
			max = static_cast<unsigned int>(bus->busn_res.start) + pci_hotplug_bus_size - 1;
		if (max > bus->busn_res.end)
			max = static_cast<unsigned int>(bus->busn_res.end);
	}
	dev_dbg(&bus->dev, "bus scan returning with max=%02x\n", max);
	return max;
}

extern "C" unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	return pci_scan_child_bus_nested(bus, pci_bus_tree_depth(bus));
}

extern "C" struct pci_bus *pci_scan_root_bus_msi(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
						  struct list_head *resources, struct msi_controller *msi)
{
	bool found = false;
	struct resource_entry *window;
	// Has to be looked up before the root bus is created, since that call empties the list.
	list_for_each_entry(window, resources, node)
		if (window->res->flags & IORESOURCE_BUS) {
			found = true;
			break;
		}
	struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return nullptr;
	b->msi = msi;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		// Without a window the root gets everything up to 255 while scanning, and the range is cut
		// to the highest bus found afterwards. A range supplied by the caller is not cut.
		pci_bus_insert_busn_res(b, bus, 255);
	}
	unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, static_cast<int>(max));
	return b;
}

extern "C" struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
					      struct list_head *resources)
{
	return pci_scan_root_bus_msi(parent, bus, ops, sysdata, resources, nullptr);
}

// Scans a root bus for callers without windows of their own, giving it the whole I/O, memory and
// bus-number space. The devices are not yet offered to drivers when it returns.
extern "C" struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
	LIST_HEAD(resources);
	pci_add_resource(&resources, &ioport_resource);
	pci_add_resource(&resources, &iomem_resource);
	pci_add_resource(&resources, &busn_resource);
	struct pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
	if (b) {
		pci_scan_child_bus(b);
	} else {
		// The creation failed before taking over the entries, so they are still on the local list
		// and must be freed here.
		resource_list_free(&resources);
	}
	return b;
}

/* A bridge's bus scanned again, with its windows resized for what is found. */
extern "C" unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
	struct pci_bus *bus = bridge->subordinate;
	unsigned int max = pci_scan_child_bus(bus);
	// Comes between the scan and pci_bus_add_devices: the windows must be final before a driver
	// can bind and map a BAR.
	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

// Finds functions that have appeared since the last scan and returns the highest bus number in
// use. Known functions keep their records, because pci_scan_single_device returns them as they
// are; new ones get their resources before drivers may match them.
extern "C" unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}
