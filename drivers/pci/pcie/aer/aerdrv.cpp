/*
 * The "aer" service of root ports: it takes the port's error interrupt,
 * queues each error source the port logged for the work item that
 * handles it, and switches error reporting on for the port and every
 * port below it while it is bound.
 */
#include "aerdrv.h"
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

void aer_enable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	int aer_pos = pdev->aer_cap;
	u16 reg16;
	u32 reg32;

	pcie_capability_read_word(pdev, PCI_EXP_DEVSTA, &reg16);
	pcie_capability_write_word(pdev, PCI_EXP_DEVSTA, reg16);
	/* The interrupt reports errors now, not a system error. */
	pcie_capability_clear_word(pdev, PCI_EXP_RTCTL, SYSTEM_ERROR_INTR_ON_MESG_MASK);

	pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, reg32);
	pci_read_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, &reg32);
	pci_write_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, reg32);
	pci_read_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, &reg32);
	pci_write_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, reg32);

	set_downstream_devices_error_reporting(pdev, true);

	pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, reg32 | ROOT_PORT_INTR_ON_MESG_MASK);
}

void aer_disable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	int pos = pdev->aer_cap;
	u32 reg32;

	set_downstream_devices_error_reporting(pdev, false);
	pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, reg32 & ~ROOT_PORT_INTR_ON_MESG_MASK);
	pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, reg32);
}

struct aer_rpc *aer_alloc_rpc(struct pcie_device *dev)
{
	auto *rpc = static_cast<struct aer_rpc *>(kzalloc(sizeof(struct aer_rpc), GFP_KERNEL));
	if (!rpc)
		return nullptr;
	spin_lock_init(&rpc->e_lock);
	rpc->rpd = dev;
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	mutex_init(&rpc->rpc_mutex);
	set_service_data(dev, rpc);
	return rpc;
}

void aer_remove(struct pcie_device *dev)
{
	auto *rpc = static_cast<struct aer_rpc *>(get_service_data(dev));
	if (!rpc)
		return;
	if (rpc->isr)
		free_irq(static_cast<unsigned int>(dev->irq), dev);
	flush_work(&rpc->dpc_handler);
	aer_disable_rootport(rpc);
	kfree(rpc);
	set_service_data(dev, nullptr);
}

int aer_probe(struct pcie_device *dev)
{
	struct device *device = &dev->device;
	struct aer_rpc *rpc = aer_alloc_rpc(dev);
	if (!rpc) {
		dev_printk(KERN_DEBUG, device, "alloc rpc failed\n");
		aer_remove(dev);
		return -ENOMEM;
	}
	int status = dev->irq < 0 ? -EINVAL
				  : request_irq(static_cast<unsigned int>(dev->irq), aer_irq, IRQ_REQ_SHARED, "aerdrv", dev);
	if (status) {
		dev_printk(KERN_DEBUG, device, "request IRQ failed\n");
		aer_remove(dev);
		return status;
	}
	rpc->isr = 1;
	aer_enable_rootport(rpc);
	return 0;
}

pci_ers_result_t aer_error_detected(struct pci_dev *, pci_channel_state_t)
{
	/* The port's own recovery is the link reset the core already does. */
	return PCI_ERS_RESULT_CAN_RECOVER;
}

void aer_error_resume(struct pci_dev *dev)
{
	u16 reg16;
	u32 status, mask;
	pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &reg16);
	pcie_capability_write_word(dev, PCI_EXP_DEVSTA, reg16);
	int pos = dev->aer_cap;
	if (!pos)
		return;
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &mask);
	/* After a non-fatal error only the non-fatal bits are the recovered ones; after a fatal one the fatal bits. */
	if (dev->error_state == pci_channel_io_normal)
		status &= ~mask;
	else
		status &= mask;
	pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
}

const struct pci_error_handlers aer_error_handlers = {
	.error_detected = aer_error_detected,
	.mmio_enabled = nullptr,
	.slot_reset = nullptr,
	.resume = aer_error_resume,
};

struct pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = &aer_error_handlers,
	.reset_link = aer_root_reset,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

/* After the port driver has put up the service bus. */
int aer_service_init(void)
{
	if (!pci_aer_available() || aer_acpi_firmware_first())
		return -ENXIO;
	return pcie_port_service_register(&aerdriver);
}
device_initcall_sync(aer_service_init);

} // namespace

extern "C" {

pci_ers_result_t aer_root_reset(struct pci_dev *dev)
{
	int pos = dev->aer_cap;
	u32 reg32;
	/* No error interrupts while the link goes down and up again. */
	pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32 & ~ROOT_PORT_INTR_ON_MESG_MASK);

	pci_reset_bridge_secondary_bus(dev);
	dev_printk(KERN_DEBUG, &dev->dev, "Root Port link has been reset\n");

	pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, reg32);
	pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32 | ROOT_PORT_INTR_ON_MESG_MASK);
	return PCI_ERS_RESULT_RECOVERED;
}

int set_device_error_reporting(struct pci_dev *dev, void *data)
{
	bool enable = *static_cast<bool *>(data);
	int type = pci_pcie_type(dev);
	if (pci_is_pcie(dev) && (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
				 type == PCI_EXP_TYPE_DOWNSTREAM)) {
		if (enable)
			pci_enable_pcie_error_reporting(dev);
		else
			pci_disable_pcie_error_reporting(dev);
	}
	return 0;
}

void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable)
{
	set_device_error_reporting(dev, &enable);
	if (dev->subordinate)
		pci_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

} // extern "C"
