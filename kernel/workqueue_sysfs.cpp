/*
 * Work queues in sysfs: queues made with WQ_SYSFS are devices of the
 * virtual subsystem "workqueue", /sys/devices/virtual/workqueue/<name>/
 * (their concurrency limit and, for unbound queues, their attributes); the
 * subsystem's root device carries the global mask of CPUs unbound work may
 * use in /sys/devices/virtual/workqueue/cpumask.
 */
#include "workqueue_internal.h"
#include <varno/device.h>
#include <varno/lockdep.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched/prio.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

// Shows a work queue's settings as sysfs files and turns writes to them into changes of the live
// queue. Each registered queue gets a heap-allocated pair of device and queue pointer, and the
// show and store functions go from the device back to the queue through it. Stores of unbound
// attributes edit a private copy under the hotplug lock and wq_pool_mutex, then apply the whole
// copy, so a rejected value never reaches the queue. The global CPU mask has its own path, which
// rebuilds the links of the unbound, unordered queues together or restores the old mask. The
// subsystem must be registered before its root device can carry that mask's file.
struct wq_device {
	struct workqueue_struct *wq;
	struct device dev;
};

namespace {

struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_device, dev)->wq;
}

ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Reads 1 for a per-CPU queue and 0 for an unbound one, the reverse of the flag tested.
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int val;

	// Zero, negative numbers and text without a leading number give -EINVAL before the queue is
	// touched.
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(dev_to_wq(dev), val);
	return count;
}

// Lists node:pool pairs on one line: if node 0 uses pool 8 and node 1 pool 10, the file reads "0:8
// 1:10". The delimiter starts empty so that no space leads the line.
ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	const char *delim = "";
	int node, written = 0;

	// CPUs may not come or go during the walk, and the RCU section keeps the links found by node,
	// and their pools, from being freed while they are read.
	get_online_cpus();
	rcu_read_lock_sched();
	for_each_node(node) {
		// scnprintf returns what it really stored, so the offset stays inside the page even if the
		// text is cut short.
		written += scnprintf(buf + written, PAGE_SIZE - written, "%s%d:%d", delim, node,
				     unbound_pwq_by_node(wq, node)->pool->id);
		delim = " ";
	}
	written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
	rcu_read_unlock_sched();
	put_online_cpus();
	return written;
}

ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	// apply_wqattrs_commit rewrites unbound_attrs under this mutex, so a reader sees the
	// attributes from before or after a change, not a mixture.
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(wq->unbound_attrs->cpumask));
}

ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	MutexGuard guard(wq->mutex);
	// The file has the opposite sense of the field: 1 means that per-node pools are allowed.
	return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

/* A copy of the queue's configured attributes (wq_pool_mutex held). */
struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
	// Starting from the present attributes lets a write to one file keep the values behind the
	// others. The caller owns the copy and frees it.
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);

	lockdep_assert_held(&wq_pool_mutex);

	if (!attrs)
		return nullptr;
	copy_workqueue_attrs(attrs, wq->unbound_attrs);
	return attrs;
}

/*
 * The stores of the unbound attributes: parse into a copy of the queue's
 * attributes and apply it, under CPU hotplug exclusion and wq_pool_mutex.
 * parse returns 0 or the error to give back.
 */
template <typename Parse>
ssize_t store_attrs(struct device *dev, size_t count, Parse parse)
{
	struct workqueue_struct *wq = dev_to_wq(dev);
	// Stays the result if no copy could be allocated, as parse is then not run.
	int ret = -ENOMEM;

	// The hotplug lock is taken before wq_pool_mutex, the same order as in apply_workqueue_attrs
	// and workqueue_set_unbound_cpumask; mixing the orders could deadlock.
	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
	struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
	if (attrs) {
		ret = parse(attrs);
		if (!ret)
			ret = apply_workqueue_attrs_locked(wq, attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();
	// Applying copies what it needs, so the copy is freed on success and on failure alike; it may
	// be null here.
	free_workqueue_attrs(attrs);
	return ret ? ret : count;
}

ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_attrs(dev, count, [buf](struct workqueue_attrs *attrs) {
		// sscanf writes straight into the copy, so an out-of-range number such as 50 lands there
		// and is dropped with it.
		if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= MIN_NICE &&
		    attrs->nice <= MAX_NICE)
			return 0;
		return -EINVAL;
	});
}

ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_attrs(dev, count,
			   [buf](struct workqueue_attrs *attrs) { return cpumask_parse(buf, attrs->cpumask); });
}

ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return store_attrs(dev, count, [buf](struct workqueue_attrs *attrs) {
		int v;
		if (sscanf(buf, "%d", &v) != 1)
			return -EINVAL;
		// Any nonzero number allows per-node pools: writing 5 clears no_numa, and the file then
		// reads 1.
		attrs->no_numa = !v;
		return 0;
	});
}

ssize_t wq_unbound_cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	MutexGuard guard(wq_pool_mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(wq_unbound_cpumask));
}

ssize_t wq_unbound_cpumask_store(struct device *, struct device_attribute *, const char *buf,
				 size_t count)
{
	cpumask_var_t cpumask;

	// The mask is a local with undefined contents until it is cleared.
	cpumask_clear(cpumask);
	int ret = cpumask_parse(buf, cpumask);
	if (!ret)
		ret = workqueue_set_unbound_cpumask(cpumask);
	return ret ? ret : count;
}

// The __ATTR_RO and __ATTR_RW macros build the function names from the file name, so per_cpu needs
// per_cpu_show, and max_active also needs max_active_store.
struct device_attribute dev_attr_per_cpu = __ATTR_RO(per_cpu);
struct device_attribute dev_attr_max_active = __ATTR_RW(max_active);
struct attribute *wq_sysfs_attrs[] = { &dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr };
const struct attribute_group wq_sysfs_group = { .name = nullptr, .is_visible = nullptr,
						.is_bin_visible = nullptr, .attrs = wq_sysfs_attrs,
						.bin_attrs = nullptr };
const struct attribute_group *wq_sysfs_groups[] = { &wq_sysfs_group, nullptr };

// Created one by one by workqueue_sysfs_register, and only for unbound queues, whereas the group
// above comes with each device of the bus.
struct device_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(pool_ids, 0444, wq_pool_ids_show, nullptr),
	__ATTR(nice, 0644, wq_nice_show, wq_nice_store),
	__ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
	__ATTR(numa, 0644, wq_numa_show, wq_numa_store),
};

struct device_attribute wq_sysfs_cpumask_attr =
	__ATTR(cpumask, 0644, wq_unbound_cpumask_show, wq_unbound_cpumask_store);

// The device core calls this when the last reference to the device goes. As the device is
// embedded, this frees the whole wq_device, so nothing else may kfree it once it is registered.
void wq_device_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_device, dev));
}

/* /sys/bus/workqueue; its root device is /sys/devices/virtual/workqueue. */
constinit struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = wq_sysfs_groups,
	.drv_groups = nullptr,
	.match = nullptr,
	.uevent = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
	.lock_key = nullptr,
};

int __init wq_sysfs_init(void)
{
	int err = subsys_virtual_register(&wq_subsys, nullptr);
	if (err)
		return err;
	// dev_root is null until the registration above has made the root device.
	return device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

} // namespace

// Returns 0, -EINVAL for a mask without a possible CPU, or -ENOMEM with the old mask back in
// force.
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask)
{
	LIST_HEAD(ctxs);
	int ret = 0;
	cpumask_var_t saved_cpumask;

	// Narrows the caller's own mask. With four possible CPUs, ff becomes f, while f0 becomes empty
	// and is refused.
	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask))
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&wq_pool_mutex);

	// apply_wqattrs_prepare reads the global mask, so the new one must be in place before the
	// loop, with the old one kept for a failure.
	cpumask_copy(saved_cpumask, wq_unbound_cpumask);
	cpumask_copy(wq_unbound_cpumask, cpumask);

	/* Every unbound, unordered queue gets links for its configured attributes, or none does. */
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
			continue;
		struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
		if (!ctx) {
			ret = -ENOMEM;
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}

	struct apply_wqattrs_ctx *ctx, *n;
	// Runs after success and failure alike. A committed context holds the queue's old links, an
	// uncommitted one the new unused links, and cleanup drops whichever it finds.
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		/* Off the list before it is freed: no freed context stays linked. */
		list_del(&ctx->list);
		apply_wqattrs_cleanup(ctx);
	}
	// Put back before wq_pool_mutex is released, so no other holder of that mutex sees a mask that
	// was not applied.
	if (ret < 0)
		cpumask_copy(wq_unbound_cpumask, saved_cpumask);

	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();
	return ret;
}

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	/* Changing an ordered queue's limit or attributes would break its ordering. */
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return -EINVAL;

	auto *wq_dev = (struct wq_device *)kzalloc(sizeof(struct wq_device), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	wq->wq_dev = wq_dev;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_device_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);

	/* The queue is announced once its files are all there. */
	dev_set_uevent_suppress(&wq_dev->dev, true);

	int ret = device_register(&wq_dev->dev);
	if (ret) {
		// A failed device_register still leaves a reference to drop; put_device does so and frees
		// wq_dev through the release function.
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return ret;
	}

	if (wq->flags & WQ_UNBOUND) {
		for (struct device_attribute &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				// This also ends in the release function, so wq_dev must not be used afterwards
				// and the queue's pointer to it is cleared.
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}

	dev_set_uevent_suppress(&wq_dev->dev, false);
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	auto *wq_dev = (struct wq_device *)wq->wq_dev;

	if (!wq_dev)
		return;
	// A queue that was never registered, or whose registration failed, has a null pointer here and
	// is left alone, so a repeated call does nothing.
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}
