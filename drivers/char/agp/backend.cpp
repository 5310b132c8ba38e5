/*
 * The AGP backend: the registry of host bridges whose graphics aperture
 * the layer drives, their bring-up and tear-down, the limit on AGP memory
 * from the size of RAM, the one user that holds a bridge, and the
 * information record for kernel users.
 */
#include "agp.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/device.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>

#define AGPGART_VERSION_MAJOR 0
#define AGPGART_VERSION_MINOR 103

namespace {

constinit const struct agp_version agp_current_version = {
	.major = AGPGART_VERSION_MAJOR,
	.minor = AGPGART_VERSION_MINOR,
};

/* RAM in MiB against the AGP limit in MiB; between rows the limit is interpolated. */
constexpr int maxes_table[9][2] = {
	{0, 0}, {32, 4}, {64, 28}, {128, 96}, {256, 204}, {512, 440}, {1024, 942}, {2048, 1920}, {4096, 3932},
};

int agp_find_max(void)
{
	return agp_max_memory_for(static_cast<long long>(totalram_pages >> (20 - PAGE_SHIFT)));
}

void agp_destroy_scratch(struct agp_bridge_data *bridge)
{
	if (bridge->driver->agp_destroy_page && bridge->driver->needs_scratch_page && bridge->scratch_page_page) {
		bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_UNMAP);
		bridge->driver->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_FREE);
		bridge->scratch_page_page = nullptr;
	}
}

int agp_backend_initialize(struct agp_bridge_data *bridge)
{
	int rc = 0;
	bool got_gatt = false, got_keylist = false;
	bridge->max_memory_agp = agp_find_max();
	bridge->version = &agp_current_version;

	if (bridge->driver->needs_scratch_page) {
		struct page *page = bridge->driver->agp_alloc_page(bridge);
		if (!page) {
			dev_err(&bridge->dev->dev, "can't get memory for scratch page\n");
			return -ENOMEM;
		}
		bridge->scratch_page_page = page;
		bridge->scratch_page_dma = page_to_phys(page);
		bridge->scratch_page = bridge->driver->mask_memory(bridge, bridge->scratch_page_dma, 0);
	}

	if (!bridge->driver->fetch_size()) {
		dev_err(&bridge->dev->dev, "can't determine aperture size\n");
		rc = -EINVAL;
		goto err_out;
	}
	if (bridge->driver->create_gatt_table(bridge)) {
		dev_err(&bridge->dev->dev, "can't get memory for graphics translation table\n");
		rc = -ENOMEM;
		goto err_out;
	}
	got_gatt = true;

	bridge->key_list = static_cast<unsigned long *>(vzalloc(PAGE_SIZE * 4));
	if (!bridge->key_list) {
		dev_err(&bridge->dev->dev, "can't allocate memory for key lists\n");
		rc = -ENOMEM;
		goto err_out;
	}
	got_keylist = true;

	if (bridge->driver->configure()) {
		dev_err(&bridge->dev->dev, "error configuring host chipset\n");
		rc = -EINVAL;
		goto err_out;
	}
	INIT_LIST_HEAD(&bridge->mapped_list);
	spin_lock_init(&bridge->mapped_lock);
	return 0;

err_out:
	agp_destroy_scratch(bridge);
	if (got_gatt && bridge->driver->free_gatt_table)
		bridge->driver->free_gatt_table(bridge);
	if (got_keylist) {
		vfree(bridge->key_list);
		bridge->key_list = nullptr;
	}
	return rc;
}

void agp_backend_cleanup(struct agp_bridge_data *bridge)
{
	if (bridge->driver->cleanup)
		bridge->driver->cleanup();
	if (bridge->driver->free_gatt_table)
		bridge->driver->free_gatt_table(bridge);
	vfree(bridge->key_list);
	bridge->key_list = nullptr;
	agp_destroy_scratch(bridge);
}

} // namespace

extern "C" {

LIST_HEAD(agp_bridges);
struct agp_bridge_data *agp_bridge;
int agp_off;
int agp_try_unsupported_boot;
struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *) = agp_generic_find_bridge;

int agp_max_memory_for(long long memory)
{
	int index = 1;
	while (memory > maxes_table[index][0] && index < 8)
		index++;
	long long result = maxes_table[index - 1][1] +
			   (memory - maxes_table[index - 1][0]) * (maxes_table[index][1] - maxes_table[index - 1][1]) /
				   (maxes_table[index][0] - maxes_table[index - 1][0]);
	return static_cast<int>(result << (20 - PAGE_SHIFT));
}

struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *)
{
	if (list_empty(&agp_bridges))
		return nullptr;
	return agp_bridge;
}

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev)
{
	struct agp_bridge_data *bridge = agp_find_bridge(pdev);
	if (!bridge)
		return nullptr;
	if (atomic_read(&bridge->agp_in_use))
		return nullptr;
	atomic_inc(&bridge->agp_in_use);
	return bridge;
}

void agp_backend_release(struct agp_bridge_data *bridge)
{
	if (bridge)
		atomic_dec(&bridge->agp_in_use);
}

struct agp_bridge_data *agp_alloc_bridge(void)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(kzalloc(sizeof(struct agp_bridge_data), GFP_KERNEL));
	if (!bridge)
		return nullptr;
	atomic_set(&bridge->agp_in_use, 0);
	atomic_set(&bridge->current_memory_agp, 0);
	if (list_empty(&agp_bridges))
		agp_bridge = bridge;
	return bridge;
}

void agp_put_bridge(struct agp_bridge_data *bridge)
{
	kfree(bridge);
	if (list_empty(&agp_bridges))
		agp_bridge = nullptr;
}

/* Registers a bridge driver unless agpgart was turned off ("agp=off"). */
int agp_register_bridge_driver(struct pci_driver *driver)
{
	if (agp_off)
		return -EINVAL;
	return pci_register_driver(driver);
}

int agp_add_bridge(struct agp_bridge_data *bridge)
{
	int error;
	if (agp_off) {
		error = -ENODEV;
		goto err_put_bridge;
	}
	if (!bridge->dev) {
		pr_debug("agpgart: Erk, registering with no pci_dev!\n");
		error = -EINVAL;
		goto err_put_bridge;
	}
	if (bridge->driver->owner && !try_module_get(bridge->driver->owner)) {
		dev_info(&bridge->dev->dev, "can't lock chipset driver\n");
		error = -EINVAL;
		goto err_put_bridge;
	}
	error = agp_backend_initialize(bridge);
	if (error) {
		dev_info(&bridge->dev->dev, "agp_backend_initialize() failed\n");
		goto err_out;
	}
	if (list_empty(&agp_bridges)) {
		error = agp_frontend_initialize();
		if (error) {
			dev_info(&bridge->dev->dev, "agp_frontend_initialize() failed\n");
			goto frontend_err;
		}
		dev_info(&bridge->dev->dev, "AGP aperture is %dM @ 0x%lx\n", bridge->driver->fetch_size(),
			 bridge->gart_bus_addr);
	}
	list_add(&bridge->list, &agp_bridges);
	return 0;

frontend_err:
	agp_backend_cleanup(bridge);
err_out:
	if (bridge->driver->owner)
		module_put(bridge->driver->owner);
err_put_bridge:
	agp_put_bridge(bridge);
	return error;
}

void agp_remove_bridge(struct agp_bridge_data *bridge)
{
	agp_backend_cleanup(bridge);
	list_del(&bridge->list);
	if (list_empty(&agp_bridges))
		agp_frontend_cleanup();
	if (bridge->driver->owner)
		module_put(bridge->driver->owner);
}

int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
	memset(info, 0, sizeof(*info));
	if (!bridge) {
		info->chipset = NOT_SUPPORTED;
		return -EIO;
	}
	info->version.major = bridge->version->major;
	info->version.minor = bridge->version->minor;
	info->chipset = SUPPORTED;
	info->device = bridge->dev;
	if (bridge->mode & AGPSTAT_MODE_3_0)
		info->mode = bridge->mode & ~AGP3_RESERVED_MASK;
	else
		info->mode = bridge->mode & ~AGP2_RESERVED_MASK;
	info->aper_base = bridge->gart_bus_addr;
	info->aper_size = static_cast<size_t>(agp_return_size());
	info->max_memory = bridge->max_memory_agp;
	info->current_memory = atomic_read(&bridge->current_memory_agp);
	info->cant_use_aperture = bridge->driver->cant_use_aperture;
	info->vm_ops = bridge->vm_ops;
	info->page_mask = ~0ul;
	return 0;
}

void agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
	if (!bridge)
		return;
	bridge->driver->agp_enable(bridge, mode);
}

EXPORT_SYMBOL(agp_bridges);
EXPORT_SYMBOL(agp_bridge);
EXPORT_SYMBOL(agp_find_bridge);
EXPORT_SYMBOL(agp_off);
EXPORT_SYMBOL(agp_try_unsupported_boot);
EXPORT_SYMBOL(agp_backend_acquire);
EXPORT_SYMBOL(agp_backend_release);
EXPORT_SYMBOL(agp_alloc_bridge);
EXPORT_SYMBOL(agp_put_bridge);
EXPORT_SYMBOL(agp_add_bridge);
EXPORT_SYMBOL(agp_register_bridge_driver);
EXPORT_SYMBOL(agp_remove_bridge);
EXPORT_SYMBOL(agp_copy_info);
EXPORT_SYMBOL(agp_enable);
EXPORT_SYMBOL(agp_generic_find_bridge);

} // extern "C"

namespace {

int __init agp_setup(char *s)
{
	if (!strcmp(s, "off"))
		agp_off = 1;
	if (!strcmp(s, "try_unsupported"))
		agp_try_unsupported_boot = 1;
	return 1;
}
__setup("agp=", agp_setup);

int __init agp_init(void)
{
	if (!agp_off)
		pr_info("Varno agpgart interface v%d.%d\n", AGPGART_VERSION_MAJOR, AGPGART_VERSION_MINOR);
	return 0;
}
device_initcall(agp_init);

} // namespace
