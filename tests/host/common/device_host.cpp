/*
 * Host version of the device core for the users of devices: devices get
 * their lists and locks ready, and their attribute files are recorded by
 * name per device (there is no sysfs on the host).
 */
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include "host_prefix.h"
#include <varno/device.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "device_host.h"

namespace {

std::mutex files_lock;
std::map<const struct device *, std::map<std::string, const struct device_attribute *>> files;
int fail_next_create;

} // namespace

extern "C" void device_initialize(struct device *dev)
{
	INIT_LIST_HEAD(&dev->dma_pools);
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->msi_list);
	spin_lock_init(&dev->devres_lock);
	dev->numa_node = -1;
	std::lock_guard<std::mutex> g(files_lock);
	files.erase(dev);
}

extern "C" int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	std::lock_guard<std::mutex> g(files_lock);
	if (fail_next_create) {
		int err = fail_next_create;
		fail_next_create = 0;
		return err;
	}
	auto &dir = files[dev];
	if (dir.count(attr->attr.name))
		return -EEXIST;
	dir[attr->attr.name] = attr;
	return 0;
}

extern "C" void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	std::lock_guard<std::mutex> g(files_lock);
	auto it = files.find(dev);
	if (it != files.end() && it->second.count(attr->attr.name) &&
	    it->second[attr->attr.name] == attr)
		it->second.erase(attr->attr.name);
}

const struct device_attribute *device_host_find_file(struct device *dev, const char *name)
{
	std::lock_guard<std::mutex> g(files_lock);
	auto it = files.find(dev);
	if (it == files.end())
		return nullptr;
	auto f = it->second.find(name);
	return f == it->second.end() ? nullptr : f->second;
}

void device_host_fail_next_create(int err)
{
	std::lock_guard<std::mutex> g(files_lock);
	fail_next_create = err;
}
