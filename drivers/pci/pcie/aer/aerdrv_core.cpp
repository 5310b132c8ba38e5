/*
 * Handling of the errors a root port collected: the reporting functions
 * are found below the port (by the source identity the message carried,
 * or by their own status when the identity is missing or several
 * errors were folded into one), every report is printed before anything
 * is reset, correctable errors are cleared, and uncorrectable ones go
 * through the drivers' recovery steps. Records that firmware collected
 * instead go through the same recovery from a ring of their own.
 */
#include "aerdrv.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>

bool pcie_aer_disable;

extern "C" {

void pci_no_aer(void)
{
	pcie_aer_disable = true;
}

bool pci_aer_available(void)
{
	return !pcie_aer_disable && pci_msi_enabled();
}

int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	if (!dev->aer_cap)
		return -EIO;
	return pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_AER_FLAGS);
}
EXPORT_SYMBOL_GPL(pci_enable_pcie_error_reporting);

int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	return pcie_capability_clear_word(dev, PCI_EXP_DEVCTL, PCI_EXP_AER_FLAGS);
}
EXPORT_SYMBOL_GPL(pci_disable_pcie_error_reporting);

int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
	int pos = dev->aer_cap;
	if (!pos)
		return -EIO;
	u32 status;
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	if (status)
		pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_cleanup_aer_uncorrect_error_status);

int pci_cleanup_aer_error_status_regs(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return -ENODEV;
	int pos = dev->aer_cap;
	if (!pos)
		return -EIO;
	u32 status;
	if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
		pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &status);
		pci_write_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, status);
	}
	pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
	pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, status);
	pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}

void pci_aer_init(struct pci_dev *dev)
{
	dev->aer_cap = static_cast<u16>(pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR));
	pci_cleanup_aer_error_status_regs(dev);
}

} // extern "C"

/* ---- finding the functions that reported ---- */

namespace {

/*
 * The function is held until its error has been handled: it may be
 * removed meanwhile (a card pulled out reports a surprise-down error as
 * its slot takes it away).
 */
int add_error_device(struct aer_err_info *e_info, struct pci_dev *dev)
{
	if (e_info->error_dev_num < AER_MAX_MULTI_ERR_DEVICES) {
		e_info->dev[e_info->error_dev_num++] = pci_dev_get(dev);
		return 0;
	}
	return -ENOSPC;
}

bool is_error_source(struct pci_dev *dev, struct aer_err_info *e_info)
{
	/*
	 * A source identity names the function, unless the bus number is 0
	 * (a root port's own or an unset identity) or the bus is known to
	 * send none; several folded errors may come from others as well.
	 */
	if ((e_info->id >> 8) != 0 && !(dev->bus->bus_flags & PCI_BUS_FLAGS_NO_AERSID)) {
		if (e_info->id == (static_cast<unsigned int>(dev->bus->number) << 8 | dev->devfn))
			return true;
		if (!e_info->multi_error_valid)
			return false;
	}
	if (!pci_is_enabled(dev))
		return false;
	u16 devctl;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &devctl);
	if (!(devctl & PCI_EXP_AER_FLAGS))
		return false;
	int pos = dev->aer_cap;
	if (!pos)
		return false;
	u32 status, mask;
	if (e_info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
		pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &mask);
	} else {
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &mask);
	}
	return (status & ~mask) != 0;
}

int find_device_iter(struct pci_dev *dev, void *data)
{
	auto *e_info = static_cast<struct aer_err_info *>(data);
	if (!is_error_source(dev, e_info))
		return 0;
	if (add_error_device(e_info, dev))
		return 1;
	/* One error has one source. */
	return e_info->multi_error_valid ? 0 : 1;
}

} // namespace

extern "C" {

/* Records the functions that reported the error, each held until aer_put_error_devices. */
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info)
{
	e_info->error_dev_num = 0;
	if (find_device_iter(parent, e_info))
		return true;
	if (parent->subordinate)
		pci_walk_bus(parent->subordinate, find_device_iter, e_info);
	if (!e_info->error_dev_num) {
		dev_printk(KERN_DEBUG, &parent->dev, "can't find device of ID%04x\n", e_info->id);
		return false;
	}
	return true;
}

void aer_put_error_devices(struct aer_err_info *e_info)
{
	for (int i = 0; i < e_info->error_dev_num; i++) {
		pci_dev_put(e_info->dev[i]);
		e_info->dev[i] = nullptr;
	}
	e_info->error_dev_num = 0;
}

int aer_get_device_error_info(struct pci_dev *dev, struct aer_err_info *info)
{
	info->status = 0;
	info->tlp_header_valid = 0;
	int pos = dev->aer_cap;
	/* Without the capability there is nothing to read, but the error is still the device's. */
	if (!pos)
		return 1;
	if (info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &info->mask);
		return (info->status & ~info->mask) ? 1 : 0;
	}
	/* After a fatal error an endpoint's link may be down: only bridges are read then. */
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || info->severity == AER_NONFATAL) {
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &info->mask);
		if (!(info->status & ~info->mask))
			return 0;
		u32 cap;
		pci_read_config_dword(dev, pos + PCI_ERR_CAP, &cap);
		info->first_error = cap & 0x1f;
		if (info->status & AER_LOG_TLP_MASKS) {
			info->tlp_header_valid = 1;
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG, &info->tlp.dw0);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4, &info->tlp.dw1);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 8, &info->tlp.dw2);
			pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 12, &info->tlp.dw3);
		}
	}
	return 1;
}

} // extern "C"

/* ---- recovery ---- */

extern "C" {

int report_error_detected(struct pci_dev *dev, void *data)
{
	auto *result_data = static_cast<struct aer_broadcast_data *>(data);
	pci_ers_result_t vote;
	device_lock(&dev->dev);
	dev->error_state = result_data->state;
	const struct pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (!err || !err->error_detected) {
		bool bridge = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE;
		if (result_data->state == pci_channel_io_frozen && !bridge)
			dev_printk(KERN_DEBUG, &dev->dev, "device has %s\n",
				   dev->driver ? "no AER-aware driver" : "no driver");
		/* A function nobody can recover keeps its whole subtree from being recovered; a bridge has no say. */
		vote = bridge ? PCI_ERS_RESULT_NONE : PCI_ERS_RESULT_NO_AER_DRIVER;
	} else {
		vote = err->error_detected(dev, result_data->state);
	}
	result_data->result = pcie_ers_merge_result(result_data->result, vote);
	device_unlock(&dev->dev);
	return 0;
}

int report_mmio_enabled(struct pci_dev *dev, void *data)
{
	auto *result_data = static_cast<struct aer_broadcast_data *>(data);
	device_lock(&dev->dev);
	const struct pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (err && err->mmio_enabled)
		result_data->result = pcie_ers_merge_result(result_data->result, err->mmio_enabled(dev));
	device_unlock(&dev->dev);
	return 0;
}

int report_slot_reset(struct pci_dev *dev, void *data)
{
	auto *result_data = static_cast<struct aer_broadcast_data *>(data);
	device_lock(&dev->dev);
	const struct pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (err && err->slot_reset)
		result_data->result = pcie_ers_merge_result(result_data->result, err->slot_reset(dev));
	device_unlock(&dev->dev);
	return 0;
}

int report_resume(struct pci_dev *dev, void *)
{
	device_lock(&dev->dev);
	dev->error_state = pci_channel_io_normal;
	const struct pci_error_handlers *err = dev->driver ? dev->driver->err_handler : nullptr;
	if (err && err->resume)
		err->resume(dev);
	device_unlock(&dev->dev);
	return 0;
}

pci_ers_result_t broadcast_error_message(struct pci_dev *dev, pci_channel_state_t state, const char *error_mesg,
					 int (*cb)(struct pci_dev *, void *))
{
	struct aer_broadcast_data result_data;
	dev_printk(KERN_DEBUG, &dev->dev, "broadcast %s message\n", error_mesg);
	result_data.state = state;
	result_data.result = cb == report_error_detected ? PCI_ERS_RESULT_CAN_RECOVER : PCI_ERS_RESULT_RECOVERED;
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		/* The bridge forwards the error: its subordinates are the ones affected. */
		if (cb == report_error_detected)
			dev->error_state = state;
		if (dev->subordinate)
			pci_walk_bus(dev->subordinate, cb, &result_data);
		if (cb == report_resume) {
			pci_cleanup_aer_uncorrect_error_status(dev);
			dev->error_state = pci_channel_io_normal;
		}
	} else if (state == pci_channel_io_frozen) {
		/* A fatal error may have taken the link of the whole bus down. */
		pci_walk_bus(dev->bus, cb, &result_data);
	} else {
		cb(dev, &result_data);
	}
	return result_data.result;
}

} // extern "C"

namespace {

struct find_aer_service_data {
	struct pcie_port_service_driver *aer_driver;
};

int find_aer_service_iter(struct device *device, void *data)
{
	auto *result = static_cast<struct find_aer_service_data *>(data);
	if (device->bus != &pcie_port_bus_type || !device->driver)
		return 0;
	struct pcie_port_service_driver *service_driver = to_service_driver(device->driver);
	if (service_driver->service == PCIE_PORT_SERVICE_AER) {
		result->aer_driver = service_driver;
		return 1;
	}
	return 0;
}

struct pcie_port_service_driver *find_aer_service(struct pci_dev *dev)
{
	struct find_aer_service_data data = {nullptr};
	device_for_each_child(&dev->dev, &data, find_aer_service_iter);
	return data.aer_driver;
}

pci_ers_result_t default_reset_link(struct pci_dev *dev)
{
	pci_reset_bridge_secondary_bus(dev);
	dev_printk(KERN_DEBUG, &dev->dev, "downstream link has been reset\n");
	return PCI_ERS_RESULT_RECOVERED;
}

pci_ers_result_t reset_link(struct pci_dev *dev)
{
	struct pci_dev *udev = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? dev : dev->bus->self;
	/* A function on a root bus has no bridge above whose link could be reset. */
	if (!udev) {
		dev_printk(KERN_DEBUG, &dev->dev, "no link-reset support at upstream device %s\n", "(none)");
		return PCI_ERS_RESULT_DISCONNECT;
	}
	pci_ers_result_t status;
	struct pcie_port_service_driver *driver = find_aer_service(udev);
	if (driver && driver->reset_link) {
		status = driver->reset_link(udev);
	} else if (udev->has_secondary_link) {
		status = default_reset_link(udev);
	} else {
		dev_printk(KERN_DEBUG, &dev->dev, "no link-reset support at upstream device %s\n", pci_name(udev));
		return PCI_ERS_RESULT_DISCONNECT;
	}
	if (status != PCI_ERS_RESULT_RECOVERED) {
		dev_printk(KERN_DEBUG, &dev->dev, "link reset at upstream device %s failed\n", pci_name(udev));
		return PCI_ERS_RESULT_DISCONNECT;
	}
	return status;
}

void handle_error_source(struct pci_dev *dev, struct aer_err_info *info)
{
	if (info->severity == AER_CORRECTABLE) {
		/* Correctable errors need nothing but clearing: the hardware has recovered. */
		if (dev->aer_cap)
			pci_write_config_dword(dev, dev->aer_cap + PCI_ERR_COR_STATUS, info->status);
	} else {
		do_recovery(dev, info->severity);
	}
}

void aer_process_err_devices(struct aer_err_info *e_info)
{
	/* Every report first: a link reset below may clear what the others would show. */
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (aer_get_device_error_info(e_info->dev[i], e_info))
			aer_print_error(e_info->dev[i], e_info);
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (aer_get_device_error_info(e_info->dev[i], e_info))
			handle_error_source(e_info->dev[i], e_info);
}

bool get_e_source(struct aer_rpc *rpc, struct aer_err_source *e_src)
{
	SpinLockIrqSave guard(rpc->e_lock);
	if (rpc->prod_idx == rpc->cons_idx)
		return false;
	*e_src = rpc->e_sources[rpc->cons_idx];
	rpc->cons_idx = static_cast<unsigned short>(rpc->cons_idx + 1 == AER_ERROR_SOURCES_MAX ? 0 : rpc->cons_idx + 1);
	return true;
}

} // namespace

extern "C" {

void do_recovery(struct pci_dev *dev, int severity)
{
	pci_channel_state_t state = severity == AER_FATAL ? pci_channel_io_frozen : pci_channel_io_normal;
	pci_ers_result_t status = broadcast_error_message(dev, state, "error_detected", report_error_detected);
	if (severity == AER_FATAL && reset_link(dev) != PCI_ERS_RESULT_RECOVERED)
		goto failed;
	if (status == PCI_ERS_RESULT_CAN_RECOVER)
		status = broadcast_error_message(dev, state, "mmio_enabled", report_mmio_enabled);
	if (status == PCI_ERS_RESULT_NEED_RESET)
		status = broadcast_error_message(dev, state, "slot_reset", report_slot_reset);
	if (status != PCI_ERS_RESULT_RECOVERED)
		goto failed;
	broadcast_error_message(dev, state, "resume", report_resume);
	dev_info(&dev->dev, "AER: Device recovery successful\n");
	return;
failed:
	dev_info(&dev->dev, "AER: Device recovery failed\n");
}

void aer_isr_one_error(struct pcie_device *p_device, struct aer_err_source *e_src)
{
	auto *rpc = static_cast<struct aer_rpc *>(get_service_data(p_device));
	struct aer_err_info *e_info = &rpc->e_info;
	/* A correctable and an uncorrectable error may share one status: two reports, correctable first. */
	if (e_src->status & PCI_ERR_ROOT_COR_RCV) {
		e_info->id = ERR_COR_ID(e_src->id);
		e_info->severity = AER_CORRECTABLE;
		e_info->multi_error_valid = (e_src->status & PCI_ERR_ROOT_MULTI_COR_RCV) ? 1 : 0;
		aer_print_port_info(p_device->port, e_info);
		if (find_source_device(p_device->port, e_info))
			aer_process_err_devices(e_info);
		aer_put_error_devices(e_info);
	}
	if (e_src->status & PCI_ERR_ROOT_UNCOR_RCV) {
		e_info->id = ERR_UNCOR_ID(e_src->id);
		e_info->severity = (e_src->status & PCI_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
		e_info->multi_error_valid = (e_src->status & PCI_ERR_ROOT_MULTI_UNCOR_RCV) ? 1 : 0;
		aer_print_port_info(p_device->port, e_info);
		if (find_source_device(p_device->port, e_info))
			aer_process_err_devices(e_info);
		aer_put_error_devices(e_info);
	}
}

void aer_isr(struct work_struct *work)
{
	struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
	struct aer_err_source e_src;
	MutexGuard guard(rpc->rpc_mutex);
	while (get_e_source(rpc, &e_src))
		aer_isr_one_error(rpc->rpd, &e_src);
}

irqreturn_t aer_irq(int, void *context)
{
	auto *pdev = static_cast<struct pcie_device *>(context);
	auto *rpc = static_cast<struct aer_rpc *>(get_service_data(pdev));
	int pos = pdev->port->aer_cap;
	u32 status, id;
	{
		SpinLockIrqSave guard(rpc->e_lock);
		pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
		/* The line may be shared with the port's other services. */
		if (!(status & (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV)))
			return IRQ_NONE;
		pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_ERR_SRC, &id);
		pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);
		unsigned short next = static_cast<unsigned short>(rpc->prod_idx + 1 == AER_ERROR_SOURCES_MAX
									  ? 0 : rpc->prod_idx + 1);
		/* An error storm: the ring keeps what it has and the newest event is lost. */
		if (next == rpc->cons_idx)
			return IRQ_HANDLED;
		rpc->e_sources[rpc->prod_idx].status = status;
		rpc->e_sources[rpc->prod_idx].id = id;
		rpc->prod_idx = next;
	}
	queue_work(system_wq, &rpc->dpc_handler);
	return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(aer_irq);

} // extern "C"

/* ---- records firmware collected ---- */

namespace {

struct aer_recover_entry {
	u8 bus;
	u8 devfn;
	u16 domain;
	int severity;
	struct aer_capability_regs *regs;
};

constexpr unsigned int AER_RECOVER_RING_SIZE = 16;
struct aer_recover_entry aer_recover_ring[AER_RECOVER_RING_SIZE];
unsigned int aer_recover_head, aer_recover_tail; /* free-running; head - tail entries wait */
DEFINE_SPINLOCK(aer_recover_ring_lock);

bool aer_recover_get(struct aer_recover_entry *entry)
{
	SpinLockIrqSave guard(aer_recover_ring_lock);
	if (aer_recover_head == aer_recover_tail)
		return false;
	*entry = aer_recover_ring[aer_recover_tail++ % AER_RECOVER_RING_SIZE];
	return true;
}

void aer_recover_work_func(struct work_struct *)
{
	struct aer_recover_entry entry;
	while (aer_recover_get(&entry)) {
		struct pci_dev *pdev = pci_get_domain_bus_and_slot(entry.domain, entry.bus, entry.devfn);
		if (!pdev) {
			pr_err("AER recover: Can not find pci_dev for %04x:%02x:%02x:%x\n", entry.domain, entry.bus,
			       PCI_SLOT(entry.devfn), PCI_FUNC(entry.devfn));
			continue;
		}
		cper_print_aer(pdev, entry.severity, entry.regs);
		do_recovery(pdev, entry.severity);
		pci_dev_put(pdev);
	}
}

DECLARE_WORK(aer_recover_work, aer_recover_work_func);

} // namespace

extern "C" void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
				  struct aer_capability_regs *aer_regs)
{
	struct aer_recover_entry entry = {static_cast<u8>(bus), static_cast<u8>(devfn), static_cast<u16>(domain),
					  severity, aer_regs};
	bool queued = false;
	{
		SpinLockIrqSave guard(aer_recover_ring_lock);
		if (aer_recover_head - aer_recover_tail < AER_RECOVER_RING_SIZE) {
			aer_recover_ring[aer_recover_head++ % AER_RECOVER_RING_SIZE] = entry;
			queued = true;
		}
	}
	if (queued)
		queue_work(system_wq, &aer_recover_work);
	else
		pr_err("AER recover: Buffer overflow when recovering AER for %04x:%02x:%02x:%x\n", domain, bus,
		       PCI_SLOT(devfn), PCI_FUNC(devfn));
}
EXPORT_SYMBOL_GPL(aer_recover_queue);
