/*
 * Ready-made operations of in-memory file systems: name operations that only
 * adjust counts and times, directories read straight from the dentry tree,
 * roots filled from a static table, internal pseudo super blocks and shared
 * internal mounts, files whose contents are a kernel buffer (plain,
 * transaction and attribute files), and the generic fsync.
 */
#pragma once
#include <varno/types.h>
#include <varno/mutex.h>
#include <asm/page.h>

struct dentry;
struct delayed_call;
struct dir_context;
struct file;
struct file_operations;
struct file_system_type;
struct iattr;
struct inode;
struct kstat;
struct kstatfs;
struct page;
struct super_block;
struct super_operations;
struct dentry_operations;
struct user_namespace;
struct vfsmount;
struct xattr_handler;
struct fid;
struct file_lock;

#ifndef NAME_MAX
#define NAME_MAX 255
#endif
/* The largest file size: the largest positive loff_t. */
#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)
/* i_flags: an inode of the core's own, unseen by security modules and quotas. */
#ifndef IFL_PRIVATE
#define IFL_PRIVATE 0x200
#endif

/* One entry of simple_fill_super's table; the index is the inode number. */
struct tree_descr {
	const char *name;	/* NULL: a hole; "": the end of the table */
	const struct file_operations *ops;
	int mode;
};

/* The page of a transaction file: the answer length, then the data. */
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};

#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))

/* The open-file state of an attribute file. */
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct super_operations simple_super_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct inode_operations empty_dir_inode_operations;
extern const struct file_operations empty_dir_operations;

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int always_delete_dentry(const struct dentry *dentry);

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos);

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct dentry *mount_pseudo_xattr(struct file_system_type *fs_type, const char *name,
				  const struct super_operations *ops,
				  const struct xattr_handler **xattr,
				  const struct dentry_operations *dops, unsigned long magic);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
/* simple_pin_fs for each of uses entries, with the lock taken once. */
int simple_pin_fs_uses(struct file_system_type *type, struct vfsmount **mount, int *count, int uses);
void simple_release_fs(struct vfsmount **mount, int *count);
/*
 * With the parent locked: its new negative dentry for name, or an error
 * value (-17 for a name that exists).
 */
struct dentry *simple_lookup_new(const char *name, struct dentry *parent);
/*
 * simple_lookup_new for a caller that, holding the parent's lock, has
 * checked the parent's search permission (inode_permission with MAY_EXEC)
 * once for the many names it creates there in that hold.
 */
struct dentry *simple_lookup_new_searchable(const char *name, struct dentry *parent);
/*
 * Creating an entry in an internally mounted file system: pins the mount,
 * locks the parent (the root when null) and looks the name up. Gives the new
 * negative dentry with the parent still locked, or an error value (-17 for a
 * name that exists) with nothing held. After it, either
 * simple_failed_creating (drops all, gives null) or simple_end_creating
 * (unlocks the parent; the lookup's reference stays with the entry).
 */
struct dentry *simple_start_creating(struct file_system_type *type, struct vfsmount **mount,
				     int *count, const char *name, struct dentry *parent);
struct dentry *simple_failed_creating(struct dentry *dentry, struct vfsmount **mount, int *count);
struct dentry *simple_end_creating(struct dentry *dentry);
struct inode *alloc_anon_inode(struct super_block *s);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
int anon_set_page_dirty(struct page *page);

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
				const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
			       const void __user *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos,
				const void *from, size_t available);
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
int simple_open(struct inode *inode, struct file *file);
int simple_nosetlease(struct file *file, long arg, struct file_lock **flp, void **priv);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
void kfree_link(void *p);
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen));
#ifdef __cplusplus
}
#endif

/* An attribute file's open operation and its file operations, for one get/set pair. */
#define DEFINE_SIMPLE_ATTRIBUTE(__fops, __get, __set, __fmt)                       \
	static int __fops##_open(struct inode *inode, struct file *file)           \
	{                                                                          \
		return simple_attr_open(inode, file, __get, __set, __fmt);         \
	}                                                                          \
	static constinit const struct file_operations __fops = {                  \
		.owner = THIS_MODULE,                                              \
		.read = simple_attr_read,                                          \
		.write = simple_attr_write,                                        \
		.open = __fops##_open,                                             \
		.release = simple_attr_release,                                    \
	}
