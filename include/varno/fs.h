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

/*
 * The inode: only the members the code built so far uses, in their final
 * order; the others join as the file-system core is built.
 */
struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	unsigned long i_ino;
	union {
		const unsigned int i_nlink;
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size;
	spinlock_t i_lock;
	unsigned long i_state;
	atomic_t i_count;
	const struct file_operations *i_fop;
	void *i_private;
};

/* One open instance of an inode; like the inode, the members used so far. */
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
	const struct cred *f_cred;
	u64 f_version;
	void *f_security;
	void *private_data;
	struct address_space *f_mapping;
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
