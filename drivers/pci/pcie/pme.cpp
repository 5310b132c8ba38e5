/*
 * The PME service of root ports: a device below the port that wants to
 * be woken sends a PME message, the port logs the requester and raises
 * its PME interrupt; the service finds the device (or, for conventional
 * PCI devices behind a bridge, the devices) that signalled, clears their
 * PME status and asks for them to be resumed. Around system sleep it
 * decides whether the interrupt stays armed as a wake-up source.
 */
#include <varno/pcieport.h>
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/lock_guard.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/atomic.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "../pci.h"

enum pme_suspend_level {
	PME_SUSPEND_NONE = 0,
	PME_SUSPEND_WAKEUP,
	PME_SUSPEND_NOIRQ,
};

struct pcie_pme_service_data {
	spinlock_t lock;
	struct pcie_device *srv;
	struct work_struct work;
	enum pme_suspend_level suspend_level;
};

namespace {

/* How long a woken device keeps the system from sleeping again. */
constexpr unsigned int PCI_PM_WAKEUP_MS = 100;

void pci_wakeup_event(struct pci_dev *dev)
{
	pm_wakeup_event(&dev->dev, PCI_PM_WAKEUP_MS);
}

int pcie_pme_setup(char *str)
{
	if (!strncmp(str, "nomsi", 5))
		pcie_pme_msi_disabled = true;
	return 1;
}

/* Conventional PCI devices below a bus whose PME status is set: each is woken. */
bool pcie_pme_walk_bus(struct pci_bus *bus)
{
	bool ret = false;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		/* PCI Express devices send their own messages with their own identity. */
		if (!pci_is_pcie(dev) && pci_check_pme_status(dev)) {
			if (dev->pme_poll)
				dev->pme_poll = false;
			pci_wakeup_event(dev);
			pm_request_resume(&dev->dev);
			ret = true;
		}
		if (dev->subordinate && pcie_pme_walk_bus(dev->subordinate))
			ret = true;
	}
	return ret;
}

/* A requester identity of devfn 0 on the bus below a PCI Express to PCI bridge is the bridge's, for its bus. */
bool pcie_pme_from_pci_bridge(struct pci_bus *bus, u8 devfn)
{
	if (devfn)
		return false;
	struct pci_dev *dev = bus->self;
	if (!dev || !pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_PCI_BRIDGE)
		return false;
	RwSemReadGuard guard(pci_bus_sem);
	return pcie_pme_walk_bus(bus);
}

} // namespace

void pcie_pme_handle_request(struct pci_dev *port, u16 req_id)
{
	u8 busnr = static_cast<u8>(req_id >> 8), devfn = static_cast<u8>(req_id & 0xff);
	bool found = false;

	if (port->devfn == devfn && port->bus->number == busnr) {
		if (port->pme_poll)
			port->pme_poll = false;
		if (pci_check_pme_status(port)) {
			pm_request_resume(&port->dev);
			found = true;
		} else {
			/* The port signalled for a conventional PCI device below it. */
			RwSemReadGuard guard(pci_bus_sem);
			if (port->subordinate)
				found = pcie_pme_walk_bus(port->subordinate);
		}
		goto out;
	}

	{
		/* Held: the bus (and its bridge) may be removed while the requester is looked for. */
		struct pci_bus *bus = pci_find_bus_get(pci_domain_nr(port->bus), busnr);
		if (!bus)
			goto out;
		found = pcie_pme_from_pci_bridge(bus, devfn);
		if (found) {
			pci_bus_put(bus);
			goto out;
		}
		struct pci_dev *dev = nullptr;
		{
			RwSemReadGuard guard(pci_bus_sem);
			struct pci_dev *pdev;
			list_for_each_entry(pdev, &bus->devices, bus_list) {
				if (pdev->devfn == devfn) {
					found = true;
					dev = pci_dev_get(pdev);
					break;
				}
			}
		}
		if (found) {
			/* The device is there; it is the source only if its PME status says it signalled. */
			found = pci_check_pme_status(dev);
			if (found) {
				if (dev->pme_poll)
					dev->pme_poll = false;
				pci_wakeup_event(dev);
				pm_request_resume(&dev->dev);
			}
			pci_dev_put(dev);
		} else if (devfn) {
			/* A bridge may have used a devfn other than 0 on behalf of its bus. */
			dev_printk(KERN_DEBUG, &port->dev, "PME interrupt generated for non-existent device %02x:%02x.%d\n",
				   busnr, PCI_SLOT(devfn), PCI_FUNC(devfn));
			found = pcie_pme_from_pci_bridge(bus, 0);
		}
		pci_bus_put(bus);
	}
out:
	if (!found)
		dev_printk(KERN_DEBUG, &port->dev, "Spurious native PME interrupt!\n");
}

namespace {

void pcie_pme_work_fn(struct work_struct *work)
{
	struct pcie_pme_service_data *data = container_of(work, struct pcie_pme_service_data, work);
	struct pci_dev *port = data->srv->port;
	u32 rtsta;
	spin_lock_irq(&data->lock);
	for (;;) {
		if (data->suspend_level != PME_SUSPEND_NONE)
			break;
		pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
		if (rtsta == ~0U)
			break;
		if (rtsta & PCI_EXP_RTSTA_PME) {
			/* Cleared first: a PME still pending in the port sets it again. */
			pcie_clear_root_pme_status(port);
			spin_unlock_irq(&data->lock);
			pcie_pme_handle_request(port, static_cast<u16>(rtsta & 0xffff));
			spin_lock_irq(&data->lock);
			continue;
		}
		if (!(rtsta & PCI_EXP_RTSTA_PENDING))
			break;
		spin_unlock_irq(&data->lock);
		cpu_relax();
		spin_lock_irq(&data->lock);
	}
	if (data->suspend_level == PME_SUSPEND_NONE)
		pcie_pme_interrupt_enable(port, true);
	spin_unlock_irq(&data->lock);
}

} // namespace

irqreturn_t pcie_pme_irq(int, void *context)
{
	auto *srv = static_cast<struct pcie_device *>(context);
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	struct pci_dev *port = srv->port;
	{
		SpinLockIrqSave guard(data->lock);
		u32 rtsta;
		pcie_capability_read_dword(port, PCI_EXP_RTSTA, &rtsta);
		if (rtsta == ~0U || !(rtsta & PCI_EXP_RTSTA_PME))
			return IRQ_NONE;
		pcie_pme_interrupt_enable(port, false);
	}
	queue_work(system_wq, &data->work);
	return IRQ_HANDLED;
}

namespace {

int pcie_pme_can_wakeup(struct pci_dev *dev, void *)
{
	dev->dev.power.run_wake = 1;
	dev->pme_interrupt = true;
	dev_info(&dev->dev, "Signaling PME through PCIe PME interrupt\n");
	return 0;
}

void pcie_pme_mark_devices(struct pci_dev *port)
{
	pcie_pme_can_wakeup(port, nullptr);
	if (port->subordinate) {
		pci_walk_bus(port->subordinate, pcie_pme_can_wakeup, nullptr);
	} else if (pci_pcie_type(port) == PCI_EXP_TYPE_RC_EC) {
		RwSemReadGuard guard(pci_bus_sem);
		struct pci_dev *dev;
		list_for_each_entry(dev, &port->bus->devices, bus_list)
			if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
				pcie_pme_can_wakeup(dev, nullptr);
	}
}

int pcie_pme_probe(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(kzalloc(sizeof(struct pcie_pme_service_data),
									 GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	spin_lock_init(&data->lock);
	INIT_WORK(&data->work, pcie_pme_work_fn);
	data->srv = srv;
	set_service_data(srv, data);

	struct pci_dev *port = srv->port;
	pcie_pme_interrupt_enable(port, false);
	pcie_clear_root_pme_status(port);

	int ret = srv->irq < 0 ? -EINVAL
			       : request_irq(static_cast<unsigned int>(srv->irq), pcie_pme_irq, IRQ_REQ_SHARED,
					     "PCIe PME", srv);
	if (ret) {
		set_service_data(srv, nullptr);
		kfree(data);
		return ret;
	}
	pcie_pme_mark_devices(port);
	pcie_pme_interrupt_enable(port, true);
	return 0;
}

bool pcie_pme_check_wakeup(struct pci_bus *bus)
{
	if (!bus)
		return false;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (device_may_wakeup(&dev->dev) || pcie_pme_check_wakeup(dev->subordinate))
			return true;
	return false;
}

/* The port's PME interrupt off and its status clear; the work item stops at its next look. Under data->lock. */
void pcie_pme_disable_interrupt(struct pci_dev *port, struct pcie_pme_service_data *data)
{
	pcie_pme_interrupt_enable(port, false);
	pcie_clear_root_pme_status(port);
	data->suspend_level = PME_SUSPEND_NOIRQ;
}

int pcie_pme_suspend(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	struct pci_dev *port = srv->port;
	bool wakeup = device_may_wakeup(&port->dev);
	if (!wakeup) {
		RwSemReadGuard guard(pci_bus_sem);
		wakeup = pcie_pme_check_wakeup(port->subordinate);
	}
	{
		SpinLockIrq guard(data->lock);
		int ret = -EINVAL;
		if (wakeup && srv->irq >= 0) {
			ret = enable_irq_wake(static_cast<unsigned int>(srv->irq));
			if (!ret)
				data->suspend_level = PME_SUSPEND_WAKEUP;
		}
		if (ret)
			pcie_pme_disable_interrupt(port, data);
	}
	if (srv->irq >= 0)
		synchronize_irq(static_cast<unsigned int>(srv->irq));
	return 0;
}

int pcie_pme_resume(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	SpinLockIrq guard(data->lock);
	struct pci_dev *port = srv->port;
	if (data->suspend_level == PME_SUSPEND_NOIRQ) {
		pcie_clear_root_pme_status(port);
		pcie_pme_interrupt_enable(port, true);
	} else {
		if (srv->irq >= 0)
			disable_irq_wake(static_cast<unsigned int>(srv->irq));
		/*
		 * A PME that came in while armed had the interrupt switched off
		 * and the work held back: on again, so that the port raises it
		 * for the request still in Root Status.
		 */
		pcie_pme_interrupt_enable(port, true);
	}
	data->suspend_level = PME_SUSPEND_NONE;
	return 0;
}

void pcie_pme_remove(struct pcie_device *srv)
{
	auto *data = static_cast<struct pcie_pme_service_data *>(get_service_data(srv));
	if (!data)
		return;
	/*
	 * Not the suspend path: that may leave the interrupt on and armed as a
	 * wake-up source, and nothing would handle or disarm it once freed.
	 */
	{
		SpinLockIrq guard(data->lock);
		if (data->suspend_level == PME_SUSPEND_WAKEUP)
			disable_irq_wake(static_cast<unsigned int>(srv->irq));
		pcie_pme_disable_interrupt(srv->port, data);
	}
	free_irq(static_cast<unsigned int>(srv->irq), srv);
	/* The work item does nothing more now; it may still be running. */
	cancel_work_sync(&data->work);
	set_service_data(srv, nullptr);
	kfree(data);
}

} // namespace

struct pcie_port_service_driver pcie_pme_driver = {
	.name = "pcie_pme",
	.probe = pcie_pme_probe,
	.remove = pcie_pme_remove,
	.suspend = pcie_pme_suspend,
	.resume = pcie_pme_resume,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_PME,
	.driver = {},
};

/* After the port driver has put up the service bus. */
static int pcie_pme_service_init(void)
{
	return pcie_port_service_register(&pcie_pme_driver);
}
device_initcall_sync(pcie_pme_service_init);

__setup("pcie_pme=", pcie_pme_setup);
