/*
 * /dev/kmsg: every opener gets its own cursor over the log ring and reads
 * one record per call in the extended form "pri,seq,usec,flag;text";
 * writes inject messages, rate-limited per open file unless the mode
 * ("printk_devkmsg", "printk.devkmsg=") says otherwise.
 */
#include <varno/syslog.h>
#include <varno/sysctl.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/poll.h>
#include <varno/mutex.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

enum devkmsg_log_bits {
	__DEVKMSG_LOG_BIT_ON = 0,
	__DEVKMSG_LOG_BIT_OFF,
	__DEVKMSG_LOG_BIT_LOCK,
};

enum devkmsg_log_masks {
	DEVKMSG_LOG_MASK_ON = 1 << __DEVKMSG_LOG_BIT_ON,
	DEVKMSG_LOG_MASK_OFF = 1 << __DEVKMSG_LOG_BIT_OFF,
	DEVKMSG_LOG_MASK_LOCK = 1 << __DEVKMSG_LOG_BIT_LOCK,
};

/* Keep both the 'on' and 'off' bits clear, i.e. ratelimit by default. */
#define DEVKMSG_LOG_MASK_DEFAULT 0

#define DEVKMSG_STR_MAX_SIZE 10

extern "C" {
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";
}

namespace {

constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;

unsigned int devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;

struct devkmsg_user {
	u64 seq;
	u32 idx;
	u8 prev;
	struct ratelimit_state rs;
	struct mutex lock;
	char buf[CONSOLE_EXT_LOG_MAX];
};

/* Sets the mode from the start of str; the keyword's length, or -EINVAL. */
int __control_devkmsg(const char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
		return 9;
	}
	return -EINVAL;
}

int __init control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0)
		return 1;

	/* Keep the text in step with the mode the option chose. */
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strcpy(devkmsg_log_str, "on");
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strcpy(devkmsg_log_str, "off");
	/* "ratelimit" is already the text. */

	/* The sysctl cannot change what the command line chose. */
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 0;
}
__setup("printk.devkmsg=", control_devkmsg);

ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	char *buf, *line;
	int level = default_message_loglevel;
	int facility = 1; /* LOG_USER */
	struct file *file = iocb->ki_filp;
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	size_t len = iov_iter_count(from);
	ssize_t ret = (ssize_t)len;

	if (!user || len > LOG_LINE_MAX)
		return -EINVAL;

	/* Ignore when user logging is disabled. */
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return (ssize_t)len;

	/* Ratelimit when not explicitly enabled. */
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
		if (!___ratelimit(&user->rs, current->comm))
			return ret;
	}

	buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	buf[len] = '\0';
	if (copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}

	/*
	 * "<N>" at the start sets level and facility: the facility is never
	 * 0 (the kernel's), so prefixes in user text stay uninterpreted.
	 */
	line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u;

		u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			level = u & 7;
			if ((u >> 3) & 0xff)
				facility = (u >> 3) & 0xff;
			endp++;
			len -= endp - line;
			line = endp;
		}
	}

	printk_emit(facility, level, nullptr, 0, "%s", line);
	kfree(buf);
	return ret;
}

ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	struct printk_log *msg;
	size_t len;
	ssize_t ret;

	if (!user)
		return -EBADF;

	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;
	raw_spin_lock_irq(&logbuf_lock);
	while (user->seq == log_next_seq) {
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			raw_spin_unlock_irq(&logbuf_lock);
			goto out;
		}

		raw_spin_unlock_irq(&logbuf_lock);
		ret = wait_event_interruptible(log_wait, user->seq != log_next_seq);
		if (ret)
			goto out;
		raw_spin_lock_irq(&logbuf_lock);
	}

	if (user->seq < log_first_seq) {
		/* The reader lost records; it continues with the oldest one held. */
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		ret = -EPIPE;
		raw_spin_unlock_irq(&logbuf_lock);
		goto out;
	}

	msg = log_from_idx(user->idx);
	len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq, user->prev);
	len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg),
				  msg->dict_len, log_text(msg), msg->text_len);

	user->prev = msg->flags;
	user->idx = log_next(user->idx);
	user->seq++;
	raw_spin_unlock_irq(&logbuf_lock);

	if (len > count) {
		ret = -EINVAL;
		goto out;
	}

	if (copy_to_user(buf, user->buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = (ssize_t)len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	loff_t ret = 0;

	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;

	raw_spin_lock_irq(&logbuf_lock);
	switch (whence) {
	case SEEK_SET:
		/* The first record. */
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		break;
	case SEEK_DATA:
		/* The records since the last syslog clear. */
		user->idx = clear_idx;
		user->seq = clear_seq;
		break;
	case SEEK_END:
		/* After the last record. */
		user->idx = log_next_idx;
		user->seq = log_next_seq;
		break;
	default:
		ret = -EINVAL;
	}
	raw_spin_unlock_irq(&logbuf_lock);
	return ret;
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	unsigned int ret = 0;

	if (!user)
		return POLLERR | POLLNVAL;

	poll_wait(file, &log_wait, wait);

	raw_spin_lock_irq(&logbuf_lock);
	if (user->seq < log_next_seq) {
		/* Records were lost since the last read. */
		if (user->seq < log_first_seq)
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		else
			ret = POLLIN | POLLRDNORM;
	}
	raw_spin_unlock_irq(&logbuf_lock);
	return ret;
}

int devkmsg_open(struct inode *inode, struct file *file)
{
	struct devkmsg_user *user;
	int err;

	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;

	/* Write-only does not need any file context. */
	if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
		err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}

	user = (struct devkmsg_user *)kmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;

	ratelimit_state_init(&user->rs, 5 * HZ, 10);
	ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);

	mutex_init(&user->lock);

	raw_spin_lock_irq(&logbuf_lock);
	user->idx = log_first_idx;
	user->seq = log_first_seq;
	user->prev = 0;
	raw_spin_unlock_irq(&logbuf_lock);

	file->private_data = user;
	return 0;
}

int devkmsg_release(struct inode *inode, struct file *file)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;

	if (!user)
		return 0;

	if (user->rs.missed) {
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
			user->rs.missed);
		user->rs.missed = 0;
	}

	mutex_destroy(&user->lock);
	kfree(user);
	return 0;
}

} // namespace

extern "C" {

const struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};
EXPORT_SYMBOL(kmsg_fops);

int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old;
	int err;

	if (write) {
		if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
			return -EINVAL;

		old = devkmsg_log;
		strncpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
	}

	err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err)
		return err;

	if (write) {
		err = __control_devkmsg(devkmsg_log_str);

		/*
		 * Only the keyword itself and its newline are accepted: "off"
		 * followed by anything else is refused like a wrong word.
		 */
		if (err < 0 || (err + 1 != (int)*lenp)) {
			/* ... and restore old setting. */
			devkmsg_log = old;
			strncpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
			return -EINVAL;
		}
	}
	return 0;
}

} // extern "C"
