/*
 * STAND-IN for the descriptor-number half of open until descriptor tables
 * exist: no task has a table to reserve a number in, so an open by a
 * system call fails with -EMFILE after its checks; opens by the kernel
 * (filp_open, dentry_open) need no number and work.
 */
#include <varno/file.h>
#include <varno/errno.h>
#include <varno/bug.h>

extern "C" int get_unused_fd_flags(unsigned int flags)
{
	return -EMFILE;
}

/* Nothing can have been reserved. */
extern "C" void put_unused_fd(unsigned int fd)
{
	WARN_ON_ONCE(1);
}

extern "C" void fd_install(unsigned int fd, struct file *file)
{
	BUG();
}
