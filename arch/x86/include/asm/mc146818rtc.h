/* Where the PC's CMOS clock sits. */
#pragma once

#define RTC_PORT(x)	(0x70 + (x))
#define RTC_ALWAYS_BCD	1 /* the wall clock is always read as BCD */
#define RTC_IRQ		8
