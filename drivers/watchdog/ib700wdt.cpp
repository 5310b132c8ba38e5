/*
 * The IB700 single-board computer's watchdog, an ISA card: writing a
 * timeout index to port 0x443 starts (or restarts) the countdown, writing
 * to port 0x441 stops it. The card cannot be detected; it is registered
 * with the watchdog framework when its ports are free.
 *
 * Parameters: "ib700wdt.timeout=" (seconds, 0 to 30, rounded up to the
 * card's even steps; default 30) and "ib700wdt.nowayout=" (a started
 * watchdog can never be stopped).
 */
#define MODULE_PARAM_PREFIX "ib700wdt."
#include <varno/watchdog.h>
#include <varno/moduleparam.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/io.h>

#undef pr_fmt
#define pr_fmt(fmt) "ib700wdt: " fmt

namespace {

constexpr u16 WDT_STOP = 0x441;
constexpr u16 WDT_START = 0x443;

/* Seconds of each timeout index the card takes. */
constexpr unsigned int wd_times[16] = { 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0 };

constexpr unsigned int WATCHDOG_TIMEOUT = 30;

constinit int timeout = (int)WATCHDOG_TIMEOUT;
constinit bool nowayout;

/* The index of the shortest card time not below t. */
unsigned int timeout_index(unsigned int t)
{
	unsigned int i = 15;
	while (i > 0 && wd_times[i] < t)
		i--;
	return i;
}

constinit unsigned int wd_index;

int ibwdt_start(struct watchdog_device *wdd)
{
	outb((u8)wd_index, WDT_START);
	return 0;
}

int ibwdt_stop(struct watchdog_device *wdd)
{
	outb(0, WDT_STOP);
	return 0;
}

int ibwdt_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
	wd_index = timeout_index(t);
	wdd->timeout = wd_times[wd_index];
	return 0;
}

constinit const struct watchdog_info ibwdt_ident = {
	.options = WDIOF_KEEPALIVEPING | WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE,
	.firmware_version = 1,
	.identity = "IB700 WDT",
};

constinit const struct watchdog_ops ibwdt_ops = {
	.owner = nullptr,
	.start = ibwdt_start,
	.stop = ibwdt_stop,
	.set_timeout = ibwdt_set_timeout,
};

constinit struct watchdog_device ibwdt_wdd = {
	.info = &ibwdt_ident,
	.ops = &ibwdt_ops,
	.min_timeout = 1,
	.max_timeout = 30,
};

int __init ibwdt_init(void)
{
	if (timeout < 0 || timeout > 30) {
		pr_info("timeout value must be 0<=x<=30, using %u\n", WATCHDOG_TIMEOUT);
		timeout = (int)WATCHDOG_TIMEOUT;
	}
	ibwdt_set_timeout(&ibwdt_wdd, (unsigned int)timeout);
	watchdog_set_nowayout(&ibwdt_wdd, nowayout);

	if (!__request_region(&ioport_resource, WDT_STOP, 1, "IB700 WDT", 0)) {
		pr_err("I/O address 0x%04x already in use\n", WDT_STOP);
		return -EIO;
	}
	if (!__request_region(&ioport_resource, WDT_START, 1, "IB700 WDT", 0)) {
		pr_err("I/O address 0x%04x already in use\n", WDT_START);
		__release_region(&ioport_resource, WDT_STOP, 1);
		return -EIO;
	}

	int ret = watchdog_register_device(&ibwdt_wdd);
	if (ret) {
		pr_err("cannot register watchdog device (err=%d)\n", ret);
		__release_region(&ioport_resource, WDT_START, 1);
		__release_region(&ioport_resource, WDT_STOP, 1);
		return ret;
	}
	pr_info("START timeout=%d sec, nowayout=%d\n", ibwdt_wdd.timeout, nowayout);
	return 0;
}

} // namespace

module_param(timeout, int, 0);
module_param(nowayout, bool, 0);
device_initcall(ibwdt_init);
