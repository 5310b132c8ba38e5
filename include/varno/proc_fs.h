/*
 * The proc file system as other subsystems see it: entries registered in a
 * tree below /proc, each with its own file operations, data and owner.
 * Files of an entry stay safe to use while the entry is removed: calls that
 * are running finish before removal returns, later calls fail, and the
 * release of every open file runs exactly once.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/spinlock.h>
#include <varno/uidgid.h>
#include <varno/signal_types.h>

typedef u16 umode_t;

struct completion;
struct file_operations;
struct inode_operations;
struct inode;
struct file;
struct pid_namespace;
struct task_struct;
struct seq_file;

/*
 * One static entry of /proc. Its name is stored inline after the record
 * (name points there; the root's points at a constant).
 */
struct proc_dir_entry {
	unsigned int low_ino;
	umode_t mode;
	u32 nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	const struct inode_operations *proc_iops;
	const struct file_operations *proc_fops;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	void *data;
	atomic_t count;
	/* Callers inside the operations; the bias below is added once removal starts. */
	atomic_t in_use;
	struct completion *pde_unload_completion;
	struct list_head pde_openers;
	spinlock_t pde_unload_lock;
	u8 namelen;
	const char *name;
};

/* The value in_use takes once removal has begun and the last caller has left. */
constexpr int PDE_UNLOAD_BIAS = (int)0x80000000U;

#ifdef __cplusplus
extern "C" {
#endif

extern struct proc_dir_entry proc_root;

/* Creation: NULL parent means /proc; name may hold "/"-separated existing directories. */
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *proc_fops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *proc_fops);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data);
/* A permanently empty directory below /proc where other file systems are mounted. */
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);

void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);

/* The data given at creation of the entry of a /proc inode, and that of its parent. */
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

/* Removal waits for running calls and runs the owed releases of open files. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

/* Start-up: the inode cache, the file-system type and the static tree. */
void proc_root_init(void);
/* Drops the cached /proc names of a task being released, in every namespace that sees it. */
void proc_flush_task(struct task_struct *task);
/* The header, then the set in hexadecimal, highest signals first, and a line feed. */
void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set);

#ifdef __cplusplus
}
#endif
