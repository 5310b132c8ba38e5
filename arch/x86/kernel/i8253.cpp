/* The PIT as the legacy timer interrupt's clock event device. */
#include <varno/types.h>
#include <varno/clockchips.h>
#include <varno/init.h>
#include <asm/i8253.h>
#include <asm/time.h>

extern "C" void __init setup_pit_timer(void)
{
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
}
