/*
 * /dev/gpiochipN: chip and line information, and lines taken by user
 * space as handles (up to 64 lines with one configuration, values read and
 * written together) or events (one input line whose edges its interrupt
 * thread queues, timestamped, for reads and polls). Handles and events
 * are files of their own; they and the chip file hold the chip's device.
 */
#include "gpiolib.h"
#include <uapi/varno/gpio.h>
#include <varno/anon_inodes.h>
#include <varno/cdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/interrupt.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

constexpr u32 GPIOHANDLE_REQUEST_VALID_FLAGS = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
					       GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
					       GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr u32 GPIOEVENT_REQUEST_VALID_FLAGS = GPIOEVENT_REQUEST_BOTH_EDGES;
constexpr unsigned int EVENT_QUEUE = 16;

/* A label copied from a record, or NULL when it is empty. */
char *copy_label(char *label)
{
	label[31] = '\0';
	if (!label[0])
		return nullptr;
	return kstrdup(label, GFP_KERNEL);
}

void apply_handle_flags(struct gpio_desc *desc, u32 lflags)
{
	if (lflags & GPIOHANDLE_REQUEST_ACTIVE_LOW)
		set_bit(DESC_ACTIVE_LOW, &desc->flags);
	if (lflags & GPIOHANDLE_REQUEST_OPEN_DRAIN)
		set_bit(DESC_OPEN_DRAIN, &desc->flags);
	if (lflags & GPIOHANDLE_REQUEST_OPEN_SOURCE)
		set_bit(DESC_OPEN_SOURCE, &desc->flags);
}

/*
 * A new read-only file for a handle or event, its descriptor number in the
 * record copied back. *made: a file was made (whose release then undid the
 * request when the copy failed).
 */
template <typename Rec>
int install_file(const char *name, const struct file_operations *fops, void *priv, Rec *rec, void __user *ip,
		 bool *made)
{
	*made = false;
	int fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, O_RDONLY | O_CLOEXEC);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	*made = true;
	rec->fd = fd;
	if (copy_to_user(ip, rec, sizeof(*rec))) {
		/* The file's release undoes the request. */
		fput(file);
		put_unused_fd((unsigned int)fd);
		return -EFAULT;
	}
	fd_install((unsigned int)fd, file);
	return 0;
}

/* ---- line handles ---- */

struct linehandle_state {
	struct gpio_device *gdev;
	const char *label;
	struct gpio_desc *descs[GPIOHANDLES_MAX];
	u32 numdescs;
};

long linehandle_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
	auto *lh = static_cast<struct linehandle_state *>(filep->private_data);
	void __user *ip = reinterpret_cast<void __user *>(arg);
	struct gpiohandle_data ghd;
	int vals[GPIOHANDLES_MAX];

	if (cmd == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
		memset(&ghd, 0, sizeof(ghd));
		for (u32 i = 0; i < lh->numdescs; i++) {
			int val = gpiod_get_value_cansleep(lh->descs[i]);
			if (val < 0)
				return val;
			ghd.values[i] = (u8)val;
		}
		return copy_to_user(ip, &ghd, sizeof(ghd)) ? -EFAULT : 0;
	}
	if (cmd == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
		if (copy_from_user(&ghd, ip, sizeof(ghd)))
			return -EFAULT;
		for (u32 i = 0; i < lh->numdescs; i++)
			vals[i] = !!ghd.values[i];
		gpiod_set_array_value_cansleep(lh->numdescs, lh->descs, vals);
		return 0;
	}
	return -EINVAL;
}

long linehandle_ioctl_compat(struct file *filep, unsigned int cmd, unsigned long arg)
{
	return linehandle_ioctl(filep, cmd, (unsigned long)(u32)arg);
}

void linehandle_free(struct linehandle_state *lh)
{
	for (u32 i = 0; i < lh->numdescs; i++)
		gpiod_free(lh->descs[i]);
	kfree(lh->label);
	put_device(&lh->gdev->dev);
	kfree(lh);
}

int linehandle_release(struct inode *, struct file *filep)
{
	linehandle_free(static_cast<struct linehandle_state *>(filep->private_data));
	return 0;
}

const struct file_operations linehandle_fileops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.unlocked_ioctl = linehandle_ioctl,
	.compat_ioctl = linehandle_ioctl_compat,
	.release = linehandle_release,
};

int linehandle_create(struct gpio_device *gdev, void __user *ip)
{
	struct gpiohandle_request handlereq;
	int ret;

	if (copy_from_user(&handlereq, ip, sizeof(handlereq)))
		return -EFAULT;
	if (handlereq.lines == 0 || handlereq.lines > GPIOHANDLES_MAX)
		return -EINVAL;

	auto *lh = static_cast<struct linehandle_state *>(kzalloc(sizeof(struct linehandle_state), GFP_KERNEL));
	if (!lh)
		return -ENOMEM;
	lh->gdev = gdev;
	get_device(&gdev->dev);
	char *label = copy_label(handlereq.consumer_label);
	if (handlereq.consumer_label[0] && !label) {
		put_device(&gdev->dev);
		kfree(lh);
		return -ENOMEM;
	}
	lh->label = label;

	u32 lflags = handlereq.flags;
	for (u32 i = 0; i < handlereq.lines; i++) {
		u32 offset = handlereq.lineoffsets[i];
		if (offset >= gdev->ngpio || (lflags & ~GPIOHANDLE_REQUEST_VALID_FLAGS)) {
			ret = -EINVAL;
			goto out_free;
		}
		struct gpio_desc *desc = &gdev->descs[offset];
		ret = gpiod_request(desc, lh->label);
		if (ret)
			goto out_free;
		lh->descs[i] = desc;
		lh->numdescs = i + 1;
		apply_handle_flags(desc, lflags);
		if (lflags & GPIOHANDLE_REQUEST_OUTPUT)
			ret = gpiod_direction_output(desc, !!handlereq.default_values[i]);
		else if (lflags & GPIOHANDLE_REQUEST_INPUT)
			ret = gpiod_direction_input(desc);
		if (ret)
			goto out_free;
		dev_dbg(&gdev->dev, "registered chardev handle for line %d\n", (int)offset);
	}

	bool made;
	ret = install_file("gpio-linehandle", &linehandle_fileops, lh, &handlereq, ip, &made);
	if (ret) {
		if (!made)
			linehandle_free(lh);
		return ret;
	}
	dev_dbg(&gdev->dev, "registered chardev handle for %d lines\n", (int)lh->numdescs);
	return 0;

out_free:
	linehandle_free(lh);
	return ret;
}

/* ---- line events ---- */

struct lineevent_state {
	struct gpio_device *gdev;
	const char *label;
	struct gpio_desc *desc;
	u32 eflags;
	int irq;
	wait_queue_head_t wait;
	/* Written by the event thread alone, read under read_lock. */
	unsigned int in, out;
	struct gpioevent_data events[EVENT_QUEUE];
	struct mutex read_lock;
};

bool events_empty(const struct lineevent_state *le)
{
	return READ_ONCE(le->in) == READ_ONCE(le->out);
}

unsigned int lineevent_poll(struct file *filep, struct poll_table_struct *wait)
{
	auto *le = static_cast<struct lineevent_state *>(filep->private_data);
	poll_wait(filep, &le->wait, wait);
	return events_empty(le) ? 0 : POLLIN | POLLRDNORM;
}

ssize_t lineevent_read(struct file *filep, char __user *buf, size_t count, loff_t *)
{
	auto *le = static_cast<struct lineevent_state *>(filep->private_data);
	const size_t esize = sizeof(struct gpioevent_data);

	if (count < esize)
		return -EINVAL;
	for (;;) {
		if (events_empty(le)) {
			if (filep->f_flags & O_NONBLOCK)
				return -EAGAIN;
			if (wait_event_interruptible(le->wait, !events_empty(le)))
				return -ERESTARTSYS;
		}
		if (mutex_lock_interruptible(&le->read_lock))
			return -ERESTARTSYS;
		size_t copied = 0;
		while (!events_empty(le) && copied + esize <= count) {
			smp_rmb();
			struct gpioevent_data ev = le->events[le->out % EVENT_QUEUE];
			if (copy_to_user(buf + copied, &ev, esize)) {
				mutex_unlock(&le->read_lock);
				return -EFAULT;
			}
			smp_mb(); /* the record is read before its slot is given back */
			WRITE_ONCE(le->out, le->out + 1);
			copied += esize;
		}
		mutex_unlock(&le->read_lock);
		if (copied)
			return (ssize_t)copied;
		/* Another reader took them. */
		if (filep->f_flags & O_NONBLOCK)
			return -EAGAIN;
	}
}

int lineevent_release(struct inode *, struct file *filep)
{
	auto *le = static_cast<struct lineevent_state *>(filep->private_data);
	free_irq((unsigned int)le->irq, le);
	gpiod_free(le->desc);
	kfree(le->label);
	put_device(&le->gdev->dev);
	kfree(le);
	return 0;
}

long lineevent_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
	auto *le = static_cast<struct lineevent_state *>(filep->private_data);
	void __user *ip = reinterpret_cast<void __user *>(arg);

	if (cmd == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
		struct gpiohandle_data ghd;
		memset(&ghd, 0, sizeof(ghd));
		int val = gpiod_get_value_cansleep(le->desc);
		if (val < 0)
			return val;
		ghd.values[0] = (u8)val;
		return copy_to_user(ip, &ghd, sizeof(ghd)) ? -EFAULT : 0;
	}
	return -EINVAL;
}

long lineevent_ioctl_compat(struct file *filep, unsigned int cmd, unsigned long arg)
{
	return lineevent_ioctl(filep, cmd, (unsigned long)(u32)arg);
}

const struct file_operations lineevent_fileops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.read = lineevent_read,
	.poll = lineevent_poll,
	.unlocked_ioctl = lineevent_ioctl,
	.compat_ioctl = lineevent_ioctl_compat,
	.release = lineevent_release,
};

irqreturn_t lineevent_irq_thread(int, void *p)
{
	auto *le = static_cast<struct lineevent_state *>(p);
	struct gpioevent_data ge = {};

	ge.timestamp = ktime_get_real_ns();
	int level = gpiod_get_value_cansleep(le->desc);
	if (le->eflags & GPIOEVENT_REQUEST_RISING_EDGE && le->eflags & GPIOEVENT_REQUEST_FALLING_EDGE)
		ge.id = level ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
	else if (le->eflags & GPIOEVENT_REQUEST_RISING_EDGE && level)
		ge.id = GPIOEVENT_EVENT_RISING_EDGE;
	else if (le->eflags & GPIOEVENT_REQUEST_FALLING_EDGE && !level)
		ge.id = GPIOEVENT_EVENT_FALLING_EDGE;
	else
		return IRQ_NONE;

	/* A full queue drops the event. */
	if (le->in - READ_ONCE(le->out) < EVENT_QUEUE) {
		le->events[le->in % EVENT_QUEUE] = ge;
		smp_wmb(); /* the record is written before it is counted */
		WRITE_ONCE(le->in, le->in + 1);
		wake_up_poll(&le->wait, POLLIN);
	}
	return IRQ_HANDLED;
}

int lineevent_create(struct gpio_device *gdev, void __user *ip)
{
	struct gpioevent_request eventreq;
	int ret;

	if (copy_from_user(&eventreq, ip, sizeof(eventreq)))
		return -EFAULT;
	auto *le = static_cast<struct lineevent_state *>(kzalloc(sizeof(struct lineevent_state), GFP_KERNEL));
	if (!le)
		return -ENOMEM;
	le->gdev = gdev;
	get_device(&gdev->dev);
	char *label = copy_label(eventreq.consumer_label);
	if (eventreq.consumer_label[0] && !label) {
		ret = -ENOMEM;
		goto out_free_le;
	}
	le->label = label;

	{
		u32 offset = eventreq.lineoffset;
		u32 lflags = eventreq.handleflags;
		u32 eflags = eventreq.eventflags;
		if (offset >= gdev->ngpio || (lflags & ~GPIOHANDLE_REQUEST_VALID_FLAGS) ||
		    (eflags & ~GPIOEVENT_REQUEST_VALID_FLAGS) || (lflags & GPIOHANDLE_REQUEST_OUTPUT)) {
			ret = -EINVAL;
			goto out_free_label;
		}
		struct gpio_desc *desc = &gdev->descs[offset];
		ret = gpiod_request(desc, le->label);
		if (ret)
			goto out_free_label;
		le->desc = desc;
		le->eflags = eflags;
		apply_handle_flags(desc, lflags);
		ret = gpiod_direction_input(desc);
		if (ret)
			goto out_free_desc;
		le->irq = gpiod_to_irq(desc);
		if (le->irq <= 0) {
			ret = -ENODEV;
			goto out_free_desc;
		}
		unsigned long irqflags = IRQ_REQ_SHARED | IRQ_REQ_ONESHOT;
		if (eflags & GPIOEVENT_REQUEST_RISING_EDGE)
			irqflags |= IRQ_TYPE_EDGE_RISING;
		if (eflags & GPIOEVENT_REQUEST_FALLING_EDGE)
			irqflags |= IRQ_TYPE_EDGE_FALLING;
		init_waitqueue_head(&le->wait);
		mutex_init(&le->read_lock);
		ret = request_threaded_irq((unsigned int)le->irq, nullptr, lineevent_irq_thread, irqflags,
					   le->label ? le->label : "gpio-event", le);
		if (ret)
			goto out_free_desc;
	}

	bool made;
	ret = install_file("gpio-event", &lineevent_fileops, le, &eventreq, ip, &made);
	if (ret && !made) {
		free_irq((unsigned int)le->irq, le);
		goto out_free_desc;
	}
	return ret;

out_free_desc:
	gpiod_free(le->desc);
out_free_label:
	kfree(le->label);
out_free_le:
	put_device(&gdev->dev);
	kfree(le);
	return ret;
}

/* ---- the chip file ---- */

long gpio_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *gdev = static_cast<struct gpio_device *>(filp->private_data);
	struct gpio_chip *chip = gdev->chip;
	void __user *ip = reinterpret_cast<void __user *>(arg);

	if (!chip)
		return -ENODEV;
	if (cmd == GPIO_GET_CHIPINFO_IOCTL) {
		struct gpiochip_info chipinfo;
		memset(&chipinfo, 0, sizeof(chipinfo));
		strscpy(chipinfo.name, dev_name(&gdev->dev), sizeof(chipinfo.name));
		strscpy(chipinfo.label, gdev->label, sizeof(chipinfo.label));
		chipinfo.lines = gdev->ngpio;
		return copy_to_user(ip, &chipinfo, sizeof(chipinfo)) ? -EFAULT : 0;
	}
	if (cmd == GPIO_GET_LINEINFO_IOCTL) {
		struct gpioline_info lineinfo;
		if (copy_from_user(&lineinfo, ip, sizeof(lineinfo)))
			return -EFAULT;
		if (lineinfo.line_offset >= gdev->ngpio)
			return -EINVAL;
		struct gpio_desc *desc = &gdev->descs[lineinfo.line_offset];
		/* The label belongs to the holder, who may release the line and free it meanwhile. */
		unsigned long irqflags;
		spin_lock_irqsave(&gpio_lock, irqflags);
		if (desc->name)
			strscpy(lineinfo.name, desc->name, sizeof(lineinfo.name));
		else
			lineinfo.name[0] = '\0';
		if (desc->label)
			strscpy(lineinfo.consumer, desc->label, sizeof(lineinfo.consumer));
		else
			lineinfo.consumer[0] = '\0';
		lineinfo.flags = 0;
		if (test_bit(DESC_REQUESTED, &desc->flags) || test_bit(DESC_HOGGED, &desc->flags) ||
		    test_bit(DESC_USED_AS_IRQ, &desc->flags) || test_bit(DESC_EXPORT, &desc->flags) ||
		    test_bit(DESC_SYSFS, &desc->flags))
			lineinfo.flags |= GPIOLINE_FLAG_KERNEL;
		if (test_bit(DESC_IS_OUT, &desc->flags))
			lineinfo.flags |= GPIOLINE_FLAG_IS_OUT;
		if (test_bit(DESC_ACTIVE_LOW, &desc->flags))
			lineinfo.flags |= GPIOLINE_FLAG_ACTIVE_LOW;
		if (test_bit(DESC_OPEN_DRAIN, &desc->flags))
			lineinfo.flags |= GPIOLINE_FLAG_OPEN_DRAIN;
		if (test_bit(DESC_OPEN_SOURCE, &desc->flags))
			lineinfo.flags |= GPIOLINE_FLAG_OPEN_SOURCE;
		spin_unlock_irqrestore(&gpio_lock, irqflags);
		return copy_to_user(ip, &lineinfo, sizeof(lineinfo)) ? -EFAULT : 0;
	}
	if (cmd == GPIO_GET_LINEHANDLE_IOCTL)
		return linehandle_create(gdev, ip);
	if (cmd == GPIO_GET_LINEEVENT_IOCTL)
		return lineevent_create(gdev, ip);
	return -EINVAL;
}

long gpio_ioctl_compat(struct file *filp, unsigned int cmd, unsigned long arg)
{
	return gpio_ioctl(filp, cmd, (unsigned long)(u32)arg);
}

int gpio_chrdev_open(struct inode *inode, struct file *filp)
{
	struct gpio_device *gdev = container_of(inode->i_cdev, struct gpio_device, chrdev);
	if (!gdev->chip)
		return -ENODEV;
	get_device(&gdev->dev);
	filp->private_data = gdev;
	return nonseekable_open(inode, filp);
}

int gpio_chrdev_release(struct inode *, struct file *filp)
{
	put_device(&static_cast<struct gpio_device *>(filp->private_data)->dev);
	return 0;
}

} // namespace

extern "C" const struct file_operations gpio_fileops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.unlocked_ioctl = gpio_ioctl,
	.compat_ioctl = gpio_ioctl_compat,
	.open = gpio_chrdev_open,
	.release = gpio_chrdev_release,
};
