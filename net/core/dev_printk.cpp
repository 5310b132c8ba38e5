/*
 * Messages about a network device: the device's name and registration state
 * in front, and, for a device on a bus device, that device's driver and name.
 */
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

extern "C" {

const char *netdev_drivername(const struct net_device *dev)
{
	const struct device *parent = dev->dev.parent;

	if (!parent)
		return "";
	const struct device_driver *driver = parent->driver;
	if (driver && driver->name)
		return driver->name;
	return "";
}

void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf)
{
	if (dev && dev->dev.parent) {
		/* The level text is the start-of-header byte and a digit. */
		dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV",
				dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
				netdev_name(dev), netdev_reg_state(dev), vaf);
	} else if (dev) {
		printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
	} else {
		printk("%s(NULL net_device): %pV", level, vaf);
	}
}
EXPORT_SYMBOL(__netdev_printk);

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, format);
	vaf.fmt = format;
	vaf.va = &args;
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_printk);

#define define_netdev_printk_level(func, kern_level)                              \
	void func(const struct net_device *dev, const char *fmt, ...)             \
	{                                                                         \
		struct va_format vaf;                                             \
		va_list args;                                                     \
		va_start(args, fmt);                                              \
		vaf.fmt = fmt;                                                    \
		vaf.va = &args;                                                   \
		__netdev_printk(kern_level, dev, &vaf);                           \
		va_end(args);                                                     \
	}                                                                         \
	EXPORT_SYMBOL(func);

define_netdev_printk_level(netdev_emerg, KERN_EMERG)
define_netdev_printk_level(netdev_alert, KERN_ALERT)
define_netdev_printk_level(netdev_crit, KERN_CRIT)
define_netdev_printk_level(netdev_err, KERN_ERR)
define_netdev_printk_level(netdev_warn, KERN_WARNING)
define_netdev_printk_level(netdev_notice, KERN_NOTICE)
define_netdev_printk_level(netdev_info, KERN_INFO)

} // extern "C"
