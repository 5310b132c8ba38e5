/*
 * The HPET device's user interface: the comparator report and the ioctl
 * commands (group 'h').
 */
#ifndef _UAPI_VARNO_HPET_H
#define _UAPI_VARNO_HPET_H

struct hpet_info {
	unsigned long hi_ireqfreq;	/* interrupt frequency in Hz, 0 when unset */
	unsigned long hi_flags;		/* HPET_INFO_PERIODIC when the comparator can run periodically */
	unsigned short hi_hpet;		/* block number */
	unsigned short hi_timer;	/* comparator index */
};

#define HPET_INFO_PERIODIC	0x0010

#define HPET_IE_ON	0x6801u		/* interrupts on */
#define HPET_IE_OFF	0x6802u		/* interrupts off */
#define HPET_INFO	0x80186803u	/* struct hpet_info out */
#define HPET_EPI	0x6804u		/* periodic mode */
#define HPET_DPI	0x6805u		/* one-shot mode */
#define HPET_IRQFREQ	0x40086806u	/* interrupt frequency in Hz (the argument itself) */

#endif
