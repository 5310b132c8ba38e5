/*
 * Busy-wait delays (arch/x86/lib/delay.cpp) and sleeping for a while
 * (kernel/time/sleep_timeout.cpp): the sleeps give the processor away and
 * last at least as long as asked.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Units of the current delay method. */
void __delay(unsigned long loops);
/* xloops is the delay in seconds scaled by 2^32. */
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

/* Uninterruptible, on a wheel timer: at least msecs, rounded up to whole jiffies. */
void msleep(unsigned int msecs);
/* Ends early on a pending signal; returns the milliseconds left (0 if slept out). */
unsigned long msleep_interruptible(unsigned int msecs);
/* Uninterruptible, on a high-resolution timer, between min and max microseconds. */
void usleep_range(unsigned long min, unsigned long max);

/* Delay-loop calibration (init/calibrate.cpp). */
void calibrate_delay(void);
/* Loops per tick a sibling processor or the counter's known rate gives; 0 to measure. */
unsigned long calibrate_delay_is_known(void);
void calibration_delay_done(void);
/* From the time-stamp counter's rate; 0 when unknown. */
extern unsigned long lpj_fine;
/* From the "lpj=" option; 0 when not given. */
extern unsigned long preset_lpj;

/* Each processor's own calibration result, 0 until calibrated. */
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

#ifdef __cplusplus
}
#endif

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
#define mdelay(n)                                                                  \
	do {                                                                       \
		unsigned long __ms = (n);                                          \
		while (__ms--)                                                     \
			udelay(1000);                                              \
	} while (0)
