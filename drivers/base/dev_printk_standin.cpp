/*
 * Messages about devices: the name a device's messages carry for its driver
 * and the log dictionary that lets readers of the log find the device.
 *
 * STAND-IN until the device model lands: a device has no class and no
 * device number yet, so the dictionary names the subsystem by the bus alone
 * and the device in the "+subsystem:name" form.
 */
#include <varno/device.h>
#include <varno/compiler.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

extern "C" const char *dev_driver_string(const struct device *dev)
{
	/* Binding may change under us: read the driver once. */
	const struct device_driver *drv = READ_ONCE(dev->driver);

	if (drv)
		return drv->name;
	return dev->bus ? dev->bus->name : "";
}

extern "C" int dev_vprintk_emit(int level, const struct device *dev, const char *fmt,
				va_list args)
{
	/* NUL-separated dictionary entries, as the log ring stores them. */
	char hdr[128];
	size_t hdrlen = 0;

	if (dev && dev->bus) {
		const char *subsys = dev->bus->name;
		int n = snprintf(hdr, sizeof(hdr), "SUBSYSTEM=%s", subsys);

		if (n >= 0 && (size_t)n < sizeof(hdr) - 1) {
			hdrlen = (size_t)n + 1;
			n = snprintf(hdr + hdrlen, sizeof(hdr) - hdrlen, "DEVICE=+%s:%s", subsys,
				     dev_name(dev));
			hdrlen = n >= 0 && (size_t)n < sizeof(hdr) - hdrlen ? hdrlen + (size_t)n
									    : hdrlen - 1;
		}
	}
	return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

extern "C" int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}
