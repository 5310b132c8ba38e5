/*
 * The I2C bus character devices: /dev/i2c-N (major 89, minor N, class
 * "i2c-dev") for every adapter numbered below 256. Each open file is a
 * client of its own that no driver sees: ioctls set its address and flags,
 * read and write move plain messages to that address, I2C_RDWR runs a
 * combined transfer and I2C_SMBUS one SMBus transaction.
 *
 * Everything a program passes is checked here before the core sees it:
 * lengths, message counts, SMBus sizes and directions, block counts.
 */
#include <varno/i2c.h>
#include <uapi/varno/i2c-dev.h>
#include <varno/cdev.h>
#include <varno/device/bus.h>
#include <varno/device/class.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int I2C_MAJOR = 89;
constexpr int I2C_MINORS = 256;
/* Says a buffer may be mapped for DMA: true of no buffer a program passes, so never taken from one. */
constexpr u16 I2C_M_DMA_SAFE = 0x0200;

struct class_ *i2c_dev_class;

/* Busy: a client at addr that a driver is bound to. */
int addr_in_use(struct device *dev, void *addrp)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client || client->addr != *static_cast<unsigned int *>(addrp))
		return 0;
	return client->dev.driver ? -EBUSY : 0;
}

/* The whole tree: this adapter's clients, those of the buses it hangs from and of its muxed children. */
int addr_in_use_below(struct device *dev, void *addrp)
{
	if (dev->type == &i2c_adapter_type)
		return device_for_each_child(dev, addrp, addr_in_use_below);
	return addr_in_use(dev, addrp);
}

int check_addr(struct i2c_adapter *adap, unsigned int addr)
{
	for (struct device *up = adap->dev.parent; up && up->type == &i2c_adapter_type; up = up->parent) {
		int r = device_for_each_child(up, &addr, addr_in_use);
		if (r)
			return r;
	}
	return device_for_each_child(&adap->dev, &addr, addr_in_use_below);
}

ssize_t i2cdev_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *client = static_cast<struct i2c_client *>(file->private_data);
	if (count > I2C_DEV_MAX_XFER)
		count = I2C_DEV_MAX_XFER;
	char *tmp = static_cast<char *>(kzalloc(count ? count : 1, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	int ret = i2c_master_recv(client, tmp, (int)count);
	if (ret >= 0 && copy_to_user(buf, tmp, (unsigned long)ret))
		ret = -EFAULT;
	kfree(tmp);
	return ret;
}

ssize_t i2cdev_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	auto *client = static_cast<struct i2c_client *>(file->private_data);
	if (count > I2C_DEV_MAX_XFER)
		count = I2C_DEV_MAX_XFER;
	char *tmp = static_cast<char *>(kzalloc(count ? count : 1, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	int ret = -EFAULT;
	if (!copy_from_user(tmp, buf, count))
		ret = i2c_master_send(client, tmp, (int)count);
	kfree(tmp);
	return ret;
}

long i2cdev_rdwr(struct i2c_client *client, void __user *argp)
{
	struct i2c_rdwr_ioctl_data arg;
	if (copy_from_user(&arg, argp, sizeof(arg)))
		return -EFAULT;
	if (!arg.msgs || arg.nmsgs == 0 || arg.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
		return -EINVAL;
	auto *msgs = static_cast<struct i2c_msg *>(kcalloc(arg.nmsgs, sizeof(struct i2c_msg), GFP_KERNEL));
	auto **user_bufs = static_cast<u8 __user **>(kcalloc(arg.nmsgs, sizeof(u8 *), GFP_KERNEL));
	long ret = 0;
	unsigned int i = 0;
	if (!msgs || !user_bufs) {
		ret = -ENOMEM;
		goto out;
	}
	if (copy_from_user(msgs, arg.msgs, arg.nmsgs * sizeof(struct i2c_msg))) {
		ret = -EFAULT;
		goto out;
	}
	for (; i < arg.nmsgs; i++) {
		struct i2c_msg &m = msgs[i];
		user_bufs[i] = m.buf;
		m.buf = nullptr;
		m.flags &= (u16)~I2C_M_DMA_SAFE;
		if (m.len > I2C_DEV_MAX_XFER) {
			ret = -EINVAL;
			break;
		}
		/* A buffer of its full length, whatever the device's count turns out to be. */
		m.buf = static_cast<u8 *>(kzalloc(m.len ? m.len : 1, GFP_KERNEL));
		if (!m.buf) {
			ret = -ENOMEM;
			break;
		}
		if (copy_from_user(m.buf, user_bufs[i], m.len)) {
			ret = -EFAULT;
			break;
		}
		if (m.flags & I2C_M_RECV_LEN) {
			/*
			 * The program names in buf[0] the bytes it wants before the
			 * count (1 or 2 with a PEC byte) and leaves room for the most
			 * a device may send after it.
			 */
			if (!(m.flags & I2C_M_RD) || m.len < 1 || m.buf[0] < 1 ||
			    m.len < m.buf[0] + I2C_SMBUS_BLOCK_MAX) {
				ret = -EINVAL;
				break;
			}
			m.len = m.buf[0];
		}
	}
	if (ret) {
		/* msgs[i] may hold a buffer of its own. */
		i++;
		goto out;
	}
	ret = i2c_transfer(client->adapter, msgs, (int)arg.nmsgs);
	for (unsigned int k = 0; ret >= 0 && k < arg.nmsgs; k++) {
		if ((msgs[k].flags & I2C_M_RD) && copy_to_user(user_bufs[k], msgs[k].buf, msgs[k].len))
			ret = -EFAULT;
	}
out:
	if (msgs) {
		for (unsigned int k = 0; k < i && k < arg.nmsgs; k++)
			kfree(msgs[k].buf);
	}
	kfree(msgs);
	kfree(user_bufs);
	return ret;
}

long i2cdev_smbus(struct i2c_client *client, void __user *argp)
{
	struct i2c_smbus_ioctl_data arg;
	if (copy_from_user(&arg, argp, sizeof(arg)))
		return -EFAULT;
	switch (arg.size) {
	case I2C_SMBUS_QUICK:
	case I2C_SMBUS_BYTE:
	case I2C_SMBUS_BYTE_DATA:
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_I2C_BLOCK_BROKEN:
	case I2C_SMBUS_I2C_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
		break;
	default:
		return -EINVAL;
	}
	if (arg.read_write != I2C_SMBUS_READ && arg.read_write != I2C_SMBUS_WRITE)
		return -EINVAL;
	/* The two transactions that move no data byte. */
	if (arg.size == I2C_SMBUS_QUICK || (arg.size == I2C_SMBUS_BYTE && arg.read_write == I2C_SMBUS_WRITE))
		return i2c_smbus_xfer(client->adapter, client->addr, client->flags, (char)arg.read_write,
				      arg.command, (int)arg.size, nullptr);
	if (!arg.data)
		return -EINVAL;

	size_t datasize;
	if (arg.size == I2C_SMBUS_BYTE || arg.size == I2C_SMBUS_BYTE_DATA)
		datasize = sizeof(u8);
	else if (arg.size == I2C_SMBUS_WORD_DATA || arg.size == I2C_SMBUS_PROC_CALL)
		datasize = sizeof(u16);
	else
		datasize = sizeof(union i2c_smbus_data);

	union i2c_smbus_data temp;
	memset(&temp, 0, sizeof(temp));
	bool reads_in = arg.read_write == I2C_SMBUS_WRITE || arg.size == I2C_SMBUS_PROC_CALL ||
			arg.size == I2C_SMBUS_BLOCK_PROC_CALL || arg.size == I2C_SMBUS_I2C_BLOCK_DATA;
	if (reads_in && copy_from_user(&temp, arg.data, datasize))
		return -EFAULT;
	int size = (int)arg.size;
	if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
		/* The old form: always 32 bytes on a read. */
		size = I2C_SMBUS_I2C_BLOCK_DATA;
		if (arg.read_write == I2C_SMBUS_READ)
			temp.block[0] = I2C_SMBUS_BLOCK_MAX;
	}
	/* A block count the program gives is a length in temp: never past it. */
	if (datasize == sizeof(temp) && reads_in && temp.block[0] > I2C_SMBUS_BLOCK_MAX)
		return -EINVAL;
	s32 res = i2c_smbus_xfer(client->adapter, client->addr, client->flags, (char)arg.read_write,
				 arg.command, size, &temp);
	if (res >= 0 && (arg.read_write == I2C_SMBUS_READ || arg.size == I2C_SMBUS_PROC_CALL ||
			 arg.size == I2C_SMBUS_BLOCK_PROC_CALL)) {
		if (copy_to_user(arg.data, &temp, datasize))
			return -EFAULT;
	}
	return res;
}

long i2cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *client = static_cast<struct i2c_client *>(file->private_data);
	switch (cmd) {
	case I2C_SLAVE:
	case I2C_SLAVE_FORCE: {
		if (arg > 0x3ff || (!(client->flags & I2C_M_TEN) && arg > 0x7f))
			return -EINVAL;
		if (cmd == I2C_SLAVE && check_addr(client->adapter, (unsigned int)arg))
			return -EBUSY;
		client->addr = (unsigned short)arg;
		return 0;
	}
	case I2C_TENBIT:
		if (arg)
			client->flags |= I2C_M_TEN;
		else
			client->flags &= (unsigned short)~I2C_M_TEN;
		return 0;
	case I2C_PEC:
		if (arg)
			client->flags |= I2C_CLIENT_PEC;
		else
			client->flags &= (unsigned short)~I2C_CLIENT_PEC;
		return 0;
	case I2C_FUNCS: {
		unsigned long funcs = i2c_get_functionality(client->adapter);
		return copy_to_user(reinterpret_cast<void __user *>(arg), &funcs, sizeof(funcs)) ? -EFAULT : 0;
	}
	case I2C_RDWR:
		return i2cdev_rdwr(client, reinterpret_cast<void __user *>(arg));
	case I2C_SMBUS:
		return i2cdev_smbus(client, reinterpret_cast<void __user *>(arg));
	case I2C_RETRIES:
		if (arg > INT_MAX)
			return -EINVAL;
		client->adapter->retries = (int)arg;
		return 0;
	case I2C_TIMEOUT:
	{
		/* Ten milliseconds a unit; the product must fit the millisecond count, the ticks an int. */
		if (arg > UINT_MAX / 10)
			return -EINVAL;
		unsigned long ticks = msecs_to_jiffies((unsigned int)arg * 10);
		if (ticks > INT_MAX)
			return -EINVAL;
		client->adapter->timeout = (int)ticks;
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

int i2cdev_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_rdev);
	struct i2c_adapter *adap = i2c_get_adapter((int)minor);
	if (!adap)
		return -ENODEV;
	/* A client of the file's own: never registered, so no driver binds and no address is taken. */
	auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
	if (!client) {
		i2c_put_adapter(adap);
		return -ENOMEM;
	}
	snprintf(client->name, I2C_NAME_SIZE, "i2c-dev %d", adap->nr);
	client->adapter = adap;
	file->private_data = client;
	return 0;
}

int i2cdev_release(struct inode *, struct file *file)
{
	auto *client = static_cast<struct i2c_client *>(file->private_data);
	i2c_put_adapter(client->adapter);
	kfree(client);
	file->private_data = nullptr;
	return 0;
}

const struct file_operations i2cdev_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = i2cdev_read,
	.write = i2cdev_write,
	.unlocked_ioctl = i2cdev_ioctl,
	.open = i2cdev_open,
	.release = i2cdev_release,
};

int i2cdev_attach_adapter(struct device *dev, void *)
{
	if (dev->type != &i2c_adapter_type)
		return 0;
	struct i2c_adapter *adap = to_i2c_adapter(dev);
	if (adap->nr < 0 || adap->nr >= I2C_MINORS) {
		dev_info(dev, "i2c-dev: no minor for adapter %d\n", adap->nr);
		return 0;
	}
	struct device *d = device_create(i2c_dev_class, &adap->dev, MKDEV(I2C_MAJOR, adap->nr), nullptr,
					 "i2c-%d", adap->nr);
	if (IS_ERR(d))
		dev_err(dev, "i2c-dev: no device for adapter %d: %ld\n", adap->nr, PTR_ERR(d));
	return 0;
}

int i2cdev_detach_adapter(struct device *dev, void *)
{
	if (dev->type != &i2c_adapter_type)
		return 0;
	struct i2c_adapter *adap = to_i2c_adapter(dev);
	if (adap->nr >= 0 && adap->nr < I2C_MINORS)
		device_destroy(i2c_dev_class, MKDEV(I2C_MAJOR, adap->nr));
	return 0;
}

int i2cdev_notifier_call(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	if (action == BUS_NOTIFY_ADD_DEVICE)
		return i2cdev_attach_adapter(dev, nullptr);
	if (action == BUS_NOTIFY_DEL_DEVICE)
		return i2cdev_detach_adapter(dev, nullptr);
	return 0;
}

struct notifier_block i2cdev_notifier = { .notifier_call = i2cdev_notifier_call };

int __init i2c_dev_init(void)
{
	int res = register_chrdev(I2C_MAJOR, "i2c", &i2cdev_fops);
	if (res)
		return res;
	i2c_dev_class = class_create(THIS_MODULE, "i2c-dev");
	if (IS_ERR(i2c_dev_class)) {
		res = (int)PTR_ERR(i2c_dev_class);
		unregister_chrdev(I2C_MAJOR, "i2c");
		return res;
	}
	res = bus_register_notifier(&i2c_bus_type, &i2cdev_notifier);
	if (res) {
		class_destroy(i2c_dev_class);
		unregister_chrdev(I2C_MAJOR, "i2c");
		return res;
	}
	/* Adapters registered before this point. */
	i2c_for_each_dev(nullptr, i2cdev_attach_adapter);
	return 0;
}

} // namespace

device_initcall(i2c_dev_init);
