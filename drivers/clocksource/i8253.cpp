/*
 * Channel 0 of the 8253/8254 interval timer as a clock event device.
 * Every write is followed by the I/O delay: old PITs need the recovery time.
 */
#include <varno/types.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/i8253.h>
#include <varno/jiffies.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/io.h>

extern "C" {
constinit DEFINE_RAW_SPINLOCK(i8253_lock);
}

namespace {

void pit_write_count(unsigned long count)
{
	outb_p((u8)(count & 0xff), PIT_CH0);
	outb_p((u8)((count >> 8) & 0xff), PIT_CH0);
}

int pit_shutdown(struct clock_event_device *evt)
{
	/* A PIT that was never started needs no stopping. */
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;

	RawSpinLockIrqSave guard(i8253_lock);
	outb_p(PIT_CMD_CH0_STOP, PIT_MODE);
	pit_write_count(0);
	return 0;
}

int pit_set_oneshot(struct clock_event_device *evt)
{
	RawSpinLockIrqSave guard(i8253_lock);
	outb_p(PIT_CMD_CH0_ONESHOT, PIT_MODE);
	return 0;
}

int pit_set_periodic(struct clock_event_device *evt)
{
	RawSpinLockIrqSave guard(i8253_lock);
	outb_p(PIT_CMD_CH0_PERIODIC, PIT_MODE);
	pit_write_count(PIT_LATCH);
	return 0;
}

/* In mode 4 loading the count starts it. */
int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	RawSpinLockIrqSave guard(i8253_lock);
	pit_write_count(delta);
	return 0;
}

} // namespace

extern "C" {

constinit struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CLOCK_EVT_FEAT_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
	.irq = 0,
};

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	/* The PIT's interrupt reaches the CPU that sets it up. */
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}

} // extern "C"
