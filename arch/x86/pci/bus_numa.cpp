/*
 * Root-bus windows found from chipset registers: one record per root bus,
 * with its bus numbers, its NUMA node and the address windows it decodes.
 * Root buses without a record get the whole I/O and memory space.
 */
#include <asm/pci_x86.h>
#include <varno/pci.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>

extern "C" {

LIST_HEAD(pci_root_infos);

static struct pci_root_info *x86_find_pci_root_info(int bus)
{
	struct pci_root_info *info;
	list_for_each_entry(info, &pci_root_infos, list)
		if (info->busn.start == static_cast<resource_size_t>(bus))
			return info;
	return nullptr;
}

int x86_pci_root_bus_node(int bus)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	return info ? info->node : -1;
}

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	if (!info) {
		pr_debug("PCI: root bus %02x: using default resources\n", bus);
		pci_add_resource(resources, &ioport_resource);
		pci_add_resource(resources, &iomem_resource);
		return;
	}
	pr_debug("PCI: root bus %02x: hardware-probed resources\n", bus);
	/* Firmware tables may have given the bus numbers already. */
	bool have_busn = false;
	struct resource_entry *window;
	list_for_each_entry(window, resources, node)
		if (window->res->flags & IORESOURCE_BUS)
			have_busn = true;
	if (!have_busn)
		pci_add_resource(resources, &info->busn);
	struct pci_root_res *root_res;
	list_for_each_entry(root_res, &info->resources, list)
		pci_add_resource(resources, &root_res->res);
}

struct pci_root_info *alloc_pci_root_info_to(struct list_head *infos, int bus_min, int bus_max, int node, int link)
{
	auto *info = static_cast<struct pci_root_info *>(kzalloc(sizeof(struct pci_root_info), GFP_KERNEL));
	if (!info)
		return nullptr;
	snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
	INIT_LIST_HEAD(&info->resources);
	info->busn.name = info->name;
	info->busn.start = static_cast<resource_size_t>(bus_min);
	info->busn.end = static_cast<resource_size_t>(bus_max);
	info->busn.flags = IORESOURCE_BUS;
	info->node = node;
	info->link = link;
	list_add_tail(&info->list, infos);
	return info;
}

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link)
{
	return alloc_pci_root_info_to(&pci_root_infos, bus_min, bus_max, node, link);
}

void free_pci_root_infos(struct list_head *infos)
{
	struct pci_root_info *info, *tmp;
	list_for_each_entry_safe(info, tmp, infos, list) {
		struct pci_root_res *res, *rtmp;
		list_for_each_entry_safe(res, rtmp, &info->resources, list) {
			list_del(&res->list);
			kfree(res);
		}
		list_del(&info->list);
		kfree(info);
	}
}

void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge)
{
	if (start > end || start == ~static_cast<resource_size_t>(0))
		return;
	if (merge) {
		struct pci_root_res *root_res;
		list_for_each_entry(root_res, &info->resources, list) {
			struct resource *res = &root_res->res;
			if (res->flags != flags)
				continue;
			resource_size_t common_start = start > res->start ? start : res->start;
			resource_size_t common_end = end < res->end ? end : res->end;
			if (common_start > common_end + 1)
				continue;
			/* Overlapping or touching: one window covers both. */
			if (start < res->start)
				res->start = start;
			if (end > res->end)
				res->end = end;
			return;
		}
	}
	auto *root_res = static_cast<struct pci_root_res *>(kzalloc(sizeof(struct pci_root_res), GFP_KERNEL));
	if (!root_res)
		return;
	root_res->res.name = info->name;
	root_res->res.flags = flags;
	root_res->res.start = start;
	root_res->res.end = end;
	list_add_tail(&root_res->list, &info->resources);
}

} // extern "C"
