/*
 * SiS AGP host bridges ("agpgart-sis"): the generic GATT behind SiS's
 * aperture registers, or the generic AGP 3.0 register set on AGP 3.5
 * bridges; some bridges need time after their command is written.
 */
#include "agp.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/device.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sis_agp."

namespace {

constexpr int SIS_ATTBASE = 0x90;
constexpr int SIS_APSIZE = 0x94;
constexpr int SIS_TLBCNTRL = 0x97;
constexpr int SIS_TLBFLUSH = 0x98;

bool agp_sis_force_delay;
int agp_sis_agp_spec = -1;

const struct aper_size_info_8 sis_generic_sizes[] = {
	{256, 65536, 6, 0x63}, {128, 32768, 5, 0x53}, {64, 16384, 4, 0x43}, {32, 8192, 3, 0x33},
	{16, 4096, 2, 0x23},   {8, 2048, 1, 0x13},    {4, 1024, 0, 0x03},
};

int sis_fetch_size(void)
{
	u8 temp_size;
	pci_read_config_byte(agp_bridge->dev, SIS_APSIZE, &temp_size);
	auto *values = static_cast<const struct aper_size_info_8 *>(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		if (temp_size == values[i].size_value || (temp_size & ~0x07) == (values[i].size_value & ~0x07)) {
			agp_bridge->previous_size = agp_bridge->current_size = const_cast<struct aper_size_info_8 *>(values + i);
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	return 0;
}

void sis_tlbflush(struct agp_memory *)
{
	pci_write_config_byte(agp_bridge->dev, SIS_TLBFLUSH, 0x02);
}

int sis_configure(void)
{
	auto *current_size = static_cast<const struct aper_size_info_8 *>(agp_bridge->current_size);
	pci_write_config_byte(agp_bridge->dev, SIS_TLBCNTRL, 0x05);
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(pci_resource_start(agp_bridge->dev, 0));
	pci_write_config_dword(agp_bridge->dev, SIS_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
	pci_write_config_byte(agp_bridge->dev, SIS_APSIZE, current_size->size_value);
	return 0;
}

void sis_cleanup(void)
{
	auto *previous_size = static_cast<const struct aper_size_info_8 *>(agp_bridge->previous_size);
	pci_write_config_byte(agp_bridge->dev, SIS_APSIZE, static_cast<u8>(previous_size->size_value & ~0x03));
}

/* The negotiation, with a pause after the bridge's own command is written. */
void sis_delayed_enable(struct agp_bridge_data *bridge, u32 mode)
{
	u32 command;
	dev_info(&agp_bridge->dev->dev, "AGP %d.%d bridge\n", agp_bridge->major_version, agp_bridge->minor_version);
	pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + 0x04, &command);
	command = agp_collect_device_status(bridge, mode, command);
	command |= 1u << 8;
	int rate = static_cast<int>(command & 7) * 4;
	struct pci_dev *device = nullptr;
	while ((device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device))) {
		int agp = pci_find_capability(device, PCI_CAP_ID_AGP);
		if (!agp)
			continue;
		dev_info(&agp_bridge->dev->dev, "putting AGP V3 device at %s into %dx mode\n", pci_name(device), rate);
		pci_write_config_dword(device, agp + 0x08, command);
		/* Some bridges lock up when read too soon after their command was written. */
		if (device->device == bridge->dev->device) {
			dev_info(&agp_bridge->dev->dev, "SiS delay workaround: giving bridge time to recover\n");
			msleep(10);
		}
	}
}

/* Changed by the probe of the first bridge that needs it; later SiS bridges keep the change. */
struct agp_bridge_driver sis_driver = {
	.owner = nullptr,
	.aperture_sizes = sis_generic_sizes,
	.num_aperture_sizes = 7,
	.size_type = U8_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = true,
	.masks = nullptr,
	.fetch_size = sis_fetch_size,
	.configure = sis_configure,
	.agp_enable = agp_generic_enable,
	.cleanup = sis_cleanup,
	.tlb_flush = sis_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_alloc_pages = agp_generic_alloc_pages,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_destroy_pages = agp_generic_destroy_pages,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

void sis_get_driver(struct agp_bridge_data *bridge)
{
	if (bridge->dev->device == 0x0648 || bridge->dev->device == 0x0746 || agp_sis_force_delay)
		sis_driver.agp_enable = sis_delayed_enable;
	/* Bridges of revision 3.5 or later run the AGP 3.0 register set, unless told otherwise. */
	bool v3_5 = agp_bridge->major_version > 3 || (agp_bridge->major_version == 3 && agp_bridge->minor_version >= 5);
	if ((v3_5 && agp_sis_agp_spec != 0) || agp_sis_agp_spec == 1) {
		sis_driver.aperture_sizes = agp3_generic_sizes;
		sis_driver.size_type = U16_APER_SIZE;
		sis_driver.num_aperture_sizes = AGP_GENERIC_SIZES_ENTRIES;
		sis_driver.configure = agp3_generic_configure;
		sis_driver.fetch_size = agp3_generic_fetch_size;
		sis_driver.cleanup = agp3_generic_cleanup;
		sis_driver.tlb_flush = agp3_generic_tlbflush;
	}
}

int agp_sis_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	u8 cap_ptr = static_cast<u8>(pci_find_capability(pdev, PCI_CAP_ID_AGP));
	if (!cap_ptr)
		return -ENODEV;
	dev_info(&pdev->dev, "SiS chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->driver = &sis_driver;
	bridge->dev = pdev;
	bridge->capndx = cap_ptr;
	get_agp_version(bridge);
	pci_read_config_dword(pdev, bridge->capndx + 0x04, &bridge->mode);
	sis_get_driver(bridge);
	pci_set_drvdata(pdev, bridge);
	return agp_add_bridge(bridge);
}

void agp_sis_remove(struct pci_dev *pdev)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
}

int agp_sis_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	pci_save_state(pdev);
	pci_set_power_state(pdev, pci_choose_state(pdev, PM_EVENT_SUSPEND));
	return 0;
}

int agp_sis_resume(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
	return sis_driver.configure();
}

#define ID(x) {.vendor = 0x1039, .device = (x), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
	       .class_ = 0x060000, .class_mask = ~0u, .driver_data = 0}

constinit const struct pci_device_id agp_sis_pci_table[] = {
	ID(0x5591), ID(0x0530), ID(0x0540), ID(0x0550), ID(0x0620), ID(0x0630), ID(0x0635), ID(0x0645),
	ID(0x0646), ID(0x0648), ID(0x0650), ID(0x0651), ID(0x0655), ID(0x0661), ID(0x0662), ID(0x0671),
	ID(0x0730), ID(0x0735), ID(0x0740), ID(0x0741), ID(0x0745), ID(0x0746), {},
};

constinit const struct dev_pm_ops agp_sis_pm_ops = {
	.suspend = agp_sis_suspend,
	.resume = agp_sis_resume,
};

struct pci_driver agp_sis_pci_driver = {
	.node = {},
	.name = "agpgart-sis",
	.id_table = agp_sis_pci_table,
	.probe = agp_sis_probe,
	.remove = agp_sis_remove,
	.driver = {.name = "agpgart-sis", .pm = &agp_sis_pm_ops},
};

int __init agp_sis_init(void)
{
	return agp_register_bridge_driver(&agp_sis_pci_driver);
}
device_initcall(agp_sis_init);

} // namespace

module_param(agp_sis_force_delay, bool, 0);
module_param(agp_sis_agp_spec, int, 0);
