/*
 * The IOMMU core: a driver registers one operations table per bus; from
 * then on every device of that bus is offered to the driver, which puts it
 * into a group (the devices it cannot tell apart). Each group gets a default
 * DMA domain and can be attached to a domain of its own user.
 *
 * A group's lifetime is carried by its "devices" child kobject: every member
 * and every caller holding the group owns one reference on it, and the child
 * owns the only reference on the group's own kobject.
 */
#define pr_fmt(fmt) "iommu: " fmt

#include <varno/iommu.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/pci.h>
#include <varno/bitops.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/sysfs.h>
#include <varno/trace_events_iommu.h>

DEFINE_TRACE(add_device_to_group);
DEFINE_TRACE(remove_device_from_group);
DEFINE_TRACE(attach_device_to_domain);
DEFINE_TRACE(detach_device_from_domain);
DEFINE_TRACE(map);
DEFINE_TRACE(unmap);
DEFINE_TRACE(io_page_fault);
EXPORT_SYMBOL_GPL(__tracepoint_add_device_to_group);
EXPORT_SYMBOL_GPL(__tracepoint_remove_device_from_group);
EXPORT_SYMBOL_GPL(__tracepoint_attach_device_to_domain);
EXPORT_SYMBOL_GPL(__tracepoint_detach_device_from_domain);
EXPORT_SYMBOL_GPL(__tracepoint_map);
EXPORT_SYMBOL_GPL(__tracepoint_unmap);
EXPORT_SYMBOL_GPL(__tracepoint_io_page_fault);

extern "C" {
struct kset *iommu_group_kset;
}

namespace {

DEFINE_IDA(iommu_group_ida);

struct iommu_group *to_iommu_group(struct kobject *kobj)
{
	return container_of(kobj, struct iommu_group, kobj);
}

ssize_t iommu_group_attr_show(struct kobject *kobj, struct attribute *__attr, char *buf)
{
	auto *attr = container_of(__attr, struct iommu_group_attribute, attr);
	if (!attr->show)
		return -EIO;
	return attr->show(to_iommu_group(kobj), buf);
}

ssize_t iommu_group_attr_store(struct kobject *kobj, struct attribute *__attr, const char *buf,
			       size_t count)
{
	auto *attr = container_of(__attr, struct iommu_group_attribute, attr);
	if (!attr->store)
		return -EIO;
	return attr->store(to_iommu_group(kobj), buf, count);
}

const struct sysfs_ops iommu_group_sysfs_ops = {
	.show = iommu_group_attr_show,
	.store = iommu_group_attr_store,
};

ssize_t iommu_group_show_name(struct iommu_group *group, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", group->name);
}

struct iommu_group_attribute iommu_group_attr_name = {
	.attr = { .name = "name", .mode = 0444 },
	.show = iommu_group_show_name,
	.store = nullptr,
};

void iommu_group_release(struct kobject *kobj)
{
	struct iommu_group *group = to_iommu_group(kobj);

	pr_debug("Releasing group %d\n", group->id);
	if (group->iommu_data_release)
		group->iommu_data_release(group->iommu_data);
	ida_simple_remove(&iommu_group_ida, group->id);
	if (group->default_domain)
		iommu_domain_free(group->default_domain);
	kfree(group->name);
	kfree(group);
}

const struct kobj_type iommu_group_ktype = {
	.release = iommu_group_release,
	.sysfs_ops = &iommu_group_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

struct iommu_domain *__iommu_domain_alloc(struct bus_type *bus, unsigned int type)
{
	if (!bus || !bus->iommu_ops)
		return nullptr;
	struct iommu_domain *domain = bus->iommu_ops->domain_alloc(type);
	if (!domain)
		return nullptr;
	domain->ops = bus->iommu_ops;
	domain->type = type;
	domain->pgsize_bitmap = bus->iommu_ops->pgsize_bitmap;
	return domain;
}

int __iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	if (!domain->ops->attach_dev)
		return -ENODEV;
	const int ret = domain->ops->attach_dev(domain, dev);
	if (!ret)
		trace_attach_device_to_domain(dev);
	return ret;
}

void __iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	if (!domain->ops->detach_dev)
		return;
	domain->ops->detach_dev(domain, dev);
	trace_detach_device_from_domain(dev);
}

/* Called with the group's mutex held. */
int __iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	if (group->default_domain && group->domain != group->default_domain)
		return -EBUSY;

	struct iommu_device *device;
	list_for_each_entry (device, &group->devices, list) {
		const int ret = __iommu_attach_device(domain, device->dev);
		if (ret)
			return ret;
	}
	group->domain = domain;
	return 0;
}

/* Called with the group's mutex held. */
void __iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	struct iommu_device *device;

	if (!group->default_domain) {
		list_for_each_entry (device, &group->devices, list)
			__iommu_detach_device(domain, device->dev);
		group->domain = nullptr;
		return;
	}
	if (group->domain == group->default_domain)
		return;

	/* The default domain takes every member back; detach is implicit in the switch. */
	int ret = 0;
	list_for_each_entry (device, &group->devices, list) {
		ret = __iommu_attach_device(group->default_domain, device->dev);
		if (ret)
			break;
	}
	if (WARN_ON(ret != 0))
		return;
	group->domain = group->default_domain;
}

int iommu_group_device_count(struct iommu_group *group)
{
	int count = 0;
	struct iommu_device *entry;
	list_for_each_entry (entry, &group->devices, list)
		count++;
	return count;
}

int iommu_group_create_direct_mappings(struct iommu_group *group, struct device *dev)
{
	struct iommu_domain *domain = group->default_domain;

	if (!domain || domain->type != IOMMU_DOMAIN_DMA)
		return 0;

	BUG_ON(!domain->pgsize_bitmap);
	const size_t pg_size = 1UL << __ffs(domain->pgsize_bitmap);

	LIST_HEAD(mappings);
	iommu_get_dm_regions(dev, &mappings);

	int ret = 0;
	struct iommu_dm_region *entry;
	list_for_each_entry (entry, &mappings, list) {
		if (domain->ops->apply_dm_region)
			domain->ops->apply_dm_region(dev, domain, entry);

		const dma_addr_t start = ALIGN(entry->start, pg_size);
		const dma_addr_t end = ALIGN(entry->start + entry->length, pg_size);
		for (dma_addr_t addr = start; addr < end; addr += pg_size) {
			/* Another member of the group may have mapped it already. */
			if (domain->ops->iova_to_phys && iommu_iova_to_phys(domain, addr))
				continue;
			ret = iommu_map(domain, addr, addr, pg_size, entry->prot);
			if (ret)
				goto out;
		}
	}
out:
	iommu_put_dm_regions(dev, &mappings);
	return ret;
}

int add_iommu_group(struct device *dev, void *data)
{
	auto *ops = static_cast<const struct iommu_ops *>(data);

	if (!ops->add_device)
		return 0;
	WARN_ON(dev->iommu_group);
	const int ret = ops->add_device(dev);
	/* A device this IOMMU does not translate for is no failure. */
	return ret == -ENODEV ? 0 : ret;
}

int remove_iommu_group(struct device *dev, void *data)
{
	auto *ops = static_cast<const struct iommu_ops *>(data);

	if (ops->remove_device && dev->iommu_group)
		ops->remove_device(dev);
	return 0;
}

int iommu_bus_notifier(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	const struct iommu_ops *ops = dev->bus->iommu_ops;

	if (action == BUS_NOTIFY_ADD_DEVICE) {
		if (ops->add_device)
			return ops->add_device(dev);
	} else if (action == BUS_NOTIFY_REMOVED_DEVICE) {
		if (ops->remove_device) {
			if (dev->iommu_group)
				ops->remove_device(dev);
			return 0;
		}
	}

	struct iommu_group *group = iommu_group_get(dev);
	if (!group)
		return 0;

	unsigned long group_action = 0;
	switch (action) {
	case BUS_NOTIFY_BIND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_BIND_DRIVER;
		break;
	case BUS_NOTIFY_BOUND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_BOUND_DRIVER;
		break;
	case BUS_NOTIFY_UNBIND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_UNBIND_DRIVER;
		break;
	case BUS_NOTIFY_UNBOUND_DRIVER:
		group_action = IOMMU_GROUP_NOTIFY_UNBOUND_DRIVER;
		break;
	}
	if (group_action)
		blocking_notifier_call_chain(&group->notifier, group_action, dev);
	iommu_group_put(group);
	return 0;
}

} // namespace

extern "C" {

/* Registration and queries. */

int bus_set_iommu(struct bus_type *bus, const struct iommu_ops *ops)
{
	if (bus->iommu_ops)
		return -EBUSY;
	bus->iommu_ops = ops;

	auto *nb = static_cast<struct notifier_block *>(kzalloc(sizeof(struct notifier_block), GFP_KERNEL));
	if (!nb) {
		bus->iommu_ops = nullptr;
		return -ENOMEM;
	}
	nb->notifier_call = iommu_bus_notifier;
	int err = bus_register_notifier(bus, nb);
	if (err)
		goto out_free;

	err = bus_for_each_dev(bus, nullptr, const_cast<struct iommu_ops *>(ops), add_iommu_group);
	if (err)
		goto out_err;
	return 0;

out_err:
	bus_for_each_dev(bus, nullptr, const_cast<struct iommu_ops *>(ops), remove_iommu_group);
	bus_unregister_notifier(bus, nb);
out_free:
	kfree(nb);
	bus->iommu_ops = nullptr;
	return err;
}
EXPORT_SYMBOL_GPL(bus_set_iommu);

bool iommu_present(struct bus_type *bus)
{
	return bus->iommu_ops != nullptr;
}
EXPORT_SYMBOL_GPL(iommu_present);

bool iommu_capable(struct bus_type *bus, enum iommu_cap cap)
{
	if (!bus->iommu_ops || !bus->iommu_ops->capable)
		return false;
	return bus->iommu_ops->capable(cap);
}
EXPORT_SYMBOL_GPL(iommu_capable);

/* Domains. */

struct iommu_domain *iommu_domain_alloc(struct bus_type *bus)
{
	return __iommu_domain_alloc(bus, IOMMU_DOMAIN_UNMANAGED);
}
EXPORT_SYMBOL_GPL(iommu_domain_alloc);

void iommu_domain_free(struct iommu_domain *domain)
{
	domain->ops->domain_free(domain);
}
EXPORT_SYMBOL_GPL(iommu_domain_free);

int iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	struct iommu_group *group = iommu_group_get(dev);
	if (!group)
		return __iommu_attach_device(domain, dev);

	int ret;
	mutex_lock(&group->mutex);
	if (iommu_group_device_count(group) != 1)
		ret = -EINVAL;
	else
		ret = __iommu_attach_group(domain, group);
	mutex_unlock(&group->mutex);
	iommu_group_put(group);
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_attach_device);

void iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	struct iommu_group *group = iommu_group_get(dev);
	if (!group) {
		__iommu_detach_device(domain, dev);
		return;
	}

	mutex_lock(&group->mutex);
	if (!WARN_ON(iommu_group_device_count(group) != 1))
		__iommu_detach_group(domain, group);
	mutex_unlock(&group->mutex);
	iommu_group_put(group);
}
EXPORT_SYMBOL_GPL(iommu_detach_device);

int iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	mutex_lock(&group->mutex);
	const int ret = __iommu_attach_group(domain, group);
	mutex_unlock(&group->mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_attach_group);

void iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group)
{
	mutex_lock(&group->mutex);
	__iommu_detach_group(domain, group);
	mutex_unlock(&group->mutex);
}
EXPORT_SYMBOL_GPL(iommu_detach_group);

struct iommu_domain *iommu_get_domain_for_dev(struct device *dev)
{
	struct iommu_group *group = iommu_group_get(dev);
	if (!group)
		return nullptr;
	struct iommu_domain *domain = group->domain;
	iommu_group_put(group);
	return domain;
}
EXPORT_SYMBOL_GPL(iommu_get_domain_for_dev);

struct iommu_domain *iommu_group_default_domain(struct iommu_group *group)
{
	return group->default_domain;
}

int iommu_request_dm_for_dev(struct device *dev)
{
	struct iommu_group *group = iommu_group_get_for_dev(dev);
	if (IS_ERR(group))
		return PTR_ERR(group);

	int ret = 0;
	mutex_lock(&group->mutex);
	if (group->default_domain && group->default_domain->type == IOMMU_DOMAIN_IDENTITY)
		goto out;
	ret = -EBUSY;
	if (iommu_group_device_count(group) != 1)
		goto out;

	{
		ret = -ENOMEM;
		struct iommu_domain *dm_domain = __iommu_domain_alloc(dev->bus, IOMMU_DOMAIN_IDENTITY);
		if (!dm_domain)
			goto out;
		ret = __iommu_attach_group(dm_domain, group);
		if (ret) {
			iommu_domain_free(dm_domain);
			goto out;
		}
		if (group->default_domain)
			iommu_domain_free(group->default_domain);
		group->default_domain = dm_domain;
		pr_info("Using direct mapping for device %s\n", dev_name(dev));
		ret = 0;
	}
out:
	mutex_unlock(&group->mutex);
	iommu_group_put(group);
	return ret;
}

void iommu_set_fault_handler(struct iommu_domain *domain, iommu_fault_handler_t handler,
			     void *token)
{
	BUG_ON(!domain);
	domain->handler = handler;
	domain->handler_token = token;
}
EXPORT_SYMBOL_GPL(iommu_set_fault_handler);

int iommu_domain_get_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data)
{
	switch (attr) {
	case DOMAIN_ATTR_GEOMETRY:
		*static_cast<struct iommu_domain_geometry *>(data) = domain->geometry;
		return 0;
	case DOMAIN_ATTR_PAGING:
		*static_cast<bool *>(data) = domain->pgsize_bitmap != 0;
		return 0;
	case DOMAIN_ATTR_WINDOWS:
		if (!domain->ops->domain_get_windows)
			return -ENODEV;
		*static_cast<u32 *>(data) = domain->ops->domain_get_windows(domain);
		return 0;
	default:
		if (!domain->ops->domain_get_attr)
			return -EINVAL;
		return domain->ops->domain_get_attr(domain, attr, data);
	}
}
EXPORT_SYMBOL_GPL(iommu_domain_get_attr);

int iommu_domain_set_attr(struct iommu_domain *domain, enum iommu_attr attr, void *data)
{
	if (attr == DOMAIN_ATTR_WINDOWS) {
		if (!domain->ops->domain_set_windows)
			return -ENODEV;
		return domain->ops->domain_set_windows(domain, *static_cast<u32 *>(data));
	}
	if (!domain->ops->domain_set_attr)
		return -EINVAL;
	return domain->ops->domain_set_attr(domain, attr, data);
}
EXPORT_SYMBOL_GPL(iommu_domain_set_attr);

int iommu_domain_window_enable(struct iommu_domain *domain, u32 wnd_nr, phys_addr_t paddr,
			       u64 size, int prot)
{
	if (!domain->ops->domain_window_enable)
		return -ENODEV;
	return domain->ops->domain_window_enable(domain, wnd_nr, paddr, size, prot);
}
EXPORT_SYMBOL_GPL(iommu_domain_window_enable);

void iommu_domain_window_disable(struct iommu_domain *domain, u32 wnd_nr)
{
	if (domain->ops->domain_window_disable)
		domain->ops->domain_window_disable(domain, wnd_nr);
}
EXPORT_SYMBOL_GPL(iommu_domain_window_disable);

void iommu_get_dm_regions(struct device *dev, struct list_head *list)
{
	const struct iommu_ops *ops = dev->bus ? dev->bus->iommu_ops : nullptr;
	if (ops && ops->get_dm_regions)
		ops->get_dm_regions(dev, list);
}

void iommu_put_dm_regions(struct device *dev, struct list_head *list)
{
	const struct iommu_ops *ops = dev->bus ? dev->bus->iommu_ops : nullptr;
	if (ops && ops->put_dm_regions)
		ops->put_dm_regions(dev, list);
}

/* Groups. */

struct iommu_group *iommu_group_alloc(void)
{
	auto *group = static_cast<struct iommu_group *>(kzalloc(sizeof(struct iommu_group), GFP_KERNEL));
	if (!group)
		return static_cast<struct iommu_group *>(ERR_PTR(-ENOMEM));

	group->kobj.kset = iommu_group_kset;
	mutex_init(&group->mutex);
	INIT_LIST_HEAD(&group->devices);
	BLOCKING_INIT_NOTIFIER_HEAD(&group->notifier);

	int ret = ida_simple_get(&iommu_group_ida, 0, 0, GFP_KERNEL);
	if (ret < 0) {
		kfree(group);
		return static_cast<struct iommu_group *>(ERR_PTR(ret));
	}
	group->id = ret;

	ret = kobject_init_and_add(&group->kobj, &iommu_group_ktype, nullptr, "%d", group->id);
	if (ret) {
		ida_simple_remove(&iommu_group_ida, group->id);
		kfree(group);
		return static_cast<struct iommu_group *>(ERR_PTR(ret));
	}

	group->devices_kobj = kobject_create_and_add("devices", &group->kobj);
	if (!group->devices_kobj) {
		kobject_put(&group->kobj); /* runs the release */
		return static_cast<struct iommu_group *>(ERR_PTR(-ENOMEM));
	}

	/* From here on the "devices" child alone keeps the group alive. */
	kobject_put(&group->kobj);

	pr_debug("Allocated group %d\n", group->id);
	return group;
}
EXPORT_SYMBOL_GPL(iommu_group_alloc);

struct iommu_group *iommu_group_get_by_id(int id)
{
	if (!iommu_group_kset)
		return nullptr;

	char name[16];
	snprintf(name, sizeof(name), "%d", id);
	struct kobject *group_kobj = kset_find_obj(iommu_group_kset, name);
	if (!group_kobj)
		return nullptr;

	struct iommu_group *group = to_iommu_group(group_kobj);
	BUG_ON(group->id != id);
	kobject_get(group->devices_kobj);
	kobject_put(&group->kobj);
	return group;
}
EXPORT_SYMBOL_GPL(iommu_group_get_by_id);

struct iommu_group *iommu_group_get(struct device *dev)
{
	struct iommu_group *group = dev->iommu_group;
	if (group)
		kobject_get(group->devices_kobj);
	return group;
}
EXPORT_SYMBOL_GPL(iommu_group_get);

void iommu_group_put(struct iommu_group *group)
{
	if (group)
		kobject_put(group->devices_kobj);
}
EXPORT_SYMBOL_GPL(iommu_group_put);

struct iommu_group *iommu_group_get_for_dev(struct device *dev)
{
	struct iommu_group *group = iommu_group_get(dev);
	if (group)
		return group;

	const struct iommu_ops *ops = dev->bus ? dev->bus->iommu_ops : nullptr;
	if (!ops || !ops->device_group)
		return static_cast<struct iommu_group *>(ERR_PTR(-EINVAL));

	group = ops->device_group(dev);
	if (IS_ERR(group))
		return group;
	if (!group) /* the grouping rules could not allocate one */
		return static_cast<struct iommu_group *>(ERR_PTR(-ENOMEM));

	/*
	 * Under the group's mutex: two members joining at once would each make
	 * a default domain, and one would be lost with the group pointing at it.
	 */
	mutex_lock(&group->mutex);
	if (!group->default_domain) {
		group->default_domain = __iommu_domain_alloc(dev->bus, IOMMU_DOMAIN_DMA);
		if (!group->domain)
			group->domain = group->default_domain;
	}
	mutex_unlock(&group->mutex);

	const int ret = iommu_group_add_device(group, dev);
	if (ret) {
		iommu_group_put(group);
		return static_cast<struct iommu_group *>(ERR_PTR(ret));
	}
	return group;
}

struct iommu_group *generic_device_group(struct device *)
{
	struct iommu_group *group = iommu_group_alloc();
	return IS_ERR(group) ? nullptr : group;
}

/*
 * PCI grouping: devices share a group when the IOMMU cannot tell their
 * requests apart (aliases, bridges) or when they can reach each other
 * without passing it (no ACS isolation on the path).
 */
#define REQ_ACS_FLAGS (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF)

struct group_for_pci_data {
	struct pci_dev *pdev;
	struct iommu_group *group;
};

static int get_pci_alias_or_group(struct pci_dev *pdev, u16, void *opaque)
{
	auto *data = static_cast<struct group_for_pci_data *>(opaque);
	data->pdev = pdev;
	data->group = iommu_group_get(&pdev->dev);
	return data->group != nullptr;
}

static struct iommu_group *get_pci_alias_group(struct pci_dev *pdev, unsigned long *devfns);

/* Functions of one slot without ACS may reach each other inside the device. */
static struct iommu_group *get_pci_function_alias_group(struct pci_dev *pdev, unsigned long *devfns)
{
	if (!pdev->multifunction || pci_acs_enabled(pdev, REQ_ACS_FLAGS))
		return nullptr;

	struct pci_dev *tmp = nullptr;
	while ((tmp = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, tmp))) {
		if (tmp == pdev || tmp->bus != pdev->bus || PCI_SLOT(tmp->devfn) != PCI_SLOT(pdev->devfn) ||
		    pci_acs_enabled(tmp, REQ_ACS_FLAGS))
			continue;
		struct iommu_group *group = get_pci_alias_group(tmp, devfns);
		if (group) {
			pci_dev_put(tmp);
			return group;
		}
	}
	return nullptr;
}

static struct iommu_group *get_pci_alias_group(struct pci_dev *pdev, unsigned long *devfns)
{
	/* Every step stays on one bus, so the devfn names the device. */
	if (test_and_set_bit(pdev->devfn & 0xff, devfns))
		return nullptr;

	struct iommu_group *group = iommu_group_get(&pdev->dev);
	if (group)
		return group;

	struct pci_dev *tmp = nullptr;
	while ((tmp = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, tmp))) {
		if (tmp == pdev || tmp->bus != pdev->bus)
			continue;
		if (!pci_devs_are_dma_aliases(pdev, tmp))
			continue;
		group = get_pci_alias_group(tmp, devfns);
		if (group) {
			pci_dev_put(tmp);
			return group;
		}
		group = get_pci_function_alias_group(tmp, devfns);
		if (group) {
			pci_dev_put(tmp);
			return group;
		}
	}
	return nullptr;
}

struct iommu_group *pci_device_group(struct device *dev)
{
	if (WARN_ON(!dev_is_pci(dev)))
		return static_cast<struct iommu_group *>(ERR_PTR(-EINVAL));

	struct pci_dev *pdev = to_pci_dev(dev);
	struct group_for_pci_data data = { nullptr, nullptr };
	if (pci_for_each_dma_alias(pdev, get_pci_alias_or_group, &data))
		return data.group;
	pdev = data.pdev;

	/* Up to the first bridge with ACS isolation on its whole way to the root. */
	for (struct pci_bus *bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
		if (!bus->self)
			continue;
		if (pci_acs_path_enabled(bus->self, nullptr, REQ_ACS_FLAGS))
			break;
		pdev = bus->self;
		struct iommu_group *group = iommu_group_get(&pdev->dev);
		if (group)
			return group;
	}

	unsigned long devfns[256 / BITS_PER_LONG] = {};
	struct iommu_group *group = get_pci_alias_group(pdev, devfns);
	if (group)
		return group;
	group = get_pci_function_alias_group(pdev, devfns);
	if (group)
		return group;

	group = iommu_group_alloc();
	return IS_ERR(group) ? nullptr : group;
}

int iommu_group_add_device(struct iommu_group *group, struct device *dev)
{
	auto *device = static_cast<struct iommu_device *>(kzalloc(sizeof(struct iommu_device), GFP_KERNEL));
	if (!device)
		return -ENOMEM;
	device->dev = dev;

	int ret = sysfs_create_link(&dev->kobj, &group->kobj, "iommu_group");
	if (ret)
		goto err_free_device;

	device->name = kasprintf(GFP_KERNEL, "%s", kobject_name(&dev->kobj));
rename:
	if (!device->name) {
		ret = -ENOMEM;
		goto err_remove_link;
	}
	ret = sysfs_create_link_nowarn(group->devices_kobj, &dev->kobj, device->name);
	if (ret) {
		if (ret == -EEXIST) {
			/* Same name in the group already: try name.0, name.1, ... */
			int i = 0;
			const char *base = kobject_name(&dev->kobj);
			do {
				kfree(device->name);
				device->name = kasprintf(GFP_KERNEL, "%s.%d", base, i++);
				if (!device->name)
					goto rename;
				ret = sysfs_create_link_nowarn(group->devices_kobj, &dev->kobj,
							       device->name);
			} while (ret == -EEXIST);
		}
		if (ret)
			goto err_free_name;
	}

	kobject_get(group->devices_kobj);
	dev->iommu_group = group;

	iommu_group_create_direct_mappings(group, dev);

	mutex_lock(&group->mutex);
	list_add_tail(&device->list, &group->devices);
	if (group->domain)
		ret = __iommu_attach_device(group->domain, dev);
	mutex_unlock(&group->mutex);
	if (ret)
		goto err_put_group;

	blocking_notifier_call_chain(&group->notifier, IOMMU_GROUP_NOTIFY_ADD_DEVICE, dev);
	trace_add_device_to_group(group->id, dev);
	pr_info("Adding device %s to group %d\n", dev_name(dev), group->id);
	return 0;

err_put_group:
	mutex_lock(&group->mutex);
	list_del(&device->list);
	mutex_unlock(&group->mutex);
	dev->iommu_group = nullptr;
	kobject_put(group->devices_kobj);
	sysfs_remove_link(group->devices_kobj, device->name);
err_free_name:
	kfree(device->name);
err_remove_link:
	sysfs_remove_link(&dev->kobj, "iommu_group");
err_free_device:
	kfree(device);
	pr_err("Failed to add device %s to group %d: %d\n", dev_name(dev), group->id, ret);
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_group_add_device);

void iommu_group_remove_device(struct device *dev)
{
	struct iommu_group *group = dev->iommu_group;

	pr_info("Removing device %s from group %d\n", dev_name(dev), group->id);
	blocking_notifier_call_chain(&group->notifier, IOMMU_GROUP_NOTIFY_DEL_DEVICE, dev);

	struct iommu_device *tmp_device, *device = nullptr;
	mutex_lock(&group->mutex);
	list_for_each_entry (tmp_device, &group->devices, list) {
		if (tmp_device->dev == dev) {
			device = tmp_device;
			list_del(&device->list);
			break;
		}
	}
	mutex_unlock(&group->mutex);
	if (!device)
		return;

	sysfs_remove_link(group->devices_kobj, device->name);
	sysfs_remove_link(&dev->kobj, "iommu_group");
	trace_remove_device_from_group(group->id, dev);

	kfree(device->name);
	kfree(device);
	dev->iommu_group = nullptr;
	kobject_put(group->devices_kobj);
}
EXPORT_SYMBOL_GPL(iommu_group_remove_device);

int iommu_group_for_each_dev(struct iommu_group *group, void *data,
			     int (*fn)(struct device *, void *))
{
	int ret = 0;
	struct iommu_device *device;

	mutex_lock(&group->mutex);
	list_for_each_entry (device, &group->devices, list) {
		ret = fn(device->dev, data);
		if (ret)
			break;
	}
	mutex_unlock(&group->mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_group_for_each_dev);

int iommu_group_id(struct iommu_group *group)
{
	return group->id;
}
EXPORT_SYMBOL_GPL(iommu_group_id);

int iommu_group_set_name(struct iommu_group *group, const char *name)
{
	if (group->name) {
		sysfs_remove_file(&group->kobj, &iommu_group_attr_name.attr);
		kfree(group->name);
		group->name = nullptr;
		if (!name)
			return 0;
	}

	group->name = kstrdup(name, GFP_KERNEL);
	if (!group->name)
		return -ENOMEM;

	const int ret = sysfs_create_file(&group->kobj, &iommu_group_attr_name.attr);
	if (ret) {
		kfree(group->name);
		group->name = nullptr;
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(iommu_group_set_name);

void *iommu_group_get_iommudata(struct iommu_group *group)
{
	return group->iommu_data;
}
EXPORT_SYMBOL_GPL(iommu_group_get_iommudata);

void iommu_group_set_iommudata(struct iommu_group *group, void *iommu_data,
			       void (*release)(void *iommu_data))
{
	group->iommu_data = iommu_data;
	group->iommu_data_release = release;
}
EXPORT_SYMBOL_GPL(iommu_group_set_iommudata);

int iommu_group_register_notifier(struct iommu_group *group, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&group->notifier, nb);
}
EXPORT_SYMBOL_GPL(iommu_group_register_notifier);

int iommu_group_unregister_notifier(struct iommu_group *group, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&group->notifier, nb);
}
EXPORT_SYMBOL_GPL(iommu_group_unregister_notifier);

/* Firmware description of a device's IOMMU master ids. */

int iommu_fwspec_init(struct device *dev, struct fwnode_handle *iommu_fwnode,
		      const struct iommu_ops *ops)
{
	struct iommu_fwspec *fwspec = dev->iommu_fwspec;
	if (fwspec)
		return ops == fwspec->ops ? 0 : -EINVAL;

	fwspec = static_cast<struct iommu_fwspec *>(kzalloc(sizeof(*fwspec), GFP_KERNEL));
	if (!fwspec)
		return -ENOMEM;
	fwspec->ops = ops;
	fwspec->iommu_fwnode = iommu_fwnode;
	dev->iommu_fwspec = fwspec;
	return 0;
}
EXPORT_SYMBOL_GPL(iommu_fwspec_init);

void iommu_fwspec_free(struct device *dev)
{
	kfree(dev->iommu_fwspec);
	dev->iommu_fwspec = nullptr;
}
EXPORT_SYMBOL_GPL(iommu_fwspec_free);

int iommu_fwspec_add_ids(struct device *dev, u32 *ids, int num_ids)
{
	struct iommu_fwspec *fwspec = dev->iommu_fwspec;
	if (!fwspec)
		return -EINVAL;

	const size_t total = fwspec->num_ids + num_ids;
	if (total > 1) {
		const size_t size = offsetof(struct iommu_fwspec, ids) + total * sizeof(u32);
		fwspec = static_cast<struct iommu_fwspec *>(krealloc(fwspec, size, GFP_KERNEL));
		if (!fwspec)
			return -ENOMEM;
		dev->iommu_fwspec = fwspec;
	}
	for (int i = 0; i < num_ids; i++)
		fwspec->ids[fwspec->num_ids + i] = ids[i];
	fwspec->num_ids += num_ids;
	return 0;
}
EXPORT_SYMBOL_GPL(iommu_fwspec_add_ids);

/* Mapping ranges: cut into the largest pages the domain supports. */

static size_t iommu_pgsize(unsigned long pgsize_bitmap, unsigned long addr_merge, size_t size)
{
	/* The largest power of two that fits the size... */
	unsigned int pgsize_idx = __fls(size);

	/* ...and that the addresses are aligned to. */
	if (likely(addr_merge)) {
		const unsigned int align_pgsize_idx = __ffs(addr_merge);
		pgsize_idx = min(pgsize_idx, align_pgsize_idx);
	}

	unsigned long pgsize = (pgsize_idx >= BITS_PER_LONG - 1) ? ~0UL : (1UL << (pgsize_idx + 1)) - 1;
	pgsize &= pgsize_bitmap;
	BUG_ON(!pgsize);
	return 1UL << __fls(pgsize);
}

int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size,
	      int prot)
{
	const unsigned long orig_iova = iova;
	const phys_addr_t orig_paddr = paddr;
	const size_t orig_size = size;
	int ret = 0;

	if (unlikely(domain->ops->map == nullptr || domain->pgsize_bitmap == 0UL))
		return -ENODEV;
	if (unlikely(!(domain->type & __IOMMU_DOMAIN_PAGING)))
		return -EINVAL;

	const unsigned int min_pagesz = 1U << __ffs(domain->pgsize_bitmap);
	if (!IS_ALIGNED(iova | paddr | size, min_pagesz)) {
		pr_err("unaligned: iova 0x%lx pa %pa size 0x%zx min_pagesz 0x%x\n", iova, &paddr, size,
		       min_pagesz);
		return -EINVAL;
	}

	pr_debug("map: iova 0x%lx pa %pa size 0x%zx\n", iova, &paddr, size);

	while (size) {
		const size_t pgsize = iommu_pgsize(domain->pgsize_bitmap, iova | paddr, size);

		pr_debug("mapping: iova 0x%lx pa %pa pgsize 0x%zx\n", iova, &paddr, pgsize);
		ret = domain->ops->map(domain, iova, paddr, pgsize, prot);
		if (ret)
			break;
		iova += pgsize;
		paddr += pgsize;
		size -= pgsize;
	}

	if (ret)
		iommu_unmap(domain, orig_iova, orig_size - size);
	else
		trace_map(orig_iova, orig_paddr, orig_size);
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_map);

size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
	const unsigned long orig_iova = iova;

	if (unlikely(domain->ops->unmap == nullptr || domain->pgsize_bitmap == 0UL))
		return static_cast<size_t>(-ENODEV);
	if (unlikely(!(domain->type & __IOMMU_DOMAIN_PAGING)))
		return static_cast<size_t>(-EINVAL);

	const unsigned int min_pagesz = 1U << __ffs(domain->pgsize_bitmap);
	if (!IS_ALIGNED(iova | size, min_pagesz)) {
		pr_err("unaligned: iova 0x%lx size 0x%zx min_pagesz 0x%x\n", iova, size, min_pagesz);
		return static_cast<size_t>(-EINVAL);
	}

	pr_debug("unmap this: iova 0x%lx size 0x%zx\n", iova, size);

	size_t unmapped = 0;
	while (unmapped < size) {
		const size_t pgsize = iommu_pgsize(domain->pgsize_bitmap, iova, size - unmapped);
		const size_t unmapped_page = domain->ops->unmap(domain, iova, pgsize);
		if (!unmapped_page)
			break;
		pr_debug("unmapped: iova 0x%lx size 0x%zx\n", iova, unmapped_page);
		iova += unmapped_page;
		unmapped += unmapped_page;
	}

	trace_unmap(orig_iova, size, unmapped);
	return unmapped;
}
EXPORT_SYMBOL_GPL(iommu_unmap);

size_t default_iommu_map_sg(struct iommu_domain *domain, unsigned long iova,
			    struct scatterlist *sg, unsigned int nents, int prot)
{
	if (unlikely(domain->pgsize_bitmap == 0UL))
		return 0;

	const unsigned int min_pagesz = 1U << __ffs(domain->pgsize_bitmap);
	size_t mapped = 0;
	struct scatterlist *s;
	unsigned int i;
	for_each_sg (sg, s, nents, i) {
		const phys_addr_t phys = page_to_phys(sg_page(s)) + s->offset;

		/* A partial first page could not be mapped without exposing its neighbour. */
		if (!IS_ALIGNED(s->offset, min_pagesz))
			goto out_err;
		if (iommu_map(domain, iova + mapped, phys, s->length, prot))
			goto out_err;
		mapped += s->length;
	}
	return mapped;

out_err:
	iommu_unmap(domain, iova, mapped);
	return 0;
}
EXPORT_SYMBOL_GPL(default_iommu_map_sg);

phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	if (unlikely(domain->ops->iova_to_phys == nullptr))
		return 0;
	return domain->ops->iova_to_phys(domain, iova);
}
EXPORT_SYMBOL_GPL(iommu_iova_to_phys);

static int __init iommu_init(void)
{
	iommu_group_kset = kset_create_and_add("iommu_groups", nullptr, kernel_kobj);
	BUG_ON(!iommu_group_kset);
	return 0;
}
core_initcall(iommu_init);

} // extern "C"
