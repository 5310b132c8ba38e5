/*
 * debugfs: the unstructured debugging file system. Subsystems hang
 * directories and files with their own file operations here; a NULL parent
 * means the debugfs root.
 *
 * STAND-IN until debugfs itself is built on the file-system core: fs/debugfs/debugfs_standin.cpp
 * records the entries (name, mode, parent, data, file operations) in memory
 * and nothing is mounted. The debugfs_standin_* calls let in-kernel tests find
 * an entry and drive its file operations on a struct file.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>

struct dentry;

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The new entry's dentry, or NULL when it cannot be created (no memory, the
 * name exists in the parent). An error-pointer parent is handed back as it is.
 */
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
/* Removes a file or an empty directory; NULL and error pointers are ignored. */
void debugfs_remove(struct dentry *dentry);
/* Removes a directory with everything below it. */
void debugfs_remove_recursive(struct dentry *dentry);

/* STAND-IN test hooks: the entry called name under parent (NULL: the root), or NULL. */
struct dentry *debugfs_standin_lookup(struct dentry *parent, const char *name);
/*
 * Sets file up as an open instance of the entry's inode (f_inode, f_op,
 * f_path, readable and writable, position 0) and calls the open operation;
 * its result, or -ENOENT for a directory.
 */
int debugfs_standin_open(struct dentry *dentry, struct file *file);
/* Calls the release operation of a file that debugfs_standin_open opened. */
int debugfs_standin_release(struct file *file);
#ifdef __cplusplus
}
#endif
