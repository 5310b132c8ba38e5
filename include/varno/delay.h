/*
 * Busy-wait delays (arch/x86/lib/delay.cpp) and sleeping for a while.
 *
 * msleep() is a STAND-IN until the scheduler and timers land
 * (kernel/delay_standin.cpp): it cannot give the processor away, so it runs
 * what the boot processor's quiescent point would run meanwhile (pending
 * softirqs) and waits out the time on the time-stamp clock.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Units of the current delay method. */
void __delay(unsigned long loops);
/* xloops is the delay in seconds scaled by 2^32. */
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

void msleep(unsigned int msecs);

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
