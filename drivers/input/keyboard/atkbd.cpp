/*
 * AT and PS/2 keyboards on a serio port: identification, scancode set
 * selection, scancode decoding into key events, LEDs and typematic rate.
 *
 * The receive path runs in the i8042 interrupt thread under the port's
 * lock; enabled, release, emul, xl_bit, last and time change only there or
 * with the port paused. mutex serialises the event work, reconnect and
 * attribute changes.
 */
#define MODULE_PARAM_PREFIX "atkbd."

#include <varno/serio.h>
#include <varno/libps2.h>
#include <varno/input.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/moduleparam.h>
#include <varno/kstrtox.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/workqueue.h>
#include <varno/jiffies.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sysfs.h>

/* ------------------------------------------------------------- options */

static constinit int atkbd_set = 2;
// Mode 0 keeps the options out of sysfs. Connect passes this one to atkbd_select_set as the wanted
// set: 3 asks for set 3, and other values end in set 2 unless the keyboard's id or the terminal
// option decides first.
module_param_named(set, atkbd_set, int, 0);
static constinit bool atkbd_reset;
// Read at each probe, so with this option a reconnect resets the keyboard again, not just the
// first connect.
module_param_named(reset, atkbd_reset, bool, 0);
static constinit bool atkbd_softrepeat;
// Connect copies softrepeat, softraw and scroll into each keyboard. Later changes go through that
// port's sysfs attributes and leave these defaults alone.
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
static constinit bool atkbd_softraw = true;
module_param_named(softraw, atkbd_softraw, bool, 0);
static constinit bool atkbd_scroll;
module_param_named(scroll, atkbd_scroll, bool, 0);
static constinit bool atkbd_extra;
module_param_named(extra, atkbd_extra, bool, 0);
static constinit bool atkbd_terminal;
// Consulted in atkbd_select_set after the extra mode has been tried; it then selects set 3
// whatever set was asked for.
module_param_named(terminal, atkbd_terminal, bool, 0);

/* ---------------------------------------------------------------- tables */

#define ATKBD_KEYMAP_SIZE 512

// A struct around the array lets a constexpr function return the whole table by value, which a
// bare array does not allow.
struct atkbd_keymap {
	unsigned short code[ATKBD_KEYMAP_SIZE];
};

// One sparse table entry: the index is the value atkbd_compat_scancode produces, not the byte on
// the wire, and the code is the input key code stored there.
struct atkbd_keymap_entry {
	unsigned short index;
	unsigned short code;
};

// Expands a sparse list into a full table at compile time. Slots not listed stay 0, which the
// decoder reports as an unknown key. An index of 512 or more in a constexpr table fails to
// compile; if an index is listed twice, the later entry wins.
template <size_t N> static constexpr atkbd_keymap atkbd_build_keymap(const atkbd_keymap_entry (&e)[N])
{
	atkbd_keymap m{};
	for (size_t i = 0; i < N; i++)
		m.code[e[i].index] = e[i].code;
	return m;
}

/* Index: low 7 bits, plus 0x100 for codes at 0x80 and above, plus 0x80 after 0xe0. */
static constexpr atkbd_keymap_entry atkbd_set2_entries[] = {
	{ 0x01, 67 }, { 0x02, 65 }, { 0x03, 63 }, { 0x04, 61 }, { 0x05, 59 }, { 0x06, 60 }, { 0x07, 88 }, {
	0x09, 68 }, { 0x0a, 66 }, { 0x0b, 64 }, { 0x0c, 62 }, { 0x0d, 15 }, { 0x0e, 41 }, { 0x0f, 117 }, { 0x11,
	56 }, { 0x12, 42 }, { 0x13, 93 }, { 0x14, 29 }, { 0x15, 16 }, { 0x16, 2 }, { 0x1a, 44 }, { 0x1b, 31 }, {
	0x1c, 30 }, { 0x1d, 17 }, { 0x1e, 3 }, { 0x21, 46 }, { 0x22, 45 }, { 0x23, 32 }, { 0x24, 18 }, { 0x25, 5
	}, { 0x26, 4 }, { 0x27, 95 }, { 0x29, 57 }, { 0x2a, 47 }, { 0x2b, 33 }, { 0x2c, 20 }, { 0x2d, 19 }, {
	0x2e, 6 }, { 0x2f, 183 }, { 0x31, 49 }, { 0x32, 48 }, { 0x33, 35 }, { 0x34, 34 }, { 0x35, 21 }, { 0x36,
	7 }, { 0x37, 184 }, { 0x3a, 50 }, { 0x3b, 36 }, { 0x3c, 22 }, { 0x3d, 8 }, { 0x3e, 9 }, { 0x3f, 185 }, {
	0x41, 51 }, { 0x42, 37 }, { 0x43, 23 }, { 0x44, 24 }, { 0x45, 11 }, { 0x46, 10 }, { 0x49, 52 }, { 0x4a,
	53 }, { 0x4b, 38 }, { 0x4c, 39 }, { 0x4d, 25 }, { 0x4e, 12 }, { 0x51, 89 }, { 0x52, 40 }, { 0x54, 26 },
	{ 0x55, 13 }, { 0x58, 58 }, { 0x59, 54 }, { 0x5a, 28 }, { 0x5b, 27 }, { 0x5d, 43 }, { 0x5f, 85 }, {
	0x61, 86 }, { 0x62, 91 }, { 0x63, 90 }, { 0x64, 92 }, { 0x66, 14 }, { 0x67, 94 }, { 0x69, 79 }, { 0x6a,
	124 }, { 0x6b, 75 }, { 0x6c, 71 }, { 0x6d, 121 }, { 0x70, 82 }, { 0x71, 83 }, { 0x72, 80 }, { 0x73, 76
	}, { 0x74, 77 }, { 0x75, 72 }, { 0x76, 1 }, { 0x77, 69 }, { 0x78, 87 }, { 0x79, 78 }, { 0x7a, 81 }, {
	0x7b, 74 }, { 0x7c, 55 }, { 0x7d, 73 }, { 0x7e, 70 }, { 0x7f, 99 }, { 0x90, 217 }, { 0x91, 100 }, {
	0x92, 255 }, { 0x94, 97 }, { 0x95, 165 }, { 0x98, 156 }, { 0x9f, 125 }, { 0xa0, 173 }, { 0xa1, 114 }, {
	0xa3, 113 }, { 0xa7, 126 }, { 0xa8, 128 }, { 0xab, 140 }, { 0xaf, 127 }, { 0xb0, 159 }, { 0xb2, 115 }, {
	0xb4, 164 }, { 0xb7, 116 }, { 0xb8, 158 }, { 0xba, 172 }, { 0xbb, 166 }, { 0xbf, 142 }, { 0xc0, 157 }, {
	0xc8, 155 }, { 0xca, 98 }, { 0xcd, 163 }, { 0xd0, 226 }, { 0xd9, 255 }, { 0xda, 96 }, { 0xde, 143 }, {
	0xe9, 107 }, { 0xeb, 105 }, { 0xec, 102 }, { 0xef, 112 }, { 0xf0, 110 }, { 0xf1, 111 }, { 0xf2, 108 }, {
	0xf3, 112 }, { 0xf4, 106 }, { 0xf5, 103 }, { 0xf7, 119 }, { 0xf9, 118 }, { 0xfa, 109 }, { 0xfc, 99 }, {
	0xfd, 104 }, { 0xfe, 119 }, { 0x103, 65 }, { 0x104, 99 }
};

/* Index: the code, plus 0x100 after 0xe0. */
static constexpr atkbd_keymap_entry atkbd_set3_entries[] = {
	{ 0x07, 59 }, { 0x08, 1 }, { 0x09, 138 }, { 0x0a, 128 }, { 0x0b, 129 }, { 0x0c, 130 }, { 0x0d, 15 }, {
	0x0e, 41 }, { 0x0f, 60 }, { 0x10, 131 }, { 0x11, 29 }, { 0x12, 42 }, { 0x13, 86 }, { 0x14, 58 }, { 0x15,
	16 }, { 0x16, 2 }, { 0x17, 61 }, { 0x18, 133 }, { 0x19, 56 }, { 0x1a, 44 }, { 0x1b, 31 }, { 0x1c, 30 },
	{ 0x1d, 17 }, { 0x1e, 3 }, { 0x1f, 62 }, { 0x20, 134 }, { 0x21, 46 }, { 0x22, 45 }, { 0x23, 32 }, {
	0x24, 18 }, { 0x25, 5 }, { 0x26, 4 }, { 0x27, 63 }, { 0x28, 135 }, { 0x29, 57 }, { 0x2a, 47 }, { 0x2b,
	33 }, { 0x2c, 20 }, { 0x2d, 19 }, { 0x2e, 6 }, { 0x2f, 64 }, { 0x30, 136 }, { 0x31, 49 }, { 0x32, 48 },
	{ 0x33, 35 }, { 0x34, 34 }, { 0x35, 21 }, { 0x36, 7 }, { 0x37, 65 }, { 0x38, 137 }, { 0x39, 100 }, {
	0x3a, 50 }, { 0x3b, 36 }, { 0x3c, 22 }, { 0x3d, 8 }, { 0x3e, 9 }, { 0x3f, 66 }, { 0x40, 125 }, { 0x41,
	51 }, { 0x42, 37 }, { 0x43, 23 }, { 0x44, 24 }, { 0x45, 11 }, { 0x46, 10 }, { 0x47, 67 }, { 0x48, 126 },
	{ 0x49, 52 }, { 0x4a, 53 }, { 0x4b, 38 }, { 0x4c, 39 }, { 0x4d, 25 }, { 0x4e, 12 }, { 0x4f, 68 }, {
	0x50, 113 }, { 0x51, 114 }, { 0x52, 40 }, { 0x53, 43 }, { 0x54, 26 }, { 0x55, 13 }, { 0x56, 87 }, {
	0x57, 99 }, { 0x58, 97 }, { 0x59, 54 }, { 0x5a, 28 }, { 0x5b, 27 }, { 0x5c, 43 }, { 0x5d, 43 }, { 0x5e,
	88 }, { 0x5f, 70 }, { 0x60, 108 }, { 0x61, 105 }, { 0x62, 119 }, { 0x63, 103 }, { 0x64, 111 }, { 0x65,
	107 }, { 0x66, 14 }, { 0x67, 110 }, { 0x69, 79 }, { 0x6a, 106 }, { 0x6b, 75 }, { 0x6c, 71 }, { 0x6d, 109
	}, { 0x6e, 102 }, { 0x6f, 104 }, { 0x70, 82 }, { 0x71, 83 }, { 0x72, 80 }, { 0x73, 76 }, { 0x74, 77 }, {
	0x75, 72 }, { 0x76, 69 }, { 0x77, 98 }, { 0x79, 96 }, { 0x7a, 81 }, { 0x7c, 78 }, { 0x7d, 73 }, { 0x7e,
	55 }, { 0x7f, 183 }, { 0x80, 184 }, { 0x81, 185 }, { 0x82, 186 }, { 0x83, 187 }, { 0x84, 74 }, { 0x85,
	94 }, { 0x86, 92 }, { 0x87, 93 }, { 0x8b, 125 }, { 0x8c, 126 }, { 0x8d, 127 }, { 0x8e, 112 }, { 0x91,
	139 }, { 0x92, 172 }, { 0x93, 163 }, { 0x94, 165 }, { 0x95, 115 }, { 0x96, 152 }, { 0x97, 172 }, { 0x98,
	166 }, { 0x99, 140 }, { 0x9a, 160 }, { 0x9b, 154 }, { 0x9c, 113 }, { 0x9d, 114 }, { 0x9e, 167 }, { 0x9f,
	168 }, { 0xa0, 148 }, { 0xa1, 149 }, { 0xa2, 147 }, { 0xa3, 140 }
};

// These are read-only templates. atkbd_set_keycode_table copies or remaps them into each
// keyboard's own table, so changing one keyboard's keys does not affect another.
static constexpr atkbd_keymap atkbd_set2_keycode = atkbd_build_keymap(atkbd_set2_entries);
static constexpr atkbd_keymap atkbd_set3_keycode = atkbd_build_keymap(atkbd_set3_entries);

/* For each set-1 code the set-2 code the controller translated it from. */
static constexpr unsigned char atkbd_unxlate_table[128] = {
	0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d, 0x15,
	0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b, 0x23, 0x2b,
	0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a, 0x32, 0x31, 0x3a,
	0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03, 0x0b, 0x02, 0x0a, 0x01,
	0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69, 0x72, 0x7a, 0x70, 0x71, 0x7f,
	0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10,
	0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f, 0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f,
	0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e
};

// Command words for ps2_command: the low byte is the command, bits 8 to 11 the number of reply
// bytes and bits 12 to 15 the number of parameter bytes. So 0x11f0 sends one byte and reads one
// back, while 0x02f2 sends none and reads two. The caller's buffer must hold the larger of the two
// counts.
#define ATKBD_CMD_SETLEDS 0x10ed
// The only command here with two parameter bytes, which is why atkbd_set_leds needs a two-byte
// buffer.
#define ATKBD_CMD_EX_SETLEDS 0x20eb
#define ATKBD_CMD_SETREP 0x10f3
#define ATKBD_CMD_GETID 0x02f2
#define ATKBD_CMD_OK_GETID 0x02e8
#define ATKBD_CMD_SSCANSET 0x10f0
#define ATKBD_CMD_GSCANSET 0x11f0
#define ATKBD_CMD_EX_ENABLE 0x10ea
#define ATKBD_CMD_ENABLE 0x00f4
#define ATKBD_CMD_RESET_DIS 0x00f5
#define ATKBD_CMD_RESET_DEF 0x00f6
#define ATKBD_CMD_RESET_BAT 0x02ff
#define ATKBD_CMD_SETALL_MB 0x00f8
#define ATKBD_CMD_SETALL_MBR 0x00fa

// Bytes with a protocol meaning. On a translating controller several of them equal the break code
// of a key, which is what xl_table and xl_bit sort out.
#define ATKBD_RET_BAT 0xaa
#define ATKBD_RET_EMUL0 0xe0
#define ATKBD_RET_EMUL1 0xe1
#define ATKBD_RET_RELEASE 0xf0
#define ATKBD_RET_HANJA 0xf1
#define ATKBD_RET_HANGEUL 0xf2
#define ATKBD_RET_ACK 0xfa
#define ATKBD_RET_NAK 0xfe
#define ATKBD_RET_ERR 0xff

// The value of a slot that no table filled in: the decoder logs a warning and sends no key event.
#define ATKBD_KEY_UNKNOWN 0
// Marks codes to be swallowed silently: no key event, no scancode event and no warning.
#define ATKBD_KEY_NULL 255

// Pseudo key codes for wheel movement. They sit at the top of the 16-bit range, far above real key
// codes, and the decoder turns them into relative events or a middle button instead of keys.
#define ATKBD_SCR_1 0xfffe
#define ATKBD_SCR_2 0xfffd
#define ATKBD_SCR_4 0xfffc
#define ATKBD_SCR_8 0xfffb
#define ATKBD_SCR_CLICK 0xfffa
#define ATKBD_SCR_LEFT 0xfff9
#define ATKBD_SCR_RIGHT 0xfff8
// The lowest pseudo code. atkbd_set_device_attrs treats everything below it as a real key, so a
// new pseudo code with a smaller value must move this limit too.
#define ATKBD_SPECIAL ATKBD_SCR_RIGHT

// Bit numbers for event_mask, not masks.
#define ATKBD_LED_EVENT_BIT 0
#define ATKBD_REP_EVENT_BIT 1

/* Bytes that are a protocol byte or the break code of a key, depending on what came before. */
static constexpr unsigned char xl_table[] = {
	ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK, ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL,
};

// The set2 member is an index in the layout of the set 2 keymap, so 0xc5 means code 0x45 after
// 0xe0. All entries have bit 0x80 set, and the translated branch of atkbd_set_keycode_table relies
// on that when it compares against scancode | 0x80.
static constexpr struct {
	unsigned short keycode;
	unsigned short set2;
} atkbd_scroll_keys[] = {
	{ ATKBD_SCR_1, 0xc5 },	   { ATKBD_SCR_2, 0x9d },    { ATKBD_SCR_4, 0xa4 },   { ATKBD_SCR_8, 0x9b },
	{ ATKBD_SCR_CLICK, 0xe0 }, { ATKBD_SCR_LEFT, 0xcb }, { ATKBD_SCR_RIGHT, 0xd2 },
};

// Repeat periods in milliseconds; the index is the value sent in the low five bits of the
// typematic byte. The values must stay in ascending order, because atkbd_set_repeat_rate stops at
// the first one that is not below the request.
static constexpr unsigned short atkbd_typematic_period[32] = {
	33,  37,  42,  46,  50,  54,  58,  63,	67,  75,  83,  92,  100, 109, 116, 125,
	133, 149, 167, 182, 200, 217, 232, 250, 270, 303, 333, 370, 400, 435, 470, 500,
};
// Delays before the first repeat, in milliseconds, also ascending; the index goes into bits 5 and
// 6 of the typematic byte.
static constexpr unsigned short atkbd_typematic_delay[4] = { 250, 500, 750, 1000 };

/* ---------------------------------------------------------------- state */

struct atkbd {
	struct ps2dev ps2dev; /* first */
	struct input_dev *dev;

	char name[64];
	char phys[32];

	// The first identification byte is the high half. atkbd_probe stores 0xabba for a keyboard
	// that does not answer get ID, and connect stores 0xab00 when the port is not written to.
	unsigned short id;
	// The live keymap, indexed by the result of atkbd_compat_scancode. The input device's keycode
	// pointer refers to this array, so remapping keys through the input layer changes what the
	// decoder looks up.
	unsigned short keycode[ATKBD_KEYMAP_SIZE];
	// Indexed like keycode. A set bit makes the decoder send the release itself right after the
	// press.
	DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
	// The set that the decoder and the keymap are built for. It is 2 on a translating controller,
	// although the bytes arriving there are set 1 codes.
	unsigned char set;
	bool translated;
	bool extra;
	// Whether commands may be sent to the keyboard. Without it there is no probing, no LEDs and no
	// rate setting, and the set is fixed at 2.
	bool write;
	bool softrepeat;
	bool softraw;
	bool scroll;
	// Gates decoding only. Replies to commands are handled before it is tested, so commands work
	// while it is false.
	bool enabled;

	/* Decoder state of the receive path. */
	bool release;
	// Bytes still expected after a prefix: 1 after 0xe0, 2 after 0xe1, otherwise 0. While it is 1,
	// the code in hand counts as an extended one.
	unsigned char emul;
	// One bit for each xl_table entry. A set bit means the key is down as far as the byte stream
	// tells, so the ambiguous byte is its break code.
	unsigned long xl_bit;
	// The table index of the last new press, 0 after a release. Together with time it tells an
	// early hardware repeat from a later one.
	unsigned int last;
	unsigned long time;
	unsigned long err_count;

	struct delayed_work event_work;
	// The time of the latest LED or rate request, used to decide whether the next one is sent at
	// once or held back.
	unsigned long event_jiffies;
	// Requests not yet sent, one bit for each kind. It holds no values: the work reads the current
	// LED and repeat state from the input device when it runs.
	unsigned long event_mask;

	struct mutex mutex;
};

/* Set from the machine quirk list at start-up. */
using atkbd_fixup_fn = void (*)(struct atkbd *, const void *data);
using atkbd_scancode_fixup_fn = unsigned int (*)(struct atkbd *, unsigned int);
// The fixup pointers and the flag are filled in by the quirk callbacks before the driver is
// registered. They are global, so they apply to every keyboard on the machine.
static constinit atkbd_fixup_fn atkbd_platform_fixup;
static constinit const void *atkbd_platform_fixup_data;
static constinit atkbd_scancode_fixup_fn atkbd_platform_scancode_fixup;
static constinit bool atkbd_skip_deactivate;

static void atkbd_enable(struct atkbd *atkbd)
{
	// The receive handler runs under the port lock that pausing takes, so the flag cannot change
	// in the middle of a byte.
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = true;
	serio_continue_rx(atkbd->ps2dev.serio);
}

static void atkbd_disable(struct atkbd *atkbd)
{
	// The handler holds the port lock for a whole byte, so once this returns no decoding is in
	// progress and none starts until decoding is enabled again.
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = false;
	serio_continue_rx(atkbd->ps2dev.serio);
}

// Makes the keyboard send key codes again after atkbd_probe has switched it off. A failure is
// logged, and the callers go on regardless.
static int atkbd_activate(struct atkbd *atkbd)
{
	if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_ENABLE)) {
		dev_err(&atkbd->ps2dev.serio->dev, "Failed to enable keyboard on %s\n", atkbd->ps2dev.serio->phys);
		return -1;
	}
	return 0;
}

/* ---------------------------------------------------------- receive path */

/* Whether a translated byte is to be split into release bit and code. */
static bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code)
{
	// The prefixes must stay whole, or the switch in atkbd_interrupt would never see them. They
	// reach this test only when no earlier prefix is pending.
	if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
		return false;
	// An ambiguous byte is a break code only if its key was pressed before. Example: with bit 0
	// clear, 0xaa is the self-test result; after a 0x2a has set bit 0, the next 0xaa is the
	// release of code 0x2a.
	for (size_t i = 0; i < ARRAY_SIZE(xl_table); i++)
		if (code == xl_table[i])
			return test_bit(i, &xl_bit);
	return true;
}

/* Remembers whether each ambiguous key's make code came more recently than its break code. */
static void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code)
{
	for (size_t i = 0; i < ARRAY_SIZE(xl_table); i++) {
		// Compares without the release bit, so make and break code hit the same entry: 0x2a and
		// 0xaa both match 0xaa. The entries differ in their low seven bits, so the first match is
		// the only one.
		if (!((code ^ xl_table[i]) & 0x7f)) {
			if (code & 0x80)
				__clear_bit(i, &atkbd->xl_bit);
			else
				__set_bit(i, &atkbd->xl_bit);
			break;
		}
	}
}

// Turns a code and its prefix state into a keymap index below 512. In set 2, 0x83 becomes 0x103
// and 0x75 after 0xe0 becomes 0xf5; in set 3, 0x75 after 0xe0 becomes 0x175. It reads emul, so it
// must run before the decoder counts the prefix down.
static unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code)
{
	if (atkbd->set == 3) {
		if (atkbd->emul == 1)
			code |= 0x100;
	} else {
		code = (code & 0x7f) | ((code & 0x80) << 1);
		if (atkbd->emul == 1)
			code |= 0x80;
	}
	return code;
}

// Decodes one byte. Prefix bytes only record state in release and emul and leave early; a byte
// that completes a code is looked up, reported and then clears that state. Example in raw set 2:
// 0xe0 sets emul to 1, 0xf0 sets release, and 0x75 gives index 0xf5, so key 103 is reported as
// released.
static irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	struct input_dev *dev = atkbd->dev;
	unsigned int code = data;
	int scroll = 0, hscroll = 0, click = -1;
	int value;
	unsigned short keycode;

	// Replies come first, before the enabled test, because probing and set selection run their
	// commands with decoding off and would otherwise time out waiting for an answer.
	if ((atkbd->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&atkbd->ps2dev, data))
		goto out;
	if ((atkbd->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&atkbd->ps2dev, data))
		goto out;
	if (!atkbd->enabled)
		goto out;

	// Sent before any fixup or splitting, so listeners get the byte as it came from the port. It
	// counts only if MSC_RAW is advertised, which is the case when softraw is off.
	input_event(dev, EV_MSC, MSC_RAW, code);

	if (atkbd_platform_scancode_fixup)
		code = atkbd_platform_scancode_fixup(atkbd, code);

	if (atkbd->translated) {
		// After a prefix the byte cannot be a protocol byte, so it is split without consulting
		// xl_bit.
		if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, (unsigned char)code)) {
			atkbd->release = code >> 7;
			code &= 0x7f;
		}
		// Takes the original byte, since code may have lost its top bit above and a release would
		// look like a press. Prefixed codes are left out: they belong to other keys that share the
		// low seven bits.
		if (!atkbd->emul)
			atkbd_calculate_xl_bit(atkbd, data);
	}

	switch (code) {
	case ATKBD_RET_BAT:
		/* The keyboard was reset (or plugged in): identify it again. */
		atkbd->enabled = false;
		serio_reconnect(atkbd->ps2dev.serio);
		goto out;
	case ATKBD_RET_EMUL0:
		atkbd->emul = 1;
		goto out;
	case ATKBD_RET_EMUL1:
		atkbd->emul = 2;
		goto out;
	// Seen on raw ports only: on a translated port 0xf0 has already been split into a release of
	// 0x70. The flag is kept until the next code is complete.
	case ATKBD_RET_RELEASE:
		atkbd->release = true;
		goto out;
	// Replies to a running command were consumed at the top, so an ACK or NAK that gets here was
	// not asked for. The message is rate limited because it could come with every byte.
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
		if (printk_ratelimit())
			dev_warn(&serio->dev,
				 "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
				 data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
		goto out;
	case ATKBD_RET_ERR:
		atkbd->err_count++;
		dev_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
		goto out;
	}

	code = atkbd_compat_scancode(atkbd, code);

	// The byte right after 0xe1 takes emul from 2 to 1 and is dropped; the next one is decoded as
	// if it followed 0xe0. Example, translated: 0xe1 0x1d 0x45 drops 0x1d and looks up index 0xc5.
	if (atkbd->emul && --atkbd->emul)
		goto out; /* the second byte after 0xe1 */

	keycode = atkbd->keycode[code];

	// A forced-release key has already had its release and scancode reported at the press, so a
	// real release code that arrives anyway gets no second scancode event.
	if (!(atkbd->release && test_bit(code, atkbd->force_release_mask)))
		if (keycode != ATKBD_KEY_NULL)
			input_event(dev, EV_MSC, MSC_SCAN, code);

	switch (keycode) {
	case ATKBD_KEY_NULL:
		break;
	case ATKBD_KEY_UNKNOWN:
		dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n",
			 atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw",
			 atkbd->set, code, serio->phys);
		// Bit 0x80 of the index means the code followed 0xe0, which is the notation setkeycodes
		// expects.
		dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
			 code & 0x80 ? "e0" : "", code & 0x7f);
		input_sync(dev);
		break;
	case ATKBD_SCR_1:
		scroll = 1;
		break;
	case ATKBD_SCR_2:
		scroll = 2;
		break;
	case ATKBD_SCR_4:
		scroll = 4;
		break;
	case ATKBD_SCR_8:
		scroll = 8;
		break;
	case ATKBD_SCR_CLICK:
		// The only pseudo key with a real release: click becomes 1 on press and 0 on release,
		// while -1 stands for no click in this byte.
		click = !atkbd->release;
		break;
	case ATKBD_SCR_LEFT:
		hscroll = -1;
		break;
	case ATKBD_SCR_RIGHT:
		hscroll = 1;
		break;
	default:
		// Clearing last makes sure that a new press of the same key is not measured against the
		// old one.
		if (atkbd->release) {
			value = 0;
			atkbd->last = 0;
		} else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
			/* A hardware repeat: the first repeats within half the delay are still presses. */
			value = time_before(jiffies, atkbd->time) && atkbd->last == code ? 1 : 2;
		} else {
			value = 1;
			atkbd->last = code;
			// Half the repeat delay is the window for early repeats: with a delay of 250 ms,
			// repeats of the same code within 125 ms of the press are sent as value 1, later ones
			// as value 2.
			atkbd->time = jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]) / 2;
		}

		input_event(dev, EV_KEY, keycode, value);
		input_sync(dev);

		// The release gets its own sync, so readers see a press and a release as two separate
		// states. Without it the key would stay down, since no release code follows.
		if (value && test_bit(code, atkbd->force_release_mask)) {
			input_event(dev, EV_MSC, MSC_SCAN, code);
			input_report_key(dev, keycode, 0);
			input_sync(dev);
		}
	}

	if (atkbd->scroll) {
		if (click != -1)
			input_report_key(dev, BTN_MIDDLE, click);
		// The break code of a vertical wheel key means movement the other way: a code mapped to
		// ATKBD_SCR_2 gives +2 when it arrives as a press and -2 as a release. Horizontal movement
		// has a code for each direction instead.
		input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
		input_report_rel(dev, REL_HWHEEL, hscroll);
		input_sync(dev);
	}

	// Reached only when a code is complete. The early exits skip it, so that a release prefix
	// survives until the byte it belongs to.
	atkbd->release = false;
out:
	return IRQ_HANDLED;
}

/* ------------------------------------------------- events to the keyboard */

static int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	unsigned char param;
	unsigned int i = 0, j = 0;

	// Rounds up to the next value the keyboard supports and stops at the last entry, so a period
	// above 500 ms becomes 500. The value chosen is written back so that the input device shows
	// the real rate.
	while (i < ARRAY_SIZE(atkbd_typematic_period) - 1 && atkbd_typematic_period[i] < dev->rep[REP_PERIOD])
		i++;
	dev->rep[REP_PERIOD] = atkbd_typematic_period[i];

	while (j < ARRAY_SIZE(atkbd_typematic_delay) - 1 && atkbd_typematic_delay[j] < dev->rep[REP_DELAY])
		j++;
	dev->rep[REP_DELAY] = atkbd_typematic_delay[j];

	// Example: a period of 40 and a delay of 300 select 42 ms (i = 2) and 500 ms (j = 1), so the
	// byte is 0x22.
	param = (unsigned char)(i | (j << 5));
	return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

static int atkbd_set_leds(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	unsigned char param[2];

	// The keyboard's bit order is scroll, num, caps: num and caps lock together give 6.
	param[0] = (test_bit(LED_SCROLLL, dev->led) ? 1 : 0) | (test_bit(LED_NUML, dev->led) ? 2 : 0) |
		   (test_bit(LED_CAPSL, dev->led) ? 4 : 0);
	if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;

	// The additional LEDs are sent only after the keyboard has accepted the extra mode, in a
	// second command whose first byte is 0.
	if (atkbd->extra) {
		param[0] = 0;
		param[1] = (test_bit(LED_COMPOSE, dev->led) ? 0x01 : 0) | (test_bit(LED_SLEEP, dev->led) ? 0x02 : 0) |
			   (test_bit(LED_SUSPEND, dev->led) ? 0x04 : 0) | (test_bit(LED_MISC, dev->led) ? 0x10 : 0) |
			   (test_bit(LED_MUTE, dev->led) ? 0x20 : 0);
		if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
			return -1;
	}
	return 0;
}

static void atkbd_event_work(struct work_struct *work)
{
	struct atkbd *atkbd = container_of(work, struct atkbd, event_work.work);

	// Held across the commands, so an attribute change or a reconnect cannot replace the input
	// device or switch the set while its state is being sent.
	MutexGuard g{atkbd->mutex};

	if (!atkbd->enabled) {
		/* A reconnect is under way (or the keyboard is going): try again later. */
		schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
		return;
	}
	// The bit is cleared before the state is read and sent. A change that comes in meanwhile sets
	// it again and schedules another run, so it is not lost.
	if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
		atkbd_set_leds(atkbd);
	if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
		atkbd_set_repeat_rate(atkbd);
}

/* Bursts of changes within 50 ms go to the keyboard together. */
static void atkbd_schedule_event_work(struct atkbd *atkbd, int event_bit)
{
	unsigned long delay = msecs_to_jiffies(50);

	// Example: the first change after a quiet second goes out at once; another one 10 ms later
	// waits 50 ms. If the work is already queued, scheduling it again changes nothing and both
	// changes go out in that run.
	if (time_after(jiffies, atkbd->event_jiffies + delay))
		delay = 0;
	atkbd->event_jiffies = jiffies;
	// The request must be visible before the work is scheduled, otherwise the work could run, find
	// no bit set and leave the change unsent.
	set_bit(event_bit, &atkbd->event_mask);
	smp_mb();
	schedule_delayed_work(&atkbd->event_work, delay);
}

// Called by the input core, which may not sleep here, whereas keyboard commands do. So it only
// marks what changed and leaves the sending to the work.
static int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	auto *atkbd = static_cast<struct atkbd *>(input_get_drvdata(dev));

	if (!atkbd->write)
		return -1;

	switch (type) {
	case EV_LED:
		atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
		return 0;
	case EV_REP:
		// With software repeat the input core generates the repeats, so the keyboard's own rate is
		// left alone.
		if (!atkbd->softrepeat)
			atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
		return 0;
	default:
		return -1;
	}
}

/* ------------------------------------------------ identification, sets */

static int atkbd_probe(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	// A failed reset is only logged; whether a keyboard is there is decided by the commands that
	// follow.
	if (atkbd_reset)
		if (ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
			dev_warn(&ps2dev->serio->dev, "keyboard reset failed on %s\n", ps2dev->serio->phys);

	/*
	 * Some keyboards do not answer get ID; an answered LED command then
	 * still proves a keyboard is there.
	 */
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
		param[0] = 0;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
			return -1;
		atkbd->id = 0xabba;
		return 0;
	}

	// Other PS/2 devices such as mice answer get ID as well, with an id that is not a keyboard's.
	if (!ps2_is_keyboard_id(param[0]))
		return -1;

	atkbd->id = (unsigned short)((param[0] << 8) | param[1]);

	if (atkbd->id == 0xaca1 && atkbd->translated) {
		dev_err(&ps2dev->serio->dev,
			"NCD terminal keyboards are only supported on non-translating controllers. "
			"Use i8042.direct=1 to disable translation.\n");
		return -1;
	}

	// Stops the keyboard from sending key codes between the replies to the setup commands. It
	// stays off until atkbd_activate. Machines matched by atkbd_deactivate_fixup skip this step.
	if (!atkbd_skip_deactivate)
		if (ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_DIS))
			dev_err(&ps2dev->serio->dev, "Failed to deactivate keyboard on %s\n", ps2dev->serio->phys);

	return 0;
}

// Returns the set the decoder should use, never an error: a refused command mostly means staying
// with set 2. It also updates extra, and for some keyboards id, so callers that may have to go
// back must save extra first.
static int atkbd_select_set(struct atkbd *atkbd, int target_set, bool allow_extra)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	// Cleared first and set again only if the keyboard accepts the extra mode. Callers may pass
	// atkbd->extra itself, since the argument was copied before this line.
	atkbd->extra = false;

	/* The controller translates set 2 to set 1 for us. */
	if (atkbd->translated)
		return 2;

	if (atkbd->id == 0xaca1) {
		param[0] = 3;
		ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
		return 3;
	}

	if (allow_extra) {
		param[0] = 0x71;
		// Zero means success: the keyboard took the command, and the extra mode runs on set 2.
		if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
			atkbd->extra = true;
			return 2;
		}
	}

	if (atkbd_terminal) {
		ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
		return 3;
	}

	if (target_set != 3)
		return 2;

	// A keyboard that answers this second identification command stays in set 2, and the answer
	// replaces the id read by atkbd_probe.
	if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
		atkbd->id = (unsigned short)((param[0] << 8) | param[1]);
		return 2;
	}

	param[0] = 3;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
		return 2;

	// A parameter of 0 asks for the set in use, which comes back in the same byte. An accepted
	// command alone does not prove that the keyboard switched.
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
		return 2;

	if (param[0] != 3) {
		param[0] = 2;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
			return 2;
	}

	ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
	return 3;
}

// Turns the LEDs off and sets the fastest repeat. The rate byte 0 means 250 ms and 33 ms, the same
// values atkbd_set_device_attrs gives a new input device, so the two agree from the start.
static int atkbd_reset_state(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[1];

	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SETREP))
		return -1;
	return 0;
}

// Rebuilds the keymap from set, translated and scroll, so these must be final before the call. Key
// mappings and force_release masks changed by the user are lost here, which happens on changes of
// extra, set and scroll.
static void atkbd_set_keycode_table(struct atkbd *atkbd)
{
	unsigned int scancode;

	memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
	bitmap_zero(atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);

	if (atkbd->translated) {
		for (unsigned int i = 0; i < 128; i++) {
			// On a translated port the index is a set 1 code, so it is mapped back to set 2 first.
			// Example: index 1 gives 0x76, which the set 2 table maps to key 1. With scroll on,
			// index 0x8b goes back to 0x45 after 0xe0 and becomes ATKBD_SCR_1.
			scancode = atkbd_unxlate_table[i];
			atkbd->keycode[i] = atkbd_set2_keycode.code[scancode];
			atkbd->keycode[i | 0x80] = atkbd_set2_keycode.code[scancode | 0x80];
			if (atkbd->scroll)
				for (const auto &k : atkbd_scroll_keys)
					if ((scancode | 0x80) == k.set2)
						atkbd->keycode[i | 0x80] = k.keycode;
		}
	} else if (atkbd->set == 3) {
		memcpy(atkbd->keycode, atkbd_set3_keycode.code, sizeof(atkbd->keycode));
	} else {
		memcpy(atkbd->keycode, atkbd_set2_keycode.code, sizeof(atkbd->keycode));
		if (atkbd->scroll)
			for (const auto &k : atkbd_scroll_keys)
				atkbd->keycode[k.set2] = k.keycode;
	}

	/* Hangeul and Hanja send no release. */
	scancode = atkbd->set == 3 ? ATKBD_RET_HANGEUL : 0x100 | (ATKBD_RET_HANGEUL & 0x7f);
	atkbd->keycode[scancode] = KEY_HANGEUL;
	__set_bit(scancode, atkbd->force_release_mask);

	scancode = atkbd->set == 3 ? ATKBD_RET_HANJA : 0x100 | (ATKBD_RET_HANJA & 0x7f);
	atkbd->keycode[scancode] = KEY_HANJA;
	__set_bit(scancode, atkbd->force_release_mask);

	// Runs last, so that a machine's quirks are added to the finished table and are not wiped by
	// the clearing above.
	if (atkbd_platform_fixup)
		atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

// Describes the keyboard to the input core. It only adds capability bits and never clears one, so
// a setting that removes a capability needs a fresh input device; atkbd_replace_device provides
// that.
static void atkbd_set_device_attrs(struct atkbd *atkbd)
{
	struct input_dev *input_dev = atkbd->dev;

	if (atkbd->extra)
		snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
	else
		snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
			 atkbd->translated ? "Translated" : "Raw", atkbd->set);

	snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);

	input_dev->name = atkbd->name;
	input_dev->phys = atkbd->phys;
	input_dev->id.bustype = BUS_I8042;
	input_dev->id.vendor = 0x0001;
	input_dev->id.product = atkbd->translated ? 1 : atkbd->set;
	input_dev->id.version = atkbd->id;
	input_dev->event = atkbd_event;
	input_dev->dev.parent = &atkbd->ps2dev.serio->dev;

	input_set_drvdata(input_dev, atkbd);

	__set_bit(EV_KEY, input_dev->evbit);
	__set_bit(EV_MSC, input_dev->evbit);
	__set_bit(EV_REP, input_dev->evbit);

	if (atkbd->write) {
		__set_bit(EV_LED, input_dev->evbit);
		__set_bit(LED_NUML, input_dev->ledbit);
		__set_bit(LED_CAPSL, input_dev->ledbit);
		__set_bit(LED_SCROLLL, input_dev->ledbit);
	}
	if (atkbd->extra) {
		__set_bit(LED_COMPOSE, input_dev->ledbit);
		__set_bit(LED_SUSPEND, input_dev->ledbit);
		__set_bit(LED_SLEEP, input_dev->ledbit);
		__set_bit(LED_MUTE, input_dev->ledbit);
		__set_bit(LED_MISC, input_dev->ledbit);
	}

	/* The keyboard repeats by itself: the core must not. */
	if (!atkbd->softrepeat) {
		// The input core starts its own repeat timer only if both values are still 0 at
		// registration, so they must be set before that.
		input_dev->rep[REP_DELAY] = 250;
		input_dev->rep[REP_PERIOD] = 33;
	}

	__set_bit(MSC_SCAN, input_dev->mscbit);
	// Without this bit the input core drops the raw bytes that atkbd_interrupt sends.
	if (!atkbd->softraw)
		__set_bit(MSC_RAW, input_dev->mscbit);

	if (atkbd->scroll) {
		__set_bit(EV_REL, input_dev->evbit);
		__set_bit(REL_WHEEL, input_dev->relbit);
		__set_bit(REL_HWHEEL, input_dev->relbit);
		__set_bit(BTN_MIDDLE, input_dev->keybit);
	}

	input_dev->keycode = atkbd->keycode;
	input_dev->keycodesize = sizeof(unsigned short);
	input_dev->keycodemax = ARRAY_SIZE(atkbd->keycode);

	// Advertises the keys the table can produce. Empty slots, swallowed codes and wheel pseudo
	// codes are left out, as they are not keys; the pseudo codes would also lie beyond the end of
	// keybit.
	for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
		if (atkbd->keycode[i] != KEY_RESERVED && atkbd->keycode[i] != ATKBD_KEY_NULL &&
		    atkbd->keycode[i] < ATKBD_SPECIAL)
			__set_bit(atkbd->keycode[i], input_dev->keybit);
}

/* ------------------------------------------------------------ attributes */

static struct atkbd *atkbd_of(struct device *dev)
{
	return static_cast<struct atkbd *>(serio_get_drvdata(to_serio_port(dev)));
}

/* Every change runs with decoding off and the keyboard's mutex held. */
static ssize_t atkbd_attr_set_helper(struct device *dev, const char *buf, size_t count,
				     ssize_t (*handler)(struct atkbd *, const char *, size_t))
{
	struct atkbd *atkbd = atkbd_of(dev);
	int retval = mutex_lock_interruptible(&atkbd->mutex);
	if (retval)
		return retval;

	// Handlers may swap the input device and rebuild the keymap, so no key may be decoded
	// meanwhile. Decoding is switched on again whether the handler succeeded or not, and its
	// result is passed on to the writer.
	atkbd_disable(atkbd);
	ssize_t ret = handler(atkbd, buf, count);
	atkbd_enable(atkbd);

	mutex_unlock(&atkbd->mutex);
	return ret;
}

/* Parses "0" or "1". */
static int atkbd_parse_bool(const char *buf, unsigned int *value)
{
	int err = kstrtouint(buf, 10, value);
	if (err)
		return err;
	// The value has been stored even when -EINVAL is returned, so callers must look at the result
	// first.
	return *value > 1 ? -EINVAL : 0;
}

/*
 * Replaces the input device by one with the new settings (user space sees
 * the old one go and a new one come); on failure the old one stays with
 * the old settings. configure applies the new settings (true) or the old
 * ones (false) and rebuilds what depends on them.
 */
template <typename Configure> static ssize_t atkbd_replace_device(struct atkbd *atkbd, size_t count, Configure configure)
{
	struct input_dev *old_dev = atkbd->dev;
	struct input_dev *new_dev = input_allocate_device();
	if (!new_dev)
		return -ENOMEM;

	// Switched before configure runs, because atkbd_set_device_attrs fills in whatever atkbd->dev
	// points to. The caller has turned decoding off, so no event reaches the device before it is
	// registered.
	atkbd->dev = new_dev;
	configure(true);
	int err = input_register_device(atkbd->dev);
	if (err) {
		// A device that was never registered is freed, not unregistered. The old pointer must be
		// back before configure(false), which would otherwise write to freed memory.
		input_free_device(new_dev);
		atkbd->dev = old_dev;
		configure(false);
		return err;
	}
	// The old device goes only after the new one is registered, so a failure leaves the user with
	// a working keyboard device.
	input_unregister_device(old_dev);
	return (ssize_t)count;
}

static ssize_t atkbd_do_set_extra(struct atkbd *atkbd, const char *buf, size_t count)
{
	if (!atkbd->write)
		return -EIO;
	unsigned int value;
	int err = atkbd_parse_bool(buf, &value);
	if (err)
		return err;
	// An unchanged value returns early, so user space does not see the device disappear for
	// nothing.
	if (atkbd->extra == (bool)value)
		return (ssize_t)count;

	// Saved by value, because atkbd_select_set clears extra and the result overwrites set before a
	// failure can show up.
	bool old_extra = atkbd->extra;
	unsigned char old_set = atkbd->set;
	return atkbd_replace_device(atkbd, count, [&](bool to_new) {
		if (to_new) {
			atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd->set, value);
			atkbd_reset_state(atkbd);
			atkbd_activate(atkbd);
		} else {
			atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, old_extra);
		}
		atkbd_set_keycode_table(atkbd);
		atkbd_set_device_attrs(atkbd);
	});
}

static ssize_t atkbd_do_set_set(struct atkbd *atkbd, const char *buf, size_t count)
{
	if (!atkbd->write)
		return -EIO;
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);
	if (err)
		return err;
	// Set 1 is not offered: the keymaps and atkbd_compat_scancode know only sets 2 and 3.
	if (value != 2 && value != 3)
		return -EINVAL;
	if (atkbd->set == value)
		return (ssize_t)count;

	bool old_extra = atkbd->extra;
	unsigned char old_set = atkbd->set;
	return atkbd_replace_device(atkbd, count, [&](bool to_new) {
		if (to_new) {
			atkbd->set = (unsigned char)atkbd_select_set(atkbd, (int)value, atkbd->extra);
			atkbd_reset_state(atkbd);
			atkbd_activate(atkbd);
		} else {
			atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, old_extra);
		}
		atkbd_set_keycode_table(atkbd);
		atkbd_set_device_attrs(atkbd);
	});
}

static ssize_t atkbd_do_set_scroll(struct atkbd *atkbd, const char *buf, size_t count)
{
	unsigned int value;
	int err = atkbd_parse_bool(buf, &value);
	if (err)
		return err;
	if (atkbd->scroll == (bool)value)
		return (ssize_t)count;

	bool old_scroll = atkbd->scroll;
	return atkbd_replace_device(atkbd, count, [&](bool to_new) {
		atkbd->scroll = to_new ? (bool)value : old_scroll;
		// The keymap comes before the attributes, because the advertised keys are taken from the
		// table.
		atkbd_set_keycode_table(atkbd);
		atkbd_set_device_attrs(atkbd);
	});
}

static ssize_t atkbd_do_set_softrepeat(struct atkbd *atkbd, const char *buf, size_t count)
{
	if (!atkbd->write)
		return -EIO;
	unsigned int value;
	int err = atkbd_parse_bool(buf, &value);
	if (err)
		return err;
	if (atkbd->softrepeat == (bool)value)
		return (ssize_t)count;

	// Both flags are saved, since turning software repeat on also turns softraw on. Turning it off
	// leaves softraw as it is.
	bool old_softrepeat = atkbd->softrepeat, old_softraw = atkbd->softraw;
	return atkbd_replace_device(atkbd, count, [&](bool to_new) {
		if (to_new) {
			atkbd->softrepeat = value;
			if (atkbd->softrepeat)
				atkbd->softraw = true;
		} else {
			atkbd->softrepeat = old_softrepeat;
			atkbd->softraw = old_softraw;
		}
		// The keymap does not depend on either flag, so it is not rebuilt and the user's key
		// mappings survive.
		atkbd_set_device_attrs(atkbd);
	});
}

static ssize_t atkbd_do_set_softraw(struct atkbd *atkbd, const char *buf, size_t count)
{
	unsigned int value;
	int err = atkbd_parse_bool(buf, &value);
	if (err)
		return err;
	if (atkbd->softraw == (bool)value)
		return (ssize_t)count;

	bool old_softraw = atkbd->softraw;
	return atkbd_replace_device(atkbd, count, [&](bool to_new) {
		atkbd->softraw = to_new ? (bool)value : old_softraw;
		atkbd_set_device_attrs(atkbd);
	});
}

static ssize_t atkbd_do_set_force_release(struct atkbd *atkbd, const char *buf, size_t count)
{
	// Parsed into a local mask first, so that bad input leaves the current one untouched. The list
	// replaces the whole mask: "130-132,147" leaves exactly those four indexes set.
	DECLARE_BITMAP(new_mask, ATKBD_KEYMAP_SIZE);
	int err = bitmap_parselist(buf, new_mask, ATKBD_KEYMAP_SIZE);
	if (err)
		return err;
	memcpy(atkbd->force_release_mask, new_mask, sizeof(atkbd->force_release_mask));
	return (ssize_t)count;
}

// Defines the show and store functions and the attribute for one flag. The name must be both a
// field of struct atkbd and the ending of an atkbd_do_set_ function, and DEVICE_ATTR_RW finds the
// two functions by their names.
#define ATKBD_FLAG_ATTR(_name)                                                                           \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *, char *buf)            \
	{                                                                                                \
		return sprintf(buf, "%d\n", atkbd_of(dev)->_name ? 1 : 0);                               \
	}                                                                                                \
	static ssize_t _name##_store(struct device *dev, struct device_attribute *, const char *buf,     \
				     size_t count)                                                       \
	{                                                                                                \
		return atkbd_attr_set_helper(dev, buf, count, atkbd_do_set_##_name);                     \
	}                                                                                                \
	static DEVICE_ATTR_RW(_name)

ATKBD_FLAG_ATTR(extra);
ATKBD_FLAG_ATTR(scroll);
ATKBD_FLAG_ATTR(softrepeat);
ATKBD_FLAG_ATTR(softraw);

static ssize_t set_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->set);
}

static ssize_t set_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return atkbd_attr_set_helper(dev, buf, count, atkbd_do_set_set);
}
static DEVICE_ATTR_RW(set);

static ssize_t force_release_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct atkbd *atkbd = atkbd_of(dev);
	// Prints the mask as ranges, the same form the store function parses, so output can be edited
	// and written back.
	return snprintf(buf, PAGE_SIZE - 1, "%*pbl\n", ATKBD_KEYMAP_SIZE, atkbd->force_release_mask);
}

static ssize_t force_release_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	return atkbd_attr_set_helper(dev, buf, count, atkbd_do_set_force_release);
}
static DEVICE_ATTR_RW(force_release);

static ssize_t err_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", atkbd_of(dev)->err_count);
}
static DEVICE_ATTR_RO(err_count);

static struct attribute *atkbd_attributes[] = {
	&dev_attr_extra.attr,	   &dev_attr_force_release.attr, &dev_attr_scroll.attr,	 &dev_attr_set.attr,
	&dev_attr_softrepeat.attr, &dev_attr_softraw.attr,	 &dev_attr_err_count.attr, nullptr,
};

static const struct attribute_group atkbd_attribute_group = {
	.attrs = atkbd_attributes,
};

/* ------------------------------------------------------- serio driver */

static void atkbd_cleanup(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	// Decoding stops before the keyboard is put back to its defaults, so nothing sent during the
	// reset is taken for a key.
	atkbd_disable(atkbd);
	ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DEF);
}

static void atkbd_disconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));

	// Goes first, because a store handler ends by enabling decoding. Removal waits for running
	// handlers, so none can turn it on again after the next line or use the freed structure.
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	atkbd_disable(atkbd);
	input_unregister_device(atkbd->dev);
	/* With decoding off the work only requeues itself: it never touches the gone device. */
	cancel_delayed_work_sync(&atkbd->event_work);
	// Only after the work is cancelled, since that work sends commands through the port.
	serio_close(serio);
	serio_set_drvdata(serio, nullptr);
	kfree(atkbd);
}

static int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
	int err = -ENOMEM;
	// Zeroed memory matters here: decoding starts disabled, and the decoder state and pending
	// event bits start clear.
	auto *atkbd = static_cast<struct atkbd *>(kzalloc(sizeof(struct atkbd), GFP_KERNEL));
	struct input_dev *dev = input_allocate_device();
	if (!atkbd || !dev)
		goto fail1;

	atkbd->dev = dev;
	ps2_init(&atkbd->ps2dev, serio);
	INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
	mutex_init(&atkbd->mutex);

	switch (serio->id.type) {
	case SERIO_8042_XL:
		atkbd->translated = true;
		// A translating port can also be written to, so it needs the test below as well.
		[[fallthrough]];
	case SERIO_8042:
		if (serio->write)
			atkbd->write = true;
		break;
	}

	atkbd->softraw = atkbd_softraw;
	atkbd->softrepeat = atkbd_softrepeat;
	atkbd->scroll = atkbd_scroll;
	if (atkbd->softrepeat)
		atkbd->softraw = true;

	// Must come before the port is opened: from then on atkbd_interrupt may run, and it reads this
	// pointer for every byte.
	serio_set_drvdata(serio, atkbd);

	err = serio_open(serio, drv);
	if (err)
		goto fail2;

	if (atkbd->write) {
		// Decoding is still off here, so replies reach the command code but no key is reported
		// before the tables exist.
		if (atkbd_probe(atkbd)) {
			err = -ENODEV;
			goto fail3;
		}
		atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
		atkbd_reset_state(atkbd);
	} else {
		// Nothing can be asked of a port that is not written to, so set 2 is assumed.
		atkbd->set = 2;
		atkbd->id = 0xab00;
	}

	atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);

	err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
	if (err)
		goto fail3;

	atkbd_enable(atkbd);
	if (serio->write)
		atkbd_activate(atkbd);

	err = input_register_device(atkbd->dev);
	if (err)
		goto fail4;
	return 0;

// The labels undo the steps in reverse, each falling into the next. At fail1 either pointer may be
// null, which both free functions accept.
fail4:
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	atkbd_disable(atkbd);
fail3:
	serio_close(serio);
fail2:
	serio_set_drvdata(serio, nullptr);
fail1:
	input_free_device(dev);
	kfree(atkbd);
	return err;
}

// Brings back a keyboard that was reset or replugged without replacing its input device. On
// failure it returns with decoding still off.
static int atkbd_reconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	struct serio_driver *drv = serio->drv;

	if (!atkbd || !drv) {
		dev_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
		return -1;
	}

	MutexGuard g{atkbd->mutex};

	atkbd_disable(atkbd);

	if (atkbd->write) {
		if (atkbd_probe(atkbd))
			return -1;
		// The keymap and the input device were built for the old set. If the keyboard now ends up
		// in another one, keys would be decoded wrongly, so the reconnect fails instead.
		if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
			return -1;

		/* The keyboard was reset: give it back its LEDs and rate. */
		atkbd_set_leds(atkbd);
		if (!atkbd->softrepeat)
			atkbd_set_repeat_rate(atkbd);
	}

	serio_pause_rx(serio);
	// A prefix or pressed key from before the reset no longer counts. These are cleared under the
	// same pause that enables decoding, so no byte is decoded with the old values.
	atkbd->xl_bit = 0;
	atkbd->emul = 0;
	atkbd->enabled = true;
	serio_continue_rx(serio);

	if (atkbd->write)
		atkbd_activate(atkbd);
	return 0;
}

// The serial adapter type has no case in atkbd_connect, so such a keyboard is never probed and
// runs with write off in set 2.
static const struct serio_device_id atkbd_serio_ids[] = {
	{ .type = SERIO_8042, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ .type = SERIO_8042_XL, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ .type = SERIO_RS232, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_PS2SER },
	{},
};

static constinit struct serio_driver atkbd_drv = {
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.reconnect = atkbd_reconnect,
	.disconnect = atkbd_disconnect,
	.cleanup = atkbd_cleanup,
	.driver = {
		.name = "atkbd",
	},
};

/* ------------------------------------------------------- machine quirks */

/* Keys (table indexes) whose press the keyboard never follows with a release; set 2 only. */
static void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data)
{
	// The list ends at -1U, so every table passed as driver_data needs that terminator. The bits
	// are added to those already set for the Hangeul and Hanja keys.
	const auto *keys = static_cast<const unsigned int *>(data);
	if (atkbd->set == 2)
		for (unsigned int i = 0; keys[i] != -1U; i++)
			__set_bit(keys[i], atkbd->force_release_mask);
}

static const unsigned int atkbd_dell_laptop_forced_release_keys[] = {
	0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93, -1U,
};
static const unsigned int atkbd_hp_forced_release_keys[] = { 0x94, -1U };
static const unsigned int atkbd_volume_forced_release_keys[] = { 0xae, 0xb0, -1U };
static const unsigned int atkbd_samsung_forced_release_keys[] = {
	0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9, -1U,
};
static const unsigned int atkbd_amilo_pi3525_forced_release_keys[] = {
	0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, -1U,
};
static const unsigned int atkbd_amilo_xi3650_forced_release_keys[] = {
	0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0, -1U,
};
static const unsigned int atkbd_soltech_ta12_forced_release_keys[] = { 0xa0, 0xae, 0xb0, -1U };

/* The OQO 01+ sends three keys behind 0xe0 that collide with others: move them up. */
static unsigned int atkbd_oqo_01plus_scancode_fixup(struct atkbd *atkbd, unsigned int code)
{
	if (atkbd->translated && atkbd->emul == 1 && (code == 0x64 || code == 0x65 || code == 0x66)) {
		atkbd->emul = 0;
		code |= 0x80;
	}
	return code;
}

static int __init atkbd_setup_forced_release(const struct dmi_system_id *id)
{
	atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
	atkbd_platform_fixup_data = id->driver_data;
	// A non-zero result ends the table walk, so the first matching entry is the only one applied.
	return 1;
}

static int __init atkbd_setup_scancode_fixup(const struct dmi_system_id *id)
{
	atkbd_platform_scancode_fixup = atkbd_oqo_01plus_scancode_fixup;
	return 1;
}

static int __init atkbd_deactivate_fixup(const struct dmi_system_id *id)
{
	atkbd_skip_deactivate = true;
	return 1;
}

// Both strings must match, and DMI_MATCH looks for a substring. The cast is needed because
// driver_data is not const; the fixup only reads the list.
#define ATKBD_RELEASE_QUIRK(v, p, keys)                                                                  \
	{                                                                                                \
		.callback = atkbd_setup_forced_release,                                                  \
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p) },             \
		.driver_data = const_cast<unsigned int *>(keys),                                         \
	}

static const struct dmi_system_id atkbd_dmi_quirk_table[] __initconst = {
	{
		.callback = atkbd_setup_forced_release,
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_CHASSIS_TYPE, "8") },
		.driver_data = const_cast<unsigned int *>(atkbd_dell_laptop_forced_release_keys),
	},
	{
		.callback = atkbd_setup_forced_release,
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"),
			     DMI_MATCH(DMI_CHASSIS_TYPE, "8") },
		.driver_data = const_cast<unsigned int *>(atkbd_dell_laptop_forced_release_keys),
	},
	ATKBD_RELEASE_QUIRK("Hewlett-Packard", "HP 2133", atkbd_hp_forced_release_keys),
	ATKBD_RELEASE_QUIRK("Hewlett-Packard", "Pavilion ZV6100", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("Hewlett-Packard", "Presario R4000", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("Hewlett-Packard", "Presario R4100", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("Hewlett-Packard", "Presario R4200", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("INVENTEC", "SYMPHONY 6.0/7.0", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("FUJITSU SIEMENS", "AMILO Pa 1510", atkbd_volume_forced_release_keys),
	ATKBD_RELEASE_QUIRK("SAMSUNG ELECTRONICS CO., LTD.", "NC10", atkbd_samsung_forced_release_keys),
	ATKBD_RELEASE_QUIRK("SAMSUNG ELECTRONICS CO., LTD.", "NC20", atkbd_samsung_forced_release_keys),
	ATKBD_RELEASE_QUIRK("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S", atkbd_samsung_forced_release_keys),
	ATKBD_RELEASE_QUIRK("FUJITSU SIEMENS", "AMILO Pi 3525", atkbd_amilo_pi3525_forced_release_keys),
	ATKBD_RELEASE_QUIRK("FUJITSU SIEMENS", "AMILO Xi 3650", atkbd_amilo_xi3650_forced_release_keys),
	ATKBD_RELEASE_QUIRK("Soltech Corporation", "TA12", atkbd_soltech_ta12_forced_release_keys),
	{
		.callback = atkbd_setup_scancode_fixup,
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "OQO"), DMI_MATCH(DMI_PRODUCT_NAME, "ZEPTO") },
	},
	{
		.callback = atkbd_deactivate_fixup,
		.matches = { DMI_MATCH(DMI_SYS_VENDOR, "LG Electronics") },
	},
	{},
};

static int __init atkbd_init(void)
{
	// Must run before registration, which may connect keyboards, and connecting already uses the
	// fixups. A machine without a match is normal, so the result is not checked.
	dmi_check_system(atkbd_dmi_quirk_table);
	return serio_register_driver(&atkbd_drv);
}
device_initcall(atkbd_init);
