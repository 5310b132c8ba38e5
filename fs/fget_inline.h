/*
 * A descriptor's file with a reference taken, in line (fget's body).
 */
#pragma once
#include <varno/atomic.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>

/*
 * The lookup and reference of __fget, in line in fget and fget_raw, and in
 * the asynchronous submission, which looks a file up for every request: a
 * call of its own would be most of their cost.
 */
static __always_inline struct file *fget_counted(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file;

	rcu_read_lock();
loop:
	file = fcheck_files(files, fd);
	if (file) {
		if (file->f_mode & mask) {
			file = nullptr;
		} else {
			/* A zero count: the file is on its way out (a dup2 replaced it); look again. */
			long c = atomic_long_read(&file->f_count);
			for (;;) {
				if (c == 0)
					goto loop;
				long seen = atomic_long_cmpxchg(&file->f_count, c, c + 1);
				if (seen == c)
					break;
				c = seen;
			}
		}
	}
	rcu_read_unlock();
	return file;
}
