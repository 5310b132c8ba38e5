/*
 * The C2 port class: bit-banged C2 protocol over a board's line callbacks,
 * and the sysfs files that take the lines, reset the target, read its ids
 * and read, write and erase its flash.
 *
 * Each port's mutex covers a whole exchange. Interrupts are off only around
 * each clock edge pair, so that the low time stays 1 us (25 us for reset).
 * The flag checks of flash read, write and erase come before the mutex.
 */
#include "c2port.h"
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#define DRIVER_NAME    "c2port"
#define DRIVER_VERSION "0.51.0"

namespace {

DEFINE_SPINLOCK(c2port_idr_lock);
DEFINE_IDR(c2port_idr);
struct class_ *c2port_class;

/* Target registers, flash commands and status. */
constexpr u8 C2PORT_DEVICEID = 0x00;
constexpr u8 C2PORT_REVID = 0x01;
constexpr u8 C2PORT_FPCTL = 0x02;
constexpr u8 C2PORT_FPDAT = 0xB4;
constexpr u8 C2PORT_DEVICE_ERASE = 0x03;
constexpr u8 C2PORT_BLOCK_READ = 0x06;
constexpr u8 C2PORT_BLOCK_WRITE = 0x07;
constexpr u8 C2PORT_COMMAND_OK = 0x0D;
constexpr u8 C2PORT_OUT_READY = 0x01;
constexpr u8 C2PORT_IN_BUSY = 0x02;
/* Bytes one flash read or write moves at most. */
constexpr unsigned int C2PORT_CHUNK = 128;
/* The block commands carry a 16-bit address: flash past 64 KiB is out of their reach. */
constexpr unsigned int C2PORT_ADDR_SPACE = 0x10000;

void c2port_reset(struct c2port_device *dev)
{
	struct c2port_ops *ops = dev->ops;

	local_irq_disable();
	ops->c2ck_set(dev, 0);
	udelay(25);
	ops->c2ck_set(dev, 1);
	local_irq_enable();
	udelay(1);
}

void c2port_strobe_ck(struct c2port_device *dev)
{
	struct c2port_ops *ops = dev->ops;

	local_irq_disable();
	ops->c2ck_set(dev, 0);
	udelay(1);
	ops->c2ck_set(dev, 1);
	local_irq_enable();
	udelay(1);
}

void send_bit(struct c2port_device *dev, int bit)
{
	dev->ops->c2d_set(dev, bit);
	c2port_strobe_ck(dev);
}

void send_byte(struct c2port_device *dev, u8 v)
{
	for (int i = 0; i < 8; i++, v >>= 1)
		send_bit(dev, v & 1);
}

u8 sample_byte(struct c2port_device *dev)
{
	u8 v = 0;
	for (int i = 0; i < 8; i++) {
		v >>= 1;
		c2port_strobe_ck(dev);
		if (dev->ops->c2d_get(dev))
			v |= 0x80;
	}
	return v;
}

/* The target holds the data line low until it is ready: up to 20 tries. */
int c2port_wait(struct c2port_device *dev)
{
	for (int i = 0; i < 20; i++) {
		c2port_strobe_ck(dev);
		if (dev->ops->c2d_get(dev))
			return 0;
		udelay(1);
	}
	return -EIO;
}

void c2port_write_ar(struct c2port_device *dev, u8 addr)
{
	c2port_strobe_ck(dev); /* START */
	dev->ops->c2d_dir(dev, 0);
	send_bit(dev, 1);
	send_bit(dev, 1);
	send_byte(dev, addr);
	dev->ops->c2d_dir(dev, 1);
	c2port_strobe_ck(dev); /* STOP */
}

int c2port_read_ar(struct c2port_device *dev, u8 *data)
{
	c2port_strobe_ck(dev);
	dev->ops->c2d_dir(dev, 0);
	send_bit(dev, 0);
	send_bit(dev, 1);
	dev->ops->c2d_dir(dev, 1);
	*data = sample_byte(dev);
	c2port_strobe_ck(dev);
	return 0;
}

int c2port_write_dr(struct c2port_device *dev, u8 data)
{
	c2port_strobe_ck(dev);
	dev->ops->c2d_dir(dev, 0);
	send_bit(dev, 1);
	send_bit(dev, 0);
	send_bit(dev, 0); /* length: one byte */
	send_bit(dev, 0);
	send_byte(dev, data);
	dev->ops->c2d_dir(dev, 1);
	if (c2port_wait(dev))
		return -EIO;
	c2port_strobe_ck(dev);
	return 0;
}

int c2port_read_dr(struct c2port_device *dev, u8 *data)
{
	c2port_strobe_ck(dev);
	dev->ops->c2d_dir(dev, 0);
	send_bit(dev, 0);
	send_bit(dev, 0);
	send_bit(dev, 0);
	send_bit(dev, 0);
	dev->ops->c2d_dir(dev, 1);
	if (c2port_wait(dev))
		return -EIO;
	*data = sample_byte(dev);
	c2port_strobe_ck(dev);
	return 0;
}

int c2port_poll_in_busy(struct c2port_device *dev)
{
	u8 addr;
	for (int i = 0; i < 20; i++) {
		c2port_read_ar(dev, &addr);
		if (!(addr & C2PORT_IN_BUSY))
			return 0;
		udelay(1);
	}
	return -EIO;
}

int c2port_poll_out_ready(struct c2port_device *dev)
{
	u8 addr;
	for (int i = 0; i < 10000; i++) {
		c2port_read_ar(dev, &addr);
		if (addr & C2PORT_OUT_READY)
			return 0;
		udelay(1);
	}
	return -EIO;
}

/* Address write of the data register, the command, and its acceptance. */
int c2port_command(struct c2port_device *dev, u8 cmd)
{
	u8 status;
	int ret;

	c2port_write_ar(dev, C2PORT_FPDAT);
	ret = c2port_write_dr(dev, cmd);
	if (!ret)
		ret = c2port_poll_in_busy(dev);
	if (!ret)
		ret = c2port_poll_out_ready(dev);
	if (!ret)
		ret = c2port_read_dr(dev, &status);
	if (!ret && status != C2PORT_COMMAND_OK)
		ret = -EBUSY;
	return ret;
}

/* Block address, size and the target's acceptance of a block command. */
int c2port_block_setup(struct c2port_device *dev, u8 cmd, loff_t offset, unsigned int n)
{
	u8 status;
	int ret = c2port_command(dev, cmd);
	if (ret)
		return ret;
	const u8 seq[3] = { (u8)(offset >> 8), (u8)offset, (u8)n };
	for (u8 b : seq) {
		ret = c2port_write_dr(dev, b);
		if (!ret)
			ret = c2port_poll_in_busy(dev);
		if (ret)
			return ret;
	}
	ret = c2port_poll_out_ready(dev);
	if (!ret)
		ret = c2port_read_dr(dev, &status);
	if (!ret && status != C2PORT_COMMAND_OK)
		ret = -EBUSY;
	return ret;
}

struct c2port_device *to_c2dev(struct device *dev)
{
	return (struct c2port_device *)dev_get_drvdata(dev);
}

unsigned int flash_total(struct c2port_device *c2dev)
{
	return (unsigned int)c2dev->ops->block_size * c2dev->ops->blocks_num;
}

/*
 * Where flash reads and writes end: the flash's size, or the end of the
 * block commands' address space, which would otherwise wrap to the flash's
 * start.
 */
unsigned int flash_reach(struct c2port_device *c2dev)
{
	return min(flash_total(c2dev), C2PORT_ADDR_SPACE);
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_c2dev(dev)->name);
}

ssize_t flash_blocks_num_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2dev(dev)->ops->blocks_num);
}

ssize_t flash_block_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2dev(dev)->ops->block_size);
}

ssize_t flash_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (int)flash_total(to_c2dev(dev)));
}

ssize_t access_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2dev(dev)->access);
}

ssize_t access_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct c2port_device *c2dev = to_c2dev(dev);
	struct c2port_ops *ops = c2dev->ops;
	int status;

	if (sscanf(buf, "%d", &status) != 1)
		return -EINVAL;

	mutex_lock(&c2dev->mutex);
	c2dev->access = !!status;
	/* Taking the lines: the clock idles high before the board connects them. */
	if (c2dev->access)
		ops->c2ck_set(c2dev, 1);
	ops->access(c2dev, c2dev->access);
	if (c2dev->access)
		ops->c2d_dir(c2dev, 1);
	mutex_unlock(&c2dev->mutex);
	return (ssize_t)count;
}

ssize_t reset_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	struct c2port_device *c2dev = to_c2dev(dev);

	if (!c2dev->access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	c2port_reset(c2dev);
	c2dev->flash_access = 0;
	mutex_unlock(&c2dev->mutex);
	return (ssize_t)count;
}

ssize_t read_id(struct device *dev, u8 reg, char *buf)
{
	struct c2port_device *c2dev = to_c2dev(dev);
	u8 data;

	if (!c2dev->access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	c2port_write_ar(c2dev, reg);
	int ret = c2port_read_dr(c2dev, &data);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot read from %s\n", c2dev->name);
		return ret;
	}
	return sprintf(buf, "%d\n", data);
}

ssize_t dev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return read_id(dev, C2PORT_DEVICEID, buf);
}

ssize_t rev_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return read_id(dev, C2PORT_REVID, buf);
}

ssize_t flash_access_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_c2dev(dev)->flash_access);
}

int c2port_enable_flash(struct c2port_device *c2dev)
{
	c2port_write_ar(c2dev, C2PORT_FPCTL);
	int ret = c2port_write_dr(c2dev, 0x02);
	if (!ret)
		ret = c2port_write_dr(c2dev, 0x01);
	if (ret)
		return ret;
	/* The target wants 20 ms before the first flash access. */
	for (int i = 0; i < 25; i++)
		mdelay(1);
	return 0;
}

ssize_t flash_access_store(struct device *dev, struct device_attribute *, const char *buf,
			   size_t count)
{
	struct c2port_device *c2dev = to_c2dev(dev);
	int status, ret = 0;

	if (sscanf(buf, "%d", &status) != 1)
		return -EINVAL;
	if (!c2dev->access)
		return -EBUSY;

	mutex_lock(&c2dev->mutex);
	c2dev->flash_access = !!status;
	if (c2dev->flash_access) {
		ret = c2port_enable_flash(c2dev);
		/* The target did not take the enable: flash operations stay refused. */
		if (ret < 0)
			c2dev->flash_access = 0;
	}
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
		return ret;
	}
	return (ssize_t)count;
}

int c2port_erase(struct c2port_device *c2dev)
{
	int ret = c2port_command(c2dev, C2PORT_DEVICE_ERASE);
	static const u8 arm[] = { 0xDE, 0xAD, 0xA5 };
	for (unsigned int i = 0; !ret && i < ARRAY_SIZE(arm); i++) {
		ret = c2port_write_dr(c2dev, arm[i]);
		if (!ret)
			ret = c2port_poll_in_busy(c2dev);
	}
	if (!ret)
		ret = c2port_poll_out_ready(c2dev);
	return ret;
}

ssize_t flash_erase_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	struct c2port_device *c2dev = to_c2dev(dev);

	if (!c2dev->access || !c2dev->flash_access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	int ret = c2port_erase(c2dev);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		dev_err(dev, "cannot erase %s flash\n", c2dev->name);
		return ret;
	}
	return (ssize_t)count;
}

ssize_t c2port_read_flash(struct c2port_device *c2dev, char *buf, loff_t offset, size_t count)
{
	unsigned int total = flash_reach(c2dev);
	if (offset >= total)
		return 0;
	size_t n = min(min((size_t)C2PORT_CHUNK, (size_t)(total - offset)), count);
	if (!n)
		return 0;
	int ret = c2port_block_setup(c2dev, C2PORT_BLOCK_READ, offset, (unsigned int)n);
	for (size_t i = 0; !ret && i < n; i++) {
		ret = c2port_poll_out_ready(c2dev);
		if (!ret)
			ret = c2port_read_dr(c2dev, (u8 *)&buf[i]);
	}
	return ret ? ret : (ssize_t)n;
}

ssize_t c2port_write_flash(struct c2port_device *c2dev, const char *buf, loff_t offset,
			   size_t count)
{
	unsigned int total = flash_reach(c2dev);
	if (offset >= total)
		return -EINVAL;
	size_t n = min(min((size_t)C2PORT_CHUNK, count), (size_t)(total - offset));
	int ret = c2port_block_setup(c2dev, C2PORT_BLOCK_WRITE, offset, (unsigned int)n);
	for (size_t i = 0; !ret && i < n; i++) {
		ret = c2port_write_dr(c2dev, (u8)buf[i]);
		if (!ret)
			ret = c2port_poll_in_busy(c2dev);
	}
	if (!ret)
		ret = c2port_poll_out_ready(c2dev);
	return ret ? ret : (ssize_t)n;
}

ssize_t flash_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
			loff_t offset, size_t count)
{
	struct c2port_device *c2dev = to_c2dev(kobj_to_dev(kobj));

	if (!c2dev->access || !c2dev->flash_access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	ssize_t ret = c2port_read_flash(c2dev, buf, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0)
		dev_err(c2dev->dev, "cannot read %s flash\n", c2dev->name);
	return ret;
}

ssize_t flash_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
			 loff_t offset, size_t count)
{
	struct c2port_device *c2dev = to_c2dev(kobj_to_dev(kobj));

	if (!c2dev->access || !c2dev->flash_access)
		return -EBUSY;
	mutex_lock(&c2dev->mutex);
	ssize_t ret = c2port_write_flash(c2dev, buf, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0)
		dev_err(c2dev->dev, "cannot write %s flash\n", c2dev->name);
	return ret;
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(flash_blocks_num);
DEVICE_ATTR_RO(flash_block_size);
DEVICE_ATTR_RO(flash_size);
DEVICE_ATTR_RW(access);
DEVICE_ATTR_WO(reset);
DEVICE_ATTR_RO(dev_id);
DEVICE_ATTR_RO(rev_id);
DEVICE_ATTR_RW(flash_access);
DEVICE_ATTR_WO(flash_erase);

struct attribute *c2port_attrs[] = {
	&dev_attr_name.attr, &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
	&dev_attr_flash_size.attr, &dev_attr_access.attr, &dev_attr_reset.attr,
	&dev_attr_dev_id.attr, &dev_attr_rev_id.attr, &dev_attr_flash_access.attr,
	&dev_attr_flash_erase.attr, nullptr,
};

/* The size is the last registered port's flash size (one file record for all ports). */
struct bin_attribute bin_attr_flash_data = {
	.attr = { "flash_data", 0644 },
	.size = 0,
	.private_ = nullptr,
	.read = flash_data_read,
	.write = flash_data_write,
	.mmap = nullptr,
};

struct bin_attribute *c2port_bin_attrs[] = { &bin_attr_flash_data, nullptr };

const struct attribute_group c2port_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = c2port_attrs,
	.bin_attrs = c2port_bin_attrs,
};

const struct attribute_group *c2port_groups[] = { &c2port_group, nullptr };

} // namespace

extern "C" struct c2port_device *c2port_device_register(const char *name, struct c2port_ops *ops)
{
	if (!ops || !ops->access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get || !ops->c2d_set)
		return (struct c2port_device *)ERR_PTR(-EINVAL);

	auto *c2dev = (struct c2port_device *)kzalloc(sizeof(struct c2port_device), GFP_KERNEL);
	if (!c2dev)
		return (struct c2port_device *)ERR_PTR(-ENOMEM);

	idr_preload(GFP_KERNEL);
	spin_lock_irq(&c2port_idr_lock);
	int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
	spin_unlock_irq(&c2port_idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto error_idr_alloc;
	c2dev->id = ret;

	/*
	 * The port is whole, and its lines released, before its files appear:
	 * a reader woken by the device's announcement finds the name, the
	 * operations and the mutex set.
	 */
	strscpy(c2dev->name, name, sizeof(c2dev->name));
	c2dev->ops = ops;
	mutex_init(&c2dev->mutex);
	c2dev->access = c2dev->flash_access = 0;
	ops->access(c2dev, 0);

	bin_attr_flash_data.size = (size_t)ops->blocks_num * ops->block_size;

	c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
	if (IS_ERR(c2dev->dev)) {
		ret = (int)PTR_ERR(c2dev->dev);
		goto error_device_create;
	}
	dev_set_drvdata(c2dev->dev, c2dev);

	dev_info(c2dev->dev, "C2 port %s added\n", name);
	dev_info(c2dev->dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
		 ops->blocks_num, ops->block_size, ops->blocks_num * ops->block_size);
	return c2dev;

error_device_create:
	spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	spin_unlock_irq(&c2port_idr_lock);
error_idr_alloc:
	kfree(c2dev);
	return (struct c2port_device *)ERR_PTR(ret);
}
EXPORT_SYMBOL(c2port_device_register);

extern "C" void c2port_device_unregister(struct c2port_device *c2dev)
{
	if (!c2dev)
		return;
	dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
	/*
	 * Every port has device number 0: the record itself names the one to
	 * go. The id is given back only once its "c2port%d" device is gone, so
	 * that a port registered meanwhile does not get a name still in use.
	 */
	device_unregister(c2dev->dev);
	spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	spin_unlock_irq(&c2port_idr_lock);
	kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

static int c2port_init(void)
{
	pr_info("Silicon Labs C2 port support v. " DRIVER_VERSION "\n");
	c2port_class = class_create(THIS_MODULE, DRIVER_NAME);
	if (IS_ERR(c2port_class)) {
		pr_err("c2port: failed to allocate class\n");
		return (int)PTR_ERR(c2port_class);
	}
	c2port_class->dev_groups = c2port_groups;
	return 0;
}

static void c2port_exit(void)
{
	class_destroy(c2port_class);
}

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
MODULE_LICENSE("GPL");
