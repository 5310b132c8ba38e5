/*
 * How input devices and handlers show to user space: the class "input"
 * (whose nodes live in /dev/input), the character-device region of all
 * handlers (major 13), each device's sysfs attributes and uevent variables
 * (from which user space loads drivers by module alias), and the files
 * /proc/bus/input/devices and handlers.
 *
 * Capability sets are printed as hexadecimal words from the highest to the
 * lowest; a caller in a 32-bit system call gets each 64-bit word as two
 * 32-bit halves, as a 32-bit program expects of its own long words.
 */
#define pr_fmt(fmt) "input: " fmt

#include "input_internal.h"
#include <varno/cdev.h>
#include <varno/compat.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/wait.h>
#include <asm/thread_info.h>

namespace {

constexpr unsigned int INPUT_MAX_CHAR_DEVICES = 1024;

constinit DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
constinit int input_devices_state;
constinit struct proc_dir_entry *proc_bus_input_dir;

/* The caller runs a 32-bit (ia32 or x32) system call. */
bool input_compat_caller(void)
{
	if (current->flags & PF_KTHREAD)
		return false;
	return (current_thread_info()->status & TS_COMPAT) || in_x32_syscall();
}

size_t room(int size, int len)
{
	return len < size ? (size_t)(size - len) : 0;
}

int input_bits_to_string(char *buf, int buf_size, unsigned long bits, bool skip_empty)
{
	int len = 0;

	if (input_compat_caller()) {
		u32 dword = (u32)(bits >> 32);
		if (dword || !skip_empty)
			len += snprintf(buf, room(buf_size, 0), "%x ", dword);
		dword = (u32)bits;
		if (dword || !skip_empty || len)
			len += snprintf(buf + len, room(buf_size, len), "%x", dword);
	} else if (bits || !skip_empty) {
		len += snprintf(buf, room(buf_size, 0), "%lx", bits);
	}
	return len;
}

/*
 * The bitmap text of codes 0..max; the length returned counts the whole
 * text even when the buffer cut it.
 */
int input_print_bitmap(char *buf, int buf_size, const unsigned long *bitmap, unsigned int max,
		       bool add_cr)
{
	int len = 0;
	bool skip_empty = true;

	for (int i = (int)BITS_TO_LONGS(max) - 1; i >= 0; i--) {
		len += input_bits_to_string(buf + len, (int)room(buf_size, len), bitmap[i], skip_empty);
		/* Once something was printed, every later word is, zero or not. */
		if (len) {
			skip_empty = false;
			if (i > 0)
				len += snprintf(buf + len, room(buf_size, len), " ");
		}
	}

	if (len == 0)
		len = snprintf(buf, room(buf_size, 0), "%d", 0);
	if (add_cr)
		len += snprintf(buf + len, room(buf_size, len), "\n");
	return len;
}

int input_print_modalias_bits(char *buf, int size, char name, const unsigned long *bm,
			      unsigned int min_bit, unsigned int max_bit)
{
	int len = snprintf(buf, room(size, 0), "%c", name);
	for (unsigned int i = min_bit; i < max_bit; i++)
		if (test_bit(i, bm))
			len += snprintf(buf + len, room(size, len), "%X,", i);
	return len;
}

ssize_t attr_text(char *buf, int len)
{
	return min(len, (int)PAGE_SIZE);
}

/* ---- sysfs attributes ---- */

ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *s = to_input_dev(dev)->name;
	return attr_text(buf, scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : ""));
}

ssize_t phys_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *s = to_input_dev(dev)->phys;
	return attr_text(buf, scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : ""));
}

ssize_t uniq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *s = to_input_dev(dev)->uniq;
	return attr_text(buf, scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : ""));
}

ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int len = input_print_modalias(buf, PAGE_SIZE, to_input_dev(dev), 1);
	return attr_text(buf, len);
}

ssize_t properties_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int len = input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->propbit, INPUT_PROP_MAX, true);
	return attr_text(buf, len);
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(phys);
DEVICE_ATTR_RO(uniq);
DEVICE_ATTR_RO(modalias);
DEVICE_ATTR_RO(properties);

constinit struct attribute *input_dev_attrs[] = {
	&dev_attr_name.attr,	 &dev_attr_phys.attr,	    &dev_attr_uniq.attr,
	&dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr,
};

constinit const struct attribute_group input_dev_attr_group = {
	.attrs = input_dev_attrs,
};

#define INPUT_DEV_ID_ATTR(field)                                                              \
	ssize_t id_##field##_show(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                     \
		return scnprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(dev)->id.field);     \
	}                                                                                     \
	DEVICE_ATTR_RO_NAMED(dev_attr_id_##field, #field, id_##field##_show)

INPUT_DEV_ID_ATTR(bustype);
INPUT_DEV_ID_ATTR(vendor);
INPUT_DEV_ID_ATTR(product);
INPUT_DEV_ID_ATTR(version);

constinit struct attribute *input_dev_id_attrs[] = {
	&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr, &dev_attr_id_product.attr,
	&dev_attr_id_version.attr, nullptr,
};

constinit const struct attribute_group input_dev_id_attr_group = {
	.name = "id",
	.attrs = input_dev_id_attrs,
};

#define INPUT_DEV_CAP_ATTR(ev, bm)                                                            \
	ssize_t cap_##bm##_show(struct device *dev, struct device_attribute *attr, char *buf)    \
	{                                                                                     \
		int len = input_print_bitmap(buf, PAGE_SIZE, to_input_dev(dev)->bm##bit,       \
					     ev##_MAX, true);                                  \
		return attr_text(buf, len);                                                   \
	}                                                                                     \
	DEVICE_ATTR_RO_NAMED(dev_attr_cap_##bm, #bm, cap_##bm##_show)

INPUT_DEV_CAP_ATTR(EV, ev);
INPUT_DEV_CAP_ATTR(KEY, key);
INPUT_DEV_CAP_ATTR(REL, rel);
INPUT_DEV_CAP_ATTR(ABS, abs);
INPUT_DEV_CAP_ATTR(MSC, msc);
INPUT_DEV_CAP_ATTR(LED, led);
INPUT_DEV_CAP_ATTR(SND, snd);
INPUT_DEV_CAP_ATTR(FF, ff);
INPUT_DEV_CAP_ATTR(SW, sw);

constinit struct attribute *input_dev_caps_attrs[] = {
	&dev_attr_cap_ev.attr,	&dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
	&dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
	&dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,	&dev_attr_cap_sw.attr,
	nullptr,
};

constinit const struct attribute_group input_dev_caps_attr_group = {
	.name = "capabilities",
	.attrs = input_dev_caps_attrs,
};

constinit const struct attribute_group *input_dev_attr_groups[] = {
	&input_dev_attr_group,
	&input_dev_id_attr_group,
	&input_dev_caps_attr_group,
	nullptr,
};

/* ---- uevents ---- */

int input_add_uevent_bm_var(struct kobj_uevent_env *env, const char *name,
			    const unsigned long *bitmap, unsigned int max)
{
	if (add_uevent_var(env, "%s", name))
		return -ENOMEM;

	/* Continue the variable just added, over its terminating zero. */
	int space = (int)(sizeof(env->buf) - (size_t)env->buflen);
	int len = input_print_bitmap(&env->buf[env->buflen - 1], space, bitmap, max, false);
	if (len >= space)
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

int input_add_uevent_modalias_var(struct kobj_uevent_env *env, const struct input_dev *dev)
{
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;

	int space = (int)(sizeof(env->buf) - (size_t)env->buflen);
	int len = input_print_modalias(&env->buf[env->buflen - 1], space, dev, 0);
	if (len >= space)
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

int input_dev_uevent(struct device *device, struct kobj_uevent_env *env)
{
	struct input_dev *dev = to_input_dev(device);

	if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor,
			   dev->id.product, dev->id.version))
		return -ENOMEM;
	if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
		return -ENOMEM;
	if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
		return -ENOMEM;
	if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
		return -ENOMEM;

	if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, INPUT_PROP_MAX) ||
	    input_add_uevent_bm_var(env, "EV=", dev->evbit, EV_MAX))
		return -ENOMEM;

	struct {
		unsigned int type;
		const char *name;
		const unsigned long *bits;
		unsigned int max;
	} const sets[] = {
		{ EV_KEY, "KEY=", dev->keybit, KEY_MAX }, { EV_REL, "REL=", dev->relbit, REL_MAX },
		{ EV_ABS, "ABS=", dev->absbit, ABS_MAX }, { EV_MSC, "MSC=", dev->mscbit, MSC_MAX },
		{ EV_LED, "LED=", dev->ledbit, LED_MAX }, { EV_SND, "SND=", dev->sndbit, SND_MAX },
		{ EV_FF, "FF=", dev->ffbit, FF_MAX },	  { EV_SW, "SW=", dev->swbit, SW_MAX },
	};
	for (const auto &s : sets)
		if (test_bit(s.type, dev->evbit) && input_add_uevent_bm_var(env, s.name, s.bits, s.max))
			return -ENOMEM;

	return input_add_uevent_modalias_var(env, dev);
}

char *input_devnode(struct device *dev, umode_t *mode)
{
	return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

/* ---- /proc/bus/input ---- */

struct input_seq_state {
	unsigned short pos;
	bool mutex_acquired;
};

void *input_seq_start_list(struct seq_file *seq, loff_t *pos, struct list_head *list)
{
	auto *state = static_cast<struct input_seq_state *>(seq->private_);

	int error = mutex_lock_interruptible(&input_mutex);
	if (error) {
		state->mutex_acquired = false;
		return ERR_PTR(error);
	}
	state->mutex_acquired = true;
	state->pos = (unsigned short)*pos;
	return seq_list_start(list, *pos);
}

void input_seq_stop(struct seq_file *seq, void *v)
{
	auto *state = static_cast<struct input_seq_state *>(seq->private_);
	if (state->mutex_acquired)
		mutex_unlock(&input_mutex);
}

void *input_devices_seq_start(struct seq_file *seq, loff_t *pos)
{
	return input_seq_start_list(seq, pos, &input_dev_list);
}

void *input_devices_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &input_dev_list, pos);
}

void input_seq_print_bitmap(struct seq_file *seq, const char *name, const unsigned long *bitmap,
			    unsigned int max)
{
	seq_printf(seq, "B: %s=", name);

	bool skip_empty = true;
	for (int i = (int)BITS_TO_LONGS(max) - 1; i >= 0; i--) {
		char word[24];
		if (input_bits_to_string(word, sizeof(word), bitmap[i], skip_empty)) {
			skip_empty = false;
			seq_puts(seq, word);
			if (i > 0)
				seq_putc(seq, ' ');
		}
	}
	if (skip_empty)
		seq_putc(seq, '0');
	seq_putc(seq, '\n');
}

int input_devices_seq_show(struct seq_file *seq, void *v)
{
	struct input_dev *dev = container_of(static_cast<struct list_head *>(v), struct input_dev,
					     node);
	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);

	seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype,
		   dev->id.vendor, dev->id.product, dev->id.version);
	seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
	seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
	seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
	seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
	seq_puts(seq, "H: Handlers=");
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node)
		seq_printf(seq, "%s ", handle->name);
	seq_putc(seq, '\n');

	input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
	input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);

	struct {
		unsigned int type;
		const char *name;
		const unsigned long *bits;
		unsigned int max;
	} const sets[] = {
		{ EV_KEY, "KEY", dev->keybit, KEY_MAX }, { EV_REL, "REL", dev->relbit, REL_MAX },
		{ EV_ABS, "ABS", dev->absbit, ABS_MAX }, { EV_MSC, "MSC", dev->mscbit, MSC_MAX },
		{ EV_LED, "LED", dev->ledbit, LED_MAX }, { EV_SND, "SND", dev->sndbit, SND_MAX },
		{ EV_FF, "FF", dev->ffbit, FF_MAX },	 { EV_SW, "SW", dev->swbit, SW_MAX },
	};
	for (const auto &s : sets)
		if (test_bit(s.type, dev->evbit))
			input_seq_print_bitmap(seq, s.name, s.bits, s.max);

	seq_putc(seq, '\n');
	kfree(path);
	return 0;
}

constinit const struct seq_operations input_devices_seq_ops = {
	.start = input_devices_seq_start,
	.stop = input_seq_stop,
	.next = input_devices_seq_next,
	.show = input_devices_seq_show,
};

unsigned int input_proc_devices_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &input_devices_poll_wait, wait);
	u64 state = (u64)READ_ONCE(input_devices_state);
	if (file->f_version != state) {
		file->f_version = state;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

int input_proc_devices_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &input_devices_seq_ops, sizeof(struct input_seq_state));
}

constinit const struct file_operations input_devices_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = input_proc_devices_poll,
	.open = input_proc_devices_open,
	.release = seq_release_private,
};

void *input_handlers_seq_start(struct seq_file *seq, loff_t *pos)
{
	return input_seq_start_list(seq, pos, &input_handler_list);
}

void *input_handlers_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<struct input_seq_state *>(seq->private_);
	state->pos = (unsigned short)(*pos + 1);
	return seq_list_next(v, &input_handler_list, pos);
}

int input_handlers_seq_show(struct seq_file *seq, void *v)
{
	struct input_handler *handler = container_of(static_cast<struct list_head *>(v),
						     struct input_handler, node);
	auto *state = static_cast<struct input_seq_state *>(seq->private_);

	seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
	if (handler->filter)
		seq_puts(seq, " (filter)");
	if (handler->legacy_minors)
		seq_printf(seq, " Minor=%d", handler->minor);
	seq_putc(seq, '\n');
	return 0;
}

constinit const struct seq_operations input_handlers_seq_ops = {
	.start = input_handlers_seq_start,
	.stop = input_seq_stop,
	.next = input_handlers_seq_next,
	.show = input_handlers_seq_show,
};

int input_proc_handlers_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &input_handlers_seq_ops, sizeof(struct input_seq_state));
}

constinit const struct file_operations input_handlers_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = input_proc_handlers_open,
	.release = seq_release_private,
};

int __init input_proc_init(void)
{
	proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
	if (!proc_bus_input_dir)
		return -ENOMEM;

	if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops))
		goto fail;
	if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops))
		goto fail;
	return 0;

fail:
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("bus/input", nullptr);
	return -ENOMEM;
}

} // namespace

extern "C" {

const struct device_type input_dev_type = {
	.groups = input_dev_attr_groups,
	.uevent = input_dev_uevent,
	.release = input_dev_release,
	.pm = &input_dev_pm_ops,
};

struct class_ input_class = {
	.name = "input",
	.devnode = input_devnode,
};
EXPORT_SYMBOL_GPL(input_class);

void input_wakeup_procfs_readers(void)
{
	WRITE_ONCE(input_devices_state, input_devices_state + 1);
	wake_up(&input_devices_poll_wait);
}

int input_print_modalias(char *buf, int size, const struct input_dev *dev, int add_cr)
{
	int len = snprintf(buf, room(size, 0), "input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype,
			   dev->id.vendor, dev->id.product, dev->id.version);

	struct {
		char letter;
		const unsigned long *bits;
		unsigned int min, max;
	} const sets[] = {
		{ 'e', dev->evbit, 0, EV_MAX },	   { 'k', dev->keybit, KEY_MIN_INTERESTING, KEY_MAX },
		{ 'r', dev->relbit, 0, REL_MAX },  { 'a', dev->absbit, 0, ABS_MAX },
		{ 'm', dev->mscbit, 0, MSC_MAX },  { 'l', dev->ledbit, 0, LED_MAX },
		{ 's', dev->sndbit, 0, SND_MAX },  { 'f', dev->ffbit, 0, FF_MAX },
		{ 'w', dev->swbit, 0, SW_MAX },
	};
	for (const auto &s : sets)
		len += input_print_modalias_bits(buf + len, (int)room(size, len), s.letter, s.bits,
						 s.min, s.max);

	if (add_cr)
		len += snprintf(buf + len, room(size, len), "\n");
	return len;
}
EXPORT_SYMBOL(input_print_modalias);

} // extern "C"

namespace {

int __init input_init(void)
{
	int err = class_register(&input_class);
	if (err) {
		pr_err("unable to register input_dev class\n");
		return err;
	}

	err = input_proc_init();
	if (err)
		goto fail1;

	err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MAX_CHAR_DEVICES, "input");
	if (err) {
		pr_err("unable to register char major %d", INPUT_MAJOR);
		goto fail2;
	}
	return 0;

fail2:
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("handlers", proc_bus_input_dir);
	remove_proc_entry("bus/input", nullptr);
fail1:
	class_unregister(&input_class);
	return err;
}

} // namespace

subsys_initcall(input_init);
