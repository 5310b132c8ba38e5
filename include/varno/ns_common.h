/*
 * What every kind of namespace embeds: the dentry its namespace file last
 * used, its kind's operations and its inode number.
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
