/*
 * Vital Product Data: the part number, serial number and vendor fields an
 * adapter keeps in a serial memory behind its VPD capability, reached one
 * 32-bit word at a time with a flag the hardware flips when the word has
 * moved. The real size is found once by walking the resource tags; some
 * multi-function devices keep one memory for all functions behind
 * function 0.
 */
#include "pci.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sysfs.h>

namespace {

constexpr unsigned int PCI_VPD_MAX_SIZE = PCI_VPD_ADDR_MASK + 1;

/* Resource tags of the content. */
constexpr u8 PCI_VPD_LRDT = 0x80;
constexpr u8 PCI_VPD_LRDT_ID_STRING = 0x02;
constexpr u8 PCI_VPD_LRDT_RO_DATA = 0x10;
constexpr u8 PCI_VPD_LRDT_RW_DATA = 0x11;
constexpr u8 PCI_VPD_STIN_END = 0x0f;
constexpr u8 PCI_VPD_SRDT_END = 0x78;
constexpr int PCI_VPD_LRDT_TAG_SIZE = 3;
constexpr int PCI_VPD_SRDT_TAG_SIZE = 1;
constexpr int PCI_VPD_INFO_FLD_HDR_SIZE = 3;

/* The wait for one word: 50 ms, as ticks of the timer. */
constexpr unsigned int PCI_VPD_WAIT_MS = 50;

} // namespace

struct pci_vpd_ops {
	ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
	ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
	int (*set_size)(struct pci_dev *dev, size_t len);
};

struct pci_vpd {
	const struct pci_vpd_ops *ops;
	struct bin_attribute *attr;
	struct mutex lock;
	unsigned int len;
	u16 flag;
	u8 cap;
	unsigned int busy : 1;
	unsigned int valid : 1;
};

namespace {

int pci_vpd_wait(struct pci_dev *dev)
{
	struct pci_vpd *vpd = dev->vpd;
	unsigned long timeout = jiffies + msecs_to_jiffies(PCI_VPD_WAIT_MS);
	unsigned long max_sleep = 16;
	if (!vpd->busy)
		return 0;
	for (;;) {
		u16 status;
		int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
		if (ret < 0)
			return ret;
		if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
			vpd->busy = 0;
			return 0;
		}
		/*
		 * The time is looked at only after a read of the flag: a task
		 * preempted, or a read that took long, past the limit still
		 * sees a transaction the hardware finished meanwhile.
		 */
		if (time_after(jiffies, timeout)) {
			dev_warn(&dev->dev, "VPD access failed.  This is likely a firmware bug on this device.  "
					    "Contact the card vendor for a firmware update\n");
			return -ETIMEDOUT;
		}
		if (fatal_signal_pending(current))
			return -EINTR;
		usleep_range(10, max_sleep);
		if (max_sleep < 1024)
			max_sleep *= 2;
	}
}

/* Bytes pos to end of the content into buf, with the lock held: 0 or the first error. */
int vpd_read_words(struct pci_dev *dev, loff_t pos, loff_t end, u8 *buf)
{
	struct pci_vpd *vpd = dev->vpd;
	int ret = pci_vpd_wait(dev);
	while (ret >= 0 && pos < end) {
		unsigned int skip = static_cast<unsigned int>(pos & 3);
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, static_cast<u16>(pos & ~3));
		if (ret < 0)
			break;
		vpd->busy = 1;
		vpd->flag = PCI_VPD_ADDR_F;
		ret = pci_vpd_wait(dev);
		if (ret < 0)
			break;
		u32 val;
		ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
		if (ret < 0)
			break;
		for (unsigned int i = 0; i < 4; i++) {
			if (i >= skip) {
				*buf++ = static_cast<u8>(val);
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
	return ret < 0 ? ret : 0;
}

/*
 * The size of the content: just past its end tag, or 0 when the content
 * is not well formed. Walked with the lock held, so no other access sees
 * the limit before it is settled.
 */
size_t pci_vpd_size(struct pci_dev *dev, size_t old_size)
{
	size_t off = 0;
	unsigned char header[1 + 2];
	auto read_at = [dev](size_t at, size_t n, u8 *buf) {
		return vpd_read_words(dev, static_cast<loff_t>(at), static_cast<loff_t>(at + n), buf);
	};
	while (off < old_size && read_at(off, 1, header) == 0) {
		unsigned char tag;
		if (header[0] & PCI_VPD_LRDT) {
			tag = header[0] & 0x7f;
			if (tag == PCI_VPD_LRDT_ID_STRING || tag == PCI_VPD_LRDT_RO_DATA || tag == PCI_VPD_LRDT_RW_DATA) {
				if (off + 3 > old_size || read_at(off + 1, 2, &header[1])) {
					dev_warn(&dev->dev, "invalid large VPD tag %02x size at offset %zu", tag, off + 1);
					return 0;
				}
				off += PCI_VPD_LRDT_TAG_SIZE + (header[1] | header[2] << 8);
			}
		} else {
			tag = (header[0] >> 3) & 0xf;
			off += PCI_VPD_SRDT_TAG_SIZE + (header[0] & 7);
		}
		/*
		 * An end tag near the limit may claim data past it; the address
		 * register cannot reach further, and an address with bit 15 set
		 * would start a write instead of a read.
		 */
		if (tag == PCI_VPD_STIN_END)
			return off < old_size ? off : old_size;
		if (tag != PCI_VPD_LRDT_ID_STRING && tag != PCI_VPD_LRDT_RO_DATA && tag != PCI_VPD_LRDT_RW_DATA) {
			dev_warn(&dev->dev, "invalid %s VPD tag %02x at offset %zu", (header[0] & PCI_VPD_LRDT) ? "large" : "short",
				 tag, off);
			return 0;
		}
	}
	return 0;
}

/* The size is settled on first use, with the lock held, walking the content with the limit known so far. */
void pci_vpd_settle(struct pci_dev *dev)
{
	struct pci_vpd *vpd = dev->vpd;
	if (!vpd->valid) {
		vpd->valid = 1;
		vpd->len = static_cast<unsigned int>(pci_vpd_size(dev, vpd->len));
	}
}

ssize_t pci_vpd_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	struct pci_vpd *vpd = dev->vpd;
	if (pos < 0)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	pci_vpd_settle(dev);
	ssize_t ret;
	if (vpd->len == 0) {
		ret = -EIO;
	} else if (pos > static_cast<loff_t>(vpd->len)) {
		ret = 0;
	} else {
		if (count > vpd->len - static_cast<size_t>(pos))
			count = vpd->len - static_cast<size_t>(pos);
		ret = vpd_read_words(dev, pos, pos + static_cast<loff_t>(count), static_cast<u8 *>(arg));
		if (ret == 0)
			ret = static_cast<ssize_t>(count);
	}
	mutex_unlock(&vpd->lock);
	return ret;
}

ssize_t pci_vpd_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
	struct pci_vpd *vpd = dev->vpd;
	const u8 *buf = static_cast<const u8 *>(arg);
	if (pos < 0 || (pos & 3) || (count & 3))
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	pci_vpd_settle(dev);
	int ret;
	if (vpd->len == 0)
		ret = -EIO;
	else if (pos > static_cast<loff_t>(vpd->len) || count > vpd->len - static_cast<size_t>(pos))
		ret = -EINVAL;
	else
		ret = pci_vpd_wait(dev);
	loff_t end = pos + static_cast<loff_t>(count);
	while (ret >= 0 && pos < end) {
		u32 val = static_cast<u32>(buf[0]) | static_cast<u32>(buf[1]) << 8 | static_cast<u32>(buf[2]) << 16 |
			  static_cast<u32>(buf[3]) << 24;
		buf += 4;
		ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
		if (ret < 0)
			break;
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, static_cast<u16>(pos | PCI_VPD_ADDR_F));
		if (ret < 0)
			break;
		vpd->busy = 1;
		vpd->flag = 0;
		ret = pci_vpd_wait(dev);
		if (ret < 0)
			break;
		pos += 4;
	}
	mutex_unlock(&vpd->lock);
	return ret < 0 ? ret : static_cast<ssize_t>(count);
}

int pci_vpd_set_size(struct pci_dev *dev, size_t len)
{
	struct pci_vpd *vpd = dev->vpd;
	if (len == 0 || len > PCI_VPD_MAX_SIZE)
		return -EIO;
	mutex_lock(&vpd->lock);
	vpd->valid = 1;
	vpd->len = static_cast<unsigned int>(len);
	mutex_unlock(&vpd->lock);
	return 0;
}

const struct pci_vpd_ops pci_vpd_normal_ops = {
	.read = pci_vpd_read,
	.write = pci_vpd_write,
	.set_size = pci_vpd_set_size,
};

/* Functions that share function 0's memory go through its record and its lock. */
ssize_t pci_vpd_f0_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!tdev)
		return -ENODEV;
	ssize_t ret = pci_read_vpd(tdev, pos, count, arg);
	pci_dev_put(tdev);
	return ret;
}

ssize_t pci_vpd_f0_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
	struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!tdev)
		return -ENODEV;
	ssize_t ret = pci_write_vpd(tdev, pos, count, arg);
	pci_dev_put(tdev);
	return ret;
}

int pci_vpd_f0_set_size(struct pci_dev *dev, size_t len)
{
	struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!tdev)
		return -ENODEV;
	int ret = pci_set_vpd_size(tdev, len);
	pci_dev_put(tdev);
	return ret;
}

const struct pci_vpd_ops pci_vpd_f0_ops = {
	.read = pci_vpd_f0_read,
	.write = pci_vpd_f0_write,
	.set_size = pci_vpd_f0_set_size,
};

/* The part of a transfer that lies inside a sized file. */
size_t vpd_attr_count(const struct bin_attribute *bin_attr, loff_t off, size_t count)
{
	if (bin_attr->size > 0) {
		if (off > static_cast<loff_t>(bin_attr->size))
			count = 0;
		else if (count > bin_attr->size - static_cast<size_t>(off))
			count = bin_attr->size - static_cast<size_t>(off);
	}
	return count;
}

ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t off,
		      size_t count)
{
	struct pci_dev *dev = to_pci_dev(container_of(kobj, struct device, kobj));

	return pci_read_vpd(dev, off, vpd_attr_count(bin_attr, off, count), buf);
}

ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t off,
		       size_t count)
{
	struct pci_dev *dev = to_pci_dev(container_of(kobj, struct device, kobj));

	return pci_write_vpd(dev, off, vpd_attr_count(bin_attr, off, count), buf);
}

} // namespace

extern "C" {

int pci_vpd_init(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	auto *vpd = static_cast<struct pci_vpd *>(kzalloc(sizeof(struct pci_vpd), GFP_ATOMIC));
	if (!vpd)
		return -ENOMEM;
	vpd->len = PCI_VPD_MAX_SIZE;
	vpd->ops = (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0) ? &pci_vpd_f0_ops : &pci_vpd_normal_ops;
	mutex_init(&vpd->lock);
	vpd->cap = static_cast<u8>(cap);
	vpd->busy = 0;
	vpd->valid = 0;
	dev->vpd = vpd;
	return 0;
}

void pci_vpd_release(struct pci_dev *dev)
{
	kfree(dev->vpd);
	dev->vpd = nullptr;
}

/*
 * A device whose VPD must not be touched: its size is settled at 0, so
 * every access fails at once without walking the content.
 */
void pci_vpd_disable(struct pci_dev *dev)
{
	if (!dev->vpd)
		return;
	mutex_lock(&dev->vpd->lock);
	dev->vpd->len = 0;
	dev->vpd->valid = 1;
	mutex_unlock(&dev->vpd->lock);
}

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->read(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_read_vpd);

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->write(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_write_vpd);

int pci_set_vpd_size(struct pci_dev *dev, size_t len)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->set_size(dev, len);
}
EXPORT_SYMBOL(pci_set_vpd_size);

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
	int i;
	for (i = static_cast<int>(off); i < static_cast<int>(len);) {
		u8 val = buf[i];
		if (val & PCI_VPD_LRDT) {
			/* A large tag needs its whole header inside the buffer. */
			if (i + PCI_VPD_LRDT_TAG_SIZE > static_cast<int>(len))
				break;
			if (val == rdt)
				return i;
			i += PCI_VPD_LRDT_TAG_SIZE + (buf[i + 1] | buf[i + 2] << 8);
		} else {
			u8 tag = val & ~7;
			if (tag == rdt)
				return i;
			if (tag == PCI_VPD_SRDT_END)
				break;
			i += PCI_VPD_SRDT_TAG_SIZE + (val & 7);
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(pci_vpd_find_tag);

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
	for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
		if (buf[i + 0] == kw[0] && buf[i + 1] == kw[1])
			return static_cast<int>(i);
		i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2];
	}
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(pci_vpd_find_info_keyword);

/* The "vpd" file of a device with the capability; its size is unknown until read. */
int pci_create_vpd_file(struct pci_dev *dev)
{
	if (!dev->vpd)
		return 0;
	auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute), GFP_ATOMIC));
	if (!attr)
		return -ENOMEM;
	attr->size = 0;
	attr->attr.name = "vpd";
	attr->attr.mode = 0600;
	attr->read = read_vpd_attr;
	attr->write = write_vpd_attr;
	int ret = device_create_bin_file(&dev->dev, attr);
	if (ret) {
		kfree(attr);
		return ret;
	}
	dev->vpd->attr = attr;
	return 0;
}

void pci_remove_vpd_file(struct pci_dev *dev)
{
	if (dev->vpd && dev->vpd->attr) {
		device_remove_bin_file(&dev->dev, dev->vpd->attr);
		kfree(dev->vpd->attr);
		dev->vpd->attr = nullptr;
	}
}

} // extern "C"
