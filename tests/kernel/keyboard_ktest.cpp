/*
 * The console keyboard, driven through its input handler's event callback
 * with key events of a device that is not a raw-capable PC keyboard. The
 * suite borrows the foreground console slot for a console of its own
 * whose port has no tty: what the keyboard queues stays in the port's flip
 * buffers, where the cases read it. The console lock is held meanwhile,
 * so the console work (and anything else that looks at the slot) waits.
 */
#include <varno/ktest.h>
#include <varno/kbd_kern.h>
#include <varno/keyboard.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/input.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/kd.h>
#include "ktest_user_page.h"
#include "../../drivers/tty/vt/keyboard_internal.h"

namespace {

// Capacity of one drain. Anything queued beyond 64 bytes is dropped by drain, so an expected
// string has to stay shorter than this for an overrun to show up as a wrong length.
constexpr int OUT_MAX = 64;

// The borrowed console and what it displaced. The saved fields are valid only between
// fixture_setup and fixture_teardown, and out with outlen holds just the latest drain.
struct Fixture {
	struct vc_data *vc = nullptr;
	struct vc_data *saved_vc = nullptr;
	struct kbd_struct saved_kbd = {};
	struct input_dev *dev = nullptr;
	struct input_handle handle = {};
	unsigned char out[OUT_MAX];
	int outlen = 0;
};

// Clears what the event handler remembers between keys: held keys, modifier counts, a pending
// accent and a half-entered keypad code. It runs at both ends of a fixture because some cases end
// with a key still down, such as the lone SysRq press. The event lock keeps a real key event from
// mixing with a half-cleared state.
void reset_keyboard_state()
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_internal::kbd_event_lock, flags);
	memset(kbd_internal::key_down, 0, BITS_TO_LONGS(KEY_CNT) * sizeof(unsigned long));
	memset(kbd_internal::shift_down, 0, sizeof(kbd_internal::shift_down));
	kbd_internal::shift_state = 0;
	kbd_internal::diacr = 0;
	kbd_internal::dead_key_next = false;
	kbd_internal::npadch = -1;
	spin_unlock_irqrestore(&kbd_internal::kbd_event_lock, flags);
}

/* Takes the foreground slot; false when memory runs out. */
bool fixture_setup(Fixture *f, unsigned char kbdmode, unsigned char modeflags, unsigned char leds)
{
	f->vc = static_cast<struct vc_data *>(kzalloc(sizeof(struct vc_data), GFP_KERNEL));
	f->dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
	// Either pointer may be null here, which kfree accepts. Returning before the console lock is
	// taken lets a caller skip its case without a teardown.
	if (!f->vc || !f->dev) {
		kfree(f->vc);
		kfree(f->dev);
		return false;
	}
	// Sets up the flip buffers that drain walks; the zeroed vc_data alone is not a usable port.
	tty_port_init(&f->vc->port);
	// The handle is filled in by hand and passed straight to the callback; it is not registered
	// with the input core.
	f->handle.dev = f->dev;
	f->handle.handler = &kbd_handler;
	f->handle.name = "kbd";

	// Taken only once nothing else can fail, and held on return. Each successful setup therefore
	// needs exactly one teardown, also on paths that leave a case early.
	console_lock();
	f->vc->vc_num = static_cast<unsigned short>(fg_console);
	f->saved_vc = vc_cons[fg_console].d;
	vc_cons[fg_console].d = f->vc;
	f->saved_kbd = kbd_table[fg_console];
	// Starts from an all-zero entry so that fields the caller does not choose, such as ledmode, do
	// not leak in from the real console.
	kbd_table[fg_console] = {};
	kbd_table[fg_console].kbdmode = kbdmode;
	kbd_table[fg_console].modeflags = modeflags;
	kbd_table[fg_console].ledflagstate = leds;
	reset_keyboard_state();
	return true;
}

void fixture_teardown(Fixture *f)
{
	// Undoes the setup in reverse. The real console and its keyboard entry have to be back before
	// the unlock lets waiting console work run, and the borrowed vc_data may be freed only once
	// the slot no longer points to it.
	vc_cons[fg_console].d = f->saved_vc;
	kbd_table[fg_console] = f->saved_kbd;
	reset_keyboard_state();
	console_unlock();
	tty_port_destroy(&f->vc->port);
	kfree(f->vc);
	kfree(f->dev);
}

// Calls the handler synchronously, so the output is already in the flip buffers when this returns.
// The value is 0 for release, 1 for press and 2 for autorepeat.
void key(Fixture *f, unsigned int code, int value)
{
	kbd_handler.event(&f->handle, EV_KEY, code, value);
}

void tap(Fixture *f, unsigned int code)
{
	key(f, code, 1);
	key(f, code, 0);
}

/* What the keyboard queued since the last drain (flags other than normal as 0xFF 0x00 <flag>). */
void drain(Fixture *f)
{
	f->outlen = 0;
	// Walks the chain of flip buffers from the oldest, taking the unread bytes between read and
	// used in each.
	for (struct tty_buffer *b = f->vc->port.buf.head; b; b = b->next) {
		for (int i = b->read; i < b->used; i++) {
			// A buffer marked TTYB_NORMAL carries no flag bytes, so its flag area must not be
			// read.
			char flag = (b->flags & TTYB_NORMAL) ? TTY_NORMAL : *flag_buf_ptr(b, i);
			// The marker goes in front of its character and only if all three bytes fit. A break,
			// which is a NUL with flag 1, comes out as ff 00 01 00.
			if (flag != TTY_NORMAL && f->outlen + 3 <= OUT_MAX) {
				f->out[f->outlen++] = 0xff;
				f->out[f->outlen++] = 0;
				f->out[f->outlen++] = static_cast<unsigned char>(flag);
			}
			if (f->outlen < OUT_MAX)
				f->out[f->outlen++] = *char_buf_ptr(b, i);
		}
		// Marks the bytes as consumed without freeing the buffer, so the next drain returns only
		// newer output. The buffers themselves go with the port in fixture_teardown.
		b->read = b->used;
	}
}

// Drains first, so consecutive calls within one fixture each check only what was queued since the
// call before.
void expect_out(struct ktest *t, Fixture *f, const char *name, const char *want, int wantlen)
{
	drain(f);
	// The length is compared first: memcmp then reads wantlen bytes only when that many were
	// drained.
	if (f->outlen != wantlen || memcmp(f->out, want, wantlen) != 0) {
		// Three characters for each byte ("1b ") plus the NUL: 3 * 64 + 1 = 193, enough for a full
		// drain.
		char got[3 * OUT_MAX + 1];
		int n = 0;
		for (int i = 0; i < f->outlen && n + 3 < (int)sizeof(got); i++)
			n += snprintf(got + n, sizeof(got) - n, "%02x ", f->out[i]);
		// Needed for an empty drain, where the loop has written nothing to got.
		got[n] = '\0';
		ktest_fail(t, __FILE__, __LINE__, "%s: got %d bytes [%s], want %d", name, f->outlen,
			   got, wantlen);
	}
}

// Autorepeat on and Alt sent as an ESC prefix. Cases that need the opposite leave one bit out:
// without VC_META, Alt+x becomes 0x78 | 0x80 = 0xf8.
constexpr unsigned char DEFMODE = (1 << VC_REPEAT) | (1 << VC_META);

struct Ev {
	u16 code;
	u8 value;	/* 0 release, 1 press, 2 autorepeat */
};

/* Taps are press then release; holds are spelt out. */
#define TAP(c) { (c), 1 }, { (c), 0 }
// A DOWN without a matching UP leaves the key held until the end of the case; the fixture's reset
// then releases it.
#define DOWN(c) { (c), 1 }
#define UP(c) { (c), 0 }

// One row: the console's keyboard settings, the events to send and the bytes expected. Unused
// places of ev are zero, and code 0 ends the list, so a row may have at most 16 events.
struct KeyCase {
	const char *name;
	unsigned char kbdmode;
	unsigned char modeflags;
	unsigned char leds;
	Ev ev[16];
	const char *out;
	int outlen;
};

// Fills two members at once, the string and its length. sizeof keeps embedded NULs, so OUT("\0")
// has length 1 where strlen would give 0. The argument has to be a literal, since sizeof a pointer
// would give the wrong length.
#define OUT(s) s, (int)sizeof(s) - 1

// The rows rely on the default keymaps and accent table. In medium raw, codes below 128 take one
// byte with bit 7 set on release: KEY_A (30) gives 1e, then 9e. Larger codes take three: 300 = 2 *
// 128 + 44 gives 00 82 ac, and 80 82 ac on release. Alt with keypad 2, 3, 3 gives 233, which is
// the byte e9 when translated and c3 a9 as UTF-8.
const KeyCase KEY_CASES[] = {
	{ "plain letter", VC_XLATE, DEFMODE, 0, { TAP(KEY_A) }, OUT("a") },
	{ "shift letter and digit", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTSHIFT), TAP(KEY_A), TAP(KEY_1), UP(KEY_LEFTSHIFT), TAP(KEY_A) }, OUT("A!a") },
	{ "two shifts, one released", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTSHIFT), DOWN(KEY_RIGHTSHIFT), UP(KEY_LEFTSHIFT), TAP(KEY_B),
	    UP(KEY_RIGHTSHIFT), TAP(KEY_B) }, OUT("Bb") },
	{ "caps lock: letters use the other shift map, digits do not", VC_XLATE, DEFMODE,
	  1 << VC_CAPSLOCK,
	  { TAP(KEY_A), TAP(KEY_1), DOWN(KEY_LEFTSHIFT), TAP(KEY_A), UP(KEY_LEFTSHIFT) }, OUT("A1a") },
	{ "caps lock key toggles", VC_XLATE, DEFMODE, 0,
	  { TAP(KEY_CAPSLOCK), TAP(KEY_Q), TAP(KEY_CAPSLOCK), TAP(KEY_Q) }, OUT("Qq") },
	{ "control letter", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTCTRL), TAP(KEY_C), UP(KEY_LEFTCTRL) }, OUT("\x03") },
	{ "alt letter with ESC prefix", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_X), UP(KEY_LEFTALT) }, OUT("\033x") },
	{ "alt letter with bit 7", VC_XLATE, 1 << VC_REPEAT, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_X), UP(KEY_LEFTALT) }, OUT("\xf8") },
	{ "enter", VC_XLATE, DEFMODE, 0, { TAP(KEY_ENTER) }, OUT("\r") },
	{ "enter with CR LF", VC_XLATE, DEFMODE | 1 << VC_CRLF, 0, { TAP(KEY_ENTER) }, OUT("\r\n") },
	{ "cursor keys", VC_XLATE, DEFMODE, 0, { TAP(KEY_UP), TAP(KEY_LEFT) }, OUT("\033[A\033[D") },
	{ "cursor keys in application mode", VC_XLATE, DEFMODE | 1 << VC_CKMODE, 0,
	  { TAP(KEY_DOWN) }, OUT("\033OB") },
	{ "function keys and editing keys", VC_XLATE, DEFMODE, 0,
	  { TAP(KEY_F1), TAP(KEY_F6), TAP(KEY_DELETE) }, OUT("\033[[A\033[17~\033[3~") },
	{ "shift F1 is F11", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTSHIFT), TAP(KEY_F1), UP(KEY_LEFTSHIFT) }, OUT("\033[23~") },
	{ "keypad without Num Lock", VC_XLATE, DEFMODE, 0,
	  { TAP(KEY_KP8), TAP(KEY_KP5), TAP(KEY_KP0) }, OUT("\033[A\033[G\033[2~") },
	{ "keypad with Num Lock", VC_XLATE, DEFMODE, 1 << VC_NUMLOCK,
	  { TAP(KEY_KP8), TAP(KEY_KPENTER), TAP(KEY_KPPLUS) }, OUT("8\r+") },
	{ "application keypad", VC_XLATE, DEFMODE | 1 << VC_APPLIC, 1 << VC_NUMLOCK,
	  { TAP(KEY_KP8), DOWN(KEY_LEFTSHIFT), TAP(KEY_KP8), UP(KEY_LEFTSHIFT) }, OUT("\033Ox8") },
	{ "alt and keypad digits give the code (translated)", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_KP6), TAP(KEY_KP5), UP(KEY_LEFTALT) }, OUT("A") },
	{ "alt and keypad digits above 127 (translated: the low byte)", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_KP2), TAP(KEY_KP3), TAP(KEY_KP3), UP(KEY_LEFTALT) },
	  OUT("\xe9") },
	{ "alt and keypad digits (Unicode: UTF-8)", VC_UNICODE, DEFMODE, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_KP2), TAP(KEY_KP3), TAP(KEY_KP3), UP(KEY_LEFTALT) },
	  OUT("\xc3\xa9") },
	{ "AltGr hexadecimal entry of U+20AC", VC_UNICODE, DEFMODE, 0,
	  { DOWN(KEY_RIGHTALT), TAP(KEY_KP2), TAP(KEY_KP0), TAP(KEY_A), TAP(KEY_C),
	    UP(KEY_RIGHTALT) }, OUT("\xe2\x82\xac") },
	{ "no UTF-8 for a surrogate", VC_UNICODE, DEFMODE, 0,
	  { DOWN(KEY_RIGHTALT), TAP(KEY_D), TAP(KEY_KP8), TAP(KEY_KP0), TAP(KEY_KP0),
	    UP(KEY_RIGHTALT) }, OUT("") },
	{ "no UTF-8 for U+FFFF", VC_UNICODE, DEFMODE, 0,
	  { DOWN(KEY_RIGHTALT), TAP(KEY_F), TAP(KEY_F), TAP(KEY_F), TAP(KEY_F), UP(KEY_RIGHTALT) },
	  OUT("") },
	{ "compose, apostrophe, e", VC_UNICODE, DEFMODE, 0,
	  { TAP(KEY_COMPOSE), TAP(KEY_APOSTROPHE), TAP(KEY_E) }, OUT("\xc3\xa9") },
	{ "compose, apostrophe, space: the apostrophe", VC_UNICODE, DEFMODE, 0,
	  { TAP(KEY_COMPOSE), TAP(KEY_APOSTROPHE), TAP(KEY_SPACE) }, OUT("'") },
	{ "compose, apostrophe, x: both", VC_UNICODE, DEFMODE, 0,
	  { TAP(KEY_COMPOSE), TAP(KEY_APOSTROPHE), TAP(KEY_X) }, OUT("'x") },
	{ "keys 128-255 queue NUL on press", VC_XLATE, DEFMODE, 0, { TAP(200) }, OUT("\0") },
	{ "keys 128-255 queue NUL in Unicode mode", VC_UNICODE, DEFMODE, 0, { TAP(200) },
	  OUT("\0") },
	{ "medium raw: small and large key codes", VC_MEDIUMRAW, DEFMODE, 0,
	  { TAP(KEY_A), TAP(300) }, OUT("\x1e\x9e\x00\x82\xac\x80\x82\xac") },
	{ "raw emulation: SysRq with Alt", VC_RAW, DEFMODE, 0,
	  { DOWN(KEY_LEFTALT), TAP(KEY_SYSRQ), UP(KEY_LEFTALT) }, OUT("\x38\x54\xd4\xb8") },
	{ "raw emulation: SysRq alone", VC_RAW, DEFMODE, 0, { DOWN(KEY_SYSRQ) },
	  OUT("\xe0\x2a\xe0\x37") },
	{ "raw emulation: Pause and an extended key", VC_RAW, DEFMODE, 0,
	  { DOWN(KEY_PAUSE), TAP(KEY_UP) }, OUT("\xe1\x1d\x45\xe0\x48\xe0\xc8") },
	{ "mode off: letters do nothing, Unicode entries still go out", VC_OFF, DEFMODE, 0,
	  { TAP(KEY_A), DOWN(KEY_LEFTSHIFT), TAP(KEY_A), UP(KEY_LEFTSHIFT), TAP(200) }, OUT("\0") },
	{ "autorepeat allowed", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_A), { KEY_A, 2 }, { KEY_A, 2 }, UP(KEY_A) }, OUT("aaa") },
	{ "autorepeat refused", VC_XLATE, 1 << VC_META, 0,
	  { DOWN(KEY_A), { KEY_A, 2 }, { KEY_A, 2 }, UP(KEY_A) }, OUT("a") },
	{ "break key sends NUL with the break flag", VC_XLATE, DEFMODE, 0, { TAP(KEY_LINEFEED) },
	  OUT("\xff\x00\x01\x00") },
	{ "no keymap for shift+AltGr: nothing", VC_XLATE, DEFMODE, 0,
	  { DOWN(KEY_LEFTSHIFT), DOWN(KEY_RIGHTALT), TAP(KEY_A), UP(KEY_RIGHTALT),
	    UP(KEY_LEFTSHIFT), TAP(KEY_A) }, OUT("a") },
};

// Each row gets a fresh fixture, so a modifier, accent or lock flag left by one row cannot change
// the next. The row's name goes into the failure message.
void run_key_cases(struct ktest *t)
{
	for (const KeyCase &c : KEY_CASES) {
		Fixture f;
		if (!fixture_setup(&f, c.kbdmode, c.modeflags, c.leds)) {
			KTEST_SKIP(t, "no memory");
		}
		for (const Ev &e : c.ev) {
			if (!e.code)
				break;
			key(&f, e.code, e.value);
		}
		expect_out(t, &f, c.name, c.out, c.outlen);
		fixture_teardown(&f);
	}
}

/* A key whose autorepeat is refused still counts as held. */
void refused_repeat_keeps_key_down(struct ktest *t)
{
	Fixture f;
	// Only VC_META is set, so VC_REPEAT is off and the value 2 event below is refused.
	if (!fixture_setup(&f, VC_XLATE, 1 << VC_META, 0))
		KTEST_SKIP(t, "no memory");
	key(&f, KEY_B, 1);
	key(&f, KEY_B, 2);
	// The refused repeat must queue nothing yet leave the bit in key_down set, so that the release
	// which follows is still seen as that of a held key.
	KTEST_EXPECT(t, test_bit(KEY_B, kbd_internal::key_down));
	key(&f, KEY_B, 0);
	KTEST_EXPECT(t, !test_bit(KEY_B, kbd_internal::key_down));
	expect_out(&*t, &f, "one b", OUT("b"));
	fixture_teardown(&f);
}

/* Dead keys from a keymap entry the case installs on an unused key code. */
void dead_keys(struct ktest *t)
{
	constexpr unsigned int DEAD = 84;	/* a hole in the default maps */
	struct DeadCase {
		const char *name;
		u16 keys[4];
		const char *out;
		int outlen;
	};
	static const DeadCase cases[] = {
		{ "acute then e", { DEAD, KEY_E }, OUT("\xc3\xa9") },
		{ "acute then space: the apostrophe alone", { DEAD, KEY_SPACE }, OUT("'") },
		{ "acute then acute stays pending", { DEAD, DEAD, KEY_E }, OUT("\xc3\xa9") },
		{ "acute then x: apostrophe and x", { DEAD, KEY_X }, OUT("'x") },
		{ "acute then Enter: the apostrophe and CR", { DEAD, KEY_ENTER }, OUT("'\r") },
	};

	// The keymap is shared by the whole system, so the old entry is kept and put back on both ways
	// out of this function.
	u16 saved = key_maps[0][DEAD];
	// Map entries are stored in flipped form; a plain keysym written here would be read as
	// something else.
	key_maps[0][DEAD] = keysym_flip(K_DACUTE);
	for (const DeadCase &c : cases) {
		Fixture f;
		if (!fixture_setup(&f, VC_UNICODE, DEFMODE, 0)) {
			// The entry has to be restored before KTEST_SKIP, which leaves the case.
			key_maps[0][DEAD] = saved;
			KTEST_SKIP(t, "no memory");
		}
		// Rows with fewer than four keys are padded with zeros, which are passed over.
		for (u16 k : c.keys)
			if (k)
				tap(&f, k);
		expect_out(t, &f, c.name, c.out, c.outlen);
		fixture_teardown(&f);
	}
	key_maps[0][DEAD] = saved;
}

/* Braille dots 1 and 2 pressed together: U+2803, as a character or as a dead key. */
void braille_chord(struct ktest *t)
{
	// These two settings are global and outlive the fixtures, so they are saved here and restored
	// by hand further down.
	unsigned int saved_timeout = kbd_internal::brl_timeout;
	unsigned int saved_chords = kbd_internal::brl_nbchords;
	kbd_internal::brl_timeout = 0;

	// With 1, each chord yields a character at once; with 0, it becomes a dead key that waits for
	// the next key.
	static const unsigned int CHORDS[] = { 1, 0 };
	for (unsigned int chords : CHORDS) {
		kbd_internal::brl_nbchords = chords;
		Fixture f;
		// Leaves the loop instead of skipping the case, so that the restoring of the two settings
		// below is still reached.
		if (!fixture_setup(&f, VC_UNICODE, DEFMODE, 0))
			break;
		// Both dots go down before either is released, which makes them one chord. Dot 1 is bit 0
		// and dot 2 is bit 1 above U+2800, giving U+2803, or e2 a0 83 in UTF-8.
		key(&f, KEY_BRL_DOT1, 1);
		key(&f, KEY_BRL_DOT1 + 1, 1);
		key(&f, KEY_BRL_DOT1, 0);
		key(&f, KEY_BRL_DOT1 + 1, 0);
		if (chords == 1) {
			expect_out(t, &f, "chord as a character", OUT("\xe2\xa0\x83"));
		} else {
			expect_out(t, &f, "chord as a dead key: nothing yet", OUT(""));
			// A space after the dead chord yields the Braille character itself, as it yields the
			// bare apostrophe after a dead acute.
			tap(&f, KEY_SPACE);
			expect_out(t, &f, "dead chord then space", OUT("\xe2\xa0\x83"));
		}
		fixture_teardown(&f);
	}

	/*
	 * The chord count lowered between two chords of a character: the next
	 * chord completes it instead of leaving the count past its end for good.
	 */
	Fixture g;
	if (fixture_setup(&g, VC_UNICODE, DEFMODE, 0)) {
		kbd_internal::brl_nbchords = 2;
		tap(&g, KEY_BRL_DOT1);
		expect_out(t, &g, "first of two chords: nothing yet", OUT(""));
		kbd_internal::brl_nbchords = 1;
		// Dot 1 from the first chord and dot 2 from this one combine: 0x2800 + 1 + 2 = U+2803.
		tap(&g, KEY_BRL_DOT1 + 1);
		expect_out(t, &g, "count lowered: the chords so far", OUT("\xe2\xa0\x83"));
		// Dot 3 alone is bit 2, U+2804. Getting exactly that shows that neither the earlier dots
		// nor the old count carried over.
		tap(&g, KEY_BRL_DOT1 + 2);
		expect_out(t, &g, "then one chord a character", OUT("\xe2\xa0\x84"));
		fixture_teardown(&g);
	}
	// Restored before the last fixture, whose failure would leave the case early.
	kbd_internal::brl_timeout = saved_timeout;
	kbd_internal::brl_nbchords = saved_chords;

	/* Outside Unicode mode the dots do nothing. */
	Fixture f;
	if (!fixture_setup(&f, VC_XLATE, DEFMODE, 0))
		KTEST_SKIP(t, "no memory");
	tap(&f, KEY_BRL_DOT1);
	expect_out(t, &f, "dots in translated mode", OUT(""));
	fixture_teardown(&f);
}

/* CapsShift turns Caps Lock off and acts as Shift. */
void caps_shift(struct ktest *t)
{
	constexpr unsigned int CAPSSHIFT_KEY = 84;
	// Both maps need the entry. Pressing the key turns Shift on, so its release is looked up in
	// map 1; without the entry there, Shift would stay on.
	u16 saved = key_maps[0][CAPSSHIFT_KEY];
	u16 saved1 = key_maps[1][CAPSSHIFT_KEY];
	key_maps[0][CAPSSHIFT_KEY] = keysym_flip(K_CAPSSHIFT);
	key_maps[1][CAPSSHIFT_KEY] = keysym_flip(K_CAPSSHIFT);

	Fixture f;
	if (fixture_setup(&f, VC_XLATE, DEFMODE, 1 << VC_CAPSLOCK)) {
		key(&f, CAPSSHIFT_KEY, 1);
		// The press alone clears the flag, before any other key arrives.
		KTEST_EXPECT(t, !(kbd_table[fg_console].ledflagstate & (1 << VC_CAPSLOCK)));
		// With Shift on and Caps Lock off this gives "A", and after the release "a". Had Caps Lock
		// stayed on, the two letters would come out the other way round.
		tap(&f, KEY_A);
		key(&f, CAPSSHIFT_KEY, 0);
		tap(&f, KEY_A);
		expect_out(t, &f, "capsshift", OUT("Aa"));
		fixture_teardown(&f);
	}
	key_maps[0][CAPSSHIFT_KEY] = saved;
	key_maps[1][CAPSSHIFT_KEY] = saved1;
}

/* The shift state is rebuilt from the keys held. */
void compute_shiftstate_from_keys(struct ktest *t)
{
	Fixture f;
	if (!fixture_setup(&f, VC_XLATE, DEFMODE, 0))
		KTEST_SKIP(t, "no memory");
	key(&f, KEY_LEFTCTRL, 1);
	key(&f, KEY_RIGHTSHIFT, 1);
	KTEST_EXPECT_EQ(t, vt_get_shift_state(), (1 << KG_CTRL) | (1 << KG_SHIFT));
	/* Lose the counts, then rebuild them from key_down. */
	kbd_internal::shift_state = 0;
	// Only the derived state is wiped. key_down still records both keys, and it is what
	// compute_shiftstate works from.
	memset(kbd_internal::shift_down, 0, sizeof(kbd_internal::shift_down));
	compute_shiftstate();
	KTEST_EXPECT_EQ(t, vt_get_shift_state(), (1 << KG_CTRL) | (1 << KG_SHIFT));
	// Exactly 1, for the single Shift key held.
	KTEST_EXPECT_EQ(t, kbd_internal::shift_down[KG_SHIFT], 1);
	fixture_teardown(&f);
}

/* ---- the keyboard requests ---- */

struct ReqFixture {
	struct kbd_struct saved;
	int con;
};

// Saves one console's keyboard entry and sets its mode. Unlike fixture_setup it takes no lock and
// installs no console. The console number is recorded so that req_end restores the same entry even
// if the foreground changes meanwhile.
void req_begin(ReqFixture *r, unsigned char kbdmode)
{
	r->con = fg_console;
	r->saved = kbd_table[r->con];
	kbd_table[r->con].kbdmode = kbdmode;
}

void req_end(ReqFixture *r)
{
	kbd_table[r->con] = r->saved;
}

// Reads one entry through the request. The value starts at 0 and is copied out even on failure, so
// callers check the return code first.
int getent(int con, unsigned char table, unsigned char index, unsigned short *value)
{
	struct kbentry e = { table, index, 0 };
	int ret = vt_do_kdsk_ioctl(KDGKBENT, &e, 1, con);
	*value = e.kb_value;
	return ret;
}

int setent(int con, unsigned char table, unsigned char index, unsigned short value)
{
	struct kbentry e = { table, index, value };
	return vt_do_kdsk_ioctl(KDSKBENT, &e, 1, con);
}

void keymap_entries(struct ktest *t)
{
	// The requests below get addresses of kernel variables where they expect user pointers, so
	// this object has to be in place before the first of them and last until the end.
	ktest_user::KernelAccess ka;
	ReqFixture r;
	unsigned short v;

	req_begin(&r, VC_XLATE);
	/* Map 3 (Shift+AltGr) does not exist by default. */
	KTEST_EXPECT_EQ(t, getent(r.con, 3, 5, &v), 0);
	// A missing map reads as a hole (type 2, value 0) at ordinary indexes. Index 0 stands for the
	// map itself and answers 0x027f, no such map.
	KTEST_EXPECT_EQ(t, v, 0x0200);
	KTEST_EXPECT_EQ(t, getent(r.con, 3, 0, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x027f);
	/* Letters read back in user form. */
	KTEST_EXPECT_EQ(t, getent(r.con, 0, KEY_A, &v), 0);
	// The high byte is the type, 0x0b for a letter, and the low byte the value, 0x61 for 'a'.
	KTEST_EXPECT_EQ(t, v, 0x0b61);
	KTEST_EXPECT_EQ(t, getent(r.con, 0, 200, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x0200);	/* a code point outside Unicode mode */

	/* Values the type does not admit, and Unicode keysyms outside Unicode mode. */
	KTEST_EXPECT_EQ(t, setent(r.con, 0, 84, 0x0214), -EINVAL);
	KTEST_EXPECT_EQ(t, setent(r.con, 0, 84, 0x10e9), -EINVAL);
	/* Entry 0 only validates. */
	u16 saved0 = key_maps[0][0];
	KTEST_EXPECT_EQ(t, setent(r.con, 0, 0, 0x0b61), 0);
	// The request reports success although nothing was stored.
	KTEST_EXPECT_EQ(t, key_maps[0][0], saved0);

	/* A Unicode keysym is stored in Unicode mode and reads back there only. */
	u16 saved84 = key_maps[0][84];
	kbd_table[r.con].kbdmode = VC_UNICODE;
	KTEST_EXPECT_EQ(t, setent(r.con, 0, 84, 0x10e9), 0);
	KTEST_EXPECT_EQ(t, getent(r.con, 0, 84, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x10e9);
	kbd_table[r.con].kbdmode = VC_XLATE;
	KTEST_EXPECT_EQ(t, getent(r.con, 0, 84, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x0200);
	// Written back directly because saved84 is in the stored form, not the form that KDSKBENT
	// takes.
	key_maps[0][84] = saved84;

	/* Setting an entry of a missing map creates it; removing it frees it. */
	unsigned int count = keymap_count;
	KTEST_EXPECT_EQ(t, setent(r.con, 3, KEY_A, 0x0041), 0);
	KTEST_EXPECT_EQ(t, keymap_count, count + 1);
	KTEST_EXPECT_EQ(t, getent(r.con, 3, KEY_A, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x0041);
	// The other entries of the newly made map read as holes.
	KTEST_EXPECT_EQ(t, getent(r.con, 3, KEY_B, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x0200);
	// Storing 0x027f at index 0 removes the map. The table of key cases depends on this too: it
	// has a row that expects no map for Shift+AltGr.
	KTEST_EXPECT_EQ(t, setent(r.con, 3, 0, 0x027f), 0);
	KTEST_EXPECT_EQ(t, keymap_count, count);
	KTEST_EXPECT(t, key_maps[3] == nullptr);
	/* Map 0 is never removed. */
	KTEST_EXPECT_EQ(t, setent(r.con, 0, 0, 0x027f), 0);
	KTEST_EXPECT(t, key_maps[0] != nullptr);
	req_end(&r);
}

int getsent(unsigned char func, struct kbsentry *s)
{
	memset(s, 0, sizeof(*s));
	s->kb_func = func;
	return vt_do_kdgkb_ioctl(KDGKBSENT, s, 1);
}

int setsent(unsigned char func, const char *str, struct kbsentry *s)
{
	memset(s, 0, sizeof(*s));
	s->kb_func = func;
	size_t n = strlen(str);
	// Copies at most the size of kb_string. The memset above terminates a shorter string, while a
	// longer one fills the array with no NUL, which is what the 600-character step sends.
	memcpy(s->kb_string, str, n < sizeof(s->kb_string) ? n : sizeof(s->kb_string));
	return vt_do_kdgkb_ioctl(KDSKBSENT, s, 1);
}

/* Changing one string keeps every other in place, in the old buffer and in a grown one. */
void function_strings(struct ktest *t)
{
	ktest_user::KernelAccess ka;
	constexpr int N = 32;
	struct Saved {
		char s[32];
	};
	struct kbsentry *s = static_cast<struct kbsentry *>(kmalloc(sizeof(*s), GFP_KERNEL));
	Saved *want = static_cast<Saved *>(kzalloc(sizeof(Saved) * N, GFP_KERNEL));
	Saved *orig = static_cast<Saved *>(kzalloc(sizeof(Saved) * N, GFP_KERNEL));
	char *longstr = static_cast<char *>(kmalloc(601, GFP_KERNEL));
	if (!s || !want || !orig || !longstr) {
		kfree(s);
		kfree(want);
		kfree(orig);
		kfree(longstr);
		KTEST_SKIP(t, "no memory");
	}

	// orig keeps the strings to restore at the end; want is a model updated along with each
	// change.
	for (int i = 0; i < N; i++) {
		KTEST_EXPECT_EQ(t, getsent(i, s), 0);
		strscpy(orig[i].s, (char *)s->kb_string, sizeof(orig[i].s));
		want[i] = orig[i];
	}
	KTEST_EXPECT_STREQ(t, orig[0].s, "\033[[A");
	KTEST_EXPECT_STREQ(t, orig[25].s, "\033[6~");
	KTEST_EXPECT_STREQ(t, orig[29].s, "\033[P");
	KTEST_EXPECT_STREQ(t, orig[27].s, "");

	struct Step {
		unsigned char func;
		const char *str;
	};
	static const Step steps[] = {
		{ 4, "a longer F5 string" },	/* the full buffer grows */
		{ 27, "xyz" },			/* a string where there was none */
		{ 4, "F5" },			/* shrinks in place */
		{ 0, "" },			/* empties F1 */
		{ 31, "last" },			/* after every other string */
	};
	// Compares all 32 strings after each step, not just the changed one, since a wrong move inside
	// the shared buffer would damage a neighbour.
	for (const Step &st : steps) {
		KTEST_EXPECT_EQ(t, setsent(st.func, st.str, s), 0);
		strscpy(want[st.func].s, st.str, sizeof(want[st.func].s));
		for (int i = 0; i < N; i++) {
			KTEST_EXPECT_EQ(t, getsent(i, s), 0);
			KTEST_EXPECT_STREQ(t, (char *)s->kb_string, want[i].s);
		}
	}

	/* 600 characters: 511 are kept and read back without error. */
	memset(longstr, 'q', 600);
	longstr[600] = '\0';
	KTEST_EXPECT_EQ(t, setsent(30, longstr, s), 0);
	KTEST_EXPECT_EQ(t, getsent(30, s), 0);
	KTEST_EXPECT_EQ(t, strlen((char *)s->kb_string), 511);
	KTEST_EXPECT_EQ(t, vt_do_kdgkb_ioctl(KDSKBSENT, s, 0), -EPERM);

	/* The defaults back (an emptied slot reads as the empty string it was). */
	static const int CHANGED[] = { 0, 4, 27, 30, 31 };
	// These are the slots written above: four by the steps and slot 30 by the long string. This
	// has to come before the frees, as it uses both s and orig.
	for (int i : CHANGED)
		KTEST_EXPECT_EQ(t, setsent(i, orig[i].s, s), 0);
	kfree(s);
	kfree(want);
	kfree(orig);
	kfree(longstr);
}

void diacritic_tables(struct ktest *t)
{
	ktest_user::KernelAccess ka;
	struct kbdiacrsuc *saved = static_cast<struct kbdiacrsuc *>(kmalloc(sizeof(*saved), GFP_KERNEL));
	struct kbdiacrsuc *uc = static_cast<struct kbdiacrsuc *>(kzalloc(sizeof(*uc), GFP_KERNEL));
	struct kbdiacrs *b8 = static_cast<struct kbdiacrs *>(kzalloc(sizeof(*b8), GFP_KERNEL));
	if (!saved || !uc || !b8) {
		kfree(saved);
		kfree(uc);
		kfree(b8);
		KTEST_SKIP(t, "no memory");
	}

	// This copy is also what puts the default table back at the end of the case.
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDGKBDIACRUC, saved, 1), 0);
	KTEST_EXPECT_EQ(t, saved->kb_cnt, 68);
	KTEST_EXPECT_EQ(t, saved->kbdiacruc[23].result, 0xe9);	/* ' over e */

	/* The 8-bit view of the defaults: all Latin-1. */
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDGKBDIACR, b8, 1), 0);
	KTEST_EXPECT_EQ(t, b8->kb_cnt, 68);
	KTEST_EXPECT_EQ(t, b8->kbdiacr[0].diacr, '`');
	KTEST_EXPECT_EQ(t, b8->kbdiacr[0].base, 'A');

	/* 255 entries are accepted, 256 refused, without permission nothing. */
	uc->kb_cnt = 255;
	// Each entry gets its own result, so the last one can be recognised: entry 254 holds 0x100 +
	// 254 = 0x1fe.
	for (unsigned int i = 0; i < 255; i++)
		uc->kbdiacruc[i] = { '^', 'a' + (i % 26), 0x100 + i };
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACRUC, uc, 1), 0);
	KTEST_EXPECT_EQ(t, accent_table_size, 255);
	KTEST_EXPECT_EQ(t, accent_table[254].result, 0x100 + 254);
	uc->kb_cnt = 256;
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACRUC, uc, 1), -EINVAL);
	// The count is still 256 here, yet the answer is -EPERM: permission is checked before the
	// count.
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACRUC, uc, 0), -EPERM);
	KTEST_EXPECT_EQ(t, accent_table_size, 255);

	/* An empty table; then the defaults again. */
	b8->kb_cnt = 0;
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACR, b8, 1), 0);
	KTEST_EXPECT_EQ(t, accent_table_size, 0);
	KTEST_EXPECT_EQ(t, vt_do_diacrit(KDSKBDIACRUC, saved, 1), 0);
	KTEST_EXPECT_EQ(t, accent_table_size, 68);
	KTEST_EXPECT_EQ(t, vt_do_diacrit(0x4b00, saved, 1), 0);	/* not a diacritic request */

	kfree(saved);
	kfree(uc);
	kfree(b8);
}

void modes_and_leds(struct ktest *t)
{
	ktest_user::KernelAccess ka;
	ReqFixture r;
	req_begin(&r, VC_XLATE);

	/* User codes and internal modes. */
	static const struct {
		unsigned int user;
		unsigned char internal;
	} modes[] = {
		{ K_RAW, VC_RAW }, { K_XLATE, VC_XLATE }, { K_MEDIUMRAW, VC_MEDIUMRAW },
		{ K_UNICODE, VC_UNICODE }, { K_OFF, VC_OFF },
	};
	// A round trip for each mode: set by user code, compare the internal value, and read the user
	// code back.
	for (const auto &m : modes) {
		KTEST_EXPECT_EQ(t, vt_do_kdskbmode(r.con, m.user), 0);
		KTEST_EXPECT_EQ(t, kbd_table[r.con].kbdmode, m.internal);
		KTEST_EXPECT_EQ(t, vt_do_kdgkbmode(r.con), m.user);
	}
	KTEST_EXPECT_EQ(t, vt_do_kdskbmode(r.con, 5), -EINVAL);

	KTEST_EXPECT_EQ(t, vt_do_kdskbmeta(r.con, K_METABIT), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdgkbmeta(r.con), K_METABIT);
	KTEST_EXPECT_EQ(t, vt_do_kdskbmeta(r.con, K_ESCPREFIX), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdgkbmeta(r.con), K_ESCPREFIX);
	KTEST_EXPECT_EQ(t, vt_do_kdskbmeta(r.con, 5), -EINVAL);

	/* Flags and default flags. */
	unsigned char byte = 0;
	// Bits 0 to 2 are the current flags and bits 4 to 6 the defaults; 0x08 lies in neither group.
	// In 0x42 the current flags are 2 (Num Lock) and the default is 4 (Caps Lock).
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSKBLED, 0x08, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSKBLED, 0x42, 0), -EPERM);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSKBLED, 0x42, 1), 0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDGKBLED, (unsigned long)&byte, 0), 0);
	KTEST_EXPECT_EQ(t, byte, 0x42);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, 0x4b99, 0, 1), -ENOIOCTLCMD);

	/* The lights: 5 shows Scroll and Caps whatever the flags; 8 follows the flags again. */
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSETLED, 5, 1), 0);
	// Runs the deferred light update now, so that KDGETLED reports the new lights instead of the
	// previous ones.
	kbd_internal::kbd_bh(0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDGETLED, (unsigned long)&byte, 0), 0);
	KTEST_EXPECT_EQ(t, byte, 5);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSETLED, 8, 1), 0);
	kbd_internal::kbd_bh(0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDGETLED, (unsigned long)&byte, 0), 0);
	KTEST_EXPECT_EQ(t, byte, 2);	/* Num Lock of the flags 0x42 */
	/* Only the whole argument counts: bits above 31 are not cut off into a light value. */
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSETLED, 5, 1), 0);
	// Cut to 32 bits this would be 5 and would keep the lights overridden. Taken whole it is above
	// 7, so the lights follow the flags again and ledmode returns to 0.
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDSETLED, 0x100000005ul, 1), 0);
	KTEST_EXPECT_EQ(t, kbd_table[r.con].ledmode, 0);
	kbd_internal::kbd_bh(0);
	KTEST_EXPECT_EQ(t, vt_do_kdskled(r.con, KDGETLED, (unsigned long)&byte, 0), 0);
	KTEST_EXPECT_EQ(t, byte, 2);

	/* A reset returns the flags to the defaults and the lights to the flags. */
	vt_set_led_state(r.con, 1);
	vt_reset_keyboard(r.con);
	// The default half of 0x42 becomes the current flags: 0x42 >> 4 = 4.
	KTEST_EXPECT_EQ(t, kbd_table[r.con].ledflagstate, 4);
	KTEST_EXPECT_EQ(t, kbd_table[r.con].ledmode, 0);

	req_end(&r);
	// Has to follow req_end, so that the lights are updated from the restored entry and not from
	// the test's settings.
	kbd_internal::kbd_bh(0);
}

// The cases share global keymaps, function strings and accents, so each one must leave them as it
// found them: the compose rows, for instance, need the default accent table.
KTEST_SUITE(keyboard, KTEST_CASE(run_key_cases), KTEST_CASE(refused_repeat_keeps_key_down),
	    KTEST_CASE(dead_keys), KTEST_CASE(braille_chord), KTEST_CASE(caps_shift),
	    KTEST_CASE(compute_shiftstate_from_keys), KTEST_CASE(keymap_entries),
	    KTEST_CASE(function_strings), KTEST_CASE(diacritic_tables),
	    KTEST_CASE(modes_and_leds));

} // namespace
