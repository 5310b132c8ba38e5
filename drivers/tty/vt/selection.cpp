/*
 * Selection and paste on the virtual consoles. A mouse program marks cells
 * of the foreground console (characters, words or lines); they are shown
 * inverted and their text, read back through the inverse of the console's
 * font map, is kept in one global buffer that a paste feeds into a
 * console's input as if typed.
 *
 * The selection state is guarded by the console lock. The buffer itself is
 * also guarded by sel_buffer_mutex, because a paste runs without the console
 * lock (it may sleep while the reader is throttled and its echo writes to
 * the console): a paste works from its own copy of the buffer, so a new
 * selection can replace the buffer at any time.
 */
#include <varno/selection.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/vt_kern.h>
#include <varno/kbd_kern.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_ldisc.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <uapi/varno/kd.h>
#include <uapi/varno/tiocl.h>

#include "vt_internal.h"

namespace {

constinit struct vc_data *sel_cons;	/* the console holding the selection */
constinit int sel_start = -1;		/* byte offsets of the first and last selected cells */
constinit int sel_end;
constinit int use_unicode;		/* the foreground keyboard was in Unicode mode */

constinit DEFINE_MUTEX(sel_buffer_mutex);
constinit char *sel_buffer;
constinit int sel_buffer_lth;

/* Characters that count as part of a word (bit c); code points above 0xFF always do. */
constinit u32 inwordLut[8] = {
	0x00000000,	/* control chars */
	0x03FF0000,	/* digits */
	0x87FFFFFE,	/* upper case and '_' */
	0x07FFFFFE,	/* lower case */
	0x00000000,
	0x00000000,
	0xFF7FFFFF,	/* Latin-1 letters without the multiplication sign */
	0xFF7FFFFF,	/* ... and without the division sign */
};

bool inword(u16 c)
{
	return c > 0xFF || ((inwordLut[c >> 5] >> (c & 0x1F)) & 1);
}

/* Only the space counts as blank here. */
bool is_space(u16 c)
{
	return c == ' ';
}

/* The character of the cell at byte offset n of the selecting console's viewed image. */
u16 sel_pos(int n)
{
	return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

void highlight(int s, int e)
{
	invert_screen(sel_cons, s, e - s + 2, true);
}

void highlight_pointer(int where)
{
	complement_pos(sel_cons, where);
}

bool atedge(int p, int size_row)
{
	return !(p % size_row) || !((p + 2) % size_row);
}

int store_utf8(u16 c, char *p)
{
	if (c < 0x80) {
		p[0] = static_cast<char>(c);
		return 1;
	}
	if (c < 0x800) {
		p[0] = static_cast<char>(0xc0 | (c >> 6));
		p[1] = static_cast<char>(0x80 | (c & 0x3f));
		return 2;
	}
	p[0] = static_cast<char>(0xe0 | (c >> 12));
	p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
	p[2] = static_cast<char>(0x80 | (c & 0x3f));
	return 3;
}

unsigned short limit(unsigned short v, unsigned short u)
{
	return v > u ? u : v;
}

} // namespace

extern "C" void clear_selection(void)
{
	if (!sel_cons)
		return;
	highlight_pointer(-1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

extern "C" bool vc_is_sel(const struct vc_data *vc)
{
	return vc == sel_cons;
}

extern "C" int sel_loadlut(char __user *p)
{
	u32 tmplut[8];

	if (copy_from_user(tmplut, p + 4, sizeof(inwordLut)))
		return -EFAULT;
	memcpy(inwordLut, tmplut, sizeof(inwordLut));
	return 0;
}

extern "C" int mouse_reporting(void)
{
	return vc_cons[fg_console].d->vc_report_mouse;
}

extern "C" void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
	unsigned char buf[6] = {'\033', '[', 'M', static_cast<unsigned char>(' ' + butt),
				static_cast<unsigned char>('!' + mrx), static_cast<unsigned char>('!' + mry)};

	for (unsigned char ch : buf)
		tty_insert_flip_char(tty->port, ch, TTY_NORMAL);
	tty_flip_buffer_push(tty->port);
}

extern "C" int set_selection(const struct tiocl_selection __user *sel, struct tty_struct *tty)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	struct tiocl_selection v;
	int new_sel_start, new_sel_end;

	poke_blanked_console();
	if (copy_from_user(&v, sel, sizeof(v)))
		return -EFAULT;

	/* Coordinates count from 1; 0 wraps to the largest value and so to the last column or row. */
	unsigned short xs = limit(static_cast<unsigned short>(v.xs - 1), static_cast<unsigned short>(vc->vc_cols - 1));
	unsigned short ys = limit(static_cast<unsigned short>(v.ys - 1), static_cast<unsigned short>(vc->vc_rows - 1));
	unsigned short xe = limit(static_cast<unsigned short>(v.xe - 1), static_cast<unsigned short>(vc->vc_cols - 1));
	unsigned short ye = limit(static_cast<unsigned short>(v.ye - 1), static_cast<unsigned short>(vc->vc_rows - 1));
	const int size_row = static_cast<int>(vc->vc_size_row);
	int ps = ys * size_row + (xs << 1);
	int pe = ye * size_row + (xe << 1);

	if (v.sel_mode == TIOCL_SELCLEAR) {
		clear_selection();
		return 0;
	}
	if (mouse_reporting() && (v.sel_mode & TIOCL_SELMOUSEREPORT)) {
		mouse_report(tty, v.sel_mode & TIOCL_SELBUTTONMASK, xs, ys);
		return 0;
	}

	if (ps > pe) {
		int tmp = ps;
		ps = pe;
		pe = tmp;
	}
	if (sel_cons != vc) {
		clear_selection();
		sel_cons = vc;
	}
	use_unicode = vt_do_kdgkbmode(fg_console) == K_UNICODE;

	switch (v.sel_mode) {
	case TIOCL_SELCHAR:
		new_sel_start = ps;
		new_sel_end = pe;
		break;
	case TIOCL_SELWORD: {
		bool spc = is_space(sel_pos(ps));
		for (new_sel_start = ps;; ps -= 2) {
			if ((spc && !is_space(sel_pos(ps))) || (!spc && !inword(sel_pos(ps))))
				break;
			new_sel_start = ps;
			if (!(ps % size_row))
				break;
		}
		spc = is_space(sel_pos(pe));
		for (new_sel_end = pe;; pe += 2) {
			if ((spc && !is_space(sel_pos(pe))) || (!spc && !inword(sel_pos(pe))))
				break;
			new_sel_end = pe;
			if (!((pe + 2) % size_row))
				break;
		}
		break;
	}
	case TIOCL_SELLINE:
		new_sel_start = ps - ps % size_row;
		new_sel_end = pe + size_row - pe % size_row - 2;
		break;
	case TIOCL_SELPOINTER:
		highlight_pointer(pe);
		return 0;
	default:
		return -EINVAL;
	}

	highlight_pointer(-1);

	/* A selection ending on a space takes the rest of the line when only spaces follow. */
	if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && is_space(sel_pos(new_sel_end))) {
		for (pe = new_sel_end + 2;; pe += 2)
			if (!is_space(sel_pos(pe)) || atedge(pe, size_row))
				break;
		if (is_space(sel_pos(pe)))
			new_sel_end = pe;
	}

	if (sel_start == -1) {
		highlight(new_sel_start, new_sel_end);
	} else if (new_sel_start == sel_start) {
		if (new_sel_end == sel_end)
			return 0;
		if (new_sel_end > sel_end)
			highlight(sel_end + 2, new_sel_end);
		else
			highlight(new_sel_end + 2, sel_end);
	} else if (new_sel_end == sel_end) {
		if (new_sel_start < sel_start)
			highlight(new_sel_start, sel_start - 2);
		else
			highlight(sel_start, new_sel_start - 2);
	} else {
		clear_selection();
		highlight(new_sel_start, new_sel_end);
	}
	sel_start = new_sel_start;
	sel_end = new_sel_end;

	/* The new text goes to a new buffer; the old one is freed only after the swap. */
	int multiplier = use_unicode ? 3 : 1;
	char *bp = static_cast<char *>(kmalloc(static_cast<size_t>((sel_end - sel_start) / 2 + 1) * multiplier,
					       GFP_KERNEL));
	if (!bp) {
		pr_warn("selection: kmalloc() failed\n");
		clear_selection();
		return -ENOMEM;
	}
	char *start = bp;
	char *obp = bp;
	for (int i = sel_start; i <= sel_end; i += 2) {
		u16 c = sel_pos(i);
		if (use_unicode)
			bp += store_utf8(c, bp);
		else
			*bp++ = static_cast<char>(c);
		if (!is_space(c))
			obp = bp;
		if (!((i + 2) % size_row)) {
			/* Line end: trailing spaces become one carriage return. */
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}

	char *old;
	{
		MutexGuard g(sel_buffer_mutex);
		old = sel_buffer;
		sel_buffer = start;
		sel_buffer_lth = static_cast<int>(bp - start);
	}
	kfree(old);
	return 0;
}

extern "C" int paste_selection(struct tty_struct *tty)
{
	auto *vc = static_cast<struct vc_data *>(tty->driver_data);
	int ret = 0;

	console_lock();
	poke_blanked_console();
	console_unlock();

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;	/* the tty was hung up */

	/* A private copy: a new selection may replace the buffer while we sleep. */
	char *buf = nullptr;
	int len;
	{
		MutexGuard g(sel_buffer_mutex);
		len = sel_buffer ? sel_buffer_lth : 0;
		if (len) {
			buf = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
			if (buf)
				memcpy(buf, sel_buffer, static_cast<size_t>(len));
		}
	}
	if (len && !buf) {
		tty_ldisc_deref(ld);
		return -ENOMEM;
	}

	tty_buffer_lock_exclusive(&vc->port);
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(&vc->paste_wait, &wait);
	int pasted = 0;
	while (pasted < len) {
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (test_bit(TTY_THROTTLED, &tty->flags)) {
			/* con_unthrottle wakes us. */
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}
		int count = tty_ldisc_receive_buf(ld, reinterpret_cast<const unsigned char *>(buf) + pasted,
						  nullptr, len - pasted);
		if (count <= 0) {
			/* No room yet the reader is not throttled: look again shortly rather than spin. */
			wait_woken(&wait, TASK_INTERRUPTIBLE, HZ / 10);
			continue;
		}
		pasted += count;
	}
	remove_wait_queue(&vc->paste_wait, &wait);
	__set_current_state(TASK_RUNNING);

	tty_buffer_unlock_exclusive(&vc->port);
	tty_ldisc_deref(ld);
	kfree(buf);
	return ret;
}
