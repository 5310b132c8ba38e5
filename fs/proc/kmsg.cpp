/*
 * /proc/kmsg: the kernel log read through the syslog actions, as a reader
 * that consumes what it reads (one such reader is expected at a time).
 */
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/poll.h>
#include <varno/proc_fs.h>
#include "sysfiles.h"
#include <varno/syslog.h>
#include <varno/fcntl.h>
#include <varno/rw.h>

namespace {

int kmsg_open(struct inode *inode, struct file *file)
{
	return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

int kmsg_release(struct inode *inode, struct file *file)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, (int)(count > 0x7fffffff ? 0x7fffffff : count), SYSLOG_FROM_PROC);
}

unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

constinit const struct file_operations proc_kmsg_operations = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

} // namespace

extern "C" int __init proc_kmsg_init(void)
{
	proc_create("kmsg", 0400, nullptr, &proc_kmsg_operations);
	return 0;
}
fs_initcall(proc_kmsg_init);
