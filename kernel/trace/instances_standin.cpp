/*
 * STAND-IN for the tracing core's trace instances until the tracing core
 * exists: the "instances" directory at the tracefs root, in which mkdir
 * makes an instance directory holding an empty "trace" file and rmdir
 * removes it again. No ring buffer, no events, no options.
 */
#include <varno/tracefs.h>
#include <varno/lockdep.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct trace_instance {
	struct list_head list;
	struct dentry *dir;
	char *name;
};

constinit LIST_HEAD(instances);
constinit DEFINE_MUTEX(instances_lock);
constinit struct dentry *instances_dir;

/* Under instances_lock. */
struct trace_instance *find_instance(const char *name)
{
	struct trace_instance *ti;

	lockdep_assert_held(&instances_lock);

	list_for_each_entry(ti, &instances, list)
		if (!strcmp(ti->name, name))
			return ti;
	return nullptr;
}

int instance_mkdir(const char *name)
{
	MutexGuard guard(instances_lock);
	struct trace_instance *ti;

	if (find_instance(name))
		return -EEXIST;
	ti = static_cast<struct trace_instance *>(kzalloc(sizeof(*ti), GFP_KERNEL));
	if (!ti)
		return -ENOMEM;
	ti->name = kstrdup(name, GFP_KERNEL);
	if (!ti->name)
		goto fail;
	ti->dir = tracefs_create_dir(name, instances_dir);
	if (!ti->dir)
		goto fail;
	if (!tracefs_create_file("trace", 0644, ti->dir, ti, nullptr)) {
		tracefs_remove_recursive(ti->dir);
		goto fail;
	}
	list_add(&ti->list, &instances);
	return 0;
fail:
	kfree(ti->name);
	kfree(ti);
	return -ENOMEM;
}

int instance_rmdir(const char *name)
{
	MutexGuard guard(instances_lock);
	struct trace_instance *ti = find_instance(name);

	if (!ti)
		return -ENODEV;
	list_del(&ti->list);
	tracefs_remove_recursive(ti->dir);
	kfree(ti->name);
	kfree(ti);
	return 0;
}

int __init trace_instances_init(void)
{
	if (!tracefs_initialized())
		return -ENODEV;
	instances_dir = tracefs_create_instance_dir("instances", nullptr, instance_mkdir,
						    instance_rmdir);
	if (!instances_dir)
		pr_warn("Could not create tracefs 'instances' directory\n");
	return 0;
}

} // namespace
fs_initcall(trace_instances_init);
