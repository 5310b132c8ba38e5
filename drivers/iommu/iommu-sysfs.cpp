/*
 * The "iommu" device class: one device per IOMMU hardware unit, linked both
 * ways with the devices that unit translates for.
 */
#include <varno/iommu.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/sysfs.h>

namespace {

struct attribute *devices_attr[] = { nullptr };

const struct attribute_group iommu_devices_attr_group = {
	.name = "devices",
	.attrs = devices_attr,
};

const struct attribute_group *iommu_dev_groups[] = { &iommu_devices_attr_group, nullptr };

void iommu_release_device(struct device *dev)
{
	kfree(dev);
}

struct class_ iommu_class = {
	.name = "iommu",
	.dev_groups = iommu_dev_groups,
	.dev_release = iommu_release_device,
};

} // namespace

extern "C" {

static int __init iommu_dev_init(void)
{
	return class_register(&iommu_class);
}
postcore_initcall(iommu_dev_init);

struct device *iommu_device_create(struct device *parent, void *drvdata,
				   const struct attribute_group **groups, const char *fmt, ...)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));

	device_initialize(dev);
	dev->class_ = &iommu_class;
	dev->parent = parent;
	dev->groups = groups;
	dev_set_drvdata(dev, drvdata);

	va_list vargs;
	va_start(vargs, fmt);
	int ret = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	if (!ret)
		ret = device_add(dev);
	if (ret) {
		put_device(dev);
		return static_cast<struct device *>(ERR_PTR(ret));
	}
	return dev;
}
EXPORT_SYMBOL_GPL(iommu_device_create);

void iommu_device_destroy(struct device *dev)
{
	if (!dev || IS_ERR(dev))
		return;
	device_unregister(dev);
}
EXPORT_SYMBOL_GPL(iommu_device_destroy);

int iommu_device_link(struct device *dev, struct device *link)
{
	if (!dev || IS_ERR(dev))
		return -ENODEV;

	int ret = sysfs_add_link_to_group(&dev->kobj, "devices", &link->kobj, dev_name(link));
	if (ret)
		return ret;

	ret = sysfs_create_link_nowarn(&link->kobj, &dev->kobj, "iommu");
	if (ret)
		sysfs_remove_link_from_group(&dev->kobj, "devices", dev_name(link));
	return ret;
}
EXPORT_SYMBOL_GPL(iommu_device_link);

void iommu_device_unlink(struct device *dev, struct device *link)
{
	if (!dev || IS_ERR(dev))
		return;
	sysfs_remove_link(&link->kobj, "iommu");
	sysfs_remove_link_from_group(&dev->kobj, "devices", dev_name(link));
}
EXPORT_SYMBOL_GPL(iommu_device_unlink);

} // extern "C"
