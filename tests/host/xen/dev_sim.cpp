/*
 * What the guest's character devices need from the rest of the kernel: the
 * misc-device registry, the capability check, user copies and page
 * remapping, as plain host memory with a chosen range that faults.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/bitops.h>
#include <varno/fs.h>
#include <varno/input.h>
#include <varno/miscdevice.h>
#include <varno/mm_fault.h>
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
	return 0;
}

void misc_deregister(struct miscdevice *misc) {}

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
