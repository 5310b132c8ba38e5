/*
 * The "container" subsystem: /sys/devices/system/container, home of the
 * firmware's containers of processors and memory. Taking a container
 * offline asks its owner; bringing it online always succeeds.
 */
#include <varno/container.h>
#include <varno/device.h>
#include <varno/init.h>
#include <varno/printk.h>

namespace {

int trivial_online(struct device *) { return 0; }

int container_offline(struct device *dev)
{
	struct container_dev *cdev = to_container_dev(dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

constinit struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = nullptr,
	.uevent = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = trivial_online,
	.offline = container_offline,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
	.lock_key = nullptr,
};

void __init container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}
