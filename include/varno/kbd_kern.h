/*
 * The virtual consoles' keyboard: the per-console keyboard state and the
 * services that the consoles, the escape-sequence parser, the console
 * requests and the selection call. Console numbers are 0-based (0-62).
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

struct kbd_repeat;
struct kbentry;
struct kbsentry;
struct kbkeycode;
struct pid;
struct tasklet_struct;

/* Bit numbers of ledflagstate and default_ledflagstate. */
constexpr int VC_SCROLLOCK = 0;
constexpr int VC_NUMLOCK = 1;
constexpr int VC_CAPSLOCK = 2;
constexpr int VC_KANALOCK = 3;

/* kbdmode: the internal numbering (the keyboard-mode request uses its own). */
constexpr unsigned VC_XLATE = 0;	/* 8-bit characters */
constexpr unsigned VC_MEDIUMRAW = 1;	/* key codes */
constexpr unsigned VC_RAW = 2;		/* scan codes */
constexpr unsigned VC_UNICODE = 3;	/* UTF-8 */
constexpr unsigned VC_OFF = 4;

/* Bit numbers of modeflags. */
constexpr int VC_APPLIC = 0;	/* application keypad */
constexpr int VC_CKMODE = 1;	/* cursor keys in application mode */
constexpr int VC_REPEAT = 2;	/* autorepeat allowed */
constexpr int VC_CRLF = 3;	/* Enter sends CR LF */
constexpr int VC_META = 4;	/* Meta sends ESC first */

/* The keyboard state of one console. */
struct kbd_struct {
	u8 lockstate;		/* latched modifiers */
	u8 slockstate;		/* sticky modifiers */
	u8 ledmode : 1;		/* 0: LEDs show ledflagstate; 1: the value set by request */
	u8 ledflagstate : 4;
	u8 default_ledflagstate : 4;
	u8 kbdmode : 3;
	u8 modeflags : 5;
};

/* The process that the spawn-console key signals (set by a console request). */
struct vt_spawn_console {
	spinlock_t lock;
	struct pid *pid;
	int sig;
};

extern "C" {

extern struct kbd_struct kbd_table[];	/* 63 entries, one per console */
extern struct vt_spawn_console vt_spawn_con;
extern struct tasklet_struct keyboard_tasklet;	/* brings the LEDs up to date */

int kbd_init(void);
void set_leds(void);	/* schedule the LED update (after a console switch) */

/* Keyboard mode and mode flags of a console. */
void vt_reset_unicode(int console);
void vt_reset_keyboard(int console);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
int vt_get_shift_state(void);
void compute_shiftstate(void);

/* LEDs, bell and autorepeat. */
void kd_mksound(unsigned int hz, unsigned int ticks);
int kbd_rate(struct kbd_repeat *rep);
void setledstate(struct kbd_struct *kb, unsigned int led);
void vt_set_led_state(int console, int leds);
int vt_get_leds(int console, int flag);
void vt_kbd_con_stop(int console);
void vt_kbd_con_start(int console);

/*
 * The keyboard requests, called by the console request dispatcher with
 * perm = the caller may configure this tty. Results are 0 or -errno.
 */
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kdgkbmeta(int console);
int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm);
int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm);

}
