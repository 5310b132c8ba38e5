/*
 * The adjtimex request and answer record and its mode, status and state
 * values (user ABI).
 */
#pragma once
#include <varno/types.h>

#include <uapi/varno/time.h>

struct timex {
	unsigned int modes;   /* which fields to apply: TX_MODE_* */
	long offset;          /* phase offset, µs or ns */
	long freq;            /* frequency offset, ppm << 16 */
	long maxerror;        /* µs */
	long esterror;        /* µs */
	int status;           /* TX_STA_* */
	long constant;        /* PLL time constant, or the TAI offset */
	long precision;       /* µs, read only */
	long tolerance;       /* ppm << 16, read only */
	struct timeval time;  /* read time, or the step for TX_MODE_SETOFFSET */
	long tick;            /* µs per user tick */
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;              /* TAI - UTC, seconds */
	int _reserved[11];
};
#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct timex) == 208, "user ABI size");
static_assert(__builtin_offsetof(struct timex, status) == 40, "user ABI layout");
static_assert(__builtin_offsetof(struct timex, time) == 72, "user ABI layout");
static_assert(__builtin_offsetof(struct timex, shift) == 112, "user ABI layout");
static_assert(__builtin_offsetof(struct timex, tai) == 160, "user ABI layout");
#endif

/* modes */
#define TX_MODE_OFFSET    0x0001
#define TX_MODE_FREQUENCY 0x0002
#define TX_MODE_MAXERROR  0x0004
#define TX_MODE_ESTERROR  0x0008
#define TX_MODE_STATUS    0x0010
#define TX_MODE_TIMECONST 0x0020
#define TX_MODE_TAI       0x0080
#define TX_MODE_SETOFFSET 0x0100
#define TX_MODE_MICRO     0x1000
#define TX_MODE_NANO      0x2000
#define TX_MODE_TICK      0x4000
#define TX_MODE_ADJTIME   0x8000
/* The old one-shot slew interface: slew by offset µs, or only read what is left. */
#define TX_MODE_ADJTIME_SLEW     (TX_MODE_ADJTIME | TX_MODE_OFFSET)
#define TX_MODE_ADJTIME_READONLY (TX_MODE_ADJTIME | TX_MODE_NANO | TX_MODE_OFFSET)

/* status */
#define TX_STA_PLL      0x0001
#define TX_STA_FLL      0x0008
#define TX_STA_INS      0x0010
#define TX_STA_DEL      0x0020
#define TX_STA_UNSYNC   0x0040
#define TX_STA_FREQHOLD 0x0080
#define TX_STA_CLOCKERR 0x1000
#define TX_STA_NANO     0x2000
#define TX_STA_MODE     0x4000
/* Bits only the kernel changes. */
#define TX_STA_RONLY    0xff00

/* clock states (the adjtimex result) */
#define TIME_OK    0
#define TIME_INS   1
#define TIME_DEL   2
#define TIME_OOP   3
#define TIME_WAIT  4
#define TIME_ERROR 5
