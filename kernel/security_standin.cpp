/*
 * STAND-IN for the security framework and the key service, until they are
 * built. It behaves as a framework with only the capability module loaded
 * and no key rings ever created: the capability checks, capget and capset
 * follow the capability module's rules; the blob hooks allocate nothing;
 * key references are always NULL.
 */
#include <varno/security.h>
#include <varno/kernel_read_file.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/xattr.h>
#include <varno/string.h>
#include <varno/capability.h>

namespace {

/*
 * cred holds cap in targ_ns when targ_ns is cred's own namespace and cap is
 * effective, or when cred's effective uid owns targ_ns or one of its
 * ancestors that is a direct child of cred's namespace.
 */
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap)
{
	struct user_namespace *ns = targ_ns;

	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

/* The capabilities that follow the file-system uid: word 0 and word 1 of the set. */
constexpr kernel_cap_t fs_caps()
{
	return (kernel_cap_t){ { (1U << 0) | (1U << 1) | (1U << 2) | (1U << 3) | (1U << 4) | (1U << 9) | (1U << 27),
				 1U << (32 - 32) } };
}

/*
 * A process that gave up root in all of its real, effective and saved uids
 * loses its capabilities (unless it asked to keep them); a change of the
 * effective uid away from root or back moves the effective set with it.
 */
void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);

	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
	    !uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
	    !uid_eq(new_cred->suid, root_uid)) {
		if (!(old->securebits & SECBIT_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = new_cred->cap_permitted;
}

} // namespace

extern "C" {

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind)
{
	if (old->securebits & SECBIT_NO_SETUID_FIXUP)
		return 0;
	switch (kind) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		cap_emulate_setxuid(new_cred, old);
		return 0;
	case LSM_SETID_FS: {
		kuid_t root_uid = make_kuid(old->user_ns, 0);
		if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective = cap_drop(new_cred->cap_effective, fs_caps());
		if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective = cap_combine(new_cred->cap_effective,
							      cap_intersect(fs_caps(), new_cred->cap_permitted));
		return 0;
	}
	default:
		return -EINVAL;
	}
}

/* The capability module's prctl options; -ENOSYS for every other one. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;

	switch (option) {
	case 7: /* PR_GET_KEEPCAPS */
		return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
	case 8: /* PR_SET_KEEPCAPS */
		if (arg2 > 1)
			return -EINVAL;
		if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		break;
	case 23: /* PR_CAPBSET_READ */
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
	case 24: /* PR_CAPBSET_DROP */
		if (!ns_capable(old->user_ns, CAP_SETPCAP))
			return -EPERM;
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		break;
	case 27: /* PR_GET_SECUREBITS */
		return (int)old->securebits;
	case 28: /* PR_SET_SECUREBITS */
		if (((old->securebits >> 1) & (old->securebits ^ arg2) & SECBIT_ALL_BITS) ||
		    (old->securebits & SECBIT_ALL_LOCKS & ~arg2) || (arg2 & ~0xffUL) ||
		    cap_capable(old, old->user_ns, CAP_SETPCAP) != 0)
			return -EPERM;
		break;
	case 47: /* PR_CAP_AMBIENT */
		if (arg2 == 4) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			break;
		}
		if (arg3 > CAP_LAST_CAP || arg4 || arg5)
			return -EINVAL;
		if (arg2 == 1)
			return cap_raised(old->cap_ambient, (int)arg3) ? 1 : 0;
		if (arg2 != 2 && arg2 != 3)
			return -EINVAL;
		if (arg2 == 2 && (!cap_raised(old->cap_permitted, (int)arg3) ||
				  !cap_raised(old->cap_inheritable, (int)arg3) ||
				  (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		break;
	default:
		return -ENOSYS;
	}

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	switch (option) {
	case 8:
		if (arg2)
			new_cred->securebits |= SECBIT_KEEP_CAPS;
		else
			new_cred->securebits &= ~SECBIT_KEEP_CAPS;
		break;
	case 24:
		cap_lower(&new_cred->cap_bset, (int)arg2);
		break;
	case 28:
		new_cred->securebits = (unsigned int)arg2;
		break;
	case 47:
		if (arg2 == 4)
			new_cred->cap_ambient = CAP_EMPTY_SET;
		else if (arg2 == 2)
			cap_raise(&new_cred->cap_ambient, (int)arg3);
		else
			cap_lower(&new_cred->cap_ambient, (int)arg3);
		break;
	}
	return commit_creds(new_cred);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	return 0;
}

int security_task_setpgid(struct task_struct *p, pid_t pgid)
{
	return 0;
}

int security_task_getpgid(struct task_struct *p)
{
	return 0;
}

int security_task_getsid(struct task_struct *p)
{
	return 0;
}

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap);
}

/*
 * The capability module's tracing rule: the tracer must hold every
 * capability the target may use, or CAP_SYS_PTRACE over the target.
 */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int ret = 0;
	const struct cred *cred = current_cred();

	rcu_read_lock();
	const struct cred *child_cred = __task_cred(child);
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (cap_capable(cred, child_cred->user_ns, CAP_SYS_PTRACE) == 0)
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int security_ptrace_traceme(struct task_struct *parent)
{
	int ret = 0;

	rcu_read_lock();
	const struct cred *cred = __task_cred(parent);
	const struct cred *child_cred = current_cred();
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (cap_capable(cred, child_cred->user_ns, CAP_SYS_PTRACE) == 0)
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int security_capget(struct task_struct *target, kernel_cap_t *effective,
		    kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int security_capset(struct cred *new_cred, const struct cred *old,
		    const kernel_cap_t *effective, const kernel_cap_t *inheritable,
		    const kernel_cap_t *permitted)
{
	/* Without CAP_SETPCAP the inheritable set may only draw on what is already held. */
	if (cap_capable(old, old->user_ns, CAP_SETPCAP) != 0 &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
	return 0;
}

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	return 0;
}

int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	return 0;
}

void security_cred_free(struct cred *cred)
{
}

int security_kernel_act_as(struct cred *new_cred, u32 secid)
{
	return 0;
}

int security_kernel_read_file(struct file *file, enum kernel_read_file_id id)
{
	return 0;
}

int security_kernel_post_read_file(struct file *file, char *buf, loff_t size,
				   enum kernel_read_file_id id)
{
	return 0;
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	*secid = 0;
	return 0;
}

int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	return 0;
}

struct key *key_get(struct key *key)
{
	/* No key is ever created, so every reference is NULL. */
	WARN_ON_ONCE(key);
	return key;
}

void key_put(struct key *key)
{
	WARN_ON_ONCE(key);
}

void key_fsuid_changed(struct task_struct *tsk)
{
}

void key_fsgid_changed(struct task_struct *tsk)
{
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
	return 0;
}

int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid)
{
	/* The capability module has no say in signals. */
	return 0;
}

void __audit_log_capset(const struct cred *new_cred, const struct cred *old)
{
	/* No audit contexts exist yet, so no call is ever audited. */
}

/*
 * Attributes and extended attributes. Only the capability module's rules
 * apply: "security." attributes are written by administrators (file
 * capabilities by those who may set them), and no module keeps labels of
 * its own to get, set or list.
 */
int security_inode_getattr(const struct path *path) { return 0; }
int security_inode_setattr(struct dentry *dentry, struct iattr *attr) { return 0; }
void ima_inode_post_setattr(struct dentry *dentry) {}
int security_path_chmod(const struct path *path, umode_t mode) { return 0; }
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid) { return 0; }
/* Listeners asked to approve reads have the last word after the modules. */
int security_file_permission(struct file *file, int mask) { return fsnotify_perm(file, mask); }

/* The capability module has no say in ioctl commands. */
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

/*
 * FIXME: removes the "security.capability" attribute once file
 * capabilities are stored; until then no file has one to remove (and
 * security_inode_need_killpriv never asks for this).
 */
int security_inode_killpriv(struct dentry *dentry)
{
	return 0;
}

static int cap_xattr_write_allowed(struct dentry *dentry, const char *name)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable_wrt_inode_uidgid(dentry->d_inode, CAP_SETFCAP) ? 0 : -EPERM;
	return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags)
{
	return cap_xattr_write_allowed(dentry, name);
}

void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags)
{
}

int security_inode_getxattr(struct dentry *dentry, const char *name) { return 0; }
int security_inode_listxattr(struct dentry *dentry) { return 0; }

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	return cap_xattr_write_allowed(dentry, name);
}

int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	return -EOPNOTSUPP;
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value,
			       size_t size, int flags)
{
	return -EOPNOTSUPP;
}

int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	return 0;
}

/*
 * Security labels as exchanged contexts (kernfs keeps a node's label this
 * way): the capability module has none to give, so a label set through an
 * inode is refused above and nothing is ever handed back here.
 */
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return 0;
}

int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	return -EOPNOTSUPP;
}

void security_release_secctx(char *secdata, u32 seclen)
{
}

/* The capability module keeps no per-inode blob. */
int security_inode_alloc(struct inode *inode)
{
	return 0;
}

void security_inode_free(struct inode *inode)
{
}

/*
 * FIXME: the capability module asks whether the file carries a
 * "security.capability" attribute; until file capabilities are stored no
 * file has one, so no write ever needs that attribute removed.
 */
int security_inode_need_killpriv(struct dentry *dentry)
{
	return 0;
}

/* The capability module has no say in opening files or in name operations; it keeps no file blob. */
int security_file_alloc(struct file *file) { return 0; }
void security_file_free(struct file *file) {}
int security_file_open(struct file *file, const struct cred *cred) { return fsnotify_perm(file, MAY_OPEN); }
int security_file_lock(struct file *file, unsigned int cmd) { return 0; }
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
void security_file_set_fowner(struct file *file) {}
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig) { return 0; }
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
/* No module gives new inodes security attributes: the file system's callback is not called. */
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	return 0;
}
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) { return 0; }
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name) { return 0; }
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return 0;
}
int security_inode_unlink(struct inode *dir, struct dentry *dentry) { return 0; }
int security_inode_rmdir(struct inode *dir, struct dentry *dentry) { return 0; }
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}
int security_inode_readlink(struct dentry *dentry) { return 0; }
int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	return 0;
}
int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode) { return 0; }
int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	return 0;
}
int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	return 0;
}
int security_path_unlink(const struct path *dir, struct dentry *dentry) { return 0; }
int security_path_rmdir(const struct path *dir, struct dentry *dentry) { return 0; }
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry,
			 const struct path *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}
int security_path_truncate(const struct path *path) { return 0; }

/* The capability module has no say in unmounting beyond may_mount's check. */
int security_sb_umount(struct vfsmount *mnt, int flags) { return 0; }

/* The capability module has no say in walking names, following links or changing the root. */
int security_inode_permission(struct inode *inode, int mask) { return 0; }
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu) { return 0; }
int security_path_chroot(const struct path *path) { return 0; }

} // extern "C"
