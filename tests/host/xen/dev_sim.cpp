/*
 * What the guest's character devices need from the rest of the kernel: the
 * misc-device registry, the capability check, user copies and page
 * remapping, as plain host memory with a chosen range that faults.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/bitops.h>
#include <varno/console.h>
#include <varno/fb.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/fs.h>
#include <varno/kobject.h>
#include <varno/vmalloc.h>
#include <varno/input.h>
#include <varno/miscdevice.h>
#include <varno/mm_fault.h>
#include <varno/moduleparam.h>
#include <varno/mm_space.h>
#include <varno/uaccess.h>
#include "host_unprefix.h"

namespace xensim {
DevSim dsim;
} // namespace xensim

using namespace xensim;

/* Bytes of [p, p + n) before the faulting range, or n when it is not touched. */
static unsigned long before_fault(const void *p, unsigned long n)
{
	const char *c = static_cast<const char *>(p);
	if (!dsim.fault_at || c + n <= dsim.fault_at || c >= dsim.fault_at + dsim.fault_len)
		return n;
	return c < dsim.fault_at ? (unsigned long)(dsim.fault_at - c) : 0;
}

extern "C" {

mm_segment_t get_fs(void)
{
	return KERNEL_DS;
}

void set_fs(mm_segment_t fs) {}

/* Copies up to the faulting range; answers the bytes not copied. */
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	unsigned long ok = before_fault(to, len);
	unsigned long ok_from = before_fault(from, len);
	if (ok_from < ok)
		ok = ok_from;
	memcpy(to, from, ok);
	return len - ok;
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)(sizeof(env->envp) / sizeof(env->envp[0])))
		return -ENOMEM;
	va_list ap;
	va_start(ap, format);
	const int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, ap);
	va_end(ap);
	if (len >= (int)(sizeof(env->buf) - env->buflen))
		return -ENOMEM;
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

bool capable(int cap)
{
	return cap == CAP_SYS_ADMIN && dsim.admin;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	return 0;
}

int misc_register(struct miscdevice *misc)
{
	dsim.misc.push_back(misc->name);
	dsim.misc_devices.push_back(misc);
	return 0;
}

void misc_deregister(struct miscdevice *misc)
{
	auto it = std::find(dsim.misc_devices.begin(), dsim.misc_devices.end(), misc);
	if (it != dsim.misc_devices.end())
		dsim.misc_devices.erase(it);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	if (dsim.remap_refused)
		return -ENOMEM;
	dsim.remapped_pfn = pfn;
	dsim.remapped_size = size;
	return 0;
}

} // extern "C"

/* The input layer as the front ends use it: devices and their capabilities, and what they report. */

extern "C" {

struct input_dev *input_allocate_device(void)
{
	return static_cast<struct input_dev *>(calloc(1, sizeof(struct input_dev)));
}

void input_free_device(struct input_dev *dev)
{
	if (!dev)
		return;
	free(dev->absinfo);
	free(dev);
}

int input_register_device(struct input_dev *dev)
{
	if (dsim.input_registrations++ == dsim.input_register_fails_at)
		return -ENOMEM;
	dsim.inputs.push_back(dev);
	return 0;
}

void input_unregister_device(struct input_dev *dev)
{
	dsim.inputs.erase(std::remove(dsim.inputs.begin(), dsim.inputs.end(), dev), dsim.inputs.end());
	input_free_device(dev);
}

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
	__set_bit(type, dev->evbit);
	if (type == EV_KEY)
		__set_bit(code, dev->keybit);
	else if (type == EV_REL)
		__set_bit(code, dev->relbit);
	else if (type == EV_ABS)
		__set_bit(code, dev->absbit);
}

void input_alloc_absinfo(struct input_dev *dev)
{
	if (!dev->absinfo)
		dev->absinfo = static_cast<struct input_absinfo *>(calloc(ABS_CNT, sizeof(struct input_absinfo)));
}

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat)
{
	input_alloc_absinfo(dev);
	dev->absinfo[axis].minimum = min;
	dev->absinfo[axis].maximum = max;
	dev->absinfo[axis].fuzz = fuzz;
	dev->absinfo[axis].flat = flat;
	__set_bit(EV_ABS, dev->evbit);
	__set_bit(axis, dev->absbit);
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	dsim.input_events.push_back({ dev, type, code, value });
}

} // extern "C"

/* Frame buffers as the front end uses them: allocation, registration and the drawing routines. */


extern "C" {

struct fb_info *framebuffer_alloc(size_t size, struct device *dev)
{
	char *p = static_cast<char *>(calloc(1, sizeof(struct fb_info) + size));
	if (!p)
		return nullptr;
	struct fb_info *info = reinterpret_cast<struct fb_info *>(p);
	if (size)
		info->par = p + sizeof(struct fb_info);
	return info;
}

void framebuffer_release(struct fb_info *info)
{
	free(info);
}

/*
 * The core's lifetime of a frame buffer: the registration holds one
 * reference and every open file another; the last drop calls the driver's
 * fb_destroy.
 */
static void fb_sim_put(struct fb_info *info)
{
	if (atomic_dec_and_test(&info->count) && info->fbops->fb_destroy)
		info->fbops->fb_destroy(info);
}

int register_framebuffer(struct fb_info *info)
{
	if (dsim.fb_register_fails)
		return -EINVAL;
	atomic_set(&info->count, 1);
	dsim.fbs.push_back(info);
	return 0;
}

int unregister_framebuffer(struct fb_info *info)
{
	dsim.fbs.erase(std::remove(dsim.fbs.begin(), dsim.fbs.end(), info), dsim.fbs.end());
	fb_sim_put(info);
	return 0;
}

} // extern "C"

void xensim::fb_sim_open(struct fb_info *info)
{
	atomic_inc(&info->count);
}

void xensim::fb_sim_release(struct fb_info *info)
{
	fb_sim_put(info);
}

extern "C" {

int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp)
{
	cmap->red = static_cast<unsigned short *>(calloc((size_t)len, 2));
	cmap->green = static_cast<unsigned short *>(calloc((size_t)len, 2));
	cmap->blue = static_cast<unsigned short *>(calloc((size_t)len, 2));
	cmap->len = (unsigned int)len;
	return 0;
}

void fb_dealloc_cmap(struct fb_cmap *cmap)
{
	free(cmap->red);
	free(cmap->green);
	free(cmap->blue);
	cmap->red = cmap->green = cmap->blue = nullptr;
	cmap->len = 0;
}

void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect) { dsim.draws.push_back("fillrect"); }
void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area) { dsim.draws.push_back("copyarea"); }
void sys_imageblit(struct fb_info *info, const struct fb_image *image) { dsim.draws.push_back("imageblit"); }

ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos)
{
	return -ENOSYS;
}

ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos)
{
	dsim.draws.push_back("write");
	return (ssize_t)count;
}

void fb_deferred_io_init(struct fb_info *info)
{
	INIT_LIST_HEAD(&info->fbdefio->pagelist);
}

void fb_deferred_io_cleanup(struct fb_info *info)
{
	if (std::find(dsim.fbs.begin(), dsim.fbs.end(), info) != dsim.fbs.end())
		dsim.fb_defio_cleaned_registered = true;
	INIT_LIST_HEAD(&info->fbdefio->pagelist);
}

/* Frames of virtual allocations: a made-up frame for each page, above guest RAM. */
unsigned long vmalloc_to_pfn(const void *addr)
{
	return 0x800000 | (((unsigned long)addr >> 12) & 0xfffff);
}

/* Boot parameters are not parsed in the simulation: the drivers' defaults stand. */
const struct kernel_param_ops param_ops_int = {};
const struct kernel_param_ops param_array_ops = {};

struct console *console_drivers;
int console_set_on_cmdline;
void console_lock(void) {}
void console_unlock(void) {}

int unregister_console(struct console *con)
{
	dsim.console_registrations.push_back(std::string("-") + con->name);
	return 0;
}

void register_console(struct console *con)
{
	dsim.console_registrations.push_back(std::string("+") + con->name);
}

} // extern "C"

/* System buses and uevents. */

extern "C" {

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	dsim.subsystems.push_back(subsys->name);
	return 0;
}

void bus_unregister(struct bus_type *bus)
{
	dsim.subsystems.erase(std::remove(dsim.subsystems.begin(), dsim.subsystems.end(), bus->name),
			      dsim.subsystems.end());
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	dsim.uevents.push_back((int)action);
	return 0;
}

} // extern "C"

/* The MMCONFIG regions the PCI code reserved (the test fills the list). */
extern "C" {
struct list_head pci_mmcfg_list = LIST_HEAD_INIT(pci_mmcfg_list);
}
