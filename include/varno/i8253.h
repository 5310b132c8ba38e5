/* The 8253/8254 programmable interval timer. */
#pragma once

#include <varno/types.h>
#include <varno/spinlock_types_raw.h>

#define PIT_TICK_RATE	1193182ul
/* One tick at HZ, rounded: (1193182 + HZ / 2) / HZ. */
#define PIT_LATCH	((PIT_TICK_RATE + HZ / 2) / HZ)

/* PIT ports and command bytes. */
#define PIT_MODE	0x43
#define PIT_CH0		0x40
#define PIT_CH2		0x42
#define PIT_CMD_CH0_STOP	0x30 /* channel 0, low/high byte, mode 0 */
#define PIT_CMD_CH0_PERIODIC	0x34 /* channel 0, low/high byte, mode 2 (rate generator) */
#define PIT_CMD_CH0_ONESHOT	0x38 /* channel 0, low/high byte, mode 4 (strobe) */
#define PIT_CMD_CH2_ONESHOT	0xb0 /* channel 2, low/high byte, mode 0 */

struct clock_event_device;

extern "C" {

/* Serialises PIT port accesses: mode and latch writes must not interleave. */
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;

void clockevent_i8253_init(bool oneshot);

} // extern "C"
