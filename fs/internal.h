/*
 * What the parts of the file-system core share among themselves and nobody
 * outside fs/ may call. Each area keeps its declarations in its own block.
 */
#pragma once
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>

/* Dentry cache. */

/* Inode cache. */
#include <varno/percpu.h>
void inode_init_early(void);
void inode_init(void);
/* Allocated inodes and inodes on an LRU, per processor (summed for "inode-nr"). */
DECLARE_PER_CPU(long, nr_inodes);
DECLARE_PER_CPU(long, nr_unused);
/* This processor's batch of get_next_ino numbers. */
DECLARE_PER_CPU(unsigned int, last_ino);
void inode_sb_list_del(struct inode *inode);
/* Drops the inode's writeback context (the writeback stand-in keeps none). */
void inode_detach_wb(struct inode *inode);

/* Super blocks and file-system types. */
#ifdef __cplusplus
extern "C" {
#endif
extern int sysctl_vfs_cache_pressure;
/* iterate_supers with s_umount held for writing (the emergency remount). */
void iterate_supers_exclusive(void (*f)(struct super_block *, void *), void *arg);
/* Fills a new root-file-system super block (also the fill of test instances of it). */
int rootfs_fill_super(struct super_block *sb, void *data, int silent);
#ifdef __cplusplus
}
#endif

/* Mounts. */

/* Path walk and permission. */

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
#ifdef __cplusplus
}
#endif
