/*
 * The public half of a mount: what the rest of the kernel holds of a mounted
 * file system. The mount tree's own record (fs/mount.h) embeds it.
 */
#pragma once
#include <varno/types.h>

struct dentry;
struct super_block;
struct path;
struct file_system_type;

/* mnt_flags */
#define MNT_NOSUID		0x1
#define MNT_NODEV		0x2
#define MNT_NOEXEC		0x4
#define MNT_NOATIME		0x8
#define MNT_NODIRATIME		0x10
#define MNT_RELATIME		0x20
#define MNT_READONLY		0x40
#define MNT_SHRINKABLE		0x100
#define MNT_WRITE_HOLD		0x200
#define MNT_SHARED		0x1000
#define MNT_UNBINDABLE		0x2000
#define MNT_INTERNAL		0x4000
#define MNT_LOCK_ATIME		0x40000
#define MNT_LOCK_NOEXEC		0x80000
#define MNT_LOCK_NOSUID		0x100000
#define MNT_LOCK_NODEV		0x200000
#define MNT_LOCK_READONLY	0x400000
#define MNT_LOCKED		0x800000
#define MNT_DOOMED		0x1000000
#define MNT_SYNC_UMOUNT		0x2000000
#define MNT_MARKED		0x4000000
#define MNT_UMOUNT		0x8000000

#define MNT_ATIME_MASK		(MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_USER_SETTABLE_MASK	0x7f
#define MNT_SHARED_MASK		MNT_UNBINDABLE
/*
 * Bits a new mount never takes over from the flags it is given (an automount
 * is given its parent's): the release and propagation state of the giver,
 * its membership of a peer group (a new mount gets a group of its own when
 * its parent is shared) and a write-hold a read-only switch of the giver may
 * have set for a moment, which nobody would clear on the new mount.
 */
#define MNT_INTERNAL_FLAGS	(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | \
				 MNT_SYNC_UMOUNT | MNT_MARKED)

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};

/* Mount objects, references, write access, kernel mounts, cloning, unmounting and expiry. */
struct file;
struct list_head;

#ifdef __cplusplus
extern "C" {
#endif
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);

int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
int __mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
bool __mnt_is_readonly(struct vfsmount *mnt);
bool mnt_may_suid(struct vfsmount *mnt);

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type,
			      const char *name, void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *mnt_clone_internal(const struct path *path);
struct vfsmount *clone_private_mount(const struct path *path);

struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);

bool path_is_under(const struct path *path1, const struct path *path2);
/* Automount points: graft the mount their method made onto the point. */
int finish_automount(struct vfsmount *m, struct path *path);
bool our_mnt(struct vfsmount *mnt);
bool current_chrooted(void);

void mnt_init(void);
extern int sysctl_mount_max;

long sys_umount(char __user *name, int flags);
long sys_oldumount(char __user *name);

/* The mount and pivot_root system calls (fs/namespace_mount.cpp). */
long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
	       unsigned long flags, void __user *data);
long compat_sys_mount(const char __user *dev_name, const char __user *dir_name,
		      const char __user *type, unsigned int flags, const void __user *data);
long sys_pivot_root(const char __user *new_root, const char __user *put_old);
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
	      unsigned long flags, void *data_page);
void *copy_mount_options(const void __user *data);
char *copy_mount_string(const void __user *data);
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
struct seq_file;
void save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);
int generic_show_options(struct seq_file *m, struct dentry *root);
/* The namespace files' internal mount, made at start-up (fs/nsfs.cpp). */
void nsfs_init(void);
#ifdef __cplusplus
}
#endif

#define kern_mount(type) kern_mount_data(type, nullptr)

/* The mount(2) flag word (the propagation types are in fs/pnode.h). */
#define MS_NOSUID	0x2
#define MS_NODEV	0x4
#define MS_NOEXEC	0x8
#define MS_SYNCHRONOUS	0x10
#define MS_REMOUNT	0x20
#define MS_MANDLOCK	0x40
#define MS_DIRSYNC	0x80
#define MS_NOATIME	0x400
#define MS_NODIRATIME	0x800
#define MS_BIND		0x1000
#define MS_MOVE		0x2000
#define MS_REC		0x4000
#define MS_SILENT	0x8000
#define MS_RELATIME	0x200000
#define MS_STRICTATIME	0x1000000
#define MS_LAZYTIME	0x2000000
#define MS_NOREMOTELOCK	0x8000000
#define MS_BORN		0x20000000
#define MS_ACTIVE	0x40000000
#define MS_MGC_VAL	0xC0ED0000UL
#define MS_MGC_MSK	0xffff0000UL

/* Bit of the mount(2) flag word a kernel mount is made with, and of a submount. */
#define MS_KERNMOUNT	0x400000
#define MS_SUBMOUNT	0x4000000
