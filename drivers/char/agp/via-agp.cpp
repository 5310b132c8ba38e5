/*
 * VIA AGP host bridges ("agpgart-via"): the generic GATT behind VIA's
 * aperture registers, the AGP 2.x set at 0x80 or, when the bridge runs in
 * AGP 3.0 mode, the AGP 3.0 set at 0x90.
 */
#include "agp.h"
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/device.h>

namespace {

constexpr int VIA_GARTCTRL = 0x80;
constexpr int VIA_APSIZE = 0x84;
constexpr int VIA_ATTBASE = 0x88;
constexpr int VIA_AGP3_GARTCTRL = 0x90;
constexpr int VIA_AGP3_APSIZE = 0x94;
constexpr int VIA_AGP3_ATTBASE = 0x98;
constexpr int VIA_AGPSEL = 0xfd;

const struct aper_size_info_8 via_generic_sizes[] = {
	{256, 65536, 6, 0x00}, {128, 32768, 5, 0x80}, {64, 16384, 4, 0xc0}, {32, 8192, 3, 0xe0}, {16, 4096, 2, 0xf0},
	{8, 2048, 1, 0xf8},    {4, 1024, 0, 0xfc},    {2, 512, 0, 0xfe},    {1, 256, 0, 0xff},
};

int via_fetch_size(void)
{
	u8 temp;
	pci_read_config_byte(agp_bridge->dev, VIA_APSIZE, &temp);
	auto *values = static_cast<const struct aper_size_info_8 *>(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		if (temp == values[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size = const_cast<struct aper_size_info_8 *>(values + i);
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	pr_err("agpgart: Unknown aperture size from AGP bridge (0x%x)\n", temp);
	return 0;
}

int via_configure(void)
{
	auto *current_size = static_cast<const struct aper_size_info_8 *>(agp_bridge->current_size);
	pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, current_size->size_value);
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(pci_resource_start(agp_bridge->dev, 0));
	pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, 0x0000000f);
	pci_write_config_dword(agp_bridge->dev, VIA_ATTBASE,
			       (static_cast<u32>(agp_bridge->gatt_bus_addr) & 0xfffff000u) | 3);
	return 0;
}

void via_cleanup(void)
{
	auto *previous_size = static_cast<const struct aper_size_info_8 *>(agp_bridge->previous_size);
	pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, previous_size->size_value);
}

void via_tlbflush(struct agp_memory *)
{
	u32 temp;
	pci_read_config_dword(agp_bridge->dev, VIA_GARTCTRL, &temp);
	temp |= 1u << 7;
	pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp);
	temp &= ~(1u << 7);
	pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp);
}

/* The AGP 3.0 rows read as the 8-bit kind: the GATT code reads only what all kinds share. */
static_assert(__builtin_offsetof(struct aper_size_info_8, page_order) ==
	      __builtin_offsetof(struct aper_size_info_16, page_order));

int via_fetch_size_agp3(void)
{
	u16 temp;
	pci_read_config_word(agp_bridge->dev, VIA_AGP3_APSIZE, &temp);
	temp &= 0xfff;
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		if (temp == agp3_generic_sizes[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size =
				const_cast<struct aper_size_info_16 *>(agp3_generic_sizes + i);
			agp_bridge->aperture_size_idx = i;
			return agp3_generic_sizes[i].size;
		}
	}
	return 0;
}

int via_configure_agp3(void)
{
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(pci_resource_start(agp_bridge->dev, 0));
	pci_write_config_dword(agp_bridge->dev, VIA_AGP3_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr) & 0xfffff000u);
	u32 temp;
	pci_read_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, &temp);
	pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp | (3u << 7));
	return 0;
}

void via_cleanup_agp3(void)
{
	auto *previous_size = static_cast<const struct aper_size_info_16 *>(agp_bridge->previous_size);
	pci_write_config_byte(agp_bridge->dev, VIA_APSIZE, static_cast<u8>(previous_size->size_value));
}

void via_tlbflush_agp3(struct agp_memory *)
{
	u32 temp;
	pci_read_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, &temp);
	pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp & ~(1u << 7));
	pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp);
}

#define VIA_TABLE(sizes, count, fetch, conf, clean, tlb)                                                \
	{                                                                                                \
		.owner = nullptr, .aperture_sizes = (sizes), .num_aperture_sizes = (count),              \
		.size_type = U8_APER_SIZE, .cant_use_aperture = false, .needs_scratch_page = true,       \
		.masks = nullptr, .fetch_size = (fetch), .configure = (conf),                             \
		.agp_enable = agp_generic_enable, .cleanup = (clean), .tlb_flush = (tlb),                 \
		.mask_memory = agp_generic_mask_memory, .cache_flush = global_cache_flush,                \
		.create_gatt_table = agp_generic_create_gatt_table,                                       \
		.free_gatt_table = agp_generic_free_gatt_table, .insert_memory = agp_generic_insert_memory, \
		.remove_memory = agp_generic_remove_memory, .alloc_by_type = agp_generic_alloc_by_type,   \
		.free_by_type = agp_generic_free_by_type, .agp_alloc_page = agp_generic_alloc_page,       \
		.agp_alloc_pages = agp_generic_alloc_pages, .agp_destroy_page = agp_generic_destroy_page, \
		.agp_destroy_pages = agp_generic_destroy_pages,                                           \
		.agp_type_to_mask_type = agp_generic_type_to_mask_type,                                   \
	}

/* The first 10 rows of the AGP 3.0 table: 4096 down to 8 MiB. */
constinit const struct agp_bridge_driver via_agp3_driver =
	VIA_TABLE(agp3_generic_sizes, 10, via_fetch_size_agp3, via_configure_agp3, via_cleanup_agp3, via_tlbflush_agp3);

constinit const struct agp_bridge_driver via_driver =
	VIA_TABLE(via_generic_sizes, 9, via_fetch_size, via_configure, via_cleanup, via_tlbflush);

struct via_chipset {
	u16 device_id;
	const char *chipset_name;
};

constexpr struct via_chipset via_agp_device_ids[] = {
	{0x0597, "Apollo VP3"}, {0x0598, "Apollo MVP3"}, {0x0501, "Apollo MVP4"},
	{0x0601, "Apollo ProMedia/PLE133Ta"}, {0x0691, "Apollo Pro 133"}, {0x0391, "KX133"},
	{0x3091, "Pro 266"}, {0x3156, "Apollo Pro266"}, {0x3112, "KLE133"},
	{0x0305, "Twister-K/KT133x/KM133"}, {0x3128, "P4X266"}, {0x3099, "KT266/KY266x/KT333"},
	{0x3101, "Pro266T"}, {0x3116, "PM266/KM266"}, {0x3123, "CLE266"},
	{0x3189, "KT400/KT400A/KT600"}, {0x0605, "ProSavage PM133/PL133/PN133"}, {0x3148, "P4M266x/P4N266"},
	{0x3168, "PT800"}, {0x0198, "P4X600"}, {0x3205, "KM400/KM400A"},
	{0x0258, "PT880"}, {0x0308, "PT880 Ultra"}, {0x3208, "PT890"},
	{0x0259, "PM800/PN800/PM880/PN880"}, {0x0269, "KT880"}, {0xb198, "VT83xx/VT87xx/KTxxx/Px8xx"},
	{0x0296, "P4M800"}, {0x0314, "VT3314"}, {0x0324, "CX700"},
	{0x0327, "P4M890"}, {0x0364, "P4M900"},
};
constexpr int NUM_VIA = sizeof(via_agp_device_ids) / sizeof(via_agp_device_ids[0]);

/* A bridge not in AGP 2.0 compatibility mode runs the AGP 3.0 set. */
void check_via_agp3(struct agp_bridge_data *bridge)
{
	u8 reg;
	pci_read_config_byte(bridge->dev, VIA_AGPSEL, &reg);
	if ((reg & (1 << 1)) == 0)
		bridge->driver = &via_agp3_driver;
}

int agp_via_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
	u8 cap_ptr = static_cast<u8>(pci_find_capability(pdev, PCI_CAP_ID_AGP));
	if (!cap_ptr)
		return -ENODEV;
	const struct via_chipset *info = &via_agp_device_ids[ent->driver_data];
	pr_info("agpgart: Detected VIA %s chipset\n", info->chipset_name);
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	bridge->dev = pdev;
	bridge->capndx = cap_ptr;
	bridge->driver = &via_driver;

	if (pdev->device == 0x3099 && pdev->subsystem_device == 0x3189) {
		pr_info("agpgart: Found KT400 in disguise as a KT266.\n");
		check_via_agp3(bridge);
	}
	get_agp_version(bridge);
	if (bridge->major_version >= 3)
		check_via_agp3(bridge);
	pci_read_config_dword(pdev, bridge->capndx + 0x04, &bridge->mode);
	pci_set_drvdata(pdev, bridge);
	return agp_add_bridge(bridge);
}

void agp_via_remove(struct pci_dev *pdev)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
}

int agp_via_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	pci_save_state(pdev);
	pci_set_power_state(pdev, PCI_D3hot);
	return 0;
}

int agp_via_resume(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
	if (bridge->driver == &via_agp3_driver)
		return via_configure_agp3();
	if (bridge->driver == &via_driver)
		return via_configure();
	return 0;
}

#define ID(x, n) {.vendor = 0x1106, .device = (x), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
		  .class_ = 0x060000, .class_mask = ~0u, .driver_data = (n)}

constinit const struct pci_device_id agp_via_pci_table[] = {
	ID(0x0597, 0), ID(0x0598, 1), ID(0x0501, 2), ID(0x0601, 3), ID(0x0691, 4), ID(0x0391, 5), ID(0x3091, 6),
	ID(0x3156, 7), ID(0x3112, 8), ID(0x0305, 9), ID(0x3128, 10), ID(0x3099, 11), ID(0x3101, 12), ID(0x3116, 13),
	ID(0x3123, 14), ID(0x3189, 15), ID(0x0605, 16), ID(0x3148, 17), ID(0x3168, 18), ID(0x0198, 19),
	ID(0x3205, 20), ID(0x0258, 21), ID(0x0308, 22), ID(0x3208, 23), ID(0x0259, 24), ID(0x0269, 25),
	ID(0xb198, 26), ID(0x0296, 27), ID(0x0314, 28), ID(0x0324, 29), ID(0x0327, 30), ID(0x0364, 31),
	{},
};
static_assert(sizeof(agp_via_pci_table) / sizeof(agp_via_pci_table[0]) == NUM_VIA + 1);

constinit const struct dev_pm_ops agp_via_pm_ops = {
	.suspend = agp_via_suspend,
	.resume = agp_via_resume,
};

struct pci_driver agp_via_pci_driver = {
	.node = {},
	.name = "agpgart-via",
	.id_table = agp_via_pci_table,
	.probe = agp_via_probe,
	.remove = agp_via_remove,
	.driver = {.name = "agpgart-via", .pm = &agp_via_pm_ops},
};

int __init agp_via_init(void)
{
	return agp_register_bridge_driver(&agp_via_pci_driver);
}
device_initcall(agp_via_init);

} // namespace
