/*
 * The braille console: its display frames, its registration rules, and
 * console mode following text written to the foreground console (frames
 * captured by a console of the suite's own marked braille).
 */
#include <varno/braille.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>

#include "tty_fake.h"
#include "../../drivers/tty/vt/vt_internal.h"

namespace {

struct frame_case {
	u16 fill;		/* every cell */
	u16 at0;		/* cell 0 */
	unsigned len;
	unsigned char b2, b3;	/* bytes 2 and 3 of the frame */
	unsigned char csum_last;	/* the byte before the closing STX */
};

constexpr frame_case FRAMES[] = {
	{' ', ' ', 44, ' ', ' ', 0x3e},		/* blanks cancel out in the checksum */
	{0, 0, 44, ' ', ' ', 0x3e},		/* 0 is sent as a blank */
	{' ', 0x03, 45, 0x01, 0x43, 0x3e ^ 0x20 ^ 0x03},	/* a low byte is escaped */
	{' ', 0x263a, 44, '?', ' ', 0x3e ^ 0x20 ^ '?'},	/* beyond 8 bits: '?' */
	{' ', 0x1b, 45, 0x1b, ' ', 0x05 | 0x40},	/* a low checksum is escaped too */
};

void frames(struct ktest *t)
{
	u16 buf[BRAILLE_WIDTH];
	unsigned char data[BRAILLE_FRAME_MAX];
	for (const frame_case &c : FRAMES) {
		for (u16 &b : buf)
			b = c.fill;
		buf[0] = c.at0;
		unsigned n = braille_frame(buf, data);
		unsigned i = static_cast<unsigned>(&c - FRAMES);
		if (n != c.len || data[0] != 0x02 || data[1] != '>' || data[2] != c.b2 || data[3] != c.b3 ||
		    data[n - 2] != c.csum_last || data[n - 1] != 0x02)
			ktest_fail(t, __FILE__, __LINE__, "frame %u: length %u, bytes %#x %#x, checksum %#x", i, n,
				   data[2], data[3], data[n - 2]);
	}
	/* Forty escaped characters (their checksum then cannot be low). */
	for (u16 &b : buf)
		b = 0x01;
	KTEST_EXPECT_EQ(t, braille_frame(buf, data), 84);
}

/* What the display was sent. */
struct capture {
	int frames;
	unsigned char last[BRAILLE_FRAME_MAX];
	unsigned last_len;
	char setup_options[16];
	int setups;
};

constinit capture cap;

void cap_write(struct console *, const char *text, unsigned len)
{
	cap.frames++;
	cap.last_len = len < BRAILLE_FRAME_MAX ? len : BRAILLE_FRAME_MAX;
	memcpy(cap.last, text, cap.last_len);
}

int cap_setup(struct console *, char *options)
{
	cap.setups++;
	strlcpy(cap.setup_options, options, sizeof(cap.setup_options));
	return 0;
}

constinit struct console brl_con = {
	.name = "ktbrl", .write = cap_write, .read = nullptr, .device = nullptr, .unblank = nullptr,
	.setup = cap_setup, .match = nullptr, .flags = CONSOLE_BRAILLE, .index = -1, .cflag = 0,
	.data = nullptr, .next = nullptr,
};

constinit struct console plain_con = {
	.name = "ktplain", .write = cap_write, .read = nullptr, .device = nullptr, .unblank = nullptr,
	.setup = cap_setup, .match = nullptr, .flags = 0, .index = -1, .cflag = 0,
	.data = nullptr, .next = nullptr,
};

/* The characters of the last frame (no escapes expected in the text used here). */
const char *shown()
{
	static char s[BRAILLE_WIDTH + 1];
	for (int i = 0; i < BRAILLE_WIDTH; i++)
		s[i] = static_cast<char>(cap.last[2 + i]);
	s[BRAILLE_WIDTH] = 0;
	return s;
}

void console_mode(struct ktest *t)
{
	memset(&cap, 0, sizeof(cap));
	KTEST_EXPECT_EQ(t, braille_register_console(&plain_con, 0, nullptr, nullptr), 0);
	KTEST_ASSERT(t, braille_register_console(&brl_con, 3, nullptr, nullptr) == 1);
	KTEST_EXPECT_EQ(t, cap.setups, 1);
	KTEST_EXPECT_STREQ(t, cap.setup_options, "57600o8");
	KTEST_EXPECT_EQ(t, brl_con.index, 3);
	KTEST_EXPECT(t, brl_con.flags & CONSOLE_ENABLED);
	KTEST_EXPECT_EQ(t, braille_register_console(&brl_con, 3, nullptr, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, braille_unregister_console(&plain_con), -EINVAL);

	/* Text written to the foreground console, through a tty of our own on it. */
	tty_fake::line l;
	tty_fake::line_init(&l);
	console_lock();
	struct vc_data *vc = vc_cons[fg_console].d;
	console_unlock();
	l.tty.driver_data = vc;
	/* The first update makes this console the one followed, with an empty line (nothing new to send). */
	do_con_write(&l.tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
	const char *text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";	/* 45 characters */
	do_con_write(&l.tty, reinterpret_cast<const unsigned char *>(text), static_cast<int>(strlen(text)));
	KTEST_EXPECT(t, cap.frames > 0);
	KTEST_EXPECT_STREQ(t, shown(), "56789abcdefghijklmnopqrstuvwxyzABCDEFGHI");
	/* A newline changes nothing shown: no frame; the next character starts a new line. */
	int before = cap.frames;
	do_con_write(&l.tty, reinterpret_cast<const unsigned char *>("\n"), 1);
	KTEST_EXPECT_EQ(t, cap.frames, before);
	do_con_write(&l.tty, reinterpret_cast<const unsigned char *>("\rxy\b"), 4);
	KTEST_EXPECT_STREQ(t, shown(), "x                                       ");

	/* Unregistered: nothing more is sent. */
	KTEST_EXPECT_EQ(t, braille_unregister_console(&brl_con), 1);
	before = cap.frames;
	do_con_write(&l.tty, reinterpret_cast<const unsigned char *>("z\r\n"), 3);
	KTEST_EXPECT_EQ(t, cap.frames, before);
	tty_fake::line_done(&l);
}

} // namespace

KTEST_SUITE(braille, KTEST_CASE(frames), KTEST_CASE(console_mode));
