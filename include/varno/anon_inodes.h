/*
 * Files for kernel objects that have no file of their own: they all share
 * one inode of the internal "anon_inodefs" file system, each with a dentry
 * named after the kind of object ("anon_inode:<name>").
 */
#pragma once
#include <varno/fs.h>

#ifdef __cplusplus
extern "C" {
#endif
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags);
/* The same, installed in a new descriptor of the current task (O_CLOEXEC in flags applies). */
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
#ifdef __cplusplus
}
#endif
