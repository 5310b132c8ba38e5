/*
 * Keyboard and console requests of the virtual consoles (0x4Bxx) and the
 * records they read and write.
 */
#ifndef _UAPI_VARNO_KD_H
#define _UAPI_VARNO_KD_H

/* Sound: argument 0 silences, else the tone of 1193182 / argument Hz. */
#define KIOCSOUND	0x4B2F
/* Tone: bits 16-31 milliseconds, bits 0-15 the timer count. */
#define KDMKTONE	0x4B30

#define KDGETLED	0x4B31	/* the lights last shown (char) */
#define KDSETLED	0x4B32	/* 0-7 show that value; larger follows the flags again */
#define LED_SCR		0x01
#define LED_NUM		0x02
#define LED_CAP		0x04

#define KDGKBTYPE	0x4B33	/* keyboard type (char) */
#define KB_84		0x01
#define KB_101		0x02
#define KB_OTHER	0x03

#define KDADDIO		0x4B34	/* allow one display port */
#define KDDELIO		0x4B35	/* disallow it */
#define KDENABIO	0x4B36	/* allow the display ports */
#define KDDISABIO	0x4B37	/* disallow them */

#define KDSETMODE	0x4B3A	/* text or graphics display */
#define KDGETMODE	0x4B3B
#define KD_TEXT		0x00
#define KD_GRAPHICS	0x01
#define KD_TEXT0	0x02	/* counts as text */
#define KD_TEXT1	0x03	/* counts as text */

#define KDMAPDISP	0x4B3C	/* not offered */
#define KDUNMAPDISP	0x4B3D	/* not offered */

#define KDGKBMODE	0x4B44	/* keyboard mode (int) */
#define KDSKBMODE	0x4B45
#define K_RAW		0x00	/* scan codes */
#define K_XLATE		0x01	/* 8-bit characters */
#define K_MEDIUMRAW	0x02	/* key codes */
#define K_UNICODE	0x03	/* UTF-8 */
#define K_OFF		0x04

#define KDGKBMETA	0x4B62	/* meta mode (int) */
#define KDSKBMETA	0x4B63
#define K_METABIT	0x03	/* Meta sets bit 7 */
#define K_ESCPREFIX	0x04	/* Meta sends ESC first */

#define KDGKBLED	0x4B64	/* flags in bits 0-2, default flags in bits 4-6 (char) */
#define KDSKBLED	0x4B65
#define K_SCROLLLOCK	0x01
#define K_NUMLOCK	0x02
#define K_CAPSLOCK	0x04

/* One keymap entry; kb_value is the keysym in user form. */
struct kbentry {
	unsigned char kb_table;
	unsigned char kb_index;
	unsigned short kb_value;
};
#define K_NORMTAB	0x00
#define K_SHIFTTAB	0x01
#define K_ALTTAB	0x02
#define K_ALTSHIFTTAB	0x03

#define KDGKBENT	0x4B46	/* struct kbentry */
#define KDSKBENT	0x4B47

/* A function-key string. */
struct kbsentry {
	unsigned char kb_func;
	unsigned char kb_string[512];
};
#define KDGKBSENT	0x4B48
#define KDSKBSENT	0x4B49

/* Dead-key compositions, 8-bit form. */
struct kbdiacr {
	unsigned char diacr, base, result;
};
struct kbdiacrs {
	unsigned int kb_cnt;
	struct kbdiacr kbdiacr[256];
};
#define KDGKBDIACR	0x4B4A
#define KDSKBDIACR	0x4B4B

/* Dead-key compositions as code points. */
struct kbdiacruc {
	unsigned int diacr, base, result;
};
struct kbdiacrsuc {
	unsigned int kb_cnt;
	struct kbdiacruc kbdiacruc[256];
};
#define KDGKBDIACRUC	0x4BFA
#define KDSKBDIACRUC	0x4BFB

/* The key code a keyboard gives for a scan code. */
struct kbkeycode {
	unsigned int scancode, keycode;
};
#define KDGETKEYCODE	0x4B4C
#define KDSETKEYCODE	0x4B4D

#define KDSIGACCEPT	0x4B4E	/* the signal the spawn-console key sends to the caller */

/* Autorepeat in milliseconds; a value <= 0 leaves that setting alone. */
struct kbd_repeat {
	int delay;
	int period;
};
#define KDKBDREP	0x4B52

/* Fonts, screen maps, Unicode maps and colour maps. */
#define GIO_FONT	0x4B60
#define PIO_FONT	0x4B61
#define GIO_SCRNMAP	0x4B40
#define PIO_SCRNMAP	0x4B41
#define GIO_UNIMAP	0x4B66
#define PIO_UNIMAP	0x4B67
#define PIO_UNIMAPCLR	0x4B68
#define GIO_UNISCRNMAP	0x4B69
#define PIO_UNISCRNMAP	0x4B6A
#define GIO_FONTX	0x4B6B
#define PIO_FONTX	0x4B6C
#define PIO_FONTRESET	0x4B6D
#define GIO_CMAP	0x4B70
#define PIO_CMAP	0x4B71
#define KDFONTOP	0x4B72


/* Font, screen-map and Unicode-map records (console maps and fonts). */

/* GIO_FONTX / PIO_FONTX: charcount glyphs of 32 rows, one byte per row. */
struct consolefontdesc {
	unsigned short charcount;
	unsigned short charheight;	/* rows of a glyph that are used */
	char *chardata;
};

/* One code point and the glyph position that shows it. */
struct unipair {
	unsigned short unicode;
	unsigned short fontpos;
};

/* GIO_UNIMAP / PIO_UNIMAP. */
struct unimapdesc {
	unsigned short entry_ct;
	struct unipair *entries;
};

/* PIO_UNIMAPCLR: the hash parameters of older interfaces, ignored. */
struct unimapinit {
	unsigned short advised_hashsize;
	unsigned short advised_hashstep;
	unsigned short advised_hashlevel;
};

/* KDFONTOP: one font operation. */
struct console_font_op {
	unsigned int op;		/* KD_FONT_OP_* */
	unsigned int flags;		/* KD_FONT_FLAG_* */
	unsigned int width, height;	/* pixels */
	unsigned int charcount;
	unsigned char *data;		/* 32 rows of (width + 7) / 8 bytes per glyph */
};

#define KD_FONT_OP_SET		0	/* load a font */
#define KD_FONT_OP_GET		1	/* read the current font */
#define KD_FONT_OP_SET_DEFAULT	2	/* load the named (or default) built-in font */
#define KD_FONT_OP_COPY		3	/* take the font of the console in height */

#define KD_FONT_FLAG_DONT_RECALC	1	/* keep the screen size */
#define KD_FONT_FLAG_OLD	0x80000000	/* called through the old interfaces */

#endif
