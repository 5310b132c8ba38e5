/*
 * tracefs: the file system of the tracing control and output files. Only
 * kernel code creates and removes its entries, with the operations it
 * supplies; user space may make and remove directories only in the one
 * instances directory, whose callbacks turn them into trace instances.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>

struct dentry;
struct file_operations;

#define TRACEFS_MAGIC 0x74726163
/* Permission bits of the root unless "mode=" says otherwise. */
#define TRACEFS_DEFAULT_MODE 0700

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations tracefs_file_operations;

/* A NULL parent is the root. NULL on any failure (the name exists, no memory). */
struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
/* One file of tracefs_create_files: tracefs_create_file's arguments but the parent. */
struct tracefs_file_desc {
	const char *name;
	umode_t mode;
	void *data;
	const struct file_operations *fops;
};
/*
 * The n files, in order, in one parent, each exactly as tracefs_create_file
 * makes it (a failed one does not stop the others), with the parent locked
 * once for all of them. Returns how many were made; dentries, when given,
 * gets each file's dentry (NULL for one that failed).
 */
int tracefs_create_files(struct dentry *parent, const struct tracefs_file_desc *files, int n,
			 struct dentry **dentries);
struct dentry *tracefs_create_dir(const char *name, struct dentry *parent);
/*
 * The one directory in which user space mkdir and rmdir call mkdir(name)
 * and rmdir(name); a second one is refused with a warning.
 */
struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name));
/* NULL and error pointers are ignored. */
void tracefs_remove(struct dentry *dentry);
void tracefs_remove_recursive(struct dentry *dentry);
bool tracefs_initialized(void);
#ifdef __cplusplus
}
#endif
