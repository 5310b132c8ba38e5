/*
 * The keyboard data the system starts with: a US PC layout in seven
 * keymaps (plain, Shift, AltGr, Control, Shift+Control, Alt, Control+Alt),
 * the function-key strings and the dead-key compositions. The keyboard
 * requests change all of it at run time.
 *
 * Entries are internal keysyms (0xF000 | type << 8 | value). Key codes
 * 128-255 are 0 in every map.
 */
#include <varno/keyboard.h>
#include <varno/kbd_kern.h>

namespace {

// Builds the boot-time keyboard tables at compile time and defines the writable variables that
// hold them. Each make_ function starts from common_keys and overrides the keys its modifiers
// change, so a key that neither sets stays HOLE. The results are stored in static keymaps, which
// key_maps lists by modifier combination. Function-key strings lie back to back in one buffer;
// func_offsets measures where each begins, and func_table points there. The counts and sizes
// beside the tables must agree with their contents.
struct Keymap {
	u16 k[NR_KEYS];
};

// Both arguments are packed without masking, so value must stay below 256 or it would spill into
// the type bits. As an example, ks(1, 3) is 0xf103.
constexpr u16 ks(unsigned int type, unsigned int value)
{
	return static_cast<u16>(0xf000 | type << 8 | value);
}
// The cast to unsigned char keeps a character above 127 from being sign-extended over the type
// bits where char is signed.
constexpr u16 latin(char c) { return ks(KT_LATIN, static_cast<unsigned char>(c)); }
constexpr u16 letter(char c) { return ks(KT_LETTER, static_cast<unsigned char>(c)); }
constexpr u16 meta(char c) { return ks(KT_META, static_cast<unsigned char>(c)); }

// Differs from the plain 0 that key codes 128 and up hold: this is a full keysym with type and
// marker bits.
constexpr u16 HOLE = ks(KT_SPEC, 0);

/* Key codes of the PC keyboard as the input layer numbers them. */
constexpr int KC_ESC = 1, KC_1 = 2, KC_0 = 11, KC_MINUS = 12, KC_EQUAL = 13, KC_BACKSPACE = 14,
	      KC_TAB = 15, KC_Q = 16, KC_LEFTBRACE = 26, KC_RIGHTBRACE = 27, KC_ENTER = 28,
	      KC_LEFTCTRL = 29, KC_A = 30, KC_SEMICOLON = 39, KC_APOSTROPHE = 40, KC_GRAVE = 41,
	      KC_LEFTSHIFT = 42, KC_BACKSLASH = 43, KC_Z = 44, KC_COMMA = 51, KC_DOT = 52,
	      KC_SLASH = 53, KC_RIGHTSHIFT = 54, KC_KPASTERISK = 55, KC_LEFTALT = 56, KC_SPACE = 57,
	      KC_CAPSLOCK = 58, KC_F1 = 59, KC_NUMLOCK = 69, KC_SCROLLLOCK = 70, KC_KP7 = 71,
	      KC_KPDOT = 83, KC_102ND = 86, KC_F11 = 87, KC_F12 = 88, KC_KPENTER = 96,
	      KC_RIGHTCTRL = 97, KC_KPSLASH = 98, KC_SYSRQ = 99, KC_RIGHTALT = 100, KC_LINEFEED = 101,
	      KC_HOME = 102, KC_PAGEUP = 104, KC_LEFT = 105, KC_RIGHT = 106, KC_PAGEDOWN = 109,
	      KC_DELETE = 111, KC_KPPLUSMINUS = 118, KC_KPCOMMA = 121, KC_COMPOSE = 127;

/* The letters of the three letter rows, in key-code order. */
constexpr const char *ROW_Q = "qwertyuiop";
constexpr const char *ROW_A = "asdfghjkl";
constexpr const char *ROW_Z = "zxcvbnm";

/* Key codes 71-83 in order: 7 8 9 - 4 5 6 + 1 2 3 0 . as keypad values. */
constexpr unsigned char KEYPAD_71_83[13] = { 7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16 };

// Relies on the key codes within a row being consecutive: f gets 16 with 'q' up to 25 with 'p', 30
// with 'a' up to 38 with 'l', and 44 with 'z' up to 50 with 'm'.
template <typename F> constexpr void for_letters(F f)
{
	for (int i = 0; ROW_Q[i]; i++)
		f(KC_Q + i, ROW_Q[i]);
	for (int i = 0; ROW_A[i]; i++)
		f(KC_A + i, ROW_A[i]);
	for (int i = 0; ROW_Z[i]; i++)
		f(KC_Z + i, ROW_Z[i]);
}

/*
 * What every map shares: modifiers, lock keys, keypad, cursor and editing
 * keys, the extra keys above 96. Each map then overrides what differs.
 */
constexpr Keymap common_keys()
{
	// Value initialization zeroes the entire map; only the first 128 keys then become HOLE.
	Keymap m{};
	for (int i = 0; i < 128; i++)
		m.k[i] = HOLE;
	m.k[KC_ESC] = latin('\033');
	m.k[KC_BACKSPACE] = latin('\177');
	m.k[KC_TAB] = latin('\t');
	m.k[KC_ENTER] = ks(KT_SPEC, 1);
	m.k[KC_LEFTCTRL] = m.k[KC_RIGHTCTRL] = ks(KT_SHIFT, KG_CTRL);
	m.k[KC_LEFTSHIFT] = m.k[KC_RIGHTSHIFT] = ks(KT_SHIFT, KG_SHIFT);
	m.k[KC_LEFTALT] = ks(KT_SHIFT, KG_ALT);
	m.k[KC_RIGHTALT] = ks(KT_SHIFT, KG_ALTGR);
	m.k[KC_SPACE] = latin(' ');
	m.k[KC_CAPSLOCK] = ks(KT_SPEC, 7);
	for (int i = 0; i < 10; i++)
		m.k[KC_F1 + i] = ks(KT_FN, i);
	m.k[KC_F11] = ks(KT_FN, 10);
	m.k[KC_F12] = ks(KT_FN, 11);
	m.k[KC_NUMLOCK] = ks(KT_SPEC, 8);
	m.k[KC_SCROLLLOCK] = ks(KT_SPEC, 9);
	// The 13 keypad keys have consecutive codes but not consecutive values, so the table supplies
	// them: code 71 gets 7 and code 74 gets 11.
	for (int i = 0; i < 13; i++)
		m.k[KC_KP7 + i] = ks(KT_PAD, KEYPAD_71_83[i]);
	m.k[KC_KPASTERISK] = ks(KT_PAD, 12);
	m.k[KC_KPENTER] = ks(KT_PAD, 14);
	m.k[KC_KPSLASH] = ks(KT_PAD, 13);
	m.k[KC_KPPLUSMINUS] = ks(KT_PAD, 17);
	m.k[KC_KPCOMMA] = ks(KT_PAD, 15);
	m.k[KC_SYSRQ] = latin('\034');
	m.k[KC_LINEFEED] = ks(KT_SPEC, 5);
	m.k[102] = ks(KT_FN, 20);	/* Home: Find */
	m.k[103] = ks(KT_CUR, 3);
	m.k[104] = ks(KT_FN, 24);	/* Page Up: Prior */
	m.k[105] = ks(KT_CUR, 1);
	m.k[106] = ks(KT_CUR, 2);
	m.k[107] = ks(KT_FN, 23);	/* End: Select */
	m.k[108] = ks(KT_CUR, 0);
	m.k[109] = ks(KT_FN, 25);	/* Page Down: Next */
	m.k[110] = ks(KT_FN, 21);	/* Insert */
	m.k[111] = ks(KT_FN, 22);	/* Delete: Remove */
	m.k[112] = ks(KT_FN, 26);	/* Macro */
	m.k[113] = ks(KT_FN, 12);
	m.k[114] = ks(KT_FN, 13);
	m.k[115] = ks(KT_FN, 27);	/* Help */
	m.k[116] = ks(KT_FN, 28);	/* Do */
	m.k[117] = ks(KT_FN, 16);
	m.k[119] = ks(KT_FN, 29);	/* Pause */
	m.k[KC_COMPOSE] = ks(KT_SPEC, 14);
	return m;
}

/* The printable keys other than letters: code, plain, shifted. */
struct Punct {
	int code;
	char plain, shifted;
};
constexpr Punct PUNCT[] = {
	{ 2, '1', '!' }, { 3, '2', '@' }, { 4, '3', '#' }, { 5, '4', '$' }, { 6, '5', '%' },
	{ 7, '6', '^' }, { 8, '7', '&' }, { 9, '8', '*' }, { 10, '9', '(' }, { 11, '0', ')' },
	{ KC_MINUS, '-', '_' }, { KC_EQUAL, '=', '+' }, { KC_LEFTBRACE, '[', '{' },
	{ KC_RIGHTBRACE, ']', '}' }, { KC_SEMICOLON, ';', ':' }, { KC_APOSTROPHE, '\'', '"' },
	{ KC_GRAVE, '`', '~' }, { KC_BACKSLASH, '\\', '|' }, { KC_COMMA, ',', '<' },
	{ KC_DOT, '.', '>' }, { KC_SLASH, '/', '?' }, { KC_102ND, '<', '>' },
};

// Letters go in as KT_LETTER and the other characters as KT_LATIN, a distinction that make_shift
// keeps.
constexpr Keymap make_plain()
{
	Keymap m = common_keys();
	for (const Punct &p : PUNCT)
		m.k[p.code] = latin(p.plain);
	for_letters([&](int code, char c) { m.k[code] = letter(c); });
	return m;
}

constexpr Keymap make_shift()
{
	Keymap m = common_keys();
	for (const Punct &p : PUNCT)
		m.k[p.code] = latin(p.shifted);
	for_letters([&](int code, char c) { m.k[code] = letter(static_cast<char>(c - 'a' + 'A')); });
	// F1 gets function number 10, the same as unshifted F11. F11 and F12 keep numbers 10 and 11
	// from common_keys, so each of those is reachable in two ways.
	for (int i = 0; i < 10; i++)
		m.k[KC_F1 + i] = ks(KT_FN, 10 + i);	/* F11-F20 */
	m.k[KC_NUMLOCK] = ks(KT_SPEC, 19);	/* bare Num Lock */
	m.k[KC_SCROLLLOCK] = ks(KT_SPEC, 3);	/* show memory */
	m.k[KC_PAGEUP] = ks(KT_SPEC, 11);	/* scroll back */
	m.k[KC_PAGEDOWN] = ks(KT_SPEC, 10);	/* scroll forward */
	return m;
}

// Only the keys listed here gain a character. The other digits, punctuation and the letters g to z
// remain holes.
constexpr Keymap make_altgr()
{
	Keymap m = common_keys();
	m.k[3] = latin('@');
	m.k[5] = latin('$');
	m.k[8] = latin('{');
	m.k[9] = latin('[');
	m.k[10] = latin(']');
	m.k[11] = latin('}');
	m.k[KC_MINUS] = latin('\\');
	m.k[KC_RIGHTBRACE] = latin('~');
	m.k[KC_102ND] = latin('|');
	// A KT_CONS value is one less than the console's number, so F1 with value 12 means console 13.
	for (int i = 0; i < 10; i++)
		m.k[KC_F1 + i] = ks(KT_CONS, 12 + i);	/* consoles 13-22 */
	m.k[KC_F11] = ks(KT_CONS, 22);
	m.k[KC_F12] = ks(KT_CONS, 23);
	m.k[KC_SCROLLLOCK] = ks(KT_SPEC, 2);	/* show registers */
	/* Hexadecimal code entry: keypad digits 10-19, a-f 20-25. */
	for (int i = 0; i < 13; i++)
		if (KEYPAD_71_83[i] <= 9)
			m.k[KC_KP7 + i] = ks(KT_ASCII, 10 + KEYPAD_71_83[i]);
	// Continues the hexadecimal digits: 'a' becomes 20 and 'f' 25, following the keypad's 10 to
	// 19.
	for_letters([&](int code, char c) {
		if (c >= 'a' && c <= 'f')
			m.k[code] = ks(KT_ASCII, 20 + (c - 'a'));
	});
	return m;
}

// A letter gives its position in the alphabet, 'c' becoming 3. Most of the punctuation keeps the
// low five bits of its character, so ']' (0x5D) gives 0x1D. The digits 1, 9 and 0 stay holes.
constexpr Keymap make_control()
{
	Keymap m = common_keys();
	for_letters([&](int code, char c) { m.k[code] = latin(static_cast<char>(c - 'a' + 1)); });
	m.k[3] = latin('\0');		/* Control-2 */
	m.k[4] = latin('\033');
	m.k[5] = latin('\034');
	m.k[6] = latin('\035');
	m.k[7] = latin('\036');
	m.k[8] = latin('\037');
	m.k[9] = latin('\177');
	m.k[KC_MINUS] = latin('\037');
	m.k[KC_LEFTBRACE] = latin('\033');
	m.k[KC_RIGHTBRACE] = latin('\035');
	m.k[KC_APOSTROPHE] = latin('\007');
	m.k[KC_GRAVE] = latin('\0');
	m.k[KC_BACKSLASH] = latin('\034');
	m.k[KC_SLASH] = latin('\177');
	m.k[KC_BACKSPACE] = latin('\010');
	m.k[KC_SPACE] = latin('\0');
	m.k[KC_SCROLLLOCK] = ks(KT_SPEC, 4);	/* show tasks */
	return m;
}

// The letters match the plain Control map, but only the 2, minus and space keys are added. The
// other digits and punctuation are holes here.
constexpr Keymap make_shift_control()
{
	Keymap m = common_keys();
	for_letters([&](int code, char c) { m.k[code] = latin(static_cast<char>(c - 'a' + 1)); });
	m.k[3] = latin('\0');
	m.k[KC_MINUS] = latin('\037');
	m.k[KC_SPACE] = latin('\0');
	return m;
}

// Uses the unshifted characters with the KT_META type, and also replaces the shared Escape,
// Backspace, Tab, Enter and Space entries so that they carry it too.
constexpr Keymap make_alt()
{
	Keymap m = common_keys();
	for (const Punct &p : PUNCT)
		m.k[p.code] = meta(p.plain);
	for_letters([&](int code, char c) { m.k[code] = meta(c); });
	m.k[KC_ESC] = meta('\033');
	m.k[KC_BACKSPACE] = meta('\177');
	m.k[KC_TAB] = meta('\t');
	m.k[KC_ENTER] = meta('\r');
	m.k[KC_SPACE] = meta(' ');
	for (int i = 0; i < 10; i++)
		m.k[KC_F1 + i] = ks(KT_CONS, i);	/* consoles 1-10 */
	m.k[KC_F11] = ks(KT_CONS, 10);
	m.k[KC_F12] = ks(KT_CONS, 11);
	/* Decimal code entry on the keypad digits. */
	for (int i = 0; i < 13; i++)
		if (KEYPAD_71_83[i] <= 9)
			m.k[KC_KP7 + i] = ks(KT_ASCII, KEYPAD_71_83[i]);
	m.k[KC_LEFT] = ks(KT_SPEC, 16);		/* previous console */
	m.k[KC_RIGHT] = ks(KT_SPEC, 17);	/* next console */
	return m;
}

// Combines both rules for letters: 'a' becomes the control code 1 with the KT_META type.
// Punctuation and digits in the main block stay holes.
constexpr Keymap make_control_alt()
{
	Keymap m = common_keys();
	for_letters([&](int code, char c) { m.k[code] = meta(static_cast<char>(c - 'a' + 1)); });
	for (int i = 0; i < 10; i++)
		m.k[KC_F1 + i] = ks(KT_CONS, i);
	m.k[KC_F11] = ks(KT_CONS, 10);
	m.k[KC_F12] = ks(KT_CONS, 11);
	for (int i = 0; i < 13; i++)
		if (KEYPAD_71_83[i] <= 9)
			m.k[KC_KP7 + i] = ks(KT_ASCII, KEYPAD_71_83[i]);
	// The keypad dot has value 16, so the digit loop above leaves it alone and it can take the
	// same action as the Delete key.
	m.k[KC_KPDOT] = ks(KT_SPEC, 12);	/* Control-Alt-Delete: boot */
	m.k[KC_DELETE] = ks(KT_SPEC, 12);
	return m;
}

// These maps are writable static storage, not constants, because keys can be reassigned while the
// system runs.
constinit Keymap plain_keys = make_plain();
constinit Keymap shift_keys = make_shift();
constinit Keymap altgr_keys = make_altgr();
constinit Keymap control_keys = make_control();
constinit Keymap shift_control_keys = make_shift_control();
constinit Keymap alt_keys = make_alt();
constinit Keymap control_alt_keys = make_control_alt();

/*
 * The function-key strings, each with its NUL, in function-number order:
 * F1-F5, F6-F20, Find .. Next, Macro, Pause.
 */
#define DEFAULT_FUNC_STRINGS \
	"\033[[A\0" "\033[[B\0" "\033[[C\0" "\033[[D\0" "\033[[E\0" \
	"\033[17~\0" "\033[18~\0" "\033[19~\0" "\033[20~\0" "\033[21~\0" \
	"\033[23~\0" "\033[24~\0" "\033[25~\0" "\033[26~\0" "\033[28~\0" \
	"\033[29~\0" "\033[31~\0" "\033[32~\0" "\033[33~\0" "\033[34~\0" \
	"\033[1~\0" "\033[2~\0" "\033[3~\0" "\033[4~\0" "\033[5~\0" "\033[6~\0" \
	"\033[M\0" "\033[P"
constexpr char DEFAULT_FUNC_BUF[] = DEFAULT_FUNC_STRINGS;
// The size counts the NUL that ends the literal, which is why the last string does not write its
// own. The parts add up to 5 * 5 + 15 * 6 + 6 * 5 + 2 * 4 = 153.
constexpr int FUNC_BUF_SIZE = sizeof(DEFAULT_FUNC_BUF);
static_assert(FUNC_BUF_SIZE == 153);

/* Function numbers that have a default string, in buffer order. */
constexpr unsigned char FUNC_WITH_STRING[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
	20, 21, 22, 23, 24, 25, 26, 29,
};

// Offsets are used instead of pointers because they are measured on the constant copy and then
// applied to the writable func_buf.
struct FuncOffsets {
	int off[MAX_NR_FUNC];	/* -1: no string */
};

// Walks the buffer once, pairing the nth string with the nth listed function number. Function 0
// starts at 0, function 1 at 5, and function 5 at 25 after five strings of 5 bytes. The list and
// the strings must therefore have the same order and length.
constexpr FuncOffsets func_offsets()
{
	FuncOffsets o{};
	for (int &x : o.off)
		x = -1;
	int pos = 0;
	for (unsigned char f : FUNC_WITH_STRING) {
		o.off[f] = pos;
		while (DEFAULT_FUNC_BUF[pos])
			pos++;
		pos++;
	}
	return o;
}
constexpr FuncOffsets FUNC_OFF = func_offsets();
// Catches a string added or removed without a matching change to the list: the last string takes 4
// bytes, so it must start at 153 - 4 = 149.
static_assert(FUNC_OFF.off[29] == 149);

} // namespace

extern "C" {

// The slot number is a sum of modifier weights: Shift 1, AltGr 2, Control 4, Alt 8. Shift+Control
// is therefore slot 5 and Control+Alt slot 12. A null slot is a combination without a map.
constinit u16 *key_maps[MAX_NR_KEYMAPS] = {
	plain_keys.k, shift_keys.k, altgr_keys.k, nullptr,
	control_keys.k, shift_control_keys.k, nullptr, nullptr,
	alt_keys.k, nullptr, nullptr, nullptr,
	control_alt_keys.k,
};
// Must equal the number of non-null slots in key_maps.
constinit unsigned int keymap_count = 7;

// The working copy of the strings. func_table points into it, so moving a string means updating
// its pointer as well.
constinit char func_buf[FUNC_BUF_SIZE] = DEFAULT_FUNC_STRINGS;
constinit char *funcbufptr = func_buf;
constinit int funcbufsize = FUNC_BUF_SIZE;
constinit int funcbufleft;	/* space left in the buffer: none at start */

#define F(n) (func_buf + FUNC_OFF.off[n])
// Functions 27 and 28 have no string and an offset of -1, which would point before the buffer;
// they are written as null by hand. Slots after 29 are null by default.
constinit char *func_table[MAX_NR_FUNC] = {
	F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9),
	F(10), F(11), F(12), F(13), F(14), F(15), F(16), F(17), F(18), F(19),
	F(20), F(21), F(22), F(23), F(24), F(25), F(26), nullptr, nullptr, F(29),
};
#undef F

// The slots after the listed entries are zero and leave room up to MAX_DIACR. The number in use is
// kept separately in accent_table_size.
constinit struct kbdiacruc accent_table[MAX_DIACR] = {
	{ 0x60, 0x41, 0xc0 }, { 0x60, 0x61, 0xe0 }, { 0x27, 0x41, 0xc1 }, { 0x27, 0x61, 0xe1 },
	{ 0x5e, 0x41, 0xc2 }, { 0x5e, 0x61, 0xe2 }, { 0x7e, 0x41, 0xc3 }, { 0x7e, 0x61, 0xe3 },
	{ 0x22, 0x41, 0xc4 }, { 0x22, 0x61, 0xe4 }, { 0x4f, 0x41, 0xc5 }, { 0x6f, 0x61, 0xe5 },
	{ 0x30, 0x41, 0xc5 }, { 0x30, 0x61, 0xe5 }, { 0x41, 0x41, 0xc5 }, { 0x61, 0x61, 0xe5 },
	{ 0x41, 0x45, 0xc6 }, { 0x61, 0x65, 0xe6 }, { 0x2c, 0x43, 0xc7 }, { 0x2c, 0x63, 0xe7 },
	{ 0x60, 0x45, 0xc8 }, { 0x60, 0x65, 0xe8 }, { 0x27, 0x45, 0xc9 }, { 0x27, 0x65, 0xe9 },
	{ 0x5e, 0x45, 0xca }, { 0x5e, 0x65, 0xea }, { 0x22, 0x45, 0xcb }, { 0x22, 0x65, 0xeb },
	{ 0x60, 0x49, 0xcc }, { 0x60, 0x69, 0xec }, { 0x27, 0x49, 0xcd }, { 0x27, 0x69, 0xed },
	{ 0x5e, 0x49, 0xce }, { 0x5e, 0x69, 0xee }, { 0x22, 0x49, 0xcf }, { 0x22, 0x69, 0xef },
	{ 0x2d, 0x44, 0xd0 }, { 0x2d, 0x64, 0xf0 }, { 0x7e, 0x4e, 0xd1 }, { 0x7e, 0x6e, 0xf1 },
	{ 0x60, 0x4f, 0xd2 }, { 0x60, 0x6f, 0xf2 }, { 0x27, 0x4f, 0xd3 }, { 0x27, 0x6f, 0xf3 },
	{ 0x5e, 0x4f, 0xd4 }, { 0x5e, 0x6f, 0xf4 }, { 0x7e, 0x4f, 0xd5 }, { 0x7e, 0x6f, 0xf5 },
	{ 0x22, 0x4f, 0xd6 }, { 0x22, 0x6f, 0xf6 }, { 0x2f, 0x4f, 0xd8 }, { 0x2f, 0x6f, 0xf8 },
	{ 0x60, 0x55, 0xd9 }, { 0x60, 0x75, 0xf9 }, { 0x27, 0x55, 0xda }, { 0x27, 0x75, 0xfa },
	{ 0x5e, 0x55, 0xdb }, { 0x5e, 0x75, 0xfb }, { 0x22, 0x55, 0xdc }, { 0x22, 0x75, 0xfc },
	{ 0x27, 0x59, 0xdd }, { 0x27, 0x79, 0xfd }, { 0x54, 0x48, 0xde }, { 0x74, 0x68, 0xfe },
	{ 0x73, 0x73, 0xdf }, { 0x22, 0x79, 0xff }, { 0x73, 0x7a, 0xdf }, { 0x69, 0x6a, 0xff },
};
// Must match the entries filled in above, here 17 rows of 4.
constinit unsigned int accent_table_size = 68;

}
