/*
 * kernfs: the in-memory hierarchy that sysfs and the control-group file
 * systems hang their directories, attribute files and links on. The tree
 * lives in kernel memory independent of any mount; inodes and dentries are
 * made for its nodes only when a mounted instance is looked at.
 *
 * Every node has two counts: `count` keeps the record alive, `active` counts
 * callers running a callback of the node and, biased by KN_DEACTIVATED_BIAS,
 * says whether the node may still be used. Removal deactivates a subtree and
 * waits until its running callbacks have returned.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/rbtree.h>
#include <varno/list.h>
#include <varno/wait.h>
#include <varno/mutex.h>
#include <varno/idr.h>
#include <varno/fs.h>
#include <varno/err.h>

struct file;
struct dentry;
struct inode;
struct iattr;
struct seq_file;
struct super_block;
struct file_system_type;
struct vm_area_struct;
struct vm_operations_struct;
struct kernfs_open_node;
struct kernfs_iattrs;

enum kernfs_node_type {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
};

#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_FLAG_MASK (~KERNFS_TYPE_MASK)

enum kernfs_node_flag {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_LOCKDEP = 0x0100,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
	KERNFS_EMPTY_DIR = 0x1000,
};

enum kernfs_root_flag {
	/* new nodes stay invisible until the user calls kernfs_activate */
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	/* open checks the inode's read/write bits against the file's callbacks */
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

/* `active` of a node that is not (or no longer) usable: INT_MIN + 1. */
#define KN_DEACTIVATED_BIAS (-2147483647 - 1 + 1)

struct kernfs_elem_dir {
	unsigned long subdirs;
	struct rb_root children;
	struct kernfs_root *root;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open;
	loff_t size;
	struct kernfs_node *notify_next;
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb;
	const void *ns;
	unsigned int hash;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;
	unsigned short flags;
	umode_t mode;
	unsigned int ino;
	struct kernfs_iattrs *iattr;
};

/* The hierarchy's answers to directory-level system calls; any may be NULL. */
struct kernfs_syscall_ops {
	int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
	int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct ida ino_ida;
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers;
	wait_queue_head_t deactivate_waitq;
};

struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	void *priv;
	struct mutex mutex;
	struct mutex prealloc_mutex;
	int event;
	struct list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped;
	const struct vm_operations_struct *vm_ops;
};

/* The user's callbacks of one file. */
struct kernfs_ops {
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

/* One kernfs super block: a mounted (root, namespace tag) pair. */
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

/* Marks a directory whose children carry namespace tags. */
static inline void kernfs_enable_ns(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_NS;
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NS;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Shared state of all hierarchies. */
extern struct mutex kernfs_mutex;

/* Node tree. */
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
				    unsigned int flags);
int kernfs_add_one(struct kernfs_node *kn);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
bool kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns);
unsigned int kernfs_name_hash(const char *name, const void *ns);

/* Lookup and names. */
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);

/* Open files. */
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 loff_t size, const struct kernfs_ops *ops, void *priv,
					 const void *ns, void *key);
void kernfs_notify(struct kernfs_node *kn);
void kernfs_unmap_bin_file(struct kernfs_node *kn);

/* Inodes, attributes, links. */
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);

/* Mounts and super blocks. */
struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
			       unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
const void *kernfs_super_ns(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);

void kernfs_init(void);

#ifdef __cplusplus
}
#endif

/* Convenience forms without a namespace tag. */
static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name,
						    umode_t mode, void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent, const char *name,
							umode_t mode, loff_t size,
							const struct kernfs_ops *ops, void *priv,
							const void *ns)
{
	return __kernfs_create_file(parent, name, mode, size, ops, priv, ns, nullptr);
}

static inline struct kernfs_node *kernfs_create_file(struct kernfs_node *parent, const char *name,
						     umode_t mode, loff_t size,
						     const struct kernfs_ops *ops, void *priv)
{
	return kernfs_create_file_ns(parent, name, mode, size, ops, priv, nullptr);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct kernfs_node *kernfs_walk_and_get(struct kernfs_node *kn, const char *path)
{
	return kernfs_walk_and_get_ns(kn, path, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent,
				const char *new_name)
{
	return kernfs_rename_ns(kn, new_parent, new_name, kn->ns);
}

static inline struct dentry *kernfs_mount(struct file_system_type *fs_type, int flags,
					  struct kernfs_root *root, unsigned long magic,
					  bool *new_sb_created)
{
	return kernfs_mount_ns(fs_type, flags, root, magic, new_sb_created, nullptr);
}
