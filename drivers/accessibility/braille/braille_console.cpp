/*
 * The braille console: a 40-cell refreshable braille display on a serial
 * console port. In console mode it shows the last 40 characters written to
 * the foreground virtual console; in review mode a 40-character window of
 * the foreground screen that the navigation keys move. The Insert key
 * switches between the two.
 *
 * It hears of output through the virtual consoles' notifier chain (under
 * the console lock) and of keys through the keyboard's notifier chain; one
 * display at most, and its state is touched only from those two chains.
 */
#define pr_fmt(fmt) "braille: " fmt

#include <varno/braille.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/vt_kern.h>
#include <varno/kbd_kern.h>
#include <varno/keyboard.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/string.h>
#include <uapi/varno/input-event-codes.h>
#include <uapi/varno/keyboard.h>

namespace {

constexpr int WIDTH = BRAILLE_WIDTH;
constexpr unsigned char BRAILLE_STX = 0x02;
constexpr unsigned char BRAILLE_SOH = 0x01;
constexpr unsigned BEEP_TICKS = HZ / 10;

constinit bool sound;

constinit struct console *braille_co;

constinit int console_show = 1;		/* 1 console mode, 0 review mode */
constinit u16 console_buf[WIDTH];
constinit int console_cursor;
constinit int console_newline = 1;
constinit int lastVC = -1;

/* The review window's top-left and the cursor position last followed. */
constinit int vc_x, vc_y, lastvc_x, lastvc_y;

constinit u16 lastwrite[WIDTH];

void beep(unsigned int freq)
{
	if (sound)
		kd_mksound(freq, BEEP_TICKS);
}

void braille_write(const u16 *buf)
{
	unsigned char data[BRAILLE_FRAME_MAX];

	if (!braille_co)
		return;
	if (!memcmp(lastwrite, buf, sizeof(lastwrite)))
		return;
	memcpy(lastwrite, buf, sizeof(lastwrite));
	unsigned n = braille_frame(buf, data);
	braille_co->write(braille_co, reinterpret_cast<const char *>(data), n);
}

void vc_follow_cursor(struct vc_data *vc)
{
	vc_x = static_cast<int>(vc->vc_x - vc->vc_x % WIDTH);
	vc_y = static_cast<int>(vc->vc_y);
	lastvc_x = static_cast<int>(vc->vc_x);
	lastvc_y = static_cast<int>(vc->vc_y);
}

void vc_maybe_cursor_moved(struct vc_data *vc)
{
	if (static_cast<int>(vc->vc_x) != lastvc_x || static_cast<int>(vc->vc_y) != lastvc_y)
		vc_follow_cursor(vc);
}

/* The review window: 40 cells from (vc_x, vc_y), read back as characters. */
void vc_refresh(struct vc_data *vc)
{
	u16 buf[WIDTH];

	for (int i = 0; i < WIDTH; i++) {
		long offset = 2L * (vc_x + i) + static_cast<long>(vc_y) * vc->vc_size_row;
		/* A window running past the last cell of the screen shows blanks there. */
		if (offset < 0 || offset >= static_cast<long>(vc->vc_screenbuf_size)) {
			buf[i] = 0;
			continue;
		}
		buf[i] = inverse_translate(vc, screen_glyph(vc, static_cast<int>(offset)), 1);
	}
	braille_write(buf);
}

void console_line_clear()
{
	memset(console_buf, 0, sizeof(console_buf));
	console_cursor = 0;
}

int keyboard_notifier_call(struct notifier_block *blk, unsigned long code, void *_param)
{
	(void)blk;
	auto *param = static_cast<struct keyboard_notifier_param *>(_param);
	struct vc_data *vc = param->vc;
	int ret = NOTIFIER_RESULT_OK;

	if (!param->down)
		return ret;

	switch (code) {
	case KBD_KEYCODE:
		if (console_show) {
			if (param->value == KEY_INSERT) {
				beep(880);
				vc_maybe_cursor_moved(vc);
				vc_refresh(vc);
				console_show = 0;
				ret = NOTIFIER_RESULT_STOP;
			}
			break;
		}
		ret = NOTIFIER_RESULT_STOP;
		switch (param->value) {
		case KEY_INSERT:
			beep(440);
			console_show = 1;
			lastVC = -1;
			braille_write(console_buf);
			return ret;
		case KEY_LEFT:
			if (vc_x > 0) {
				vc_x -= WIDTH;
				if (vc_x < 0)
					vc_x = 0;
			} else if (vc_y >= 1) {
				beep(880);
				vc_y--;
				vc_x = static_cast<int>(vc->vc_cols) - WIDTH;
				if (vc_x < 0)
					vc_x = 0;
			} else {
				beep(220);
			}
			break;
		case KEY_RIGHT:
			if (vc_x + WIDTH < static_cast<int>(vc->vc_cols)) {
				vc_x += WIDTH;
			} else if (vc_y + 1 < static_cast<int>(vc->vc_rows)) {
				beep(880);
				vc_y++;
				vc_x = 0;
			} else {
				beep(220);
			}
			break;
		case KEY_DOWN:
			if (vc_y + 1 < static_cast<int>(vc->vc_rows))
				vc_y++;
			else
				beep(220);
			break;
		case KEY_UP:
			if (vc_y >= 1)
				vc_y--;
			else
				beep(220);
			break;
		case KEY_HOME:
			vc_follow_cursor(vc);
			break;
		case KEY_PAGEUP:
			vc_x = 0;
			vc_y = 0;
			break;
		case KEY_PAGEDOWN:
			vc_x = 0;
			vc_y = static_cast<int>(vc->vc_rows) - 1;
			break;
		default:
			ret = NOTIFIER_RESULT_OK;
			break;
		}
		if (ret != NOTIFIER_RESULT_OK)
			vc_refresh(vc);
		break;
	case KBD_POST_KEYSYM: {
		unsigned type = ((param->value >> 8) & 0xff) - 0xf0;
		if (type != KT_SPEC)
			break;
		int led;
		switch (param->value & 0xff) {
		case KVAL(K_CAPS):
			led = VC_CAPSLOCK;
			break;
		case KVAL(K_NUM):
			led = VC_NUMLOCK;
			break;
		case KVAL(K_HOLD):
			led = VC_SCROLLOCK;
			break;
		default:
			return ret;
		}
		beep(vt_get_leds(fg_console, led) ? 880 : 440);
		break;
	}
	}
	return ret;
}

int vt_notifier_call(struct notifier_block *blk, unsigned long code, void *_param)
{
	(void)blk;
	auto *param = static_cast<struct vt_notifier_param *>(_param);
	struct vc_data *vc = param->vc;

	switch (code) {
	case VT_WRITE: {
		if (vc->vc_num != fg_console)
			break;
		unsigned c = param->c;
		switch (c) {
		case '\b':
		case 127:
			if (console_cursor > 0) {
				console_cursor--;
				console_buf[console_cursor] = ' ';
			}
			break;
		case '\n':
		case '\v':
		case '\f':
		case '\r':
			console_newline = 1;
			break;
		case '\t':
			c = ' ';
			[[fallthrough]];
		default:
			if (c < 32)
				return NOTIFIER_RESULT_OK;	/* other control characters */
			if (console_newline) {
				console_line_clear();
				console_newline = 0;
			}
			if (console_cursor == WIDTH)
				memmove(console_buf, &console_buf[1], (WIDTH - 1) * sizeof(*console_buf));
			else
				console_cursor++;
			console_buf[console_cursor - 1] = static_cast<u16>(c);
			break;
		}
		if (console_show) {
			braille_write(console_buf);
		} else {
			vc_maybe_cursor_moved(vc);
			vc_refresh(vc);
		}
		break;
	}
	case VT_UPDATE:
		if (console_show) {
			if (vc->vc_num != lastVC) {
				lastVC = vc->vc_num;
				console_line_clear();
				braille_write(console_buf);
			}
		} else {
			vc_maybe_cursor_moved(vc);
			vc_refresh(vc);
		}
		break;
	}
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block keyboard_notifier_block = {.notifier_call = keyboard_notifier_call};
constinit struct notifier_block vt_notifier_block = {.notifier_call = vt_notifier_call};

} // namespace

module_param(sound, bool, 0);

extern "C" unsigned int braille_frame(const u16 *buf, unsigned char *data)
{
	unsigned n = 0;
	unsigned char csum = '>';

	data[n++] = BRAILLE_STX;
	data[n++] = '>';
	for (int i = 0; i < WIDTH; i++) {
		u16 c = buf[i];
		unsigned char out;
		if (c >= 0x100)
			out = '?';
		else if (c == 0)
			out = ' ';
		else
			out = static_cast<unsigned char>(c);
		csum ^= out;
		if (out <= 0x05) {
			data[n++] = BRAILLE_SOH;
			out |= 0x40;
		}
		data[n++] = out;
	}
	if (csum <= 0x05) {
		data[n++] = BRAILLE_SOH;
		csum |= 0x40;
	}
	data[n++] = csum;
	data[n++] = BRAILLE_STX;
	return n;
}

extern "C" int braille_register_console(struct console *console, int index, char *console_options,
					char *braille_options)
{
	static char default_options[] = "57600o8";
	(void)braille_options;

	if (!(console->flags & CONSOLE_BRAILLE))
		return 0;
	if (braille_co)
		return -ENODEV;
	if (console->setup) {
		int ret = console->setup(console, console_options ? console_options : default_options);
		if (ret)
			return ret;
	}
	console->flags |= CONSOLE_ENABLED;
	console->index = static_cast<short>(index);
	braille_co = console;
	register_keyboard_notifier(&keyboard_notifier_block);
	register_vt_notifier(&vt_notifier_block);
	return 1;
}

extern "C" int braille_unregister_console(struct console *console)
{
	if (braille_co != console)
		return -EINVAL;
	if (!(console->flags & CONSOLE_BRAILLE))
		return 0;
	unregister_keyboard_notifier(&keyboard_notifier_block);
	unregister_vt_notifier(&vt_notifier_block);
	braille_co = nullptr;
	return 1;
}
