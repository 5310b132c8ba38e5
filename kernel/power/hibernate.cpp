/*
 * Hibernation: freeze tasks, make the memory snapshot with devices quiesced,
 * have the image written to swap and power down; at start-up (or when the
 * "resume" file names a device) look for an image, load it and jump into
 * it. Also the hibernation files of /sys/power and the boot options.
 */
#include "power.h"
#include <varno/async.h>
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/ctype.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/blkdev.h>
#include <varno/module.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/page_services.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/root_dev.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/sysfs.h>
#include <asm/reboot.h>
#include <varno/trace_events_power.h>

namespace {

constinit int nocompress;
constinit int noresume;
constinit int nohibernate;
constinit int resume_wait;
constinit unsigned int resume_delay;
constinit char resume_file[256];
constinit bool entering_platform_hibernation;
constinit const struct platform_hibernation_ops *hibernation_ops;

enum {
	HIBERNATION_INVALID,
	HIBERNATION_PLATFORM,
	HIBERNATION_SHUTDOWN,
	HIBERNATION_REBOOT,
	HIBERNATION_SUSPEND,
	HIBERNATION_TEST_RESUME,
	__HIBERNATION_AFTER_LAST
};
#define HIBERNATION_MAX (__HIBERNATION_AFTER_LAST - 1)
#define HIBERNATION_FIRST (HIBERNATION_INVALID + 1)

constinit const char *const hibernation_modes[] = {
	[HIBERNATION_INVALID] = nullptr,	 [HIBERNATION_PLATFORM] = "platform",
	[HIBERNATION_SHUTDOWN] = "shutdown",	 [HIBERNATION_REBOOT] = "reboot",
	[HIBERNATION_SUSPEND] = "suspend",	 [HIBERNATION_TEST_RESUME] = "test_resume",
};

} // namespace

constinit int hibernation_mode = HIBERNATION_SHUTDOWN;
constinit bool freezer_test_done;
/* Written by the restore code right after the jump back into an image: never saved. */
__attribute__((section(".data..nosave"))) int in_suspend;
constinit dev_t swsusp_resume_device;
constinit sector_t swsusp_resume_block;

extern "C" bool hibernation_available(void)
{
	return nohibernate == 0 && get_securelevel() <= 0;
}

extern "C" bool system_entering_hibernation(void)
{
	return entering_platform_hibernation;
}
EXPORT_SYMBOL(system_entering_hibernation);

extern "C" void hibernation_set_ops(const struct platform_hibernation_ops *ops)
{
	if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish && ops->enter &&
		     ops->pre_restore && ops->restore_cleanup && ops->leave)) {
		WARN_ON(1);
		return;
	}
	lock_system_sleep();
	hibernation_ops = ops;
	if (ops)
		hibernation_mode = HIBERNATION_PLATFORM;
	else if (hibernation_mode == HIBERNATION_PLATFORM)
		hibernation_mode = HIBERNATION_SHUTDOWN;
	unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(hibernation_set_ops);

namespace {

void hibernation_debug_sleep(void)
{
	pr_info("hibernation debug: Waiting for 5 seconds.\n");
	mdelay(5000);
}

int platform_begin(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->begin() : 0;
}

void platform_end(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->end();
}

int platform_pre_snapshot(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->pre_snapshot() : 0;
}

void platform_leave(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->leave();
}

void platform_finish(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->finish();
}

int platform_pre_restore(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->pre_restore() : 0;
}

void platform_restore_cleanup(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->restore_cleanup();
}

void platform_recover(int platform_mode)
{
	if (platform_mode && hibernation_ops && hibernation_ops->recover)
		hibernation_ops->recover();
}

/* The device message after the copy: which kernel we are in, and whether the copy failed. */
pm_message_t msg_after_copy(int error)
{
	if (!in_suspend)
		return PMSG_RESTORE;
	return error ? PMSG_RECOVER : PMSG_THAW;
}

int create_image(int platform_mode)
{
	int error = dpm_suspend_end(PMSG_FREEZE);

	if (error) {
		pr_err("PM: Some devices failed to power down, aborting hibernation\n");
		return error;
	}
	error = platform_pre_snapshot(platform_mode);
	if (error || hibernation_test(TEST_PLATFORM))
		goto Platform_finish;

	error = disable_nonboot_cpus();
	if (error || hibernation_test(TEST_CPUS))
		goto Enable_cpus;

	local_irq_disable();
	system_state = SYSTEM_SUSPEND;
	error = syscore_suspend();
	if (error) {
		pr_err("PM: Some system devices failed to power down, aborting hibernation\n");
		goto Enable_irqs;
	}
	if (hibernation_test(TEST_CORE) || pm_wakeup_pending())
		goto Power_up;

	in_suspend = 1;
	save_processor_state();
	trace_suspend_resume("machine_suspend", PM_EVENT_HIBERNATE, true);
	error = swsusp_arch_suspend();
	trace_suspend_resume("machine_suspend", PM_EVENT_HIBERNATE, false);
	restore_processor_state();
	if (error)
		pr_err("PM: Error %d creating hibernation image\n", error);
	if (!in_suspend) {
		events_check_enabled = false;
		clear_free_pages();
	}
	platform_leave(platform_mode);

Power_up:
	syscore_resume();
Enable_irqs:
	system_state = SYSTEM_RUNNING;
	local_irq_enable();
Enable_cpus:
	enable_nonboot_cpus();
Platform_finish:
	platform_finish(platform_mode);
	dpm_resume_start(msg_after_copy(error));
	return error;
}

/* Brings a failed or finished hibernation back: in_suspend at its last state, 0 after a restore. */
int resume_target_kernel(bool platform_mode)
{
	int error = dpm_suspend_end(PMSG_QUIESCE);

	if (error) {
		pr_err("PM: Some devices failed to power down, aborting resume\n");
		return error;
	}
	error = platform_pre_restore(platform_mode);
	if (error)
		goto Cleanup;
	error = hibernate_resume_nonboot_cpu_disable();
	if (error)
		goto Enable_cpus;

	local_irq_disable();
	system_state = SYSTEM_SUSPEND;
	error = syscore_suspend();
	if (error)
		goto Enable_irqs;

	save_processor_state();
	error = swsusp_arch_resume();
	/* Only on failure: a successful restore goes on in the image. */
	swsusp_free();
	restore_processor_state();
	touch_softlockup_watchdog();
	syscore_resume();

Enable_irqs:
	system_state = SYSTEM_RUNNING;
	local_irq_enable();
Enable_cpus:
	enable_nonboot_cpus();
Cleanup:
	platform_restore_cleanup(platform_mode);
	dpm_resume_start(PMSG_RECOVER);
	return error;
}

void power_down(void)
{
	switch (hibernation_mode) {
	case HIBERNATION_REBOOT:
		kernel_restart(nullptr);
		break;
	case HIBERNATION_PLATFORM:
		hibernation_platform_enter();
		[[fallthrough]];
	case HIBERNATION_SHUTDOWN:
		if (pm_power_off)
			kernel_power_off();
		break;
	case HIBERNATION_SUSPEND: {
		const int error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		if (error) {
			hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
			power_down();
		}
		if (swsusp_unmark())
			pr_err("PM: Swap will be unusable! Try swapon -a.\n");
		return;
	}
	default:
		break;
	}
	kernel_halt();
	pr_crit("PM: Please power down manually\n");
	for (;;)
		cpu_relax();
}

} // namespace

bool hibernation_test(int level)
{
	if (pm_test_level == level) {
		hibernation_debug_sleep();
		return true;
	}
	return false;
}

void swsusp_show_speed(ktime_t start, ktime_t stop, unsigned int nr_pages, const char *msg)
{
	const u64 elapsed_centisecs64 = (u64)ktime_divns(ktime_sub(stop, start), NSEC_PER_SEC / 100);
	const unsigned int centisecs = elapsed_centisecs64 ? (unsigned int)elapsed_centisecs64 : 1;
	const unsigned int k = nr_pages * (PAGE_SIZE / 1024);
	const unsigned int kps = (unsigned int)(((u64)k * 100) / centisecs);

	pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, k, centisecs / 100, centisecs % 100,
		kps / 1000, (kps % 1000) / 10);
}

int hibernation_snapshot(int platform_mode)
{
	pm_message_t msg;
	int error;

	pm_suspend_global_flags = 0;
	error = platform_begin(platform_mode);
	if (error)
		goto Close;

	error = hibernate_preallocate_memory();
	if (error)
		goto Close;

	error = freeze_kernel_threads();
	if (error)
		goto Cleanup;

	if (hibernation_test(TEST_FREEZER)) {
		freezer_test_done = true;
		goto Thaw;
	}

	error = dpm_prepare(PMSG_FREEZE);
	if (error) {
		dpm_complete(PMSG_RECOVER);
		goto Thaw;
	}

	suspend_console();
	pm_restrict_gfp_mask();
	error = dpm_suspend(PMSG_FREEZE);
	if (error || hibernation_test(TEST_DEVICES))
		platform_recover(platform_mode);
	else
		error = create_image(platform_mode);

	if (error || !in_suspend)
		swsusp_free();
	msg = in_suspend ? (error ? PMSG_RECOVER : PMSG_THAW) : PMSG_RESTORE;
	dpm_resume(msg);
	if (error || !in_suspend)
		pm_restore_gfp_mask();
	resume_console();
	dpm_complete(msg);

Close:
	platform_end(platform_mode);
	return error;

Thaw:
	thaw_kernel_threads();
Cleanup:
	swsusp_free();
	goto Close;
}

int hibernation_restore(int platform_mode)
{
	pm_prepare_console();
	suspend_console();
	pm_restrict_gfp_mask();
	int error = dpm_suspend_start(PMSG_QUIESCE);
	if (!error)
		error = resume_target_kernel(platform_mode);
	/* Also after a failed quiesce: the devices it prepared or quiesced come back. */
	dpm_resume_end(PMSG_RECOVER);
	pm_restore_gfp_mask();
	resume_console();
	pm_restore_console();
	return error;
}

int hibernation_platform_enter(void)
{
	int error;

	if (!hibernation_ops)
		return -ENOSYS;
	error = hibernation_ops->begin();
	if (error)
		goto Close;

	entering_platform_hibernation = true;
	suspend_console();
	error = dpm_suspend_start(PMSG_HIBERNATE);
	if (error) {
		if (hibernation_ops->recover)
			hibernation_ops->recover();
		goto Resume_devices;
	}
	error = dpm_suspend_end(PMSG_HIBERNATE);
	if (error)
		goto Resume_devices;
	error = hibernation_ops->prepare();
	if (error)
		goto Platform_finish;
	error = disable_nonboot_cpus();
	if (error)
		goto Enable_cpus;

	local_irq_disable();
	system_state = SYSTEM_SUSPEND;
	syscore_suspend();
	if (pm_wakeup_pending()) {
		error = -EAGAIN;
		syscore_resume();
		system_state = SYSTEM_RUNNING;
		local_irq_enable();
		goto Enable_cpus;
	}
	hibernation_ops->enter();
	for (;;)
		cpu_relax();

Enable_cpus:
	enable_nonboot_cpus();
Platform_finish:
	hibernation_ops->finish();
	dpm_resume_start(PMSG_RESTORE);
Resume_devices:
	entering_platform_hibernation = false;
	dpm_resume_end(PMSG_RESTORE);
	resume_console();
Close:
	hibernation_ops->end();
	return error;
}

extern "C" int hibernate(void)
{
	int error, nr_calls = 0;
	bool snapshot_test_run = false;

	if (!hibernation_available()) {
		pr_debug("PM: Hibernation not available.\n");
		return -EPERM;
	}
	lock_system_sleep();
	pm_in_action = true;
	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		goto Unlock;
	}

	pm_prepare_console();
	error = __pm_notifier_call_chain(PM_EV_HIBERNATE_PREPARE, -1, &nr_calls);
	if (error) {
		nr_calls--;
		goto Exit;
	}

	pr_info("PM: Syncing filesystems ... ");
	ksys_sync();
	printk("done.\n");

	error = freeze_processes();
	if (error)
		goto Exit;

	lock_device_hotplug();
	error = create_basic_memory_bitmaps();
	if (error)
		goto Thaw;

	error = hibernation_snapshot(hibernation_mode == HIBERNATION_PLATFORM);
	if (error || freezer_test_done)
		goto Free_bitmaps;

	if (in_suspend) {
		unsigned int flags = 0;

		if (hibernation_mode == HIBERNATION_PLATFORM)
			flags |= SF_PLATFORM_MODE;
		if (nocompress)
			flags |= SF_NOCOMPRESS_MODE;
		else
			flags |= SF_CRC32_MODE;
		pr_debug("PM: writing image.\n");
		error = swsusp_write(flags);
		swsusp_free();
		if (!error) {
			if (hibernation_mode == HIBERNATION_TEST_RESUME)
				snapshot_test_run = true;
			else
				power_down();
		}
		in_suspend = 0;
		pm_restore_gfp_mask();
	} else {
		pr_debug("PM: Image restored successfully.\n");
	}

Free_bitmaps:
	free_basic_memory_bitmaps();
Thaw:
	unlock_device_hotplug();
	if (snapshot_test_run) {
		pr_debug("PM: Checking hibernation image\n");
		error = swsusp_check();
		if (!error)
			error = load_image_and_restore();
		/* Still here: the image was not restored, and its swap pages would stay taken for ever. */
		swsusp_free_image_swap();
	}
	thaw_processes();
	freezer_test_done = false;
Exit:
	__pm_notifier_call_chain(PM_EV_HIBERNATE_POST, nr_calls, nullptr);
	pm_restore_console();
	atomic_inc(&snapshot_device_available);
Unlock:
	unlock_system_sleep();
	pm_in_action = false;
	return error;
}

int load_image_and_restore(void)
{
	int error;
	unsigned int flags;

	pr_debug("PM: Loading hibernation image.\n");
	lock_device_hotplug();
	error = create_basic_memory_bitmaps();
	if (error)
		goto Unlock;

	error = swsusp_read(&flags);
	swsusp_close(FMODE_READ);
	if (!error)
		hibernation_restore(flags & SF_PLATFORM_MODE);

	pr_err("PM: Failed to load hibernation image, recovering.\n");
	swsusp_free();
	free_basic_memory_bitmaps();
Unlock:
	unlock_device_hotplug();
	return error;
}

int software_resume(void)
{
	int error, nr_calls = 0;

	if (noresume || !hibernation_available())
		return 0;

	mutex_lock(&pm_mutex);
	if (swsusp_resume_device)
		goto Check_image;
	if (!strlen(resume_file)) {
		error = -ENOENT;
		goto Unlock;
	}
	pr_debug("PM: Checking hibernation image partition %s\n", resume_file);
	if (resume_delay) {
		pr_info("Waiting %dsec before reading resume device...\n", resume_delay);
		msleep(resume_delay * 1000);
	}

	swsusp_resume_device = name_to_dev_t(resume_file);
	if (isdigit(resume_file[0]) && resume_wait) {
		int partno;
		struct gendisk *disk;

		while (!(disk = get_gendisk(swsusp_resume_device, &partno)))
			msleep(10);
		struct module *owner = disk->fops->owner;
		put_disk(disk);
		module_put(owner);
	}
	if (!swsusp_resume_device) {
		wait_for_device_probe();
		if (resume_wait) {
			while ((swsusp_resume_device = name_to_dev_t(resume_file)) == 0)
				msleep(10);
			async_synchronize_full();
		}
		swsusp_resume_device = name_to_dev_t(resume_file);
		if (!swsusp_resume_device) {
			error = -ENODEV;
			goto Unlock;
		}
	}

Check_image:
	pr_debug("PM: Hibernation image partition %d:%d present\n", MAJOR(swsusp_resume_device),
		 MINOR(swsusp_resume_device));
	pr_debug("PM: Looking for hibernation image.\n");
	error = swsusp_check();
	if (error)
		goto Unlock;

	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		swsusp_close(FMODE_READ);
		goto Unlock;
	}

	pm_prepare_console();
	error = __pm_notifier_call_chain(PM_EV_RESTORE_PREPARE, -1, &nr_calls);
	if (error) {
		nr_calls--;
		goto Close_Finish;
	}
	pr_debug("PM: Preparing processes for restore.\n");
	error = freeze_processes();
	if (error)
		goto Close_Finish;
	error = load_image_and_restore();
	thaw_processes();
	goto Finish;

Close_Finish:
	swsusp_close(FMODE_READ);
Finish:
	__pm_notifier_call_chain(PM_EV_RESTORE_POST, nr_calls, nullptr);
	pm_restore_console();
	atomic_inc(&snapshot_device_available);
Unlock:
	mutex_unlock(&pm_mutex);
	pr_debug("PM: Hibernation image not present or could not be loaded.\n");
	return error;
}

namespace {

int __init software_resume_initcall(void)
{
	return software_resume();
}
late_initcall_sync(software_resume_initcall);

/* ---- /sys/power ---- */

ssize_t disk_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *start = buf;

	if (!hibernation_available())
		return sprintf(buf, "[disabled]\n");
	for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++) {
		if (!hibernation_modes[i])
			continue;
		if (i == HIBERNATION_PLATFORM && !hibernation_ops)
			continue;
		buf += sprintf(buf, i == hibernation_mode ? "[%s] " : "%s ", hibernation_modes[i]);
	}
	buf += sprintf(buf, "\n");
	return buf - start;
}

ssize_t disk_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	int error = 0;
	int mode = HIBERNATION_INVALID;

	if (!hibernation_available())
		return -EPERM;
	const char *p = (const char *)memchr(buf, '\n', n);
	const size_t len = p ? (size_t)(p - buf) : n;

	lock_system_sleep();
	for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++) {
		if (len == strlen(hibernation_modes[i]) && !strncmp(buf, hibernation_modes[i], len)) {
			mode = i;
			break;
		}
	}
	if (mode != HIBERNATION_INVALID) {
		switch (mode) {
		case HIBERNATION_SHUTDOWN:
		case HIBERNATION_REBOOT:
		case HIBERNATION_SUSPEND:
		case HIBERNATION_TEST_RESUME:
			hibernation_mode = mode;
			break;
		case HIBERNATION_PLATFORM:
			if (hibernation_ops)
				hibernation_mode = mode;
			else
				error = -EINVAL;
			break;
		default:
			break;
		}
	} else {
		error = -EINVAL;
	}
	if (!error)
		pr_debug("PM: Hibernation mode set to '%s'\n", hibernation_modes[mode]);
	unlock_system_sleep();
	return error ? error : (ssize_t)n;
}

ssize_t resume_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

ssize_t resume_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	size_t len = n;

	if (len && buf[len - 1] == '\n')
		len--;
	char *name = kstrndup(buf, len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	const dev_t res = name_to_dev_t(name);
	kfree(name);
	if (!res)
		return -EINVAL;

	lock_system_sleep();
	swsusp_resume_device = res;
	unlock_system_sleep();
	pr_info("PM: Starting manual resume from disk\n");
	noresume = 0;
	software_resume();
	return (ssize_t)n;
}

ssize_t image_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", image_size);
}

ssize_t image_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long size;

	if (sscanf(buf, "%lu", &size) == 1) {
		image_size = size;
		return (ssize_t)n;
	}
	return -EINVAL;
}

ssize_t reserved_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", reserved_size);
}

ssize_t reserved_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long size;

	if (sscanf(buf, "%lu", &size) == 1) {
		reserved_size = size;
		return (ssize_t)n;
	}
	return -EINVAL;
}

#define HIB_ATTR(_name) \
	constinit struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

HIB_ATTR(disk);
HIB_ATTR(resume);
HIB_ATTR(image_size);
HIB_ATTR(reserved_size);

constinit struct attribute *g[] = {
	&disk_attr.attr,
	&resume_attr.attr,
	&image_size_attr.attr,
	&reserved_size_attr.attr,
	nullptr,
};

constinit const struct attribute_group attr_group = {
	.attrs = g,
};

int __init pm_disk_init(void)
{
	return sysfs_create_group(power_kobj, &attr_group);
}
/* After pm_init, which makes /sys/power at the same level. */
core_initcall_sync(pm_disk_init);

/* ---- boot options ---- */

int __init resume_setup(char *str)
{
	if (noresume)
		return 1;
	strncpy(resume_file, str, 255);
	return 1;
}

int __init resume_offset_setup(char *str)
{
	unsigned long long offset;

	if (noresume)
		return 1;
	if (sscanf(str, "%llu", &offset) == 1)
		swsusp_resume_block = offset;
	return 1;
}

int __init hibernate_setup(char *str)
{
	if (!strncmp(str, "noresume", 8)) {
		noresume = 1;
	} else if (!strncmp(str, "nocompress", 10)) {
		nocompress = 1;
	} else if (!strncmp(str, "no", 2)) {
		noresume = 1;
		nohibernate = 1;
	} else if (!strncmp(str, "protect_image", 13)) {
		enable_restore_image_protection();
	}
	return 1;
}

int __init noresume_setup(char *)
{
	noresume = 1;
	return 1;
}

int __init resumewait_setup(char *)
{
	resume_wait = 1;
	return 1;
}

int __init resumedelay_setup(char *str)
{
	unsigned int delay;

	if (!kstrtouint(str, 0, &delay))
		resume_delay = delay;
	return 1;
}

int __init nohibernate_setup(char *)
{
	noresume = 1;
	nohibernate = 1;
	return 1;
}

} // namespace

__setup("noresume", noresume_setup);
__setup("resume_offset=", resume_offset_setup);
__setup("resume=", resume_setup);
__setup("hibernate=", hibernate_setup);
__setup("resumewait", resumewait_setup);
__setup("resumedelay=", resumedelay_setup);
__setup("nohibernate", nohibernate_setup);
