/*
 * PCI Express port services. A root or switch port carries PME, error
 * reporting, hotplug, virtual channels and downstream port containment in
 * one function; the port driver "pcieport" splits it into one child device
 * per service on the "pci_express" bus, picks the interrupt each service
 * uses, and the service drivers bind to those children.
 */
#include <varno/pcieport.h>
#include <varno/aer.h>
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/string.h>

// Turns one port into a set of child devices and gives service drivers a bus to bind to.
// Registration enables the port, scans its capabilities, picks interrupts and creates the
// children, in that order; it passes along a bit mask of services and an irqs array indexed by the
// same bit numbers. Binding matches on service and port type, then goes through wrappers that hand
// the driver its pcie_device. Suspend, resume and removal walk the port's children. The flags
// below have to be settled before ports and service drivers register, since that is when they are
// read.
bool pcie_ports_disabled;
bool pcie_ports_auto = true;
// This and the PME flag only count when the matching service is in the port's mask; either one
// then rules out both MSI-X and MSI for the whole port.
bool pciehp_msi_disabled;
bool pcie_pme_msi_disabled;

namespace {

// Returning 1 tells the __setup code that the option was consumed, even when the word is not
// recognised.
int pcie_hp_setup(char *str)
{
	if (!strncmp(str, "nomsi", 5))
		pciehp_msi_disabled = true;
	return 1;
}

// Compares prefixes only, and an unknown word leaves the flags as they were. "native" and "auto"
// both undo an earlier "compat", so the last option on the command line wins.
int pcie_port_setup(char *str)
{
	if (!strncmp(str, "compat", 6)) {
		pcie_ports_disabled = true;
	} else if (!strncmp(str, "native", 6)) {
		pcie_ports_disabled = false;
		pcie_ports_auto = false;
	} else if (!strncmp(str, "auto", 4)) {
		pcie_ports_disabled = false;
		pcie_ports_auto = true;
	}
	return 1;
}

/* The services the port's hardware offers among those in mask. */
int get_port_device_capability(struct pci_dev *dev)
{
	int services = 0;
	int cap = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC | PCIE_PORT_SERVICE_DPC;
	if (pci_aer_available())
		cap |= PCIE_PORT_SERVICE_AER;
	/* Firmware narrowing needs the ACPI root's _OSC grants, which nothing negotiates yet: the mask stays. */
	if ((cap & PCIE_PORT_SERVICE_HP) && dev->is_hotplug_bridge) {
		services |= PCIE_PORT_SERVICE_HP;
		u16 ctl;
		// Read, mask and write back, so that only the two interrupt enables change and the other
		// slot control bits survive.
		pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_SLTCTL, &ctl);
		pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_SLTCTL,
				      static_cast<u16>(ctl & ~(PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE)));
	}
	if ((cap & PCIE_PORT_SERVICE_AER) && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR)) {
		services |= PCIE_PORT_SERVICE_AER;
		/* Off until the error-reporting service takes the port. */
		pci_disable_pcie_error_reporting(dev);
	}
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
		services |= PCIE_PORT_SERVICE_VC;
	// Only a root port has the root control register that holds the PME interrupt enable. It is
	// switched off here until a service asks for it.
	if ((cap & PCIE_PORT_SERVICE_PME) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
		services |= PCIE_PORT_SERVICE_PME;
		pcie_pme_interrupt_enable(dev, false);
	}
	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DPC))
		services |= PCIE_PORT_SERVICE_DPC;
	return services;
}

/* MSI-X vectors for the services in mask: 0 with irqs filled, else negative (MSI-X left off). */
int pcie_port_enable_msix(struct pci_dev *dev, int *irqs, int mask)
{
	// The port is first enabled with all its vectors, then asked which entries its services use,
	// and if some are unused it is enabled again with just the needed ones. With 4 entries, PME
	// and hotplug on entry 1 and error reporting on entry 3, the list becomes {1, 3} and two
	// vectors are kept.
	int nr_entries = pci_msix_vec_count(dev);
	if (nr_entries < 0)
		return nr_entries;
	// The entry numbers read below are five-bit fields, so no service can name an entry above 31.
	if (nr_entries > 32)
		nr_entries = 32;
	struct msix_entry *msix_entries =
		static_cast<struct msix_entry *>(kcalloc(static_cast<size_t>(nr_entries), sizeof(*msix_entries), GFP_KERNEL));
	if (!msix_entries)
		return -ENOMEM;
	for (int i = 0; i < nr_entries; i++)
		msix_entries[i].entry = static_cast<u16>(i);
	// Minimum and maximum are equal, so this yields exactly nr_entries vectors or a negative
	// error.
	int status = pci_enable_msix_range(dev, msix_entries, nr_entries, nr_entries);
	if (status < 0) {
		kfree(msix_entries);
		return status;
	}

	int idx[PCIE_PORT_DEVICE_MAXSERVICES];
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		idx[i] = -1;
	int nvec = 0;
	// Declared without a value because C++ rejects a goto that jumps over an initialised variable.
	bool all_kept;
	// The result for the Error path; until here status holds the positive vector count.
	status = -EIO;
	if (mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
		u16 reg16;
		pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_FLAGS, &reg16);
		int entry = (reg16 & PCI_EXP_FLAGS_IRQ) >> 9;
		if (entry >= nr_entries)
			goto Error;
		msix_entries[nvec].entry = static_cast<u16>(entry);
		// PME and hotplug share one interrupt message number, hence one list slot.
		idx[PCIE_PORT_SERVICE_PME_SHIFT] = idx[PCIE_PORT_SERVICE_HP_SHIFT] = nvec++;
	}
	if (mask & PCIE_PORT_SERVICE_AER) {
		int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
		u32 reg32;
		pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &reg32);
		int entry = static_cast<int>(reg32 >> 27);
		if (entry >= nr_entries)
			goto Error;
		int j = 0;
		// Reuses the slot when error reporting names the same entry as PME and hotplug, since an
		// entry may be listed only once.
		while (j < nvec && msix_entries[j].entry != entry)
			j++;
		if (j == nvec)
			msix_entries[nvec++].entry = static_cast<u16>(entry);
		idx[PCIE_PORT_SERVICE_AER_SHIFT] = j;
	}
	all_kept = nvec == nr_entries;
	if (!all_kept) {
		pci_disable_msix(dev);
		// With nvec 0 no service named an entry; MSI-X is already off, and the error sends the
		// caller on to MSI or the legacy line.
		status = nvec ? pci_enable_msix_range(dev, msix_entries, nvec, nvec) : -EIO;
		if (status < 0) {
			kfree(msix_entries);
			return status;
		}
	}
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
		// A service whose entry was not looked up above gets no interrupt.
		if (idx[i] < 0) {
			irqs[i] = -1;
			continue;
		}
		/*
		 * With every vector of the first enable kept, table entry e has
		 * the vector at index e, whichever list slot names it now.
		 */
		int at = all_kept ? msix_entries[idx[i]].entry : idx[i];
		// With 2 entries, PME on 1 and error reporting on 0, the list reads {1, 0} but the vectors
		// still lie in table order, so PME takes index 1. After a second enable, the vectors
		// follow the list slots instead.
		irqs[i] = static_cast<int>(msix_entries[at].vector);
	}
	kfree(msix_entries);
	return 0;

Error:
	pci_disable_msix(dev);
	kfree(msix_entries);
	return status;
}

bool port_has_legacy_irq(struct pci_dev *dev)
{
	return dev->irq != 0;
}

// Undoes whichever mode pcie_port_service_irqs turned on; the legacy line needs nothing.
void cleanup_service_irqs(struct pci_dev *dev)
{
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	else if (dev->msi_enabled)
		pci_disable_msi(dev);
}

// Runs when the last reference goes, which may be later than the unregister; that is why nothing
// else here frees a pcie_device.
void release_pcie_device(struct device *dev)
{
	kfree(to_pcie_device(dev));
}

int pcie_device_init(struct pci_dev *pdev, int service, int irq)
{
	auto *pcie = static_cast<struct pcie_device *>(kzalloc(sizeof(struct pcie_device), GFP_KERNEL));
	if (!pcie)
		return -ENOMEM;
	pcie->port = pdev;
	pcie->irq = irq;
	pcie->service = static_cast<u32>(service);
	struct device *device = &pcie->device;
	device_initialize(device);
	device->bus = &pcie_port_bus_type;
	device->release = release_pcie_device;
	device->parent = &pdev->dev;
	// The hex suffix joins port type and service bit: a root port (type 4) with service 4 ends in
	// "pcie004", a downstream port (type 6) with the same service in "pcie204".
	dev_set_name(device, "%s:pcie%03x", dev_name(&pdev->dev),
		     static_cast<unsigned int>(((pci_pcie_type(pdev) - 4) << 8) | service));
	device_enable_async_suspend(device);
	int retval = device_add(device);
	if (retval) {
		// After device_initialize the memory belongs to the reference count, so the failure path
		// drops the reference and lets release_pcie_device free it.
		put_device(device);
		return retval;
	}
	/* Run-time PM of a service follows its port: it has no callbacks of its own. */
	pm_runtime_no_callbacks(device);
	return 0;
}

// The bus check skips children of the port that are not service devices. Returning 0 keeps
// device_for_each_child going.
int remove_iter(struct device *dev, void *)
{
	if (dev->bus == &pcie_port_bus_type)
		device_unregister(dev);
	return 0;
}

int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
	// Must come first: the conversions below are only valid for objects embedded in a pcie_device
	// and a service driver.
	if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
		return 0;
	struct pcie_device *pciedev = to_pcie_device(dev);
	struct pcie_port_service_driver *driver = to_service_driver(drv);
	if (driver->service != pciedev->service)
		return 0;
	if (driver->port_type != PCIE_ANY_PORT && driver->port_type != pci_pcie_type(pciedev->port))
		return 0;
	return 1;
}

int pcie_port_probe_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return -ENODEV;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (!driver->probe)
		return -ENODEV;
	struct pcie_device *pciedev = to_pcie_device(dev);
	int status = driver->probe(pciedev);
	if (status)
		return status;
	dev_dbg(dev, "service driver %s loaded\n", driver->name);
	// Held for as long as the driver is bound. A failed probe returns before this, so it has
	// nothing to drop.
	get_device(dev);
	return 0;
}

int pcie_port_remove_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->remove) {
		dev_dbg(dev, "unloading service driver %s\n", driver->name);
		driver->remove(to_pcie_device(dev));
	}
	/* The probe's reference, whether or not the driver has anything to undo. */
	put_device(dev);
	return 0;
}

void pcie_port_shutdown_service(struct device *) {}

/* A bound child's service driver, or null. */
struct pcie_port_service_driver *bound_service_driver(struct device *dev)
{
	if (dev->bus != &pcie_port_bus_type || !dev->driver)
		return nullptr;
	return to_service_driver(dev->driver);
}

// The service driver's own result is dropped, so one failing service neither stops the walk nor
// blocks the port's suspend.
int suspend_iter(struct device *dev, void *)
{
	struct pcie_port_service_driver *driver = bound_service_driver(dev);
	if (driver && driver->suspend)
		driver->suspend(to_pcie_device(dev));
	return 0;
}

int resume_iter(struct device *dev, void *)
{
	struct pcie_port_service_driver *driver = bound_service_driver(dev);
	if (driver && driver->resume)
		driver->resume(to_pcie_device(dev));
	return 0;
}

} // namespace

struct bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.match = pcie_port_bus_match,
};

/*
 * The interrupt of each service of the port: MSI-X vectors where the port
 * names its entries, else one MSI vector or the legacy line for all. With
 * no interrupt at all, mask is cut to what works by polling; the mask left.
 */
int pcie_port_service_irqs(struct pci_dev *dev, int *irqs, int mask)
{
	if (!((mask & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled) &&
	    !((mask & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled)) {
		// Any MSI-X failure falls through to a single shared interrupt.
		if (dev->msix_cap && !pcie_port_enable_msix(dev, irqs, mask))
			return mask;
	}
	int irq = -1;
	bool no_msi = ((mask & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled) ||
		      ((mask & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled);
	// pci_enable_msi replaces dev->irq with the MSI vector, so both branches read the same field
	// but get different interrupts.
	if (!no_msi && pci_enable_msi(dev) == 0)
		irq = static_cast<int>(dev->irq);
	else if (port_has_legacy_irq(dev))
		irq = static_cast<int>(dev->irq);
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
		irqs[i] = irq > 0 ? irq : -1;
	irqs[PCIE_PORT_SERVICE_VC_SHIFT] = -1;
	if (irq <= 0)
		mask &= PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
	return mask;
}

int pcie_port_device_register(struct pci_dev *dev)
{
	int status = pci_enable_device(dev);
	if (status)
		return status;
	// Returns success with the port enabled but without children, so the port driver stays bound.
	if (pcie_ports_disabled)
		return 0;
	int capabilities = get_port_device_capability(dev);
	if (!capabilities)
		return 0;
	// MSI and MSI-X messages are memory writes by the port, which it can only send as a bus
	// master.
	pci_set_master(dev);

	int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
	capabilities = pcie_port_service_irqs(dev, irqs, capabilities);
	// The mask only becomes empty when no interrupt was found, so there are no vectors to give
	// back here.
	if (!capabilities) {
		pci_disable_device(dev);
		return -ENODEV;
	}
	int nr_service = 0;
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
		int service = 1 << i;
		if (!(capabilities & service))
			continue;
		// One service that fails to register does not fail the port; only having none left does.
		if (!pcie_device_init(dev, service, irqs[i]))
			nr_service++;
	}
	if (!nr_service) {
		cleanup_service_irqs(dev);
		pci_disable_device(dev);
		return -ENODEV;
	}
	return 0;
}

// The children go first, because service drivers must release their interrupt handlers before the
// vectors are disabled. On a port without children the walk does nothing and the enable is still
// balanced.
void pcie_port_device_remove(struct pci_dev *dev)
{
	device_for_each_child(&dev->dev, nullptr, remove_iter);
	cleanup_service_irqs(dev);
	pci_disable_device(dev);
}

int pcie_port_device_suspend(struct device *dev)
{
	device_for_each_child(dev, nullptr, suspend_iter);
	return 0;
}

int pcie_port_device_resume(struct device *dev)
{
	device_for_each_child(dev, nullptr, resume_iter);
	return 0;
}

int pcie_port_bus_register(void)
{
	return bus_register(&pcie_port_bus_type);
}

void pcie_port_bus_unregister(void)
{
	bus_unregister(&pcie_port_bus_type);
}

// Fills in the generic driver, overwriting its probe, remove and shutdown with the wrappers above.
// It refuses when port services are disabled, as pcie_portdrv_init then leaves the bus
// unregistered.
int pcie_port_service_register(struct pcie_port_service_driver *drv)
{
	if (pcie_ports_disabled)
		return -ENODEV;
	drv->driver.name = drv->name;
	drv->driver.bus = &pcie_port_bus_type;
	drv->driver.probe = pcie_port_probe_service;
	drv->driver.remove = pcie_port_remove_service;
	drv->driver.shutdown = pcie_port_shutdown_service;
	return driver_register(&drv->driver);
}

void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
	driver_unregister(&drv->driver);
}

void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable)
{
	if (enable)
		pcie_capability_set_word(dev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE);
	else
		pcie_capability_clear_word(dev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE);
}

// The PME status bit is cleared by writing one to it, so no read is needed first.
void pcie_clear_root_pme_status(struct pci_dev *dev)
{
	pci_write_config_dword(dev, dev->pcie_cap + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME);
}

// The handler receives the text after the equals sign: "pcie_hp=nomsi" arrives as "nomsi".
__setup("pcie_hp=", pcie_hp_setup);
__setup("pcie_ports=", pcie_port_setup);
