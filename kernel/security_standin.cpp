/*
 * STAND-IN for the security framework's hook lists and for the key service,
 * until they are built. The capability rules (security/commoncap*.cpp) are
 * the one module consulted: each wrapper of a hook they implement calls
 * them directly, the other hooks answer as a framework without modules does
 * (allow, no blob, no label), and no key ring is ever created. Warden and
 * the integrity measurement, which the framework also consults, are not
 * built either.
 */
#include <varno/security.h>
#include <varno/binfmts.h>
#include <varno/kernel_read_file.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/mman.h>
#include <varno/xattr.h>
#include <varno/capability.h>

extern "C" {

/* ---- hooks the capability rules decide ---- */

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return cap_settime(ts, tz);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	return cap_ptrace_traceme(parent);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_cred, old, effective, inheritable, permitted);
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind)
{
	return cap_task_fix_setuid(new_cred, old, kind);
}

/* -ENOSYS for an option no module answers. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

int security_task_setscheduler(struct task_struct *p)
{
	return cap_task_setscheduler(p);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return cap_task_setnice(p, nice);
}

/* The administrator's reserve is open when no module refuses it. */
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages) > 0 ? 1 : 0);
}

int security_bprm_set_creds(struct varno_binprm *bprm)
{
	return cap_bprm_set_creds(bprm);
}

int security_bprm_secureexec(struct varno_binprm *bprm)
{
	return cap_bprm_secureexec(bprm);
}

int security_inode_need_killpriv(struct dentry *dentry)
{
	return cap_inode_need_killpriv(dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return cap_inode_killpriv(dentry);
}

/* No other module decides about attributes, so the capability rule does. */
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			    int flags)
{
	return cap_inode_setxattr(dentry, name, value, size, flags);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	return cap_inode_removexattr(dentry, name);
}

/* ---- hooks no loaded module implements ---- */

int security_bprm_check(struct varno_binprm *bprm) { return 0; }
void security_bprm_committing_creds(struct varno_binprm *bprm) {}
void security_bprm_committed_creds(struct varno_binprm *bprm) {}

int security_task_create(unsigned long clone_flags) { return 0; }
int security_task_wait(struct task_struct *p) { return 0; }
int security_task_getscheduler(struct task_struct *p) { return 0; }

/* Mounting, remounting and pivoting the root: nothing beyond may_mount's check. */
int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data)
{
	return 0;
}

int security_sb_remount(struct super_block *sb, void *data) { return 0; }
int security_sb_pivotroot(const struct path *old_path, const struct path *new_path) { return 0; }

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

/* Attributes and extended attributes: no loaded module keeps labels of its own to get, set or list. */
int security_inode_getattr(const struct path *path) { return 0; }
int security_inode_setattr(struct dentry *dentry, struct iattr *attr) { return 0; }
void ima_inode_post_setattr(struct dentry *dentry) {}
int security_path_chmod(const struct path *path, umode_t mode) { return 0; }
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid) { return 0; }
/* Listeners asked to approve reads have the last word after the modules. */
int security_file_permission(struct file *file, int mask) { return fsnotify_perm(file, mask); }

/* The capability module has no say in ioctl commands. */
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags)
{
}

int security_inode_getxattr(struct dentry *dentry, const char *name) { return 0; }
int security_inode_listxattr(struct dentry *dentry) { return 0; }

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

/* Sockets: the capability module has no say; no blob is attached to a socket. */
int security_sk_alloc(struct sock *sk, int family, gfp_t priority) { return 0; }
void security_sk_free(struct sock *sk) {}
void security_sk_clone(const struct sock *sk, struct sock *newsk) {}
int security_socket_create(int family, int type, int protocol, int kern) { return 0; }
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return 0;
}
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_listen(struct socket *sock, int backlog) { return 0; }
int security_socket_accept(struct socket *sock, struct socket *newsock) { return 0; }
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size) { return 0; }
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags) { return 0; }
int security_socket_getsockname(struct socket *sock) { return 0; }
int security_socket_getpeername(struct socket *sock) { return 0; }
int security_socket_getsockopt(struct socket *sock, int level, int optname) { return 0; }
int security_socket_setsockopt(struct socket *sock, int level, int optname) { return 0; }
int security_socket_shutdown(struct socket *sock, int how) { return 0; }

/* No module: label rules compile to nothing and never match. */
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule)
{
	*lsmrule = nullptr;
	return 0;
}
int security_audit_rule_known(void *lsmrule) { return 0; }
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule) { return 0; }
void security_audit_rule_free(void *lsmrule) {}

} // extern "C"
