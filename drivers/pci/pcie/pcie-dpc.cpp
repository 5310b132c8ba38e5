/*
 * Downstream Port Containment: on an uncorrectable error the port cuts
 * its link off by itself. The service then removes what was below the
 * port, waits for the link to be down and lets the port go again.
 */
#include "../pci.h"
#include <varno/pcieport.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/interrupt.h>
#include <varno/workqueue.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/device/devres.h>

namespace {

struct dpc_dev {
	struct pcie_device *dev;
	struct work_struct work;
	int cap_pos;
	bool removing; /* dpc_remove has begun and waits for the work */
};

void interrupt_event_handler(struct work_struct *work)
{
	struct dpc_dev *dpc = container_of(work, struct dpc_dev, work);
	struct pci_dev *pdev = dpc->dev->port;
	struct pci_bus *parent = pdev->subordinate;

	/*
	 * The port's own removal runs under the rescan lock and waits for this
	 * work in dpc_remove: blocking on the lock then would hang both, so the
	 * lock is tried until it is free or the port is going anyway.
	 */
	while (!pci_trylock_rescan_remove()) {
		if (READ_ONCE(dpc->removing))
			return;
		msleep(10);
	}
	if (parent) {
		while (!list_empty(&parent->devices)) {
			struct pci_dev *dev = pci_dev_get(list_last_entry(&parent->devices, struct pci_dev, bus_list));
			pci_stop_and_remove_bus_device(dev);
			pci_dev_put(dev);
		}
	}
	pci_unlock_rescan_remove();

	/* The port holds its link down until released: see that it is before letting go. */
	bool down = false;
	for (int i = 0; i <= 100; i++) {
		u16 lnk_status;
		pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
		if (!(lnk_status & PCI_EXP_LNKSTA_DLLLA)) {
			down = true;
			break;
		}
		if (i < 100)
			msleep(10);
	}
	if (!down)
		dev_warn(&pdev->dev, "Link state not disabled for DPC event\n");

	pci_write_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_STATUS,
			      PCI_EXP_DPC_STATUS_TRIGGER | PCI_EXP_DPC_STATUS_INTERRUPT);
}

irqreturn_t dpc_irq(int, void *context)
{
	auto *dpc = static_cast<struct dpc_dev *>(context);
	struct pci_dev *pdev = dpc->dev->port;
	u16 status, source;
	pci_read_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_STATUS, &status);
	pci_read_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_SOURCE_ID, &source);
	if (!status)
		return IRQ_NONE;
	/*
	 * A port on a level (INTx) line keeps it asserted while the interrupt
	 * status is set, and the work below clears it only after the link has
	 * gone down: the interrupt is acknowledged here, the trigger stays set.
	 */
	if (status & PCI_EXP_DPC_STATUS_INTERRUPT)
		pci_write_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_STATUS, PCI_EXP_DPC_STATUS_INTERRUPT);
	dev_info(&dpc->dev->device, "DPC containment event, status:%#06x source:%#06x\n", status, source);
	if (status & PCI_EXP_DPC_STATUS_TRIGGER) {
		static const char *const reasons[] = {"unmasked uncorrectable error", "ERR_NONFATAL", "ERR_FATAL",
						      "extended error"};
		u16 reason = (status >> 1) & 0x3;
		dev_warn(&dpc->dev->device, "DPC %s triggered, remove downstream devices\n", reasons[reason]);
		schedule_work(&dpc->work);
	}
	return IRQ_HANDLED;
}

int dpc_probe(struct pcie_device *dev)
{
	struct pci_dev *pdev = dev->port;
	auto *dpc = static_cast<struct dpc_dev *>(devm_kzalloc(&dev->device, sizeof(struct dpc_dev), GFP_KERNEL));
	if (!dpc)
		return -ENOMEM;
	dpc->cap_pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_DPC);
	dpc->dev = dev;
	INIT_WORK(&dpc->work, interrupt_event_handler);
	set_service_data(dev, dpc);

	int status = dev->irq < 0 ? -EINVAL
				  : request_irq(static_cast<unsigned int>(dev->irq), dpc_irq, IRQ_REQ_SHARED, "pcie-dpc",
						dpc);
	if (status) {
		dev_warn(&dev->device, "request IRQ%d failed: %d\n", dev->irq, status);
		return status;
	}

	u16 cap, ctl;
	pci_read_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_CAP, &cap);
	pci_read_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_CTL, &ctl);
	ctl |= PCI_EXP_DPC_CTL_EN_NONFATAL | PCI_EXP_DPC_CTL_INT_EN;
	pci_write_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_CTL, ctl);

	dev_info(&dev->device,
		 "DPC error containment capabilities: Int Msg #%d, RPExt%c PoisonedTLP%c SwTrigger%c RP PIO Log %d, "
		 "DL_ActiveErr%c\n",
		 cap & 0xf, (cap & PCI_EXP_DPC_CAP_RP_EXT) ? '+' : '-', (cap & PCI_EXP_DPC_CAP_POISONED_TLP) ? '+' : '-',
		 (cap & PCI_EXP_DPC_CAP_SW_TRIGGER) ? '+' : '-', (cap >> 8) & 0xf,
		 (cap & PCI_EXP_DPC_CAP_DL_ACTIVE) ? '+' : '-');
	return 0;
}

void dpc_remove(struct pcie_device *dev)
{
	auto *dpc = static_cast<struct dpc_dev *>(get_service_data(dev));
	struct pci_dev *pdev = dev->port;
	u16 ctl;
	pci_read_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_CTL, &ctl);
	ctl &= static_cast<u16>(~(PCI_EXP_DPC_CTL_EN_NONFATAL | PCI_EXP_DPC_CTL_INT_EN));
	pci_write_config_word(pdev, dpc->cap_pos + PCI_EXP_DPC_CTL, ctl);
	WRITE_ONCE(dpc->removing, true);
	if (dev->irq >= 0)
		free_irq(static_cast<unsigned int>(dev->irq), dpc);
	cancel_work_sync(&dpc->work);
}

} // namespace

struct pcie_port_service_driver dpc_driver = {
	.name = "dpc",
	.probe = dpc_probe,
	.remove = dpc_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = nullptr,
	.reset_link = nullptr,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_DPC,
	.driver = {},
};

static int dpc_service_init(void)
{
	return pcie_port_service_register(&dpc_driver);
}
/* After the port driver has put up the service bus. */
device_initcall_sync(dpc_service_init);
