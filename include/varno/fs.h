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
#include <varno/timekeeping.h>
#include <varno/workqueue.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/list_lru.h>
#include <varno/shrinker.h>
#include <varno/radix-tree.h>
#include <varno/migrate_mode.h>
#include <varno/quota.h>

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
	/* Range copy, clone and deduplication between two files of one file system. */
	ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
	int (*clone_file_range)(struct file *, loff_t, struct file *, loff_t, u64);
	/* Shares the ranges when their bytes are equal; -EBADE when they differ. */
	ssize_t (*dedupe_file_range)(struct file *, u64, u64, struct file *, u64);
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
 * A file's page cache and the mappings of it: one per inode (its i_data);
 * the swap cache has its own.
 */
struct address_space {
	struct inode *host;              /* owner; NULL for the swap cache's spaces */
	struct radix_tree_root page_tree; /* pages and exceptional entries by page index */
	spinlock_t tree_lock;            /* page_tree, its tags, nrpages, nrexceptional */
	atomic_t i_mmap_writable;        /* shared writable areas; negative: writable mappings denied */
	struct rb_root i_mmap;           /* the areas mapping this object, by page range */
	struct rw_semaphore i_mmap_rwsem;
	unsigned long nrpages;           /* page entries in page_tree */
	unsigned long nrexceptional;     /* shadow (and direct-access) entries in page_tree */
	unsigned long writeback_index;   /* where the next cyclic writeback starts */
	const struct address_space_operations *a_ops;
	unsigned long flags;             /* AS_* bits */
	spinlock_t private_lock;         /* guards private_list */
	gfp_t gfp_mask;                  /* allocation flags of this mapping's pages */
	struct list_head private_list;
	void *private_data;
};

/* Bit numbers in address_space.flags. */
#define AS_EIO			0	/* an asynchronous write failed with an I/O error */
#define AS_ENOSPC		1	/* an asynchronous write failed for lack of space */
#define AS_MM_ALL_LOCKS		2	/* mm_take_all_locks holds this mapping's i_mmap_rwsem */
#define AS_UNEVICTABLE		3
#define AS_EXITING		4	/* the final truncation is running */
#define AS_NO_WRITEBACK_TAGS	5	/* writeback keeps no TAG_WRITEBACK (swap cache) */

struct iov_iter;
struct kiocb;
struct swap_info_struct;

/* The page operations of a file system; any slot may be empty. */
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	int (*set_page_dirty)(struct page *page);
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned nr_pages);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned flags, struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *fsdata);
	u64 (*bmap)(struct address_space *mapping, u64 block);
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	int (*releasepage)(struct page *page, gfp_t gfp);
	void (*freepage)(struct page *page);
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode);
	bool (*isolate_page)(struct page *page, int mode);
	void (*putback_page)(struct page *page);
	int (*launder_page)(struct page *page);
	int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
	void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, u64 *span);
	void (*swap_deactivate)(struct file *file);
};

/* write_begin flags. */
#define AOP_FLAG_UNINTERRUPTIBLE	0x0001	/* the page lock is not taken interruptibly */
#define AOP_FLAG_CONT_EXPAND		0x0002	/* called from cont_expand */
#define AOP_FLAG_NOFS			0x0004	/* no recursion into the file system */

/* A writepage that did not write: the page is still locked and stays active. */
#define AOP_WRITEPAGE_ACTIVATE	0x80000
/* A readpage or write_begin that unlocked the page and wants the caller to look it up again. */
#define AOP_TRUNCATED_PAGE	0x80001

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
/* Exempt from disk quotas (a quota file in use, for one). */
#define IFL_NOQUOTA		0x20
#define IFL_DIRSYNC		0x40
#define IFL_NOCMTIME		0x80
#define IFL_SWAPFILE		0x100
/* The inode has a record in the integrity cache (set once, never cleared). */
#define IFL_IMA			0x400
#define IFL_AUTOMOUNT		0x800
#define IFL_NOSEC		0x1000
/* The inode's data is addressed directly, without the page cache. */
#define IFL_DAX			0x2000
/* The area code's name for the append-only flag. */
#define S_APPEND		IFL_APPEND
#define S_DAX			IFL_DAX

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
/* (F) The file system supports control-group writeback. */
#define SB_I_CGROUP_WRITEBACK	0x1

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
	/* Frees a page of the device cache under the mounted file system; 1 when done. */
	int (*bdev_try_to_free_page)(struct super_block *, struct page *, gfp_t);
	/* Disk quotas: the quota files' bytes, and an inode's three quota records. */
	ssize_t (*quota_read)(struct super_block *, int, char *, size_t, loff_t);
	ssize_t (*quota_write)(struct super_block *, int, const char *, size_t, loff_t);
	struct dquot **(*get_dquots)(struct inode *);
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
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
	struct quota_info s_dquot;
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

/* Inode cache, inode lifetime, timestamps and privilege stripping. */

/* Super-block flags the access-time rules read. */
#define SB_NOATIME		0x400
#define SB_NODIRATIME		0x800

/* update_time flags. */
#define UT_ATIME	0x1
#define UT_MTIME	0x2
#define UT_CTIME	0x4
#define UT_VERSION	0x8

struct ctl_table;

/* What the "inode-nr" and "inode-state" sysctls show. */
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct inodes_stat_t inodes_stat;
extern const struct inode_operations empty_iops;
extern const struct file_operations no_open_fops;
extern const struct address_space_operations empty_aops;

void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
int inode_init_always(struct super_block *sb, struct inode *inode);
struct inode *alloc_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void destroy_inode(struct inode *inode);
void __destroy_inode(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
unsigned int get_next_ino(void);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);

void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	if (inode->i_hash.pprev)
		__remove_inode_hash(inode);
}
static inline bool inode_unhashed(struct inode *inode) { return inode->i_hash.pprev == nullptr; }

struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			   void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
		       int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval,
			 int (*test)(struct inode *, void *), void *data);
void unlock_new_inode(struct inode *inode);
struct inode *igrab(struct inode *inode);
void ihold(struct inode *inode);
void __iget(struct inode *inode);
void inode_sb_list_add(struct inode *inode);

void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);
bool inode_needs_sync(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void inode_nohighmem(struct inode *inode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
u64 bmap(struct inode *inode, u64 block);
void inode_dio_wait(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
int no_open(struct inode *inode, struct file *file);

/* Release, eviction and the LRU. */
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
int generic_drop_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
int invalidate_inodes(struct super_block *sb, bool kill_dirty);
/* Caller holds i_lock. */
void inode_add_lru(struct inode *inode);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
long get_nr_dirty_inodes(void);
long get_nr_inodes(void);
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Timestamps and privilege stripping. */
struct timespec64 current_time(struct inode *inode);
struct timespec64 timespec64_trunc(struct timespec64 t, unsigned int gran);
bool __atime_needs_update(const struct path *path, struct inode *inode, bool rcu);
void touch_atime(const struct path *path);
int update_time(struct inode *inode, struct timespec64 *time, int flags);
int generic_update_time(struct inode *inode, struct timespec64 *time, int flags);
int file_update_time(struct file *file);
int should_remove_suid(struct dentry *dentry);
int dentry_needs_remove_privs(struct dentry *dentry);
int file_remove_privs(struct file *file);

/* The bad inode. */
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);

/* Inode dirtying (fs/writeback_standin.cpp serves these until the flusher exists). */
void __mark_inode_dirty(struct inode *inode, int flags);
int write_inode_now(struct inode *inode, int sync);
void inode_wait_for_writeback(struct inode *inode);
void inode_io_list_del(struct inode *inode);
/* Drops every page of a mapping whose inode is being evicted. */
void truncate_inode_pages_final(struct address_space *mapping);
/* (D) Writes back and waits for bytes [start, end] of a file through its fsync. */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
#ifdef __cplusplus
}
#endif

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
static inline bool is_sxid(umode_t mode)
{
	return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP));
}
static inline bool IS_I_VERSION(const struct inode *inode) { return inode->i_sb->s_flags & SB_I_VERSION; }
/*
 * (L) File locks: POSIX record locks, flock locks and leases. The lock
 * records and their interface are in <varno/filelock.h>, included at the
 * end of this header.
 */

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }

/*
 * Super blocks, file-system types, mounting, remounting and freezing of
 * super blocks, and the ready-made operations of in-memory file systems.
 */
#define MS_RDONLY		SB_RDONLY
#define MS_SUBMOUNT		0x4000000
#define MS_KERNMOUNT		0x400000
#define MS_NOUSER		SB_NOUSER

/* Anonymous device numbers: minor 1 up to this (exclusive), major 0. */
#define ANON_BDEV_MINORS	(1 << MINORBITS)

#ifdef __cplusplus
extern "C" {
#endif
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

struct super_block *sget_userns(struct file_system_type *type,
				int (*test)(struct super_block *, void *),
				int (*set)(struct super_block *, void *),
				int flags, struct user_namespace *user_ns, void *data);
struct super_block *sget(struct file_system_type *type,
			 int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *),
			 int flags, void *data);
void put_super(struct super_block *sb);
void drop_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
bool trylock_super(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type,
			 void (*f)(struct super_block *, void *), void *arg);
struct super_block *get_super(struct block_device *bdev);
/* The super block's work queue of direct-I/O completions, made on first need: 0 or -ENOMEM. */
int sb_init_dio_done_wq(struct super_block *sb);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
struct super_block *user_get_super(dev_t dev);
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc);

int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data, void *ns,
			struct user_namespace *user_ns,
			int (*fill_super)(struct super_block *, void *, int));
int set_bdev_super(struct super_block *s, void *data);
int test_bdev_super(struct super_block *s, void *data);
int ns_set_super(struct super_block *sb, void *data);
int ns_test_super(struct super_block *sb, void *data);
int compare_single(struct super_block *s, void *p);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
void emergency_remount(void);
void emergency_sync(void);
void ksys_sync(void);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int sync_filesystem(struct super_block *sb);

/* The root file system's type; registered at start-up before the first mount. */
int init_rootfs(void);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
#ifdef __cplusplus
}
#endif

/* Write protection of a super block against freezing, by level. */
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

#include <varno/libfs.h>

/* Attribute changes (notify_change and the setattr helpers): the request and its bits. */
#define IATTR_MODE		0x1
#define IATTR_UID		0x2
#define IATTR_GID		0x4
#define IATTR_SIZE		0x8
#define IATTR_ATIME		0x10
#define IATTR_MTIME		0x20
#define IATTR_CTIME		0x40
#define IATTR_ATIME_SET		0x80
#define IATTR_MTIME_SET		0x100
#define IATTR_FORCE		0x200
#define IATTR_KILL_SUID		0x800
#define IATTR_KILL_SGID		0x1000
#define IATTR_FILE		0x2000
#define IATTR_KILL_PRIV		0x4000
#define IATTR_OPEN		0x8000
#define IATTR_TIMES_SET		0x10000
#define IATTR_TOUCH		0x20000

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};

/* Directory reading: the context a file system's iterate operation feeds entries to. */
typedef int (*filldir_t)(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
			 u64 ino, unsigned int d_type);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

/* Entry types a directory iteration reports (d_type). */
#define DT_UNKNOWN	0
#define DT_FIFO		1
#define DT_CHR		2
#define DT_DIR		4
#define DT_BLK		6
#define DT_REG		8
#define DT_LNK		10
#define DT_SOCK		12
#define DT_WHT		14

/* Hands one entry to the iteration's actor: true while the actor wants more. */
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
			    unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Attribute changes and truncation. */
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int setattr_prepare(struct dentry *dentry, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
int utimes_common(const struct path *path, struct timespec64 *times);
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags);
int chmod_common(const struct path *path, umode_t mode);
int chown_common(const struct path *path, uid_t user, gid_t group);
/* Directory reading. */
int iterate_dir(struct file *file, struct dir_context *ctx);
#ifdef __cplusplus
}
#endif

/*
 * Open files, opening and creating, name creation and removal, rename and
 * symbolic-link bodies.
 */
#include <varno/errno.h>
#include <varno/bug.h>

/* More open flags. */
#define __O_SYNC	04000000
#define O_SYNC		(__O_SYNC | O_DSYNC)
#define O_PATH		010000000
#define __O_TMPFILE	020000000
/* User programs pass O_TMPFILE with O_DIRECTORY, so old kernels refuse it. */
#define O_TMPFILE	(__O_TMPFILE | O_DIRECTORY)
#define O_NDELAY	O_NONBLOCK

/* Opened for execution (f_mode). */
#define FM_EXEC		((fmode_t)0x20)
/* Read at random (f_mode, set by fadvise): readahead reads only what is asked. */
#define FM_RANDOM	((fmode_t)0x1000)

/* What an open did: created the file, opened the file object. */
#define FILE_CREATED	1
#define FILE_OPENED	2

/* The *at calls. */
#define AT_FDCWD		-100
#define AT_SYMLINK_NOFOLLOW	0x100
#define AT_REMOVEDIR		0x200
#define AT_SYMLINK_FOLLOW	0x400
#define AT_NO_AUTOMOUNT		0x800
#define AT_EMPTY_PATH		0x1000

/* renameat2 flags. */
#define RENAME_NOREPLACE	(1 << 0)
#define RENAME_EXCHANGE		(1 << 1)
#define RENAME_WHITEOUT		(1 << 2)

/* fs_flags: the file system's rename updates the dentry cache itself. */
#define FS_RENAME_DOES_D_MOVE	0x8000

/* A whiteout is a character device with device number 0. */
#define WHITEOUT_MODE	0
#define WHITEOUT_DEV	0

/* The "file-nr" and "file-max" values; nr_free_files is always 0. */
#define NR_FILE		8192
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};

struct filename;
struct delayed_call;

#ifdef __cplusplus
extern "C" {
#endif
extern struct files_stat_struct files_stat;
extern int sysctl_protected_hardlinks;

unsigned long get_max_files(void);
struct ctl_table;
int proc_nr_files(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
void files_init(void);
void files_maxfiles_init(void);

/* Opening. */
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct file *filp_clone_open(struct file *oldfile);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
			    int flags, umode_t mode);
int filp_close(struct file *filp, void *id);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
		int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
int open_check_o_direct(struct file *f);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
bool may_open_dev(const struct path *path);

/* Creating, removing and renaming names; the caller holds the directories locked. */
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_whiteout(struct inode *dir, struct dentry *dentry);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags);
int may_linkat(struct path *link);

/* The name operations by path, as the system calls run them. */
long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev);
long do_mkdirat(int dfd, const char __user *pathname, umode_t mode);
long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
	       int flags);
long do_rmdir(int dfd, const char __user *pathname);
long do_unlinkat(int dfd, const char __user *pathname);
long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		  unsigned int flags);
long do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);

/* Symbolic-link bodies. */
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int readlink_copy(char __user *buffer, int buflen, const char *link);
int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
void page_put_link(void *arg);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
int page_symlink(struct inode *inode, const char *symname, int len);
#ifdef __cplusplus
}
#endif

/*
 * Write access to an inode: i_writecount counts writers when positive and
 * denials (mappings for execution) when negative; the two exclude each other.
 */
static inline int get_write_access(struct inode *inode)
{
	int c = atomic_read(&inode->i_writecount);

	while (c >= 0) {
		int seen = atomic_cmpxchg(&inode->i_writecount, c, c + 1);
		if (seen == c)
			return 0;
		c = seen;
	}
	return -ETXTBSY;
}

static inline void put_write_access(struct inode *inode)
{
	atomic_dec(&inode->i_writecount);
}

#ifdef __cplusplus
extern "C"
#endif
/* A mount or file system that forbids running programs from it (fs/exec.cpp). */
bool path_noexec(const struct path *path);

static inline int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int c = atomic_read(&inode->i_writecount);

	while (c <= 0) {
		int seen = atomic_cmpxchg(&inode->i_writecount, c, c - 1);
		if (seen == c)
			return 0;
		c = seen;
	}
	return -ETXTBSY;
}

static inline void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}

static inline bool inode_is_open_for_write(const struct inode *inode)
{
	return atomic_read(&inode->i_writecount) > 0;
}

static inline void i_readcount_inc(struct inode *inode)
{
	atomic_inc(&inode->i_readcount);
}

static inline void i_readcount_dec(struct inode *inode)
{
	BUG_ON(!atomic_read(&inode->i_readcount));
	atomic_dec(&inode->i_readcount);
}

/* Shared writable mappings of a page cache, and their denial (sealed files). */
static inline int mapping_map_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);

	while (c >= 0) {
		int seen = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
		if (seen == c)
			return 0;
		c = seen;
	}
	return -EPERM;
}

static inline void mapping_unmap_writable(struct address_space *mapping)
{
	atomic_dec(&mapping->i_mmap_writable);
}

static inline bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

/* File locks and leases: their records need the structures above. */
#include <varno/filelock.h>
