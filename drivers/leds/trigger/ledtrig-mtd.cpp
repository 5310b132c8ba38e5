/*
 * Flash-device activity: each call blinks every LED on the "mtd" and
 * "nand-disk" triggers once (30 ms on, 30 ms off).
 */
#include <varno/leds.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

constexpr unsigned long BLINK_DELAY = 30;

constinit struct led_trigger *ledtrig_mtd;
constinit struct led_trigger *ledtrig_nand;

int __init ledtrig_mtd_init(void)
{
	led_trigger_register_simple("mtd", &ledtrig_mtd);
	led_trigger_register_simple("nand-disk", &ledtrig_nand);
	return 0;
}

} // namespace

extern "C" void ledtrig_mtd_activity(void)
{
	unsigned long delay_on = BLINK_DELAY, delay_off = BLINK_DELAY;
	led_trigger_blink_oneshot(ledtrig_mtd, &delay_on, &delay_off, 0);
	delay_on = delay_off = BLINK_DELAY;
	led_trigger_blink_oneshot(ledtrig_nand, &delay_on, &delay_off, 0);
}
EXPORT_SYMBOL(ledtrig_mtd_activity);

device_initcall(ledtrig_mtd_init);
