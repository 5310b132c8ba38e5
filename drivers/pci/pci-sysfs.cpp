/*
 * The files of a PCI device under /sys/bus/pci/devices: identity, class,
 * interrupt, resources, and its configuration space as a binary file.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/capability.h>
#include <varno/sysfs.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/kstrtox.h>
#include <varno/device/bus.h>
#include <varno/io.h>
#include <asm/io.h>
#include <varno/security.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/sched.h>
#include <varno/init.h>
#include <varno/vgaarb.h>
#include <varno/topology.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/cpumask.h>
#include <varno/pm_runtime.h>
#include <varno/kernel.h>
#include <asm/pci_x86.h>

namespace {

// Pastes the field's name into a show function and its attribute: "device" yields device_show and
// dev_attr_device. The value printed is the one kept in struct pci_dev; configuration space is not
// read again. The variable pci_config_attr further down does not clash, because a macro with
// parameters expands only where a parenthesis follows its name.
#define pci_config_attr(field, format)                                                        \
	ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                        \
		return sprintf(buf, format, to_pci_dev(dev)->field);                            \
	}                                                                                        \
	DEVICE_ATTR_RO(field)

ssize_t vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->vendor);
}
DEVICE_ATTR_RO(vendor);

pci_config_attr(device, "0x%04x\n");

ssize_t subsystem_vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_vendor);
}
DEVICE_ATTR_RO(subsystem_vendor);

ssize_t subsystem_device_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_device);
}
DEVICE_ATTR_RO(subsystem_device);
pci_config_attr(revision, "0x%02x\n");
pci_config_attr(irq, "%u\n");

ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
// The C++ keyword class cannot be a field or pasted name, so the file's name is given as a string
// and the field carries an underscore.
DEVICE_ATTR_RO_NAMED(dev_attr_class, "class", class_show);

/*
 * Start, end and flags of each BAR, the ROM and the SR-IOV BARs; of the
 * bridge windows too for a bridge.
 */
ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	// A device with a subordinate bus is a bridge, and its windows start at index
	// PCI_BRIDGE_RESOURCES; for other devices the loop stops just before them.
	int max = pci_dev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
	char *str = buf;
	for (int i = 0; i < max; i++) {
		const struct resource *res = &pci_dev->resource[i];
		resource_size_t start = 0, end = 0;
		// An unused entry is printed as zeros instead of being skipped, so that a reader can take
		// the line number as the resource index.
		if (res->flags) {
			start = res->start;
			end = res->end;
		}
		// Each line is 57 characters long, three numbers of 18, two spaces and the newline;
		// sprintf returns that length, which moves str to where the next line begins.
		str += sprintf(str, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
			       static_cast<unsigned long long>(end), static_cast<unsigned long long>(res->flags));
	}
	return str - buf;
}
DEVICE_ATTR_RO(resource);

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	// The layout must match the aliases that user space compares it with when it looks for a
	// module. The 24-bit class is split into its three bytes: 0x030000 becomes bc03sc00i00.
	return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pci_dev->vendor, pci_dev->device,
		       pci_dev->subsystem_vendor, pci_dev->subsystem_device, (pci_dev->class_ >> 16) & 0xff,
		       (pci_dev->class_ >> 8) & 0xff, pci_dev->class_ & 0xff);
}
DEVICE_ATTR_RO(modalias);

ssize_t enable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(to_pci_dev(dev)->enable_cnt));
}

ssize_t enable_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	// The text is parsed before the privilege is checked, so malformed input gives -EINVAL to any
	// writer, and a well-formed number from an unprivileged one gives -EPERM.
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!val) {
		// Enabling is counted, and a write of 0 takes back one enable. Refusing when the device is
		// not enabled keeps a stray 0 from unbalancing the count; after two enables the device
		// needs two disables.
		if (!pci_is_enabled(pdev))
			return -EIO;
		pci_disable_device(pdev);
		return static_cast<ssize_t>(count);
	}
	int ret = pci_enable_device(pdev);
	return ret ? ret : static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(enable);

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The store function swaps the string under this same lock and frees the old one afterwards,
	// so the string cannot vanish while it is being printed.
	device_lock(dev);
	ssize_t len = sprintf(buf, "%s\n", to_pci_dev(dev)->driver_override ?: "(null)");
	device_unlock(dev);
	return len;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The show function prints the string with a newline and a terminator into one page. With
	// pages of 4096 bytes the longest accepted write is 4094, and 4094 + 1 + 1 just fills the
	// page.
	if (count >= PAGE_SIZE - 1)
		return -EINVAL;
	char *driver_override = kstrndup(buf, count, GFP_KERNEL);
	if (!driver_override)
		return -ENOMEM;
	// Text written with echo ends in a newline, which would keep the name from ever equal to a
	// driver's; everything from the first newline on is cut off.
	char *cp = strchr(driver_override, '\n');
	if (cp)
		*cp = '\0';
	// An empty line clears the override: a null pointer is stored, not an empty string, which
	// would be an override that names no driver.
	if (!*driver_override) {
		kfree(driver_override);
		driver_override = nullptr;
	}
	device_lock(dev);
	char *old;
	{
		// The pointer changes only with both the device lock and this spinlock held, so a reader
		// holding either one sees a string that stays valid until it lets go. The copy was
		// allocated beforehand because GFP_KERNEL may sleep, which is not allowed under a
		// spinlock.
		SpinLock guard(pci_driver_override_lock);
		old = pdev->driver_override;
		pdev->driver_override = driver_override;
	}
	device_unlock(dev);
	// Freed after the swap, when no new reader can reach the old string; kfree accepts the null of
	// a device that had no override.
	kfree(old);
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(driver_override);

ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	// The file has to remove itself first. Removing the device deletes its files and waits for
	// running writes to end, and this write is one of them, so it would wait for itself. Of
	// several simultaneous writers only one gets true here and goes on to remove the device.
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_WO(remove);

/* The device's own bus scanned again. */
ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		// Held around the scan so that no other rescan or removal changes the device tree
		// meanwhile.
		pci_lock_rescan_remove();
		pci_rescan_bus(to_pci_dev(dev)->bus);
		pci_unlock_rescan_remove();
	}
	return static_cast<ssize_t>(count);
}
// Written out by hand because the variable's name differs from the file's: a bus has a "rescan"
// file too, with its own attribute below.
struct device_attribute dev_attr_dev_rescan = {{"rescan", 0220}, nullptr, dev_rescan_store};

/* The processors nearest the device: those of its node, every online one without a node. */
const struct cpumask *node_cpus(int node)
{
	return node == NUMA_NO_NODE ? cpu_online_mask : cpumask_of_node(node);
}

ssize_t local_cpus_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The first argument chooses the form: false prints a hexadecimal mask, true a list of ranges
	// such as 0-3.
	return cpumap_print_to_pagebuf(false, buf, node_cpus(dev_to_node(dev)));
}
DEVICE_ATTR_RO(local_cpus);

ssize_t local_cpulist_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, node_cpus(dev_to_node(dev)));
}
DEVICE_ATTR_RO(local_cpulist);

ssize_t numa_node_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_node(dev));
}

/* The firmware gave the wrong node: an administrator sets the right one. */
ssize_t numa_node_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int node;
	if (kstrtoint(buf, 0, &node) < 0)
		return -EINVAL;
	// NUMA_NO_NODE is the one negative value let through, and it takes the device off any node.
	// The range has to be tested before node_online, which uses the number as an index into a
	// bitmap.
	if ((node < 0 && node != NUMA_NO_NODE) || node >= MAX_NUMNODES)
		return -EINVAL;
	if (node != NUMA_NO_NODE && !node_online(node))
		return -EINVAL;
	// Done after all checks, so that a refused write leaves no mark on the kernel.
	// LOCKDEP_STILL_OK keeps lock checking on, since the taint says nothing about the state of the
	// locks.
	add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
	dev_alert(dev, "[Firmware Bug]: Overriding NUMA node to %d.  Contact your vendor for updates.", node);
	// local_cpus and local_cpulist follow at once, because they look the node up at each read.
	set_dev_node(dev, node);
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(numa_node);

/* The number of significant bits of a mask: the position of its highest set bit. */
int mask_bits(u64 mask)
{
	// For a 32-bit mask, 0xffffffff, there are 32 leading zeros and 64 - 32 gives 32. Zero is
	// handled apart because __builtin_clzll is undefined for it.
	return mask ? 64 - __builtin_clzll(mask) : 0;
}

ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", mask_bits(to_pci_dev(dev)->dma_mask));
}
DEVICE_ATTR_RO(dma_mask_bits);

ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The coherent mask lives in the generic struct device, the streaming mask above in struct
	// pci_dev; the two can differ.
	return sprintf(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
DEVICE_ATTR_RO(consistent_dma_mask_bits);

ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status ? 1u : 0u);
}

ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	to_pci_dev(dev)->broken_parity_status = val != 0;
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(broken_parity_status);

ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// A bridge answers for the bus behind it, not for itself, matching what a write changes; its
	// own no_msi is not shown here.
	bool allowed = pdev->subordinate ? !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi;
	return sprintf(buf, "%u\n", allowed ? 1u : 0u);
}

/* Whether drivers bound from now on may use MSI, on this device or on every device behind a bridge. */
ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct pci_bus *subordinate = pdev->subordinate;
	if (!subordinate) {
		// The field is the negative of the file's value: writing 0 sets no_msi, and the file then
		// reads 0.
		pdev->no_msi = !val;
		dev_info(dev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
		return static_cast<ssize_t>(count);
	}
	// Again a negative flag: writing 1 clears the bit and 0 sets it. Other bits of bus_flags are
	// kept.
	if (val)
		subordinate->bus_flags &= static_cast<unsigned short>(~PCI_BUS_FLAGS_NO_MSI);
	else
		subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	dev_info(&subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
		 val ? "allowed" : "disallowed");
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(msi_bus);

ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(dev)->d3cold_allowed ? 1u : 0u);
}

ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	pdev->d3cold_allowed = val != 0;
	// The field keeps the administrator's choice for the show function, while these calls put it
	// into effect; they belong together and come before the resume, so that the next suspend is
	// decided by the new setting.
	if (pdev->d3cold_allowed)
		pci_d3cold_enable(pdev);
	else
		pci_d3cold_disable(pdev);
	/* Woken now, the device sleeps again under the new rule. */
	pm_runtime_resume(dev);
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(d3cold_allowed);

// The files that do not depend on the kind of device; this group has no visibility function. A
// file that only some devices should have belongs in one of the groups below that filter. The null
// at the end stops the walk over the list.
struct attribute *pci_dev_attrs[] = {
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_revision.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_d3cold_allowed.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};

/* 1 for the VGA device the console uses; without one, for the VGA device whose ROM is the firmware's copy. */
ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_dev *vga_dev = vga_default_device();
	if (vga_dev)
		return sprintf(buf, "%u\n", pdev == vga_dev ? 1u : 0u);
	return sprintf(buf, "%u\n", (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1u : 0u);
}
DEVICE_ATTR_RO(boot_vga);

struct attribute *pci_dev_dev_attrs[] = {&dev_attr_boot_vga.attr, nullptr};

umode_t pci_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	// The shift drops the programming interface byte: 0x030000 >> 8 is 0x0300, the VGA class.
	// Other devices do not get the file.
	if (a == &dev_attr_boot_vga.attr && (pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
		return 0;
	return a->mode;
}

const struct attribute_group pci_dev_group_dev = {
	.name = nullptr, .is_visible = pci_dev_attrs_are_visible, .is_bin_visible = nullptr,
	.attrs = pci_dev_dev_attrs, .bin_attrs = nullptr,
};

struct attribute *pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};

/* A virtual function comes and goes with its physical function's SR-IOV setting, not on its own. */
umode_t pci_dev_hp_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	return to_pci_dev(kobj_to_dev(kobj))->is_virtfn ? 0 : a->mode;
}

const struct attribute_group pci_dev_hp_attr_group = {
	.name = nullptr, .is_visible = pci_dev_hp_attrs_are_visible, .is_bin_visible = nullptr,
	.attrs = pci_dev_hp_attrs, .bin_attrs = nullptr,
};

/* The readable part of configuration space: all of it for an administrator only. */
loff_t pci_config_readable(struct pci_dev *dev)
{
	// The file's mode lets everyone read it, so the limit is set here by length instead of by
	// refusal. Without the capability a read at offset 64 of an ordinary device returns 0 bytes,
	// like the end of the file. The CardBus header is longer, hence 128.
	if (capable(CAP_SYS_ADMIN))
		return dev->cfg_size;
	return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

ssize_t pci_read_config(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			size_t count)
{
	struct pci_dev *dev = to_pci_dev(container_of(kobj, struct device, kobj));
	return pci_config_copy(dev, buf, off, count, pci_config_readable(dev), false);
}

ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			 size_t count)
{
	struct pci_dev *dev = to_pci_dev(container_of(kobj, struct device, kobj));
	// At a raised securelevel even a privileged writer is refused. The same test stands before
	// port writes and before mapping a resource.
	if (get_securelevel() > 0)
		return -EPERM;
	return pci_config_copy(dev, buf, off, count, dev->cfg_size, true);
}

// Evaluated at compile time, so the two records below need no constructor to run at boot.
// Designated initializers in C++ must follow the order in which the members are declared.
constexpr struct bin_attribute config_file(size_t size)
{
	return {.attr = {.name = "config", .mode = 0644}, .size = size, .private_ = nullptr, .read = pci_read_config,
		.write = pci_write_config, .mmap = nullptr};
}

// One record serves every device of its size; the read and write functions find the device from
// the kobject, so nothing belonging to one device may be stored in it.
struct bin_attribute pci_config_attr = config_file(PCI_CFG_SPACE_SIZE);
struct bin_attribute pcie_config_attr = config_file(PCI_CFG_SPACE_EXP_SIZE);

const struct attribute_group pci_dev_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pci_dev_attrs, .bin_attrs = nullptr,
};

ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", pci_sriov_get_totalvfs(to_pci_dev(dev)));
}
DEVICE_ATTR_RO(sriov_totalvfs);

ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", pci_num_vf(to_pci_dev(dev)));
}

/* The count goes to the PF's driver, which knows what its VFs need before they appear. */
ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 num_vfs;
	// The parser's own error is passed on: 70000 does not fit 16 bits and gives -ERANGE, the same
	// answer as a count above the device's total.
	int ret = kstrtou16(buf, 0, &num_vfs);
	if (ret < 0)
		return ret;
	if (num_vfs > pci_sriov_get_totalvfs(pdev))
		return -ERANGE;
	MutexGuard guard(pdev->dev.mutex); /* the device lock: no unbind meanwhile */
	// Asking for the present count succeeds without calling the driver, and even without one
	// bound. Beyond this point a request for 0 therefore means that some VFs exist.
	if (num_vfs == pci_num_vf(pdev))
		return static_cast<ssize_t>(count);
	if (!pdev->driver || !pdev->driver->sriov_configure) {
		dev_info(&pdev->dev, "Driver doesn't support SRIOV configuration via sysfs\n");
		return -ENOSYS;
	}
	if (num_vfs == 0) {
		ret = pdev->driver->sriov_configure(pdev, 0);
		return ret < 0 ? ret : static_cast<ssize_t>(count);
	}
	// One count cannot be changed straight into another: with 4 VFs enabled, writing 8 gives
	// -EBUSY, and the writer has to write 0 first and then 8.
	if (pci_num_vf(pdev)) {
		dev_warn(&pdev->dev, "%d VFs already enabled. Disable before enabling %d VFs\n", pci_num_vf(pdev),
			 num_vfs);
		return -EBUSY;
	}
	ret = pdev->driver->sriov_configure(pdev, num_vfs);
	if (ret < 0)
		return ret;
	// On success the driver returns how many VFs it enabled. Fewer than asked for is logged but
	// still counts as a successful write; sriov_numvfs shows the real number.
	if (ret != num_vfs)
		dev_warn(&pdev->dev, "%d VFs requested; only %d enabled\n", num_vfs, ret);
	return static_cast<ssize_t>(count);
}
DEVICE_ATTR_RW(sriov_numvfs);

struct attribute *sriov_dev_attrs[] = {&dev_attr_sriov_totalvfs.attr, &dev_attr_sriov_numvfs.attr, nullptr};

umode_t sriov_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
	// Just physical functions get these two files; a VF or a device without SR-IOV shows neither.
	return to_pci_dev(kobj_to_dev(kobj))->is_physfn ? a->mode : 0;
}

const struct attribute_group sriov_dev_attr_group = {
	.name = nullptr, .is_visible = sriov_attrs_are_visible, .is_bin_visible = nullptr, .attrs = sriov_dev_attrs,
	.bin_attrs = nullptr,
};

} // namespace

/* The device type's groups; the bus type's own (pci_dev_groups) are always there. */
const struct attribute_group *pci_dev_attr_groups[] = {&pci_dev_group_dev, &pci_dev_hp_attr_group,
						       &sriov_dev_attr_group, nullptr};
const struct attribute_group *pci_dev_groups[] = {&pci_dev_group, nullptr};

namespace {

/* Rescans every root bus and what lies behind it. */
ssize_t bus_rescan_store(struct bus_type *, const char *buf, size_t count)
{
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		// The lock covers the whole walk and not each scan, so that the bus b from which the next
		// one is found cannot be removed in between.
		pci_lock_rescan_remove();
		struct pci_bus *b = nullptr;
		while ((b = pci_find_next_bus(b)) != nullptr)
			pci_rescan_bus(b);
		pci_unlock_rescan_remove();
	}
	return static_cast<ssize_t>(count);
}

struct bus_attribute bus_attr_rescan = {{"rescan", 0200}, nullptr, bus_rescan_store};

struct attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};

const struct attribute_group pci_bus_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pci_bus_attrs, .bin_attrs = nullptr,
};

/*
 * One bus scanned again (/sys/class/pci_bus/DDDD:BB/rescan): an empty
 * bus behind a bridge gets its bridge's windows sized for what appears.
 */
ssize_t dev_bus_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_bus *bus = to_pci_bus(dev);
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	if (val) {
		pci_lock_rescan_remove();
		// With no devices on the bus nothing is using the bridge's windows, so they may be
		// resized. The root test is needed as well: a root bus has no bridge above it, and its
		// self pointer is null.
		if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
			pci_rescan_bus_bridge_resize(bus->self);
		else
			pci_rescan_bus(bus);
		pci_unlock_rescan_remove();
	}
	return static_cast<ssize_t>(count);
}
struct device_attribute dev_attr_bus_rescan = {{"rescan", 0220}, nullptr, dev_bus_rescan_store};

const struct cpumask *bus_cpus(struct pci_bus *bus)
{
	auto *sd = static_cast<struct pci_sysdata *>(bus->sysdata);
	// A bus without platform data counts as having no node, and node_cpus then returns all online
	// processors.
	return node_cpus(sd ? sd->node : NUMA_NO_NODE);
}

ssize_t cpuaffinity_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, bus_cpus(to_pci_bus(dev)));
}
DEVICE_ATTR_RO(cpuaffinity);

ssize_t cpulistaffinity_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, bus_cpus(to_pci_bus(dev)));
}
DEVICE_ATTR_RO(cpulistaffinity);

struct attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr,
				     &dev_attr_cpulistaffinity.attr, nullptr};

const struct attribute_group pcibus_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pcibus_attrs, .bin_attrs = nullptr,
};

} // namespace

// The array itself is not const, only what its elements point to; that gives it external linkage,
// so other sources can refer to it, unlike the groups in the unnamed namespace.
const struct attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};
const struct attribute_group *pci_bus_attr_groups[] = {&pci_bus_group, nullptr};

namespace {

// Performs one access of the width of T. The compile-time branches are required, since each
// accessor takes a pointer to its own type and the other two would not compile. The value goes
// through memcpy because data may be at any alignment: after a leading byte it sits at an odd
// address.
template <typename T>
void config_access(struct pci_dev *dev, int pos, unsigned char *data, bool write)
{
	T val;
	if (write) {
		memcpy(&val, data, sizeof(T));
		if constexpr (sizeof(T) == 1)
			pci_user_write_config_byte(dev, pos, val);
		else if constexpr (sizeof(T) == 2)
			pci_user_write_config_word(dev, pos, val);
		else
			pci_user_write_config_dword(dev, pos, val);
		return;
	}
	if constexpr (sizeof(T) == 1)
		pci_user_read_config_byte(dev, pos, &val);
	else if constexpr (sizeof(T) == 2)
		pci_user_read_config_word(dev, pos, &val);
	else
		pci_user_read_config_dword(dev, pos, &val);
	memcpy(data, &val, sizeof(T));
}

} // namespace

/*
 * Moves configuration space to or from buf with the widest aligned
 * accesses through the user accessors: a byte to an even offset, a word
 * to a dword boundary, dwords, then a word and a byte (little-endian).
 * The device is held awake meanwhile: behind a suspended bridge, or in
 * D3cold, its space would read as all ones and drop writes.
 */
ssize_t pci_config_copy(struct pci_dev *dev, char *buf, loff_t off, size_t count, loff_t size, bool write)
{
	// Starting at or past the limit counts as the end of the file and returns 0, not an error.
	if (off >= size || off < 0)
		return 0;
	// The request is cut to what remains: with a size of 256, offset 250 and count 16, 6 bytes are
	// moved. The subtraction cannot go negative after the test above.
	if (static_cast<loff_t>(count) > size - off)
		count = static_cast<size_t>(size - off);
	if (!count)
		return 0;
	// Taken after the early returns, so that the single put at the end balances it. A return added
	// in between would have to release the device too.
	pci_config_pm_runtime_get(dev);
	size_t size_left = count;
	int pos = static_cast<int>(off);
	auto *data = reinterpret_cast<unsigned char *>(buf);
	// Offset 1 with 10 bytes goes as a byte at 1, a word at 2, a dword at 4, a word at 8 and a
	// byte at 10.
	if ((pos & 1) && size_left) {
		config_access<u8>(dev, pos, data, write);
		data++;
		pos++;
		size_left--;
	}
	// The offset is even by now, so a remainder means it is 2 past a dword boundary. With exactly
	// 2 bytes left the tail below makes the same word access. Whenever the loop runs, pos is
	// therefore a multiple of 4.
	if ((pos & 3) && size_left > 2) {
		config_access<u16>(dev, pos, data, write);
		data += 2;
		pos += 2;
		size_left -= 2;
	}
	while (size_left > 3) {
		config_access<u32>(dev, pos, data, write);
		data += 4;
		pos += 4;
		size_left -= 4;
	}
	if (size_left >= 2) {
		config_access<u16>(dev, pos, data, write);
		data += 2;
		pos += 2;
		size_left -= 2;
	}
	if (size_left)
		config_access<u8>(dev, pos, data, write);
	pci_config_pm_runtime_put(dev);
	return static_cast<ssize_t>(count);
}

namespace {

/* Writing "0" turns reading off again; anything else turns it on. */
ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));
	// The length is checked before each byte is looked at. "0", "0" with a newline and "0" with a
	// zero byte turn reading off; "01" turns it on.
	pdev->rom_attr_enabled = !(count >= 1 && buf[0] == '0' && (count == 1 || buf[1] == '\n' || buf[1] == 0));
	return static_cast<ssize_t>(count);
}

/*
 * Readers of "rom" files one at a time: each read turns decoding on and
 * off again around its copy, and a reader finishing first would turn it
 * off under another's copy, which then reads all ones.
 */
DEFINE_MUTEX(pci_rom_read_lock);

/* The ROM's images, read only after a write enabled it: the decode window past them is not copied. */
ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
		     size_t count)
{
	struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));
	if (!pdev->rom_attr_enabled)
		return -EINVAL;
	// Held until the function returns, hence across mapping, copying and unmapping alike.
	MutexGuard guard(pci_rom_read_lock);
	size_t size;
	void *rom = pci_map_rom(pdev, &size);
	// The size is looked at only if the mapping succeeded. A mapping with nothing in it is
	// released before the error is returned.
	if (!rom || !size) {
		if (rom)
			pci_unmap_rom(pdev, rom);
		return -EIO;
	}
	// An offset past the images only sets the count to 0 instead of returning, so that the
	// unmapping below still takes place.
	if (off < 0 || static_cast<size_t>(off) >= size)
		count = 0;
	else if (count > size - static_cast<size_t>(off))
		count = size - static_cast<size_t>(off);
	const u8 *src = static_cast<u8 *>(rom) + off;
	// The ROM is mapped I/O memory, which has to be read through readb and not by an ordinary
	// memory copy.
	for (size_t i = 0; i < count; i++)
		buf[i] = static_cast<char>(readb(src + i));
	pci_unmap_rom(pdev, rom);
	return static_cast<ssize_t>(count);
}

/* Writing 1 resets the function by the first method that applies. */
ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	ssize_t result = kstrtoul(buf, 0, &val);
	if (result < 0)
		return result;
	// Stricter than the rescan and remove files, which accept 0 and do nothing: any number but 1
	// is an error here.
	if (val != 1)
		return -EINVAL;
	result = pci_reset_function(pdev);
	if (result < 0)
		return result;
	return static_cast<ssize_t>(count);
}

struct device_attribute reset_attr = {{"reset", 0200}, nullptr, reset_store};

struct bin_attribute *config_file_of(struct pci_dev *pdev)
{
	// Creation and removal both choose through here, so cfg_size must not change while the file
	// exists, or the removal would name the other record.
	return pdev->cfg_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr;
}

} // namespace

namespace {

/* Devices found before this ran get their files from pci_sysfs_init. */
constinit bool sysfs_initialized;

/* Which BAR a resource file stands for: -1 when it is none of 0..5. */
int resource_file_bar(struct pci_dev *pdev, struct bin_attribute *attr)
{
	// pci_create_attr stored the address of the device's resource in private_, so comparing
	// addresses gives the BAR's number.
	auto *res = static_cast<struct resource *>(attr->private_);
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (res == &pdev->resource[i])
			return i;
	return -1;
}

/* One port access of 1, 2 or 4 bytes inside the I/O BAR, at its start plus off. */
ssize_t pci_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			size_t count, bool write)
{
	struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));
	int bar = resource_file_bar(pdev, attr);
	if (bar < 0)
		return -ENODEV;
	const struct resource *res = &pdev->resource[bar];
	if (off < 0)
		return -EINVAL;
	unsigned long port = static_cast<unsigned long>(res->start + static_cast<resource_size_t>(off));
	// For ports 0xe000 to 0xe01f, offset 0x20 gives port 0xe020 and reads as the end of the file.
	// Offset 0x1e with 4 bytes starts inside but would end at 0xe021, which is refused and not
	// shortened.
	if (port > res->end)
		return 0;
	if (port + count - 1 > res->end)
		return -EINVAL;
	// Other sizes fall through to -EINVAL. A port access can have effects in the device, so a
	// request is carried out as one access of its exact width or not at all.
	switch (count) {
	case 1:
		if (write)
			outb(static_cast<u8>(buf[0]), port);
		else
			buf[0] = static_cast<char>(inb(port));
		return 1;
	case 2: {
		u16 v;
		if (write) {
			memcpy(&v, buf, 2);
			outw(v, port);
		} else {
			v = inw(port);
			memcpy(buf, &v, 2);
		}
		return 2;
	}
	case 4: {
		u32 v;
		if (write) {
			memcpy(&v, buf, 4);
			outl(v, port);
		} else {
			v = inl(port);
			memcpy(buf, &v, 4);
		}
		return 4;
	}
	}
	return -EINVAL;
}

ssize_t pci_read_resource_io(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			     loff_t off, size_t count)
{
	return pci_resource_io(filp, kobj, attr, buf, off, count, false);
}

ssize_t pci_write_resource_io(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf,
			      loff_t off, size_t count)
{
	if (get_securelevel() > 0)
		return -EPERM;
	return pci_resource_io(filp, kobj, attr, buf, off, count, true);
}

int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma,
		      int write_combine)
{
	struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));
	// A mapping lets the process write to the device directly, so it falls under the same rule as
	// the port writes.
	if (get_securelevel() > 0)
		return -EPERM;
	int bar = resource_file_bar(pdev, attr);
	if (bar < 0)
		return -ENODEV;
	const struct resource *res = &pdev->resource[bar];
	// A driver may have claimed the memory exclusively; mapping it here would let a process
	// interfere behind the driver's back.
	if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
		return -EINVAL;
	// Must come before vm_pgoff is changed: the last argument 0 says that the offset still counts
	// from the start of the BAR.
	if (!pci_mmap_fits(pdev, bar, vma, 0)) {
		/* Any process may ask: a warning line, not a backtrace. */
		pr_warn("process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start 0x%16Lx, size 0x%16Lx)\n",
		     current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), bar,
		     static_cast<unsigned long long>(res->start),
		     static_cast<unsigned long long>(pci_resource_len(pdev, bar)));
		return -EINVAL;
	}
	// From here on the offset is a physical page number, as pci_mmap_page_range expects. With 4
	// KiB pages, a BAR at 0xf0000000 and page 1 of the file give 0xf0001.
	vma->vm_pgoff += static_cast<unsigned long>(res->start >> PAGE_SHIFT);
	enum pci_mmap_state state = (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io;
	return pci_mmap_page_range(pdev, vma, state, write_combine);
}

int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
	// The mmap callback has no parameter for the kind of caching, so each kind gets its own
	// function and its own file.
	return pci_mmap_resource(kobj, attr, vma, 0);
}

int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

void pci_remove_resource_files(struct pci_dev *pdev)
{
	// One index runs over both arrays: 0 to 5 are the plain files, 6 to 11 the write-combining
	// ones, so that 8 stands for res_attr_wc[2].
	for (int i = 0; i < 2 * PCI_STD_NUM_BARS; i++) {
		struct bin_attribute **slot = i < PCI_STD_NUM_BARS ? &pdev->res_attr[i]
								   : &pdev->res_attr_wc[i - PCI_STD_NUM_BARS];
		{
			// An empty slot means there is no file, which lets this also clean up after a creation
			// that stopped halfway.
			if (!*slot)
				continue;
			// The file goes first, since sysfs uses the record and the name inside it for as long
			// as the file exists.
			device_remove_bin_file(&pdev->dev, *slot);
			kfree(*slot);
			*slot = nullptr;
		}
	}
}

/* The record and its name in one allocation, freed with it. */
int pci_create_attr(struct pci_dev *pdev, int num, int write_combine)
{
	constexpr size_t name_len = 16; /* "resource5_wc" and its end */
	auto *res_attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute) + name_len, GFP_KERNEL));
	if (!res_attr)
		return -ENOMEM;
	// The name starts right behind the record. The longest, "resource5_wc", takes 13 bytes with
	// its terminator and fits the 16 reserved.
	char *name = reinterpret_cast<char *>(res_attr + 1);
	if (write_combine) {
		pdev->res_attr_wc[num] = res_attr;
		snprintf(name, name_len, "resource%d_wc", num);
		res_attr->mmap = pci_mmap_resource_wc;
	} else {
		pdev->res_attr[num] = res_attr;
		snprintf(name, name_len, "resource%d", num);
		res_attr->mmap = pci_mmap_resource_uc;
		// Port BARs can be read and written through the file. For memory BARs both callbacks stay
		// null from kzalloc, and access is by mapping.
		if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
			res_attr->read = pci_read_resource_io;
			res_attr->write = pci_write_resource_io;
		}
	}
	res_attr->attr.name = name;
	res_attr->attr.mode = 0600;
	res_attr->size = pci_resource_len(pdev, num);
	res_attr->private_ = &pdev->resource[num];
	int ret = device_create_bin_file(&pdev->dev, res_attr);
	// The slot must be emptied along with the free, or the caller's cleanup through
	// pci_remove_resource_files would remove and free the record a second time.
	if (ret) {
		if (write_combine)
			pdev->res_attr_wc[num] = nullptr;
		else
			pdev->res_attr[num] = nullptr;
		kfree(res_attr);
	}
	return ret;
}

int pci_create_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		// Numbers may have gaps: a 64-bit BAR 0 also takes up slot 1, whose length is 0, so
		// resource0 may be followed by resource2.
		if (!pci_resource_len(pdev, i))
			continue;
		int ret = pci_create_attr(pdev, i, 0);
		// Prefetchable memory tolerates merged writes, so it gets a second file that maps it
		// write-combined; other BARs have just the plain one.
		if (!ret && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
			ret = pci_create_attr(pdev, i, 1);
		if (ret) {
			// Removes the files made for earlier BARs too, so a failure leaves none behind and the
			// caller has only its config file to undo.
			pci_remove_resource_files(pdev);
			return ret;
		}
	}
	return 0;
}

} // namespace

extern "C" int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, int mmap_api)
{
	// Also keeps the length minus 1 below from wrapping around for an empty BAR.
	if (!pci_resource_len(pdev, resno))
		return 0;
	unsigned long nr = vma_pages(vma);
	unsigned long start = vma->vm_pgoff;
	// The size in pages, rounded up: 0x1800 bytes with 4 KiB pages give (0x17ff >> 12) + 1 = 2.
	unsigned long size = static_cast<unsigned long>((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1;
	// With mmap_api 1 the offset is a physical page number and is compared with the BAR's own
	// start; otherwise it counts from the BAR and the start is 0.
	unsigned long pci_start =
		mmap_api == 1 ? static_cast<unsigned long>(pci_resource_start(pdev, resno) >> PAGE_SHIFT) : 0;
	// In a BAR of 2 pages, one page at offset 1 ends at 2 and fits; two pages there end at 3 and
	// do not.
	return start >= pci_start && start < pci_start + size && start + nr <= pci_start + size;
}

extern "C" int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
	// Too early is an error to the caller, but the device is not forgotten: pci_sysfs_init calls
	// this again for it once the flag is set.
	if (!sysfs_initialized)
		return -EACCES;
	int ret = device_create_bin_file(&pdev->dev, config_file_of(pdev));
	if (ret)
		return ret;
	ret = pci_create_resource_files(pdev);
	if (ret)
		goto err_config;
	if (pci_resource_len(pdev, PCI_ROM_RESOURCE)) {
		auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute), GFP_KERNEL));
		if (!attr) {
			ret = -ENOMEM;
			goto err_resource;
		}
		attr->attr.name = "rom";
		attr->attr.mode = 0600;
		attr->size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
		attr->read = pci_read_rom;
		attr->write = pci_write_rom;
		ret = device_create_bin_file(&pdev->dev, attr);
		// rom_attr is not set yet, so the record is freed right here; the cleanup labels know only
		// what the device points to.
		if (ret) {
			kfree(attr);
			goto err_resource;
		}
		pdev->rom_attr = attr;
	}
	ret = pci_create_vpd_file(pdev);
	if (ret)
		goto err_rom;
	// Zero means that some reset method works for this function. reset_fn records that the file
	// exists, which the removal relies on.
	if (pci_probe_reset_function(pdev) == 0) {
		ret = device_create_file(&pdev->dev, &reset_attr);
		if (ret)
			goto err_vpd;
		pdev->reset_fn = true;
	}
	pci_create_firmware_label_files(pdev);
	return 0;
// The labels fall through, each undoing one step in the reverse of the order above, so a new step
// needs its undoing at the matching place here and in pci_remove_sysfs_dev_files.
err_vpd:
	pci_remove_vpd_file(pdev);
err_rom:
	// Null for a device without a ROM, which also reaches this label when its VPD file fails.
	if (pdev->rom_attr) {
		device_remove_bin_file(&pdev->dev, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = nullptr;
	}
err_resource:
	pci_remove_resource_files(pdev);
err_config:
	device_remove_bin_file(&pdev->dev, config_file_of(pdev));
	return ret;
}

extern "C" void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
	// Before the flag is set no device has any of these files, so there is nothing to take away.
	if (!sysfs_initialized)
		return;
	pci_remove_vpd_file(pdev);
	if (pdev->reset_fn) {
		device_remove_file(&pdev->dev, &reset_attr);
		pdev->reset_fn = false;
	}
	device_remove_bin_file(&pdev->dev, config_file_of(pdev));
	pci_remove_resource_files(pdev);
	if (pdev->rom_attr) {
		device_remove_bin_file(&pdev->dev, pdev->rom_attr);
		kfree(pdev->rom_attr);
		pdev->rom_attr = nullptr;
	}
	pci_remove_firmware_label_files(pdev);
}

/* From now on devices get their files when added; those found earlier get them here. */
static int __init pci_sysfs_init(void)
{
	// Has to be set before the walk, because pci_create_sysfs_dev_files refuses to work without
	// it.
	sysfs_initialized = true;
	struct pci_dev *pdev = nullptr;
	// Each call drops the reference on the device passed in and takes one on the device returned,
	// so a walk that runs to its end, or skips with continue, leaves none held.
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		/* A device its maker only announced has no directory of its own. */
		if (!device_is_registered(&pdev->dev) || pdev->dev.bus != &pci_bus_type)
			continue;
		int retval = pci_create_sysfs_dev_files(pdev);
		if (retval) {
			// Leaving in the middle of the walk skips that drop, so the reference is given back by
			// hand. Devices not yet reached stay without files.
			pci_dev_put(pdev);
			return retval;
		}
	}
	return 0;
}
// Late initcalls run after the ordinary device ones, by which time devices found during boot are
// there for the walk.
late_initcall(pci_sysfs_init);
