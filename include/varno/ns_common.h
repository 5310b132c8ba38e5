/*
 * The header every kind of namespace starts with: the namespace file's
 * stashed dentry, the operations of its kind, and its inode number.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct proc_ns_operations;

struct ns_common {
	atomic_long_t stashed;
	const struct proc_ns_operations *ops;
	unsigned int inum;
};
