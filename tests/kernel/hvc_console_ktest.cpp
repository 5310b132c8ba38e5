/*
 * The hypervisor console over a fake back end: console output staging,
 * tty lines (open and close notifiers, output pushed through a busy or
 * dead channel, polled input, the poll interval rules, a failed open, a
 * window-size change, host disconnect, removal of an open channel),
 * console slots and their reservation, and channels beyond the slots and
 * the lines.
 *
 * Channel indices are handed out once per boot, so the cases share them in
 * order: the tty cases use channel A (index 0), later cases the next ones.
 */
#include <varno/ktest.h>
#include <varno/hvc_console.h>
#include <varno/console.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fiemap.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <uapi/varno/ioctls.h>
#include "../../drivers/tty/hvc/hvc_internal.h"
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

constexpr uint32_t VT_BASE = 0x7e00;
constexpr int NR_FAKES = 8;
/* Channels of the last case share one fake from this vterm number on. */
constexpr uint32_t VT_MANY = VT_BASE + 100;
constexpr int OUTBUF = 64;

/* One channel of the fake back end. */
struct Fake {
	spinlock_t lock;
	char in[128];		/* what the host has for the guest */
	int in_len, in_pos;
	int get_error;		/* returned once input runs out (0: none) */
	char out[2048];		/* what reached the host */
	int out_len;
	int put_limit;		/* most bytes taken per call (0: all) */
	bool put_forced;	/* put_chars returns put_result and takes nothing */
	int put_result;
	struct task_struct *mover; /* when set, only this task moves bytes */
	int add_result;
	int adds, dels, hangups, last_data;
	int dtr, dtr_calls;
};

Fake fakes[NR_FAKES + 1];

Fake *fake_of(uint32_t vt)
{
	if (vt >= VT_MANY)
		return &fakes[NR_FAKES];
	return &fakes[vt - VT_BASE];
}

Fake *fake_reset(uint32_t vt)
{
	Fake *f = fake_of(vt);
	memset(f, 0, sizeof(*f));
	spin_lock_init(&f->lock);
	f->dtr = -1;
	return f;
}

bool others_wait(Fake *f)
{
	return f->mover && f->mover != current;
}

int fake_get_chars(uint32_t vt, char *buf, int count)
{
	Fake *f = fake_of(vt);
	unsigned long flags;
	spin_lock_irqsave(&f->lock, flags);
	int n = 0;
	if (!others_wait(f)) {
		n = f->in_len - f->in_pos;
		if (n > count)
			n = count;
		memcpy(buf, f->in + f->in_pos, static_cast<size_t>(n));
		f->in_pos += n;
		if (n == 0)
			n = f->get_error;
	}
	spin_unlock_irqrestore(&f->lock, flags);
	return n;
}

int fake_put_chars(uint32_t vt, const char *buf, int count)
{
	Fake *f = fake_of(vt);
	unsigned long flags;
	spin_lock_irqsave(&f->lock, flags);
	int n;
	if (others_wait(f)) {
		n = 0;
	} else if (f->put_forced) {
		n = f->put_result;
	} else {
		n = count;
		if (f->put_limit && n > f->put_limit)
			n = f->put_limit;
		if (n > static_cast<int>(sizeof(f->out)) - f->out_len)
			n = static_cast<int>(sizeof(f->out)) - f->out_len;
		memcpy(f->out + f->out_len, buf, static_cast<size_t>(n));
		f->out_len += n;
	}
	spin_unlock_irqrestore(&f->lock, flags);
	return n;
}

int fake_notifier_add(struct hvc_struct *hp, int data)
{
	Fake *f = fake_of(hp->vtermno);
	f->adds++;
	f->last_data = data;
	return f->add_result;
}

void fake_notifier_del(struct hvc_struct *hp, int)
{
	fake_of(hp->vtermno)->dels++;
}

void fake_notifier_hangup(struct hvc_struct *hp, int)
{
	fake_of(hp->vtermno)->hangups++;
}

void fake_dtr_rts(struct hvc_struct *hp, int raise)
{
	Fake *f = fake_of(hp->vtermno);
	f->dtr = raise;
	f->dtr_calls++;
}

constinit const struct hv_ops fake_ops = {
	.get_chars = fake_get_chars,
	.put_chars = fake_put_chars,
	.notifier_add = fake_notifier_add,
	.notifier_del = fake_notifier_del,
	.notifier_hangup = fake_notifier_hangup,
	.tiocmget = nullptr,
	.tiocmset = nullptr,
	.dtr_rts = fake_dtr_rts,
};

/* The same channel kind without notifiers or modem lines. */
constinit const struct hv_ops plain_ops = {
	.get_chars = fake_get_chars,
	.put_chars = fake_put_chars,
	.notifier_add = nullptr,
	.notifier_del = nullptr,
	.notifier_hangup = nullptr,
	.tiocmget = nullptr,
	.tiocmset = nullptr,
	.dtr_rts = nullptr,
};

constexpr int A_DATA = 42;
struct hvc_struct *chan_a;

/* Channel A (index 0), made by the first case that needs it. */
struct hvc_struct *channel_a(struct ktest *t)
{
	if (!chan_a) {
		fake_reset(VT_BASE);
		struct hvc_struct *hp = hvc_alloc(VT_BASE, A_DATA, &fake_ops, OUTBUF);
		if (IS_ERR(hp)) {
			ktest_fail(t, __FILE__, __LINE__, "hvc_alloc: %ld", PTR_ERR(hp));
			return nullptr;
		}
		chan_a = hp;
	}
	return chan_a;
}

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

/* Opens the hvc line of index through a node of its own (a non-blocking, non-controlling open). */
struct file *open_line(int index)
{
	char path[32];
	snprintf(path, sizeof(path), "/ktest_hvc%d", index);
	{
		KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, path);
		long rc = do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, user_dev(MKDEV(HVC_MAJOR, index)));
		if (rc)
			return static_cast<struct file *>(ERR_PTR(rc));
	}
	return filp_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

void close_line(struct file *f)
{
	filp_close(f, nullptr);
	flush_delayed_fput();
}

ssize_t line_write(struct file *f, const char *s, size_t n)
{
	KernelAccess ka;
	loff_t pos = 0;
	return vfs_write(f, s, n, &pos);
}

/* A non-blocking read retried for up to two seconds while it finds nothing. */
ssize_t line_read(struct file *f, char *buf, size_t n)
{
	KernelAccess ka;
	ssize_t r = -EAGAIN;
	for (int i = 0; i < 400 && r == -EAGAIN; i++) {
		loff_t pos = 0;
		r = vfs_read(f, buf, n, &pos);
		if (r == -EAGAIN)
			msleep(5);
	}
	return r;
}

/* Waits up to two seconds for the host to have received len bytes. */
bool wait_out(Fake *f, int len)
{
	for (int i = 0; i < 400; i++) {
		if (READ_ONCE(f->out_len) >= len)
			return true;
		msleep(5);
	}
	return false;
}

bool out_is(Fake *f, const char *want)
{
	int n = static_cast<int>(strlen(want));
	return wait_out(f, n) && f->out_len == n && memcmp(f->out, want, static_cast<size_t>(n)) == 0;
}

void back_off_grows_to_two_seconds(struct ktest *t)
{
	static const struct {
		uint32_t from, to;
	} steps[] = {
		{ 0, 1 }, { 10, 11 }, { 63, 64 }, { 64, 66 }, { 1000, 1016 },
		{ 1999, 2031 }, { 2000, 2000 }, { 2031, 2031 },
	};
	for (const auto &s : steps)
		KTEST_EXPECT_EQ(t, hvc_back_off(s.from), s.to);

	/* From the start value it climbs one step per busy round and stops within one step of 2 s. */
	uint32_t v = HVC_MIN_TIMEOUT;
	int rounds = 0;
	while (v < HVC_MAX_TIMEOUT && rounds < 1000) {
		uint32_t next = hvc_back_off(v);
		KTEST_EXPECT(t, next > v);
		v = next;
		rounds++;
	}
	KTEST_EXPECT(t, rounds > 100 && rounds < 1000);
	KTEST_EXPECT(t, v >= HVC_MAX_TIMEOUT && v < HVC_MAX_TIMEOUT + HVC_MAX_TIMEOUT / 64 + 1);
}

void open_and_close_run_the_notifiers(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	KTEST_EXPECT_EQ(t, hp->index, 0);
	Fake *fk = fake_of(VT_BASE);

	struct file *f1 = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f1));
	KTEST_EXPECT_EQ(t, fk->adds, 1);
	KTEST_EXPECT_EQ(t, fk->last_data, A_DATA);
	/* The standard settings have a speed: DTR and RTS go up. */
	KTEST_EXPECT_EQ(t, fk->dtr, 1);

	/* A second open shares the channel's set-up. */
	struct file *f2 = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f2));
	KTEST_EXPECT_EQ(t, fk->adds, 1);
	close_line(f2);
	KTEST_EXPECT_EQ(t, fk->dels, 0);

	close_line(f1);
	KTEST_EXPECT_EQ(t, fk->dels, 1);
	KTEST_EXPECT_EQ(t, fk->dtr, (tty_std_termios.c_cflag & HUPCL) ? 0 : 1);
	KTEST_EXPECT_EQ(t, fk->hangups, 0);
}

void output_reaches_the_host(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	Fake *fk = fake_reset(VT_BASE);

	struct file *f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));

	/* A back end taking 5 bytes a call still gets everything, in order. */
	fk->put_limit = 5;
	KTEST_EXPECT_EQ(t, line_write(f, "hello\nworld\n", 12), 12);
	KTEST_EXPECT(t, out_is(fk, "hello\r\nworld\r\n"));

	/* A busy back end: the buffer fills, and the thread pushes it out later. */
	fk->out_len = 0;
	fk->put_limit = 0;
	fk->put_forced = true;
	fk->put_result = -EAGAIN;
	char xs[3 * OUTBUF];
	memset(xs, 'x', sizeof(xs));
	ssize_t n = line_write(f, xs, sizeof(xs));
	KTEST_EXPECT(t, n > 0 && n <= OUTBUF);
	KTEST_EXPECT_EQ(t, fk->out_len, 0);
	fk->put_forced = false;
	hvc_kick();
	KTEST_EXPECT(t, wait_out(fk, static_cast<int>(n)));
	KTEST_EXPECT_EQ(t, fk->out_len, n);

	/* No session on the host: the output is dropped, the next survives. */
	fk->out_len = 0;
	fk->put_forced = true;
	fk->put_result = -EIO;
	KTEST_EXPECT_EQ(t, line_write(f, "gone\n", 5), 5);
	fk->put_forced = false;
	KTEST_EXPECT_EQ(t, line_write(f, "back\n", 5), 5);
	KTEST_EXPECT(t, out_is(fk, "back\r\n"));

	close_line(f);
}

void input_is_polled_into_the_line(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	Fake *fk = fake_reset(VT_BASE);
	/* A second line longer than one 16-byte read of the back end. */
	static const char input[] = "abc\n0123456789abcdefghijklmnopqrstuvwxyzABCD\n";
	memcpy(fk->in, input, sizeof(input) - 1);
	fk->in_len = sizeof(input) - 1;

	struct file *f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[80] = {};
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), 4);
	KTEST_EXPECT(t, memcmp(buf, "abc\n", 4) == 0);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), sizeof(input) - 1 - 4);
	KTEST_EXPECT(t, memcmp(buf, input + 4, sizeof(input) - 1 - 4) == 0);
	close_line(f);
}

/* Is v what some number (at least one) of back-off steps makes of from? */
bool backed_off_from(uint32_t from, uint32_t v)
{
	uint32_t x = from;
	for (int i = 0; i < 1000; i++) {
		uint32_t next = hvc_back_off(x);
		if (next == v)
			return true;
		if (next == x || next > v)
			return false;
		x = next;
	}
	return false;
}

void poll_interval_follows_the_channel(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	Fake *fk = fake_reset(VT_BASE);
	struct file *f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));
	/* Only this case's rounds move bytes: the thread's find nothing. */
	fk->mover = current;
	msleep(50);

	uint32_t prev, v;
	int mask = hvc_poll_round(&prev);
	/* Without an interrupt the line is always polled for input. */
	KTEST_EXPECT(t, mask & HVC_POLL_READ);
	/* Idle: every round lengthens it (the thread's rounds may add steps). */
	for (int i = 0; i < 20; i++) {
		hvc_poll_round(&v);
		if (prev >= HVC_MAX_TIMEOUT)
			KTEST_EXPECT_EQ(t, v, prev);
		else
			KTEST_EXPECT(t, backed_off_from(prev, v));
		prev = v;
	}
	KTEST_EXPECT(t, prev > HVC_MIN_TIMEOUT + 1);

	/* Input: back to the start value (then the round's own step). */
	memcpy(fk->in, "z\n", 2);
	fk->in_len = 2;
	mask = hvc_poll_round(&v);
	KTEST_EXPECT(t, mask & HVC_POLL_READ);
	KTEST_EXPECT_EQ(t, v, hvc_back_off(HVC_MIN_TIMEOUT));
	char buf[8];
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), 2);

	/* Output blocked: the start value again. */
	fk->put_forced = true;
	fk->put_result = 0;
	KTEST_EXPECT_EQ(t, line_write(f, "qrs", 3), 3);
	msleep(50);
	mask = hvc_poll_round(&v);
	KTEST_EXPECT(t, mask & HVC_POLL_WRITE);
	KTEST_EXPECT_EQ(t, v, hvc_back_off(HVC_MIN_TIMEOUT));

	/* Output moving but not done: poll again at once. */
	fk->put_forced = false;
	fk->put_limit = 1;
	mask = hvc_poll_round(&v);
	KTEST_EXPECT(t, mask & HVC_POLL_WRITE);
	KTEST_EXPECT_EQ(t, v, hvc_back_off(0));
	KTEST_EXPECT_EQ(t, fk->out_len, 1);

	fk->mover = nullptr;
	/* The echo of the input went out first. */
	KTEST_EXPECT(t, out_is(fk, "z\r\nqrs"));

	/* A channel with an interrupt is not polled for input. */
	hp->irq_requested = 1;
	mask = hvc_poll_round(&v);
	KTEST_EXPECT_EQ(t, mask, 0);
	hp->irq_requested = 0;
	close_line(f);
}

void resize_reaches_the_line(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	fake_reset(VT_BASE);
	struct file *f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct winsize ws = { 24, 100, 0, 0 };
	__hvc_resize(hp, ws);
	struct winsize got = {};
	for (int i = 0; i < 400 && got.ws_col != 100; i++) {
		KernelAccess ka;
		KTEST_ASSERT(t, vfs_ioctl(f, TIOCGWINSZ, reinterpret_cast<unsigned long>(&got)) == 0);
		if (got.ws_col != 100)
			msleep(5);
	}
	KTEST_EXPECT_EQ(t, got.ws_row, 24);
	KTEST_EXPECT_EQ(t, got.ws_col, 100);
	close_line(f);
}

void failed_open_leaves_the_channel_closed(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	Fake *fk = fake_reset(VT_BASE);

	fk->add_result = -EBUSY;
	struct file *f = open_line(hp->index);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0, -EBUSY);
	KTEST_EXPECT_EQ(t, fk->adds, 1);
	KTEST_EXPECT_EQ(t, fk->dels, 0);
	flush_delayed_fput();

	/* The next open sets the channel up afresh, and input flows. */
	fk->add_result = 0;
	memcpy(fk->in, "ok\n", 3);
	fk->in_len = 3;
	f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fk->adds, 2);
	char buf[8];
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), 3);
	close_line(f);
	KTEST_EXPECT_EQ(t, fk->dels, 1);
}

void host_disconnect_hangs_up(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	Fake *fk = fake_reset(VT_BASE);

	struct file *f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));
	fk->get_error = -EPIPE;
	hvc_kick();
	/* A hung-up line reads as end of file and refuses writes. */
	char buf[8];
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, line_write(f, "x", 1), -EIO);
	/* The files are hung up before the driver is: wait for its part. */
	for (int i = 0; i < 400 && READ_ONCE(fk->hangups) == 0; i++)
		msleep(5);
	KTEST_EXPECT_EQ(t, fk->hangups, 1);
	close_line(f);
	KTEST_EXPECT_EQ(t, fk->dels, 0);

	/* The host is back: the line opens again. */
	fk->get_error = 0;
	f = open_line(hp->index);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fk->adds, 2);
	KTEST_EXPECT_EQ(t, line_write(f, "y", 1), 1);
	KTEST_EXPECT(t, out_is(fk, "y"));
	close_line(f);
}

void removal_hangs_up_an_open_line(struct ktest *t)
{
	struct hvc_struct *hp = channel_a(t);
	KTEST_ASSERT(t, hp);
	const int index = hp->index;
	Fake *fk = fake_reset(VT_BASE);

	struct file *f = open_line(index);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, hvc_remove(hp), 0);
	chan_a = nullptr;
	KTEST_EXPECT_EQ(t, fk->hangups, 1);
	char buf[8];
	KTEST_EXPECT_EQ(t, line_read(f, buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, line_write(f, "x", 1), -EIO);
	close_line(f);

	/* No channel has the index any more. */
	f = open_line(index);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV);
	if (!IS_ERR(f))
		close_line(f);
}

void console_output_is_staged_with_cr(struct ktest *t)
{
	Fake *fk = fake_reset(VT_BASE + 1);
	struct hvc_struct *hp = hvc_alloc(VT_BASE + 1, 0, &plain_ops, OUTBUF);
	KTEST_ASSERT(t, !IS_ERR(hp));
	KTEST_ASSERT(t, hp->index < MAX_NR_HVC_CONSOLES);
	struct console co = {};
	co.index = static_cast<short>(hp->index);

	static const struct {
		const char *text;
		int put_limit;
		bool forced;
		int result;
		const char *host;
	} cases[] = {
		{ "a\nb", 0, false, 0, "a\r\nb" },
		/* The newline falls right after a full 16-byte stage; partial writes shift the rest. */
		{ "0123456789abcdef\n0123456789\n\n", 3, false, 0, "0123456789abcdef\r\n0123456789\r\n\r\n" },
		{ "", 0, false, 0, "" },
		/* Errors and a zero result drop the staged bytes instead of spinning. */
		{ "lost\n", 0, true, -EIO, "" },
		{ "lost too", 0, true, 0, "" },
	};
	for (const auto &c : cases) {
		fk->out_len = 0;
		fk->put_limit = c.put_limit;
		fk->put_forced = c.forced;
		fk->put_result = c.result;
		hvc_console_print(&co, c.text, static_cast<unsigned>(strlen(c.text)));
		int n = static_cast<int>(strlen(c.host));
		KTEST_EXPECT_EQ(t, fk->out_len, n);
		KTEST_EXPECT(t, memcmp(fk->out, c.host, static_cast<size_t>(n)) == 0);
	}

	/* A removed channel's slot is free: nothing is printed there. */
	fk->put_forced = false;
	fk->out_len = 0;
	KTEST_EXPECT_EQ(t, hvc_remove(hp), 0);
	hvc_console_print(&co, "x\n", 2);
	KTEST_EXPECT_EQ(t, fk->out_len, 0);
	co.index = MAX_NR_HVC_CONSOLES;
	hvc_console_print(&co, "x\n", 2);
	KTEST_EXPECT_EQ(t, fk->out_len, 0);
}

void instantiate_reserves_a_slot(struct ktest *t)
{
	fake_reset(VT_BASE + 2);
	fake_reset(VT_BASE + 3);
	fake_reset(VT_BASE + 4);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_BASE + 3, MAX_NR_HVC_CONSOLES, &plain_ops), -1);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_BASE + 3, -1, &plain_ops), -1);

	struct hvc_struct *c = hvc_alloc(VT_BASE + 2, 0, &plain_ops, OUTBUF);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_ASSERT(t, c->index + 2 < MAX_NR_HVC_CONSOLES);
	/* The slot of an existing channel is taken. */
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_BASE + 3, c->index, &plain_ops), -1);

	/* A reservation two past the last index: its channel gets it, the next channel the one after. */
	const int reserved = c->index + 2;
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_BASE + 3, reserved, &plain_ops), 0);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_BASE + 4, reserved, &plain_ops), -1);
	struct hvc_struct *d = hvc_alloc(VT_BASE + 3, 0, &plain_ops, OUTBUF);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d->index, reserved);
	struct hvc_struct *e = hvc_alloc(VT_BASE + 4, 0, &plain_ops, OUTBUF);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, e->index, reserved + 1);

	/* A reserved slot prints before its channel exists. */
	Fake *fk = fake_of(VT_BASE + 3);
	struct console co = {};
	co.index = static_cast<short>(reserved);
	hvc_console_print(&co, "early\n", 6);
	KTEST_EXPECT_EQ(t, fk->out_len, 7);

	hvc_remove(c);
	hvc_remove(d);
	hvc_remove(e);
}

void channels_beyond_slots_and_lines(struct ktest *t)
{
	fake_reset(VT_MANY);
	struct hvc_struct *made[MAX_NR_HVC_CONSOLES + 1];
	int n = 0;
	struct hvc_struct *hp;
	do {
		hp = hvc_alloc(VT_MANY + n, 0, &plain_ops, OUTBUF);
		KTEST_ASSERT(t, !IS_ERR(hp));
		made[n++] = hp;
	} while (hp->index < MAX_NR_HVC_CONSOLES && n <= MAX_NR_HVC_CONSOLES);
	/* Past the console slots: a tty index only, and no slot written out of bounds. */
	KTEST_EXPECT_EQ(t, hp->index, MAX_NR_HVC_CONSOLES);
	struct console co = {};
	co.index = static_cast<short>(hp->index);
	hvc_console_print(&co, "x", 1);
	KTEST_EXPECT_EQ(t, fake_of(VT_MANY)->out_len, 0);

	/* From index 8 on there is no tty line to open. */
	for (int i = 0; i < n; i++) {
		if (made[i]->index < HVC_ALLOC_TTY_ADAPTERS)
			continue;
		struct file *f = open_line(made[i]->index);
		KTEST_EXPECT(t, IS_ERR(f));
		if (!IS_ERR(f))
			close_line(f);
	}
	for (int i = 0; i < n; i++)
		hvc_remove(made[i]);
}

} // namespace

KTEST_SUITE(hvc_console,
	KTEST_CASE(back_off_grows_to_two_seconds),
	KTEST_CASE(open_and_close_run_the_notifiers),
	KTEST_CASE(output_reaches_the_host),
	KTEST_CASE(input_is_polled_into_the_line),
	KTEST_CASE(poll_interval_follows_the_channel),
	KTEST_CASE(resize_reaches_the_line),
	KTEST_CASE(failed_open_leaves_the_channel_closed),
	KTEST_CASE(host_disconnect_hangs_up),
	KTEST_CASE(removal_hangs_up_an_open_line),
	KTEST_CASE(console_output_is_staged_with_cr),
	KTEST_CASE(instantiate_reserves_a_slot),
	KTEST_CASE(channels_beyond_slots_and_lines));
