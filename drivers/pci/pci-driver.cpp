/*
 * The PCI bus type: drivers registered with their ID tables, matched to
 * devices (a per-device override first), probed with the device resumed
 * and unbound again on removal and shutdown.
 */
#include "pci.h"
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/pm_runtime.h>
#include <varno/bug.h>
#include <varno/device/bus.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/kstrtox.h>
#include <varno/kobject.h>
#include <varno/kexec.h>

// Matches PCI drivers to functions and carries each bound function through probe, removal,
// shutdown and the power phases. Registration fills in the embedded driver and hands it to the
// driver core, which calls back through pci_bus_type; pci_match_device then picks the ID entry for
// probe. The list of run-time IDs is shared between matching and the sysfs writers under a
// per-driver lock. The power callbacks come in pairs, an ordinary phase and a noirq one, and pass
// state_saved between them to tell whether the driver has saved the configuration itself. Legacy
// driver callbacks, where present, replace the dev_pm_ops ones in all the sleep phases.
static const struct pci_device_id pci_device_id_any = {
	.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	.class_ = 0, .class_mask = 0, .driver_data = 0,
};

// Stands in for an owner that never bound through the bus; pci_dev_driver returns it and nothing
// here registers it.
static struct pci_driver pci_compat_driver = {.name = "compat"};

extern "C" bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	// Only class bits set in class_mask count, so a zero mask accepts every class. For example,
	// class_ 0x0c0300 with mask 0xffff00 matches a device of class 0x0c0320: they differ in 0x20,
	// which the mask drops.
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

// Returns the first matching entry, so a table must list specific entries before broader ones. A
// null table matches nothing.
extern "C" const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	// An entry with vendor, subvendor and class_mask all zero ends the table. A wildcard entry
	// does not end it, since PCI_ANY_ID is not zero.
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (pci_match_one_device(ids, dev))
			return ids;
	return nullptr;
}

constinit DEFINE_SPINLOCK(pci_driver_override_lock);

// Tries the run-time IDs first, then the driver's static table, so an ID added through sysfs takes
// precedence and its driver_data is what probe sees.
static const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	bool overridden, override_is_drv;
	{
		// The override string is read and compared under the lock, and only the two flags leave
		// it, so the pointer is not used once another thread could replace the string.
		SpinLock guard(pci_driver_override_lock);
		overridden = dev->driver_override != nullptr;
		override_is_drv = overridden && !strcmp(dev->driver_override, drv->name);
	}
	/* A device that names a driver of its own is matched by that one alone, whatever its IDs. */
	if (overridden && !override_is_drv)
		return nullptr;
	const struct pci_device_id *found_id = nullptr;
	{
		SpinLock guard(drv->dynids.lock);
		struct pci_dynid *dynid;
		list_for_each_entry(dynid, &drv->dynids.list, node)
			if (pci_match_one_device(&dynid->id, dev)) {
				found_id = &dynid->id;
				break;
			}
	}
	if (found_id)
		return found_id;
	found_id = pci_match_id(drv->id_table, dev);
	if (found_id)
		return found_id;
	// An override binds even when no ID fits. Probe still needs an entry to look at, so it gets
	// the wildcard one, whose driver_data is 0.
	if (overridden)
		return &pci_device_id_any;
	return nullptr;
}

#define to_pci_driver(d) container_of((d), struct pci_driver, driver)

static int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	// Until match_driver is set the device matches no driver at all, whatever its IDs or override.
	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

/* The platform's interrupt set-up around a driver; x86 routes interrupts when devices are enabled. */
extern "C" int pcibios_alloc_irq(struct pci_dev *)
{
	return 0;
}

extern "C" void pcibios_free_irq(struct pci_dev *) {}

static int local_pci_probe(struct pci_driver *drv, struct pci_dev *dev, const struct pci_device_id *id)
{
	// Resumes the device and takes a usage count that stays held while the driver is bound;
	// pci_device_remove drops it. A driver that wants runtime suspend has to give up this count
	// itself.
	pm_runtime_get_sync(&dev->dev);
	// Set before probe because the runtime callbacks below do nothing for a device without a
	// driver, and probe may already trigger them.
	dev->driver = drv;
	int rc = drv->probe(dev, id);
	if (!rc)
		return 0;
	if (rc < 0) {
		// Cleared before the count is dropped, so an idle or suspend started by the put finds no
		// driver and does not call into one whose probe failed.
		dev->driver = nullptr;
		pm_runtime_put_sync(&dev->dev);
		return rc;
	}
	// A positive result is only warned about and counts as success: the driver stays bound and the
	// usage count stays held.
	dev_warn(&dev->dev, "Driver probe function unexpectedly returned %d\n", rc);
	return 0;
}

static int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	// This reference lasts as long as the binding. It is dropped below on failure, otherwise in
	// pci_device_remove.
	pci_dev_get(pci_dev);
	int error = 0;
	if (!pci_dev->driver && drv->probe) {
		// The bus match reports only yes or no, so the entry is looked up again here. A run-time
		// ID removed in between gives -ENODEV.
		const struct pci_device_id *id = pci_match_device(drv, pci_dev);
		error = id ? pcibios_alloc_irq(pci_dev) : -ENODEV;
		if (!error) {
			error = local_pci_probe(drv, pci_dev, id);
			if (error < 0)
				pcibios_free_irq(pci_dev);
		}
	}
	if (error < 0)
		pci_dev_put(pci_dev);
	return error;
}

static int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv) {
		if (drv->remove) {
			// The device may be runtime suspended while bound, so it is resumed before the driver
			// touches it. The put after the callback drops only this extra count and starts no
			// suspend, leaving the final put below to do that.
			pm_runtime_get_sync(dev);
			drv->remove(pci_dev);
			pm_runtime_put_noidle(dev);
		}
		pcibios_free_irq(pci_dev);
		// As in a failed probe, the driver is cleared before the final put, so the runtime
		// callbacks that the put may run no longer reach the driver.
		pci_dev->driver = nullptr;
	}
	// Balances the count taken in local_pci_probe.
	pm_runtime_put_sync(dev);
	// With no driver in charge, a cached D0 can no longer be relied on; PCI_UNKNOWN makes later
	// code find out the real state.
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
	pci_dev_put(pci_dev);
	return 0;
}

static void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	// The driver's shutdown callback and the MSI register writes after it need a device that is
	// awake.
	pm_runtime_resume(dev);
	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
	// Both calls return at once if their mode is not enabled, so they do no harm after a driver
	// that has already released its vectors.
	pci_msi_shutdown(pci_dev);
	pci_msix_shutdown(pci_dev);
	/*
	 * The next kernel starts on this memory: a device left mastering
	 * would keep writing into it. One in D3cold or of unknown state is
	 * not reachable and left alone.
	 */
	if (kexec_in_progress && pci_dev->current_state <= PCI_D3hot)
		pci_clear_master(pci_dev);
}

// Adds a run-time ID and then offers the driver the devices on the bus. The entry stays on the
// list whatever driver_attach returns.
extern "C" int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
			     unsigned int subdevice, unsigned int class_, unsigned int class_mask,
			     unsigned long driver_data)
{
	auto *dynid = static_cast<struct pci_dynid *>(kzalloc(sizeof(struct pci_dynid), GFP_KERNEL));
	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
	{
		// The scope ends before driver_attach, which gets back to pci_match_device; that takes the
		// same lock and would deadlock if it were still held here.
		SpinLock guard(drv->dynids.lock);
		list_add_tail(&dynid->node, &drv->dynids.list);
	}
	return driver_attach(&drv->driver);
}

// Runs after driver_unregister, when matching no longer uses the list. The safe iterator is needed
// because each node is freed during the walk.
static void pci_free_dynids(struct pci_driver *drv)
{
	SpinLock guard(drv->dynids.lock);
	struct pci_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}

/* The fields of a "new_id" or "remove_id" line; the subsystem IDs default to any. */
struct DynidFields {
	// vendor and device have no default: both parsers refuse a line with fewer than two fields
	// before reading them.
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	unsigned long driver_data = 0;
};

/*
 * "vendor device [subvendor subdevice [class class_mask [driver_data]]]" in
 * hexadecimal. An ID the static table matches already is refused unless
 * the whole line was given, and driver_data must be one the driver's
 * table uses: it tells the driver which of its entries the device is.
 */
static ssize_t store_new_id(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	DynidFields f;
	int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &f.vendor, &f.device, &f.subvendor, &f.subdevice, &f.class_,
			    &f.class_mask, &f.driver_data);
	if (fields < 2)
		return -EINVAL;
	if (fields != 7) {
		// A zeroed scratch device carries the given IDs through pci_match_id. Its ID fields are 16
		// bits wide, so a subsystem ID left at any becomes 0xffff: "1234 5678" is refused if the
		// table has that pair with wildcard subsystem IDs, but not if its only such entry names a
		// particular subsystem.
		auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!pdev)
			return -ENOMEM;
		pdev->vendor = static_cast<unsigned short>(f.vendor);
		pdev->device = static_cast<unsigned short>(f.device);
		pdev->subsystem_vendor = static_cast<unsigned short>(f.subvendor);
		pdev->subsystem_device = static_cast<unsigned short>(f.subdevice);
		pdev->class_ = f.class_;
		bool known = pci_match_id(pdrv->id_table, pdev) != nullptr;
		kfree(pdev);
		if (known)
			return -EEXIST;
	}
	// Without driver_data on the line the value is 0, which passes only if some table entry also
	// uses 0. A driver without a static table takes any value.
	if (pdrv->id_table) {
		bool found = false;
		for (const struct pci_device_id *ids = pdrv->id_table; ids->vendor || ids->subvendor || ids->class_mask;
		     ids++)
			if (f.driver_data == ids->driver_data) {
				found = true;
				break;
			}
		if (!found)
			return -EINVAL;
	}
	int retval = pci_add_dynid(pdrv, f.vendor, f.device, f.subvendor, f.subdevice, f.class_, f.class_mask,
				   f.driver_data);
	if (retval)
		return retval;
	return static_cast<ssize_t>(count);
}
// Write-only for the owner; there is no show callback.
static struct driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, store_new_id};

static ssize_t store_remove_id(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	DynidFields f;
	int fields = sscanf(buf, "%x %x %x %x %x %x", &f.vendor, &f.device, &f.subvendor, &f.subdevice, &f.class_,
			    &f.class_mask);
	if (fields < 2)
		return -EINVAL;
	struct pci_dynid *dynid, *n;
	// Held until return, so finding, unlinking and freeing the entry are one step to other users
	// of the list.
	SpinLock guard(pdrv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		struct pci_device_id *id = &dynid->id;
		// Vendor and device must be equal, while subsystem IDs and class count only if given:
		// "1234 5678" removes an entry for that pair whatever its subsystem. Only the first match
		// goes, so a duplicate needs another write. Devices already bound stay bound.
		if (id->vendor == f.vendor && id->device == f.device &&
		    (f.subvendor == PCI_ANY_ID || id->subvendor == f.subvendor) &&
		    (f.subdevice == PCI_ANY_ID || id->subdevice == f.subdevice) &&
		    !((id->class_ ^ f.class_) & f.class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			return static_cast<ssize_t>(count);
		}
	}
	return -ENODEV;
}
static struct driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, store_remove_id};

static struct attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
static const struct attribute_group pci_drv_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pci_drv_attrs, .bin_attrs = nullptr,
};
// Hung on the bus as drv_groups, so every driver registered on it gets both files.
static const struct attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

/* What user space needs to load and bind a driver for the function. */
static int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct pci_dev *pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	// The class is split into its three bytes: 0x0c0320 becomes bc0Csc03i20. Module aliases are
	// matched against this string, so its layout must not change.
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, static_cast<u8>(pdev->class_ >> 16),
			   static_cast<u8>(pdev->class_ >> 8), static_cast<u8>(pdev->class_)))
		return -ENOMEM;
	return 0;
}

/* ---- Power management of PCI devices for the power core ---- */

namespace {

// A single legacy callback is enough to send the device down the legacy path in every sleep phase,
// even those for which the driver has no callback.
bool pci_has_legacy_pm_support(struct pci_dev *pci_dev)
{
	struct pci_driver *drv = pci_dev->driver;
	bool ret = drv && (drv->suspend || drv->suspend_late || drv->resume || drv->resume_early);
	/* Legacy and new-style calls together: the legacy ones win. */
	WARN(ret && drv->driver.pm, "driver %s device %04x:%04x\n", drv->name, pci_dev->vendor, pci_dev->device);
	return ret;
}

// Null for an unbound device as well as for a driver without dev_pm_ops; the phases treat both
// alike and fall back to the bus defaults.
const struct dev_pm_ops *driver_pm(struct device *dev)
{
	return dev->driver ? dev->driver->pm : nullptr;
}

/* A device left in D0 by firmware may claim D0 wrongly after a sleep: make it unknown. */
void pci_pm_set_unknown_state(struct pci_dev *pci_dev)
{
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
}

int pci_pm_reenable_device(struct pci_dev *pci_dev)
{
	int retval = pci_reenable_device(pci_dev);
	// Enabling the device does not by itself turn bus mastering back on, so it is repeated for a
	// device that had it.
	if (pci_dev->is_busmaster)
		pci_set_master(pci_dev);
	return retval;
}

/* Some EHCI controllers hang the resume if they still decode or master during a sleep. */
void pci_fixup_ehci_quiesce(struct pci_dev *pci_dev)
{
	if (pci_dev->class_ == 0x0c0320)
		pci_write_config_word(pci_dev, PCI_COMMAND, 0);
}

void pci_pm_default_suspend(struct pci_dev *pci_dev)
{
	// Bridges stay enabled, since devices behind them are reached through them.
	if (!pci_dev->subordinate)
		pci_disable_enabled_device(pci_dev);
}

void pci_pm_default_resume(struct pci_dev *pci_dev)
{
	pci_fixup_device(pci_fixup_resume, pci_dev);
	if (!pci_dev->subordinate)
		pci_enable_wake(pci_dev, PCI_D0, false);
}

void pci_pm_default_resume_early(struct pci_dev *pci_dev)
{
	// Power comes first: configuration writes to a device without power would be lost.
	pci_power_up(pci_dev);
	pci_restore_state(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);
}

int pci_restore_standard_config(struct pci_dev *pci_dev)
{
	// The cached state may be stale after a sleep, so it is refreshed before deciding whether a
	// power change is needed.
	pci_update_current_state(pci_dev, PCI_UNKNOWN);
	if (pci_dev->current_state != PCI_D0) {
		int error = pci_set_power_state(pci_dev, PCI_D0);
		if (error)
			return error;
	}
	pci_restore_state(pci_dev);
	return 0;
}

/* A callback that left the device in a low-power state without saving its state. */
bool state_not_saved(struct pci_dev *pci_dev, pci_power_t prev)
{
	// A state equal to prev does not count, as the callback did not cause it: D0 to D3hot without
	// a save is reported, D3hot before and after is not.
	return !pci_dev->state_saved && pci_dev->current_state != PCI_D0 && pci_dev->current_state != PCI_UNKNOWN &&
	       pci_dev->current_state != prev;
}

int pci_legacy_suspend(struct device *dev, pm_message_t state)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv && drv->suspend) {
		pci_power_t prev = pci_dev->current_state;
		int error = drv->suspend(pci_dev, state);
		__suspend_report_result("pci_legacy_suspend", reinterpret_cast<void *>(drv->suspend), error);
		if (error)
			return error;
		WARN_ONCE(state_not_saved(pci_dev, prev), "PCI PM: Device state not saved by %pF\n",
			  reinterpret_cast<void *>(drv->suspend));
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_legacy_suspend_late(struct device *dev, pm_message_t state)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv && drv->suspend_late) {
		pci_power_t prev = pci_dev->current_state;
		int error = drv->suspend_late(pci_dev, state);
		__suspend_report_result("pci_legacy_suspend_late", reinterpret_cast<void *>(drv->suspend_late),
					error);
		if (error)
			return error;
		if (state_not_saved(pci_dev, prev)) {
			WARN_ONCE(1, "PCI PM: Device state not saved by %pF\n", reinterpret_cast<void *>(drv->suspend_late));
			// The device is already in low power, where its configuration may be gone; saving now
			// could store bad values, so only the fixups run.
			goto fixup;
		}
	}
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
fixup:
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_legacy_resume_early(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	return drv && drv->resume_early ? drv->resume_early(pci_dev) : 0;
}

int pci_legacy_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	pci_fixup_device(pci_fixup_resume, pci_dev);
	// Only a driver without a resume callback has its device enabled here; otherwise enabling is
	// left to that callback.
	return drv && drv->resume ? drv->resume(pci_dev) : pci_pm_reenable_device(pci_dev);
}

/* Whether the device may be woken and left alone: not for a bridge without D3 below it. */
bool pci_power_manageable(struct pci_dev *pci_dev)
{
	return !pci_dev->subordinate || pci_dev->bridge_d3;
}

int pci_pm_prepare(struct device *dev)
{
	// Children of such a device may be active while it is suspended itself, so it is woken before
	// the sleep begins.
	if (dev->power.ignore_children)
		pm_runtime_resume(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pm && pm->prepare) {
		int error = pm->prepare(dev);
		if (error)
			return error;
	}
	// A positive result lets the power core leave a runtime-suspended device as it is and skip the
	// later phases; pci_pm_complete handles its return.
	return pci_dev_keep_suspended(to_pci_dev(dev));
}

void pci_pm_complete(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	pci_dev_complete_resume(pci_dev);
	pm_generic_complete(dev);
	/*
	 * A device that stayed suspended through the sleep: whether firmware
	 * ran on the way back is not known here, so its state is read again
	 * and a device found shallower than before is resumed.
	 */
	if (dev->power.direct_complete) {
		pci_power_t pre_sleep_state = pci_dev->current_state;
		pci_update_current_state(pci_dev, pci_dev->current_state);
		// Lower numbers mean more power: a device in D3hot (3) before the sleep and found in D0
		// (0) is resumed, so that its runtime status fits the hardware again.
		if (pci_dev->current_state < pre_sleep_state)
			pm_request_resume(dev);
	}
}

int pci_pm_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMSG_SUSPEND);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		goto fixup;
	}
	pm_runtime_resume(dev);
	// Cleared so that, when the noirq phase tests it, a set flag means the driver saved the state
	// during this suspend.
	pci_dev->state_saved = false;
	if (pm->suspend) {
		pci_power_t prev = pci_dev->current_state;
		int error = pm->suspend(dev);
		__suspend_report_result("pci_pm_suspend", reinterpret_cast<void *>(pm->suspend), error);
		if (error)
			return error;
		WARN_ONCE(state_not_saved(pci_dev, prev), "PCI PM: State of device not saved by %pF\n",
			  reinterpret_cast<void *>(pm->suspend));
	}
fixup:
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_pm_suspend_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMSG_SUSPEND);
	// Without callbacks the configuration is saved but the device is not put into a low-power
	// state.
	if (!pm) {
		pci_save_state(pci_dev);
		goto fixup;
	}
	if (pm->suspend_noirq) {
		pci_power_t prev = pci_dev->current_state;
		int error = pm->suspend_noirq(dev);
		__suspend_report_result("pci_pm_suspend_noirq", reinterpret_cast<void *>(pm->suspend_noirq), error);
		if (error)
			return error;
		if (state_not_saved(pci_dev, prev)) {
			WARN_ONCE(1, "PCI PM: State of device not saved by %pF\n",
				  reinterpret_cast<void *>(pm->suspend_noirq));
			goto fixup;
		}
	}
	// A driver that saved the state itself is taken to have chosen the power state too, so the bus
	// neither saves again nor changes it. Saving comes before sleeping, which can lose the
	// configuration.
	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);
		if (pci_power_manageable(pci_dev))
			pci_prepare_to_sleep(pci_dev);
	}
	pci_pm_set_unknown_state(pci_dev);
	pci_fixup_ehci_quiesce(pci_dev);
fixup:
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_pm_resume_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	// Power and configuration are restored before any driver code runs, on the legacy path too.
	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	return pm && pm->resume_noirq ? pm->resume_noirq(dev) : 0;
}

int pci_pm_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	/* The suspend error path: the state saved is put back first. */
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	pci_pm_default_resume(pci_dev);
	// A driver with dev_pm_ops but no resume callback gets 0 and no re-enabling; that default is
	// for devices without dev_pm_ops.
	if (pm)
		return pm->resume ? pm->resume(dev) : 0;
	return pci_pm_reenable_device(pci_dev);
}

// Quiesces the device for the hibernation image. Unlike suspend, neither freeze phase lets the bus
// put it into a low-power state, and no suspend fixups run outside the legacy path.
int pci_pm_freeze(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMSG_FREEZE);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		return 0;
	}
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (pm->freeze) {
		int error = pm->freeze(dev);
		__suspend_report_result("pci_pm_freeze", reinterpret_cast<void *>(pm->freeze), error);
		if (error)
			return error;
	}
	if (pcibios_pm_ops.freeze)
		return pcibios_pm_ops.freeze(dev);
	return 0;
}

int pci_pm_freeze_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMSG_FREEZE);
	if (pm && pm->freeze_noirq) {
		int error = pm->freeze_noirq(dev);
		__suspend_report_result("pci_pm_freeze_noirq", reinterpret_cast<void *>(pm->freeze_noirq), error);
		if (error)
			return error;
	}
	// The configuration saved here becomes part of the image, and pci_pm_restore_noirq writes it
	// back after the image is loaded.
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
	if (pcibios_pm_ops.freeze_noirq)
		return pcibios_pm_ops.freeze_noirq(dev);
	return 0;
}

int pci_pm_thaw_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pcibios_pm_ops.thaw_noirq) {
		int error = pcibios_pm_ops.thaw_noirq(dev);
		if (error)
			return error;
	}
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	/* The image's kernel may have left the device anywhere: D0 and the saved state first. */
	pci_set_power_state(pci_dev, PCI_D0);
	pci_restore_state(pci_dev);
	return pm && pm->thaw_noirq ? pm->thaw_noirq(dev) : 0;
}

int pci_pm_thaw(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pcibios_pm_ops.thaw) {
		int error = pcibios_pm_ops.thaw(dev);
		if (error)
			return error;
	}
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	int error = 0;
	if (pm) {
		if (pm->thaw)
			error = pm->thaw(dev);
	} else {
		pci_pm_reenable_device(pci_dev);
	}
	// The device is running again, so the saved copy is marked as used; a later resume must not
	// write it back over newer settings.
	pci_dev->state_saved = false;
	return error;
}

int pci_pm_poweroff(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PMSG_HIBERNATE);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		goto fixup;
	}
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (pm->poweroff) {
		int error = pm->poweroff(dev);
		__suspend_report_result("pci_pm_poweroff", reinterpret_cast<void *>(pm->poweroff), error);
		if (error)
			return error;
	}
fixup:
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	if (pcibios_pm_ops.poweroff)
		return pcibios_pm_ops.poweroff(dev);
	return 0;
}

int pci_pm_poweroff_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PMSG_HIBERNATE);
	if (!pm) {
		pci_fixup_device(pci_fixup_suspend_late, pci_dev);
		return 0;
	}
	if (pm->poweroff_noirq) {
		int error = pm->poweroff_noirq(dev);
		__suspend_report_result("pci_pm_poweroff_noirq", reinterpret_cast<void *>(pm->poweroff_noirq), error);
		if (error)
			return error;
	}
	// Nothing is saved here: memory contents written now would not be in the image, which already
	// holds the state from the freeze. Bridges are not put to sleep.
	if (!pci_dev->state_saved && !pci_dev->subordinate)
		pci_prepare_to_sleep(pci_dev);
	pci_fixup_ehci_quiesce(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	if (pcibios_pm_ops.poweroff_noirq)
		return pcibios_pm_ops.poweroff_noirq(dev);
	return 0;
}

int pci_pm_restore_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pcibios_pm_ops.restore_noirq) {
		int error = pcibios_pm_ops.restore_noirq(dev);
		if (error)
			return error;
	}
	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	return pm && pm->restore_noirq ? pm->restore_noirq(dev) : 0;
}

// Counterpart of pci_pm_resume for hibernation, with the platform hook first; its failure stops
// the rest.
int pci_pm_restore(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pcibios_pm_ops.restore) {
		int error = pcibios_pm_ops.restore(dev);
		if (error)
			return error;
	}
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	pci_pm_default_resume(pci_dev);
	if (pm)
		return pm->restore ? pm->restore(dev) : 0;
	return pci_pm_reenable_device(pci_dev);
}

int pci_pm_runtime_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	/* An unbound device stays in D0 at run time. */
	if (!pci_dev->driver)
		return 0;
	// A bound driver without this callback cannot be runtime suspended, and the error keeps its
	// device active.
	if (!pm || !pm->runtime_suspend)
		return -ENOSYS;
	pci_power_t prev = pci_dev->current_state;
	pci_dev->state_saved = false;
	int error = pm->runtime_suspend(dev);
	if (error) {
		// These two codes mean the device is busy for now and the core may try again, so they are
		// logged only at debug level.
		if (error == -EBUSY || error == -EAGAIN)
			dev_dbg(dev, "can't suspend now (%pf returned %d)\n", reinterpret_cast<void *>(pm->runtime_suspend),
				error);
		else
			dev_err(dev, "can't suspend (%pf returned %d)\n", reinterpret_cast<void *>(pm->runtime_suspend),
				error);
		return error;
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	// The driver has already lowered the power itself, so the bus must not save or change anything
	// more.
	if (state_not_saved(pci_dev, prev)) {
		WARN_ONCE(1, "PCI PM: State of device not saved by %pF\n", reinterpret_cast<void *>(pm->runtime_suspend));
		return 0;
	}
	if (!pci_dev->state_saved) {
		// Saved while the device is still awake; the next call may put it in a state that loses
		// the configuration.
		pci_save_state(pci_dev);
		pci_finish_runtime_suspend(pci_dev);
	}
	return 0;
}

int pci_pm_runtime_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (!pci_dev->driver)
		return 0;
	if (!pm || !pm->runtime_resume)
		return -ENOSYS;
	pci_restore_standard_config(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);
	// Turns off the wake-up signalling armed for the runtime suspend, now that the device is back
	// in D0.
	__pci_enable_wake(pci_dev, PCI_D0, true, false);
	pci_fixup_device(pci_fixup_resume, pci_dev);
	int rc = pm->runtime_resume(dev);
	// Cleared only after the callback, so the driver can still see there whether the device had
	// been in D3cold.
	pci_dev->runtime_d3cold = false;
	return rc;
}

int pci_pm_runtime_idle(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (!pci_dev->driver)
		return 0;
	if (!pm)
		return -ENOSYS;
	// 0 allows the core to go on and suspend the device; a nonzero result from the driver keeps it
	// active.
	return pm->runtime_idle ? pm->runtime_idle(dev) : 0;
}

} // namespace

/* What the platform adds to the hibernation phases; empty on this one. */
constinit struct dev_pm_ops pcibios_pm_ops = {};

// The late and early phases are left null: PCI work is done in the ordinary and noirq phases only.
static const struct dev_pm_ops pci_dev_pm_ops = {
	.prepare = pci_pm_prepare,
	.complete = pci_pm_complete,
	.suspend = pci_pm_suspend,
	.resume = pci_pm_resume,
	.freeze = pci_pm_freeze,
	.thaw = pci_pm_thaw,
	.poweroff = pci_pm_poweroff,
	.restore = pci_pm_restore,
	.suspend_late = nullptr,
	.resume_early = nullptr,
	.freeze_late = nullptr,
	.thaw_early = nullptr,
	.poweroff_late = nullptr,
	.restore_early = nullptr,
	.suspend_noirq = pci_pm_suspend_noirq,
	.resume_noirq = pci_pm_resume_noirq,
	.freeze_noirq = pci_pm_freeze_noirq,
	.thaw_noirq = pci_pm_thaw_noirq,
	.poweroff_noirq = pci_pm_poweroff_noirq,
	.restore_noirq = pci_pm_restore_noirq,
	.runtime_suspend = pci_pm_runtime_suspend,
	.runtime_resume = pci_pm_runtime_resume,
	.runtime_idle = pci_pm_runtime_idle,
};

struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = pci_bus_attr_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = &pci_dev_pm_ops,
	.iommu_ops = nullptr,
	.p = nullptr,
	.lock_key = nullptr,
};

extern "C" int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	// The lock and the list must be ready before driver_register, which can match devices and so
	// walk the list before it returns.
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}

extern "C" void pci_unregister_driver(struct pci_driver *drv)
{
	// Unregistering first unbinds the devices and removes the sysfs files, so nothing can look up
	// or add an ID while the list is freed.
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

extern "C" struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORESOURCE_BUSY)
			return &pci_compat_driver;
	return nullptr;
}

static int pci_driver_init(void)
{
	return bus_register(&pci_bus_type);
}
// Postcore calls run before the device-level ones in which drivers usually register, so the bus
// exists by then.
postcore_initcall(pci_driver_init);

EXPORT_SYMBOL(__pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);
EXPORT_SYMBOL(pci_match_id);
EXPORT_SYMBOL(pci_add_dynid);
