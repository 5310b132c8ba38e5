/*
 * The SPI slave character devices: the "spidev" driver binds to slaves of
 * that name and gives each /dev/spidevB.C (class "spidev"). read and write
 * run half-duplex messages of one transfer; SPI_IOC_MESSAGE(n) runs n
 * transfers as one message, each with its own buffers, word size, speed
 * and chip-select change; the other ioctls read and set the slave's mode,
 * bit order, word size and top speed through spi_setup.
 *
 * A message's transmit bytes and receive bytes each fit one buffer of
 * SPIDEV_BUFSIZ, allocated at the first open and shared by the device's
 * open files under buf_lock.
 */
#include <varno/spi.h>
#include <uapi/varno/spidev.h>
#include <varno/bitops.h>
#include <varno/cdev.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int N_SPI_MINORS = 256;
/* Every mode bit a program may ask for; whether the controller can is spi_setup's answer. */
constexpr u32 SPI_MODE_USER_MASK = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE | SPI_LOOP |
				   SPI_NO_CS | SPI_READY | SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL |
				   SPI_RX_QUAD;

struct spidev_data {
	dev_t devt;
	spinlock_t spi_lock;	 /* guards spi against the slave's removal */
	struct spi_device *spi; /* null once the slave is gone */
	struct list_head device_entry;
	struct mutex buf_lock; /* the buffers, and one message at a time */
	unsigned int users;
	u8 *tx_buffer;
	u8 *rx_buffer;
	u32 speed_hz;
};

unsigned int spidev_major;
struct class_ *spidev_class;
DEFINE_MUTEX(device_list_lock);
LIST_HEAD(device_list);
unsigned long minors[N_SPI_MINORS / BITS_PER_LONG];

/* The slave with a reference, or null once it is gone. */
struct spi_device *spi_of(struct spidev_data *s)
{
	spin_lock_irq(&s->spi_lock);
	struct spi_device *spi = s->spi;
	if (spi)
		get_device(&spi->dev);
	spin_unlock_irq(&s->spi_lock);
	return spi;
}

ssize_t spidev_sync(struct spidev_data *s, struct spi_message *m)
{
	struct spi_device *spi = spi_of(s);
	if (!spi)
		return -ESHUTDOWN;
	int status = spi_sync(spi, m);
	put_device(&spi->dev);
	return status ? status : (ssize_t)m->actual_length;
}

ssize_t spidev_read(struct file *filp, char __user *buf, size_t count, loff_t *)
{
	if (count > SPIDEV_BUFSIZ)
		return -EMSGSIZE;
	auto *s = static_cast<struct spidev_data *>(filp->private_data);
	MutexGuard g(s->buf_lock);
	struct spi_transfer t = {};
	t.rx_buf = s->rx_buffer;
	t.len = (unsigned int)count;
	t.speed_hz = s->speed_hz;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&t, &m);
	ssize_t status = spidev_sync(s, &m);
	if (status > 0 && copy_to_user(buf, s->rx_buffer, (unsigned long)status))
		status = -EFAULT;
	return status;
}

ssize_t spidev_write(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
	if (count > SPIDEV_BUFSIZ)
		return -EMSGSIZE;
	auto *s = static_cast<struct spidev_data *>(filp->private_data);
	MutexGuard g(s->buf_lock);
	if (copy_from_user(s->tx_buffer, buf, count))
		return -EFAULT;
	struct spi_transfer t = {};
	t.tx_buf = s->tx_buffer;
	t.len = (unsigned int)count;
	t.speed_hz = s->speed_hz;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&t, &m);
	return spidev_sync(s, &m);
}

/* n transfers described by u; under buf_lock. */
long spidev_message(struct spidev_data *s, const struct spi_ioc_transfer *u, unsigned int n)
{
	auto *xfers = static_cast<struct spi_transfer *>(kcalloc(n, sizeof(struct spi_transfer), GFP_KERNEL));
	if (!xfers)
		return -ENOMEM;
	struct spi_message m;
	spi_message_init(&m);
	u8 *tx = s->tx_buffer, *rx = s->rx_buffer;
	size_t tx_total = 0, rx_total = 0;
	long status = 0;
	for (unsigned int i = 0; i < n; i++) {
		struct spi_transfer &k = xfers[i];
		const struct spi_ioc_transfer &x = u[i];
		if (x.len > SPIDEV_BUFSIZ) {
			status = -EMSGSIZE;
			goto done;
		}
		k.len = x.len;
		if (x.rx_buf) {
			rx_total += x.len;
			if (rx_total > SPIDEV_BUFSIZ) {
				status = -EMSGSIZE;
				goto done;
			}
			k.rx_buf = rx;
			rx += x.len;
		}
		if (x.tx_buf) {
			tx_total += x.len;
			if (tx_total > SPIDEV_BUFSIZ) {
				status = -EMSGSIZE;
				goto done;
			}
			k.tx_buf = tx;
			if (copy_from_user(tx, reinterpret_cast<const void __user *>(x.tx_buf), x.len)) {
				status = -EFAULT;
				goto done;
			}
			tx += x.len;
		}
		if (x.tx_nbits > SPI_NBITS_QUAD || x.rx_nbits > SPI_NBITS_QUAD) {
			status = -EINVAL;
			goto done;
		}
		k.cs_change = !!x.cs_change;
		k.tx_nbits = x.tx_nbits;
		k.rx_nbits = x.rx_nbits;
		/* Word size and its alignment are the core's checks, made before anything moves. */
		k.bits_per_word = x.bits_per_word;
		k.delay_usecs = x.delay_usecs;
		k.speed_hz = x.speed_hz ? x.speed_hz : s->speed_hz;
		spi_message_add_tail(&k, &m);
	}
	status = spidev_sync(s, &m);
	if (status < 0)
		goto done;
	rx = s->rx_buffer;
	for (unsigned int i = 0; i < n; i++) {
		if (!u[i].rx_buf)
			continue;
		if (copy_to_user(reinterpret_cast<void __user *>(u[i].rx_buf), rx, u[i].len)) {
			status = -EFAULT;
			goto done;
		}
		rx += u[i].len;
	}
done:
	kfree(xfers);
	return status;
}

/* Sets the slave's mode, word size or speed through spi_setup, and puts the old one back on refusal. */
template <typename F>
long spidev_setup(struct spi_device *spi, F change)
{
	u16 mode = spi->mode;
	u8 bits = spi->bits_per_word;
	u32 speed = spi->max_speed_hz;
	change(spi);
	int r = spi_setup(spi);
	if (r < 0) {
		spi->mode = mode;
		spi->bits_per_word = bits;
		spi->max_speed_hz = speed;
	}
	return r;
}

long spidev_ioctl_locked(struct spidev_data *s, struct spi_device *spi, unsigned int cmd, unsigned long arg)
{
	void __user *argp = reinterpret_cast<void __user *>(arg);
	u8 b;
	u32 w;
	switch (cmd) {
	case SPI_IOC_RD_MODE:
		b = (u8)spi->mode;
		return copy_to_user(argp, &b, 1) ? -EFAULT : 0;
	case SPI_IOC_RD_MODE32:
		w = spi->mode;
		return copy_to_user(argp, &w, 4) ? -EFAULT : 0;
	case SPI_IOC_RD_LSB_FIRST:
		b = (spi->mode & SPI_LSB_FIRST) ? 1 : 0;
		return copy_to_user(argp, &b, 1) ? -EFAULT : 0;
	case SPI_IOC_RD_BITS_PER_WORD:
		b = spi->bits_per_word;
		return copy_to_user(argp, &b, 1) ? -EFAULT : 0;
	case SPI_IOC_RD_MAX_SPEED_HZ:
		w = s->speed_hz;
		return copy_to_user(argp, &w, 4) ? -EFAULT : 0;
	case SPI_IOC_WR_MODE:
	case SPI_IOC_WR_MODE32: {
		if (cmd == SPI_IOC_WR_MODE) {
			if (copy_from_user(&b, argp, 1))
				return -EFAULT;
			/* The byte form leaves the bits above it as they are. */
			w = (spi->mode & ~0xffU) | b;
		} else if (copy_from_user(&w, argp, 4)) {
			return -EFAULT;
		}
		if (w & ~SPI_MODE_USER_MASK)
			return -EINVAL;
		return spidev_setup(spi, [w](struct spi_device *d) { d->mode = (u16)w; });
	}
	case SPI_IOC_WR_LSB_FIRST:
		if (copy_from_user(&b, argp, 1))
			return -EFAULT;
		return spidev_setup(spi, [b](struct spi_device *d) {
			d->mode = (u16)(b ? d->mode | SPI_LSB_FIRST : d->mode & ~SPI_LSB_FIRST);
		});
	case SPI_IOC_WR_BITS_PER_WORD:
		if (copy_from_user(&b, argp, 1))
			return -EFAULT;
		return spidev_setup(spi, [b](struct spi_device *d) { d->bits_per_word = b; });
	case SPI_IOC_WR_MAX_SPEED_HZ: {
		if (copy_from_user(&w, argp, 4))
			return -EFAULT;
		/* The slave keeps its own top speed: the file's is what its transfers ask for. */
		u32 old = spi->max_speed_hz;
		long r = spidev_setup(spi, [w](struct spi_device *d) { d->max_speed_hz = w; });
		if (r >= 0)
			s->speed_hz = w;
		spi->max_speed_hz = old;
		return r;
	}
	default:
		break;
	}
	/* SPI_IOC_MESSAGE(n): n is the size field over the record's size. */
	if (SPI_IOC_TYPE(cmd) != SPI_IOC_MAGIC || SPI_IOC_NR(cmd) != 0 || SPI_IOC_DIR(cmd) != SPI_IOC_WRITE)
		return -ENOTTY;
	unsigned int size = SPI_IOC_SIZE(cmd);
	if (size % sizeof(struct spi_ioc_transfer))
		return -EINVAL;
	unsigned int n = size / (unsigned int)sizeof(struct spi_ioc_transfer);
	if (n == 0)
		return 0;
	void *u = memdup_user(argp, size);
	if (IS_ERR(u))
		return PTR_ERR(u);
	long r = spidev_message(s, static_cast<struct spi_ioc_transfer *>(u), n);
	kfree(u);
	return r;
}

long spidev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *s = static_cast<struct spidev_data *>(filp->private_data);
	if (SPI_IOC_TYPE(cmd) != SPI_IOC_MAGIC)
		return -ENOTTY;
	struct spi_device *spi = spi_of(s);
	if (!spi)
		return -ESHUTDOWN;
	long r;
	{
		MutexGuard g(s->buf_lock);
		r = spidev_ioctl_locked(s, spi, cmd, arg);
	}
	put_device(&spi->dev);
	return r;
}

int spidev_open(struct inode *inode, struct file *filp)
{
	MutexGuard g(device_list_lock);
	struct spidev_data *s = nullptr, *it;
	list_for_each_entry(it, &device_list, device_entry) {
		if (it->devt == inode->i_rdev) {
			s = it;
			break;
		}
	}
	if (!s)
		return -ENXIO;
	if (!s->tx_buffer) {
		s->tx_buffer = static_cast<u8 *>(kmalloc(SPIDEV_BUFSIZ, GFP_KERNEL));
		s->rx_buffer = static_cast<u8 *>(kmalloc(SPIDEV_BUFSIZ, GFP_KERNEL));
		if (!s->tx_buffer || !s->rx_buffer) {
			kfree(s->tx_buffer);
			kfree(s->rx_buffer);
			s->tx_buffer = s->rx_buffer = nullptr;
			return -ENOMEM;
		}
	}
	s->users++;
	filp->private_data = s;
	return nonseekable_open(inode, filp);
}

int spidev_release(struct inode *, struct file *filp)
{
	MutexGuard g(device_list_lock);
	auto *s = static_cast<struct spidev_data *>(filp->private_data);
	filp->private_data = nullptr;
	if (--s->users)
		return 0;
	kfree(s->tx_buffer);
	kfree(s->rx_buffer);
	s->tx_buffer = s->rx_buffer = nullptr;
	spin_lock_irq(&s->spi_lock);
	bool gone = !s->spi;
	if (s->spi)
		s->speed_hz = s->spi->max_speed_hz;
	spin_unlock_irq(&s->spi_lock);
	/* The slave went away while this file was open: the last close frees its record. */
	if (gone)
		kfree(s);
	return 0;
}

const struct file_operations spidev_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = spidev_read,
	.write = spidev_write,
	.unlocked_ioctl = spidev_ioctl,
	.open = spidev_open,
	.release = spidev_release,
};

int spidev_probe(struct spi_device *spi)
{
	auto *s = static_cast<struct spidev_data *>(kzalloc(sizeof(struct spidev_data), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	s->spi = spi;
	spin_lock_init(&s->spi_lock);
	mutex_init(&s->buf_lock);
	INIT_LIST_HEAD(&s->device_entry);

	MutexGuard g(device_list_lock);
	unsigned long minor = find_first_zero_bit(minors, N_SPI_MINORS);
	if (minor >= N_SPI_MINORS) {
		dev_dbg(&spi->dev, "no minor number available\n");
		kfree(s);
		return -ENODEV;
	}
	s->devt = MKDEV(spidev_major, minor);
	struct device *dev = device_create(spidev_class, &spi->dev, s->devt, s, "spidev%d.%d",
					   (int)spi->master->bus_num, (int)spi->chip_select);
	if (IS_ERR(dev)) {
		kfree(s);
		return (int)PTR_ERR(dev);
	}
	set_bit(minor, minors);
	list_add(&s->device_entry, &device_list);
	s->speed_hz = spi->max_speed_hz;
	dev_set_drvdata(&spi->dev, s);
	return 0;
}

int spidev_remove(struct spi_device *spi)
{
	auto *s = static_cast<struct spidev_data *>(dev_get_drvdata(&spi->dev));
	MutexGuard g(device_list_lock);
	spin_lock_irq(&s->spi_lock);
	s->spi = nullptr;
	spin_unlock_irq(&s->spi_lock);
	list_del(&s->device_entry);
	device_destroy(spidev_class, s->devt);
	clear_bit(MINOR(s->devt), minors);
	if (s->users == 0)
		kfree(s);
	return 0;
}

const struct spi_device_id spidev_spi_ids[] = { { "spidev", 0 }, {} };

struct spi_driver spidev_spi_driver = {
	.id_table = spidev_spi_ids,
	.probe = spidev_probe,
	.remove = spidev_remove,
	.shutdown = nullptr,
	.driver = { .name = "spidev" },
};

int __init spidev_init(void)
{
	int major = __register_chrdev(0, 0, N_SPI_MINORS, "spi", &spidev_fops);
	if (major < 0)
		return major;
	spidev_major = (unsigned int)major;
	spidev_class = class_create(THIS_MODULE, "spidev");
	if (IS_ERR(spidev_class)) {
		__unregister_chrdev(spidev_major, 0, N_SPI_MINORS, "spi");
		return (int)PTR_ERR(spidev_class);
	}
	int status = spi_register_driver(&spidev_spi_driver);
	if (status < 0) {
		class_destroy(spidev_class);
		__unregister_chrdev(spidev_major, 0, N_SPI_MINORS, "spi");
	}
	return status;
}

} // namespace

device_initcall(spidev_init);
