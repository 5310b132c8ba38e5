/*
 * Real-time clocks as user programs see them: the broken-down time, the
 * wake-up alarm record and the ioctl commands of /dev/rtcN.
 */
#ifndef _UAPI_VARNO_RTC_H
#define _UAPI_VARNO_RTC_H

/* UTC; months 0-11, years since 1900; -1 in an alarm field means "not given". */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

struct rtc_wkalrm {
	unsigned char enabled;	/* 0 = alarm disabled, 1 = enabled */
	unsigned char pending;	/* 0 = alarm not pending, 1 = pending */
	struct rtc_time time;
};

#define RTC_AIE_ON	0x7001		/* alarm interrupt on */
#define RTC_AIE_OFF	0x7002
#define RTC_UIE_ON	0x7003		/* update (once a second) events on */
#define RTC_UIE_OFF	0x7004
#define RTC_PIE_ON	0x7005		/* periodic events on */
#define RTC_PIE_OFF	0x7006
#define RTC_ALM_SET	0x40247007	/* struct rtc_time: alarm time of day */
#define RTC_ALM_READ	0x80247008	/* struct rtc_time */
#define RTC_RD_TIME	0x80247009	/* struct rtc_time */
#define RTC_SET_TIME	0x4024700a	/* struct rtc_time */
#define RTC_IRQP_READ	0x8008700b	/* unsigned long: periodic frequency */
#define RTC_IRQP_SET	0x4008700c	/* the frequency as the argument */
#define RTC_EPOCH_SET	0x4008700e	/* handed to the driver */
#define RTC_WKALM_SET	0x4028700f	/* struct rtc_wkalrm */
#define RTC_WKALM_RD	0x80287010	/* struct rtc_wkalrm */

/* The event word a read of /dev/rtcN returns: kinds in the low byte, the count above. */
#ifndef RTC_IRQF
#define RTC_IRQF 0x80	/* some event */
#define RTC_PF 0x40	/* periodic */
#define RTC_AF 0x20	/* alarm */
#define RTC_UF 0x10	/* update */
#endif

#endif
