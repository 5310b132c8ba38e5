/*
 * /sys/kernel: system-wide attributes that belong to no device (kexec and
 * the crash reservation, the vmcoreinfo note, RCU expediting, profiling,
 * file capabilities, the event sequence number, the kernel's ELF notes).
 * Other subsystems hang their own directories under kernel_kobj.
 */
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "ksysfs_internal.h"

// Each show handler here formats one value into the buffer sysfs hands it and returns the length;
// each store handler returns the full count on success or a negative errno. The handlers reach
// sysfs through kobj_attribute objects gathered in one group, which ksysfs_init registers under
// kernel_kobj during the core initcalls. Nearly all the state they report belongs to other
// subsystems. The ELF notes go a separate way, as a binary file created only when the image has
// any.
extern "C" int rcu_expedited;
extern "C" int rcu_normal;

namespace {

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t profiling_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", prof_on);
}

/*
 * Writers are serialised: two that both found profiling off would each
 * allocate the counters (the first set leaked, hits split between them)
 * and install the hotplug states and /proc/profile twice.
 */
constinit DEFINE_MUTEX(profiling_store_mutex);

ssize_t profiling_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	// Early refusal without taking the mutex; only the repeated test under it decides.
	if (prof_on)
		return -EEXIST;
	MutexGuard guard(profiling_store_mutex);
	// A writer that slept on the mutex while another switched profiling on is turned away here.
	if (prof_on)
		return -EEXIST;
	/* The boot-option parser takes a writable string; the write buffer is one. */
	profile_setup((char *)buf);
	int ret = profile_init();
	if (ret)
		return ret;
	ret = create_proc_profile();
	if (ret)
		return ret;
	return count;
}

ssize_t kexec_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// The double negation turns the pointer into 0 or 1, so no kernel address reaches user space.
	return sprintf(buf, "%d\n", !!READ_ONCE(kexec_image));
}

ssize_t kexec_crash_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", kexec_crash_loaded());
}

ssize_t kexec_crash_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%zu\n", crash_get_memory_size());
}

ssize_t kexec_crash_size_store(struct kobject *, struct kobj_attribute *, const char *buf,
			       size_t count)
{
	unsigned long cnt;
	// Base 0 lets the prefix choose the radix: "4096", "0x1000" and "010000" all mean 4096.
	if (kstrtoul(buf, 0, &cnt))
		return -EINVAL;

	int ret = crash_shrink_memory(cnt);
	// A negative ret passes through size_t and back to ssize_t unchanged: -22 still arrives as
	// -22.
	return ret < 0 ? ret : count;
}

ssize_t vmcoreinfo_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// %pa takes a pointer to the address, not its value, hence the local variable. The size after
	// it is hexadecimal without a 0x prefix.
	phys_addr_t vmcore_base = paddr_vmcoreinfo_note();
	return sprintf(buf, "%pa %x\n", &vmcore_base, (unsigned int)VMCOREINFO_NOTE_SIZE);
}

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	// The parsed value goes straight into the global; text that does not parse leaves the old
	// setting in place.
	if (kstrtoint(buf, 0, &rcu_expedited))
		return -EINVAL;
	return count;
}

ssize_t rcu_normal_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(rcu_normal));
}

ssize_t rcu_normal_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (kstrtoint(buf, 0, &rcu_normal))
		return -EINVAL;
	return count;
}

ssize_t realtime_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", 1);
}

// The macros build both the file name and the handler names from their argument: fscaps gives the
// file "fscaps" and fscaps_show, and the RW form also needs a _store. Renaming one therefore
// renames a user-visible file.
constinit struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
constinit struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
constinit struct kobj_attribute profiling_attr = __ATTR_RW(profiling);
constinit struct kobj_attribute kexec_loaded_attr = __ATTR_RO(kexec_loaded);
constinit struct kobj_attribute kexec_crash_loaded_attr = __ATTR_RO(kexec_crash_loaded);
constinit struct kobj_attribute kexec_crash_size_attr = __ATTR_RW(kexec_crash_size);
constinit struct kobj_attribute vmcoreinfo_attr = __ATTR_RO(vmcoreinfo);
constinit struct kobj_attribute rcu_expedited_attr = __ATTR_RW(rcu_expedited);
constinit struct kobj_attribute rcu_normal_attr = __ATTR_RW(rcu_normal);
constinit struct kobj_attribute realtime_attr = __ATTR_RO(realtime);

// sysfs walks this array up to the nullptr, so a new entry must go before it.
constinit struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&kexec_crash_size_attr.attr,
	&vmcoreinfo_attr.attr,
	&rcu_expedited_attr.attr,
	&rcu_normal_attr.attr,
	&realtime_attr.attr,
	nullptr,
};

// With no name, the files land directly in /sys/kernel instead of a subdirectory.
constinit const struct attribute_group kernel_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = kernel_attrs,
	.bin_attrs = nullptr,
};

ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *battr, char *buf, loff_t off,
		   size_t count)
{
	/* The binary-file layer has already bounded the range by the file size. */
	memcpy(buf, &__start_notes[off], count);
	return count;
}

// Not const: ksysfs_init fills in the size before registering the file, and notes_read relies on
// that bound.
constinit struct bin_attribute notes_attr = {
	.attr = { .name = "notes", .mode = 0444 },
	.size = 0,
	.private_ = nullptr,
	.read = notes_read,
	.write = nullptr,
	.mmap = nullptr,
};

int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;

	// Declared apart from its value because C++ forbids a goto that jumps past an initialised
	// variable.
	size_t notes_size;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;

	// Length in bytes between the section's bounds: 0x1000 to 0x1024 gives 36. An empty section
	// creates no file and is no error.
	notes_size = (size_t)((unsigned long)__stop_notes - (unsigned long)__start_notes);
	if (notes_size) {
		notes_attr.size = notes_size;
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto group_exit;
	}
	return 0;

// Undoes the steps in reverse; this label falls through to the next.
group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	// Cleared so that nobody finds a pointer to the released object.
	kernel_kobj = nullptr;
	return error;
}
core_initcall(ksysfs_init);

} // namespace

extern "C" {
constinit struct kobject *kernel_kobj;
EXPORT_SYMBOL_GPL(kernel_kobj);
}
