/*
 * The PC speaker: a platform device for its driver to bind (the speaker is
 * driven through the timer's channel 2 and port 0x61, which need no
 * resources of their own).
 */
#include <varno/err.h>
#include <varno/init.h>
#include <varno/platform_device.h>

static int __init add_pcspkr(void)
{
	struct platform_device *pd = platform_device_register_simple("pcspkr", -1, nullptr, 0);

	return IS_ERR(pd) ? (int)PTR_ERR(pd) : 0;
}
device_initcall(add_pcspkr);
