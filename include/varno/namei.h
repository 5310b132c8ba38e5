/*
 * Name lookup: the flags every lookup takes, the kinds of last component and
 * the permission mask bits.
 */
#pragma once
#include <varno/types.h>
#include <varno/path.h>

struct dentry;
struct inode;
struct qstr;

/* Lookup flags. */
#define LK_FOLLOW		0x0001
#define LK_DIRECTORY		0x0002
#define LK_AUTOMOUNT		0x0004
#define LK_PARENT		0x0010
#define LK_REVAL		0x0020
#define LK_RCU			0x0040
#define LK_NO_REVAL		0x0080
#define LK_OPEN			0x0100
#define LK_CREATE		0x0200
#define LK_EXCL			0x0400
#define LK_RENAME_TARGET	0x0800
#define LK_JUMPED		0x1000
#define LK_ROOT			0x2000
#define LK_EMPTY		0x4000

/* Kinds of the last component. */
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

/* Permission mask bits. */
#define MAY_EXEC		0x1
#define MAY_WRITE		0x2
#define MAY_READ		0x4
#define MAY_APPEND		0x8
#define MAY_ACCESS		0x10
#define MAY_OPEN		0x20
#define MAY_CHDIR		0x40
#define MAY_NOT_BLOCK		0x80

/* Links followed (and automounts passed) in one walk, nested walks included. */
#define MAXSYMLINKS		40

/*
 * Path walk, path-name buffers, permission checks and the walk's mount
 * crossing: the entry points every name-taking operation uses.
 */
struct vfsmount;
struct audit_names;

/* Where the *at calls take a name relative to the current directory. */
#ifndef AT_FDCWD
#define AT_FDCWD		-100
#endif

/*
 * A kernel copy of a path name. Short names live in iname, in the same
 * 4096-byte names-cache buffer as the header; long ones take the whole
 * buffer and a header of their own.
 */
struct filename {
	const char *name;		/* NUL-terminated kernel copy */
	const char __user *uptr;	/* where it came from; NULL for kernel names */
	struct audit_names *aname;
	int refcnt;			/* plain: one task owns it */
	const char iname[];
};

/* The longest path name, terminator included. */
#define PATH_MAX		4096
/* The longest name stored in the names-cache buffer beside its header. */
#define EMBEDDED_NAME_MAX	(PATH_MAX - __builtin_offsetof(struct filename, iname))

#ifdef __cplusplus
extern "C" {
#endif

extern int sysctl_protected_symlinks;

struct filename *getname_flags(const char __user *name, int flags, int *empty);
struct filename *getname(const char __user *name);
struct filename *getname_kernel(const char *name);
void putname(struct filename *name);

void path_get(const struct path *path);
void path_put(const struct path *path);

int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path,
		       int *empty);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path);
struct dentry *kern_path_locked(const char *name, struct path *path);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_path_mountpoint_at(int dfd, const char __user *name, unsigned int flags,
			    struct path *path);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);

int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path);
void nd_jump_link(struct path *path);
int path_pts(struct path *path);

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

int inode_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
int generic_permission(struct inode *inode, int mask);
int __check_sticky(struct inode *dir, struct inode *inode);

/* The access system calls: permission asked with the caller's real ids. */
long sys_faccessat(int dfd, const char __user *filename, int mode);
long sys_access(const char __user *filename, int mode);

#ifdef __cplusplus
}
#endif

static inline int user_path_at(int dfd, const char __user *name, unsigned int flags,
			       struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}

static inline int user_path(const char __user *name, struct path *path)
{
	return user_path_at_empty(AT_FDCWD, name, LK_FOLLOW, path, nullptr);
}

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->dentry == b->dentry && a->mnt == b->mnt;
}
