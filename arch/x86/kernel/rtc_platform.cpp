/*
 * The PC's CMOS clock as a platform device: ports 0x70-0x71 and IRQ 8,
 * for the "rtc_cmos" driver to bind to (there is no PnP layer to describe
 * it). Registered before the driver's own initcall of the same level
 * looks for it: architecture code links first.
 */
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/platform_device.h>
#include <asm/mc146818rtc.h>

namespace {

struct resource rtc_resources[] = {
	{ .start = RTC_PORT(0), .end = RTC_PORT(1), .name = nullptr, .flags = IORESOURCE_IO },
	{ .start = RTC_IRQ, .end = RTC_IRQ, .name = nullptr, .flags = IORESOURCE_IRQ },
};

int __init add_rtc_cmos(void)
{
	struct platform_device *pdev = platform_device_register_simple("rtc_cmos", -1, rtc_resources,
								       ARRAY_SIZE(rtc_resources));
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	dev_info(&pdev->dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(add_rtc_cmos);

} // namespace
