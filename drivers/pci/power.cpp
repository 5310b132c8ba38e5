/*
 * PCI power management of one function: its power-management capability
 * read at scan time, moves between D0, D1, D2 and D3hot through the
 * control register with the waits the bus requires, what a power-managing
 * platform (ACPI) adds, the state chosen for a sleep, and PME (wake-up)
 * arming with polling for devices whose PME may never arrive.
 */
#include <varno/pci-aspm.h>
#include "pci.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/workqueue.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/ratelimit.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/dmi.h>

extern "C" {
constinit const char *const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};
/* A floor under every device's D3hot wait, in ms (the "pci_pm_d3_delay" knob). */
constinit unsigned int pci_pm_d3_delay = 0;
}

namespace {

constinit const struct pci_platform_pm_ops *pci_platform_pm = nullptr;

bool platform_pci_power_manageable(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->is_manageable(dev) : false;
}
int platform_pci_set_power_state(struct pci_dev *dev, pci_power_t t)
{
	return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENOSYS;
}
pci_power_t platform_pci_get_power_state(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->get_state(dev) : PCI_UNKNOWN;
}
pci_power_t platform_pci_choose_state(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}
int platform_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}
int platform_pci_run_wake(struct pci_dev *dev, bool enable)
{
	return pci_platform_pm ? pci_platform_pm->run_wake(dev, enable) : -ENODEV;
}
bool platform_pci_need_resume(struct pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->need_resume(dev) : false;
}

struct pci_dev *upstream_bridge(struct pci_dev *dev)
{
	return dev->bus ? dev->bus->self : nullptr;
}

bool no_d1d2(struct pci_dev *dev)
{
	struct pci_dev *bridge = upstream_bridge(dev);
	return dev->no_d1d2 || (bridge && bridge->no_d1d2);
}

/* Devices polled for PME#, one entry per enable. */
struct pci_pme_device {
	struct list_head list;
	struct pci_dev *dev;
};

#define PME_TIMEOUT 1000 /* ms */

DEFINE_MUTEX(pci_pme_list_mutex);
LIST_HEAD(pci_pme_list);

void pci_pme_list_scan(struct work_struct *work);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);

} // namespace

extern "C" int pci_set_platform_pm(const struct pci_platform_pm_ops *ops)
{
	if (!ops->is_manageable || !ops->set_state || !ops->get_state || !ops->choose_state || !ops->sleep_wake ||
	    !ops->run_wake || !ops->need_resume)
		return -EINVAL;
	pci_platform_pm = ops;
	return 0;
}

extern "C" void pci_pm_init(struct pci_dev *dev)
{
	pm_runtime_forbid(&dev->dev);
	pm_runtime_set_active(&dev->dev);
	pm_runtime_enable(&dev->dev);
	dev->wakeup_prepared = false;
	dev->pm_cap = 0;
	dev->pme_support = 0;

	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	dev->pm_cap = static_cast<u8>(pm);
	dev->d3_delay = 10;
	dev->d3cold_delay = 100;
	dev->bridge_d3 = pci_bridge_d3_possible(dev);
	dev->d3cold_allowed = true;
	dev->d1_support = false;
	dev->d2_support = false;
	if (!no_d1d2(dev)) {
		dev->d1_support = pmc & PCI_PM_CAP_D1;
		dev->d2_support = pmc & PCI_PM_CAP_D2;
		if (dev->d1_support || dev->d2_support)
			dev_dbg(&dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
	}
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		dev_dbg(&dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "",
			(pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "", (pmc & 0x4000) ? " D3hot" : "",
			(pmc & 0x8000) ? " D3cold" : "");
		dev->pme_support = static_cast<u8>(pmc >> PCI_PM_CAP_PME_SHIFT);
		dev->pme_poll = true;
		device_set_wakeup_capable(&dev->dev, true);
		device_set_wakeup_enable(&dev->dev, false);
		pci_pme_active(dev, false);
	}
}

extern "C" int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	if (dev->current_state == state)
		return 0;
	if (!dev->pm_cap)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	/* Only D0 may be entered from a deeper state. */
	if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
		dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;

	bool need_restore = false;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	switch (dev->current_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		pmcsr = static_cast<u16>((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_UNKNOWN:
		/* A soft reset on the way out of D3hot loses the BARs. */
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			need_restore = true;
		pmcsr = 0; /* D0, PME# off, a pending PME status left alone */
		break;
	default:
		pmcsr = 0;
		break;
	}
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

	if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
		msleep(dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay);
	else if (state == PCI_D2 || dev->current_state == PCI_D2)
		udelay(200);

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
		pr_info_ratelimited("%s %s: Refused to change power state, currently in D%d\n", dev_driver_string(&dev->dev),
				    pci_name(dev), dev->current_state);

	if (need_restore)
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++)
			pci_update_resource(dev, i);
	if (dev->bus->self)
		pcie_aspm_pm_state_change(dev->bus->self);
	return 0;
}

extern "C" void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
	if (platform_pci_get_power_state(dev) == PCI_D3cold || !pci_device_is_present(dev)) {
		dev->current_state = PCI_D3cold;
	} else if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	} else {
		dev->current_state = state;
	}
}

extern "C" int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state)
{
	int error;
	if (platform_pci_power_manageable(dev)) {
		error = platform_pci_set_power_state(dev, state);
		if (!error)
			pci_update_current_state(dev, state);
	} else {
		error = -ENODEV;
	}
	if (error && !dev->pm_cap)
		dev->current_state = PCI_D0;
	return error;
}

namespace {

int __pci_dev_set_current_state(struct pci_dev *dev, void *data)
{
	dev->current_state = *static_cast<pci_power_t *>(data);
	return 0;
}

} // namespace

extern "C" int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state)
{
	if (state <= PCI_D0)
		return -EINVAL;
	int ret = pci_platform_power_transition(dev, state);
	if (!ret && state == PCI_D3cold && dev->subordinate) {
		pci_power_t s = PCI_D3cold;
		pci_walk_bus(dev->subordinate, __pci_dev_set_current_state, &s);
	}
	return ret;
}

extern "C" void pci_power_up(struct pci_dev *dev)
{
	if (platform_pci_power_manageable(dev))
		platform_pci_set_power_state(dev, PCI_D0);
	pci_raw_set_power_state(dev, PCI_D0);
	pci_update_current_state(dev, PCI_D0);
}

extern "C" int pci_wakeup(struct pci_dev *dev, void *)
{
	pm_wakeup_event(&dev->dev, 100);
	pm_request_resume(&dev->dev);
	return 0;
}

extern "C" int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	if (state > PCI_D3cold)
		state = PCI_D3cold;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev))
		return 0;
	if (dev->current_state == state)
		return 0;

	if (state == PCI_D0) {
		pci_platform_power_transition(dev, PCI_D0);
		/* Functions that lost power with this bridge resume and may suspend again. */
		if (dev->runtime_d3cold) {
			msleep(dev->d3cold_delay);
			if (dev->subordinate)
				pci_walk_bus(dev->subordinate, pci_wakeup, nullptr);
		}
	}
	if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;

	int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
	if (!__pci_complete_power_transition(dev, state))
		error = 0;
	return error;
}

extern "C" bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap || state < PCI_D0 || state > PCI_D3cold)
		return false;
	return !!(dev->pme_support & (1 << state));
}

extern "C" pci_power_t pci_target_state(struct pci_dev *dev)
{
	if (platform_pci_power_manageable(dev)) {
		pci_power_t state = platform_pci_choose_state(dev);
		switch (state) {
		case PCI_POWER_ERROR:
		case PCI_UNKNOWN:
			return PCI_D3hot;
		case PCI_D1:
		case PCI_D2:
			return no_d1d2(dev) ? PCI_D3hot : state;
		default:
			return state;
		}
	}
	pci_power_t target = PCI_D3hot;
	if (!dev->pm_cap)
		target = PCI_D0;
	if (dev->current_state == PCI_D3cold)
		target = PCI_D3cold;
	if (device_may_wakeup(&dev->dev) && dev->pme_support) {
		/* The deepest state from which the device can still wake us. */
		while (target && !(dev->pme_support & (1 << target)))
			target--;
	}
	return target;
}

extern "C" pci_power_t pci_choose_state(struct pci_dev *dev, int event)
{
	if (!dev->pm_cap)
		return PCI_D0;
	pci_power_t ret = platform_pci_choose_state(dev);
	if (ret != PCI_POWER_ERROR)
		return ret;
	switch (event) {
	case 0: /* on */
		return PCI_D0;
	case 0x1: /* freeze */
	case 0x2: /* suspend */
	case 0x4: /* hibernate */
	case 0x8: /* pre-thaw */
		return PCI_D3hot;
	default:
		dev_info(&dev->dev, "unrecognized suspend event %d\n", event);
		BUG();
	}
	return PCI_D0;
}

namespace {

void __pci_pme_active(struct pci_dev *dev, bool enable)
{
	if (!dev->pme_support)
		return;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	pmcsr |= PCI_PM_CTRL_PME_STATUS; /* write-one-to-clear a pending status */
	pmcsr = enable ? (pmcsr | PCI_PM_CTRL_PME_ENABLE) : (pmcsr & ~PCI_PM_CTRL_PME_ENABLE);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
}

} // namespace

/* Clears a signalled PME#; true when the device signalled it while enabled. */
extern "C" bool pci_check_pme_status(struct pci_dev *dev)
{
	if (!dev->pm_cap)
		return false;
	int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
	u16 pmcsr;
	pci_read_config_word(dev, pmcsr_pos, &pmcsr);
	if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
		return false;
	pmcsr |= PCI_PM_CTRL_PME_STATUS;
	bool ret = false;
	if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE; /* off until the driver has seen it */
		ret = true;
	}
	pci_write_config_word(dev, pmcsr_pos, pmcsr);
	return ret;
}

namespace {

/* reset: the device signals PME itself after all, polling it stops. */
int pci_pme_wakeup(struct pci_dev *dev, void *reset)
{
	if (reset)
		dev->pme_poll = false;
	if (pci_check_pme_status(dev)) {
		pci_wakeup(dev, nullptr);
		__pci_pme_active(dev, true);
	}
	return 0;
}

void pci_pme_list_scan(struct work_struct *)
{
	MutexGuard guard(pci_pme_list_mutex);
	struct pci_pme_device *pme_dev, *n;
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		if (pme_dev->dev->pme_poll) {
			struct pci_dev *bridge = upstream_bridge(pme_dev->dev);
			/* Behind a sleeping bridge the device cannot be reached. */
			if (bridge && bridge->current_state != PCI_D0)
				continue;
			pci_pme_wakeup(pme_dev->dev, nullptr);
		} else {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	if (!list_empty(&pci_pme_list))
		queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
}

} // namespace

/* A bridge's PME arrived: every device below it that signals one is woken, and stops being polled. */
extern "C" void pci_pme_wakeup_bus(struct pci_bus *bus)
{
	if (bus)
		pci_walk_bus(bus, pci_pme_wakeup, reinterpret_cast<void *>(1));
}

/*
 * Takes the device's entries (the first only, or all) off the poll list.
 * Whether it is still polled does not matter: one whose PME was seen to
 * arrive natively keeps its entry until a scan, and must not keep it past
 * its disable or its removal, or the scan reads a device that is gone.
 */
static void pci_pme_list_remove(struct pci_dev *dev, bool all)
{
	MutexGuard guard(pci_pme_list_mutex);
	struct pci_pme_device *pme_dev, *n;
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		if (pme_dev->dev != dev)
			continue;
		list_del(&pme_dev->list);
		kfree(pme_dev);
		if (!all)
			break;
	}
}

extern "C" void pci_pme_active(struct pci_dev *dev, bool enable)
{
	__pci_pme_active(dev, enable);
	if (enable && dev->pme_poll) {
		auto *pme_dev = static_cast<struct pci_pme_device *>(kmalloc(sizeof(struct pci_pme_device), GFP_KERNEL));
		if (!pme_dev) {
			dev_warn(&dev->dev, "can't enable PME#\n");
			return;
		}
		pme_dev->dev = dev;
		MutexGuard guard(pci_pme_list_mutex);
		list_add(&pme_dev->list, &pci_pme_list);
		if (list_is_singular(&pci_pme_list))
			queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
	} else if (!enable) {
		pci_pme_list_remove(dev, false);
	}
	dev_dbg(&dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}

/* A device being removed: no entry may outlive it, however often its PME was enabled. */
extern "C" void pci_pme_forget(struct pci_dev *dev)
{
	pci_pme_list_remove(dev, true);
}

extern "C" unsigned int pci_pme_poll_entries(struct pci_dev *dev)
{
	MutexGuard guard(pci_pme_list_mutex);
	unsigned int n = 0;
	struct pci_pme_device *pme_dev;
	list_for_each_entry(pme_dev, &pci_pme_list, list)
		if (pme_dev->dev == dev)
			n++;
	return n;
}

extern "C" int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
	if (enable && !runtime && !device_may_wakeup(&dev->dev))
		return -EINVAL;
	if (enable == dev->wakeup_prepared)
		return 0;
	int ret = 0;
	if (enable) {
		int error;
		if (pci_pme_capable(dev, state))
			pci_pme_active(dev, true);
		else
			ret = 1;
		error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
		if (ret)
			ret = error;
		if (!ret)
			dev->wakeup_prepared = true;
	} else {
		if (runtime)
			platform_pci_run_wake(dev, false);
		else
			platform_pci_sleep_wake(dev, false);
		pci_pme_active(dev, false);
		dev->wakeup_prepared = false;
	}
	return ret;
}

extern "C" int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
	return __pci_enable_wake(dev, state, false, enable);
}

extern "C" int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
	return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
						: pci_enable_wake(dev, PCI_D3hot, enable);
}

/*
 * Whether the device should wake itself from runtime suspend: it may
 * itself, or it can signal PME from its target state and a bridge above
 * it (or at last the host bridge) may.
 */
extern "C" bool pci_dev_run_wake(struct pci_dev *dev)
{
	if (dev->dev.power.run_wake)
		return true;
	if (!dev->pme_support)
		return false;
	if (!pci_pme_capable(dev, pci_target_state(dev)))
		return false;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			return bus->bridge && bus->bridge->power.run_wake;
		if (bridge->dev.power.run_wake)
			return true;
	}
	return false;
}
EXPORT_SYMBOL_GPL(pci_dev_run_wake);

extern "C" int pci_finish_runtime_suspend(struct pci_dev *dev)
{
	pci_power_t target = pci_target_state(dev);
	if (target == PCI_POWER_ERROR)
		return -EIO;
	dev->runtime_d3cold = target == PCI_D3cold;
	__pci_enable_wake(dev, target, true, pci_dev_run_wake(dev));
	int error = pci_set_power_state(dev, target);
	if (error) {
		__pci_enable_wake(dev, target, true, false);
		dev->runtime_d3cold = false;
	}
	return error;
}

/*
 * A system sleep may leave a runtime-suspended device as it is when the
 * state it would enter is the one it is in and nothing asks for a resume;
 * it then must not wake the system unless allowed to.
 */
extern "C" bool pci_dev_keep_suspended(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	if (!pm_runtime_suspended(dev) || pci_target_state(pdev) != pdev->current_state ||
	    platform_pci_need_resume(pdev) || (pdev->dev_flags & PCI_DEV_FLAGS_NEEDS_RESUME))
		return false;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (pm_runtime_suspended(dev) && pdev->current_state < PCI_D3cold && !device_may_wakeup(dev))
		__pci_pme_active(pdev, false);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return true;
}

/* After a system resume, a device still runtime-suspended gets back the PME its runtime wake-up needs. */
extern "C" void pci_dev_complete_resume(struct pci_dev *pci_dev)
{
	struct device *dev = &pci_dev->dev;
	if (!pci_dev_run_wake(pci_dev))
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (pm_runtime_suspended(dev) && pci_dev->current_state < PCI_D3cold)
		__pci_pme_active(pci_dev, true);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

/* User configuration accesses: the parent resumed, the device only out of D3cold. */
extern "C" void pci_config_pm_runtime_get(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;
	if (parent)
		pm_runtime_get_sync(parent);
	pm_runtime_get_noresume(dev);
	pm_runtime_barrier(dev);
	if (pdev->current_state == PCI_D3cold)
		pm_runtime_resume(dev);
}

extern "C" void pci_config_pm_runtime_put(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;
	pm_runtime_put(dev);
	if (parent)
		pm_runtime_put_sync(parent);
}

/* PCI Express warm and hot resets through the platform: not supported on this one. */
extern "C" int pcibios_set_pcie_reset_state(struct pci_dev *, enum pcie_reset_state)
{
	return -EINVAL;
}

extern "C" int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state)
{
	return pcibios_set_pcie_reset_state(dev, state);
}
EXPORT_SYMBOL_GPL(pci_set_pcie_reset_state);

extern "C" int pci_prepare_to_sleep(struct pci_dev *dev)
{
	pci_power_t target = pci_target_state(dev);
	if (target == PCI_POWER_ERROR)
		return -EIO;
	pci_enable_wake(dev, target, device_may_wakeup(&dev->dev));
	int error = pci_set_power_state(dev, target);
	if (error)
		pci_enable_wake(dev, target, false);
	return error;
}

extern "C" int pci_back_from_sleep(struct pci_dev *dev)
{
	pci_enable_wake(dev, PCI_D0, false);
	return pci_set_power_state(dev, PCI_D0);
}

EXPORT_SYMBOL(pci_set_power_state);
EXPORT_SYMBOL(pci_choose_state);
EXPORT_SYMBOL(pci_enable_wake);
EXPORT_SYMBOL(pci_wake_from_d3);
EXPORT_SYMBOL(pci_prepare_to_sleep);
EXPORT_SYMBOL(pci_back_from_sleep);
EXPORT_SYMBOL(pci_pme_capable);
EXPORT_SYMBOL(pci_pme_active);

/* ---- Bridges in D3 ---- */

/* "pcie_port_pm=off" keeps every port in D0; "pcie_port_pm=force" lets them go to D3 regardless of the firmware's age. */
bool pci_bridge_d3_disable;
bool pci_bridge_d3_force;

static int __init pcie_port_pm_setup(char *str)
{
	if (!strcmp(str, "off"))
		pci_bridge_d3_disable = true;
	else if (!strcmp(str, "force"))
		pci_bridge_d3_force = true;
	return 1;
}
__setup("pcie_port_pm=", pcie_port_pm_setup);

extern "C" bool pci_bridge_d3_possible(struct pci_dev *bridge)
{
	if (!pci_is_pcie(bridge))
		return false;
	switch (pci_pcie_type(bridge)) {
	case PCI_EXP_TYPE_ROOT_PORT:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_DOWNSTREAM:
		if (pci_bridge_d3_disable)
			return false;
		if (pci_bridge_d3_force)
			return true;
		/* Firmware from 2015 on is known to cope with ports in D3; older firmware may not. */
		{
			int year;
			return dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year >= 2015;
		}
	default:
		return false;
	}
}

/* Bus-walk step: a device below that rules out D3 for the bridge above stops the walk. */
extern "C" int pci_dev_check_d3cold(struct pci_dev *dev, void *data)
{
	auto *d3cold_ok = static_cast<bool *>(data);
	if (dev->no_d3cold || !dev->d3cold_allowed ||
	    (device_may_wakeup(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold)) ||
	    (dev->subordinate && !dev->bridge_d3))
		*d3cold_ok = false;
	return !*d3cold_ok;
}

extern "C" void pci_bridge_d3_update(struct pci_dev *dev, bool remove)
{
	struct pci_dev *pdev = dev->is_virtfn ? dev->physfn : dev;
	struct pci_dev *bridge = pci_is_root_bus(pdev->bus) ? nullptr : pdev->bus->self;
	if (!bridge || !pci_bridge_d3_possible(bridge))
		return;
	pci_dev_get(bridge);
	bool d3cold_ok = true;
	/* A device going away no longer counts; its siblings decide. */
	if (!remove)
		pci_dev_check_d3cold(dev, &d3cold_ok);
	if (d3cold_ok && bridge->subordinate) {
		struct pci_dev *child;
		list_for_each_entry(child, &bridge->subordinate->devices, bus_list) {
			if (remove && child == dev)
				continue;
			if (pci_dev_check_d3cold(child, &d3cold_ok))
				break;
		}
	}
	if (bridge->bridge_d3 != d3cold_ok) {
		bridge->bridge_d3 = d3cold_ok;
		/* The bridge above may change its mind too. */
		pci_bridge_d3_update(bridge, false);
	}
	pci_dev_put(bridge);
}

extern "C" void pci_bridge_d3_device_changed(struct pci_dev *dev)
{
	pci_bridge_d3_update(dev, false);
}

extern "C" void pci_bridge_d3_device_removed(struct pci_dev *dev)
{
	pci_bridge_d3_update(dev, true);
}

extern "C" void pci_d3cold_enable(struct pci_dev *dev)
{
	if (dev->no_d3cold) {
		dev->no_d3cold = false;
		pci_bridge_d3_device_changed(dev);
	}
}
EXPORT_SYMBOL_GPL(pci_d3cold_enable);

extern "C" void pci_d3cold_disable(struct pci_dev *dev)
{
	if (!dev->no_d3cold) {
		dev->no_d3cold = true;
		pci_bridge_d3_device_changed(dev);
	}
}
EXPORT_SYMBOL_GPL(pci_d3cold_disable);
