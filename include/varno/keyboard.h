/*
 * Keymaps, function strings and the compose table of the console keyboard,
 * and the notifier chain through which other code sees every key.
 *
 * A keymap entry is a 16-bit keysym: 0xF000 and above are typed keysyms
 * (type = high byte - 0xF0, value = low byte), anything below is a code
 * point. The requests show keysyms in user form, keysym ^ 0xF000.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/keyboard.h>
#include <uapi/varno/kd.h>

struct notifier_block;
struct vc_data;

/* Internal form of a user keysym, and back: the same exclusive-or. */
constexpr u16 keysym_flip(unsigned int x) { return static_cast<u16>(x ^ 0xf000); }

/* The largest value that each key type admits (type 15 has no entry). */
constexpr unsigned char KEYSYM_MAX_VALS[15] = {
	255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10,
};

/* Keyboard notifier events. */
constexpr unsigned long KBD_KEYCODE = 0x0001;		/* key code */
constexpr unsigned long KBD_UNBOUND_KEYCODE = 0x0002;	/* key code with no keymap */
constexpr unsigned long KBD_UNICODE = 0x0003;		/* code-point keysym */
constexpr unsigned long KBD_KEYSYM = 0x0004;		/* typed keysym */
constexpr unsigned long KBD_POST_KEYSYM = 0x0005;	/* after the keysym was handled */

struct keyboard_notifier_param {
	struct vc_data *vc;	/* the foreground console */
	int down;		/* 0 release, 1 press, 2 autorepeat */
	int shift;		/* effective modifier state */
	int ledstate;		/* the console's ledflagstate */
	unsigned int value;	/* key code or keysym */
};

extern "C" {

int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);

/* The tables the keyboard translates with (initial contents: defkeymap). */
extern u16 *key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char *func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize;
extern int funcbufleft;
extern struct kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;

}
