/*
 * Resetting one function. The methods are tried in a fixed order and
 * the first that applies is used: a device-specific reset, PCI Express
 * function level reset, the Advanced Features FLR, a trip to D3hot and
 * back, the hotplug slot's reset, and the secondary bus reset of the
 * bridge above a function alone on its bus. Around a reset the
 * function's configuration is saved and its decoding turned off, and
 * user configuration accesses wait.
 */
#include "pci.h"
#include <varno/pci_hotplug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>

/* Polls a status word until mask clears: at once, then after 100, 200 and 400 ms. */
extern "C" bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	// Four reads at most, the last no sooner than 700 ms after the first. A bit still set then
	// makes the result false, which the two function level resets below log before they go ahead
	// regardless.
	for (int i = 0; i < 4; i++) {
		u16 status;
		if (i)
			msleep((1 << (i - 1)) * 100);
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return true;
	}
	return false;
}

namespace {

// Sleeps 100 ms before each read of the command and status dword, which reads as all ones while
// the function does not answer. At most 11 reads are made, about 1.1 s in all. There is no return
// value: a function that stays silent is only warned about, so callers cannot tell.
void pci_flr_wait(struct pci_dev *dev)
{
	int i = 0;
	u32 id;
	do {
		msleep(100);
		pci_read_config_dword(dev, PCI_COMMAND, &id);
	} while (i++ < 10 && id == ~0U);
	// i now counts the reads made: an answer on the third leaves i = 3, and (3 - 1) * 100 = 200 ms
	// beyond the first wait are reported.
	if (id == ~0U)
		dev_warn(&dev->dev, "Failed to return from FLR\n");
	else if (i > 1)
		dev_info(&dev->dev, "Required additional %dms to return from FLR\n", (i - 1) * 100);
}

// Shares the contract of the methods below: -ENOTTY when it does not apply, and with probe set a 0
// before any reset is started.
int pcie_flr_method(struct pci_dev *dev, int probe)
{
	u32 cap;
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
	if (!(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	return pcie_flr(dev);
}

int pci_af_flr(struct pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	if (!pos)
		return -ENOTTY;
	u8 cap;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	// Both bits are needed: without the transactions pending bit the wait below would have no
	// status to poll.
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	/* The status byte follows the control byte: its pending bit is bit 8 of the word. */
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
		dev_err(&dev->dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
	// Written even after a timeout; the wait that follows keeps configuration space untouched for
	// the first 100 ms.
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	pci_flr_wait(dev);
	return 0;
}

int pci_pm_reset(struct pci_dev *dev, int probe)
{
	if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
		return -ENOTTY;
	u16 csr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	/* A function that keeps its state in D3hot is not reset by going there. */
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	// A probe succeeds in any power state, but the reset itself starts from D0.
	// pci_dev_save_and_disable brings the function there; callers that go straight to
	// __pci_reset_function_locked must see to it themselves.
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	// The longer of the device's own delay and the system-wide one, waited after each of the two
	// transitions because the function may not answer while it changes state.
	unsigned int delay = dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay;
	// Only the power state bits change: a csr of 0x0100 is written as 0x0103 to enter D3hot and as
	// 0x0100 again to return to D0.
	csr = static_cast<u16>((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(delay);
	csr = static_cast<u16>(csr & ~PCI_PM_CTRL_STATE_MASK);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(delay);
	return 0;
}

/* Only a function alone on its bus may have the bus reset under it. */
bool alone_on_bus(struct pci_dev *dev, bool same_slot)
{
	// With same_slot set, only functions that share dev's slot count as neighbours; without it,
	// another device anywhere on the bus is enough for false.
	struct pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
		if (pdev != dev && (!same_slot || pdev->slot == dev->slot))
			return false;
	return true;
}

// A slot reset hits every function in the slot, so neighbours in it rule this out. A bridge is
// refused as well, since the devices behind it would be reset along with it.
int pci_dev_reset_slot_function(struct pci_dev *dev, int probe)
{
	if (dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (!alone_on_bus(dev, true))
		return -ENOTTY;
	return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

// The reset is driven by the bridge above, so a root bus, or a bus without a bridge device, cannot
// use it. This is the widest method, hence its place at the end of the chain.
int pci_parent_bus_reset(struct pci_dev *dev, int probe)
{
	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
	    (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	if (!alone_on_bus(dev, false))
		return -ENOTTY;
	if (probe)
		return 0;
	pci_reset_bridge_secondary_bus(dev->bus->self);
	return 0;
}

// Only -ENOTTY moves on to the next method. A method that applies but fails, such as pci_pm_reset
// returning -EINVAL outside D0, ends the search with its error instead of falling through to a
// wider reset.
int __pci_dev_reset(struct pci_dev *dev, int probe)
{
	int rc = pci_dev_specific_reset(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pcie_flr_method(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_af_flr(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_pm_reset(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	rc = pci_dev_reset_slot_function(dev, probe);
	if (rc != -ENOTTY)
		return rc;
	return pci_parent_bus_reset(dev, probe);
}

/* The driver model's lock and the block on user configuration accesses, taken and released together. */
void pci_dev_lock(struct pci_dev *dev)
{
	// User configuration accesses are blocked before the device lock is taken; pci_dev_trylock
	// uses the same order and pci_dev_unlock the reverse.
	pci_cfg_access_lock(dev);
	device_lock(&dev->dev);
}

void pci_dev_unlock(struct pci_dev *dev)
{
	device_unlock(&dev->dev);
	pci_cfg_access_unlock(dev);
}

// A probe runs without the locks, a reset holds both throughout. A caller that already owns the
// device lock must use __pci_reset_function_locked, or it would wait here for itself.
int pci_dev_reset(struct pci_dev *dev, int probe)
{
	if (!probe)
		pci_dev_lock(dev);
	int rc = __pci_dev_reset(dev, probe);
	if (!probe)
		pci_dev_unlock(dev);
	return rc;
}

// Tells the bound driver, if it has the callback, that a reset is coming (prepare true) or over
// (false). A function without a driver is passed over silently.
void reset_notify(struct pci_dev *dev, bool prepare)
{
	const struct pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (err && err->reset_notify)
		err->reset_notify(dev, prepare);
}

} // namespace

extern "C" {

// Conventional PCI functions have no such status bit, so they count as having nothing pending.
bool pci_wait_for_pending_transaction(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return true;
	return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}
EXPORT_SYMBOL(pci_wait_for_pending_transaction);

// Does not check that the function supports this reset: pcie_flr_method does, and other callers
// must do so first. The result is 0 even when the waits before or after time out.
int pcie_flr(struct pci_dev *dev)
{
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
	pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
	pci_flr_wait(dev);
	return 0;
}
EXPORT_SYMBOL_GPL(pcie_flr);

// The module reference keeps the slot driver loaded while its callback runs. A missing slot, a
// module that is going away and a driver without reset_slot all give -ENOTTY, so __pci_dev_reset
// can go on to the bus reset.
int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, int probe)
{
	if (!hotplug || !try_module_get(hotplug->ops->owner))
		return -ENOTTY;
	int rc = -ENOTTY;
	if (hotplug->ops->reset_slot)
		rc = hotplug->ops->reset_slot(hotplug, probe);
	module_put(hotplug->ops->owner);
	return rc;
}

// The order matters: the driver is told while its device still works, and the state is saved
// before the command register is overwritten, so that pci_dev_restore brings back the original
// enable bits.
void pci_dev_save_and_disable(struct pci_dev *dev)
{
	reset_notify(dev, true);
	/* Registers of a function in a low-power state may not be reachable. */
	pci_set_power_state(dev, PCI_D0);
	pci_save_state(dev);
	/* No decoding and no bus mastering while the function is reset; INTx masked. */
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

// Configuration comes back before the driver is told, so its callback finds the registers decoded
// again.
void pci_dev_restore(struct pci_dev *dev)
{
	pci_restore_state(dev);
	reset_notify(dev, false);
}

// Takes the locks but neither saves nor restores configuration; that is left to the caller.
int __pci_reset_function(struct pci_dev *dev)
{
	return pci_dev_reset(dev, 0);
}
EXPORT_SYMBOL_GPL(__pci_reset_function);

// For callers that already hold the locks; saving and restoring configuration is theirs to do too.
int __pci_reset_function_locked(struct pci_dev *dev)
{
	return __pci_dev_reset(dev, 0);
}
EXPORT_SYMBOL_GPL(__pci_reset_function_locked);

int pci_probe_reset_function(struct pci_dev *dev)
{
	return pci_dev_reset(dev, 1);
}

// Probing first means that a function without a reset method is not disabled and its driver not
// disturbed. The restore runs even if the reset fails, because decoding is off by then.
int pci_reset_function(struct pci_dev *dev)
{
	int rc = pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	rc = pci_dev_reset(dev, 0);
	pci_dev_restore(dev);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_function);

// Returns 1 with both locks held or 0 with neither: the access block is dropped again when the
// device lock is busy.
int pci_dev_trylock(struct pci_dev *dev)
{
	if (pci_cfg_access_trylock(dev)) {
		if (device_trylock(&dev->dev))
			return 1;
		pci_cfg_access_unlock(dev);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_dev_trylock);

/* Like pci_reset_function, but gives up with -EAGAIN instead of waiting for the device's locks. */
int pci_try_reset_function(struct pci_dev *dev)
{
	int rc = __pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	pci_dev_save_and_disable(dev);
	if (pci_dev_trylock(dev)) {
		// The locks are already held, so the unlocked worker is called; pci_dev_reset would try to
		// take them a second time.
		rc = __pci_dev_reset(dev, 0);
		pci_dev_unlock(dev);
	} else {
		// Nothing was reset, yet the restore below is still needed to turn decoding back on.
		rc = -EAGAIN;
	}
	pci_dev_restore(dev);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_function);

} // extern "C"

/* ---- Buses and slots ---- */

namespace {

// A bus reset reaches everything below the bridge, so one flagged device at any depth, or a
// flagged bridge above, forbids it.
bool pci_bus_resetable(struct pci_bus *bus)
{
	if (bus->self && (bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return false;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resetable(dev->subordinate)))
			return false;
	}
	return true;
}

/* Parent before the devices below it; unlocking goes the other way. */
void pci_bus_lock(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_lock(dev);
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
	}
}

void pci_bus_unlock(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
}

// All or nothing: returns 1 with the whole subtree locked, or 0 with every lock taken here
// released.
int pci_bus_trylock(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!pci_dev_trylock(dev))
			goto unlock;
		if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
			// The rollback starts at the entry before this one, so this device is unlocked here.
			// The failed call has already released whatever it took below.
			pci_dev_unlock(dev);
			goto unlock;
		}
	}
	return 1;

unlock:
	// If the fourth device failed, this unlocks the third, second and first, each after the
	// devices behind it.
	list_for_each_entry_continue_reverse(dev, &bus->devices, bus_list) {
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
	return 0;
}

void pci_bus_save_and_disable(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			pci_bus_save_and_disable(dev->subordinate);
	}
}

// A bridge is restored before the devices behind it: until its bus numbers are back, their
// configuration space cannot be reached.
void pci_bus_restore(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_dev_restore(dev);
		if (dev->subordinate)
			pci_bus_restore(dev->subordinate);
	}
}

// Needs a bridge above the bus, so a root bus gives -ENOTTY. Saving and restoring the devices is
// left to the callers.
int pci_bus_reset(struct pci_bus *bus, int probe)
{
	if (!bus->self || !pci_bus_resetable(bus))
		return -ENOTTY;
	if (probe)
		return 0;
	pci_bus_lock(bus);
	pci_reset_bridge_secondary_bus(bus->self);
	pci_bus_unlock(bus);
	return 0;
}

// The walks over a slot visit the whole bus and skip devices of other slots; buses behind the
// slot's own devices are then taken whole.
bool pci_slot_resetable(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resetable(dev->subordinate)))
			return false;
	}
	return true;
}

void pci_slot_lock(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		pci_dev_lock(dev);
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
	}
}

void pci_slot_unlock(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
}

int pci_slot_trylock(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		if (!pci_dev_trylock(dev))
			goto unlock;
		if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
			// As in pci_bus_trylock, the rollback leaves out the current device, so it is released
			// here.
			pci_dev_unlock(dev);
			goto unlock;
		}
	}
	return 1;

unlock:
	list_for_each_entry_continue_reverse(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		if (dev->subordinate)
			pci_bus_unlock(dev->subordinate);
		pci_dev_unlock(dev);
	}
	return 0;
}

void pci_slot_save_and_disable(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			pci_bus_save_and_disable(dev->subordinate);
	}
}

void pci_slot_restore(struct pci_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		pci_dev_restore(dev);
		if (dev->subordinate)
			pci_bus_restore(dev->subordinate);
	}
}

// A null slot gives -ENOTTY, and the callers below probe first, so they do not touch a null slot
// either.
int pci_slot_reset(struct pci_slot *slot, int probe)
{
	if (!slot || !pci_slot_resetable(slot))
		return -ENOTTY;
	if (!probe)
		pci_slot_lock(slot);
	int rc = pci_reset_hotplug_slot(slot->hotplug, probe);
	if (!probe)
		pci_slot_unlock(slot);
	return rc;
}

} // namespace

extern "C" {

int pci_probe_reset_slot(struct pci_slot *slot)
{
	return pci_slot_reset(slot, 1);
}
EXPORT_SYMBOL_GPL(pci_probe_reset_slot);

int pci_reset_slot(struct pci_slot *slot)
{
	int rc = pci_slot_reset(slot, 1);
	if (rc)
		return rc;
	pci_slot_save_and_disable(slot);
	rc = pci_slot_reset(slot, 0);
	pci_slot_restore(slot);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_slot);

int pci_try_reset_slot(struct pci_slot *slot)
{
	int rc = pci_slot_reset(slot, 1);
	if (rc)
		return rc;
	pci_slot_save_and_disable(slot);
	if (pci_slot_trylock(slot)) {
		// pci_slot_reset would lock the slot again, so the hotplug reset is called directly under
		// the locks just taken.
		rc = pci_reset_hotplug_slot(slot->hotplug, 0);
		pci_slot_unlock(slot);
	} else {
		rc = -EAGAIN;
	}
	pci_slot_restore(slot);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_slot);

int pci_probe_reset_bus(struct pci_bus *bus)
{
	return pci_bus_reset(bus, 1);
}
EXPORT_SYMBOL_GPL(pci_probe_reset_bus);

int pci_reset_bus(struct pci_bus *bus)
{
	int rc = pci_bus_reset(bus, 1);
	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	rc = pci_bus_reset(bus, 0);
	pci_bus_restore(bus);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_reset_bus);

int pci_try_reset_bus(struct pci_bus *bus)
{
	int rc = pci_bus_reset(bus, 1);
	if (rc)
		return rc;
	pci_bus_save_and_disable(bus);
	if (pci_bus_trylock(bus)) {
		// Called directly since pci_bus_reset would lock the subtree again; rc is still 0 from the
		// probe.
		pcibios_reset_secondary_bus(bus->self);
		pci_bus_unlock(bus);
	} else {
		rc = -EAGAIN;
	}
	pci_bus_restore(bus);
	return rc;
}
EXPORT_SYMBOL_GPL(pci_try_reset_bus);

} // extern "C"
