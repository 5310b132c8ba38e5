/*
 * debugfs: the unstructured debugging file system. Kernel code publishes
 * directories, files with its own file operations, typed files that show one
 * variable, symbolic links and automount points with a single call each; a
 * NULL parent means the top directory. Every entry lives in one internal
 * instance of the file system, mounted on first use; user space mounts the
 * same instance ("mount -t debugfs", conventionally on /sys/kernel/debug).
 *
 * A file may be removed while it is open: its operations are fenced by a
 * sleepable RCU domain, and removal returns only once no fenced operation of
 * the removed file is running. Later calls see -EIO.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/atomic.h>

struct dentry;
struct device;
struct seq_file;
struct vfsmount;
struct srcu_struct;

/* The magic number of the file system's super block. */
#define DEBUGFS_MAGIC 0x64626720

/* The bytes a blob file shows. */
struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

/* One named 32-bit register of a register set, at offset from its base. */
struct debugfs_reg32 {
	char *name;
	unsigned long offset;
};

struct debugfs_regset32 {
	const struct debugfs_reg32 *regs;
	int nregs;
	void *base;
};

/* The automount function of debugfs_create_automount: the mount to place, or an error. */
typedef struct vfsmount *(*debugfs_automount_t)(struct dentry *, void *);

#ifdef __cplusplus
extern "C" {
#endif
/* Whose read sections fence the operations of every debugfs file. */
extern struct srcu_struct debugfs_srcu;

/*
 * Creation: the new entry's dentry, or NULL on any failure (the name exists,
 * no memory, an error-pointer parent).
 */
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops);
/* The same, whose operations fence themselves (debugfs_use_file_start). */
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops);
struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent,
					void *data, const struct file_operations *fops,
					loff_t file_size);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
struct dentry *debugfs_create_automount(const char *name, struct dentry *parent,
					debugfs_automount_t f, void *data);

/* Removes a file or an empty directory; NULL and error pointers are ignored. */
void debugfs_remove(struct dentry *dentry);
/* Removes a directory with everything below it. */
void debugfs_remove_recursive(struct dentry *dentry);
/* Moves old_dentry into new_dir as new_name: old_dentry, or NULL when refused. */
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry,
			      struct dentry *new_dir, const char *new_name);
bool debugfs_initialized(void);

/*
 * Fencing for operations of files made with debugfs_create_file_unsafe:
 * start enters the read section (always; *srcu_idx is set) and gives -EIO
 * when the file has been removed; finish leaves it.
 */
int debugfs_use_file_start(const struct dentry *dentry, int *srcu_idx);
void debugfs_use_file_finish(int srcu_idx);
ssize_t debugfs_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

/* Files showing one variable; the mode decides read-write, read-only or write-only. */
struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent,
				    unsigned long *value);
struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent,
				     size_t *value);
struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent,
				       atomic_t *value);
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
				   bool *value);
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob);
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent,
					u32 *array, u32 elements);
struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
				       struct debugfs_regset32 *regset);
void debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs,
			  void *base, char *prefix);
/* A 0444 file whose one record read_fn writes for dev; error pointers on failure. */
struct dentry *debugfs_create_devm_seqfile(struct device *dev, const char *name,
					   struct dentry *parent,
					   int (*read_fn)(struct seq_file *s, void *data));

ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count,
				loff_t *ppos);
#ifdef __cplusplus
}
#endif

