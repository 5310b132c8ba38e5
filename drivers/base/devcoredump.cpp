/*
 * Device core dumps: each dump is a device of the class "devcoredump" with a
 * binary file "data"; it goes when user space writes to that file, after
 * five minutes, or when dumps are switched off. One dump per failing device.
 */
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/devcoredump.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

struct devcd_entry {
	struct device devcd_dev;
	void *data;
	size_t datalen;
	struct module *owner;
	ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen);
	void (*free)(void *data);
	struct delayed_work del_wk;
	struct device *failing_dev;
	/*
	 * Guards the two flags. The deletion work is queued once and runs
	 * once: a discard (a write to "data", or disabling) before the dump's
	 * creation has armed the time-out only notes itself for the arming,
	 * and nothing queues the work again once it has started, since the
	 * entry is freed at its end.
	 */
	struct mutex mutex;
	bool armed;
	bool delete_work;
};

namespace {

/* Five minutes. */
constexpr unsigned long DEVCD_TIMEOUT = 75000;

constinit bool devcd_disabled;
constinit int devcd_count;

struct devcd_entry *dev_to_devcd(struct device *dev)
{
	return container_of(dev, struct devcd_entry, devcd_dev);
}

void devcd_dev_release(struct device *dev)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);

	devcd->free(devcd->data);
	module_put(devcd->owner);
	/* The failing device may be gone from sysfs before its dump. */
	if (devcd->failing_dev->kobj.sd)
		sysfs_delete_link(&devcd->failing_dev->kobj, &dev->kobj, "devcoredump");
	put_device(devcd->failing_dev);
	kfree(devcd);
}

void devcd_del(struct work_struct *wk)
{
	struct devcd_entry *devcd = container_of(to_delayed_work(wk), struct devcd_entry, del_wk);

	/*
	 * A discard that came after this run began but before the flag was
	 * set queued the work again; take that back, no one can queue it now.
	 */
	mutex_lock(&devcd->mutex);
	devcd->delete_work = true;
	cancel_delayed_work(&devcd->del_wk);
	mutex_unlock(&devcd->mutex);
	device_del(&devcd->devcd_dev);
	put_device(&devcd->devcd_dev);
}

ssize_t devcd_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer,
			loff_t offset, size_t count)
{
	struct devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));

	return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

/* Has the deletion work run now, or at its arming when the dump is not armed yet. */
void devcd_discard(struct devcd_entry *devcd)
{
	MutexGuard guard(devcd->mutex);

	if (devcd->delete_work)
		return;
	devcd->delete_work = true;
	if (devcd->armed)
		mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &devcd->del_wk, 0);
}

ssize_t devcd_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *,
			 loff_t, size_t count)
{
	devcd_discard(dev_to_devcd(kobj_to_dev(kobj)));
	return (ssize_t)count;
}

constinit struct bin_attribute devcd_attr_data = {
	.attr = { "data", 0600 },
	.size = 0,
	.private_ = nullptr,
	.read = devcd_data_read,
	.write = devcd_data_write,
	.mmap = nullptr,
};

constinit struct bin_attribute *devcd_dev_bin_attrs[] = { &devcd_attr_data, nullptr };

constinit const struct attribute_group devcd_dev_group = [] {
	struct attribute_group g = {};

	g.bin_attrs = devcd_dev_bin_attrs;
	return g;
}();

constinit const struct attribute_group *devcd_dev_groups[] = { &devcd_dev_group, nullptr };

int devcd_free(struct device *dev, void *)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);

	/* The class walk's reference keeps the entry while the work runs. */
	devcd_discard(devcd);
	flush_delayed_work(&devcd->del_wk);
	return 0;
}

ssize_t disabled_show(struct class_ *, struct class_attribute *, char *buf);
ssize_t disabled_store(struct class_ *, struct class_attribute *, const char *buf, size_t count);

constinit struct class_attribute devcd_class_attrs[] = {
	{ { "disabled", 0644 }, disabled_show, disabled_store },
	{},
};

struct class_ devcd_class = [] {
	struct class_ c = {};

	c.name = "devcoredump";
	c.dev_release = devcd_dev_release;
	c.dev_groups = devcd_dev_groups;
	c.class_attrs = devcd_class_attrs;
	return c;
}();

ssize_t disabled_show(struct class_ *, struct class_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", devcd_disabled);
}

ssize_t disabled_store(struct class_ *, struct class_attribute *, const char *buf, size_t count)
{
	long tmp = (long)simple_strtol(buf, nullptr, 10);

	/* Once off, dumps stay off: there is no way back. */
	if (tmp != 1)
		return -EINVAL;
	devcd_disabled = true;
	class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free);
	return (ssize_t)count;
}

ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	if (offset < 0 || (size_t)offset > datalen)
		return -EINVAL;
	if (offset + count > datalen)
		count = datalen - (size_t)offset;
	if (count)
		memcpy(buffer, static_cast<char *>(data) + offset, count);
	return (ssize_t)count;
}

void devcd_freev(void *data)
{
	vfree(data);
}

/* Every entry of a chained table of single pages. */
unsigned int sg_table_entries(struct scatterlist *table)
{
	unsigned int n = 0;

	for (struct scatterlist *sg = table; sg; sg = sg_next(sg))
		n++;
	return n;
}

ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t buf_len, void *data,
				size_t data_len)
{
	auto *table = static_cast<struct scatterlist *>(data);

	if (offset < 0 || (size_t)offset > data_len)
		return -EINVAL;
	if (offset + buf_len > data_len)
		buf_len = data_len - (size_t)offset;
	return (ssize_t)sg_pcopy_to_buffer(table, sg_table_entries(table), buffer, buf_len,
					   offset);
}

void devcd_free_sgtable(void *data)
{
	auto *table = static_cast<struct scatterlist *>(data);
	struct scatterlist *iter, *delete_iter;

	/* The pages first. */
	for (iter = table; iter; iter = sg_next(iter))
		if (sg_page(iter))
			__free_page(sg_page(iter));

	/* Then the table chunks, each once the walk has left it for the next. */
	iter = table;
	delete_iter = table;
	while (!sg_is_last(iter)) {
		iter++;
		if (sg_is_chain(iter)) {
			iter = sg_chain_ptr(iter);
			kfree(delete_iter);
			delete_iter = iter;
		}
	}
	kfree(delete_iter);
}

int devcd_match_failing(struct device *dev, const void *failing)
{
	return dev_to_devcd(dev)->failing_dev == failing;
}

} // namespace

extern "C" {

void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
				   size_t datalen),
		   void (*free)(void *data))
{
	struct devcd_entry *devcd;
	struct device *existing;

	if (devcd_disabled)
		goto free;
	existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing);
	if (existing) {
		put_device(existing);
		goto free;
	}
	if (!try_module_get(owner))
		goto free;
	devcd = static_cast<struct devcd_entry *>(kzalloc(sizeof(*devcd), gfp));
	if (!devcd)
		goto put_module;

	devcd->owner = owner;
	devcd->data = data;
	devcd->datalen = datalen;
	devcd->read = read;
	devcd->free = free;
	devcd->failing_dev = get_device(dev);

	device_initialize(&devcd->devcd_dev);
	dev_set_name(&devcd->devcd_dev, "devcd%d",
		     AtomicRef(devcd_count).add_fetch(1, MemoryOrder::Relaxed));
	devcd->devcd_dev.class_ = &devcd_class;
	/* Until it is added, the deletion work must exist for the release path's sake. */
	INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);
	mutex_init(&devcd->mutex);
	if (device_add(&devcd->devcd_dev))
		goto put_device;

	if (sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device"))
		dev_warn(dev, "devcoredump create_link failed\n");
	if (sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump"))
		dev_warn(dev, "devcoredump create_link failed\n");

	/* From here a discard has the work run at once; one that came already does so now. */
	mutex_lock(&devcd->mutex);
	devcd->armed = true;
	queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &devcd->del_wk,
			      devcd->delete_work ? 0 : DEVCD_TIMEOUT);
	mutex_unlock(&devcd->mutex);
	return;
put_device:
	/* The release routine frees the data and drops the references. */
	put_device(&devcd->devcd_dev);
	return;
put_module:
	module_put(owner);
free:
	free(data);
}
EXPORT_SYMBOL_GPL(dev_coredumpm);

void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}
EXPORT_SYMBOL_GPL(dev_coredumpv);

void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable,
		      devcd_free_sgtable);
}
EXPORT_SYMBOL_GPL(dev_coredumpsg);

} // extern "C"

static int __init devcoredump_init(void)
{
	return __class_register(&devcd_class, nullptr);
}
device_initcall(devcoredump_init);
