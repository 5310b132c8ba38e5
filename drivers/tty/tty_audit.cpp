/*
 * Terminal input auditing. For a process whose audit_tty settings ask for
 * it, the bytes its readers consume from terminals are collected in one
 * buffer per thread group and emitted as TTY audit records: one per
 * completed canonical line, per full buffer, per change of terminal or
 * mode, on request and at exit. Characters injected with TIOCSTI get a
 * record of their own.
 */
#include <varno/tty_audit.h>
#include <varno/kdev_t.h>
#include <varno/audit.h>
#include <varno/tty.h>
#include <varno/tty_driver.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kdev_t.h>
#include <varno/mutex.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

namespace {

constexpr size_t TTY_AUDIT_BUF_SIZE = 4096;

} // namespace

struct tty_audit_buf {
	struct mutex mutex;	/* guards the fields below */
	dev_t dev;		/* terminal the buffered data came from */
	unsigned int icanon : 1;
	size_t valid;
	unsigned char *data;	/* TTY_AUDIT_BUF_SIZE bytes */
};

namespace {

/* Value of signal_struct.tty_audit_buf once the group has exited; never replaced. */
struct tty_audit_buf *exited_marker()
{
	return static_cast<struct tty_audit_buf *>(ERR_PTR(-ESRCH));
}

struct tty_audit_buf *tty_audit_buf_ref()
{
	struct tty_audit_buf *buf = AtomicRef(current->signal->tty_audit_buf).load(MemoryOrder::Acquire);

	WARN_ON(buf == exited_marker());
	return buf;
}

struct tty_audit_buf *tty_audit_buf_alloc()
{
	auto *buf = static_cast<struct tty_audit_buf *>(kmalloc(sizeof(struct tty_audit_buf), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->data = static_cast<unsigned char *>(kmalloc(TTY_AUDIT_BUF_SIZE, GFP_KERNEL));
	if (!buf->data) {
		kfree(buf);
		return nullptr;
	}
	mutex_init(&buf->mutex);
	buf->dev = MKDEV(0, 0);
	buf->icanon = 0;
	buf->valid = 0;
	return buf;
}

void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

dev_t tty_audit_dev(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

/* One record of the current task. */
void tty_audit_log(const char *description, dev_t dev, const unsigned char *data, size_t size)
{
	struct task_struct *tsk = current;
	struct audit_buffer *ab;
	char name[TASK_COMM_LEN];

	ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_TTY);
	if (!ab)
		return;
	uid_t uid = from_kuid(&init_user_ns, task_uid(tsk));
	uid_t loginuid = from_kuid(&init_user_ns, audit_get_loginuid(tsk));
	audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
			 (unsigned int)tsk->pid, uid, loginuid, audit_get_sessionid(tsk), MAJOR(dev),
			 MINOR(dev));
	get_task_comm(name, tsk);
	audit_log_untrustedstring(ab, name);
	audit_log_format(ab, " data=");
	audit_log_n_hex(ab, data, size);
	audit_log_end(ab);
}

/* Emits and empties the buffer; its mutex is held (or the group is exiting). */
void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	if (audit_enabled == 0) {
		buf->valid = 0;
		return;
	}
	tty_audit_log("tty", buf->dev, buf->data, buf->valid);
	buf->valid = 0;
}

/* The group's buffer, allocated at first use; null or the exited marker on failure. */
struct tty_audit_buf *tty_audit_buf_get()
{
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (buf)
		return buf;

	buf = tty_audit_buf_alloc();
	if (!buf) {
		audit_log_lost("out of memory in TTY auditing");
		return nullptr;
	}

	/* Another thread of the group may have installed one first. */
	struct tty_audit_buf *expected = nullptr;
	if (!AtomicRef(current->signal->tty_audit_buf).compare_exchange(expected, buf))
		tty_audit_buf_free(buf);
	return tty_audit_buf_ref();
}

} // namespace

extern "C" void tty_audit_fork(struct signal_struct *sig)
{
	sig->audit_tty = current->signal->audit_tty;
}

extern "C" void tty_audit_exit(void)
{
	struct tty_audit_buf *buf;

	buf = AtomicRef(current->signal->tty_audit_buf).exchange(exited_marker());
	if (!buf || IS_ERR(buf))
		return;
	tty_audit_buf_push(buf);
	tty_audit_buf_free(buf);
}

extern "C" int tty_audit_push(void)
{
	struct tty_audit_buf *buf;

	if (~AtomicRef(current->signal->audit_tty).load(MemoryOrder::Relaxed) & AUDIT_TTY_ENABLE)
		return -EPERM;

	buf = tty_audit_buf_ref();
	if (!IS_ERR_OR_NULL(buf)) {
		MutexGuard guard(buf->mutex);
		tty_audit_buf_push(buf);
	}
	return 0;
}

extern "C" void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
	dev_t dev = tty_audit_dev(tty);

	if (tty_audit_push())
		return;
	if (audit_enabled) {
		unsigned char c = (unsigned char)ch;
		tty_audit_log("ioctl=TIOCSTI", dev, &c, 1);
	}
}

extern "C" void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	struct tty_audit_buf *buf;
	unsigned int audit_tty;
	bool icanon = tty->termios.c_lflag & ICANON;
	dev_t dev;

	audit_tty = AtomicRef(current->signal->audit_tty).load(MemoryOrder::Relaxed);
	if (~audit_tty & AUDIT_TTY_ENABLE)
		return;
	if (size == 0)
		return;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return;
	/* Input typed with echo off in canonical mode (passwords) only when asked for. */
	if ((~audit_tty & AUDIT_TTY_LOG_PASSWD) && icanon && !(tty->termios.c_lflag & ECHO))
		return;

	buf = tty_audit_buf_get();
	if (IS_ERR_OR_NULL(buf))
		return;

	MutexGuard guard(buf->mutex);
	dev = tty_audit_dev(tty);
	if (buf->dev != dev || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->dev = dev;
		buf->icanon = icanon;
	}
	do {
		size_t run = min(TTY_AUDIT_BUF_SIZE - buf->valid, size);

		memcpy(buf->data + buf->valid, p, run);
		buf->valid += run;
		p += run;
		size -= run;
		if (buf->valid == TTY_AUDIT_BUF_SIZE)
			tty_audit_buf_push(buf);
	} while (size != 0);
}
