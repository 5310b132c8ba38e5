/*
 * The debugfs calls for host tests, declared without <varno/fs.h> (which
 * cannot share a translation unit with the host's C library), and the
 * kernel-side fixture of debugfs_fixture.cpp.
 */
#pragma once

struct dentry;
struct file;
struct file_operations;

extern "C" {
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, unsigned short mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);
struct dentry *debugfs_standin_lookup(struct dentry *parent, const char *name);
int debugfs_standin_open(struct dentry *dentry, struct file *file);
int debugfs_standin_release(struct file *file);

/* Operations whose open hands the inode's data to the file and counts. */
extern const struct file_operations debugfs_test_fops;
extern int debugfs_test_opens, debugfs_test_releases;
/* The mode of an entry's inode. */
unsigned int debugfs_test_mode(struct dentry *d);
}
