/*
 * /dev/snapshot: hibernation run by a program. It freezes the system, has
 * the kernel make the snapshot and reads the image stream (storing it where
 * it likes, in swap pages the kernel hands out if it wants), or at resume
 * writes a saved stream back and asks for the jump into it. One user at a
 * time, and never while the kernel itself hibernates.
 */
#include "power.h"
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/miscdevice.h>
#include <varno/mutex.h>
#include <varno/page_services.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>

/* The control commands: type '3', numbers 1 to 20. */
#define SNAPSHOT_IOC_MAGIC '3'
#define SNAPSHOT_IOC_MAXNR 20
#define SNAP_IOC_FREEZE 0x00003301u
#define SNAP_IOC_UNFREEZE 0x00003302u
#define SNAP_IOC_ATOMIC_RESTORE 0x00003304u
#define SNAP_IOC_FREE 0x00003305u
#define SNAP_IOC_FREE_SWAP_PAGES 0x00003309u
#define SNAP_IOC_SUSPEND_TO_RAM 0x0000330bu
#define SNAP_IOC_SET_SWAP_AREA 0x400c330du
#define SNAP_IOC_GET_IMAGE_SIZE 0x8008330eu
#define SNAP_IOC_PLATFORM_SUPPORT 0x0000330fu
#define SNAP_IOC_POWER_OFF 0x00003310u
#define SNAP_IOC_CREATE_IMAGE 0x40043311u
#define SNAP_IOC_PREF_IMAGE_SIZE 0x00003312u
#define SNAP_IOC_AVAIL_SWAP_SIZE 0x80083313u
#define SNAP_IOC_ALLOC_SWAP_PAGE 0x80083314u

#define IOC_TYPE(cmd) (((cmd) >> 8) & 0xff)
#define IOC_NR(cmd) ((cmd) & 0xff)

/* 1 while neither the snapshot device nor a hibernation runs. */
constinit atomic_t snapshot_device_available = ATOMIC_INIT(1);

namespace {

struct resume_swap_area {
	u64 offset;
	u32 dev;
} __attribute__((packed));
static_assert(sizeof(struct resume_swap_area) == 12, "the swap-area argument is 12 bytes");

struct snapshot_data {
	struct snapshot_handle handle;
	int swap;
	int mode;
	bool frozen;
	bool ready;
	bool platform_support;
	bool free_bitmaps;
};

constinit struct snapshot_data snapshot_state;

int snapshot_open(struct inode *, struct file *filp)
{
	struct snapshot_data *data;
	int error, nr_calls = 0;

	if (!hibernation_available())
		return -EPERM;

	lock_system_sleep();
	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		goto Unlock;
	}
	if ((filp->f_flags & O_ACCMODE) == O_RDWR) {
		atomic_inc(&snapshot_device_available);
		error = -ENOSYS;
		goto Unlock;
	}
	nonseekable_open(nullptr, filp);
	data = &snapshot_state;
	filp->private_data = data;
	memset(&data->handle, 0, sizeof(struct snapshot_handle));
	if ((filp->f_flags & O_ACCMODE) == O_RDONLY) {
		/* Hibernating: the image goes to the resume device's swap area, if any. */
		data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, nullptr) : -1;
		data->mode = O_RDONLY;
		data->free_bitmaps = false;
		error = __pm_notifier_call_chain(PM_EV_HIBERNATE_PREPARE, -1, &nr_calls);
		if (error)
			__pm_notifier_call_chain(PM_EV_HIBERNATE_POST, --nr_calls, nullptr);
	} else {
		/* Restoring: devices found first, so the image meets them all. */
		wait_for_device_probe();
		data->swap = -1;
		data->mode = O_WRONLY;
		error = __pm_notifier_call_chain(PM_EV_RESTORE_PREPARE, -1, &nr_calls);
		if (!error) {
			error = create_basic_memory_bitmaps();
			data->free_bitmaps = !error;
		} else {
			nr_calls--;
		}
		if (error)
			__pm_notifier_call_chain(PM_EV_RESTORE_POST, nr_calls, nullptr);
	}
	if (error)
		atomic_inc(&snapshot_device_available);
	data->frozen = false;
	data->ready = false;
	data->platform_support = false;

Unlock:
	unlock_system_sleep();
	return error;
}

int snapshot_release(struct inode *, struct file *filp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;

	lock_system_sleep();
	swsusp_free();
	if (data->swap >= 0)
		free_all_swap_pages(data->swap);
	if (data->frozen) {
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		thaw_processes();
	} else if (data->free_bitmaps) {
		free_basic_memory_bitmaps();
	}
	pm_notifier_call_chain(data->mode == O_RDONLY ? PM_EV_HIBERNATE_POST : PM_EV_RESTORE_POST);
	atomic_inc(&snapshot_device_available);
	unlock_system_sleep();
	return 0;
}

ssize_t snapshot_read(struct file *filp, char __user *buf, size_t count, loff_t *offp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	ssize_t res;
	const loff_t pg_offp = *offp & ~PAGE_MASK;

	lock_system_sleep();
	if (!data->ready) {
		res = -ENODATA;
		goto Unlock;
	}
	if (pg_offp && !data->handle.cur) {
		res = -EINVAL;
		goto Unlock;
	}
	if (!pg_offp) {
		res = snapshot_read_next(&data->handle);
		if (res <= 0)
			goto Unlock;
	} else {
		res = PAGE_SIZE - pg_offp;
	}
	{
		/* One stream page at most: the rest of the current one. */
		const size_t n = count < (size_t)res ? count : (size_t)res;
		if (copy_to_user(buf, (const char *)data_of(data->handle) + pg_offp, n)) {
			res = -EFAULT;
			goto Unlock;
		}
		res = (ssize_t)n;
		*offp += res;
	}
Unlock:
	unlock_system_sleep();
	return res;
}

ssize_t snapshot_write(struct file *filp, const char __user *buf, size_t count, loff_t *offp)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	ssize_t res;
	const loff_t pg_offp = *offp & ~PAGE_MASK;

	lock_system_sleep();
	/* Inside a page the stream must have one: SNAP_IOC_FREE starts it again from its header. */
	if (pg_offp && !data->handle.cur) {
		res = -EINVAL;
		goto Unlock;
	}
	if (!pg_offp) {
		res = snapshot_write_next(&data->handle);
		if (res <= 0)
			goto Unlock;
	} else {
		res = PAGE_SIZE - pg_offp;
	}
	{
		const size_t n = count < (size_t)res ? count : (size_t)res;
		if (copy_from_user((char *)data_of(data->handle) + pg_offp, buf, n)) {
			res = -EFAULT;
			goto Unlock;
		}
		res = (ssize_t)n;
		*offp += res;
	}
Unlock:
	unlock_system_sleep();
	return res;
}

int put_u64(unsigned long arg, u64 v)
{
	return copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

int snapshot_set_swap_area(struct snapshot_data *data, const struct resume_swap_area *swap_area)
{
	const dev_t swdev = new_decode_dev(swap_area->dev);

	if (swsusp_swap_in_use())
		return -EPERM;
	if (swdev) {
		data->swap = swap_type_of(swdev, swap_area->offset, nullptr);
		if (data->swap < 0)
			return -ENODEV;
		return 0;
	}
	data->swap = -1;
	return -EINVAL;
}

long snapshot_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct snapshot_data *data = (struct snapshot_data *)filp->private_data;
	int error = 0;

	if (IOC_TYPE(cmd) != SNAPSHOT_IOC_MAGIC || IOC_NR(cmd) > SNAPSHOT_IOC_MAXNR)
		return -ENOTTY;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!mutex_trylock(&pm_mutex))
		return -EBUSY;

	lock_device_hotplug();
	switch (cmd) {
	case SNAP_IOC_FREEZE:
		if (data->frozen)
			break;
		printk("Syncing filesystems ... ");
		ksys_sync();
		printk("done.\n");
		error = freeze_processes();
		if (error)
			break;
		error = create_basic_memory_bitmaps();
		if (error)
			thaw_processes();
		else
			data->frozen = true;
		break;

	case SNAP_IOC_UNFREEZE:
		if (!data->frozen || data->ready)
			break;
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		data->free_bitmaps = false;
		thaw_processes();
		data->frozen = false;
		break;

	case SNAP_IOC_CREATE_IMAGE:
		if (data->mode != O_RDONLY || !data->frozen || data->ready) {
			error = -EPERM;
			break;
		}
		pm_restore_gfp_mask();
		error = hibernation_snapshot(data->platform_support);
		if (!error) {
			const int v = in_suspend;
			if (copy_to_user((void __user *)arg, &v, sizeof(v)))
				error = -EFAULT;
			else
				data->ready = !freezer_test_done && !error;
			freezer_test_done = false;
		}
		break;

	case SNAP_IOC_ATOMIC_RESTORE:
		snapshot_write_finalize(&data->handle);
		if (data->mode != O_WRONLY || !data->frozen || !snapshot_image_loaded(&data->handle)) {
			error = -EPERM;
			break;
		}
		error = hibernation_restore(data->platform_support);
		break;

	case SNAP_IOC_FREE:
		swsusp_free();
		memset(&data->handle, 0, sizeof(struct snapshot_handle));
		data->ready = false;
		/* The kernel threads were left frozen by the snapshot: a new one must preallocate. */
		thaw_kernel_threads();
		break;

	case SNAP_IOC_PREF_IMAGE_SIZE:
		image_size = arg;
		break;

	case SNAP_IOC_GET_IMAGE_SIZE:
		if (!data->ready) {
			error = -ENODATA;
			break;
		}
		error = put_u64(arg, (u64)snapshot_get_image_size() << PAGE_SHIFT);
		break;

	case SNAP_IOC_AVAIL_SWAP_SIZE:
		error = put_u64(arg, data->swap >= 0 ? (u64)count_swap_pages(data->swap, 1) << PAGE_SHIFT : 0);
		break;

	case SNAP_IOC_ALLOC_SWAP_PAGE:
		if (data->swap < 0 || data->swap >= MAX_SWAPFILES) {
			error = -ENODEV;
			break;
		}
		{
			const sector_t offset = alloc_swapdev_block(data->swap);
			if (offset)
				error = put_u64(arg, (u64)offset << PAGE_SHIFT);
			else
				error = -ENOSPC;
		}
		break;

	case SNAP_IOC_FREE_SWAP_PAGES:
		if (data->swap < 0 || data->swap >= MAX_SWAPFILES) {
			error = -ENODEV;
			break;
		}
		free_all_swap_pages(data->swap);
		break;

	case SNAP_IOC_SUSPEND_TO_RAM:
		if (!data->frozen) {
			error = -EPERM;
			break;
		}
		/* Tasks are frozen already: only the devices and the platform. */
		error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		data->ready = false;
		break;

	case SNAP_IOC_PLATFORM_SUPPORT:
		data->platform_support = !!arg;
		break;

	case SNAP_IOC_POWER_OFF:
		if (data->platform_support)
			error = hibernation_platform_enter();
		break;

	case SNAP_IOC_SET_SWAP_AREA: {
		struct resume_swap_area swap_area;

		if (swsusp_swap_in_use()) {
			error = -EPERM;
			break;
		}
		if (copy_from_user(&swap_area, (const void __user *)arg, sizeof(swap_area))) {
			error = -EFAULT;
			break;
		}
		error = snapshot_set_swap_area(data, &swap_area);
		break;
	}

	default:
		error = -ENOTTY;
	}
	unlock_device_hotplug();
	mutex_unlock(&pm_mutex);
	return error;
}

long snapshot_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SNAP_IOC_GET_IMAGE_SIZE:
	case SNAP_IOC_AVAIL_SWAP_SIZE:
	case SNAP_IOC_ALLOC_SWAP_PAGE:
	case SNAP_IOC_CREATE_IMAGE:
	case SNAP_IOC_SET_SWAP_AREA:
		/* A 32-bit pointer zero-extends; the argument layouts are the same on both sides. */
		return snapshot_ioctl(file, cmd, (unsigned long)(u32)arg);
	default:
		return snapshot_ioctl(file, cmd, arg);
	}
}

constinit const struct file_operations snapshot_fops = {
	.read = snapshot_read,
	.write = snapshot_write,
	.unlocked_ioctl = snapshot_ioctl,
	.compat_ioctl = snapshot_compat_ioctl,
	.open = snapshot_open,
	.release = snapshot_release,
};

constinit struct miscdevice snapshot_device = {
	.minor = SNAPSHOT_MINOR,
	.name = "snapshot",
	.fops = &snapshot_fops,
};

int __init snapshot_device_init(void)
{
	return misc_register(&snapshot_device);
}
device_initcall(snapshot_device_init);

} // namespace
