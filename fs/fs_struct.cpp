/*
 * The task's file-system context: root, working directory and umask.
 *
 * Every change of root or pwd is made under fs->lock and inside a write
 * section of fs->seq, so that the lock-free path walk can read both
 * consistently; references on the replaced paths are dropped only after
 * the lock is released (dput may sleep and may take other locks).
 */
#include "internal.h"
#include <varno/fs_struct.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/file.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <uapi/varno/sched.h>
#include <varno/security.h>
#include <varno/syscalls.h>
#include <varno/slab.h>
#include <varno/preempt.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/export.h>


constinit struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = { nullptr, nullptr },
	.pwd = { nullptr, nullptr },
};

static struct kmem_cache *fs_cachep;

extern "C" void fs_struct_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

namespace {

/* Writers of root and pwd: under the lock, inside the sequence's write section. */
void fs_write_begin(struct fs_struct *fs)
{
	spin_lock(&fs->lock);
	preempt_disable();
	write_seqcount_begin(&fs->seq);
}

void fs_write_end(struct fs_struct *fs)
{
	write_seqcount_end(&fs->seq);
	preempt_enable();
	spin_unlock(&fs->lock);
}

} /* namespace */

extern "C" int current_umask(void)
{
	return current->fs->umask;
}
EXPORT_SYMBOL(current_umask);

extern "C" void get_fs_root(struct fs_struct *fs, struct path *root)
{
	SpinLock guard(fs->lock);
	*root = fs->root;
	path_get(root);
}

extern "C" void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	SpinLock guard(fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
}

/* Replace the root; the old one is dropped after the lock. */
extern "C" void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	struct path old_root;

	path_get(path);
	fs_write_begin(fs);
	old_root = fs->root;
	fs->root = *path;
	fs_write_end(fs);
	if (old_root.dentry)
		path_put(&old_root);
}

extern "C" void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	struct path old_pwd;

	path_get(path);
	fs_write_begin(fs);
	old_pwd = fs->pwd;
	fs->pwd = *path;
	fs_write_end(fs);
	if (old_pwd.dentry)
		path_put(&old_pwd);
}

namespace {

int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
	if (likely(p->dentry != old->dentry || p->mnt != old->mnt))
		return 0;
	*p = *new_path;
	return 1;
}

} /* namespace */

/* The namespace's root moved: every task that used the old one now uses the new one. */
extern "C" void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	struct task_struct *g, *p;
	struct fs_struct *fs;
	int count = 0;

	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		task_lock(p);
		fs = p->fs;
		if (fs) {
			int hits = 0;

			fs_write_begin(fs);
			hits += replace_path(&fs->root, old_root, new_root);
			hits += replace_path(&fs->pwd, old_root, new_root);
			fs_write_end(fs);
			while (hits--) {
				count++;
				path_get(new_root);
			}
		}
		task_unlock(p);
	}
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

extern "C" void free_fs_struct(struct fs_struct *fs)
{
	path_put(&fs->root);
	path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

extern "C" void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;

	if (fs) {
		int kill;

		/*
		 * task_lock() and the fs lock, at every exit: their uncontended
		 * turns in line. The hold of alloc_lock pins the task to its
		 * processor: the fs lock nested in it takes no pin of its own.
		 */
		rt_spin_lock_inline(&tsk->alloc_lock);
		rt_spin_lock_pinned_inline(&fs->lock);
		tsk->fs = nullptr;
		kill = !--fs->users;
		rt_spin_unlock_pinned_inline(&fs->lock);
		rt_spin_unlock_inline(&tsk->alloc_lock);
		if (kill)
			free_fs_struct(fs);
	}
}

extern "C" struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));

	if (fs) {
		fs->users = 1;
		fs->in_exec = 0;
		spin_lock_init(&fs->lock);
		seqcount_init(&fs->seq);
		fs->umask = old->umask;

		SpinLock guard(old->lock);
		fs->root = old->root;
		path_get(&fs->root);
		fs->pwd = old->pwd;
		path_get(&fs->pwd);
	}
	return fs;
}

extern "C" int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	int kill;

	if (!new_fs)
		return -ENOMEM;

	task_lock(current);
	spin_lock(&fs->lock);
	kill = !--fs->users;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(current);

	if (kill)
		free_fs_struct(fs);

	return 0;
}
EXPORT_SYMBOL(unshare_fs_struct);

extern "C" int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;

	if (clone_flags & CLONE_FS) {
		/* tsk->fs is already what we want; the lock's uncontended turns in line. */
		rt_spin_lock_inline(&fs->lock);
		bool in_exec = fs->in_exec;
		if (!in_exec)
			fs->users++;
		rt_spin_unlock_inline(&fs->lock);
		return in_exec ? -EAGAIN : 0;
	}
	tsk->fs = copy_fs_struct(fs);
	if (!tsk->fs)
		return -ENOMEM;
	return 0;
}

/* ---- chdir, fchdir, chroot, umask ---- */

namespace {

/* @op on the directory @filename names, once the caller may search it. */
template <typename Op>
int on_user_dir(const char __user *filename, Op op)
{
	return (int)user_path_op(AT_FDCWD, filename, LK_FOLLOW | LK_DIRECTORY, false,
				 [&](const struct path *path) {
					 int error = inode_permission(path->dentry->d_inode,
								      MAY_EXEC | MAY_CHDIR);
					 return error ? error : op(path);
				 });
}

} /* namespace */

SYSCALL_DEFINE1(chdir, const char __user *, filename)
{
	return on_user_dir(filename, [](const struct path *path) {
		set_fs_pwd(current->fs, path);
		return 0;
	});
}

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
	struct fd f = fdget_raw(fd);
	int error;

	error = -EBADF;
	if (!f.file)
		goto out;

	error = -ENOTDIR;
	if (!d_can_lookup(f.file->f_path.dentry))
		goto out_putf;

	error = inode_permission(file_inode(f.file), MAY_EXEC | MAY_CHDIR);
	if (!error)
		set_fs_pwd(current->fs, &f.file->f_path);
out_putf:
	fdput(f);
out:
	return error;
}

SYSCALL_DEFINE1(chroot, const char __user *, filename)
{
	return on_user_dir(filename, [](const struct path *path) {
		if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
			return -EPERM;
		int error = security_path_chroot(path);
		if (error)
			return error;
		set_fs_root(current->fs, path);
		return 0;
	});
}

SYSCALL_DEFINE1(umask, int, mask)
{
	/* Only this task changes its context's umask word; sharers see it at once. */
	mask = __atomic_exchange_n(&current->fs->umask, mask & S_IRWXUGO, __ATOMIC_RELAXED);
	return mask;
}
