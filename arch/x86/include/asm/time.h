/*
 * The x86 time set-up: the legacy timer interrupt, the clock event device
 * it drives, and the persistent (CMOS) clock.
 */
#pragma once

#include <varno/types.h>
#include <varno/irqreturn.h>
#include <asm/mc146818rtc.h>

struct clock_event_device;
struct timespec64;
struct pt_regs;

extern "C" {

/* The device the legacy timer interrupt (interrupt 0) drives: the PIT or the HPET's channel 0. */
extern struct clock_event_device *global_clock_event;

void time_init(void);
void x86_late_time_init(void);
void hpet_time_init(void);
void setup_default_timer_irq(void);
irqreturn_t timer_interrupt(int irq, void *dev_id);
unsigned long profile_pc(struct pt_regs *regs);

/* Default wall-clock platform hooks (x86_platform.get_wallclock / set_wallclock). */
void mach_get_cmos_time(struct timespec64 *now);
int mach_set_rtc_mmss(const struct timespec64 *now);

/* The persistent clock through the platform hooks. */
void read_persistent_clock(struct timespec64 *ts);
int update_persistent_clock(struct timespec64 now);
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);

int add_rtc_cmos(void);

} // extern "C"
