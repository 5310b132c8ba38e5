/*
 * What the parts of the file-system core share among themselves and nobody
 * outside fs/ may call. Each area keeps its declarations in its own block.
 */
#pragma once
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/fdtable.h>
#include <varno/sched.h>

/*
 * A count kept per processor, summed over the processors; the sum reads as 0
 * while an increment on one processor has not yet met its decrement on another.
 */
static inline long sum_percpu_count(long *counter)
{
	long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(counter, cpu);
	return sum < 0 ? 0 : sum;
}

/* Dentry cache. */
/* The d_flags bits that d_set_d_op adds for the operations op. */
constexpr unsigned int d_op_flags(const struct dentry_operations *op)
{
	return (op->d_hash ? D_HAS_HASH_OP : 0) | (op->d_compare ? D_HAS_COMPARE_OP : 0) |
	       (op->d_revalidate ? D_HAS_REVALIDATE_OP : 0) |
	       (op->d_weak_revalidate ? D_HAS_WEAK_REVALIDATE_OP : 0) |
	       (op->d_delete ? D_HAS_DELETE_OP : 0) | (op->d_prune ? D_HAS_PRUNE_OP : 0) |
	       (op->d_real ? D_HAS_REAL_OP : 0);
}

/* Inode cache. */
void inode_init_early(void);
void inode_init(void);
/* Allocated inodes and inodes on an LRU, per processor (summed for "inode-nr"). */
DECLARE_PER_CPU(long, nr_inodes);
DECLARE_PER_CPU(long, nr_unused);
/* This processor's batch of get_next_ino numbers. */
DECLARE_PER_CPU(unsigned int, last_ino);
void inode_sb_list_del(struct inode *inode);
/* Drops the inode's reference on its writeback context (fs/fs-writeback_cgroup.cpp). */
void inode_detach_wb(struct inode *inode);
/*
 * The same for a live inode the flusher may still hold: waits for its
 * write-out and takes it off the context's lists first (fs/fs-writeback.cpp).
 */
void inode_wait_and_detach_wb(struct inode *inode);
/*
 * Moving an inode onto (after head) or off a writeback context's lists,
 * list_lock held (fs/fs-writeback.cpp): they keep the context's dirty-I/O
 * state in step with its lists. The move returns whether it made the
 * context dirty.
 */
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head);
void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb);

/* Super blocks and file-system types. */
#ifdef __cplusplus
extern "C" {
#endif
/* iterate_supers with s_umount held for writing (the emergency remount). */
void iterate_supers_exclusive(void (*f)(struct super_block *, void *), void *arg);
/* iterate_supers with no lock of the super block held, over every one: @f takes what it needs. */
void iterate_supers_unlocked(void (*f)(struct super_block *, void *), void *arg);

/* Every nested freeze of every mounted device undone (the emergency thaw's work). */
void thaw_all_supers(void);

/* Dropping clean caches (fs/drop_caches.cpp); its row's handler is in <varno/mm.h>. */
void drop_pagecache_sb(struct super_block *sb);
#ifdef __cplusplus
}
#endif

/* Mounts. */

/* Path walk and permission. */
#include <varno/delayed_call.h>
struct filename;

/* One pending symbolic link of a walk. */
struct saved {
	struct path link;
	struct delayed_call done;
	const char *name;	/* where the enclosing name resumes; NULL for a trailing link */
	unsigned seq;
};

/* The state of one path walk; lives on the stack of the function driving it. */
struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;	/* path.dentry's inode as read on arrival */
	unsigned int flags;
	unsigned seq, m_seq;
	int last_type;
	unsigned depth;
	int total_link_count;
	struct saved *stack, internal[2];
	struct filename *name;
	struct nameidata *saved;
	struct inode *link_inode;
	unsigned root_seq;
	int dfd;
};

/* walk_component's flags. */
#define WALK_GET	1
#define WALK_PUT	2

void set_nameidata(struct nameidata *nd, int dfd, struct filename *name);
void restore_nameidata(void);
const char *path_init(struct nameidata *nd, unsigned flags);
int link_path_walk(const char *name, struct nameidata *nd);
int walk_component(struct nameidata *nd, int flags);
int handle_dots(struct nameidata *nd, int type);
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp);
struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags);
int follow_managed(struct path *path, struct nameidata *nd);
int should_follow_link(struct nameidata *nd, struct path *link, int follow, struct inode *inode,
		       unsigned seq);
void path_to_nameidata(const struct path *path, struct nameidata *nd);
void put_link(struct nameidata *nd);
const char *trailing_symlink(struct nameidata *nd);
int complete_walk(struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
int unlazy_walk(struct nameidata *nd, struct dentry *dentry, unsigned seq);
int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path);
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path,
		    struct path *root);
struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags,
				  struct path *parent, struct qstr *last, int *type);
int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags);
struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
			       unsigned int lookup_flags);
struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags);
/*
 * lookup_one_len of the whole NUL-terminated name. searchable: the caller,
 * holding base's lock, has already checked its search permission
 * (MAY_EXEC) in the same hold, and the check is not repeated.
 */
struct dentry *lookup_one_string(const char *name, struct dentry *base, bool searchable);
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags);
void follow_mount(struct path *path);
int check_sticky(struct inode *dir, struct inode *inode);
/* Debug counters of the walk tests: walks that finished in RCU mode and in reference mode. */
extern atomic_long_t nd_walks_rcu, nd_walks_ref;

/* Open files and name operations. */
/* What an open asks for, built from the user's flags and mode. */
struct open_flags {
	int open_flag;
	umode_t mode;
	int acc_mode;
	int intent;
	int lookup_flags;
};

/* A file system's report that an open found a stale handle; the walk is retried. */
#define EOPENSTALE	518

/* A victim its file system will not let go (no built-in file system sets it). */
#ifndef D_DELETE_BUSY
#define D_DELETE_BUSY	0x00001000
#endif

int build_open_flags(int flags, umode_t mode, struct open_flags *op);
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op);
int may_open(const struct path *path, int acc_mode, int flag);
int may_create(struct inode *dir, struct dentry *child);
int may_delete(struct inode *dir, struct dentry *victim, bool isdir);
int try_break_deleg(struct inode *inode, struct inode **delegated_inode);
int break_deleg_wait(struct inode **delegated_inode);
/* The open-file counts: the exact sum (refreshing files_stat), and the limit for a memory size. */
unsigned long get_nr_files_exact(void);
unsigned long files_maxfiles_for(unsigned long totalram_pages, unsigned long free_pages);

/* Descriptor lookups (fs/file.cpp). */
/*
 * The file at fd of a table only its task uses, or null when absent or of a
 * refused mode: no reference is taken, as nobody else can close it meanwhile.
 */
static __always_inline struct file *fcheck_unshared(struct files_struct *files, unsigned int fd, fmode_t mask)
{
	struct file *file = fcheck_files(files, fd);

	return file && likely(!(file->f_mode & mask)) ? file : nullptr;
}


/* Attributes, directory reading, extended attributes and ACLs. */
#ifdef __cplusplus
extern "C" {
#endif
struct posix_acl;
/* ACL rewrites on a private copy: at creation (0 equivalent to the mode, 1 not) and at chmod. */
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode);
/* The directory-reading calls on an open file whose position lock the caller holds. */
struct varno_dirent;
struct varno_dirent64;
struct old_varno_dirent;
long do_old_readdir(struct file *file, struct old_varno_dirent __user *dirent);
long do_getdents(struct file *file, struct varno_dirent __user *dirent, unsigned int count);
long do_getdents64(struct file *file, struct varno_dirent64 __user *dirent, unsigned int count);
/* The extended-attribute calls on a found dentry (user name, value and buffers). */
long do_setxattr(struct dentry *d, const char __user *name, const void __user *value, size_t size,
		 int flags);
ssize_t do_getxattr(struct dentry *d, const char __user *name, void __user *value, size_t size);
ssize_t do_listxattr(struct dentry *d, char __user *list, size_t size);
long do_removexattr(struct dentry *d, const char __user *name);
#ifdef __cplusplus
}
#endif

/* The path forms of the system calls. */
#include <varno/mount.h>
#include <varno/errno.h>
/*
 * @op(path) on what @dfd and @pathname name, with write access to its mount
 * held when @write. A stale answer is tried once more with every name
 * revalidated.
 */
template <typename Op>
long user_path_op(int dfd, const char __user *pathname, unsigned int lookup_flags, bool write,
		  Op op)
{
	struct path path;
	long error;

retry:
	error = user_path_at(dfd, pathname, lookup_flags, &path);
	if (error)
		return error;
	if (write) {
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = op(&path);
			mnt_drop_write(path.mnt);
		}
	} else {
		error = op(&path);
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}
