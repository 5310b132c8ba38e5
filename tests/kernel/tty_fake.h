/*
 * A terminal line built by hand for the in-kernel suites: a tty with its
 * locks, settings and port, a driver record and an operations table the
 * test fills, without registering anything. Two line disciplines of the
 * suites' own (numbers 28 and 29) count their calls and take input as
 * told.
 */
#ifndef VARNO_TESTS_KERNEL_TTY_FAKE_H
#define VARNO_TESTS_KERNEL_TTY_FAKE_H

#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/tty_ldisc.h>
#include <varno/tty_port.h>
#include <varno/tty_flip.h>
#include <varno/string.h>
#include <varno/rwsem.h>
#include <varno/wait.h>

namespace tty_fake {

struct line {
	struct tty_struct tty;
	struct tty_driver driver;
	struct tty_operations ops;
	struct tty_port port;
};

/* A line with the standard settings and no discipline attached. */
inline void line_init(struct line *l)
{
	memset(static_cast<void *>(l), 0, sizeof(*l));
	l->driver.magic = TTY_DRIVER_MAGIC;
	l->driver.driver_name = "fake";
	l->driver.name = "ttyFAKE";
	l->driver.num = 1;
	l->driver.type = TTY_DRIVER_TYPE_SERIAL;
	l->driver.init_termios = tty_std_termios;
	l->driver.ops = &l->ops;

	struct tty_struct *tty = &l->tty;
	tty->magic = TTY_MAGIC;
	kref_init(&tty->kref);
	tty->driver = &l->driver;
	tty->ops = &l->ops;
	init_ldsem(&tty->ldisc_sem);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	mutex_init(&tty->winsize_mutex);
	init_rwsem(&tty->termios_rwsem);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	tty->termios = tty_std_termios;
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_LIST_HEAD(&tty->tty_files);
	strcpy(tty->name, "ttyFAKE0");

	tty_port_init(&l->port);
	tty->port = &l->port;
	l->port.itty = tty;
}

/* Detaches whatever discipline is left and stops the port's work. */
inline void line_done(struct line *l)
{
	struct tty_struct *tty = &l->tty;
	l->port.itty = nullptr;
	tty_buffer_cancel_work(&l->port);
	if (tty->ldisc) {
		if (test_bit(TTY_LDISC_OPEN, &tty->flags) && tty->ldisc->ops->close) {
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
			tty->ldisc->ops->close(tty);
		}
		tty_ldisc_deinit(tty);
	}
	tty_buffer_free_all(&l->port);
}

constexpr int DISC_A = 28;
constexpr int DISC_B = 29;
constexpr int MAX_GOT = 16384;

/* What a suite discipline did; one record per number. */
struct disc_state {
	int opens, closes, flushes, hangups, set_termios;
	int open_error;		/* returned by open */
	int accept;		/* characters receive_buf2 takes per call; < 0 all */
	int calls;		/* receive_buf2 calls */
	int n;			/* characters taken so far */
	unsigned char got[MAX_GOT];
	char flags[MAX_GOT];
};

inline struct disc_state disc_states[2];

inline struct disc_state *state_of(struct tty_struct *tty)
{
	return &disc_states[tty->ldisc->ops->num == DISC_A ? 0 : 1];
}

inline int disc_open(struct tty_struct *tty)
{
	struct disc_state *s = state_of(tty);
	s->opens++;
	if (!s->open_error)
		tty->receive_room = 4096;
	return s->open_error;
}

inline void disc_close(struct tty_struct *tty) { state_of(tty)->closes++; }
inline void disc_flush(struct tty_struct *tty) { state_of(tty)->flushes++; }
inline int disc_hangup(struct tty_struct *tty) { state_of(tty)->hangups++; return 0; }
inline void disc_set_termios(struct tty_struct *tty, struct ktermios *) { state_of(tty)->set_termios++; }

inline int disc_receive_buf2(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct disc_state *s = state_of(tty);
	s->calls++;
	if (s->accept >= 0 && count > s->accept)
		count = s->accept;
	if (count > MAX_GOT - s->n)
		count = MAX_GOT - s->n;
	for (int i = 0; i < count; i++) {
		s->got[s->n + i] = cp[i];
		s->flags[s->n + i] = fp ? fp[i] : TTY_NORMAL;
	}
	WRITE_ONCE(s->n, s->n + count);
	return count;
}

inline struct tty_ldisc_ops disc_ops_a = {
	.magic = TTY_LDISC_MAGIC, .name = "ktest_a", .num = 0, .flags = 0,
	.open = disc_open, .close = disc_close, .flush_buffer = disc_flush,
	.set_termios = disc_set_termios, .hangup = disc_hangup, .receive_buf2 = disc_receive_buf2,
};
inline struct tty_ldisc_ops disc_ops_b = {
	.magic = TTY_LDISC_MAGIC, .name = "ktest_b", .num = 0, .flags = 0,
	.open = disc_open, .close = disc_close, .flush_buffer = disc_flush,
	.set_termios = disc_set_termios, .hangup = disc_hangup, .receive_buf2 = disc_receive_buf2,
};

inline void discs_register(void)
{
	memset(disc_states, 0, sizeof(disc_states));
	disc_states[0].accept = disc_states[1].accept = -1;
	tty_register_ldisc(DISC_A, &disc_ops_a);
	tty_register_ldisc(DISC_B, &disc_ops_b);
}

inline void discs_unregister(void)
{
	tty_unregister_ldisc(DISC_A);
	tty_unregister_ldisc(DISC_B);
}

/* Attaches and opens discipline disc on a fresh line. */
inline int attach(struct line *l, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(&l->tty, disc);
	if (IS_ERR(ld))
		return int(PTR_ERR(ld));
	l->tty.ldisc = ld;
	return tty_ldisc_setup(&l->tty, nullptr);
}

} // namespace tty_fake

#endif
