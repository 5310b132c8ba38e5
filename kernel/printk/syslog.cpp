/*
 * The syslog call: one destructive reader position shared by all callers
 * (and /proc/kmsg), a non-destructive read of the log since the last clear,
 * the clear itself, console level control and size queries.
 */
#include <varno/syslog.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/pid.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/ratelimit.h>
#include <varno/syscalls.h>
#include <varno/security.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

extern "C" {
/* Reading the whole log needs the privilege while this is set. */
int dmesg_restrict = 1;
EXPORT_SYMBOL(dmesg_restrict);
}

namespace {

constexpr size_t SYSLOG_TEXT_BUF = LOG_LINE_MAX + PREFIX_MAX;

int saved_console_loglevel = -1;
bool cap_sys_admin_warned;

bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	/* Reading the buffer and asking its size stay open to everyone. */
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

/* Moves a reader that the ring overtook to the oldest record held. Under logbuf_lock. */
void syslog_catch_up_locked(void)
{
	lockdep_assert_held(&logbuf_lock);
	if (syslog_seq < log_first_seq) {
		syslog_seq = log_first_seq;
		syslog_idx = log_first_idx;
		syslog_prev = 0;
		syslog_partial = 0;
	}
}

int syslog_print(char __user *buf, int size)
{
	char *text;
	int len = 0;

	text = (char *)kmalloc(SYSLOG_TEXT_BUF, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	while (size > 0) {
		size_t n, skip;

		raw_spin_lock_irq(&logbuf_lock);
		syslog_catch_up_locked();
		if (syslog_seq == log_next_seq) {
			raw_spin_unlock_irq(&logbuf_lock);
			break;
		}

		skip = syslog_partial;
		const struct printk_log *msg = log_from_idx(syslog_idx);
		n = msg_print_text(msg, syslog_prev, true, text, SYSLOG_TEXT_BUF);
		if (n - syslog_partial <= (size_t)size) {
			/* The whole (rest of the) record fits. */
			syslog_idx = log_next(syslog_idx);
			syslog_seq++;
			syslog_prev = msg->flags;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			/* Only part of it: the next read continues at the same byte. */
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		raw_spin_unlock_irq(&logbuf_lock);

		if (!n)
			break;

		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}

		len += (int)n;
		size -= (int)n;
		buf += n;
	}

	kfree(text);
	return len;
}

int syslog_print_all(char __user *buf, int size, bool clear)
{
	char *text;
	int len = 0;
	int attempts = 0;

	text = (char *)kmalloc(SYSLOG_TEXT_BUF, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	raw_spin_lock_irq(&logbuf_lock);
	if (buf) {
		u64 next_seq, seq, start_seq;
		u32 idx, start_idx;
		u8 prev;
		int n;

	restart:
		if (++attempts > 10) {
			len = -EBUSY;
			goto out_locked;
		}
		/*
		 * Both counting passes walk from the clear position taken here.
		 * Dropping the oldest records drags the clear position along, so
		 * records that vanished while the lock was open show as this
		 * start falling behind the first record held: the walk's index
		 * may then point into newer records, and it begins again.
		 */
		start_seq = clear_seq;
		start_idx = clear_idx;

		/* Total length of everything since the last clear. */
		seq = start_seq;
		idx = start_idx;
		prev = 0;
		len = 0;
		n = 0;
		while (seq < log_next_seq) {
			const struct printk_log *msg = log_from_idx(idx);

			len += (int)msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
			if (++n % 6 == 0) {
				raw_spin_unlock_irq(&logbuf_lock);
				raw_spin_lock_irq(&logbuf_lock);
				if (start_seq < log_first_seq)
					goto restart;
			}
		}

		/* Drop the oldest records until the rest fits. */
		seq = start_seq;
		idx = start_idx;
		prev = 0;
		n = 0;
		while (len > size && seq < log_next_seq) {
			const struct printk_log *msg = log_from_idx(idx);

			len -= (int)msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
			if (++n % 6 == 0) {
				raw_spin_unlock_irq(&logbuf_lock);
				raw_spin_lock_irq(&logbuf_lock);
				if (start_seq < log_first_seq)
					goto restart;
			}
		}

		/* The last record to copy. */
		next_seq = log_next_seq;

		len = 0;
		while (len >= 0 && seq < next_seq) {
			const struct printk_log *msg = log_from_idx(idx);
			int textlen;

			textlen = (int)msg_print_text(msg, prev, true, text, SYSLOG_TEXT_BUF);
			idx = log_next(idx);
			seq++;
			prev = msg->flags;

			raw_spin_unlock_irq(&logbuf_lock);
			/* The user buffer is never overrun, whatever arrived meanwhile. */
			if (len + textlen > size) {
				raw_spin_lock_irq(&logbuf_lock);
				break;
			}
			if (copy_to_user(buf + len, text, textlen))
				len = -EFAULT;
			else
				len += textlen;
			raw_spin_lock_irq(&logbuf_lock);

			if (seq < log_first_seq) {
				/* Records vanished meanwhile: go on from the oldest still held. */
				seq = log_first_seq;
				idx = log_first_idx;
				prev = 0;
			}
		}
	}

	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
out_locked:
	raw_spin_unlock_irq(&logbuf_lock);

	kfree(text);
	return len;
}

} // namespace

extern "C" {

int check_syslog_permissions(int type, int source)
{
	/* /proc/kmsg was checked when it was opened. */
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		goto ok;

	if (syslog_action_restricted(type)) {
		if (capable(CAP_SYSLOG))
			goto ok;
		if (capable(CAP_SYS_ADMIN)) {
			if (!cap_sys_admin_warned) {
				cap_sys_admin_warned = true;
				pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
					current->comm, task_pid_nr(current));
			}
			goto ok;
		}
		return -EPERM;
	}
ok:
	/* The security modules have the last word on every action. */
	return security_syslog(type);
}
EXPORT_SYMBOL_GPL(check_syslog_permissions);

int do_syslog(int type, char __user *buf, int len, int source)
{
	bool clear = false;
	int error;

	error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, len))
			return -EFAULT;
		error = wait_event_interruptible(log_wait, syslog_seq != log_next_seq);
		if (error)
			return error;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, len))
			return -EFAULT;
		return syslog_print_all(buf, len, clear);
	case SYSLOG_ACTION_CLEAR:
		syslog_print_all(nullptr, 0, true);
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		/* Console output is on again. */
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD:
		raw_spin_lock_irq(&logbuf_lock);
		syslog_catch_up_locked();
		if (source == SYSLOG_FROM_PROC) {
			error = (int)(log_next_seq - syslog_seq);
		} else {
			u64 seq = syslog_seq;
			u32 idx = syslog_idx;
			u8 prev = syslog_prev;

			error = 0;
			while (seq < log_next_seq) {
				const struct printk_log *msg = log_from_idx(idx);

				error += (int)msg_print_text(msg, prev, true, nullptr, 0);
				idx = log_next(idx);
				seq++;
				prev = msg->flags;
			}
			error -= (int)syslog_partial;
		}
		raw_spin_unlock_irq(&logbuf_lock);
		return error;
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len;
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(syslog, int, type, char __user *, buf, int, len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

} // extern "C"
