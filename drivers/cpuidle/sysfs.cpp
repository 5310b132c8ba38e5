/*
 * The CPU idle framework in sysfs: /sys/devices/system/cpu/cpuidle/ names
 * the driver and governor; each processor's cpuidle/stateN/ shows one
 * state and its counters.
 */
#include "cpuidle.h"
#include <varno/capability.h>
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

// Builds two sets of sysfs files for CPU idle. One group, on the device passed in, shows the
// driver and governor and, with the boot switch set, lets the governor be changed. Each processor
// also gets a cpuidle directory with one stateN directory per driver state. An access to those
// directories finds its enclosing record with container_of and passes the record's pointers to the
// attribute's own function. cpuidle_add_sysfs must run before cpuidle_add_device_sysfs, because
// the state directories hang below its kobject.
constinit unsigned int sysfs_switch;

int __init cpuidle_sysfs_setup(char *unused)
{
	(void)unused;
	sysfs_switch = 1;
	// 1 tells the boot code that the parameter was handled here.
	return 1;
}
__setup("cpuidle_sysfs_switch", cpuidle_sysfs_setup);

/* ---- the global directory ---- */

ssize_t show_available_governors(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t i = 0;
	struct cpuidle_governor *tmp;

	(void)dev;
	(void)attr;
	MutexGuard guard(cpuidle_lock);
	list_for_each_entry(tmp, &cpuidle_governors, governor_list) {
		// Stops while a whole further name, its space, the closing newline and the terminator
		// still fit in the page.
		if (i >= (ssize_t)(PAGE_SIZE - (CPUIDLE_NAME_LEN + 2)))
			break;
		// scnprintf returns what it wrote, not what it wanted to write, so i stays right even when
		// a name is cut.
		i += scnprintf(&buf[i], CPUIDLE_NAME_LEN + 1, "%s ", tmp->name);
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

ssize_t show_current_driver(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	// The lock covers both the lookup and the print, so the driver cannot change between them.
	SpinLock guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_get_driver();

	return drv ? sprintf(buf, "%s\n", drv->name) : sprintf(buf, "none\n");
}

ssize_t show_current_governor(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	MutexGuard guard(cpuidle_lock);
	return cpuidle_curr_governor ? sprintf(buf, "%s\n", cpuidle_curr_governor->name) : sprintf(buf, "none\n");
}

// Switches to the governor whose name was written. The buffer from sysfs is copied because the
// name has to be edited; an unknown name leaves ret at -EINVAL.
ssize_t store_current_governor(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	char gov_name[CPUIDLE_NAME_LEN];
	struct cpuidle_governor *gov;
	size_t len = count;
	int ret = -EINVAL;

	(void)dev;
	(void)attr;
	// The terminator goes to index count, so at most CPUIDLE_NAME_LEN - 1 bytes are accepted, a
	// trailing newline included.
	if (!count || count >= CPUIDLE_NAME_LEN)
		return -EINVAL;
	memcpy(gov_name, buf, count);
	gov_name[count] = '\0';
	// Writing "menu" with echo gives count 5: the newline is cut, len becomes 4, and 5 is still
	// returned on success.
	if (gov_name[len - 1] == '\n')
		gov_name[--len] = '\0';

	MutexGuard guard(cpuidle_lock);
	list_for_each_entry(gov, &cpuidle_governors, governor_list) {
		// The length is compared as well because strcmp stops at a zero byte: "menu", a zero byte
		// and more text would otherwise pass as "menu".
		if (strlen(gov->name) == len && !strcmp(gov->name, gov_name)) {
			ret = cpuidle_switch_governor(gov);
			break;
		}
	}
	/* The newline was taken too: a shorter count would make the writer send it again on its own. */
	return ret ? ret : (ssize_t)count;
}

DEVICE_ATTR(current_driver, 0444, show_current_driver, nullptr);
// Shares its show function with current_governor. The two differ in name and in whether they can
// be written, and each attribute set contains one of them.
DEVICE_ATTR(current_governor_ro, 0444, show_current_governor, nullptr);
DEVICE_ATTR(available_governors, 0444, show_available_governors, nullptr);
DEVICE_ATTR(current_governor, 0644, show_current_governor, store_current_governor);

constinit struct attribute *cpuidle_default_attrs[] = {
	&dev_attr_current_driver.attr,
	&dev_attr_current_governor_ro.attr,
	nullptr,
};

constinit struct attribute *cpuidle_switch_attrs[] = {
	&dev_attr_available_governors.attr,
	&dev_attr_current_driver.attr,
	&dev_attr_current_governor.attr,
	nullptr,
};

constinit struct attribute_group cpuidle_attr_group = {
	.name = "cpuidle",
	.attrs = cpuidle_default_attrs,
};

} // namespace

int cpuidle_add_interface(struct device *dev)
{
	// The set has to be chosen before the group is created, because sysfs_create_group makes its
	// files from attrs at that moment.
	if (sysfs_switch)
		cpuidle_attr_group.attrs = cpuidle_switch_attrs;
	return sysfs_create_group(&dev->kobj, &cpuidle_attr_group);
}

void cpuidle_remove_interface(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &cpuidle_attr_group);
}

/* ---- a processor's "cpuidle" directory ---- */

struct cpuidle_device_kobj {
	struct cpuidle_device *dev;
	// Completed by the kobject's release callback; whoever drops the kobject waits for it before
	// freeing this record.
	struct completion kobj_unregister;
	struct kobject kobj;
};

// Ties one state of the driver to one processor's counters for it. The state description belongs
// to the driver, while state_usage points into the processor's own cpuidle_device.
struct cpuidle_state_kobj {
	struct cpuidle_state *state;
	struct cpuidle_state_usage *state_usage;
	struct completion kobj_unregister;
	struct kobject kobj;
};

namespace {

struct cpuidle_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpuidle_device *, char *);
	ssize_t (*store)(struct cpuidle_device *, const char *, size_t count);
};

// Runs the attribute's function under cpuidle_lock, so that function must not take the lock again.
// An attribute without a show function reads as -EIO.
ssize_t cpuidle_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *kdev = container_of(kobj, struct cpuidle_device_kobj, kobj);
	auto *cattr = container_of(attr, struct cpuidle_attr, attr);

	if (!cattr->show)
		return -EIO;
	MutexGuard guard(cpuidle_lock);
	return cattr->show(kdev->dev, buf);
}

ssize_t cpuidle_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *kdev = container_of(kobj, struct cpuidle_device_kobj, kobj);
	auto *cattr = container_of(attr, struct cpuidle_attr, attr);

	if (!cattr->store)
		return -EIO;
	MutexGuard guard(cpuidle_lock);
	return cattr->store(kdev->dev, buf, count);
}

constinit const struct sysfs_ops cpuidle_sysfs_ops = {
	.show = cpuidle_show,
	.store = cpuidle_store,
};

// Only signals that the last reference is gone. The memory is freed by the waiting remover, so
// freeing it here as well would release it twice.
void cpuidle_sysfs_release(struct kobject *kobj)
{
	complete(&container_of(kobj, struct cpuidle_device_kobj, kobj)->kobj_unregister);
}

constinit const struct kobj_type ktype_cpuidle = {
	.release = cpuidle_sysfs_release,
	.sysfs_ops = &cpuidle_sysfs_ops,
};

/* ---- one state's directory ---- */

struct cpuidle_state_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpuidle_state *, struct cpuidle_state_usage *, char *);
	ssize_t (*store)(struct cpuidle_state *, struct cpuidle_state_usage *, const char *, size_t);
};

// An empty name is printed as "<null>", so the file never reads as a blank line.
ssize_t show_state_name(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%s\n", state->name[0] ? state->name : "<null>");
}

ssize_t show_state_desc(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%s\n", state->desc[0] ? state->desc : "<null>");
}

ssize_t show_state_exit_latency(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", state->exit_latency);
}

ssize_t show_state_target_residency(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", state->target_residency);
}

ssize_t show_state_power_usage(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)state->power_usage);
}

// The counter is read without a lock; READ_ONCE makes it a single access of the current value.
ssize_t show_state_usage(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->usage));
}

ssize_t show_state_time(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->time));
}

ssize_t show_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->disable));
}

// Turns this state off or on for one processor, since the flag lies in that processor's usage
// record. The capability is checked in addition to the file mode.
ssize_t store_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *usage, const char *buf,
			    size_t size)
{
	unsigned long long value;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Base 0 accepts decimal, octal and 0x forms.
	err = kstrtoull(buf, 0, &value);
	if (err)
		return err;
	// Any non-zero number is stored as 1, so writing 5 reads back as 1.
	WRITE_ONCE(usage->disable, value ? 1ULL : 0ULL);
	return (ssize_t)size;
}

// Defines attr_<name> and uses the same word as the file name, so the first argument is what user
// space sees.
#define STATE_ATTR(_name, _mode, _show, _store)                                                    \
	constinit struct cpuidle_state_attr attr_##_name = {                                       \
		.attr = { .name = #_name, .mode = _mode }, .show = _show, .store = _store }

STATE_ATTR(name, 0444, show_state_name, nullptr);
STATE_ATTR(desc, 0444, show_state_desc, nullptr);
STATE_ATTR(latency, 0444, show_state_exit_latency, nullptr);
STATE_ATTR(residency, 0444, show_state_target_residency, nullptr);
STATE_ATTR(power, 0444, show_state_power_usage, nullptr);
STATE_ATTR(usage, 0444, show_state_usage, nullptr);
STATE_ATTR(time, 0444, show_state_time, nullptr);
STATE_ATTR(disable, 0644, show_state_disable, store_state_disable);

constinit struct attribute *cpuidle_state_default_attrs[] = {
	&attr_name.attr,    &attr_desc.attr,  &attr_latency.attr, &attr_residency.attr,
	&attr_power.attr,   &attr_usage.attr, &attr_time.attr,    &attr_disable.attr,
	nullptr,
};

// Unlike cpuidle_show it takes no cpuidle_lock; the state functions run without it.
ssize_t cpuidle_state_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *skobj = container_of(kobj, struct cpuidle_state_kobj, kobj);
	auto *cattr = container_of(attr, struct cpuidle_state_attr, attr);

	return cattr->show ? cattr->show(skobj->state, skobj->state_usage, buf) : -EIO;
}

ssize_t cpuidle_state_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t size)
{
	auto *skobj = container_of(kobj, struct cpuidle_state_kobj, kobj);
	auto *cattr = container_of(attr, struct cpuidle_state_attr, attr);

	return cattr->store ? cattr->store(skobj->state, skobj->state_usage, buf, size) : -EIO;
}

constinit const struct sysfs_ops cpuidle_state_sysfs_ops = {
	.show = cpuidle_state_show,
	.store = cpuidle_state_store,
};

void cpuidle_state_sysfs_release(struct kobject *kobj)
{
	complete(&container_of(kobj, struct cpuidle_state_kobj, kobj)->kobj_unregister);
}

constinit const struct kobj_type ktype_state_cpuidle = {
	.release = cpuidle_state_sysfs_release,
	.sysfs_ops = &cpuidle_state_sysfs_ops,
	.default_attrs = cpuidle_state_default_attrs,
};

// The order matters: drop the reference, wait until the release callback has run, and only then
// free the memory that holds both the kobject and the completion. A reader that still holds a
// reference delays the wait.
void cpuidle_free_state_kobj(struct cpuidle_device *device, int i)
{
	kobject_put(&device->kobjs[i]->kobj);
	wait_for_completion(&device->kobjs[i]->kobj_unregister);
	kfree(device->kobjs[i]);
	device->kobjs[i] = nullptr;
}

void cpuidle_remove_state_sysfs(struct cpuidle_device *device, int count)
{
	for (int i = 0; i < count; i++)
		cpuidle_free_state_kobj(device, i);
}

} // namespace

// Creates state0, state1 and so on below the directory made by cpuidle_add_sysfs, whose kobj_dev
// must be set. Either all states appear or none do.
int cpuidle_add_device_sysfs(struct cpuidle_device *device)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(device);
	struct cpuidle_device_kobj *kdev = device->kobj_dev;
	int i, ret = -ENOMEM;

	for (i = 0; i < drv->state_count; i++) {
		auto *kobj = static_cast<struct cpuidle_state_kobj *>(kzalloc(sizeof(struct cpuidle_state_kobj), GFP_KERNEL));

		if (!kobj) {
			ret = -ENOMEM;
			goto error_state;
		}
		kobj->state = &drv->states[i];
		kobj->state_usage = &device->states_usage[i];
		init_completion(&kobj->kobj_unregister);
		ret = kobject_init_and_add(&kobj->kobj, &ktype_state_cpuidle, &kdev->kobj, "state%d", i);
		if (ret) {
			// A kobject whose adding failed still has a reference to drop. This one is not in
			// device->kobjs yet, so the cleanup loop below would miss it.
			kobject_put(&kobj->kobj);
			wait_for_completion(&kobj->kobj_unregister);
			kfree(kobj);
			goto error_state;
		}
		kobject_uevent(&kobj->kobj, KOBJ_ADD);
		device->kobjs[i] = kobj;
	}
	return 0;

error_state:
	// Starts below the state that failed: if state 2 fails, states 1 and 0 are removed.
	for (i = i - 1; i >= 0; i--)
		cpuidle_free_state_kobj(device, i);
	return ret;
}

// Goes by the driver's state_count and dereferences each entry, so the driver must be the one the
// directories were made for and every state must have been added.
void cpuidle_remove_device_sysfs(struct cpuidle_device *device)
{
	cpuidle_remove_state_sysfs(device, cpuidle_get_cpu_driver(device)->state_count);
}

int cpuidle_add_sysfs(struct cpuidle_device *dev)
{
	struct device *cpu_dev = get_cpu_device(dev->cpu);
	int error;

	if (!cpu_dev)
		return -ENODEV;
	auto *kdev = static_cast<struct cpuidle_device_kobj *>(kzalloc(sizeof(struct cpuidle_device_kobj), GFP_KERNEL));
	if (!kdev)
		return -ENOMEM;
	kdev->dev = dev;
	dev->kobj_dev = kdev;
	init_completion(&kdev->kobj_unregister);
	// The directory goes below the processor's own device. Its type has no default files; it
	// serves as the parent of the state directories.
	error = kobject_init_and_add(&kdev->kobj, &ktype_cpuidle, &cpu_dev->kobj, "cpuidle");
	if (error) {
		kobject_put(&kdev->kobj);
		wait_for_completion(&kdev->kobj_unregister);
		kfree(kdev);
		dev->kobj_dev = nullptr;
		return error;
	}
	kobject_uevent(&kdev->kobj, KOBJ_ADD);
	return 0;
}

// Call it after cpuidle_remove_device_sysfs: a child kobject holds a reference to its parent, so
// with a state directory left the wait below would not end.
void cpuidle_remove_sysfs(struct cpuidle_device *dev)
{
	struct cpuidle_device_kobj *kdev = dev->kobj_dev;

	kobject_put(&kdev->kobj);
	wait_for_completion(&kdev->kobj_unregister);
	kfree(kdev);
	dev->kobj_dev = nullptr;
}
