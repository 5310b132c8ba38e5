/*
 * /sys/kernel/mm: the directory the memory manager's own sysfs groups hang
 * under.
 */
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>

extern "C" {
struct kobject *mm_kobj;
}

namespace {

int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);

} // namespace
