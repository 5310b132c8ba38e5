/*
 * The console keyboard: an input handler ("kbd") that turns key events of
 * every keyboard into bytes on the foreground console's tty, through the
 * console's keyboard state and the keymaps; special keys switch consoles,
 * scroll, reboot, show state, or send the secure-attention key. The output
 * side (LEDs through LED triggers, the bell, autorepeat) and the keyboard
 * requests live here too.
 *
 * Locks: the console lock -> kbd_event_lock -> led_lock. kbd_event_lock is
 * held around the whole processing of one key; led_lock guards the LED
 * flags and modes. The function-key strings change under func_buf_mutex
 * and kbd_event_lock, so the key path (which holds the latter) never sees
 * a half-moved buffer.
 */
#define MODULE_PARAM_PREFIX "keyboard."

#include <varno/lockdep.h>
#include <varno/kbd_kern.h>
#include <varno/keyboard.h>
#include <varno/vt_kern.h>
#include <varno/console_struct.h>
#include <varno/input.h>
#include <varno/leds.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/termios.h>
#include <varno/interrupt.h>
#include <varno/notifier.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <asm/bootparam.h>
#include <asm/irq_regs.h>
#include <asm/kdebug.h>

#include "keyboard_internal.h"

extern "C" {
void show_mem(unsigned int filter);
/* The console's 8-bit character set (the translation tables' owner). */
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);
}

namespace kbd_internal {

/* Keys down; counts and bits of the held modifiers. */
constinit unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
// Counted per modifier because two keys can give the same one. With both Shift keys down the count
// is 2, and the bit in shift_state stays set until the second release brings it to 0.
constinit unsigned char shift_down[NR_SHIFT];
constinit int shift_state;

// A code point waiting for its base character. A dead key sets it, or the key after fn_compose;
// handle_diacr takes it for the next character, and fn_enter sends it out alone.
constinit u32 diacr;		/* pending diacritic, 0: none */
constinit bool dead_key_next;
// Built digit by digit in k_ascii and sent by k_shift when a modifier is let go. The empty state
// is -1 rather than 0 because 0 is a code that can be entered.
constinit int npadch = -1;	/* numeric code entry, -1: none */

constinit unsigned int ledstate = LEDSTATE_UNKNOWN;	/* what the triggers last showed */

DEFINE_SPINLOCK(kbd_event_lock);

constinit unsigned int brl_timeout = 300;	/* ms between the releases of one chord */
constinit unsigned int brl_nbchords = 1;	/* chords that make one character; 0: a dead key */

} // namespace kbd_internal

using namespace kbd_internal;

namespace {

constexpr unsigned int NR_TYPES = 15;		/* key types with a handler of their own */
constexpr unsigned int BRL_UC_ROW = 0x2800;	/* Braille patterns */
constexpr unsigned char KBD_DEFMODE = (1 << VC_REPEAT) | (1 << VC_META);
constexpr int LED_SHOW_FLAGS = 0;
constexpr int LED_SHOW_IOCTL = 1;

/* The keyboard of the last key event. */
constinit struct kbd_struct *kbd = kbd_table;

constinit bool rep;		/* the key being handled is an autorepeat */
// One value serves every console, while the choice to show it (ledmode) is kept per console.
constinit unsigned char ledioctl;

DEFINE_SPINLOCK(led_lock);
DEFINE_MUTEX(func_buf_mutex);

ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

/* Raw-mode emulation: key code -> set-1 scan code, bit 8 = 0xE0 prefix, 0 = none. */
struct RawEntry {
	unsigned char code;
	u16 scan;
};
constexpr RawEntry RAW_EXTRA[] = {
	{ 85, 0x76 }, { 89, 0x73 }, { 90, 0x78 }, { 91, 0x77 }, { 92, 0x79 }, { 93, 0x70 },
	{ 94, 0x7b }, { 95, 0x5c }, { 96, 0x11c }, { 97, 0x11d }, { 98, 0x135 }, { 100, 0x138 },
	{ 101, 0x5b }, { 102, 0x147 }, { 103, 0x148 }, { 104, 0x149 }, { 105, 0x14b },
	{ 106, 0x14d }, { 107, 0x14f }, { 108, 0x150 }, { 109, 0x151 }, { 110, 0x152 },
	{ 111, 0x153 }, { 112, 0x16f }, { 113, 0x120 }, { 114, 0x12e }, { 115, 0x130 },
	{ 116, 0x15e }, { 117, 0x59 }, { 118, 0x14e }, { 119, 0x146 }, { 120, 0x10b },
	{ 121, 0x7e }, { 122, 0x10c }, { 123, 0x10d }, { 124, 0x7d }, { 125, 0x15b },
	{ 126, 0x15c }, { 127, 0x15d }, { 128, 0x168 }, { 129, 0x105 }, { 130, 0x106 },
	{ 131, 0x107 }, { 132, 0x10c }, { 133, 0x178 }, { 134, 0x64 }, { 135, 0x65 },
	{ 136, 0x141 }, { 137, 0x13c }, { 138, 0x175 }, { 139, 0x11e }, { 140, 0x121 },
	{ 141, 0x66 }, { 142, 0x15f }, { 143, 0x163 }, { 144, 0x67 }, { 145, 0x68 },
	{ 146, 0x69 }, { 147, 0x113 }, { 148, 0x11f }, { 149, 0x117 }, { 150, 0x102 },
	{ 151, 0x6a }, { 152, 0x112 }, { 153, 0x6b }, { 154, 0x126 }, { 155, 0x16c },
	{ 156, 0x166 }, { 157, 0x16b }, { 158, 0x16a }, { 159, 0x169 }, { 160, 0x123 },
	{ 161, 0x6c }, { 162, 0x17d }, { 163, 0x119 }, { 164, 0x122 }, { 165, 0x110 },
	{ 166, 0x124 }, { 167, 0x131 }, { 168, 0x118 }, { 169, 0x63 }, { 170, 0x70 },
	{ 171, 0x101 }, { 172, 0x132 }, { 173, 0x167 }, { 174, 0x71 }, { 175, 0x72 },
	{ 176, 0x108 }, { 177, 0x75 }, { 178, 0x10f }, { 179, 0x176 }, { 180, 0x17b },
	{ 181, 0x109 }, { 182, 0x10a }, { 183, 0x5d }, { 184, 0x5e }, { 185, 0x5f },
	{ 186, 0x55 }, { 187, 0x103 }, { 188, 0x177 }, { 189, 0x104 }, { 190, 0x5a },
	{ 191, 0x74 }, { 192, 0x179 }, { 193, 0x6d }, { 194, 0x6f }, { 195, 0x115 },
	{ 196, 0x116 }, { 197, 0x11a }, { 198, 0x11b }, { 199, 0x127 }, { 200, 0x128 },
	{ 201, 0x129 }, { 202, 0x12b }, { 203, 0x12c }, { 204, 0x12d }, { 205, 0x125 },
	{ 206, 0x12f }, { 207, 0x133 }, { 208, 0x134 }, { 209, 0x136 }, { 210, 0x139 },
	{ 211, 0x13a }, { 212, 0x13b }, { 213, 0x13d }, { 214, 0x13e }, { 215, 0x13f },
	{ 216, 0x140 }, { 217, 0x165 }, { 218, 0x142 }, { 219, 0x143 }, { 220, 0x144 },
	{ 221, 0x145 }, { 222, 0x114 }, { 223, 0x14a }, { 224, 0x14c }, { 225, 0x154 },
	{ 226, 0x16d }, { 227, 0x156 }, { 228, 0x157 }, { 229, 0x158 }, { 230, 0x159 },
	{ 231, 0x15a }, { 232, 0x164 }, { 233, 0x10e }, { 234, 0x155 }, { 235, 0x170 },
	{ 236, 0x171 }, { 237, 0x172 }, { 238, 0x173 }, { 239, 0x174 },
};

struct RawTable {
	u16 scan[256];
};
// Codes 0 to 88 except 85 map to themselves, and the list supplies the others. For example 30
// gives 0x1e, and 103 gives 0x148, sent as 0xe0 0x48. A code in neither place stays 0, which
// emulate_raw takes as "no scan code".
constexpr RawTable make_x86_keycodes()
{
	RawTable t{};
	for (int i = 0; i <= 88; i++)
		if (i != 85)
			t.scan[i] = static_cast<u16>(i);
	for (const RawEntry &e : RAW_EXTRA)
		t.scan[e.code] = e.scan;
	return t;
}
constexpr RawTable x86_keycodes = make_x86_keycodes();
static_assert(x86_keycodes.scan[99] == 0 && x86_keycodes.scan[240] == 0);

/* ---- small helpers over a console's keyboard state ---- */

inline bool vc_kbd_mode(const struct kbd_struct *kb, int flag) { return (kb->modeflags >> flag) & 1; }
inline bool vc_kbd_led(const struct kbd_struct *kb, int flag) { return (kb->ledflagstate >> flag) & 1; }
inline void set_vc_kbd_mode(struct kbd_struct *kb, int flag) { kb->modeflags |= 1 << flag; }
inline void clr_vc_kbd_mode(struct kbd_struct *kb, int flag) { kb->modeflags &= ~(1 << flag); }

// Takes led_lock itself, so the caller must not hold it. The key path calls this under
// kbd_event_lock, which fits the lock order. The result is cut to the four flag bits before it is
// stored.
void chg_vc_kbd_led_flags(struct kbd_struct *kb, int flag, int how /* 0 clear, 1 set, 2 toggle */)
{
	SpinLockIrqSave guard(led_lock);
	unsigned int v = kb->ledflagstate;
	if (how == 0)
		v &= ~(1u << flag);
	else if (how == 1)
		v |= 1u << flag;
	else
		v ^= 1u << flag;
	kb->ledflagstate = v & 0xf;
}

/* ---- queueing bytes on the console's input side ---- */

void put_queue(struct vc_data *vc, int ch)
{
	tty_insert_flip_char(&vc->port, static_cast<unsigned char>(ch), TTY_NORMAL);
	tty_schedule_flip(&vc->port);
}

void puts_queue(struct vc_data *vc, const char *cp)
{
	// The string ends at its first zero byte, so a zero cannot be queued this way. The reader is
	// woken once, after the last byte.
	while (*cp)
		tty_insert_flip_char(&vc->port, static_cast<unsigned char>(*cp++), TTY_NORMAL);
	tty_schedule_flip(&vc->port);
}

void applkey(struct vc_data *vc, int key, bool mode)
{
	// Builds a three-byte escape sequence. Key 'A' gives ESC [ A with mode false and ESC O A with
	// mode true.
	char buf[] = { '\033', mode ? 'O' : '[', static_cast<char>(key), 0 };

	puts_queue(vc, buf);
}

// Example: 0x20ac takes the three-byte branch. 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c give e2 82 ac.
// Values of 0x110000 and up match no branch and queue nothing, which matters because a typed
// numeric code can be any number.
void to_utf8(struct vc_data *vc, unsigned int c)
{
	if (c < 0x80) {
		put_queue(vc, c);
	} else if (c < 0x800) {
		put_queue(vc, 0xc0 | (c >> 6));
		put_queue(vc, 0x80 | (c & 0x3f));
	} else if (c < 0x10000) {
		// Surrogate halves are not characters and have no valid UTF-8 form, so they are dropped,
		// as is 0xffff.
		if ((c >= 0xd800 && c < 0xe000) || c == 0xffff)
			return;
		put_queue(vc, 0xe0 | (c >> 12));
		put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
		put_queue(vc, 0x80 | (c & 0x3f));
	} else if (c < 0x110000) {
		put_queue(vc, 0xf0 | (c >> 18));
		put_queue(vc, 0x80 | ((c >> 12) & 0x3f));
		put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
		put_queue(vc, 0x80 | (c & 0x3f));
	}
}

/* A code point as the console's mode wants it: UTF-8, or its 8-bit form if any. */
void put_char_in_mode(struct vc_data *vc, unsigned int c)
{
	if (kbd->kbdmode == VC_UNICODE) {
		to_utf8(vc, c);
	} else {
		int b = conv_uni_to_8bit(c);
		if (b != -1)
			put_queue(vc, b);
	}
}

void do_compute_shiftstate_locked()
{
	// Rebuilds the counts and bits from the keys that are really down, for the cases where presses
	// or releases may have bypassed k_shift. It looks keys up in map 0 without a null test;
	// vt_kdskbent keeps that valid by refusing to remove map 0.
	lockdep_assert_held(&kbd_event_lock);
	shift_state = 0;
	memset(shift_down, 0, sizeof(shift_down));
	unsigned int k;
	for_each_set_bit(k, key_down, NR_KEYS) {
		unsigned int sym = keysym_flip(key_maps[0][k]);
		if (KTYP(sym) != KT_SHIFT && KTYP(sym) != KT_SLOCK)
			continue;
		unsigned int val = KVAL(sym);
		// Folded into plain Shift just as k_shift does, so that the later release lowers the same
		// counter that was raised here.
		if (val == KVAL(K_CAPSSHIFT))
			val = KVAL(K_SHIFT);
		if (val >= NR_SHIFT)
			continue;
		shift_down[val]++;
		shift_state |= 1 << val;
	}
}

/* ---- diacritics ---- */

unsigned int handle_diacr(struct vc_data *vc, unsigned int ch)
{
	unsigned int d = diacr;

	// Cleared before any return, so an accent is used for one character at most, whether or not a
	// combination is found.
	diacr = 0;
	// Braille patterns need no table: each dot is one bit of the low byte, so two patterns combine
	// by OR. 0x2801 and 0x2802 give 0x2803.
	if ((d & ~0xffu) == BRL_UC_ROW) {
		if ((ch & ~0xffu) == BRL_UC_ROW)
			return d | ch;
	} else {
		for (unsigned int i = 0; i < accent_table_size; i++)
			if (accent_table[i].diacr == d && accent_table[i].base == ch)
				return accent_table[i].result;
	}
	// A space, an empty Braille pattern or the same accent again yields the accent itself. With
	// any other character that has no table entry, the accent is queued here and the caller goes
	// on with the character, so both appear.
	if (ch == ' ' || ch == BRL_UC_ROW || ch == d)
		return d;
	put_char_in_mode(vc, d);
	return ch;
}

/* ---- key-type handlers ---- */

using k_handler_fn = void (*)(struct vc_data *vc, unsigned char value, char up_flag);
using fn_handler_fn = void (*)(struct vc_data *vc);

// The order counts. A pending accent is resolved first, and if fn_compose was pressed the result
// becomes the next pending accent instead of being sent. With no accent pending, compose, then a
// quote, then e looks up the pair quote and e.
void k_unicode(struct vc_data *vc, unsigned int value, char up_flag)
{
	if (up_flag)
		return;
	if (diacr)
		value = handle_diacr(vc, value);
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_char_in_mode(vc, value);
}

void k_deadunicode(struct vc_data *vc, unsigned int value, char up_flag)
{
	if (up_flag)
		return;
	// A second dead key is combined with the first through handle_diacr, so a character can carry
	// two accents if the table has the intermediate result. Nothing is sent unless that lookup
	// fails.
	diacr = diacr ? handle_diacr(vc, value) : value;
}

void k_self(struct vc_data *vc, unsigned char value, char up_flag)
{
	k_unicode(vc, conv_8bit_to_uni(value), up_flag);
}

void k_dead2(struct vc_data *vc, unsigned char value, char up_flag)
{
	k_deadunicode(vc, value, up_flag);
}

void k_dead(struct vc_data *vc, unsigned char value, char up_flag)
{
	static const unsigned char ret_diacr[NR_DEAD] = { '`', '\'', '^', '~', '"', ',' };

	if (value < NR_DEAD)
		k_deadunicode(vc, ret_diacr[value], up_flag);
}

void k_fn(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	if (func_table[value])
		puts_queue(vc, func_table[value]);
}

void k_cur(struct vc_data *vc, unsigned char value, char up_flag)
{
	// Indexed by the key value: 0 down, 1 left, 2 right, 3 up. The letter ends the sequence, so up
	// is ESC [ A, or ESC O A when the application has set VC_CKMODE.
	static const char cur_chars[] = "BDCA";

	if (up_flag || value > 3)
		return;
	applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

void k_pad(struct vc_data *vc, unsigned char value, char up_flag)
{
	// Both strings are indexed by the keypad key value and must stay in the same order. The check
	// against NR_PAD keeps the index inside them.
	static const char pad_chars[] = "0123456789+-*/\r,.?()#";
	static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";

	if (up_flag || value >= NR_PAD)
		return;

	// Application mode sends ESC O and a letter, so keypad 0 becomes ESC O p. Holding Shift
	// bypasses it and gives the ordinary meaning below.
	if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
		applkey(vc, app_map[value], true);
		return;
	}

	// Without Num Lock the digits act as editing and cursor keys: 8 goes through k_cur as up, 7
	// sends the function string of Find. Keys that have no such meaning, like the operators and
	// Enter, leave the switch and are sent from pad_chars.
	if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
		switch (value) {
		case KVAL(K_PCOMMA):
		case KVAL(K_PDOT):
			k_fn(vc, KVAL(K_REMOVE), 0);
			return;
		case KVAL(K_P0):
			k_fn(vc, KVAL(K_INSERT), 0);
			return;
		case KVAL(K_P1):
			k_fn(vc, KVAL(K_SELECT), 0);
			return;
		case KVAL(K_P2):
			k_cur(vc, KVAL(K_DOWN), 0);
			return;
		case KVAL(K_P3):
			k_fn(vc, KVAL(K_PGDN), 0);
			return;
		case KVAL(K_P4):
			k_cur(vc, KVAL(K_LEFT), 0);
			return;
		case KVAL(K_P5):
			applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC));
			return;
		case KVAL(K_P6):
			k_cur(vc, KVAL(K_RIGHT), 0);
			return;
		case KVAL(K_P7):
			k_fn(vc, KVAL(K_FIND), 0);
			return;
		case KVAL(K_P8):
			k_cur(vc, KVAL(K_UP), 0);
			return;
		case KVAL(K_P9):
			k_fn(vc, KVAL(K_PGUP), 0);
			return;
		default:
			break;
		}
	}

	put_queue(vc, pad_chars[value]);
	if (value == KVAL(K_PENTER) && vc_kbd_mode(kbd, VC_CRLF))
		put_queue(vc, '\n');
}

void k_shift(struct vc_data *vc, unsigned char value, char up_flag)
{
	// Autorepeats must not count: a held Shift would raise its counter many times and a single
	// release could not bring it back to 0.
	if (rep || value >= NR_SHIFT)
		return;

	// This key is Shift that also switches Caps Lock off when pressed. From here on it is counted
	// as plain Shift.
	if (value == KVAL(K_CAPSSHIFT)) {
		value = KVAL(K_SHIFT);
		if (!up_flag)
			chg_vc_kbd_led_flags(kbd, VC_CAPSLOCK, 0);
	}

	int old_state = shift_state;
	if (up_flag) {
		// The count may already be 0, for instance after a rebuild against a changed keymap.
		// Without the test the unsigned char would wrap to 255 and the modifier would seem held.
		if (shift_down[value])
			shift_down[value]--;
	} else {
		shift_down[value]++;
	}
	if (shift_down[value])
		shift_state |= 1 << value;
	else
		shift_state &= ~(1 << value);

	/* The end of a numeric code entry. */
	if (up_flag && shift_state != old_state && npadch != -1) {
		// In Unicode mode the number is a code point, otherwise its low byte is sent. Typing 321
		// gives the UTF-8 bytes c5 81 in the first case and 321 & 0xff = 65 in the second.
		if (kbd->kbdmode == VC_UNICODE)
			to_utf8(vc, static_cast<unsigned int>(npadch));
		else
			put_queue(vc, npadch & 0xff);
		npadch = -1;
	}
}

void k_meta(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	// For 'a' (0x61) the prefix form queues ESC and 0x61, the other form the single byte 0xe1.
	// KDSKBMETA chooses between them per console.
	if (vc_kbd_mode(kbd, VC_META)) {
		put_queue(vc, '\033');
		put_queue(vc, value);
	} else {
		put_queue(vc, value | 0x80);
	}
}

void k_ascii(struct vc_data *vc, unsigned char value, char up_flag)
{
	(void)vc;
	if (up_flag || value > 25)
		return;

	// Values 0 to 9 are decimal digits and 10 to 25 are the hexadecimal digits 0 to 15. Decimal 6
	// then 5 gives 6 * 10 + 5 = 65; hexadecimal 4 then 1 arrives as 14 and 11 and gives 4 * 16 + 1
	// = 65.
	unsigned int base = 10;
	if (value >= 10) {
		value -= 10;
		base = 16;
	}
	/* Unsigned arithmetic: a long run of digits wraps instead of overflowing. */
	if (npadch == -1)
		npadch = value;
	else
		npadch = static_cast<int>(static_cast<unsigned int>(npadch) * base + value);
}

void k_lock(struct vc_data *vc, unsigned char value, char up_flag)
{
	(void)vc;
	if (up_flag || rep || value >= NR_SHIFT)
		return;
	// A toggle on press, so autorepeat has to be kept out or a held key would flip the lock back
	// and forth. The lock is XORed into the map number in kbd_keycode_locked and also drives the
	// lock LEDs in kbd_bh.
	kbd->lockstate ^= static_cast<u8>(1u << value);
}

void k_slock(struct vc_data *vc, unsigned char value, char up_flag)
{
	// While held, a sticky key works as an ordinary modifier. Its press also toggles the sticky
	// bit, which kbd_keycode_locked clears after a key of another type, so it reaches the next key
	// even when it was let go first.
	k_shift(vc, value, up_flag);
	if (up_flag || rep || value >= NR_SHIFT)
		return;
	kbd->slockstate ^= static_cast<u8>(1u << value);
	/* No keymap for this combination: keep only the new sticky modifier. */
	if (!key_maps[kbd->lockstate ^ kbd->slockstate])
		kbd->slockstate = static_cast<u8>(1u << value);
}

void k_lowercase(struct vc_data *, unsigned char, char)
{
	pr_err("keyboard: k_lowercase was called - impossible\n");
}

void k_brlcommit(struct vc_data *vc, unsigned int pattern, char up_flag)
{
	// Static, so the partial character is common to all keyboards and consoles. kbd_event_lock,
	// held around the processing of a key, protects it.
	static unsigned int committed;
	static unsigned int chords;

	if (!brl_nbchords) {
		k_deadunicode(vc, BRL_UC_ROW | pattern, up_flag);
	} else {
		// The dots of several chords are ORed into one character. With brl_nbchords at 2, the
		// chords 0x01 and 0x02 give nothing after the first and 0x2803 after the second. With 0,
		// the branch above makes each chord a dead key instead.
		committed |= pattern;
		chords++;
		/* At or past the count: brl_nbchords may have been lowered mid-character. */
		if (chords >= brl_nbchords) {
			k_unicode(vc, BRL_UC_ROW | committed, up_flag);
			chords = 0;
			committed = 0;
		}
	}
}

void k_brl(struct vc_data *vc, unsigned char value, char up_flag)
{
	static unsigned int pressed, committing;
	static unsigned long releasestart;

	if (kbd->kbdmode != VC_UNICODE) {
		if (!up_flag)
			pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
		return;
	}
	// Value 0 is the blank pattern. It has no dots to collect, so it is sent at once.
	if (!value) {
		k_unicode(vc, BRL_UC_ROW, up_flag);
		return;
	}
	if (value > 8)
		return;

	unsigned int dot = 1u << (value - 1);
	if (!up_flag) {
		pressed |= dot;
		if (!brl_timeout)
			committing = pressed;
	} else if (brl_timeout) {
		// The first release fixes the chord as the dots down at that moment; later releases within
		// brl_timeout belong to it. Dots 1 and 2 down make pressed 3, and letting both go in time
		// sends 0x2803. If dot 2 stays down longer than the timeout, committing is taken anew as 2
		// and 0x2802 is sent.
		if (!committing ||
		    time_after(jiffies, releasestart + msecs_to_jiffies(brl_timeout))) {
			committing = pressed;
			releasestart = jiffies;
		}
		pressed &= ~dot;
		if (!pressed && committing) {
			k_brlcommit(vc, committing, 0);
			committing = 0;
		}
	} else {
		// Without a timeout the first release sends the whole chord. The remaining releases find
		// committing at 0 and send nothing, until a new press fills it again.
		if (committing) {
			k_brlcommit(vc, committing, 0);
			committing = 0;
		}
		pressed &= ~dot;
	}
}

void k_ignore(struct vc_data *, unsigned char, char) {}

/* ---- special functions ---- */

void fn_null(struct vc_data *) { do_compute_shiftstate_locked(); }

void fn_enter(struct vc_data *vc)
{
	// A pending accent is sent on its own before the carriage return. Left in place, it would
	// attach to the first character of the next line.
	if (diacr) {
		put_char_in_mode(vc, diacr);
		diacr = 0;
	}
	put_queue(vc, '\r');
	if (vc_kbd_mode(kbd, VC_CRLF))
		put_queue(vc, '\n');
}

void fn_show_ptregs(struct vc_data *)
{
	// The saved registers exist only while an interrupt is being handled, so the pointer can be
	// null.
	struct pt_regs *regs = get_irq_regs();

	if (regs)
		show_regs(regs);
}

void fn_show_mem(struct vc_data *) { show_mem(0); }

void fn_show_state(struct vc_data *) { show_state_filter(0); }

void fn_send_intr(struct vc_data *vc)
{
	// The zero is no character here: the TTY_BREAK flag makes the line discipline treat the entry
	// as a break condition on the line.
	tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
	tty_schedule_flip(&vc->port);
}

void fn_lastcons(struct vc_data *) { set_console(last_console); }

void fn_caps_toggle(struct vc_data *)
{
	// A toggle must ignore autorepeat, or a held key would keep switching the lock.
	if (!rep)
		chg_vc_kbd_led_flags(kbd, VC_CAPSLOCK, 2);
}

void fn_caps_on(struct vc_data *)
{
	if (!rep)
		chg_vc_kbd_led_flags(kbd, VC_CAPSLOCK, 1);
}

void fn_bare_num(struct vc_data *)
{
	if (!rep)
		chg_vc_kbd_led_flags(kbd, VC_NUMLOCK, 2);
}

void fn_num(struct vc_data *vc)
{
	// In application mode the Num Lock key is an ordinary key that sends ESC O P. fn_bare_num
	// toggles the lock whatever the mode.
	if (vc_kbd_mode(kbd, VC_APPLIC))
		applkey(vc, 'P', true);
	else
		fn_bare_num(vc);
}

void fn_hold(struct vc_data *vc)
{
	struct tty_struct *tty = vc->port.tty;

	if (rep || !tty)
		return;
	/* The Scroll Lock flag follows through the tty's stop and start. */
	if (tty->stopped)
		start_tty(tty);
	else
		stop_tty(tty);
}

void fn_scroll_forw(struct vc_data *vc) { scrollfront(vc, 0); }

void fn_scroll_back(struct vc_data *vc) { scrollback(vc); }

void fn_boot_it(struct vc_data *) { ctrl_alt_del(); }

void fn_compose(struct vc_data *) { dead_key_next = true; }

void fn_SAK(struct vc_data *)
{
	// Only queued here: the key path runs under a spinlock with interrupts off, where the work
	// could not sleep.
	schedule_work(&vc_cons[fg_console].SAK_work);
}

/*
 * The console a step to the next or previous one starts from: the one a
 * switch is heading for, else the foreground one. want_console is read once:
 * the console callback on another processor resets it to -1 without our lock,
 * and a second reading could start the search from -1.
 */
int switch_start_console()
{
	int want = READ_ONCE(want_console);

	return want >= 0 && want < MAX_NR_CONSOLES ? want : fg_console;
}

void fn_dec_console(struct vc_data *)
{
	int cur = switch_start_console();
	int i;
	for (i = cur - 1; i != cur; i--) {
		if (i == -1)
			i = MAX_NR_CONSOLES - 1;
		// Checked again because the wrap above changes i after the loop condition was tested.
		// Starting from the last console, i runs down to -1 and wraps straight onto cur; without
		// this test the search could go round forever. If no other console is allocated, i ends as
		// cur.
		if (i == cur)
			break;
		if (vc_cons_allocated(i))
			break;
	}
	set_console(i);
}

void fn_inc_console(struct vc_data *)
{
	int cur = switch_start_console();
	int i;
	for (i = cur + 1; i != cur; i++) {
		if (i == MAX_NR_CONSOLES)
			i = 0;
		// The mirror of the step down. From console 0 the wrap lands on cur itself, which the loop
		// condition has not seen at that point.
		if (i == cur)
			break;
		if (vc_cons_allocated(i))
			break;
	}
	set_console(i);
}

void fn_spawn_con(struct vc_data *)
{
	SpinLock guard(vt_spawn_con.lock);
	// kill_pid returns nonzero on failure, normally because the process is gone. The reference is
	// then dropped and the pointer cleared, so later key presses do not signal it again.
	if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
		put_pid(vt_spawn_con.pid);
		vt_spawn_con.pid = nullptr;
	}
}

// The index is the low byte of the keysym, so the order is part of the keymap format. A new
// function goes at the end, and the assertion below has to be raised with it.
constexpr fn_handler_fn fn_handler[] = {
	fn_null, fn_enter, fn_show_ptregs, fn_show_mem, fn_show_state, fn_send_intr,
	fn_lastcons, fn_caps_toggle, fn_num, fn_hold, fn_scroll_forw, fn_scroll_back,
	fn_boot_it, fn_caps_on, fn_compose, fn_SAK, fn_dec_console, fn_inc_console,
	fn_spawn_con, fn_bare_num,
};
static_assert(sizeof(fn_handler) / sizeof(fn_handler[0]) == 20);

void k_spec(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag || value >= sizeof(fn_handler) / sizeof(fn_handler[0]))
		return;
	// In the raw modes and in VC_OFF the program on the console handles the keys itself. The
	// secure-attention key still gets through, so such a program cannot disable it.
	if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW || kbd->kbdmode == VC_OFF) &&
	    value != KVAL(K_SAK))
		return;
	fn_handler[value](vc);
}

void k_cons(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	set_console(value);
}

// The index is the keysym's high byte less 0xf0, so it lies between 0 and 15 and needs no range
// check. The table must therefore keep 16 entries; the last does nothing.
constexpr k_handler_fn k_handler[16] = {
	k_self, k_fn, k_spec, k_pad, k_dead, k_cons, k_cur, k_shift,
	k_meta, k_ascii, k_lock, k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

/* ---- key processing ---- */

/* Scan codes for a keyboard that cannot give them: -1 when a key has none. */
int emulate_raw(struct vc_data *vc, unsigned int keycode, unsigned char up_flag)
{
	switch (keycode) {
	case KEY_PAUSE:
		put_queue(vc, 0xe1);
		put_queue(vc, 0x1d | up_flag);
		put_queue(vc, 0x45 | up_flag);
		break;
	case KEY_HANGEUL:
		if (!up_flag)
			put_queue(vc, 0xf2);
		break;
	case KEY_HANJA:
		if (!up_flag)
			put_queue(vc, 0xf1);
		break;
	case KEY_SYSRQ:
		// With Alt held the key has one code of its own; without Alt it is a prefixed pair.
		// key_down is read as earlier events left it, since the caller records the current key
		// after this call.
		if (test_bit(KEY_LEFTALT, key_down) || test_bit(KEY_RIGHTALT, key_down)) {
			put_queue(vc, 0x54 | up_flag);
		} else {
			put_queue(vc, 0xe0);
			put_queue(vc, 0x2a | up_flag);
			put_queue(vc, 0xe0);
			put_queue(vc, 0x37 | up_flag);
		}
		break;
	default: {
		// Codes past the table are dropped without a report. A zero entry inside the table returns
		// -1, and the caller warns.
		if (keycode > 255)
			return 0;
		unsigned int code = x86_keycodes.scan[keycode];
		if (!code)
			return -1;
		// Bit 8 marks a prefixed key and up_flag is 0x80 on release. Code 103 maps to 0x148, so a
		// press queues e0 48 and a release e0 c8.
		if (code & 0x100)
			put_queue(vc, 0xe0);
		put_queue(vc, (code & 0x7f) | up_flag);
		break;
	}
	}
	return 0;
}

bool kbd_is_hw_raw(const struct input_dev *dev)
{
	// A keyboard that passes this test delivers its own scan codes as MSC_RAW events. The answer
	// decides whether kbd_event takes those bytes and whether emulate_raw is skipped, so that a
	// key is not reported twice in raw mode.
	if (!test_bit(EV_MSC, dev->evbit) || !test_bit(MSC_RAW, dev->mscbit))
		return false;
	return dev->id.bustype == BUS_I8042 && dev->id.vendor == 0x0001 && dev->id.product == 0x0001;
}

void kbd_rawcode_locked(unsigned char data)
{
	/* One reading: a switch on another processor must not split console and mode. */
	int con = READ_ONCE(fg_console);
	struct vc_data *vc = vc_cons[con].d;

	lockdep_assert_held(&kbd_event_lock);
	kbd = &kbd_table[con];
	if (vc && kbd->kbdmode == VC_RAW)
		put_queue(vc, data);
}

int call_notifiers(unsigned long event, struct keyboard_notifier_param *param)
{
	return atomic_notifier_call_chain(&keyboard_notifier_list, event, param);
}

void kbd_keycode_locked(unsigned int keycode, int down, bool hw_raw)
{
	struct vc_data *vc = vc_cons[fg_console].d;

	// The order of the steps: queue raw bytes, record the key, drop unwanted repeats, choose the
	// keymap, ask the notifiers, then call the handler for the key type. Handlers rely on kbd and
	// rep having been set here for this key.
	lockdep_assert_held(&kbd_event_lock);
	if (!vc) {
		/* No console to type into: keep the key state honest all the same. */
		if (keycode < KEY_CNT) {
			if (down)
				set_bit(keycode, key_down);
			else
				clear_bit(keycode, key_down);
		}
		return;
	}

	struct tty_struct *tty = vc->port.tty;
	if (tty && !tty->driver_data)
		tty->driver_data = vc;

	kbd = &kbd_table[vc->vc_num];
	// down is 0 for a release, 1 for a press and 2 for an autorepeat.
	rep = down == 2;

	bool raw_mode = kbd->kbdmode == VC_RAW;
	if (raw_mode && !hw_raw)
		if (emulate_raw(vc, keycode, down ? 0 : 0x80) && printk_ratelimit())
			pr_warn("keyboard: can't emulate rawmode for keycode %d\n", keycode);

	if (kbd->kbdmode == VC_MEDIUMRAW) {
		// A code below 128 is one byte with the release flag in bit 7. A larger one takes three:
		// pressing 200 queues 00 81 c8, releasing it 80 81 c8. Bit 7 of the last two bytes is
		// always set, so they cannot be confused with a one-byte press.
		if (keycode < 128) {
			put_queue(vc, keycode | (down ? 0 : 0x80));
		} else {
			put_queue(vc, down ? 0 : 0x80);
			put_queue(vc, (keycode >> 7) | 0x80);
			put_queue(vc, keycode | 0x80);
		}
		raw_mode = true;
	}

	// Done before any of the returns below, so key_down stays right even for a key that is dropped
	// or stopped by a notifier.
	if (keycode < KEY_CNT) {
		if (down)
			set_bit(keycode, key_down);
		else
			clear_bit(keycode, key_down);
	}

	// Repeats are dropped when the console has them off. They are also dropped when the tty does
	// not echo and still has output waiting, so that a slow program is not flooded with repeated
	// keys.
	if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) ||
		    (tty && !(tty->termios.c_lflag & ECHO) && tty_chars_in_buffer(tty))))
		return;

	struct keyboard_notifier_param param = {
		.vc = vc,
		.down = down,
		.shift = (shift_state | kbd->slockstate) ^ kbd->lockstate,
		.ledstate = kbd->ledflagstate,
		.value = keycode,
	};
	// Each combination of modifiers selects a map of its own. Held and sticky modifiers are ORed,
	// then the locks XORed in, so holding a modifier that is also locked cancels it.
	int shift_final = param.shift;
	u16 *key_map = key_maps[shift_final & 0xff];

	int rc = call_notifiers(KBD_KEYCODE, &param);
	// A stopped or unmapped key never reaches its handler, not even if it is a modifier. The
	// modifier state is therefore rebuilt from key_down, and any sticky modifier is given up.
	if (rc == NOTIFIER_RESULT_STOP || !key_map) {
		call_notifiers(KBD_UNBOUND_KEYCODE, &param);
		do_compute_shiftstate_locked();
		kbd->slockstate = 0;
		return;
	}

	unsigned int keysym;
	// The Braille dot keys lie outside the keymaps, so their keysyms are made here with values 1
	// to 8, the dot numbers k_brl expects. Other codes past the maps are ignored.
	if (keycode < NR_KEYS)
		keysym = key_map[keycode];
	else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
		keysym = keysym_flip(K(KT_BRL, keycode - KEY_BRL_DOT1 + 1));
	else
		return;

	unsigned int type = KTYP(keysym);
	// A high byte below 0xf0 means that the entry is a plain Unicode character rather than a type
	// and value. It is sent as UTF-8 on press, without the dead-key handling.
	if (type < 0xf0) {
		param.value = keysym;
		rc = call_notifiers(KBD_UNICODE, &param);
		if (rc != NOTIFIER_RESULT_STOP && down && !raw_mode)
			to_utf8(vc, keysym);
		return;
	}

	type -= 0xf0;
	// Caps Lock affects letters alone, by taking the entry from the map with Shift flipped. A
	// plain letter comes from the shifted map, and with Shift held it comes from the plain one. If
	// that map is absent, the first keysym stands.
	if (type == KT_LETTER) {
		type = KT_LATIN;
		if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
			u16 *other = key_maps[(shift_final ^ (1 << KG_SHIFT)) & 0xff];
			if (other)
				keysym = other[keycode];
		}
	}

	param.value = keysym;
	rc = call_notifiers(KBD_KEYSYM, &param);
	if (rc == NOTIFIER_RESULT_STOP)
		return;

	// In these modes characters are not translated. Modifiers still go through so their counts
	// stay right, and so do special keys, which k_spec filters further.
	if ((raw_mode || kbd->kbdmode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
		return;

	k_handler[type](vc, keysym & 0xff, !down);

	// The handler may have changed the lock flags, so they are read again for the listeners.
	param.ledstate = kbd->ledflagstate;
	call_notifiers(KBD_POST_KEYSYM, &param);

	// A sticky modifier lasts for one key. Sticky keys themselves are excepted, so that several
	// can be combined.
	if (type != KT_SLOCK)
		kbd->slockstate = 0;
}

/* ---- LEDs ---- */

struct kbd_led_trigger {
	struct led_trigger trigger;
	// The bits of ledstate this trigger follows: the low byte holds the LED flags, the bits from 8
	// up the lockstate, as kbd_bh puts them together.
	unsigned int mask;
};

void kbd_led_trigger_activate(struct led_classdev *cdev);

#define KBD_LED_TRIGGER(name_, mask_) \
	{ .trigger = { .name = name_, .activate = kbd_led_trigger_activate }, .mask = (mask_) }

constinit struct kbd_led_trigger kbd_led_triggers[] = {
	KBD_LED_TRIGGER("kbd-scrolllock", 0x1),
	KBD_LED_TRIGGER("kbd-numlock", 0x2),
	KBD_LED_TRIGGER("kbd-capslock", 0x4),
	KBD_LED_TRIGGER("kbd-kanalock", 0x8),
	KBD_LED_TRIGGER("kbd-shiftlock", 0x100),
	KBD_LED_TRIGGER("kbd-altgrlock", 0x200),
	KBD_LED_TRIGGER("kbd-ctrllock", 0x400),
	KBD_LED_TRIGGER("kbd-altlock", 0x800),
	KBD_LED_TRIGGER("kbd-shiftllock", 0x1000),
	KBD_LED_TRIGGER("kbd-shiftrlock", 0x2000),
	KBD_LED_TRIGGER("kbd-ctrlllock", 0x4000),
	KBD_LED_TRIGGER("kbd-ctrlrlock", 0x8000),
};
constexpr int NR_KBD_LED_TRIGGERS = sizeof(kbd_led_triggers) / sizeof(kbd_led_triggers[0]);

void kbd_led_trigger_activate(struct led_classdev *cdev)
{
	struct kbd_led_trigger *trigger = container_of(cdev->trigger, struct kbd_led_trigger, trigger);

	// With the tasklet disabled kbd_bh cannot change ledstate between the test and the setting. A
	// newly attached LED thus starts with the current state instead of waiting for the next
	// change.
	tasklet_disable(&keyboard_tasklet);
	if (ledstate != LEDSTATE_UNKNOWN)
		led_set_brightness(cdev, (ledstate & trigger->mask) ? LED_FULL : LED_OFF);
	tasklet_enable(&keyboard_tasklet);
}

/*
 * Fires the triggers whose bits changed. While the old state is unknown
 * every trigger is fired: a lit bit must reach the LEDs as well.
 */
void kbd_propagate_led_state(unsigned int old_state, unsigned int new_state)
{
	unsigned int changed = old_state == LEDSTATE_UNKNOWN ? ~0u : old_state ^ new_state;

	for (struct kbd_led_trigger &t : kbd_led_triggers)
		if (t.mask & changed)
			led_trigger_event(&t.trigger, (t.mask & new_state) ? LED_FULL : LED_OFF);
}

unsigned char getleds_locked()
{
	struct kbd_struct *kb = &kbd_table[fg_console];

	lockdep_assert_held(&led_lock);
	if (kb->ledmode == LED_SHOW_IOCTL)
		return ledioctl;
	return kb->ledflagstate;
}

} // namespace

void kbd_internal::kbd_bh(unsigned long)
{
	unsigned long flags;

	spin_lock_irqsave(&led_lock, flags);
	unsigned int leds = getleds_locked();
	// Locked modifiers go above the LED flags. Num Lock (0x2) with lockstate 1 gives 0x102, which
	// lights the kbd-numlock and kbd-shiftlock triggers.
	leds |= static_cast<unsigned int>(kbd->lockstate) << 8;
	spin_unlock_irqrestore(&led_lock, flags);

	// The triggers fire after led_lock is released and only on a change. ledstate is written in
	// this tasklet alone; code that needs it steady disables the tasklet.
	if (leds != ledstate) {
		kbd_propagate_led_state(ledstate, leds);
		ledstate = leds;
	}
}

namespace {

void kbd_init_leds()
{
	for (struct kbd_led_trigger &t : kbd_led_triggers) {
		int error = led_trigger_register(&t.trigger);
		// A failed registration is logged and the loop goes on: the keyboard works without its
		// LEDs.
		if (error)
			pr_err("keyboard: error %d while registering trigger %s\n", error,
			       t.trigger.name);
	}
}

/* ---- the bell and autorepeat ---- */

void kd_nosound(struct timer_list *);
DEFINE_TIMER(kd_mksound_timer, kd_nosound);

int kd_sound_helper(struct input_handle *handle, void *data)
{
	unsigned int hz = *static_cast<unsigned int *>(data);
	struct input_dev *dev = handle->dev;

	if (test_bit(EV_SND, dev->evbit)) {
		if (test_bit(SND_TONE, dev->sndbit)) {
			// A device that can make tones needs no bell event as well. When the sound is switched
			// off (hz is 0) both events go out, so whichever one was started is stopped. The
			// result is 0 so that the walk goes on to the other devices.
			input_inject_event(handle, EV_SND, SND_TONE, static_cast<int>(hz));
			if (hz)
				return 0;
		}
		if (test_bit(SND_BELL, dev->sndbit))
			input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
	}
	return 0;
}

void kd_nosound(struct timer_list *)
{
	unsigned int zero = 0;

	input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

int kbd_rate_helper(struct input_handle *handle, void *data)
{
	struct input_dev *dev = handle->dev;
	struct kbd_repeat *rpt = static_cast<struct kbd_repeat *>(data);

	if (test_bit(EV_REP, dev->evbit)) {
		// Zero or less leaves a setting as it is, so passing zeros just reads the rates. The
		// values are read back after the change into rpt[1]; with several keyboards the last one
		// visited is reported.
		if (rpt[0].delay > 0)
			input_inject_event(handle, EV_REP, REP_DELAY, rpt[0].delay);
		if (rpt[0].period > 0)
			input_inject_event(handle, EV_REP, REP_PERIOD, rpt[0].period);
		rpt[1].delay = dev->rep[REP_DELAY];
		rpt[1].period = dev->rep[REP_PERIOD];
	}
	return 0;
}

/* ---- the input handler ---- */

void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code,
	       int value)
{
	/* Reached from the input core with the device's event lock held. */
	spin_lock(&kbd_event_lock);
	bool hw_raw = kbd_is_hw_raw(handle->dev);
	if (event_type == EV_MSC && event_code == MSC_RAW && hw_raw)
		kbd_rawcode_locked(static_cast<unsigned char>(value));
	if (event_type == EV_KEY && event_code <= KEY_MAX)
		kbd_keycode_locked(event_code, value, hw_raw);
	spin_unlock(&kbd_event_lock);

	// The key may have changed a lock, so the LEDs are brought up to date in the tasklet. A
	// blanked screen is woken from the console callback, not here, where the device's event lock
	// is still held.
	tasklet_schedule(&keyboard_tasklet);
	do_poke_blanked_console = 1;
	schedule_console_callback();
}

bool kbd_match(struct input_handler *, struct input_dev *dev)
{
	if (test_bit(EV_SND, dev->evbit))
		return true;
	if (test_bit(EV_KEY, dev->evbit)) {
		// Codes from BTN_MISC up are mostly buttons, so a mouse that has no other keys is refused.
		// The Braille dots lie above that limit and are looked for separately.
		if (find_next_bit(dev->keybit, BTN_MISC, 0) < BTN_MISC)
			return true;
		if (find_next_bit(dev->keybit, KEY_BRL_DOT10 + 1, KEY_BRL_DOT1) <= KEY_BRL_DOT10)
			return true;
	}
	return false;
}

int kbd_connect(struct input_handler *handler, struct input_dev *dev,
		const struct input_device_id *)
{
	struct input_handle *handle = static_cast<struct input_handle *>(
		kzalloc(sizeof(*handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;

	handle->dev = dev;
	handle->handler = handler;
	handle->name = "kbd";

	int error = input_register_handle(handle);
	if (error)
		goto err_free_handle;
	// Opened last, since events can arrive from then on. The error labels undo the finished steps
	// in reverse order.
	error = input_open_device(handle);
	if (error)
		goto err_unregister_handle;
	return 0;

err_unregister_handle:
	input_unregister_handle(handle);
err_free_handle:
	kfree(handle);
	return error;
}

void kbd_disconnect(struct input_handle *handle)
{
	// The device is closed first, so that no event can use the handle while it is unregistered and
	// freed.
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

/* A keyboard that comes late gets the LED state all the others show. */
void kbd_start(struct input_handle *handle)
{
	tasklet_disable(&keyboard_tasklet);
	if (ledstate != LEDSTATE_UNKNOWN && test_bit(EV_LED, handle->dev->evbit))
		kbd_propagate_led_state(LEDSTATE_UNKNOWN, ledstate);
	tasklet_enable(&keyboard_tasklet);
}

constexpr unsigned long bit_mask_long(unsigned int nr) { return 1ul << (nr % BITS_PER_LONG); }

// A coarse filter by event type; kbd_match then looks at the keys themselves. The empty entry ends
// the list.
const struct input_device_id kbd_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { bit_mask_long(EV_KEY) } },
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { bit_mask_long(EV_SND) } },
	{},
};

/* ---- key codes of the keyboards ---- */

struct getset_keycode_data {
	struct input_keymap_entry ke;
	int error;
};

int getkeycode_helper(struct input_handle *handle, void *data)
{
	struct getset_keycode_data *d = static_cast<struct getset_keycode_data *>(data);

	d->error = input_get_keycode(handle->dev, &d->ke);
	// A nonzero result ends the walk, so the first keyboard that knows the scan code answers.
	// setkeycode_helper stops in the same way after the first successful change.
	return d->error == 0;
}

int setkeycode_helper(struct input_handle *handle, void *data)
{
	struct getset_keycode_data *d = static_cast<struct getset_keycode_data *>(data);

	d->error = input_set_keycode(handle->dev, &d->ke);
	return d->error == 0;
}

int getkeycode(unsigned int scancode)
{
	struct getset_keycode_data d = {};

	d.ke.len = sizeof(scancode);
	// Remains the result if there is no keyboard at all; otherwise it is overwritten by the last
	// one asked.
	d.error = -ENODEV;
	memcpy(d.ke.scancode, &scancode, sizeof(scancode));
	input_handler_for_each_handle(&kbd_handler, &d, getkeycode_helper);
	return d.error ? d.error : static_cast<int>(d.ke.keycode);
}

int setkeycode(unsigned int scancode, unsigned int keycode)
{
	struct getset_keycode_data d = {};

	d.ke.len = sizeof(scancode);
	d.ke.keycode = keycode;
	d.error = -ENODEV;
	memcpy(d.ke.scancode, &scancode, sizeof(scancode));
	input_handler_for_each_handle(&kbd_handler, &d, setkeycode_helper);
	return d.error;
}

/* ---- keymap entries ---- */

unsigned short vt_kdgkbent(unsigned char kbdmode, unsigned char idx, unsigned char map)
{
	unsigned short val;

	SpinLockIrqSave guard(kbd_event_lock);
	u16 *key_map = key_maps[map];
	if (key_map) {
		val = keysym_flip(key_map[idx]);
		// A caller outside Unicode mode cannot make sense of a plain Unicode entry, so it sees a
		// hole.
		if (kbdmode != VC_UNICODE && KTYP(val) >= NR_TYPES)
			val = K_HOLE;
	} else {
		// Index 0 is how a caller asks whether a map exists; every other index of an absent map
		// reads as a hole.
		val = idx ? K_HOLE : K_NOSUCHMAP;
	}
	return val;
}

int vt_kdskbent(unsigned char kbdmode, unsigned char idx, unsigned char map, unsigned short val)
{
	unsigned long flags;

	if (!idx && val == K_NOSUCHMAP) {
		u16 *to_free = nullptr;
		spin_lock_irqsave(&kbd_event_lock, flags);
		u16 *key_map = key_maps[map];
		// Map 0 cannot be removed, since do_compute_shiftstate_locked reads it unconditionally.
		// Other maps are unhooked, but just those marked K_ALLOCATED came from kmalloc and are
		// freed and counted down.
		if (map && key_map) {
			key_maps[map] = nullptr;
			if (key_map[0] == keysym_flip(K_ALLOCATED)) {
				to_free = key_map;
				keymap_count--;
			}
		}
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		kfree(to_free);
		return 0;
	}

	if (KTYP(val) < NR_TYPES) {
		if (KVAL(val) > KEYSYM_MAX_VALS[KTYP(val)])
			return -EINVAL;
	} else if (kbdmode != VC_UNICODE) {
		return -EINVAL;
	}

	/* Entry 0 is not stored: some keyboards give key code 0. */
	if (!idx)
		return 0;

	// Allocated before the lock because GFP_KERNEL may sleep. If the map already exists the memory
	// is not needed, and it is freed at the end; new_map is set to null once the table owns it.
	u16 *new_map = static_cast<u16 *>(kmalloc(sizeof(u16) * NR_KEYS, GFP_KERNEL));
	if (!new_map)
		return -ENOMEM;
	bool may_exceed = capable(CAP_SYS_RESOURCE);
	bool may_sak = capable(CAP_SYS_ADMIN);

	int ret = 0;
	spin_lock_irqsave(&kbd_event_lock, flags);
	u16 *key_map = key_maps[map];
	if (!key_map) {
		if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !may_exceed) {
			spin_unlock_irqrestore(&kbd_event_lock, flags);
			kfree(new_map);
			return -EPERM;
		}
		key_maps[map] = new_map;
		key_map = new_map;
		key_map[0] = keysym_flip(K_ALLOCATED);
		for (int j = 1; j < NR_KEYS; j++)
			key_map[j] = keysym_flip(K_HOLE);
		keymap_count++;
		new_map = nullptr;
	}

	unsigned short ov = keysym_flip(key_map[idx]);
	if (val == ov)
		goto out;
	// The test covers the old and the new value, so an unprivileged caller can neither remove the
	// secure-attention key nor add one elsewhere.
	if ((ov == K_SAK || val == K_SAK) && !may_sak) {
		ret = -EPERM;
		goto out;
	}
	key_map[idx] = keysym_flip(val);
	// Modifier counts are derived from map 0. If a held key gains or loses its modifier meaning
	// there, its release would no longer match its press, so the state is rebuilt at once.
	if (!map && (KTYP(ov) == KT_SHIFT || KTYP(val) == KT_SHIFT))
		do_compute_shiftstate_locked();
out:
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	kfree(new_map);
	return ret;
}

} // namespace

/* ---- globals and services for the rest of the system ---- */

module_param(brl_timeout, uint, 0644);
module_param(brl_nbchords, uint, 0644);

extern "C" {

constinit struct kbd_struct kbd_table[MAX_NR_CONSOLES];
constinit struct vt_spawn_console vt_spawn_con = {
	.lock = __SPIN_LOCK_UNLOCKED(vt_spawn_con.lock),
	.pid = nullptr,
	.sig = 0,
};
// Starts disabled, so it may be scheduled early but does not run until kbd_init enables it.
DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

constinit struct input_handler kbd_handler = {
	.private_ = nullptr,
	.event = kbd_event,
	.events = nullptr,
	.filter = nullptr,
	.match = kbd_match,
	.connect = kbd_connect,
	.disconnect = kbd_disconnect,
	.start = kbd_start,
	.legacy_minors = false,
	.minor = 0,
	.name = "kbd",
	.id_table = kbd_ids,
	.h_list = LIST_HEAD_INIT(kbd_handler.h_list),
	.node = LIST_HEAD_INIT(kbd_handler.node),
};

int register_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(register_keyboard_notifier);

int unregister_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_keyboard_notifier);

void set_leds(void)
{
	tasklet_schedule(&keyboard_tasklet);
}

void kd_mksound(unsigned int hz, unsigned int ticks)
{
	// Waits for a running kd_nosound, so the end of an earlier beep cannot cut off the new one.
	// With ticks at 0 no timer is set and the tone lasts until the next call.
	del_timer_sync(&kd_mksound_timer);
	input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
	if (hz && ticks)
		mod_timer(&kd_mksound_timer, jiffies + ticks);
}
EXPORT_SYMBOL(kd_mksound);

int kbd_rate(struct kbd_repeat *rpt)
{
	// Element 0 holds the request and element 1 collects the resulting rates, which go back to the
	// caller. With no repeating device they come back as zeros.
	struct kbd_repeat data[2] = { *rpt, {} };

	input_handler_for_each_handle(&kbd_handler, data, kbd_rate_helper);
	*rpt = data[1];
	return 0;
}

void setledstate(struct kbd_struct *kb, unsigned int led)
{
	unsigned long flags;

	spin_lock_irqsave(&led_lock, flags);
	// Values 0 to 7 take over the lights of this console. Anything larger hands them back to the
	// lock flags.
	if (!(led & ~7u)) {
		ledioctl = static_cast<unsigned char>(led);
		kb->ledmode = LED_SHOW_IOCTL;
	} else {
		kb->ledmode = LED_SHOW_FLAGS;
	}
	spin_unlock_irqrestore(&led_lock, flags);
	set_leds();
}

void vt_set_led_state(int console, int leds)
{
	setledstate(&kbd_table[console], static_cast<unsigned int>(leds));
}

int vt_get_leds(int console, int flag)
{
	SpinLockIrqSave guard(led_lock);
	int ret = vc_kbd_led(&kbd_table[console], flag);
	return ret;
}
EXPORT_SYMBOL_GPL(vt_get_leds);

void vt_kbd_con_stop(int console)
{
	chg_vc_kbd_led_flags(&kbd_table[console], VC_SCROLLOCK, 1);
	set_leds();
}

void vt_kbd_con_start(int console)
{
	chg_vc_kbd_led_flags(&kbd_table[console], VC_SCROLLOCK, 0);
	set_leds();
}

void vt_reset_unicode(int console)
{
	SpinLockIrqSave guard(kbd_event_lock);
	kbd_table[console].kbdmode = default_utf8 == 1 ? VC_UNICODE : VC_XLATE;
}

void vt_reset_keyboard(int console)
{
	struct kbd_struct *kb = &kbd_table[console];

	SpinLockIrqSave guard(kbd_event_lock);
	set_vc_kbd_mode(kb, VC_REPEAT);
	clr_vc_kbd_mode(kb, VC_CKMODE);
	clr_vc_kbd_mode(kb, VC_APPLIC);
	clr_vc_kbd_mode(kb, VC_CRLF);
	kb->lockstate = 0;
	kb->slockstate = 0;
	// A plain spin_lock is enough because the guard above has interrupts off already. It is taken
	// second, as the lock order demands.
	spin_lock(&led_lock);
	kb->ledmode = LED_SHOW_FLAGS;
	kb->ledflagstate = kb->default_ledflagstate;
	spin_unlock(&led_lock);
	/* The LEDs catch up at the next update; no schedule here. */
}

int vt_get_kbd_mode_bit(int console, int bit)
{
	return vc_kbd_mode(&kbd_table[console], bit);
}

void vt_set_kbd_mode_bit(int console, int bit)
{
	SpinLockIrqSave guard(kbd_event_lock);
	set_vc_kbd_mode(&kbd_table[console], bit);
}

void vt_clr_kbd_mode_bit(int console, int bit)
{
	SpinLockIrqSave guard(kbd_event_lock);
	clr_vc_kbd_mode(&kbd_table[console], bit);
}

int vt_get_shift_state(void)
{
	return READ_ONCE(shift_state);
}
EXPORT_SYMBOL_GPL(vt_get_shift_state);

void compute_shiftstate(void)
{
	SpinLockIrqSave guard(kbd_event_lock);
	do_compute_shiftstate_locked();
}

/* ---- keyboard requests ---- */

int vt_do_kdskbmode(int console, unsigned int arg)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&kbd_event_lock, flags);
	switch (arg) {
	case K_RAW:
		kb->kbdmode = VC_RAW;
		break;
	case K_MEDIUMRAW:
		kb->kbdmode = VC_MEDIUMRAW;
		break;
	case K_XLATE:
		kb->kbdmode = VC_XLATE;
		// On the way back to translated input the modifiers are recomputed from the keys really
		// held, so none stays stuck.
		do_compute_shiftstate_locked();
		break;
	case K_UNICODE:
		kb->kbdmode = VC_UNICODE;
		do_compute_shiftstate_locked();
		break;
	case K_OFF:
		kb->kbdmode = VC_OFF;
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	return ret;
}

int vt_do_kdgkbmode(int console)
{
	switch (kbd_table[console].kbdmode) {
	case VC_RAW:
		return K_RAW;
	case VC_MEDIUMRAW:
		return K_MEDIUMRAW;
	case VC_UNICODE:
		return K_UNICODE;
	case VC_OFF:
		return K_OFF;
	default:
		return K_XLATE;
	}
}

int vt_do_kdskbmeta(int console, unsigned int arg)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&kbd_event_lock, flags);
	switch (arg) {
	case K_METABIT:
		clr_vc_kbd_mode(kb, VC_META);
		break;
	case K_ESCPREFIX:
		set_vc_kbd_mode(kb, VC_META);
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	return ret;
}

int vt_do_kdgkbmeta(int console)
{
	return vc_kbd_mode(&kbd_table[console], VC_META) ? K_ESCPREFIX : K_METABIT;
}

int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console)
{
	struct kbentry kbe;

	if (copy_from_user(&kbe, user_kbe, sizeof(kbe)))
		return -EFAULT;
	// The perm passed in is not enough by itself: without the capability the request is limited to
	// reading.
	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;

	unsigned char kbdmode = kbd_table[console].kbdmode;
	switch (cmd) {
	case KDGKBENT:
		return put_user(vt_kdgkbent(kbdmode, kbe.kb_index, kbe.kb_table),
				&user_kbe->kb_value);
	case KDSKBENT:
		if (!perm)
			return -EPERM;
		return vt_kdskbent(kbdmode, kbe.kb_index, kbe.kb_table, kbe.kb_value);
	}
	return 0;
}

int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;

	struct kbsentry *kbs = static_cast<struct kbsentry *>(kmalloc(sizeof(*kbs), GFP_KERNEL));
	if (!kbs)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(kbs, user_kdgkb, sizeof(*kbs))) {
		kfree(kbs);
		return -EFAULT;
	}
	// The caller's string may lack a terminator, and strlen and strcpy below depend on one.
	kbs->kb_string[sizeof(kbs->kb_string) - 1] = '\0';
	unsigned int i = kbs->kb_func;

	switch (cmd) {
	case KDGKBSENT: {
		/* Under the mutex no setter moves the strings. */
		mutex_lock(&func_buf_mutex);
		unsigned char __user *up = user_kdgkb->kb_string;
		const char *p = func_table[i];
		size_t sz = sizeof(kbs->kb_string) - 1;
		if (p) {
			// At most sz characters are copied, which leaves room for the terminator. If the
			// stored string is longer, the caller gets the shortened text together with
			// -EOVERFLOW.
			for (; *p && sz; p++, sz--) {
				if (put_user(static_cast<unsigned char>(*p), up++)) {
					ret = -EFAULT;
					break;
				}
			}
		}
		if (!ret && put_user(static_cast<unsigned char>('\0'), up))
			ret = -EFAULT;
		if (!ret && p && *p)
			ret = -EOVERFLOW;
		mutex_unlock(&func_buf_mutex);
		break;
	}
	case KDSKBSENT: {
		if (!perm) {
			ret = -EPERM;
			break;
		}
		mutex_lock(&func_buf_mutex);
		char *q = func_table[i];
		char *first_free = funcbufptr + (funcbufsize - funcbufleft);
		unsigned int j;
		// The strings lie in the buffer in the order of their keys, with no gaps. The next key
		// that has a string marks where this one ends, or where it must be inserted; with none
		// after it, that is the start of the free space.
		for (j = i + 1; j < MAX_NR_FUNC && !func_table[j]; j++)
			;
		char *fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
		// The change in space used. Replacing "abc" by "hello" gives 2; setting "hello" on a key
		// without a string gives 6, as the terminator is new too. A shorter string makes it
		// negative, and the tail moves down.
		int delta = (q ? -static_cast<int>(strlen(q)) : 1) +
			    static_cast<int>(strlen(reinterpret_cast<char *>(kbs->kb_string)));
		unsigned long flags;

		// Enough room: the tail moves by delta and its pointers with it, then the string is copied
		// into the opening. The spinlock keeps a function key from reading the buffer halfway
		// through.
		if (delta <= funcbufleft) {
			spin_lock_irqsave(&kbd_event_lock, flags);
			if (j < MAX_NR_FUNC) {
				memmove(fj + delta, fj, first_free - fj);
				for (unsigned int k = j; k < MAX_NR_FUNC; k++)
					if (func_table[k])
						func_table[k] += delta;
			}
			if (!q)
				func_table[i] = fj;
			funcbufleft -= delta;
			strcpy(func_table[i], reinterpret_cast<char *>(kbs->kb_string));
			spin_unlock_irqrestore(&kbd_event_lock, flags);
		} else {
			int sz = 256;
			// Doubles from 256 until everything fits. With 251 bytes used and delta 8, 259 are
			// needed and sz becomes 512.
			while (sz < funcbufsize - funcbufleft + delta)
				sz <<= 1;
			char *fnw = static_cast<char *>(kmalloc(sz, GFP_KERNEL));
			if (!fnw) {
				mutex_unlock(&func_buf_mutex);
				ret = -ENOMEM;
				break;
			}
			spin_lock_irqsave(&kbd_event_lock, flags);
			if (!q)
				func_table[i] = fj;
			if (fj > funcbufptr)
				memmove(fnw, funcbufptr, fj - funcbufptr);
			// Strings before the gap keep their offset in the new buffer; those from j on also
			// shift by delta. For a key that had no string, func_table[i] was set to fj above, so
			// it is carried over here too.
			for (unsigned int k = 0; k < j; k++)
				if (func_table[k])
					func_table[k] = fnw + (func_table[k] - funcbufptr);
			if (first_free > fj) {
				memmove(fnw + (fj - funcbufptr) + delta, fj, first_free - fj);
				for (unsigned int k = j; k < MAX_NR_FUNC; k++)
					if (func_table[k])
						func_table[k] = fnw + (func_table[k] - funcbufptr) + delta;
			}
			char *old = funcbufptr;
			funcbufptr = fnw;
			// Old free space less the growth, plus the added size. Going from 256 with 5 free to
			// 512 with delta 8 gives 5 - 8 + 256 = 253, which is 512 - 259.
			funcbufleft = funcbufleft - delta + sz - funcbufsize;
			funcbufsize = sz;
			strcpy(func_table[i], reinterpret_cast<char *>(kbs->kb_string));
			spin_unlock_irqrestore(&kbd_event_lock, flags);
			// The initial buffer is func_buf, which did not come from kmalloc and must not be
			// freed.
			if (old != func_buf)
				kfree(old);
		}
		mutex_unlock(&func_buf_mutex);
		break;
	}
	}
	kfree(kbs);
	return ret;
}

} // extern "C"

namespace {

/* Accent entries as the 8-bit requests carry them, and as the table keeps them. */
void diacr_out(struct kbdiacr *to, const struct kbdiacruc &from)
{
	to->diacr = static_cast<unsigned char>(conv_uni_to_8bit(from.diacr));
	to->base = static_cast<unsigned char>(conv_uni_to_8bit(from.base));
	to->result = static_cast<unsigned char>(conv_uni_to_8bit(from.result));
}

void diacr_out(struct kbdiacruc *to, const struct kbdiacruc &from) { *to = from; }

void diacr_in(struct kbdiacruc *to, const struct kbdiacr &from)
{
	to->diacr = conv_8bit_to_uni(from.diacr);
	to->base = conv_8bit_to_uni(from.base);
	to->result = conv_8bit_to_uni(from.result);
}

void diacr_in(struct kbdiacruc *to, const struct kbdiacruc &from) { *to = from; }

/* The accent table copied out as entries of type E: the count, then the entries. */
template <typename E>
int get_diacrs(unsigned int __user *cnt, E __user *entries)
{
	unsigned long flags;
	int ret = 0;
	// Room for the largest table, taken before the lock because the size may change until then.
	// The copy to the user follows after unlocking, since it can fault and sleep.
	E *buf = static_cast<E *>(kmalloc(sizeof(E) * MAX_DIACR, GFP_KERNEL));

	if (!buf)
		return -ENOMEM;
	spin_lock_irqsave(&kbd_event_lock, flags);
	unsigned int asize = accent_table_size;
	for (unsigned int i = 0; i < asize; i++)
		diacr_out(&buf[i], accent_table[i]);
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	if (put_user(asize, cnt))
		ret = -EFAULT;
	else if (copy_to_user(entries, buf, asize * sizeof(E)))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

/* The accent table replaced by the caller's entries of type E. */
template <typename E>
int set_diacrs(unsigned int __user *cnt, E __user *entries, int perm)
{
	unsigned long flags;
	unsigned int ct;
	E *buf = nullptr;

	if (!perm)
		return -EPERM;
	if (get_user(ct, cnt))
		return -EFAULT;
	// The count is checked before it is used as a size. Zero is accepted and empties the table;
	// the user copy is then skipped and kfree gets a null pointer, which it allows.
	if (ct >= MAX_DIACR)
		return -EINVAL;
	if (ct) {
		buf = static_cast<E *>(memdup_user(entries, sizeof(E) * ct));
		if (IS_ERR(buf))
			return static_cast<int>(PTR_ERR(buf));
	}
	spin_lock_irqsave(&kbd_event_lock, flags);
	accent_table_size = ct;
	// Size and entries change within one locked section, so handle_diacr cannot meet a new size
	// with old entries.
	for (unsigned int i = 0; i < ct; i++)
		diacr_in(&accent_table[i], buf[i]);
	spin_unlock_irqrestore(&kbd_event_lock, flags);
	kfree(buf);
	return 0;
}

} // namespace

extern "C" {

int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm)
{
	struct kbdiacrs __user *a = static_cast<struct kbdiacrs __user *>(udp);
	struct kbdiacrsuc __user *uc = static_cast<struct kbdiacrsuc __user *>(udp);

	switch (cmd) {
	case KDGKBDIACR:
		// The entry type selects the template instance and with it the diacr_in or diacr_out
		// overload: 8-bit entries are converted, Unicode ones copied unchanged.
		return get_diacrs(&a->kb_cnt, a->kbdiacr);
	case KDGKBDIACRUC:
		return get_diacrs(&uc->kb_cnt, uc->kbdiacruc);
	case KDSKBDIACR:
		return set_diacrs(&a->kb_cnt, a->kbdiacr, perm);
	case KDSKBDIACRUC:
		return set_diacrs(&uc->kb_cnt, uc->kbdiacruc, perm);
	}
	return 0;
}

int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
	struct kbd_struct *kb = &kbd_table[console];
	unsigned long flags;
	unsigned char ucval;

	switch (cmd) {
	case KDGKBLED:
		spin_lock_irqsave(&kbd_event_lock, flags);
		ucval = static_cast<unsigned char>(kb->ledflagstate | (kb->default_ledflagstate << 4));
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		return put_user(ucval, reinterpret_cast<unsigned char __user *>(arg));
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		// Bits 0 to 2 are the current flags and bits 4 to 6 the defaults that vt_reset_keyboard
		// restores. 0x21 sets the flags to 1 and the defaults to 2.
		if (arg & ~0x77ul)
			return -EINVAL;
		/*
		 * Both locks: the LED fields share their bytes with the mode
		 * fields, which change under kbd_event_lock alone.
		 */
		spin_lock_irqsave(&kbd_event_lock, flags);
		spin_lock(&led_lock);
		kb->ledflagstate = arg & 7;
		kb->default_ledflagstate = (arg >> 4) & 7;
		spin_unlock(&led_lock);
		spin_unlock_irqrestore(&kbd_event_lock, flags);
		set_leds();
		return 0;
	case KDGETLED:
		// Reports what the triggers last showed, whichever console or mode it came from; the lock
		// bits above the low byte are cut off.
		ucval = static_cast<unsigned char>(READ_ONCE(ledstate) & 0xff);
		return put_user(ucval, reinterpret_cast<unsigned char __user *>(arg));
	case KDSETLED:
		if (!perm)
			return -EPERM;
		/*
		 * The whole argument decides: a value above 7 whose low 32 bits
		 * are 7 or less still returns the lights to the flags.
		 */
		setledstate(kb, arg > 7 ? ~0u : static_cast<unsigned int>(arg));
		return 0;
	}
	return -ENOIOCTLCMD;
}

int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm)
{
	struct kbkeycode tmp;
	int kc = 0;

	if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
		return -EFAULT;
	switch (cmd) {
	case KDGETKEYCODE:
		// A negative result is an error and goes back as it is. Otherwise the key code is stored
		// for the caller and the result is that of put_user.
		kc = getkeycode(tmp.scancode);
		if (kc >= 0)
			kc = put_user(static_cast<unsigned int>(kc), &user_kbkc->keycode);
		break;
	case KDSETKEYCODE:
		if (!perm)
			return -EPERM;
		kc = setkeycode(tmp.scancode, tmp.keycode);
		break;
	}
	return kc;
}

int kbd_init(void)
{
	// A bit of the keyboard status recorded at boot decides whether all consoles start with Num
	// Lock on, both as the current flag and as the default after a reset.
	unsigned char defleds = (boot_params.kbd_status & 0x20) ? (1 << VC_NUMLOCK) : 0;

	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		kbd_table[i].ledflagstate = defleds;
		kbd_table[i].default_ledflagstate = defleds;
		kbd_table[i].ledmode = LED_SHOW_FLAGS;
		kbd_table[i].lockstate = 0;
		kbd_table[i].slockstate = 0;
		kbd_table[i].modeflags = KBD_DEFMODE;
		kbd_table[i].kbdmode = default_utf8 == 1 ? VC_UNICODE : VC_XLATE;
	}

	kbd_init_leds();

	int error = input_register_handler(&kbd_handler);
	if (error)
		return error;

	// Enabled after the console table is filled and the triggers and handler are registered. The
	// first run finds ledstate unknown and fires every trigger.
	tasklet_enable(&keyboard_tasklet);
	tasklet_schedule(&keyboard_tasklet);
	return 0;
}

}
