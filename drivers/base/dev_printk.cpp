/*
 * Messages about devices. Each carries "driver device: " in front of the
 * text and a dictionary in its log record that names the device's subsystem
 * and the device itself, so that readers of the log can attribute it.
 */
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

/* The dictionary is two NUL-separated entries of at most this many bytes. */
constexpr size_t DICT_MAX = 128;

/*
 * Builds "SUBSYSTEM=..." NUL "DEVICE=..." into dict; the length without a
 * final NUL, or 0 when the device has no subsystem or the names are too long.
 */
size_t build_dict(const struct device *dev, char *dict)
{
	const char *subsys;

	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;

	int pos = snprintf(dict, DICT_MAX, "SUBSYSTEM=%s", subsys);
	if (pos < 0 || (size_t)pos >= DICT_MAX)
		goto overflow;
	pos++; /* the separator */

	int n;
	if (MAJOR(dev->devt)) {
		const char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';

		n = snprintf(dict + pos, DICT_MAX - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt),
			     MINOR(dev->devt));
	} else if (strcmp(subsys, "net") == 0) {
		const struct net_device *net = container_of(dev, struct net_device, dev);

		n = snprintf(dict + pos, DICT_MAX - pos, "DEVICE=n%u", net->ifindex);
	} else {
		n = snprintf(dict + pos, DICT_MAX - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
	}
	if (n < 0 || (size_t)n >= DICT_MAX - pos)
		goto overflow;
	return (size_t)(pos + n);

overflow:
	WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
	return 0;
}

__printf(3, 0) void dev_vprintk(int level, const struct device *dev, const char *fmt,
				 va_list args)
{
	struct va_format vaf;
	va_list copy;

	va_copy(copy, args);
	vaf.fmt = fmt;
	vaf.va = &copy;
	if (dev) {
		dev_printk_emit(level, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev),
				&vaf);
	} else {
		/* A prefix without a level (or KERN_DEFAULT) logs at the default level. */
		const char prefix[3] = { KERN_SOH_ASCII,
					 level >= LOGLEVEL_EMERG && level <= LOGLEVEL_DEBUG ? (char)('0' + level) : 'd',
					 '\0' };

		printk("%s(NULL device *): %pV", prefix, &vaf);
	}
	va_end(copy);
}

} // namespace

extern "C" {

const char *dev_driver_string(const struct device *dev)
{
	/* Binding may change under us: read the driver once. */
	struct device_driver *drv = READ_ONCE(dev->driver);

	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}
EXPORT_SYMBOL(dev_driver_string);

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	char dict[DICT_MAX];
	size_t dictlen = dev ? build_dict(dev, dict) : 0;

	return vprintk_emit(0, level, dictlen ? dict : nullptr, dictlen, fmt, args);
}
EXPORT_SYMBOL(dev_vprintk_emit);

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(dev_printk_emit);

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	const int kern_level = printk_get_level(level);
	const int lvl = kern_level >= '0' && kern_level <= '7' ? kern_level - '0' : LOGLEVEL_DEFAULT;

	va_start(args, fmt);
	dev_vprintk(lvl, dev, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(dev_printk);

#define DEFINE_DEV_LEVEL(func, level)                                       \
	void func(const struct device *dev, const char *fmt, ...)           \
	{                                                                   \
		va_list args;                                               \
		va_start(args, fmt);                                        \
		dev_vprintk(level, dev, fmt, args);                         \
		va_end(args);                                               \
	}                                                                   \
	EXPORT_SYMBOL(func);

DEFINE_DEV_LEVEL(dev_emerg, LOGLEVEL_EMERG)
DEFINE_DEV_LEVEL(dev_alert, LOGLEVEL_ALERT)
DEFINE_DEV_LEVEL(dev_crit, LOGLEVEL_CRIT)
DEFINE_DEV_LEVEL(dev_err, LOGLEVEL_ERR)
DEFINE_DEV_LEVEL(dev_warn, LOGLEVEL_WARNING)
DEFINE_DEV_LEVEL(dev_notice, LOGLEVEL_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, LOGLEVEL_INFO)

} // extern "C"
