/*
 * The virtual terminals' user interface: the console-switching requests
 * (group 0x56), the switching mode a program sets on its console, and the
 * records the state, resize and event requests read and write. Console
 * numbers in these records count from 1.
 */
#ifndef _UAPI_VARNO_VT_H
#define _UAPI_VARNO_VT_H

/* Consoles the system offers; console 0 in a request means "the current one" where allowed. */
#define MIN_NR_CONSOLES	1
#define MAX_NR_CONSOLES	63

#define VT_OPENQRY	0x5600	/* int: first console no tty has open, or -1 */
#define VT_GETMODE	0x5601	/* struct vt_mode */
#define VT_SETMODE	0x5602	/* struct vt_mode */
#define VT_GETSTATE	0x5603	/* struct vt_stat */
#define VT_RELDISP	0x5605	/* release (or refuse, or acknowledge) a switch */
#define VT_ACTIVATE	0x5606	/* switch to console n */
#define VT_WAITACTIVE	0x5607	/* wait until console n is in the foreground */
#define VT_DISALLOCATE	0x5608	/* free console n, or every unused one for 0 */
#define VT_RESIZE	0x5609	/* struct vt_sizes */
#define VT_RESIZEX	0x560A	/* struct vt_consize */
#define VT_LOCKSWITCH	0x560B	/* refuse switches */
#define VT_UNLOCKSWITCH	0x560C	/* allow switches again */
#define VT_GETHIFONTMASK 0x560D	/* unsigned short */
#define VT_WAITEVENT	0x560E	/* struct vt_event */
#define VT_SETACTIVATE	0x560F	/* struct vt_setactivate */

/* vt_mode.mode */
#define VT_AUTO		0x00	/* the kernel switches by itself */
#define VT_PROCESS	0x01	/* the owning process is asked by signal */
#define VT_ACKACQ	0x02	/* VT_RELDISP argument: acquisition acknowledged */

struct vt_mode {
	signed char mode;	/* VT_AUTO or VT_PROCESS */
	signed char waitv;	/* kept, not used */
	short relsig;		/* signal asking for release */
	short acqsig;		/* signal telling of acquisition */
	short frsig;		/* always stored as 0 */
};

struct vt_stat {
	unsigned short v_active;	/* foreground console */
	unsigned short v_signal;	/* left untouched */
	unsigned short v_state;		/* bit n: console n is open (n < 16) */
};

struct vt_sizes {
	unsigned short v_rows;
	unsigned short v_cols;
	unsigned short v_scrollsize;	/* ignored */
};

struct vt_consize {
	unsigned short v_rows;	/* text rows */
	unsigned short v_cols;	/* text columns */
	unsigned short v_vlin;	/* scan lines shown */
	unsigned short v_clin;	/* font height */
	unsigned short v_vcol;	/* pixel columns shown */
	unsigned short v_ccol;	/* font width */
};

struct vt_event {
	unsigned int event;
#define VT_EVENT_SWITCH		0x0001	/* console switched */
#define VT_EVENT_BLANK		0x0002	/* screen blanked */
#define VT_EVENT_UNBLANK	0x0004	/* screen unblanked */
#define VT_EVENT_RESIZE		0x0008	/* console resized */
#define VT_MAX_EVENT		0x000F	/* all valid event bits */
	unsigned int oldev;	/* old console */
	unsigned int newev;	/* new console */
	unsigned int pad[4];	/* untouched */
};

struct vt_setactivate {
	unsigned int console;	/* 1-based */
	struct vt_mode mode;
};

#endif
