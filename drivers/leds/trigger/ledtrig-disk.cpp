/*
 * Disk activity: each call blinks every LED on the "disk-activity" and
 * "ide-disk" triggers once (30 ms on, 30 ms off); calls during a blink are
 * folded into it.
 */
#include <varno/leds.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

constexpr unsigned long BLINK_DELAY = 30;

constinit struct led_trigger *ledtrig_disk;
constinit struct led_trigger *ledtrig_ide;

int __init ledtrig_disk_init(void)
{
	led_trigger_register_simple("disk-activity", &ledtrig_disk);
	led_trigger_register_simple("ide-disk", &ledtrig_ide);
	return 0;
}

} // namespace

extern "C" void ledtrig_disk_activity(void)
{
	unsigned long delay_on = BLINK_DELAY, delay_off = BLINK_DELAY;
	led_trigger_blink_oneshot(ledtrig_disk, &delay_on, &delay_off, 0);
	delay_on = delay_off = BLINK_DELAY;
	led_trigger_blink_oneshot(ledtrig_ide, &delay_on, &delay_off, 0);
}
EXPORT_SYMBOL(ledtrig_disk_activity);

device_initcall(ledtrig_disk_init);
