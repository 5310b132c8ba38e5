/*
 * Work queues in sysfs: /sys/devices/virtual/workqueue/<name>/ for queues
 * made with WQ_SYSFS (their concurrency limit and, for unbound queues, their
 * attributes), and the global mask of CPUs unbound work may use in
 * /sys/devices/virtual/workqueue/cpumask.
 *
 * STAND-IN for the device model: a queue's directory is a plain kobject
 * under a kobject path of the same name, not a device on a "workqueue" bus.
 */
#include "workqueue_internal.h"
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

struct wq_device {
	struct workqueue_struct *wq;
	struct kobject kobj;
};

namespace {

struct workqueue_struct *kobj_to_wq(struct kobject *kobj)
{
	return container_of(kobj, struct wq_device, kobj)->wq;
}

ssize_t per_cpu_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(kobj_to_wq(kobj)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", kobj_to_wq(kobj)->saved_max_active);
}

ssize_t max_active_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	int val;

	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(kobj_to_wq(kobj), val);
	return count;
}

ssize_t wq_pool_ids_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct workqueue_struct *wq = kobj_to_wq(kobj);
	const char *delim = "";
	int node, written = 0;

	get_online_cpus();
	rcu_read_lock_sched();
	for_each_node(node) {
		written += scnprintf(buf + written, PAGE_SIZE - written, "%s%d:%d", delim, node,
				     unbound_pwq_by_node(wq, node)->pool->id);
		delim = " ";
	}
	written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
	rcu_read_unlock_sched();
	put_online_cpus();
	return written;
}

ssize_t wq_nice_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct workqueue_struct *wq = kobj_to_wq(kobj);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

ssize_t wq_cpumask_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct workqueue_struct *wq = kobj_to_wq(kobj);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(wq->unbound_attrs->cpumask));
}

ssize_t wq_numa_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct workqueue_struct *wq = kobj_to_wq(kobj);
	MutexGuard guard(wq->mutex);
	return scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

/* A copy of the queue's configured attributes (wq_pool_mutex held). */
struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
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
ssize_t store_attrs(struct kobject *kobj, size_t count, Parse parse)
{
	struct workqueue_struct *wq = kobj_to_wq(kobj);
	int ret = -ENOMEM;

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
	free_workqueue_attrs(attrs);
	return ret ? ret : count;
}

ssize_t wq_nice_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	return store_attrs(kobj, count, [buf](struct workqueue_attrs *attrs) {
		if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= MIN_NICE &&
		    attrs->nice <= MAX_NICE)
			return 0;
		return -EINVAL;
	});
}

ssize_t wq_cpumask_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	return store_attrs(kobj, count,
			   [buf](struct workqueue_attrs *attrs) { return cpumask_parse(buf, attrs->cpumask); });
}

ssize_t wq_numa_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
	return store_attrs(kobj, count, [buf](struct workqueue_attrs *attrs) {
		int v;
		if (sscanf(buf, "%d", &v) != 1)
			return -EINVAL;
		attrs->no_numa = !v;
		return 0;
	});
}

ssize_t wq_unbound_cpumask_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	MutexGuard guard(wq_pool_mutex);
	return scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, cpumask_bits(wq_unbound_cpumask));
}

ssize_t wq_unbound_cpumask_store(struct kobject *, struct kobj_attribute *, const char *buf,
				 size_t count)
{
	cpumask_var_t cpumask;

	cpumask_clear(cpumask);
	int ret = cpumask_parse(buf, cpumask);
	if (!ret)
		ret = workqueue_set_unbound_cpumask(cpumask);
	return ret ? ret : count;
}

struct kobj_attribute per_cpu_attr = __ATTR_RO(per_cpu);
struct kobj_attribute max_active_attr = __ATTR_RW(max_active);
struct attribute *wq_sysfs_attrs[] = { &per_cpu_attr.attr, &max_active_attr.attr, nullptr };

struct kobj_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(pool_ids, 0444, wq_pool_ids_show, nullptr),
	__ATTR(nice, 0644, wq_nice_show, wq_nice_store),
	__ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
	__ATTR(numa, 0644, wq_numa_show, wq_numa_store),
};

struct kobj_attribute wq_sysfs_cpumask_attr =
	__ATTR(cpumask, 0644, wq_unbound_cpumask_show, wq_unbound_cpumask_store);

void wq_device_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct wq_device, kobj));
}

constinit const struct kobj_type wq_device_ktype = {
	.release = wq_device_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = wq_sysfs_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* /sys/devices/virtual/workqueue: the queues' parent directory. */
constinit struct kobject *wq_subsys;

int __init wq_sysfs_init(void)
{
	struct kobject *devices = kobject_create_and_add("devices", nullptr);
	struct kobject *virt = devices ? kobject_create_and_add("virtual", devices) : nullptr;
	wq_subsys = virt ? kobject_create_and_add("workqueue", virt) : nullptr;
	if (!wq_subsys)
		return -ENOMEM;
	return sysfs_create_file(wq_subsys, &wq_sysfs_cpumask_attr.attr);
}
core_initcall(wq_sysfs_init);

} // namespace

int workqueue_set_unbound_cpumask(cpumask_var_t cpumask)
{
	LIST_HEAD(ctxs);
	int ret = 0;
	cpumask_var_t saved_cpumask;

	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask))
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&wq_pool_mutex);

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
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx);
	}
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
	wq_dev->kobj.uevent_suppress = 1;

	int ret = kobject_init_and_add(&wq_dev->kobj, &wq_device_ktype, wq_subsys, "%s", wq->name);
	if (ret) {
		kobject_put(&wq_dev->kobj);
		wq->wq_dev = nullptr;
		return ret;
	}

	if (wq->flags & WQ_UNBOUND) {
		for (struct kobj_attribute &attr : wq_sysfs_unbound_attrs) {
			ret = sysfs_create_file(&wq_dev->kobj, &attr.attr);
			if (ret) {
				kobject_del(&wq_dev->kobj);
				kobject_put(&wq_dev->kobj);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}

	wq_dev->kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	auto *wq_dev = (struct wq_device *)wq->wq_dev;

	if (!wq_dev)
		return;
	wq->wq_dev = nullptr;
	kobject_del(&wq_dev->kobj);
	kobject_put(&wq_dev->kobj);
}
