/*
 * A task's file-system context: its root, its working directory and its
 * file-creation mask, shared by the tasks cloned with CLONE_FS.
 */
#pragma once
#include <varno/types.h>
#include <varno/path.h>
#include <varno/spinlock.h>
#include <varno/seqlock.h>

struct fs_struct {
	int users;
	spinlock_t lock;
	seqcount_t seq;		/* bumped around every change of root or pwd */
	int umask;
	int in_exec;
	struct path root, pwd;
};

extern struct fs_struct init_fs;

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

int current_umask(void);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int unshare_fs_struct(void);
/* Fork: CLONE_FS shares the parent's context, otherwise the child gets a copy. */
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
/* The "fs_cache" slab cache, made with the process caches. */
void fs_struct_cache_init(void);
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);

/* The system calls that read or change the task's context. */
long sys_getcwd(char __user *buf, unsigned long size);
long sys_chdir(const char __user *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char __user *filename);
long sys_umask(int mask);

#ifdef __cplusplus
}
#endif
