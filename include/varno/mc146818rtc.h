/*
 * The MC146818-compatible CMOS real-time clock: register numbers and bits,
 * the register accessors and the lock that serialises multi-register use.
 */
#pragma once

#include <varno/types.h>
#include <varno/spinlock_types.h>
#include <asm/mc146818rtc.h>

struct rtc_time;

/* Time and date registers. */
#define RTC_SECONDS		0
#define RTC_SECONDS_ALARM	1
#define RTC_MINUTES		2
#define RTC_MINUTES_ALARM	3
#define RTC_HOURS		4
#define RTC_HOURS_ALARM		5
#define RTC_ALARM_DONT_CARE	0xC0
#define RTC_DAY_OF_WEEK		6
#define RTC_DAY_OF_MONTH	7
#define RTC_MONTH		8
#define RTC_YEAR		9

/* Status and control registers. */
#define RTC_REG_A		10
#define RTC_REG_B		11
#define RTC_REG_C		12
#define RTC_REG_D		13

#define RTC_FREQ_SELECT		RTC_REG_A
#define RTC_UIP			0x80 /* update in progress */
#define RTC_DIV_CTL		0x70
#define RTC_REF_CLCK_32KHZ	0x20
#define RTC_DIV_RESET2		0x70
#define RTC_RATE_SELECT		0x0F

#define RTC_CONTROL		RTC_REG_B
#define RTC_SET			0x80 /* stop updates while the clock is set */
#define RTC_PIE			0x40 /* periodic interrupt enable */
#define RTC_AIE			0x20 /* alarm interrupt enable */
#define RTC_UIE			0x10 /* update-finished interrupt enable */
#define RTC_SQWE		0x08
#define RTC_DM_BINARY		0x04 /* values are binary, not BCD */
#define RTC_24H			0x02
#define RTC_DST_EN		0x01

#define RTC_INTR_FLAGS		RTC_REG_C
#define RTC_IRQF		0x80
#define RTC_PF			0x40
#define RTC_AF			0x20
#define RTC_UF			0x10

#define RTC_VALID		RTC_REG_D
#define RTC_VRT			0x80

/* Interrupt bits as the RTC interrupt handlers report them. */
#define RTC_IRQ_UF		0x10
#define RTC_IRQ_AF		0x20
#define RTC_IRQ_PF		0x40
#define RTC_IRQ_F		0x80

#define RTC_IO_EXTENT		0x8
#define RTC_IOMAPPED		1

#define CMOS_READ(addr)		rtc_cmos_read(addr)
#define CMOS_WRITE(val, addr)	rtc_cmos_write(val, addr)

extern "C" {

/* Serialises multi-register CMOS accesses (a sleeping lock in this build). */
extern spinlock_t rtc_lock;

/*
 * The FADT's century register (0 when the firmware names none) and the
 * FADT revision: the century register is trusted from revision 3 on.
 */
extern u8 acpi_fadt_century;
extern u8 acpi_fadt_revision;

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

/* The century register index to use, 0 when there is none to trust. */
u8 mc146818_century_reg(void);

/* Read the clock (fields as in struct rtc_time) / write it: 0 or -EINVAL. */
unsigned int mc146818_get_time(struct rtc_time *time);
int mc146818_set_time(struct rtc_time *time);

} // extern "C"
