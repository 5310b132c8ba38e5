/*
 * Single Root I/O Virtualisation: a physical function (PF) offering up
 * to TotalVFs virtual functions (VFs), each with its own requester ID
 * and its slice of the PF's VF BARs. The capability is parsed when the
 * PF is added; VFs appear and go on the PF driver's request.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/delay.h>
#include <varno/mutex.h>
#include <varno/sysfs.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/bug.h>

/* One PF's SR-IOV state. */
struct pci_sriov {
	// Config-space offset of the capability; every register access below adds a PCI_SRIOV_* offset
	// to it.
	int pos;  /* the capability */
	int nres; /* implemented VF BARs */
	u32 cap;
	u16 ctrl; /* the control value written */
	// total_VFs is the device's ceiling and initial_VFs the count read at the last enable. num_VFs
	// is the count asked for: it stays zero until every VF has been added, and while it is nonzero
	// another enable is refused.
	u16 total_VFs, initial_VFs, num_VFs;
	u16 offset, stride; /* as read back for the NumVFs now written */
	// The single page-size bit chosen at init, kept so that pci_restore_iov_state() can write it
	// again.
	u32 pgsz;
	u8 link;          /* devfn of the function this PF depends on */
	u8 max_VF_buses;  /* highest bus any VF can land on */
	// A lower limit set by the PF's driver; zero means none, so total_VFs is reported instead.
	u16 driver_max_VFs;
	struct pci_dev *dev;  /* whose lock serialises VF creation on this bus */
	struct pci_dev *self;
	struct mutex lock;
	// Size of one VF's slice of each BAR. The PF's own resource covers total_VFs slices, so the
	// single size must be kept apart from it. A 64-bit BAR fills only the lower of its two
	// entries.
	resource_size_t barsz[PCI_SRIOV_NUM_BARS];
};

namespace {

constexpr u16 VF_ON = PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE;

// A VF's requester ID is the PF's devfn plus offset plus stride * id, and what overflows eight
// bits carries into the bus number. With bus 3, devfn 0, offset 128 and stride 2, id 63 gives 254,
// still bus 3; id 64 gives 256, which is bus 4, devfn 0. The result depends on the NumVFs last
// written, as offset and stride do.
int virtfn_bus(const struct pci_dev *dev, int id)
{
	return dev->bus->number + ((dev->devfn + dev->sriov->offset + dev->sriov->stride * id) >> 8);
}

int virtfn_devfn(const struct pci_dev *dev, int id)
{
	return (dev->devfn + dev->sriov->offset + dev->sriov->stride * id) & 0xff;
}

/* The device may move its VFs with NumVFs: offset and stride are read back each time. */
void set_numvfs(struct pci_dev *dev, u16 nr)
{
	struct pci_sriov *iov = dev->sriov;
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, nr);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &iov->offset);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &iov->stride);
}

// Holds off other config accesses to the PF until the device has had settle_ms to act on the new
// control value. It sleeps, so it needs process context.
void write_ctrl_blocked(struct pci_dev *dev, u16 ctrl, unsigned int settle_ms)
{
	pci_cfg_access_lock(dev);
	pci_write_config_word(dev, dev->sriov->pos + PCI_SRIOV_CTRL, ctrl);
	msleep(settle_ms);
	pci_cfg_access_unlock(dev);
}

void clear_iov_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
		res->flags = 0;
		res->start = res->end = 0;
	}
}

// Gives the bus a VF lands on: the PF's own, one that already exists under that number, or a new
// child covering just that number. Callers hold the shared lock, so two PFs can't both create the
// same bus.
struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr)
{
	if (bus->number == busnr)
		return bus;
	struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), busnr);
	if (child)
		return child;
	child = pci_add_new_bus(bus, nullptr, busnr);
	if (!child)
		return nullptr;
	pci_bus_insert_busn_res(child, busnr, busnr);
	return child;
}

/* A bus made for VFs goes once its last VF has gone. */
void virtfn_remove_bus(struct pci_bus *physbus, struct pci_bus *virtbus)
{
	if (physbus != virtbus && list_empty(&virtbus->devices))
		pci_remove_bus(virtbus);
}

// Reads the capability, sizes the VF BARs and attaches the state to the PF. A device with zero
// TotalVFs returns 0 without becoming a physfn, so the other entry points treat it as an ordinary
// function.
int sriov_init(struct pci_dev *dev, int pos)
{
	u16 ctrl;
	pci_read_config_word(dev, pos + PCI_SRIOV_CTRL, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VFE) {
		/* Firmware left VFs on: they need a second to go before the capability is touched. */
		pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
		msleep(1000);
	}

	ctrl = 0;
	struct pci_dev *pdev = nullptr, *other;
	// The first PF found on this bus lends its lock to the later ones, and only when there is none
	// does this function set the ARI bit.
	list_for_each_entry(other, &dev->bus->devices, bus_list)
		if (other->is_physfn) {
			pdev = other;
			break;
		}
	if (!pdev && pci_ari_enabled(dev->bus))
		ctrl |= PCI_SRIOV_CTRL_ARI;
	pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, ctrl);

	u16 total;
	pci_read_config_word(dev, pos + PCI_SRIOV_TOTAL_VF, &total);
	if (!total)
		return 0;

	u32 pgsz;
	pci_read_config_dword(dev, pos + PCI_SRIOV_SUP_PGSIZE, &pgsz);
	if (!pgsz)
		return -EIO;
	// ANDing with the two's complement keeps the lowest set bit: 0x550 becomes 0x10.
	pgsz &= ~pgsz + 1; /* the smallest the device supports */
	pci_write_config_dword(dev, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);

	auto *iov = static_cast<struct pci_sriov *>(kzalloc(sizeof(struct pci_sriov), GFP_KERNEL));
	if (!iov)
		return -ENOMEM;

	int nres = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
		bool bar64;
		if (res->flags & IORESOURCE_PCI_FIXED)
			bar64 = (res->flags & IORESOURCE_MEM_64) != 0;
		else
			bar64 = __pci_read_base(dev, pci_bar_unknown, res,
						static_cast<unsigned int>(pos + PCI_SRIOV_BAR + i * 4)) != 0;
		if (!res->flags)
			continue;
		/* TotalVFs slices of the BAR's size must fit where the BAR starts. */
		resource_size_t span;
		if ((resource_size(res) & (4096 - 1)) ||
		    __builtin_mul_overflow(resource_size(res), static_cast<resource_size_t>(total), &span) ||
		    span - 1 > ~static_cast<resource_size_t>(0) - res->start) {
			clear_iov_resources(dev);
			kfree(iov);
			return -EIO;
		}
		// The size must be saved before the next line stretches the resource. A 64 KiB BAR with 8
		// VFs keeps barsz at 64 KiB while the resource grows to 512 KiB.
		iov->barsz[i] = resource_size(res);
		res->end = res->start + span - 1;
		dev_info(&dev->dev, "VF(n) BAR%d space: %pR (contains BAR%d for %d VFs)\n", i, res, i, total);
		// A 64-bit BAR takes two registers, so the upper half is skipped and the pair counts once
		// in nres.
		if (bar64)
			i++;
		nres++;
	}

	iov->pos = pos;
	iov->nres = nres;
	iov->ctrl = ctrl;
	iov->total_VFs = total;
	iov->pgsz = pgsz;
	iov->self = dev;
	pci_read_config_dword(dev, pos + PCI_SRIOV_CAP, &iov->cap);
	pci_read_config_byte(dev, pos + PCI_SRIOV_FUNC_LINK, &iov->link);
	// For a root complex integrated endpoint the link register's value is used as a function
	// number, and is combined with this device's slot to make a devfn comparable with dev->devfn.
	if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
		iov->link = static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->devfn), iov->link));
	// A borrowed PF is pinned because its lock is used for as long as this state lives;
	// pci_iov_release() drops that reference. A PF using its own lock takes none, since a
	// reference to itself would keep it from ever being released.
	iov->dev = pdev ? pci_dev_get(pdev) : dev;
	mutex_init(&iov->lock);
	dev->sriov = iov;
	dev->is_physfn = true;

	// Offset and stride may differ for each NumVFs, so every count is tried and the highest bus of
	// its last VF kept. A zero offset would put VF 0 on the PF's own ID, and a zero stride would
	// put all VFs on one ID, so either undoes the setup.
	for (u16 n = total; n >= 1; n--) {
		set_numvfs(dev, n);
		if (!iov->offset || (n > 1 && !iov->stride)) {
			set_numvfs(dev, 0);
			dev->sriov = nullptr;
			dev->is_physfn = false;
			if (pdev)
				pci_dev_put(pdev);
			clear_iov_resources(dev);
			kfree(iov);
			return -EIO;
		}
		int busnr = virtfn_bus(dev, n - 1);
		if (busnr > iov->max_VF_buses)
			iov->max_VF_buses = static_cast<u8>(busnr);
	}
	set_numvfs(dev, 0);
	return 0;
}

void remove_links(struct pci_dev *dev, bool dep_link)
{
	if (dep_link)
		sysfs_remove_link(&dev->dev.kobj, "dep_link");
}

} // namespace

extern "C" {

int pcibios_sriov_enable(struct pci_dev *, u16)
{
	return 0;
}

int pcibios_sriov_disable(struct pci_dev *)
{
	return 0;
}

int pci_iov_init(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return -ENODEV;
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
	if (!pos)
		return -ENODEV;
	return sriov_init(dev, pos);
}

void pci_iov_release(struct pci_dev *dev)
{
	/*
	 * A VF holds its PF until it is released, however it went: a slot
	 * taking the card away removes the VFs before the PF's driver can.
	 */
	if (dev->is_virtfn) {
		pci_dev_put(dev->physfn);
		return;
	}
	if (!dev->is_physfn)
		return;
	struct pci_sriov *iov = dev->sriov;
	// VFs must be gone by now, since each holds a reference to this PF.
	BUG_ON(iov->num_VFs);
	if (iov->dev != dev)
		pci_dev_put(iov->dev);
	kfree(iov);
	dev->sriov = nullptr;
	dev->is_physfn = false;
}

int pci_num_vf(struct pci_dev *dev)
{
	return dev && dev->is_physfn ? dev->sriov->num_VFs : 0;
}

int pci_iov_virtfn_bus(struct pci_dev *dev, int id)
{
	return dev->is_physfn ? virtfn_bus(dev, id) : -EINVAL;
}

int pci_iov_virtfn_devfn(struct pci_dev *dev, int id)
{
	return dev->is_physfn ? virtfn_devfn(dev, id) : -EINVAL;
}

resource_size_t pci_iov_resource_size(struct pci_dev *dev, int resno)
{
	if (!dev->is_physfn || resno < PCI_IOV_RESOURCES || resno >= PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS)
		return 0;
	return dev->sriov->barsz[resno - PCI_IOV_RESOURCES];
}

// A VF BAR is aligned to one VF's slice, not to the whole stretched resource.
resource_size_t pcibios_iov_resource_alignment(struct pci_dev *dev, int resno)
{
	return pci_iov_resource_size(dev, resno);
}

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno)
{
	return pcibios_iov_resource_alignment(dev, resno);
}

// Tells how many bus numbers beyond this one the VFs of its PFs may need: on bus 3 with a highest
// VF bus of 5 the answer is 2. Zero means that no extra bus is needed.
int pci_iov_bus_range(struct pci_bus *bus)
{
	int max = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->is_physfn && dev->sriov->max_VF_buses > max)
			max = dev->sriov->max_VF_buses;
	return max ? max - bus->number : 0;
}

// Creates VF number id: finds its bus, sets up the device, carves its BARs from the PF's and adds
// it, all under the shared lock. The sysfs links and driver binding come after the unlock, so a
// failure there takes the lock again before unwinding. The failing VF is removed here; earlier
// ones are the caller's to remove.
int pci_iov_add_virtfn(struct pci_dev *dev, int id, int reset)
{
	struct pci_sriov *iov = dev->sriov;
	int rc = -ENOMEM;
	struct pci_dev *virtfn;
	struct pci_bus *bus;
	char name[20];

	mutex_lock(&iov->dev->sriov->lock);
	bus = virtfn_add_bus(dev->bus, virtfn_bus(dev, id));
	if (!bus)
		goto failed;
	virtfn = pci_alloc_dev(bus);
	if (!virtfn)
		goto failed0;
	virtfn->devfn = static_cast<unsigned int>(virtfn_devfn(dev, id));
	virtfn->vendor = dev->vendor;
	// The VF's device ID comes from the PF's capability, not from the VF's own config space.
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_DID, &virtfn->device);
	rc = pci_setup_device(virtfn);
	if (rc) {
		put_device(&virtfn->dev);
		goto failed0;
	}
	virtfn->dev.parent = dev->dev.parent;
	virtfn->physfn = pci_dev_get(dev);
	virtfn->is_virtfn = true;
	virtfn->multifunction = false;

	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
		if (!res->parent)
			continue;
		virtfn->resource[i].name = pci_name(virtfn);
		virtfn->resource[i].flags = res->flags;
		// VF id gets slice id of the BAR: with a start of 0x10000000 and slices of 0x10000, VF 2
		// covers 0x10020000 to 0x1002ffff. BARs the PF has no placed resource for were skipped
		// above.
		virtfn->resource[i].start = res->start + iov->barsz[i] * static_cast<resource_size_t>(id);
		virtfn->resource[i].end = virtfn->resource[i].start + iov->barsz[i] - 1;
		BUG_ON(request_resource(res, &virtfn->resource[i]));
	}

	if (reset)
		__pci_reset_function(virtfn);
	pci_device_add(virtfn, virtfn->bus);
	mutex_unlock(&iov->dev->sriov->lock);

	snprintf(name, sizeof(name), "virtfn%u", id);
	rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, name);
	if (rc)
		goto failed1;
	rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
	if (rc)
		goto failed2;

	kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
	pci_bus_add_device(virtfn);
	return 0;

failed2:
	sysfs_remove_link(&dev->dev.kobj, name);
failed1:
	/* Its release drops the VF's reference to the PF. */
	mutex_lock(&iov->dev->sriov->lock);
	pci_stop_and_remove_bus_device(virtfn);
failed0:
	virtfn_remove_bus(dev->bus, bus);
failed:
	mutex_unlock(&iov->dev->sriov->lock);
	return rc;
}

void pci_iov_remove_virtfn(struct pci_dev *dev, int id, int reset)
{
	struct pci_sriov *iov = dev->sriov;
	// The VF is found by its requester ID, so offset and stride must still be those it was created
	// with. Callers therefore set NumVFs to zero only after the removals.
	struct pci_dev *virtfn = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus),
							     static_cast<unsigned int>(virtfn_bus(dev, id)),
							     static_cast<unsigned int>(virtfn_devfn(dev, id)));
	if (!virtfn)
		return;
	if (reset) {
		device_release_driver(&virtfn->dev);
		__pci_reset_function(virtfn);
	}
	char name[20];
	snprintf(name, sizeof(name), "virtfn%u", id);
	sysfs_remove_link(&dev->dev.kobj, name);
	/* The VF's directory may already be gone with a surprise removal. */
	if (virtfn->dev.kobj.sd)
		sysfs_remove_link(&virtfn->dev.kobj, "physfn");

	// Kept for virtfn_remove_bus(), which checks whether the bus is empty once the VF has left it.
	struct pci_bus *bus = virtfn->bus;
	mutex_lock(&iov->dev->sriov->lock);
	pci_stop_and_remove_bus_device(virtfn);
	virtfn_remove_bus(dev->bus, bus);
	mutex_unlock(&iov->dev->sriov->lock);

	/* The lookup's reference; the VF's release drops its reference to the PF. */
	pci_dev_put(virtfn);
}

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
	if (!dev->is_physfn)
		return -ENOSYS;
	if (!nr_virtfn)
		return 0;
	struct pci_sriov *iov = dev->sriov;
	if (iov->num_VFs)
		return -EINVAL;

	u16 initial;
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_INITIAL_VF, &initial);
	bool vfm = iov->cap & PCI_SRIOV_CAP_VFM;
	// Without VF migration InitialVFs must equal TotalVFs; with it, it may be lower but not
	// higher.
	if (initial > iov->total_VFs || (!vfm && initial != iov->total_VFs))
		return -EIO;
	if (nr_virtfn < 0 || nr_virtfn > iov->total_VFs || (!vfm && nr_virtfn > initial))
		return -EINVAL;

	int nres = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		if (dev->resource[PCI_IOV_RESOURCES + i].parent)
			nres++;
	// Every implemented VF BAR must have been placed in the resource tree, or the VFs would lack
	// part of their memory.
	if (nres != iov->nres) {
		dev_err(&dev->dev, "not enough MMIO resources for SR-IOV\n");
		return -ENOMEM;
	}

	int bus = virtfn_bus(dev, nr_virtfn - 1);
	if (bus > static_cast<int>(dev->bus->busn_res.end)) {
		dev_err(&dev->dev, "can't enable %d VFs (bus %02x out of range of %pR)\n", nr_virtfn, bus,
			&dev->bus->busn_res);
		return -ENOMEM;
	}

	int bars = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		bars |= 1 << (PCI_IOV_RESOURCES + i);
	if (pci_enable_resources(dev, bars)) {
		dev_err(&dev->dev, "SR-IOV: IOV BARS not allocated\n");
		return -ENOMEM;
	}

	bool dep_link = false;
	// A PF that depends on another function gets a dep_link to it in sysfs, and that function must
	// be a PF too. The lookup's reference is needed only while the link is made.
	if (iov->link != dev->devfn) {
		struct pci_dev *pdev = pci_get_slot(dev->bus, iov->link);
		if (!pdev)
			return -ENODEV;
		bool physfn = pdev->is_physfn;
		int rc = physfn ? sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link") : -ENOSYS;
		pci_dev_put(pdev);
		if (rc)
			return rc;
		dep_link = true;
	}

	iov->initial_VFs = initial;
	// With migration, fewer VFs may be present than asked for: a request for 6 with InitialVFs of
	// 4 writes NumVFs 6 but adds 4 devices. Disabling then walks 6 ids, and a lookup that finds
	// nothing returns early.
	int count = nr_virtfn < initial ? nr_virtfn : initial;
	int i, rc = pcibios_sriov_enable(dev, static_cast<u16>(count));
	if (rc) {
		dev_err(&dev->dev, "failure %d from pcibios_sriov_enable()\n", rc);
		goto err_pcibios;
	}

	// NumVFs goes in before VF Enable, because the SR-IOV specification doesn't let it change
	// while VFs are enabled.
	set_numvfs(dev, static_cast<u16>(nr_virtfn));
	iov->ctrl |= VF_ON;
	write_ctrl_blocked(dev, iov->ctrl, 100);

	for (i = 0; i < count; i++) {
		rc = pci_iov_add_virtfn(dev, i, 0);
		if (rc)
			goto failed;
	}
	kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
	iov->num_VFs = static_cast<u16>(nr_virtfn);
	return 0;

failed:
	// Here i is the VF that failed and has cleaned up after itself, so this removes i - 1 down to
	// 0.
	while (i--)
		pci_iov_remove_virtfn(dev, i, 0);
err_pcibios:
	iov->ctrl &= static_cast<u16>(~VF_ON);
	write_ctrl_blocked(dev, iov->ctrl, 1000);
	pcibios_sriov_disable(dev);
	remove_links(dev, dep_link);
	set_numvfs(dev, 0);
	return rc;
}

// Undoes the enable in reverse: the VF devices go first, then the enable bits are cleared and
// given a second to settle, and only then is NumVFs zeroed. It does nothing when no VFs are on.
void pci_disable_sriov(struct pci_dev *dev)
{
	if (!dev->is_physfn || !dev->sriov->num_VFs)
		return;
	struct pci_sriov *iov = dev->sriov;
	for (int i = 0; i < iov->num_VFs; i++)
		pci_iov_remove_virtfn(dev, i, 0);
	pcibios_sriov_disable(dev);
	iov->ctrl &= static_cast<u16>(~VF_ON);
	write_ctrl_blocked(dev, iov->ctrl, 1000);
	remove_links(dev, iov->link != dev->devfn);
	iov->num_VFs = 0;
	set_numvfs(dev, 0);
}

void pci_iov_update_resource(struct pci_dev *dev, int resno)
{
	if (!dev->is_physfn)
		return;
	struct pci_sriov *iov = dev->sriov;
	struct resource *res = &dev->resource[resno];
	u16 cmd;
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &cmd);
	if ((cmd & VF_ON) == VF_ON) {
		WARN(1, "%s %s: can't update enabled VF BAR%d %pR\n", dev->driver ? dev->driver->name : "",
		     pci_name(dev), resno - PCI_IOV_RESOURCES, res);
		return;
	}
	if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
		return;
	/* The register holds a bus address: the host bridge's window may offset it. */
	struct pci_bus_region region;
	pcibios_resource_to_bus(dev->bus, &region, res);
	u64 addr = region.start;
	int reg = iov->pos + PCI_SRIOV_BAR + 4 * (resno - PCI_IOV_RESOURCES);
	// The low four flag bits are the BAR's type bits. A 64-bit bus address 0x120000000 with type
	// bits 0xc is written as 0x2000000c, then 1 in the next register.
	pci_write_config_dword(dev, reg, static_cast<u32>(addr) | static_cast<u32>(res->flags & 0xf));
	if (res->flags & IORESOURCE_MEM_64)
		pci_write_config_dword(dev, reg + 4, static_cast<u32>(addr >> 32));
}

void pci_restore_iov_state(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return;
	struct pci_sriov *iov = dev->sriov;
	u16 ctrl;
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &ctrl);
	// VF Enable still set means the device kept its state, and BARs and NumVFs must not be
	// rewritten under live VFs.
	if (ctrl & PCI_SRIOV_CTRL_VFE)
		return;
	for (int i = PCI_IOV_RESOURCES; i < PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS; i++)
		pci_update_resource(dev, i);
	pci_write_config_dword(dev, iov->pos + PCI_SRIOV_SYS_PGSIZE, iov->pgsz);
	// BARs, page size and NumVFs are all back before the control write turns the VFs on again.
	set_numvfs(dev, iov->num_VFs);
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
	if (iov->ctrl & PCI_SRIOV_CTRL_VFE)
		msleep(100);
}

int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
	if (!dev->is_physfn)
		return -ENOSYS;
	if (numvfs > dev->sriov->total_VFs)
		return -EINVAL;
	// The limit can't change while VFs are enabled; setting zero removes it.
	if (dev->sriov->ctrl & PCI_SRIOV_CTRL_VFE)
		return -EBUSY;
	dev->sriov->driver_max_VFs = numvfs;
	return 0;
}

int pci_sriov_get_totalvfs(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return 0;
	return dev->sriov->driver_max_VFs ? dev->sriov->driver_max_VFs : dev->sriov->total_VFs;
}

int pci_vfs_assigned(struct pci_dev *dev)
{
	if (!dev->is_physfn)
		return 0;
	u16 dev_id;
	pci_read_config_word(dev, dev->sriov->pos + PCI_SRIOV_VF_DID, &dev_id);
	int assigned = 0;
	struct pci_dev *vfdev = pci_get_device(dev->vendor, dev_id, nullptr);
	while (vfdev) {
		if (vfdev->is_virtfn && vfdev->physfn == dev && (vfdev->dev_flags & PCI_DEV_FLAGS_ASSIGNED))
			assigned++;
		// pci_get_device() drops the reference on the device passed in, so walking until it
		// returns null leaves none held.
		vfdev = pci_get_device(dev->vendor, dev_id, vfdev);
	}
	return assigned;
}

} // extern "C"

EXPORT_SYMBOL(pci_enable_sriov);
EXPORT_SYMBOL(pci_disable_sriov);
EXPORT_SYMBOL(pci_num_vf);
EXPORT_SYMBOL(pci_vfs_assigned);
EXPORT_SYMBOL(pci_sriov_set_totalvfs);
EXPORT_SYMBOL(pci_sriov_get_totalvfs);
EXPORT_SYMBOL(pci_iov_virtfn_bus);
EXPORT_SYMBOL(pci_iov_virtfn_devfn);
