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

struct address_space {
	struct inode *host;
	struct rb_root i_mmap;           /* the areas mapping this object, by page range */
	struct rw_semaphore i_mmap_rwsem;
	atomic_t i_mmap_writable;        /* shared writable areas; negative: writable mappings denied */
	unsigned long flags;             /* AS_* bits */
};

/* Inode flag (i_flags): writes only append to the file. */
#ifndef S_APPEND
#define S_APPEND 4
#endif

/* mm_take_all_locks holds this mapping's i_mmap_rwsem. */
#define AS_MM_ALL_LOCKS 2

static inline struct file *get_file(struct file *f)
{
	atomic_long_add(1, &f->f_count);
	return f;
}

static inline void fput(struct file *f) { atomic_long_add(-1, &f->f_count); }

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
