/*
 * Settings, flip buffers and ports of a hand-built line: the locked-settings
 * mask, the settings requests in all three layouts with their speeds, flow
 * control and flush; received characters keep their order and flags through
 * the chain, a burst beyond the memory limit is cut short but nothing below
 * it is lost, a discipline that takes nothing stalls the chain without loss,
 * a pseudo terminal's two writers into its partner lose nothing, a
 * reader draining a full ring gets the stopped receive path going again;
 * a blocking open waits for the carrier, hangup wakes it, the last close
 * shuts the hardware down (not for a console).
 */
#include <varno/ktest.h>
#include <varno/tty.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/pty.h>
#include <varno/n_tty.h>
#include <varno/fcntl.h>
#include <varno/termios.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/fs.h>
#include <varno/timer.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <asm/uaccess.h>
#include <uapi/varno/ioctls.h>
#include "ktest_threads.h"
#include "tty_fake.h"

namespace {

using ktest_threads::yield_until;
using namespace tty_fake;

bool usable(void)
{
	return scheduler_running && current != &init_task;
}

/* Kernel buffers pass as user memory for the calls made in this scope. */
class KernelDs {
public:
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }
	KernelDs(const KernelDs &) = delete;
	KernelDs &operator=(const KernelDs &) = delete;

private:
	mm_segment_t old_;
};

/* What the fake driver was asked to do. */
struct driver_log {
	int set_termios;
	tcflag_t cflag_seen;	/* c_cflag when set_termios ran */
	int flushes;
	int xchars;
	char last_xchar;
	int stops, starts;
};
struct driver_log dlog;

void drv_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	dlog.set_termios++;
	dlog.cflag_seen = tty->termios.c_cflag;
}
void drv_flush_buffer(struct tty_struct *tty) { dlog.flushes++; }
void drv_send_xchar(struct tty_struct *tty, char ch)
{
	dlog.xchars++;
	dlog.last_xchar = ch;
}
void drv_stop(struct tty_struct *tty) { dlog.stops++; }
void drv_start(struct tty_struct *tty) { dlog.starts++; }

void line_with_driver(struct line *l)
{
	line_init(l);
	dlog = {};
	l->ops.set_termios = drv_set_termios;
	l->ops.flush_buffer = drv_flush_buffer;
	l->ops.send_xchar = drv_send_xchar;
	l->ops.stop = drv_stop;
	l->ops.start = drv_start;
}

void termios_lock_mask(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_with_driver(&l);
	discs_register();
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);

	l.tty.termios_locked.c_cflag = CBAUD;
	l.tty.termios_locked.c_lflag = ECHO;
	l.tty.termios_locked.c_cc[VINTR] = 1;
	struct ktermios req = l.tty.termios;
	req.c_cflag = (req.c_cflag & ~CBAUD) | B115200;
	req.c_ospeed = req.c_ispeed = 115200;
	req.c_lflag &= ~(ECHO | ICANON);
	req.c_cc[VINTR] = 'x';
	req.c_cc[VQUIT] = 'y';
	tty_set_termios(&l.tty, &req);

	KTEST_EXPECT_EQ(t, dlog.set_termios, 1);
	KTEST_EXPECT_EQ(t, dlog.cflag_seen & CBAUD, tcflag_t(B38400));	/* the driver sees the locked field */
	KTEST_EXPECT_EQ(t, l.tty.termios.c_ospeed, 115200u);		/* speeds are not locked */
	KTEST_EXPECT(t, l.tty.termios.c_lflag & ECHO);
	KTEST_EXPECT(t, !(l.tty.termios.c_lflag & ICANON));
	KTEST_EXPECT_EQ(t, l.tty.termios.c_cc[VINTR], 3);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_cc[VQUIT], 'y');
	KTEST_EXPECT_EQ(t, disc_states[0].set_termios, 1);

	/* a driver without set_termios keeps speeds and hardware bits */
	l.ops.set_termios = nullptr;
	memset(&l.tty.termios_locked, 0, sizeof(l.tty.termios_locked));
	req = l.tty.termios;
	req.c_cflag = B9600 | CS7 | PARENB | CLOCAL;
	req.c_ispeed = req.c_ospeed = 9600;
	tty_set_termios(&l.tty, &req);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_cflag, tcflag_t(B38400 | CS8 | CLOCAL));
	KTEST_EXPECT_EQ(t, l.tty.termios.c_ospeed, 115200u);

	line_done(&l);
	discs_unregister();
}

/* The settings requests through the mode ioctl handler. */
void termios_requests(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_with_driver(&l);
	struct tty_struct *tty = &l.tty;
	KernelDs ds;

	struct termios2 t2;
	KTEST_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETS2, (unsigned long)&t2) == 0);
	KTEST_EXPECT_EQ(t, t2.c_cflag, tty_std_termios.c_cflag);
	KTEST_EXPECT_EQ(t, t2.c_ospeed, 38400u);

	/* termios2 carries an arbitrary speed both ways */
	t2.c_cflag = (t2.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER | (BOTHER << IBSHIFT);
	t2.c_ospeed = 31250;
	t2.c_ispeed = 1234;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETS2, (unsigned long)&t2), 0);
	struct termios2 back;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCGETS2, (unsigned long)&back), 0);
	KTEST_EXPECT_EQ(t, back.c_ospeed, 31250u);
	KTEST_EXPECT_EQ(t, back.c_ispeed, 1234u);
	KTEST_EXPECT_EQ(t, tty_get_baud_rate(tty), 31250u);

	/* termios: speeds come from the code field */
	struct termios t1;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCGETS, (unsigned long)&t1), 0);
	t1.c_cflag = (t1.c_cflag & ~(CBAUD | CIBAUD)) | B57600;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETSW, (unsigned long)&t1), 0);
	KTEST_EXPECT_EQ(t, tty->termios.c_ospeed, 57600u);
	KTEST_EXPECT_EQ(t, tty->termios.c_ispeed, 57600u);

	/* termio: only the low halves and the first 8 characters change */
	tty->termios.c_cflag |= CRTSCTS;
	tty->termios.c_cc[VSUSP] = 26;
	struct termio to;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCGETA, (unsigned long)&to), 0);
	KTEST_EXPECT_EQ(t, to.c_cflag, (unsigned short)tty->termios.c_cflag);
	to.c_lflag = 0;
	to.c_cc[VINTR] = 7;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETA, (unsigned long)&to), 0);
	KTEST_EXPECT(t, tty->termios.c_cflag & CRTSCTS);
	KTEST_EXPECT_EQ(t, tty->termios.c_lflag, 0u);
	KTEST_EXPECT_EQ(t, tty->termios.c_cc[VINTR], 7);
	KTEST_EXPECT_EQ(t, tty->termios.c_cc[VSUSP], 26);

	/* the locked settings */
	struct termios lk = {};
	lk.c_iflag = ICRNL;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCSLCKTRMIOS, (unsigned long)&lk), 0);
	struct termios lk_back;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCGLCKTRMIOS, (unsigned long)&lk_back), 0);
	KTEST_EXPECT_EQ(t, lk_back.c_iflag, tcflag_t(ICRNL));
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));

	/* soft carrier */
	unsigned int on = 1;
	int got = -1;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCSSOFTCAR, (unsigned long)&on), 0);
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCGSOFTCAR, (unsigned long)&got), 0);
	KTEST_EXPECT_EQ(t, got, 1);
	on = 0;
	KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCSSOFTCAR, (unsigned long)&on), 0);
	KTEST_EXPECT(t, !(tty->termios.c_cflag & CLOCAL));

	/* refusals */
	const struct {
		unsigned int cmd;
		unsigned long arg;
		int want;
	} refused[] = {
		{TCGETS, 16, -EFAULT},	{TCGETS2, 16, -EFAULT},	  {TCSETS, 16, -EFAULT},
		{TCSETS2, 16, -EFAULT}, {TCGETA, 16, -EFAULT},	  {TCSETA, 16, -EFAULT},
		{TIOCSLCKTRMIOS, 16, -EFAULT},			  {TIOCSSOFTCAR, 16, -EFAULT},
		{TCGETX, 0, -EINVAL},	{TCSETX, 0, -EINVAL},	  {TIOCGWINSZ, 0, -ENOIOCTLCMD},
		{0x5499, 0, -ENOIOCTLCMD},
	};
	for (auto &r : refused)
		KTEST_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, r.cmd, r.arg), r.want);
	line_done(&l);
}

/* Flow control and flush as a discipline passes them on. */
void flow_and_flush(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_with_driver(&l);
	discs_register();
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct tty_struct *tty = &l.tty;

	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, TCOOFF), 0);
	KTEST_EXPECT(t, tty->flow_stopped && tty->stopped);
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, TCOON), 0);
	KTEST_EXPECT(t, !tty->flow_stopped && !tty->stopped);
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, TCIOFF), 0);
	KTEST_EXPECT_EQ(t, dlog.last_xchar, char(tty->termios.c_cc[VSTOP]));
	tty->termios.c_cc[VSTART] = 0;
	int xchars = dlog.xchars;
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, TCION), 0);
	KTEST_EXPECT_EQ(t, dlog.xchars, xchars);	/* no start character: nothing sent */
	KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, 7), -EINVAL);

	const struct {
		unsigned long sel;
		int ret, disc_flushes, driver_flushes;
	} flushes[] = {
		{TCIFLUSH, 0, 1, 0}, {TCOFLUSH, 0, 0, 1}, {TCIOFLUSH, 0, 1, 1}, {3, -EINVAL, 0, 0},
	};
	for (auto &f : flushes) {
		int df = disc_states[0].flushes, rf = dlog.flushes;
		set_bit(TTY_THROTTLED, &tty->flags);
		KTEST_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCFLSH, f.sel), f.ret);
		KTEST_EXPECT_EQ(t, disc_states[0].flushes - df, f.disc_flushes);
		KTEST_EXPECT_EQ(t, dlog.flushes - rf, f.driver_flushes);
		/* an input flush lets input flow again */
		KTEST_EXPECT_EQ(t, test_bit(TTY_THROTTLED, &tty->flags), !f.disc_flushes);
	}
	KTEST_EXPECT_EQ(t, tty_perform_flush(tty, TCIOFLUSH), 0);
	line_done(&l);
	discs_unregister();
}

KTEST_SUITE(tty_termios,
	    KTEST_CASE(termios_lock_mask),
	    KTEST_CASE(termios_requests),
	    KTEST_CASE(flow_and_flush));

/* ---- flip buffers ---- */

/* Waits until the discipline has taken n characters in all. */
bool delivered(struct disc_state *s, int n)
{
	return yield_until([&] { return READ_ONCE(s->n) >= n; });
}

void flip_flags_travel_with_characters(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_init(&l);
	discs_register();
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct tty_port *port = &l.port;

	/* normal characters on a fresh port: one minimum-size buffer without flags */
	const char pq_flags[] = {TTY_FRAME, TTY_BREAK};
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, (const unsigned char *)"ab", 2), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), TTY_BUFFER_PAGE);
	/* a flagged character needs a buffer with flags; later ones go there too */
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(port, 'x', TTY_PARITY), 1);
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(port, 'y', TTY_NORMAL), 1);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string_flags(port, (const unsigned char *)"pq", pq_flags, 2), 2);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string_fixed_flag(port, (const unsigned char *)"zz", TTY_OVERRUN, 2), 2);
	unsigned char *room;
	KTEST_EXPECT_EQ(t, tty_prepare_flip_string(port, &room, 2), 2);
	room[0] = 'r';
	room[1] = 's';
	tty_flip_buffer_push(port);

	struct disc_state *s = &disc_states[0];
	KTEST_ASSERT(t, delivered(s, 10));
	const char want[] = "abxypqzzrs";
	const char want_flags[] = {0, 0, TTY_PARITY, 0, TTY_FRAME, TTY_BREAK, TTY_OVERRUN, TTY_OVERRUN, 0, 0};
	KTEST_EXPECT_EQ(t, s->n, 10);
	KTEST_EXPECT_EQ(t, memcmp(s->got, want, 10), 0);
	KTEST_EXPECT_EQ(t, memcmp(s->flags, want_flags, 10), 0);
	line_done(&l);
	discs_unregister();
}

/* A burst larger than the limit: cut short above it, nothing lost below it, all in order. */
void flip_burst_beyond_limit(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static unsigned char burst[20000];
	line_init(&l);
	discs_register();
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct tty_port *port = &l.port;
	struct disc_state *s = &disc_states[0];
	for (int i = 0; i < int(sizeof(burst)); i++)
		burst[i] = (unsigned char)(i * 7 + i / 251);

	KTEST_EXPECT_EQ(t, tty_buffer_set_limit(port, TTY_BUFFER_MIN_LIMIT - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, tty_buffer_set_limit(port, TTY_BUFFER_MIN_LIMIT), 0);
	KTEST_EXPECT_EQ(t, tty_buffer_set_limit(port, 4096), 0);
	s->accept = 1000;	/* a discipline that takes a little at a time */

	int copied = tty_insert_flip_string(port, burst, sizeof(burst));
	KTEST_EXPECT(t, copied >= 4096);
	KTEST_EXPECT(t, copied < int(sizeof(burst)));
	KTEST_EXPECT_EQ(t, tty_buffer_space_avail(port), 0);	/* over the limit reads as 0, not negative */
	/* further input is refused while the chain is full */
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, burst, 4000), 0);
	tty_flip_buffer_push(port);
	KTEST_ASSERT(t, delivered(s, copied));
	tty_buffer_flush_work(port);
	KTEST_EXPECT_EQ(t, s->n, copied);
	KTEST_EXPECT_EQ(t, memcmp(s->got, burst, copied), 0);

	/* once drained there is room again (the drained buffers are given back) */
	KTEST_EXPECT(t, tty_buffer_space_avail(port) > 0);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, burst, 100), 100);
	tty_flip_buffer_push(port);
	KTEST_EXPECT(t, delivered(s, copied + 100));
	KTEST_EXPECT_EQ(t, memcmp(s->got + copied, burst, 100), 0);
	line_done(&l);
	discs_unregister();
}

/* Over the limit a change of buffer kind is refused even with room left in the tail. */
void flip_limit_and_buffer_kinds(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_init(&l);
	struct tty_port *port = &l.port;
	static const unsigned char chars[600] = {};

	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 300), 300);	/* one 512 buffer */
	KTEST_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), 512);
	KTEST_EXPECT_EQ(t, tty_buffer_set_limit(port, 256), 0);
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(port, 'e', TTY_FRAME), 0);
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(port, 'n', TTY_NORMAL), 1);
	/* the partial room of the tail is all a large request gets */
	KTEST_EXPECT_EQ(t, __tty_buffer_request_room(port, 1000, TTYB_NORMAL), 1024 - 301);
	KTEST_EXPECT_EQ(t, tty_buffer_request_room(port, 1000), 0);
	line_done(&l);
}

/*
 * A discipline that takes nothing stalls the chain without loss; a flush
 * discards what was pushed, but not what was inserted after.
 */
void flip_stall_and_flush(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	line_init(&l);
	discs_register();
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct tty_port *port = &l.port;
	struct disc_state *s = &disc_states[0];

	s->accept = 0;
	tty_insert_flip_string(port, (const unsigned char *)"held", 4);
	tty_flip_buffer_push(port);
	tty_buffer_flush_work(port);
	KTEST_EXPECT(t, s->calls >= 1);
	KTEST_EXPECT_EQ(t, s->n, 0);
	s->accept = -1;
	tty_buffer_restart_work(port);
	KTEST_ASSERT(t, delivered(s, 4));
	KTEST_EXPECT_EQ(t, memcmp(s->got, "held", 4), 0);

	s->accept = 0;
	tty_insert_flip_string(port, (const unsigned char *)"old", 3);
	tty_flip_buffer_push(port);
	tty_buffer_flush_work(port);
	tty_insert_flip_string(port, (const unsigned char *)"new", 3);
	int flushes = s->flushes;
	struct tty_ldisc *ld = tty_ldisc_ref(&l.tty);
	tty_buffer_flush(&l.tty, ld);
	tty_ldisc_deref(ld);
	KTEST_EXPECT_EQ(t, s->flushes, flushes + 1);
	s->accept = -1;
	tty_flip_buffer_push(port);
	KTEST_ASSERT(t, delivered(s, 7));
	tty_buffer_flush_work(port);
	KTEST_EXPECT_EQ(t, s->n, 7);
	KTEST_EXPECT_EQ(t, memcmp(s->got + 4, "new", 3), 0);
	line_done(&l);
	discs_unregister();
}

/* ---- an exclusive user that makes the consumer stop between buffers ---- */

volatile bool gate_closed;
volatile bool in_gate;

int gated_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	WRITE_ONCE(in_gate, true);
	while (READ_ONCE(gate_closed))
		schedule_timeout_uninterruptible(1);
	return disc_receive_buf2(tty, cp, fp, count);
}

struct exclusive_user {
	struct tty_port *port;
	bool done;
};

int exclusive_fn(void *data)
{
	auto *x = static_cast<struct exclusive_user *>(data);
	tty_buffer_lock_exclusive(x->port);
	tty_buffer_unlock_exclusive(x->port);
	ktest_threads::set_done(x->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The consumer gives way to an exclusive user right after finishing a
 * buffer, with the next one still unread: releasing the exclusive hold
 * must get the rest delivered.
 */
void flip_exclusive_user_resumes_consumer(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static struct exclusive_user x;
	line_init(&l);
	discs_register();
	struct tty_ldisc_ops saved = disc_ops_a;
	disc_ops_a.receive_buf2 = gated_receive_buf2;
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct tty_port *port = &l.port;
	struct disc_state *s = &disc_states[0];

	WRITE_ONCE(gate_closed, true);
	WRITE_ONCE(in_gate, false);
	tty_insert_flip_string(port, (const unsigned char *)"first", 5);
	tty_insert_flip_char(port, '!', TTY_FRAME);	/* a second buffer */
	tty_flip_buffer_push(port);
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(in_gate); }));

	x = {port, false};
	struct task_struct *task = kthread_run(exclusive_fn, &x, "ktest-flipx");
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&port->buf.priority) == 1; }));
	WRITE_ONCE(gate_closed, false);
	KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(x.done); }));
	KTEST_EXPECT(t, delivered(s, 6));
	KTEST_EXPECT_EQ(t, memcmp(s->got, "first!", 6), 0);
	KTEST_EXPECT_EQ(t, s->flags[5], TTY_FRAME);
	kthread_stop(task);
	line_done(&l);
	disc_ops_a = saved;
	discs_unregister();
}

/*
 * A pseudo terminal side writing into its partner's flip buffer from two
 * contexts at once (an echo under the discipline's output lock, a flow
 * character under the write lock alone): every byte either accepted
 * arrives, none twice.
 */
struct pty_writer {
	struct tty_struct *tty;
	unsigned char c;
	int rounds, accepted;
	bool done;
};

int pty_writer_fn(void *data)
{
	auto *w = static_cast<struct pty_writer *>(data);
	for (int i = 0; i < w->rounds; i++)
		w->accepted += pty_write(w->tty, &w->c, 1);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

void flip_pty_writers_from_two_contexts(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line side, partner;
	static struct pty_writer w[2];
	line_init(&side);
	line_init(&partner);
	discs_register();
	KTEST_ASSERT(t, attach(&partner, DISC_A) == 0);
	side.tty.link = &partner.tty;
	struct disc_state *s = &disc_states[0];

	struct task_struct *task[2];
	for (int i = 0; i < 2; i++) {
		w[i] = {&side.tty, (unsigned char)('a' + i), MAX_GOT / 2 - 100, 0, false};
		task[i] = kthread_run(pty_writer_fn, &w[i], "ktest-ptyw%d", i);
	}
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(w[i].done); }, 20000000000ULL));
	int total = w[0].accepted + w[1].accepted;
	KTEST_EXPECT(t, total > 0);
	KTEST_EXPECT(t, delivered(s, total));
	tty_buffer_flush_work(&partner.port);
	KTEST_EXPECT_EQ(t, s->n, total);
	int seen[2] = {};
	for (int i = 0; i < s->n; i++)
		if (s->got[i] == 'a' || s->got[i] == 'b')
			seen[s->got[i] - 'a']++;
	KTEST_EXPECT_EQ(t, seen[0], w[0].accepted);
	KTEST_EXPECT_EQ(t, seen[1], w[1].accepted);
	for (int i = 0; i < 2; i++)
		kthread_stop(task[i]);
	line_done(&partner);
	line_done(&side);
	discs_unregister();
}

/*
 * The default discipline with a reader draining its ring while a driver
 * keeps the flip buffer full: each time the ring fills the receive path
 * stops, and the reader must get it going again. A stop the reader missed
 * shows as a timed read coming back empty while input still waits in the
 * chain.
 */
struct flip_feeder {
	struct tty_port *port;
	int total, sent;
	bool done;
};

int flip_feeder_fn(void *data)
{
	auto *f = static_cast<struct flip_feeder *>(data);
	static const unsigned char chunk[1024] = {};
	while (f->sent < f->total && !kthread_should_stop()) {
		int room = min(tty_buffer_space_avail(f->port), f->total - f->sent);
		room = min(room, int(sizeof(chunk)));
		int n = room ? tty_insert_flip_string(f->port, chunk, room) : 0;
		if (n)
			tty_flip_buffer_push(f->port);
		WRITE_ONCE(f->sent, f->sent + n);
		if (!n)
			schedule();
	}
	ktest_threads::set_done(f->done);
	return ktest_threads::park_until_stopped();
}

void flip_reader_restarts_stopped_receiver(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static struct flip_feeder feeder;
	static struct file file;
	static struct file_operations fops;
	static char buf[700];
	line_init(&l);
	l.tty.termios.c_iflag = 0;
	l.tty.termios.c_oflag = 0;
	l.tty.termios.c_lflag = 0;
	l.tty.termios.c_cc[VMIN] = 0;
	l.tty.termios.c_cc[VTIME] = 10;	/* an empty read waits a second */
	KTEST_ASSERT(t, attach(&l, N_TTY) == 0);
	tty_buffer_set_limit(&l.port, 8192);
	file.f_op = &fops;

	feeder = {&l.port, 1 << 20, 0, false};
	struct task_struct *task = kthread_run(flip_feeder_fn, &feeder, "ktest-flipfeed");
	int got = 0;
	while (got < feeder.total) {
		ssize_t n;
		{
			KernelDs kds;
			n = n_tty_read(&l.tty, &file, reinterpret_cast<unsigned char __user *>(buf), sizeof(buf));
		}
		if (n <= 0)
			break;
		got += int(n);
	}
	KTEST_EXPECT_EQ(t, got, feeder.total);
	kthread_stop(task);
	line_done(&l);
}

KTEST_SUITE(tty_flip,
	    KTEST_CASE(flip_flags_travel_with_characters),
	    KTEST_CASE(flip_burst_beyond_limit),
	    KTEST_CASE(flip_limit_and_buffer_kinds),
	    KTEST_CASE(flip_stall_and_flush),
	    KTEST_CASE(flip_exclusive_user_resumes_consumer),
	    KTEST_CASE(flip_pty_writers_from_two_contexts),
	    KTEST_CASE(flip_reader_restarts_stopped_receiver));

/* ---- ports ---- */

struct port_log {
	int carrier;		/* what carrier_raised answers */
	int carrier_asked;
	int dtr_calls, dtr_on;
	int activates, shutdowns, destructs;
};
struct port_log plog;

int p_carrier_raised(struct tty_port *) { plog.carrier_asked++; return READ_ONCE(plog.carrier); }
void p_dtr_rts(struct tty_port *, int on) { plog.dtr_calls++; plog.dtr_on = on; }
int p_activate(struct tty_port *, struct tty_struct *) { plog.activates++; return 0; }
void p_shutdown(struct tty_port *) { plog.shutdowns++; }
void p_destruct(struct tty_port *port) { plog.destructs++; kfree(port); }

constexpr struct tty_port_operations port_ops = {
	.carrier_raised = p_carrier_raised,
	.dtr_rts = p_dtr_rts,
	.shutdown = p_shutdown,
	.activate = p_activate,
	.destruct = p_destruct,
};

void line_with_port(struct line *l)
{
	line_init(l);
	plog = {};
	l->port.ops = &port_ops;
	l->port.closing_wait = TTY_PORT_CLOSING_WAIT_NONE;
}

struct opener {
	struct line *l;
	struct file *filp;
	int result;	/* 1 while waiting */
};

int opener_fn(void *data)
{
	auto *o = static_cast<struct opener *>(data);
	tty_lock(&o->l->tty);
	int r = tty_port_open(&o->l->port, &o->l->tty, o->filp);
	tty_unlock(&o->l->tty);
	WRITE_ONCE(o->result, r);
	return ktest_threads::park_until_stopped();
}

void port_blocking_open_waits_for_carrier(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static struct file filp;
	static struct opener o;
	line_with_port(&l);
	memset(static_cast<void *>(&filp), 0, sizeof(filp));
	l.tty.termios.c_cflag &= ~CLOCAL;

	o = {&l, &filp, 1};
	struct task_struct *task = kthread_run(opener_fn, &o, "ktest-open");
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(l.port.blocked_open) == 1; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(o.result), 1);
	KTEST_EXPECT_EQ(t, l.port.count, 0);	/* a waiting open does not count */
	KTEST_EXPECT(t, tty_port_initialized(&l.port));
	KTEST_EXPECT(t, !tty_port_active(&l.port));

	WRITE_ONCE(plog.carrier, 1);
	wake_up_interruptible(&l.port.open_wait);
	KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(o.result) != 1; }));
	KTEST_EXPECT_EQ(t, o.result, 0);
	KTEST_EXPECT_EQ(t, l.port.count, 1);
	KTEST_EXPECT_EQ(t, l.port.blocked_open, 0);
	KTEST_EXPECT(t, tty_port_active(&l.port));
	KTEST_EXPECT_EQ(t, plog.activates, 1);
	KTEST_EXPECT_EQ(t, plog.dtr_on, 1);
	kthread_stop(task);

	/* hangup while an opener waits: it fails and is not counted again */
	static struct file filp2;
	memset(static_cast<void *>(&filp2), 0, sizeof(filp2));
	const struct {
		unsigned long port_flags;
		int want;
	} hups[] = {{0, -ERESTARTSYS}, {1UL << ASYNCB_HUP_NOTIFY, -EAGAIN}};
	for (auto &h : hups) {
		WRITE_ONCE(plog.carrier, 0);
		l.port.flags = h.port_flags;
		filp2.f_op = nullptr;
		o = {&l, &filp2, 1};
		task = kthread_run(opener_fn, &o, "ktest-open");
		KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(l.port.blocked_open) == 1; }));
		filp2.f_op = &hung_up_tty_fops;	/* as the tty hangup marks its files */
		tty_port_hangup(&l.port);
		KTEST_ASSERT(t, yield_until([&] { return READ_ONCE(o.result) != 1; }));
		KTEST_EXPECT_EQ(t, o.result, h.want);
		KTEST_EXPECT_EQ(t, l.port.count, 0);
		KTEST_EXPECT_EQ(t, l.port.blocked_open, 0);
		KTEST_EXPECT(t, !tty_port_initialized(&l.port));
		kthread_stop(task);
	}
	line_done(&l);
}

void port_open_without_waiting(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static struct file filp;
	memset(static_cast<void *>(&filp), 0, sizeof(filp));

	/* CLOCAL: the carrier is never asked */
	line_with_port(&l);
	l.tty.termios.c_cflag |= CLOCAL;
	tty_lock(&l.tty);
	KTEST_EXPECT_EQ(t, tty_port_open(&l.port, &l.tty, &filp), 0);
	tty_unlock(&l.tty);
	KTEST_EXPECT_EQ(t, plog.carrier_asked, 0);
	KTEST_EXPECT(t, tty_port_active(&l.port));
	tty_port_hangup(&l.port);
	line_done(&l);

	/* non-blocking at speed 0: completes without raising DTR/RTS */
	line_with_port(&l);
	l.tty.termios.c_cflag &= ~(CBAUD | CLOCAL);
	filp.f_flags = O_NONBLOCK;
	tty_lock(&l.tty);
	KTEST_EXPECT_EQ(t, tty_port_open(&l.port, &l.tty, &filp), 0);
	tty_unlock(&l.tty);
	KTEST_EXPECT_EQ(t, plog.dtr_calls, 0);
	KTEST_EXPECT(t, tty_port_active(&l.port));
	tty_port_hangup(&l.port);
	line_done(&l);
}

/* Only the last close shuts down; a console port never does. */
void port_close_and_console(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	static struct file filp;
	memset(static_cast<void *>(&filp), 0, sizeof(filp));
	filp.f_flags = O_NONBLOCK;

	for (int pass = 0; pass < 2; pass++) {
		bool console = pass == 1;
		line_with_port(&l);
		l.port.console = console;
		tty_lock(&l.tty);
		KTEST_EXPECT_EQ(t, tty_port_open(&l.port, &l.tty, &filp), 0);
		KTEST_EXPECT_EQ(t, tty_port_open(&l.port, &l.tty, &filp), 0);
		l.tty.count = 2;
		KTEST_EXPECT_EQ(t, l.port.count, 2);
		KTEST_EXPECT_EQ(t, plog.activates, 1);

		tty_port_close(&l.port, &l.tty, &filp);
		KTEST_EXPECT_EQ(t, l.port.count, 1);
		KTEST_EXPECT_EQ(t, plog.shutdowns, 0);
		l.tty.count = 1;
		tty_port_close(&l.port, &l.tty, &filp);
		tty_unlock(&l.tty);
		KTEST_EXPECT_EQ(t, l.port.count, 0);
		KTEST_EXPECT_EQ(t, plog.shutdowns, console ? 0 : 1);
		KTEST_EXPECT_EQ(t, tty_port_initialized(&l.port), console);
		KTEST_EXPECT(t, !tty_port_active(&l.port));
		KTEST_EXPECT(t, test_bit(TTY_IO_ERROR, &l.tty.flags));
		KTEST_EXPECT(t, l.port.tty == nullptr);
		if (!console)
			KTEST_EXPECT_EQ(t, plog.dtr_on, 0);	/* HUPCL lowers DTR/RTS */
		line_done(&l);
	}
}

void port_reference_and_xmit_buf(struct ktest *t)
{
	auto *port = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));
	KTEST_ASSERT(t, port != nullptr);
	plog = {};
	tty_port_init(port);
	port->ops = &port_ops;
	KTEST_EXPECT_EQ(t, port->close_delay, 125u);
	KTEST_EXPECT_EQ(t, port->closing_wait, 7500u);
	KTEST_EXPECT_EQ(t, tty_port_alloc_xmit_buf(port), 0);
	unsigned char *buf = port->xmit_buf;
	KTEST_EXPECT_EQ(t, tty_port_alloc_xmit_buf(port), 0);
	KTEST_EXPECT(t, port->xmit_buf == buf);
	KTEST_EXPECT_EQ(t, buf[0] | buf[4095], 0);

	tty_port_get(port);
	tty_port_put(port);
	KTEST_EXPECT_EQ(t, plog.destructs, 0);
	tty_port_put(port);
	KTEST_EXPECT_EQ(t, plog.destructs, 1);
	tty_port_put(nullptr);
}

KTEST_SUITE(tty_port,
	    KTEST_CASE(port_blocking_open_waits_for_carrier),
	    KTEST_CASE(port_open_without_waiting),
	    KTEST_CASE(port_close_and_console),
	    KTEST_CASE(port_reference_and_xmit_buf));

} // namespace
