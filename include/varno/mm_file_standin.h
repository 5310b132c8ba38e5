/*
 * STAND-IN for the file side the mapping code needs until the VFS, file
 * descriptor tables and the page cache exist: a file mapping object with
 * only the members the area code touches, file references counted on
 * f_count alone (no release path exists yet), no write denial (no inode
 * keeps a writer count yet), and no descriptor table to look a number up
 * in. The VFS issue replaces this header with the real definitions.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/errno.h>
#include <varno/fs.h>


static inline struct file *get_file(struct file *f)
{
	atomic_long_add(1, &f->f_count);
	return f;
}

/* The last reference runs the file's release, if it has one. */
static inline void fput(struct file *f)
{
	if (atomic_long_add_return(-1, &f->f_count) == 0 && f->f_op && f->f_op->release)
		f->f_op->release(f->f_inode, f);
}

/* No descriptor table: no number names a file. */
static inline struct file *fget(unsigned int fd) { return nullptr; }

/* Writers of an executable's inode are not counted yet: denial always succeeds. */
static inline int deny_write_access(struct file *file) { return 0; }
static inline void allow_write_access(struct file *file) {}

static inline int mapping_map_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	while (c >= 0) {
		int seen = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
		if (seen == c)
			return 0;
		c = seen;
	}
	return -EPERM;
}
static inline void mapping_unmap_writable(struct address_space *mapping)
{
	atomic_dec(&mapping->i_mmap_writable);
}
