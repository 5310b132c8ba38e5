/*
 * The "pcieport" driver: binds every PCI Express root and switch port,
 * creates its service devices and passes power and error-recovery steps on
 * to the service drivers bound below it.
 */
#include <varno/pcieport.h>
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/pm_runtime.h>
#include <varno/aer.h>

namespace {

// Binds bridges by class, accepts only PCI Express root, upstream and downstream ports, and leaves
// their service devices to pcie_port_device_register. Startup checks the DMI table, then registers
// the bus, then the driver, because ports may be probed as soon as the driver is registered and
// need both by then. Error recovery is one shared walk over the children: each callback supplies a
// step and a starting vote, err_iter calls the matching handler of each bound service driver, and
// the merged vote is the port's answer.
int dmi_pcie_pme_disable_msi(const struct dmi_system_id *d)
{
	pr_notice("%s detected: will not use MSI for PCIe PME signaling\n", d->ident);
	pcie_pme_msi_disabled = true;
	return 0;
}

// Both strings of an entry must match before its callback runs; the empty entry ends the table.
const struct dmi_system_id pcie_portdrv_dmi_table[] = {
	{
		.callback = dmi_pcie_pme_disable_msi,
		.ident = "MSI Wind U-100",
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
			    DMI_MATCH(DMI_PRODUCT_NAME, "U-100")},
		.driver_data = nullptr,
	},
	{},
};

int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	if (!pci_is_pcie(dev))
		return -ENODEV;
	int type = pci_pcie_type(dev);
	if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM && type != PCI_EXP_TYPE_DOWNSTREAM)
		return -ENODEV;
	int status = pcie_port_device_register(dev);
	if (status)
		return status;
	// Taken after registration, so the copy includes the enable and bus-master bits. It is what
	// pcie_portdrv_slot_reset writes back.
	pci_save_state(dev);
	/* A port that may see a card arrive stays awake; any other sleeps 100 ms after its last use. */
	if (!dev->is_hotplug_bridge) {
		pm_runtime_set_autosuspend_delay(&dev->dev, 100);
		pm_runtime_use_autosuspend(&dev->dev);
		// Without a fresh timestamp the delay would count from an older use and the port could
		// suspend at once.
		pm_runtime_mark_last_busy(&dev->dev);
		pm_runtime_put_autosuspend(&dev->dev);
		// Lifts the pm_runtime_forbid that pci_pm_init placed on the device.
		pm_runtime_allow(&dev->dev);
	}
	return 0;
}

void pcie_portdrv_remove(struct pci_dev *dev)
{
	// Mirrors the probe under the same condition, so the usage count balances; the port is awake
	// again before its services are torn down.
	if (!dev->is_hotplug_bridge) {
		pm_runtime_forbid(&dev->dev);
		pm_runtime_get_noresume(&dev->dev);
		pm_runtime_dont_use_autosuspend(&dev->dev);
	}
	pcie_port_device_remove(dev);
}

/* Only a port the core let go to D3 (nothing below it needs it awake) may sleep. */
int pcie_port_runtime_suspend(struct device *dev)
{
	return to_pci_dev(dev)->bridge_d3 ? 0 : -EBUSY;
}

int pcie_port_runtime_resume(struct device *)
{
	return 0;
}

// Returning 0 lets the PM core go on to suspend the port, while -EBUSY keeps it awake.
int pcie_port_runtime_idle(struct device *dev)
{
	return to_pci_dev(dev)->bridge_d3 ? 0 : -EBUSY;
}

} // namespace

/* Folds one service driver's answer into the port's vote. */
pci_ers_result_t pcie_ers_merge_result(pci_ers_result_t orig, pci_ers_result_t nw)
{
	// Overrides every earlier vote, and also sticks: as orig it reaches the default case below.
	if (nw == PCI_ERS_RESULT_NO_AER_DRIVER)
		return PCI_ERS_RESULT_NO_AER_DRIVER;
	// A driver without an opinion leaves the vote unchanged.
	if (nw == PCI_ERS_RESULT_NONE)
		return orig;
	// The favourable votes give way to any new answer, the others hold. Starting from CAN_RECOVER,
	// the answers NEED_RESET and then CAN_RECOVER give NEED_RESET.
	switch (orig) {
	case PCI_ERS_RESULT_CAN_RECOVER:
	case PCI_ERS_RESULT_RECOVERED:
		return nw;
	case PCI_ERS_RESULT_DISCONNECT:
		if (nw == PCI_ERS_RESULT_NEED_RESET)
			return PCI_ERS_RESULT_NEED_RESET;
		return orig;
	default:
		return orig;
	}
}

namespace {

// Carries the arguments of one walk through the single data pointer of device_for_each_child. The
// vote is both the starting value and the result; state is only read in step 0.
struct err_walk {
	pci_channel_state_t state;
	pci_ers_result_t vote;
	int step; /* 0 detected, 1 mmio enabled, 2 slot reset, 3 resume */
	struct pci_dev *port;
};

int err_iter(struct device *device, void *data)
{
	auto *w = static_cast<struct err_walk *>(data);
	// Unbound children and those on other buses have no service driver to convert to.
	if (device->bus != &pcie_port_bus_type || !device->driver)
		return 0;
	const struct pci_error_handlers *err = to_service_driver(device->driver)->err_handler;
	if (!err)
		return 0;
	switch (w->step) {
	case 0:
		// Handlers are given the port's pci_dev, not the service device.
		if (err->error_detected)
			w->vote = pcie_ers_merge_result(w->vote, err->error_detected(w->port, w->state));
		break;
	case 1:
		if (err->mmio_enabled)
			w->vote = pcie_ers_merge_result(w->vote, err->mmio_enabled(w->port));
		break;
	case 2:
		if (err->slot_reset)
			w->vote = pcie_ers_merge_result(w->vote, err->slot_reset(w->port));
		break;
	default:
		if (err->resume)
			err->resume(w->port);
		break;
	}
	return 0;
}

// When no service has a handler for the step, start comes back unchanged and is the port's answer.
pci_ers_result_t port_err_walk(struct pci_dev *dev, int step, pci_ers_result_t start, pci_channel_state_t state)
{
	struct err_walk w = {state, start, step, dev};
	device_for_each_child(&dev->dev, &w, err_iter);
	return w.vote;
}

pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev, pci_channel_state_t state)
{
	return port_err_walk(dev, 0, PCI_ERS_RESULT_CAN_RECOVER, state);
}

pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
	return port_err_walk(dev, 1, PCI_ERS_RESULT_RECOVERED, 0);
}

pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
	// The port's configuration has to be back before the service handlers below touch it.
	if (dev->error_state == pci_channel_io_frozen) {
		// pci_restore_state does nothing unless this flag is set and clears it afterwards, so
		// setting it again lets the copy from probe be reused.
		dev->state_saved = true;
		pci_restore_state(dev);
		if (!pci_enable_device(dev))
			pci_set_master(dev);
		pci_enable_pcie_error_reporting(dev);
	}
	return port_err_walk(dev, 2, PCI_ERS_RESULT_RECOVERED, 0);
}

// Recovery is over at this point, so the vote is ignored.
void pcie_portdrv_err_resume(struct pci_dev *dev)
{
	port_err_walk(dev, 3, PCI_ERS_RESULT_NONE, 0);
}

// Runs before device interrupts are switched back on, so a PME status left over from the sleep is
// cleared first.
int pcie_port_resume_noirq(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
		pcie_clear_root_pme_status(pdev);
	return 0;
}

const struct pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_portdrv_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.slot_reset = pcie_portdrv_slot_reset,
	.resume = pcie_portdrv_err_resume,
};

const struct dev_pm_ops pcie_portdrv_pm_ops = {
	.suspend = pcie_port_device_suspend,
	.resume = pcie_port_device_resume,
	.freeze = pcie_port_device_suspend,
	.thaw = pcie_port_device_resume,
	.poweroff = pcie_port_device_suspend,
	.restore = pcie_port_device_resume,
	.resume_noirq = pcie_port_resume_noirq,
	.runtime_suspend = pcie_port_runtime_suspend,
	.runtime_resume = pcie_port_runtime_resume,
	.runtime_idle = pcie_port_runtime_idle,
};

const struct pci_device_id port_pci_ids[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x060400, 0xffffffff, 0},
	{},
};

struct pci_driver pcie_portdriver = {
	.name = "pcieport",
	.id_table = port_pci_ids,
	.probe = pcie_portdrv_probe,
	.remove = pcie_portdrv_remove,
	.err_handler = &pcie_portdrv_err_handler,
};

int pcie_portdrv_init(void)
{
	pcie_portdriver.driver.pm = &pcie_portdrv_pm_ops;
	pcie_portdriver.driver.mod_name = "pcieportdrv";
	// Ports are still bound and enabled in this mode, but get no children, so neither the bus nor
	// the MSI quirk is needed.
	if (pcie_ports_disabled)
		return pci_register_driver(&pcie_portdriver);
	dmi_check_system(pcie_portdrv_dmi_table);
	int retval = pcie_port_bus_register();
	if (retval) {
		pr_warn("PCIE: bus_register error: %d\n", retval);
		return retval;
	}
	retval = pci_register_driver(&pcie_portdriver);
	// Without the driver nothing would create service devices, so the bus is taken down again.
	if (retval)
		pcie_port_bus_unregister();
	return retval;
}

} // namespace

device_initcall(pcie_portdrv_init);
