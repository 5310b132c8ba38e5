/*
 * The default line discipline driven through a fake terminal: a tty whose
 * driver records every byte written to it (with a settable write room),
 * its flushes and throttle calls. Input goes in through receive_buf2 as a
 * flip buffer would deliver it; reads, writes, poll and ioctls go through
 * the discipline's entries with kernel buffers.
 */
#include <varno/n_tty.h>
#include <varno/kdev_t.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/tty_audit.h>
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/poll.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/ioctls.h>

namespace {

constexpr int ROOM_UNLIMITED = -1;

struct FakeTty {
	struct tty_struct tty;
	struct tty_driver driver;
	struct tty_operations ops;
	struct tty_port port;
	struct file file;
	struct file_operations fops;
	char out[16384];
	size_t out_len;
	int room;		/* driver write room; ROOM_UNLIMITED: 4096 */
	int queued;		/* what chars_in_buffer reports */
	int flushes, throttles, unthrottles, stops, starts;
};

FakeTty *fake_of(struct tty_struct *tty)
{
	return container_of(tty, FakeTty, tty);
}

int fake_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	FakeTty *f = fake_of(tty);

	if (f->room != ROOM_UNLIMITED) {
		count = min(count, f->room);
		f->room -= count;
	}
	count = min(count, (int)(sizeof(f->out) - f->out_len));
	memcpy(f->out + f->out_len, buf, count);
	f->out_len += count;
	return count;
}

int fake_write_room(struct tty_struct *tty)
{
	FakeTty *f = fake_of(tty);
	return f->room == ROOM_UNLIMITED ? 4096 : f->room;
}

int fake_chars_in_buffer(struct tty_struct *tty) { return fake_of(tty)->queued; }
void fake_flush_buffer(struct tty_struct *tty) { fake_of(tty)->flushes++; }
void fake_throttle(struct tty_struct *tty) { fake_of(tty)->throttles++; }
void fake_unthrottle(struct tty_struct *tty) { fake_of(tty)->unthrottles++; }
void fake_stop(struct tty_struct *tty) { fake_of(tty)->stops++; }
void fake_start(struct tty_struct *tty) { fake_of(tty)->starts++; }

/* The usual interactive settings: canonical, echo with ^X, erase/kill feedback. */
void std_termios(struct ktermios *t)
{
	memset(t, 0, sizeof(*t));
	t->c_iflag = ICRNL | IXON;
	t->c_oflag = OPOST | ONLCR;
	t->c_cflag = B38400 | CS8 | CREAD | HUPCL;
	t->c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	const unsigned char ccs[] = { 3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0 };
	memcpy(t->c_cc, ccs, sizeof(ccs));
}

FakeTty *fake_new(struct ktest *t)
{
	auto *f = static_cast<FakeTty *>(kzalloc(sizeof(FakeTty), GFP_KERNEL));
	KTEST_EXPECT(t, f);
	if (!f)
		return nullptr;
	f->room = ROOM_UNLIMITED;
	f->ops.write = fake_write;
	f->ops.write_room = fake_write_room;
	f->ops.chars_in_buffer = fake_chars_in_buffer;
	f->ops.flush_buffer = fake_flush_buffer;
	f->ops.throttle = fake_throttle;
	f->ops.unthrottle = fake_unthrottle;
	f->ops.stop = fake_stop;
	f->ops.start = fake_start;

	f->driver.magic = TTY_DRIVER_MAGIC;
	f->driver.name = "ttyFAKE";
	f->driver.driver_name = "fake";
	f->driver.major = 250;
	f->driver.minor_start = 16;
	f->driver.type = TTY_DRIVER_TYPE_SERIAL;
	f->driver.subtype = SERIAL_TYPE_NORMAL;
	f->driver.ops = &f->ops;

	struct tty_struct *tty = &f->tty;
	tty->magic = TTY_MAGIC;
	kref_init(&tty->kref);
	tty->driver = &f->driver;
	tty->ops = &f->ops;
	tty->index = 3;
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	mutex_init(&tty->winsize_mutex);
	init_rwsem(&tty->termios_rwsem);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	init_waitqueue_head(&tty->read_wait);
	init_waitqueue_head(&tty->write_wait);
	INIT_LIST_HEAD(&tty->tty_files);
	strcpy(tty->name, "ttyFAKE3");
	std_termios(&tty->termios);
	tty_port_init(&f->port);
	f->port.itty = tty;
	tty->port = &f->port;
	tty->count = 1;

	f->file.f_op = &f->fops;
	if (n_tty_open(tty) != 0) {
		ktest_fail(t, __FILE__, __LINE__, "n_tty_open failed");
		kfree(f);
		return nullptr;
	}
	return f;
}

void fake_free(FakeTty *f)
{
	if (!f)
		return;
	n_tty_close(&f->tty);
	tty_port_destroy(&f->port);
	kfree(f);
}

/* Applies a settings change the way the core does: new termios, then the discipline. */
void set_termios(FakeTty *f, void (*change)(struct ktermios *))
{
	struct ktermios old = f->tty.termios;
	down_write(&f->tty.termios_rwsem);
	change(&f->tty.termios);
	up_write(&f->tty.termios_rwsem);
	n_tty_set_termios(&f->tty, &old);
}

int feed(FakeTty *f, const char *s, size_t n, const char *flags = nullptr)
{
	return n_tty_receive_buf2(&f->tty, reinterpret_cast<const unsigned char *>(s), flags, (int)n);
}

int feed(FakeTty *f, const char *s) { return feed(f, s, strlen(s)); }

ssize_t rd(FakeTty *f, char *buf, size_t n, bool nonblock = true)
{
	f->file.f_flags = nonblock ? O_NONBLOCK : 0;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	ssize_t r = n_tty_read(&f->tty, &f->file, reinterpret_cast<unsigned char __user *>(buf), n);
	set_fs(old);
	return r;
}

ssize_t wr(FakeTty *f, const char *s, size_t n, bool nonblock = true)
{
	f->file.f_flags = nonblock ? O_NONBLOCK : 0;
	return n_tty_write(&f->tty, &f->file, reinterpret_cast<const unsigned char *>(s), n);
}

int ioctl_int(FakeTty *f, unsigned int cmd, int *val)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = n_tty_ioctl(&f->tty, &f->file, cmd, (unsigned long)val);
	set_fs(old);
	return r;
}

bool out_is(FakeTty *f, const char *want, size_t n)
{
	return f->out_len == n && memcmp(f->out, want, n) == 0;
}

void clear_out(FakeTty *f) { f->out_len = 0; }

/* ------------------------------------------------------- canonical edit -- */

struct CanonCase {
	const char *what;
	tcflag_t lset, lclear, iset;
	unsigned char eol;
	const char *input;
	const char *line;	/* first read */
	const char *echo;	/* bytes the driver saw */
};

const CanonCase canon_cases[] = {
	{ "erase with ECHOE", 0, 0, 0, 0, "abc\x7f\x7f" "d\n", "ad\n", "abc\b \b\b \bd\r\n" },
	{ "erase without ECHOE", 0, ECHOE, 0, 0, "ab\x7f\n", "a\n", "ab^?\r\n" },
	{ "kill with ECHOKE", 0, 0, 0, 0, "abc\x15xy\n", "xy\n", "abc\b \b\b \b\b \bxy\r\n" },
	{ "kill, ECHOK without ECHOKE", 0, ECHOKE, 0, 0, "ab\x15\n", "\n", "ab^U\r\n\r\n" },
	{ "kill without ECHOK", 0, ECHOK | ECHOKE, 0, 0, "ab\x15z\n", "z\n", "ab^Uz\r\n" },
	{ "word erase", 0, 0, 0, 0, "foo bar  \x17\n", "foo \n", "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n" },
	{ "reprint", 0, 0, 0, 0, "ab\x12" "c\n", "abc\n", "ab^R\r\nabc\r\n" },
	{ "literal next", 0, 0, 0, 0, "a\x16\x03" "b\n", "a\x03" "b\n", "a^\b^Cb\r\n" },
	{ "erase of a control character", 0, 0, 0, 0, "\x01\x7f\n", "\n", "^A\b \b\b \b\r\n" },
	{ "erase with ECHOPRT", ECHOPRT, 0, 0, 0, "ab\x7f\x7f" "c\n", "c\n", "ab\\ba/c\r\n" },
	{ "EOL ends a line", 0, 0, 0, ';', "ab;cd\n", "ab;", "ab;cd\r\n" },
	{ "erase of a tab after two characters", 0, 0, 0, 0, "ab\t\x7f\n", "ab\n", "ab\t\b\b\b\b\b\b\r\n" },
	{ "UTF-8 erase of a whole character", 0, 0, IUTF8, 0, "a\xc3\xa9\x7f\n", "a\n", "a\xc3\xa9\b \b\r\n" },
	{ "ECHOPRT erase of a UTF-8 character", ECHOPRT, 0, IUTF8, 0, "\xc3\xa9\x7f\n", "\n",
	  "\xc3\xa9\\\xc3\xa9/\r\n" },
	{ "ECHONL without ECHO", ECHONL, ECHO, 0, 0, "ab\n", "ab\n", "\r\n" },
	{ "no echo", 0, ECHO, 0, 0, "ab\x7f\n", "a\n", "" },
};

const CanonCase *cur_case;

void apply_case(struct ktermios *t)
{
	t->c_lflag = (t->c_lflag | cur_case->lset) & ~cur_case->lclear;
	t->c_iflag |= cur_case->iset;
	t->c_cc[VEOL] = cur_case->eol;
}

void canonical_editing(struct ktest *t)
{
	for (const CanonCase &c : canon_cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			return;
		cur_case = &c;
		set_termios(f, apply_case);
		KTEST_EXPECT_EQ(t, feed(f, c.input), (int)strlen(c.input));
		char buf[64] = {};
		ssize_t n = rd(f, buf, sizeof(buf));
		if (n != (ssize_t)strlen(c.line) || memcmp(buf, c.line, n) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: read %zd bytes", c.what, n);
		if (!out_is(f, c.echo, strlen(c.echo)))
			ktest_fail(t, __FILE__, __LINE__, "%s: echo of %zu bytes", c.what, f->out_len);
		fake_free(f);
	}
}

/* The tab-erase count starts from the column where the line began. */
void erase_tab_from_column(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	KTEST_EXPECT_EQ(t, wr(f, "abc", 3), 3);	/* prompt: the line begins in column 3 */
	clear_out(f);
	feed(f, "xy\t\x7f");
	/* 8 - ((2 + 3) & 7) = 3 backspaces */
	KTEST_EXPECT(t, out_is(f, "xy\t\b\b\b", 6));
	fake_free(f);
}

void canonical_reads(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];
	int inq = -1;

	/* A line longer than the read comes in parts; the newline is delivered. */
	feed(f, "0123456789\n");
	KTEST_EXPECT_EQ(t, rd(f, buf, 4), 4);
	KTEST_EXPECT_EQ(t, rd(f, buf, 4), 4);
	KTEST_EXPECT_EQ(t, rd(f, buf, 4), 3);
	KTEST_EXPECT(t, memcmp(buf, "89\n", 3) == 0);

	/* A line end just past the read stays for the next one, which ends there. */
	feed(f, "abc\nde\n");
	KTEST_EXPECT_EQ(t, rd(f, buf, 3), 3);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 1);
	KTEST_EXPECT_EQ(t, buf[0], '\n');
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 3);
	KTEST_EXPECT(t, memcmp(buf, "de\n", 3) == 0);

	/* EOF ends a line without being delivered; alone it reads as 0. */
	feed(f, "abc\x04");
	feed(f, "\x04");
	KTEST_EXPECT_EQ(t, ioctl_int(f, TIOCINQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 3);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 0);

	/* An incomplete line is not readable and not counted. */
	feed(f, "pending");
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, ioctl_int(f, TIOCINQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 0);
	f->queued = 17;
	KTEST_EXPECT_EQ(t, ioctl_int(f, TIOCOUTQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 17);
	fake_free(f);
}

void clear_icanon(struct ktermios *t) { t->c_lflag &= ~ICANON; }
void set_icanon(struct ktermios *t) { t->c_lflag |= ICANON; }

/* Switching modes: raw input pending at the switch becomes one line. */
void mode_switch_pushes_line(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];
	set_termios(f, clear_icanon);
	feed(f, "abc");
	set_termios(f, set_icanon);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), -EAGAIN);
	fake_free(f);
}

/* A full ring without a line end still takes the newline that ends it. */
void canonical_overflow(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	static char big[5000];
	memset(big, 'a', sizeof(big));
	f->tty.termios.c_lflag &= ~ECHO;
	KTEST_EXPECT_EQ(t, feed(f, big, sizeof(big)), (int)sizeof(big));
	KTEST_EXPECT_EQ(t, f->throttles, 0);
	KTEST_EXPECT_EQ(t, feed(f, "\n"), 1);
	static char got[8192];
	ssize_t n = rd(f, got, sizeof(got));
	KTEST_EXPECT_EQ(t, n, 4096);
	KTEST_EXPECT(t, n == 4096 && got[4094] == 'a' && got[4095] == '\n');
	fake_free(f);
}

/*
 * An EOF let in over a full ring ends a line of 4,095 bytes that fills all
 * 4,096: the input-queue length leaves its marker out, as the read does.
 */
void canonical_overflow_eof(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	static char big[5000];
	memset(big, 'a', sizeof(big));
	f->tty.termios.c_lflag &= ~ECHO;
	KTEST_EXPECT_EQ(t, feed(f, big, sizeof(big)), (int)sizeof(big));
	KTEST_EXPECT_EQ(t, feed(f, "\x04"), 1);
	int inq = -1;
	KTEST_EXPECT_EQ(t, ioctl_int(f, TIOCINQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 4095);
	static char got[8192];
	KTEST_EXPECT_EQ(t, rd(f, got, sizeof(got)), 4095);
	KTEST_EXPECT_EQ(t, rd(f, got, sizeof(got)), -EAGAIN);
	fake_free(f);
}

void parmrk_canon(struct ktermios *t)
{
	t->c_iflag |= PARMRK;
	t->c_lflag &= ~ECHO;
}

/*
 * With PARMRK an overlong line's 0xFF bytes are stored doubled; letting one
 * more in must not run the ring over what is unread: the line still reads
 * as at most a ring's worth, ending in its newline.
 */
void canonical_overflow_parmrk(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	set_termios(f, parmrk_canon);
	static char big[5000];
	memset(big, '\xff', sizeof(big));
	KTEST_EXPECT_EQ(t, feed(f, big, sizeof(big)), (int)sizeof(big));
	KTEST_EXPECT_EQ(t, feed(f, "\n"), 1);
	int inq = -1;
	KTEST_EXPECT_EQ(t, ioctl_int(f, TIOCINQ, &inq), 0);
	KTEST_EXPECT(t, inq > 4000 && inq <= 4096);
	static char got[8192];
	ssize_t n = rd(f, got, sizeof(got));
	KTEST_EXPECT(t, n > 4000 && n <= 4096);
	KTEST_EXPECT(t, n > 0 && n <= 4096 && got[n - 1] == '\n');
	KTEST_EXPECT_EQ(t, rd(f, got, sizeof(got)), -EAGAIN);
	fake_free(f);
}

/* ------------------------------------------------------------ signals -- */

struct SigTarget {
	struct completion ready;
};

int sig_target_fn(void *data)
{
	auto *s = static_cast<SigTarget *>(data);
	sys_setsid();
	allow_signal(SIGINT);
	allow_signal(SIGQUIT);
	allow_signal(SIGTSTP);
	complete(&s->ready);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule_timeout(HZ / 50);
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

struct SigCase {
	unsigned char ch;
	int sig;
	bool noflsh;
	const char *echo;
};

const SigCase sig_cases[] = {
	{ 3, SIGINT, false, "abc^C" },
	{ 28, SIGQUIT, false, "abc^\\" },
	{ 26, SIGTSTP, false, "abc^Z" },
	{ 3, SIGINT, true, "abc^C" },
};

void signal_characters(struct ktest *t)
{
	SigTarget st;
	init_completion(&st.ready);
	struct task_struct *k = kthread_run(sig_target_fn, &st, "ktest-ntty-sig");
	KTEST_ASSERT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	get_task_struct(k);
	wait_for_completion(&st.ready);

	for (const SigCase &c : sig_cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			break;
		if (c.noflsh)
			f->tty.termios.c_lflag |= NOFLSH;
		f->tty.pgrp = get_pid(task_pgrp(k));
		sigdelset(&k->signal->shared_pending.signal, c.sig);

		char ch = (char)c.ch;
		feed(f, "abc");
		feed(f, &ch, 1);
		KTEST_EXPECT(t, sigismember(&k->signal->shared_pending.signal, c.sig));
		KTEST_EXPECT(t, out_is(f, c.echo, strlen(c.echo)));
		/* Flushing discards the partial line and the driver's output; NOFLSH keeps both. */
		KTEST_EXPECT_EQ(t, f->flushes, c.noflsh ? 0 : 1);
		feed(f, "\n");
		char buf[16];
		KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), c.noflsh ? 4 : 1);

		put_pid(f->tty.pgrp);
		f->tty.pgrp = nullptr;
		fake_free(f);
	}
	kthread_stop(k);
	put_task_struct(k);
}

/* -------------------------------------------------------- flow control -- */

void flow_control(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];

	feed(f, "\x13");
	KTEST_EXPECT(t, f->tty.stopped);
	KTEST_EXPECT_EQ(t, f->stops, 1);
	feed(f, "a");	/* without IXANY only START restarts */
	KTEST_EXPECT(t, f->tty.stopped);
	feed(f, "\x11");
	KTEST_EXPECT(t, !f->tty.stopped);
	KTEST_EXPECT_EQ(t, f->starts, 1);

	f->tty.termios.c_iflag |= IXANY;
	feed(f, "\x13");
	feed(f, "b");
	KTEST_EXPECT(t, !f->tty.stopped);
	feed(f, "\n");
	/* START and STOP are not input. */
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 3);
	KTEST_EXPECT(t, memcmp(buf, "ab\n", 3) == 0);
	fake_free(f);
}

/*
 * While the port drains output at close only flow control counts; a
 * flagged character is dropped without shifting the flags of the rest.
 */
void closing_honours_flow_control_only(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	f->tty.closing = 1;
	const char flags[] = { TTY_PARITY, TTY_NORMAL };
	KTEST_EXPECT_EQ(t, feed(f, "a\x13", 2, flags), 2);
	KTEST_EXPECT_EQ(t, f->stops, 1);
	f->tty.closing = 0;
	feed(f, "\n");
	char buf[8];
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), 1);
	fake_free(f);
}

/* A flushing signal character tells a packet-mode partner that input was discarded. */
void signal_flush_notifies_packet_partner(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	FakeTty *m = fake_new(t);
	if (!f || !m) {
		fake_free(f);
		fake_free(m);
		return;
	}
	f->tty.link = &m->tty;
	m->tty.link = &f->tty;
	m->tty.packet = 1;
	feed(f, "ab\x03");
	KTEST_EXPECT_EQ(t, f->tty.ctrl_status & 1u, 1u);
	f->tty.link = m->tty.link = nullptr;
	fake_free(m);
	fake_free(f);
}

/* ------------------------------------------------------- input mapping -- */

struct MapCase {
	const char *what;
	tcflag_t iset, iclear, lset;
	const char *input;
	const char *want;
};

const MapCase map_cases[] = {
	{ "ICRNL", ICRNL, 0, 0, "a\rb", "a\nb" },
	{ "INLCR", INLCR, ICRNL, 0, "a\nb", "a\rb" },
	{ "IGNCR", IGNCR, 0, 0, "a\rb", "ab" },
	{ "no mapping", 0, ICRNL, 0, "a\r\nb", "a\r\nb" },
	{ "IUCLC with IEXTEN", IUCLC, 0, IEXTEN, "AbC", "abc" },
	{ "IUCLC without IEXTEN", IUCLC, 0, 0, "AbC", "AbC" },
	{ "ISTRIP", ISTRIP, 0, 0, "\xc1\xe2", "Ab" },
};

const MapCase *cur_map;

void apply_map(struct ktermios *t)
{
	t->c_lflag = cur_map->lset;	/* raw: no ICANON, ECHO, ISIG */
	t->c_iflag = (t->c_iflag | cur_map->iset) & ~cur_map->iclear;
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
}

void input_mapping(struct ktest *t)
{
	for (const MapCase &c : map_cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			return;
		cur_map = &c;
		set_termios(f, apply_map);
		feed(f, c.input);
		char buf[16] = {};
		ssize_t n = rd(f, buf, sizeof(buf));
		if (n != (ssize_t)strlen(c.want) || memcmp(buf, c.want, n) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: read %zd bytes", c.what, n);
		fake_free(f);
	}
}

/* -------------------------------------------------------- flagged input -- */

struct FlagCase {
	const char *what;
	tcflag_t iflag;
	char flag;
	unsigned char ch;
	const char *want;
	size_t want_len;
};

const FlagCase flag_cases[] = {
	{ "break, PARMRK", PARMRK, TTY_BREAK, 'x', "\xff\0\0", 3 },
	{ "break", 0, TTY_BREAK, 'x', "\0", 1 },
	{ "break, IGNBRK", IGNBRK | PARMRK, TTY_BREAK, 'x', "", 0 },
	{ "parity, INPCK PARMRK", INPCK | PARMRK, TTY_PARITY, 'x', "\xff\0x", 3 },
	{ "framing, INPCK", INPCK, TTY_FRAME, 'x', "\0", 1 },
	{ "parity, INPCK IGNPAR", INPCK | IGNPAR, TTY_PARITY, 'x', "", 0 },
	{ "parity without INPCK", PARMRK, TTY_PARITY, 'x', "x", 1 },
	{ "0xFF doubled with PARMRK", PARMRK, TTY_NORMAL, 0xff, "\xff\xff", 2 },
	{ "0xFF alone without PARMRK", 0, TTY_NORMAL, 0xff, "\xff", 1 },
};

const FlagCase *cur_flag;

void apply_flag(struct ktermios *t)
{
	t->c_lflag = 0;
	t->c_iflag = cur_flag->iflag;
	t->c_cc[VMIN] = 1;
}

void flagged_input(struct ktest *t)
{
	for (const FlagCase &c : flag_cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			return;
		cur_flag = &c;
		set_termios(f, apply_flag);
		char ch = (char)c.ch;
		char fl = c.flag;
		KTEST_EXPECT_EQ(t, feed(f, &ch, 1, &fl), 1);
		char buf[8] = {};
		ssize_t n = rd(f, buf, sizeof(buf));
		ssize_t want = c.want_len ? (ssize_t)c.want_len : -EAGAIN;
		if (n != want || (n > 0 && memcmp(buf, c.want, n) != 0))
			ktest_fail(t, __FILE__, __LINE__, "%s: read %zd bytes", c.what, n);
		fake_free(f);
	}
}

void parmrk_room(struct ktermios *t) { t->c_iflag |= PARMRK | INPCK; }
void raw_mode(struct ktermios *t)
{
	t->c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	t->c_iflag &= ~(ICRNL | IXON);
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
}

/*
 * With PARMRK a character may take three bytes: 300 free bytes take 99
 * parity errors (297 bytes) and nothing more, and what was unread stays.
 */
void parmrk_limits_room(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	set_termios(f, raw_mode);
	static char fill[4096 - 300];
	memset(fill, 'z', sizeof(fill));
	KTEST_EXPECT_EQ(t, feed(f, fill, sizeof(fill)), (int)sizeof(fill));
	set_termios(f, parmrk_room);
	static char more[200], flags[200];
	memset(more, 'y', sizeof(more));
	memset(flags, TTY_PARITY, sizeof(flags));
	KTEST_EXPECT_EQ(t, feed(f, more, sizeof(more), flags), 99);

	static char got[4096];
	ssize_t n = rd(f, got, sizeof(got));
	KTEST_EXPECT_EQ(t, n, (ssize_t)(sizeof(fill) + 3 * 99));
	bool intact = n == (ssize_t)(sizeof(fill) + 3 * 99);
	for (size_t i = 0; intact && i < sizeof(fill); i++)
		intact = got[i] == 'z';
	for (size_t i = sizeof(fill); intact && i < (size_t)n; i += 3)
		intact = got[i] == '\xff' && got[i + 1] == 0 && got[i + 2] == 'y';
	KTEST_EXPECT(t, intact);
	fake_free(f);
}

/* ----------------------------------------------------- MIN and TIME -- */

void set_min_time(FakeTty *f, unsigned char vmin, unsigned char vtime)
{
	set_termios(f, raw_mode);
	f->tty.termios.c_cc[VMIN] = vmin;
	f->tty.termios.c_cc[VTIME] = vtime;
}

struct LateFeed {
	FakeTty *f;
	const char *s;
	unsigned long delay;
};

int late_feed_fn(void *data)
{
	auto *lf = static_cast<LateFeed *>(data);
	schedule_timeout_uninterruptible(lf->delay);
	feed(lf->f, lf->s);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void min_time_reads(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];
	unsigned long start;

	/* MIN 0, TIME 0: an empty buffer returns 0 at once, even blocking. */
	set_min_time(f, 0, 0);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf), false), 0);

	/* MIN 0, TIME 2: waits 0.2 s for the first byte, then returns 0. */
	set_min_time(f, 0, 2);
	start = jiffies;
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf), false), 0);
	KTEST_EXPECT(t, jiffies - start >= 2 * HZ / 10 - 1);
	KTEST_EXPECT(t, jiffies - start < 5 * HZ);

	/* MIN 3, TIME 0: blocks until three bytes have come. */
	set_min_time(f, 3, 0);
	LateFeed lf = { f, "abc", HZ / 20 };
	struct task_struct *k = kthread_run(late_feed_fn, &lf, "ktest-ntty-feed");
	KTEST_ASSERT(t, !IS_ERR(k));
	feed(f, "x");
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf), false), 4);
	kthread_stop(k);

	/* MIN 4, TIME 2: two bytes and then silence return after the inter-byte timer. */
	set_min_time(f, 4, 2);
	feed(f, "ab");
	start = jiffies;
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf), false), 2);
	KTEST_EXPECT(t, jiffies - start >= 2 * HZ / 10 - 1);
	KTEST_EXPECT(t, jiffies - start < 5 * HZ);

	/* Non-blocking on an empty buffer. */
	set_min_time(f, 1, 0);
	KTEST_EXPECT_EQ(t, rd(f, buf, sizeof(buf)), -EAGAIN);
	fake_free(f);
}

/* ------------------------------------------------------------- output -- */

struct OutCase {
	const char *what;
	tcflag_t oflag;
	unsigned int iutf8;
	const char *input;
	const char *want;
};

const OutCase out_cases[] = {
	{ "ONLCR", OPOST | ONLCR, 0, "a\nb", "a\r\nb" },
	{ "OCRNL", OPOST | OCRNL, 0, "a\rb", "a\nb" },
	{ "ONOCR drops CR in column 0", OPOST | ONOCR, 0, "\rab\r", "ab\r" },
	{ "ONLRET resets the column", OPOST | ONLRET | TAB3, 0, "ab\nc\t", "ab\nc       " },
	{ "TAB3 from column 5", OPOST | TAB3, 0, "abcde\tf", "abcde   f" },
	{ "TAB3 after UTF-8", OPOST | TAB3, IUTF8, "\xc3\xa9\t", "\xc3\xa9       " },
	{ "OLCUC", OPOST | OLCUC, 0, "abC1", "ABC1" },
	{ "no OPOST", ONLCR | OLCUC, 0, "a\nb", "a\nb" },
	{ "OPOST without sub-flags", OPOST, 0, "a\n\tb", "a\n\tb" },
};

void output_processing(struct ktest *t)
{
	for (const OutCase &c : out_cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			return;
		f->tty.termios.c_oflag = c.oflag;
		f->tty.termios.c_iflag |= c.iutf8 ? IUTF8 : 0;
		size_t n = strlen(c.input);
		KTEST_EXPECT_EQ(t, wr(f, c.input, n), (ssize_t)n);
		if (!out_is(f, c.want, strlen(c.want)))
			ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes out", c.what, f->out_len);
		fake_free(f);
	}
}

/* A newline needs room for two bytes under ONLCR. */
void output_room(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	f->room = 3;
	KTEST_EXPECT_EQ(t, wr(f, "ab\ncd", 5), 2);
	KTEST_EXPECT(t, out_is(f, "ab", 2));
	f->room = 0;
	KTEST_EXPECT_EQ(t, wr(f, "x", 1), -EAGAIN);
	fake_free(f);
}

/* ------------------------------------------------------------- echoes -- */

void raw_echo(struct ktermios *t)
{
	raw_mode(t);
	t->c_lflag |= ECHO;
}

/* With the driver blocked, old echoes are dropped and the newest survive in order. */
void echo_discard(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	set_termios(f, raw_echo);
	f->room = 0;
	static char in[6000];
	static char sink[6000];
	for (size_t i = 0; i < sizeof(in); i++)
		in[i] = (char)('a' + i % 26);
	for (size_t off = 0; off < sizeof(in); off += 500) {
		feed(f, in + off, 500);
		rd(f, sink, sizeof(sink));
	}
	f->room = ROOM_UNLIMITED;
	KTEST_EXPECT_EQ(t, wr(f, "", 0), 0);	/* a write outputs pending echoes first */
	KTEST_EXPECT(t, f->out_len > 0 && f->out_len < 3808);
	KTEST_EXPECT(t, memcmp(f->out, in + sizeof(in) - f->out_len, f->out_len) == 0);
	fake_free(f);
}

/*
 * Echo feedback longer than the echo ring from one received run: killing a
 * 2,000-character line (a rubout each), reprinting a line of 2,100 control
 * characters (two bytes each), and a pasted run of 3,000 control characters
 * after one printable (so the pending count never lands on a block's first
 * byte). With the driver taking everything, all of it reaches the driver,
 * in order.
 */
void long_echo_feedback(struct ktest *t)
{
	static char in[4096];
	static char want[8192];
	const struct {
		const char *what;
		bool line_first;	/* reps times c typed (echo discarded), then the trigger */
		const char *trigger;	/* else fed first in the same run */
		char c;
		size_t reps;
		const char *head, *unit;	/* the echo: head, then reps times unit */
	} cases[] = {
		{ "kill", true, "\x15", 'a', 2000, "", "\b \b" },
		{ "reprint", true, "\x12", '\x01', 2100, "^R\r\n", "^A" },
		{ "pasted control characters", false, "a", '\x01', 3000, "a", "^A" },
	};
	for (const auto &c : cases) {
		FakeTty *f = fake_new(t);
		if (!f)
			return;
		size_t lead = c.line_first ? 0 : strlen(c.trigger);
		memcpy(in, c.trigger, lead);
		memset(in + lead, c.c, c.reps);
		KTEST_EXPECT_EQ(t, feed(f, in, lead + c.reps), (int)(lead + c.reps));
		if (c.line_first) {
			clear_out(f);
			KTEST_EXPECT_EQ(t, feed(f, c.trigger), 1);
		}
		size_t n = strlen(c.head), unit = strlen(c.unit);
		memcpy(want, c.head, n);
		for (size_t i = 0; i < c.reps; i++, n += unit)
			memcpy(want + n, c.unit, unit);
		if (!out_is(f, want, n))
			ktest_fail(t, __FILE__, __LINE__, "%s: %zu echo bytes, want %zu", c.what, f->out_len, n);
		fake_free(f);
	}
}

/* ----------------------------------------------------------- throttle -- */

void throttling(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	set_termios(f, raw_mode);
	static char in[4096];
	static char out[4096];
	memset(in, 'q', sizeof(in));
	KTEST_EXPECT_EQ(t, feed(f, in, 4096 - 129), 4096 - 129);
	KTEST_EXPECT_EQ(t, f->throttles, 0);
	KTEST_EXPECT_EQ(t, feed(f, in, 2), 2);
	KTEST_EXPECT_EQ(t, f->throttles, 1);
	KTEST_EXPECT(t, test_bit(TTY_THROTTLED, &f->tty.flags));

	/* Reading down to 129 unread bytes keeps it throttled; 128 releases it. */
	KTEST_EXPECT_EQ(t, rd(f, out, 4096 - 129 + 2 - 129), 4096 - 129 + 2 - 129);
	KTEST_EXPECT_EQ(t, f->unthrottles, 0);
	KTEST_EXPECT_EQ(t, rd(f, out, 1), 1);
	KTEST_EXPECT_EQ(t, f->unthrottles, 1);
	KTEST_EXPECT(t, !test_bit(TTY_THROTTLED, &f->tty.flags));
	fake_free(f);
}

/* --------------------------------------------------------------- poll -- */

/*
 * Non-canonical readiness: a reader that may block for MIN bytes is woken
 * only when they are there (TIME 0); with the inter-byte timer (TIME > 0)
 * or no minimum the first byte is enough.
 */
struct PollMinCase {
	const char *what;
	unsigned char vmin, vtime;
	const char *queued;
	bool readable;
};

const PollMinCase poll_min_cases[] = {
	{ "MIN 3 TIME 0, two bytes", 3, 0, "ab", false },
	{ "MIN 3 TIME 0, three bytes", 3, 0, "abc", true },
	{ "MIN 3 TIME 2, empty", 3, 2, "", false },
	{ "MIN 3 TIME 2, one byte", 3, 2, "a", true },
	{ "MIN 1 TIME 0, one byte", 1, 0, "a", true },
	{ "MIN 0 TIME 0, empty", 0, 0, "", false },
	{ "MIN 0 TIME 0, one byte", 0, 0, "a", true },
	{ "MIN 0 TIME 2, empty", 0, 2, "", false },
	{ "MIN 0 TIME 2, one byte", 0, 2, "a", true },
};

void poll_min_time(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];

	for (const PollMinCase &c : poll_min_cases) {
		set_min_time(f, c.vmin, c.vtime);
		feed(f, c.queued);
		KTEST_CASE_EQ(t, c.what, (n_tty_poll(&f->tty, &f->file, nullptr) & POLLIN) != 0, c.readable);
		set_min_time(f, 0, 0);
		KTEST_CASE_EQ(t, c.what, rd(f, buf, sizeof(buf)), (ssize_t)strlen(c.queued));
	}
	fake_free(f);
}

void poll_readiness(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	char buf[16];

	KTEST_EXPECT_EQ(t, n_tty_poll(&f->tty, &f->file, nullptr), (unsigned)(POLLOUT | POLLWRNORM));
	feed(f, "ab");
	KTEST_EXPECT_EQ(t, n_tty_poll(&f->tty, &f->file, nullptr) & POLLIN, 0u);
	feed(f, "\n");
	KTEST_EXPECT(t, n_tty_poll(&f->tty, &f->file, nullptr) & POLLIN);
	rd(f, buf, sizeof(buf));

	/* A full driver is not writable; a closed pty peer is a hang-up. */
	f->queued = 256;
	KTEST_EXPECT_EQ(t, n_tty_poll(&f->tty, &f->file, nullptr) & POLLOUT, 0u);
	set_bit(TTY_OTHER_CLOSED, &f->tty.flags);
	KTEST_EXPECT(t, n_tty_poll(&f->tty, &f->file, nullptr) & POLLHUP);
	fake_free(f);
}

/* ------------------------------------------------------------- audit -- */

char audit_text[9000];
size_t audit_len;
int audit_records;

void capture_audit(int type, const char *text, size_t len)
{
	if (type != AUDIT_TTY)
		return;
	audit_records++;
	/* The fields follow the stamp "audit(sec.msec:serial): "; a record without one keeps it all. */
	const char *end = strnstr(text, "): ", len);
	if (!strncmp(text, "audit(", 6) && end) {
		len -= (size_t)(end + 3 - text);
		text = end + 3;
	}
	audit_len = min(len, sizeof(audit_text) - 1);
	memcpy(audit_text, text, audit_len);
	audit_text[audit_len] = '\0';
}

/* The data field of the last record, or "" */
const char *audit_data()
{
	const char *p = strstr(audit_text, " data=");
	return p ? p + 6 : "";
}

void input_auditing(struct ktest *t)
{
	FakeTty *f = fake_new(t);
	if (!f)
		return;
	unsigned int saved_tty = current->signal->audit_tty;
	u32 saved_enabled = audit_enabled;
	char buf[64];
	static char big[5000];

	tty_audit_push();
	audit_enabled = 1;
	current->signal->audit_tty = AUDIT_TTY_ENABLE;
	audit_records = 0;
	audit_record_watch = capture_audit;

	/* One record per canonical line. */
	feed(f, "ls\n");
	rd(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, audit_records, 1);
	KTEST_EXPECT_STREQ(t, audit_data(), "6C730A");
	KTEST_EXPECT(t, strstr(audit_text, "tty pid=") == audit_text);
	KTEST_EXPECT(t, strstr(audit_text, " major=250 minor=19 comm=") != nullptr);

	/* Passwords (canonical, echo off) only with the second bit. */
	f->tty.termios.c_lflag &= ~ECHO;
	feed(f, "pw\n");
	rd(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, audit_records, 1);
	current->signal->audit_tty = AUDIT_TTY_ENABLE | AUDIT_TTY_LOG_PASSWD;
	feed(f, "pw\n");
	rd(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, audit_records, 2);
	KTEST_EXPECT_STREQ(t, audit_data(), "70770A");

	/* Raw reads: a full buffer is one record, the rest waits for a push. */
	set_termios(f, raw_mode);
	memset(big, 'A', sizeof(big));
	for (size_t off = 0; off < sizeof(big); off += 1000) {
		feed(f, big + off, 1000);
		static char sink[1000];
		rd(f, sink, sizeof(sink));
	}
	KTEST_EXPECT_EQ(t, audit_records, 3);
	KTEST_EXPECT_EQ(t, strlen(audit_data()), (size_t)2 * 4096);
	KTEST_EXPECT_EQ(t, tty_audit_push(), 0);
	KTEST_EXPECT_EQ(t, audit_records, 4);
	KTEST_EXPECT_EQ(t, strlen(audit_data()), (size_t)2 * 904);

	/* A mode change between reads separates records. */
	feed(f, "r");
	rd(f, buf, sizeof(buf));
	set_termios(f, set_icanon);
	f->tty.termios.c_lflag |= ECHO;
	feed(f, "c\n");
	rd(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, audit_records, 6);
	KTEST_EXPECT_STREQ(t, audit_data(), "630A");

	/* TIOCSTI has its own record. */
	tty_audit_tiocsti(&f->tty, 'x');
	KTEST_EXPECT_EQ(t, audit_records, 7);
	KTEST_EXPECT(t, strstr(audit_text, "ioctl=TIOCSTI pid=") == audit_text);
	KTEST_EXPECT_STREQ(t, audit_data(), "78");

	/* Nothing for a pty master, nothing with auditing off. */
	f->driver.type = TTY_DRIVER_TYPE_PTY;
	f->driver.subtype = PTY_TYPE_MASTER;
	f->tty.link = &f->tty;	/* a pty always has its other end */
	feed(f, "m\n");
	rd(f, buf, sizeof(buf));
	f->tty.link = nullptr;
	f->driver.type = TTY_DRIVER_TYPE_SERIAL;
	current->signal->audit_tty = 0;
	feed(f, "n\n");
	rd(f, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, audit_records, 7);
	KTEST_EXPECT_EQ(t, tty_audit_push(), -EPERM);

	audit_record_watch = nullptr;
	current->signal->audit_tty = saved_tty;
	audit_enabled = saved_enabled;
	fake_free(f);
}

} // namespace

KTEST_SUITE(n_tty,
	    KTEST_CASE(canonical_editing),
	    KTEST_CASE(erase_tab_from_column),
	    KTEST_CASE(canonical_reads),
	    KTEST_CASE(mode_switch_pushes_line),
	    KTEST_CASE(canonical_overflow),
	    KTEST_CASE(canonical_overflow_eof),
	    KTEST_CASE(canonical_overflow_parmrk),
	    KTEST_CASE(signal_characters),
	    KTEST_CASE(flow_control),
	    KTEST_CASE(closing_honours_flow_control_only),
	    KTEST_CASE(signal_flush_notifies_packet_partner),
	    KTEST_CASE(input_mapping),
	    KTEST_CASE(flagged_input),
	    KTEST_CASE(parmrk_limits_room),
	    KTEST_CASE(min_time_reads),
	    KTEST_CASE(output_processing),
	    KTEST_CASE(output_room),
	    KTEST_CASE(echo_discard),
	    KTEST_CASE(long_echo_feedback),
	    KTEST_CASE(throttling),
	    KTEST_CASE(poll_readiness),
	    KTEST_CASE(poll_min_time),
	    KTEST_CASE(input_auditing));
