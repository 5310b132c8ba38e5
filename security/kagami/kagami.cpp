/*
 * KAGAMI's start-up and its hook table: each hook turns one security hook's
 * arguments into one check, and the credential hooks keep each task's
 * domain in its credentials with a reference count.
 */
#define pr_fmt(fmt) fmt

#include "common.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/lsm_hooks.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/uidgid.h>

namespace {

int kagami_cred_alloc_blank(struct cred *new_cred, gfp_t gfp)
{
	new_cred->security = nullptr;
	return 0;
}

int kagami_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	struct kagami_domain_info *domain = (struct kagami_domain_info *)old->security;

	new_cred->security = domain;
	if (domain)
		atomic_inc(&domain->users);
	return 0;
}

void kagami_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	kagami_cred_prepare(new_cred, old, 0);
}

void kagami_cred_free(struct cred *cred)
{
	struct kagami_domain_info *domain = (struct kagami_domain_info *)cred->security;

	if (domain)
		atomic_dec(&domain->users);
}

int kagami_bprm_set_creds(struct varno_binprm *bprm)
{
	if (bprm->cred_prepared)
		return 0;
	if (!kagami_policy_loaded)
		kagami_load_policy(bprm->filename);
	auto *domain = (struct kagami_domain_info *)bprm->cred->security;
	if (domain)
		atomic_dec(&domain->users);
	bprm->cred->security = nullptr;
	return 0;
}

int kagami_bprm_check_security(struct varno_binprm *bprm)
{
	struct kagami_domain_info *domain = (struct kagami_domain_info *)bprm->cred->security;

	if (!domain) {
		const int idx = kagami_read_lock();
		const int err = kagami_find_next_domain(bprm);

		kagami_read_unlock(idx);
		return err;
	}
	return kagami_check_open_permission(domain, &bprm->file->f_path, O_RDONLY);
}

int kagami_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!(cmd == F_SETFL && ((arg ^ file->f_flags) & O_APPEND)))
		return 0;
	return kagami_check_open_permission(kagami_domain(), &file->f_path, O_WRONLY | (arg & O_APPEND));
}

int kagami_file_open(struct file *file, const struct cred *cred)
{
	if (current->in_execve)
		return 0;
	return kagami_check_open_permission(kagami_domain(), &file->f_path, file->f_flags);
}

int kagami_path_truncate(const struct path *path)
{
	return kagami_path_perm(KAGAMI_TYPE_TRUNCATE, path, nullptr);
}

int kagami_path_unlink(const struct path *parent, struct dentry *dentry)
{
	struct path path = { parent->mnt, dentry };

	return kagami_path_perm(KAGAMI_TYPE_UNLINK, &path, nullptr);
}

int kagami_path_mkdir(const struct path *parent, struct dentry *dentry, umode_t mode)
{
	struct path path = { parent->mnt, dentry };

	return kagami_path_number_perm(KAGAMI_TYPE_MKDIR, &path, mode & S_IALLUGO);
}

int kagami_path_rmdir(const struct path *parent, struct dentry *dentry)
{
	struct path path = { parent->mnt, dentry };

	return kagami_path_perm(KAGAMI_TYPE_RMDIR, &path, nullptr);
}

int kagami_path_symlink(const struct path *parent, struct dentry *dentry, const char *old_name)
{
	struct path path = { parent->mnt, dentry };

	return kagami_path_perm(KAGAMI_TYPE_SYMLINK, &path, old_name);
}

int kagami_path_mknod(const struct path *parent, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	struct path path = { parent->mnt, dentry };
	const unsigned int perm = mode & S_IALLUGO;

	switch (mode & S_IFMT) {
	case S_IFCHR:
		return kagami_mkdev_perm(KAGAMI_TYPE_MKCHAR, &path, perm, dev);
	case S_IFBLK:
		return kagami_mkdev_perm(KAGAMI_TYPE_MKBLOCK, &path, perm, dev);
	case S_IFIFO:
		return kagami_path_number_perm(KAGAMI_TYPE_MKFIFO, &path, perm);
	case S_IFSOCK:
		return kagami_path_number_perm(KAGAMI_TYPE_MKSOCK, &path, perm);
	}
	return kagami_path_number_perm(KAGAMI_TYPE_CREATE, &path, perm);
}

int kagami_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	struct path path1 = { new_dir->mnt, old_dentry };
	struct path path2 = { new_dir->mnt, new_dentry };

	return kagami_path2_perm(KAGAMI_TYPE_LINK, &path1, &path2);
}

int kagami_path_rename(const struct path *old_parent, struct dentry *old_dentry, const struct path *new_parent,
		       struct dentry *new_dentry)
{
	struct path path1 = { old_parent->mnt, old_dentry };
	struct path path2 = { new_parent->mnt, new_dentry };

	return kagami_path2_perm(KAGAMI_TYPE_RENAME, &path1, &path2);
}

int kagami_inode_getattr(const struct path *path)
{
	return kagami_path_perm(KAGAMI_TYPE_GETATTR, path, nullptr);
}

int kagami_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return kagami_path_number_perm(KAGAMI_TYPE_IOCTL, &file->f_path, cmd);
}

int kagami_path_chmod(const struct path *path, umode_t mode)
{
	return kagami_path_number_perm(KAGAMI_TYPE_CHMOD, path, mode & S_IALLUGO);
}

int kagami_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	int error = 0;

	if (uid_valid(uid))
		error = kagami_path_number_perm(KAGAMI_TYPE_CHOWN, path, from_kuid(&init_user_ns, uid));
	if (!error && gid_valid(gid))
		error = kagami_path_number_perm(KAGAMI_TYPE_CHGRP, path, from_kgid(&init_user_ns, gid));
	return error;
}

int kagami_path_chroot(const struct path *path)
{
	return kagami_path_perm(KAGAMI_TYPE_CHROOT, path, nullptr);
}

int kagami_sb_umount(struct vfsmount *mnt, int flags)
{
	struct path path = { mnt, mnt->mnt_root };

	return kagami_path_perm(KAGAMI_TYPE_UMOUNT, &path, nullptr);
}

int kagami_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	return kagami_path2_perm(KAGAMI_TYPE_PIVOT_ROOT, new_path, old_path);
}

int kagami_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		    void *data)
{
	return kagami_mount_permission(dev_name, path, type, flags, data);
}

int kagami_socket_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return kagami_socket_bind_permission(sock, addr, addr_len);
}

int kagami_socket_connect(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return kagami_socket_connect_permission(sock, addr, addr_len);
}

int kagami_socket_listen(struct socket *sock, int backlog)
{
	return kagami_socket_listen_permission(sock);
}

int kagami_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return kagami_socket_sendmsg_permission(sock, msg, size);
}

constinit struct security_hook_list kagami_hooks[] = {
	LSM_HOOK_INIT(cred_alloc_blank, kagami_cred_alloc_blank),
	LSM_HOOK_INIT(cred_prepare, kagami_cred_prepare),
	LSM_HOOK_INIT(cred_transfer, kagami_cred_transfer),
	LSM_HOOK_INIT(cred_free, kagami_cred_free),
	LSM_HOOK_INIT(bprm_set_creds, kagami_bprm_set_creds),
	LSM_HOOK_INIT(bprm_check_security, kagami_bprm_check_security),
	LSM_HOOK_INIT(file_fcntl, kagami_file_fcntl),
	LSM_HOOK_INIT(file_open, kagami_file_open),
	LSM_HOOK_INIT(path_truncate, kagami_path_truncate),
	LSM_HOOK_INIT(path_unlink, kagami_path_unlink),
	LSM_HOOK_INIT(path_mkdir, kagami_path_mkdir),
	LSM_HOOK_INIT(path_rmdir, kagami_path_rmdir),
	LSM_HOOK_INIT(path_symlink, kagami_path_symlink),
	LSM_HOOK_INIT(path_mknod, kagami_path_mknod),
	LSM_HOOK_INIT(path_link, kagami_path_link),
	LSM_HOOK_INIT(path_rename, kagami_path_rename),
	LSM_HOOK_INIT(inode_getattr, kagami_inode_getattr),
	LSM_HOOK_INIT(file_ioctl, kagami_file_ioctl),
	LSM_HOOK_INIT(path_chmod, kagami_path_chmod),
	LSM_HOOK_INIT(path_chown, kagami_path_chown),
	LSM_HOOK_INIT(path_chroot, kagami_path_chroot),
	LSM_HOOK_INIT(sb_mount, kagami_sb_mount),
	LSM_HOOK_INIT(sb_umount, kagami_sb_umount),
	LSM_HOOK_INIT(sb_pivotroot, kagami_sb_pivotroot),
	LSM_HOOK_INIT(socket_bind, kagami_socket_bind),
	LSM_HOOK_INIT(socket_connect, kagami_socket_connect),
	LSM_HOOK_INIT(socket_listen, kagami_socket_listen),
	LSM_HOOK_INIT(socket_sendmsg, kagami_socket_sendmsg),
};
static_assert(ARRAY_SIZE(kagami_hooks) == 28);

} // namespace

extern "C" int __init kagami_init(void)
{
	if (!security_module_enable("kagami"))
		return 0;
	security_add_hooks(kagami_hooks, ARRAY_SIZE(kagami_hooks));
	pr_info("KAGAMI Varno initialized\n");
	/* The initial task's credentials point at the static kernel domain without a count. */
	((struct cred *)current->cred)->security = &kagami_kernel_domain;
	kagami_mm_init();
	return 0;
}
security_initcall(kagami_init);
