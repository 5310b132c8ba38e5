/*
 * Files, inodes and their operations tables: what a driver or file system
 * fills in and what the file-system core hands it.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/uidgid.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/llist.h>
#include <varno/path.h>
#include <varno/list.h>
#include <varno/list_bl.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/percpu-rwsem_types.h>
#include <varno/rwlock.h>
#include <varno/wait.h>
#include <varno/time64.h>
#include <varno/workqueue.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/list_lru.h>
#include <varno/shrinker.h>

struct address_space;
struct cred;
struct dir_context;
struct file;
struct file_lock;
struct inode_operations;
struct iov_iter;
struct kiocb;
struct module;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct super_block;
struct vm_area_struct;

typedef u16 umode_t;
typedef unsigned int fmode_t;

/* f_mode */
#define FM_READ		((fmode_t)0x1)
#define FM_WRITE	((fmode_t)0x2)
#define FM_LSEEK	((fmode_t)0x4)
#define FM_PREAD	((fmode_t)0x8)
#define FM_PWRITE	((fmode_t)0x10)
#define FM_PATH		((fmode_t)0x4000)
#define FM_ATOMIC_POS	((fmode_t)0x8000)
#define FM_WRITER	((fmode_t)0x10000)
#define FM_CAN_READ	((fmode_t)0x20000)
#define FM_CAN_WRITE	((fmode_t)0x40000)
#define FM_NONOTIFY	((fmode_t)0x4000000)

/* The memory-mapping code names the two access bits this way. */
#define FMODE_READ	FM_READ
#define FMODE_WRITE	FM_WRITE

/* Open flags (f_flags), as user programs pass them. */
#define O_ACCMODE	00000003
#define O_RDONLY	00000000
#define O_WRONLY	00000001
#define O_RDWR		00000002
#define O_CREAT		00000100
#define O_EXCL		00000200
#define O_NOCTTY	00000400
#define O_TRUNC		00001000
#define O_APPEND	00002000
#define O_NONBLOCK	00004000
#define O_DSYNC		00010000
#define FASYNC		00020000
#define O_DIRECT	00040000
#define O_LARGEFILE	00100000
#define O_DIRECTORY	00200000
#define O_NOFOLLOW	00400000
#define O_NOATIME	01000000
#define O_CLOEXEC	02000000

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	int (*iterate)(struct file *, struct dir_context *);
	int (*iterate_shared)(struct file *, struct dir_context *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
					   unsigned long, unsigned long);
	int (*check_flags)(int);
	int (*setfl)(struct file *, unsigned long);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t,
				unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t,
			       unsigned int);
	int (*setlease)(struct file *, long, struct file_lock **, void **);
	long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *, struct file *);
};

struct posix_acl;
struct kstat;
struct iattr;
struct kstatfs;
struct fiemap_extent_info;
struct delayed_call;
struct open_flags;
struct nameidata;
struct xattr_handler;
struct export_operations;
struct backing_dev_info;
struct bdi_writeback;
struct block_device;
struct cdev;
struct file_lock_context;
struct user_namespace;
struct writeback_control;
struct vfsmount;
struct mount;
struct pid;
struct shrinker_state;
struct fs_pin;
struct dentry_operations;

/*
 * A file's page cache and the mappings of it. The page-cache work adds its
 * members (page tree, counts, operations) after the ones here.
 */
struct address_space {
	struct inode *host;
	struct rb_root i_mmap;           /* the areas mapping this object, by page range */
	struct rw_semaphore i_mmap_rwsem;
	atomic_t i_mmap_writable;        /* shared writable areas; negative: writable mappings denied */
	unsigned long flags;             /* AS_* bits */
	unsigned long nrpages;           /* pages in the cache */
	const struct address_space_operations *a_ops;
	gfp_t gfp_mask;
	void *private_data;
};

/* mm_take_all_locks holds this mapping's i_mmap_rwsem. */
#define AS_MM_ALL_LOCKS 2

/* Address-space operations: the page-cache work fills these in. */
struct address_space_operations {
	int (*writepage)(struct page *, struct writeback_control *);
	int (*readpage)(struct file *, struct page *);
	int (*set_page_dirty)(struct page *);
};

/* File types and permission bits of i_mode (host tests may have them already). */
#ifndef S_IFMT
#define S_IFMT		00170000
#define S_IFSOCK	0140000
#define S_IFLNK		0120000
#define S_IFREG		0100000
#define S_IFBLK		0060000
#define S_IFDIR		0040000
#define S_IFCHR		0020000
#define S_IFIFO		0010000
#define S_ISUID		0004000
#define S_ISGID		0002000
#define S_ISVTX		0001000
#define S_ISLNK(m)	(((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m)	(((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m)	(((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m)	(((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m)	(((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m)	(((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m)	(((m) & S_IFMT) == S_IFSOCK)
#define S_IRWXU		00700
#define S_IRUSR		00400
#define S_IWUSR		00200
#define S_IXUSR		00100
#define S_IRWXG		00070
#define S_IRGRP		00040
#define S_IWGRP		00020
#define S_IXGRP		00010
#define S_IRWXO		00007
#define S_IROTH		00004
#define S_IWOTH		00002
#define S_IXOTH		00001
#endif
#define S_IRWXUGO	(S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO	(S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO		(S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO		(S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO		(S_IXUSR | S_IXGRP | S_IXOTH)

/* i_state */
#define I_DIRTY_SYNC		0x1
#define I_DIRTY_DATASYNC	0x2
#define I_DIRTY_PAGES		0x4
#define I_NEW			0x8
#define I_WILL_FREE		0x10
#define I_FREEING		0x20
#define I_CLEAR			0x40
#define I_SYNC			0x80
#define I_REFERENCED		0x100
#define I_DIO_DONE		0x200
#define __I_DIO_WAKEUP		9
#define I_RELINKABLE		0x400
#define I_DIRTY_TIME		0x800
#define I_DIRTY_TIME_EXPIRED	0x1000
#define I_SWITCHING_WB		0x2000
#define __I_NEW			3
#define __I_SYNC		7
#define I_DIRTY			(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_DIRTY_ALL		(I_DIRTY | I_DIRTY_TIME)

/* i_flags */
#define IFL_SYNC		0x1
#define IFL_NOATIME		0x2
#define IFL_APPEND		0x4
#define IFL_IMMUTABLE		0x8
#define IFL_DEAD		0x10
#define IFL_DIRSYNC		0x40
#define IFL_NOCMTIME		0x80
#define IFL_SWAPFILE		0x100
#define IFL_AUTOMOUNT		0x800
#define IFL_NOSEC		0x1000
/* The area code's name for the append-only flag. */
#define S_APPEND		IFL_APPEND

/* i_opflags */
#define I_OPFLAG_FASTPERM	0x1
#define I_OPFLAG_HAS_LOOKUP	0x2
#define I_OPFLAG_NO_LINK	0x4
#define I_OPFLAG_HAS_XATTR	0x8

/* An i_acl / i_default_acl value: not looked up yet. */
#define ACL_NOT_CACHED ((struct posix_acl *)-1)

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	struct posix_acl *i_acl;
	struct posix_acl *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	void *i_security;
	unsigned long i_ino;
	union {
		const unsigned int i_nlink;
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size;
	struct timespec64 i_atime;
	struct timespec64 i_mtime;
	struct timespec64 i_ctime;
	spinlock_t i_lock;
	unsigned short i_bytes;
	unsigned int i_blkbits;
	u64 i_blocks;
	unsigned long i_state;
	struct rw_semaphore i_rwsem;
	unsigned long dirtied_when;
	unsigned long dirtied_time_when;
	struct hlist_node i_hash;
	struct list_head i_io_list;
	struct bdi_writeback *i_wb;
	int i_wb_frn_winner;
	u16 i_wb_frn_avg_time;
	u16 i_wb_frn_history;
	struct list_head i_lru;
	struct list_head i_sb_list;
	struct list_head i_wb_list;
	union {
		struct hlist_head i_dentry;
		struct callback_head i_rcu;
	};
	u64 i_version;
	atomic_t i_count;
	atomic_t i_dio_count;
	atomic_t i_writecount;
	atomic_t i_readcount;
	const struct file_operations *i_fop;
	struct file_lock_context *i_flctx;
	struct address_space i_data;
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct block_device *i_bdev;
		struct cdev *i_cdev;
		char *i_link;
		unsigned int i_dir_seq;
	};
	u32 i_generation;
	u32 i_fsnotify_mask;
	struct hlist_head i_fsnotify_marks;
	void *i_crypt_info;
	void *i_private;
};

/* The inode's directory-addition sequence goes by this name in the dentry cache. */
#define __i_dir_seq i_dir_seq

struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct inode *inode, int mask);
	struct posix_acl *(*get_acl)(struct inode *inode, int type);
	int (*readlink)(struct dentry *dentry, char __user *buf, int buflen);
	int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *target);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
	int (*update_time)(struct inode *inode, struct timespec64 *time, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file,
			   unsigned int open_flag, umode_t create_mode, int *opened);
	int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
};

/* Who gets the I/O signals of a file. */
struct fown_struct {
	rwlock_t lock;
	struct pid *pid;
	int pid_type;
	kuid_t uid;
	kuid_t euid;
	int signum;
};

/* The readahead window of one open file; the page-cache work uses it. */
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

/* One open instance of an inode. */
struct file {
	union {
		struct llist_node fu_llist;
		struct callback_head fu_rcuhead;
	} f_u;
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	spinlock_t f_lock;
	atomic_long_t f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	struct mutex f_pos_lock;
	loff_t f_pos;
	struct fown_struct f_owner;
	const struct cred *f_cred;
	struct file_ra_state f_ra;
	u64 f_version;
	void *f_security;
	void *private_data;
	struct list_head f_ep_links;
	struct list_head f_tfile_llink;
	struct address_space *f_mapping;
};

/* s_flags */
#define SB_RDONLY		0x1
#define SB_SYNCHRONOUS		0x10
#define SB_MANDLOCK		0x40
#define SB_DIRSYNC		0x80
#define SB_SILENT		0x8000
#define SB_I_VERSION		0x800000
#define SB_LAZYTIME		0x2000000
#define SB_NOSEC		0x10000000
#define SB_BORN			0x20000000
#define SB_ACTIVE		0x40000000
#define SB_NOUSER		0x80000000UL
#define SB_REMOUNT_MASK		0x2800051

/* s_iflags */
#define SB_I_NOEXEC		0x2
#define SB_I_NODEV		0x4
#define SB_I_USERNS_VISIBLE	0x10

/* Freeze levels of sb_writers. */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
	int frozen;
	wait_queue_head_t wait_unfrozen;
	struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *);
	void (*dirty_inode)(struct inode *, int flags);
	int (*write_inode)(struct inode *, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *);
	void (*evict_inode)(struct inode *);
	void (*put_super)(struct super_block *);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *);
	int (*freeze_fs)(struct super_block *);
	int (*thaw_super)(struct super_block *);
	int (*unfreeze_fs)(struct super_block *);
	int (*statfs)(struct dentry *, struct kstatfs *);
	int (*remount_fs)(struct super_block *, int *, char *);
	void (*umount_begin)(struct super_block *);
	int (*show_options)(struct seq_file *, struct dentry *);
	int (*show_devname)(struct seq_file *, struct dentry *);
	int (*show_path)(struct seq_file *, struct dentry *);
	int (*show_stats)(struct seq_file *, struct dentry *);
	long (*nr_cached_objects)(struct super_block *, struct shrink_control *);
	long (*free_cached_objects)(struct super_block *, struct shrink_control *);
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const void *dq_op;
	const void *s_qcop;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	void *s_security;
	const struct xattr_handler **s_xattr;
	const void *s_cop;
	struct hlist_bl_head s_anon;
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct backing_dev_info *s_bdi;
	void *s_mtd;
	struct hlist_node s_instances;
	unsigned int s_quota_types;
	void *s_dquot;
	struct sb_writers s_writers;
	char s_id[32];
	u8 s_uuid[16];
	void *s_fs_info;
	unsigned int s_max_links;
	fmode_t s_mode;
	u32 s_time_gran;
	struct mutex s_vfs_rename_mutex;
	char *s_subtype;
	char *s_options;
	const struct dentry_operations *s_d_op;
	int cleancache_poolid;
	struct shrinker s_shrink;
	atomic_long_t s_remove_count;
	int s_readonly_remount;
	struct workqueue_struct *s_dio_done_wq;
	struct hlist_head s_pins;
	struct user_namespace *s_user_ns;
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct callback_head rcu;
	struct work_struct destroy_work;
	struct mutex s_sync_lock;
	int s_stack_depth;
	spinlock_t s_inode_list_lock;
	struct list_head s_inodes;
	spinlock_t s_inode_wblist_lock;
	struct list_head s_inodes_wb;
};

/* fs_flags */
#define FS_REQUIRES_DEV		0x1
#define FS_BINARY_MOUNTDATA	0x2
#define FS_HAS_SUBTYPE		0x4
#define FS_USERNS_MOUNT		0x8

struct file_system_type {
	const char *name;
	int fs_flags;
	struct dentry *(*mount)(struct file_system_type *, int flags, const char *dev_name, void *data);
	void (*kill_sb)(struct super_block *);
	struct module *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers;
};

static inline struct inode *file_inode(const struct file *f)
{
	return f->f_inode;
}

#ifdef __cplusplus
extern "C" {
#endif
char *file_path(struct file *filp, char *buf, int buflen);
#ifdef __cplusplus
}
#endif
