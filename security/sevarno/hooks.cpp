/*
 * Sevarno's hooks: start-up and registration, task and credential checks,
 * inode labels and the file checks. Every decision is asked of the access
 * vector cache with the kernel class numbers of classmap.h.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"

#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/tty.h>
#include <varno/init.h>
#include <varno/kernel_read_file.h>
#include <varno/kstrtox.h>
#include <varno/lsm_audit.h>
#include <varno/lsm_hooks.h>
#include <varno/mount.h>
#include <varno/posix-timers.h>
#include <varno/sched/signal.h>
#include <varno/wait.h>
#include <uapi/varno/resource.h>
#include <varno/sched/task.h>
#include <varno/namei.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>

extern "C" {
constinit int sevarno_enabled = 1;
constinit int sevarno_enforcing;
constinit int default_noexec;
}

namespace {

constinit struct kmem_cache *sev_inode_cache;
constinit struct kmem_cache *file_security_cache;

/* ---- SIDs of tasks ---- */

inline u32 cred_sid(const struct cred *cred)
{
	auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
	return tsec->sid;
}

u32 task_sid(const struct task_struct *task)
{
	rcu_read_lock();
	u32 sid = cred_sid(__task_cred(task));
	rcu_read_unlock();
	return sid;
}

inline u32 current_sid()
{
	return cred_sid(current_cred());
}

int current_has_perm(const struct task_struct *tsk, u32 perms)
{
	return avc_has_perm(current_sid(), task_sid(tsk), SECCLASS_PROCESS, perms, nullptr);
}

/* ---- credentials ---- */

int sevarno_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	auto *tsec = static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct), gfp));
	if (!tsec)
		return -ENOMEM;
	cred->security = tsec;
	return 0;
}

void sevarno_cred_free(struct cred *cred)
{
	auto *tsec = static_cast<struct task_security_struct *>(cred->security);
	/* A pointer in the first page marks a credential freed twice. */
	BUG_ON(tsec && (unsigned long)tsec < PAGE_SIZE);
	cred->security = reinterpret_cast<void *>(7UL);
	kfree(tsec);
}

int sevarno_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	auto *tsec = static_cast<struct task_security_struct *>(
		kmemdup(old->security, sizeof(struct task_security_struct), gfp));
	if (!tsec)
		return -ENOMEM;
	new_cred->security = tsec;
	return 0;
}

void sevarno_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	*static_cast<struct task_security_struct *>(new_cred->security) =
		*static_cast<const struct task_security_struct *>(old->security);
}

int sevarno_kernel_act_as(struct cred *new_cred, u32 secid)
{
	auto *tsec = static_cast<struct task_security_struct *>(new_cred->security);
	int ret = avc_has_perm(current_sid(), secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE,
			       nullptr);
	if (ret == 0) {
		tsec->sid = secid;
		tsec->create_sid = 0;
		tsec->keycreate_sid = 0;
		tsec->sockcreate_sid = 0;
	}
	return ret;
}

/* ---- tasks ---- */

u32 signal_to_av(int sig)
{
	switch (sig) {
	case 0: return PROCESS__SIGNULL;
	case SIGKILL: return PROCESS__SIGKILL;
	case SIGCHLD: return PROCESS__SIGCHLD;
	case SIGSTOP: return PROCESS__SIGSTOP;
	default: return PROCESS__SIGNAL;
	}
}

int sevarno_task_create(unsigned long)
{
	return current_has_perm(current, PROCESS__FORK);
}

int sevarno_task_setpgid(struct task_struct *p, pid_t)
{
	return current_has_perm(p, PROCESS__SETPGID);
}

int sevarno_task_getpgid(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETPGID);
}

int sevarno_task_getsid(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSESSION);
}

void sevarno_task_getsecid(struct task_struct *p, u32 *secid)
{
	*secid = task_sid(p);
}

int sevarno_task_setnice(struct task_struct *p, int)
{
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_setioprio(struct task_struct *p, int)
{
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_getioprio(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSCHED);
}

int sevarno_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	struct rlimit *old_rlim = p->signal->rlim + resource;
	if (old_rlim->rlim_max != new_rlim->rlim_max)
		return current_has_perm(p, PROCESS__SETRLIMIT);
	return 0;
}

int sevarno_task_setscheduler(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_getscheduler(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSCHED);
}

int sevarno_task_movememory(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_kill(struct task_struct *p, struct siginfo *, int sig, u32 secid)
{
	u32 perm = signal_to_av(sig);
	return avc_has_perm(secid ? secid : current_sid(), task_sid(p), SECCLASS_PROCESS, perm, nullptr);
}

int sevarno_task_wait(struct task_struct *p)
{
	return avc_has_perm(task_sid(p), task_sid(current), SECCLASS_PROCESS, PROCESS__SIGCHLD, nullptr);
}

int sevarno_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	if (mode & 1) /* read-only access */
		return avc_has_perm(current_sid(), task_sid(child), SECCLASS_FILE, FILE__READ, nullptr);
	return current_has_perm(child, PROCESS__PTRACE);
}

int sevarno_ptrace_traceme(struct task_struct *parent)
{
	return avc_has_perm(task_sid(parent), task_sid(current), SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

int sevarno_capget(struct task_struct *target, kernel_cap_t *, kernel_cap_t *, kernel_cap_t *)
{
	return current_has_perm(target, PROCESS__GETCAP);
}

int sevarno_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *, const kernel_cap_t *,
		   const kernel_cap_t *)
{
	return avc_has_perm(cred_sid(old), cred_sid(new_cred), SECCLASS_PROCESS, PROCESS__SETCAP, nullptr);
}

int cred_has_capability(const struct cred *cred, int cap, int audit, bool initns)
{
	struct common_audit_data ad;
	struct av_decision avd;
	u16 sclass;
	u32 sid = cred_sid(cred);
	u32 av = 1U << (cap & 31);

	ad.type = LSM_AUDIT_DATA_CAP;
	ad.u.cap = cap;
	switch (cap >> 5) {
	case 0: sclass = initns ? SECCLASS_CAPABILITY : SECCLASS_CAP_USERNS; break;
	case 1: sclass = initns ? SECCLASS_CAPABILITY2 : SECCLASS_CAP2_USERNS; break;
	default:
		pr_err("SEVarno:  out of range capability %d\n", cap);
		BUG();
	}
	int rc = avc_has_perm_noaudit(sid, sid, sclass, av, 0, &avd);
	if (audit == 1) {
		int rc2 = avc_audit(sid, sid, sclass, av, &avd, rc, &ad, 0);
		if (rc2)
			return rc2;
	}
	return rc;
}

int sevarno_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
	return cred_has_capability(cred, cap, audit, ns == &init_user_ns);
}

int sevarno_syslog(int type)
{
	u32 perm;
	switch (type) {
	case 3:
	case 10: perm = SYSTEM__SYSLOG_READ; break;
	case 6:
	case 7:
	case 8: perm = SYSTEM__SYSLOG_CONSOLE; break;
	default: perm = SYSTEM__SYSLOG_MOD; break;
	}
	return avc_has_perm(task_sid(current), SECINITSID_KERNEL, SECCLASS_SYSTEM, perm, nullptr);
}

int sevarno_kernel_module_request(char *kmod_name)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_KMOD;
	ad.u.kmod_name = kmod_name;
	return avc_has_perm(task_sid(current), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

/* ---- inode labels ---- */

u16 inode_mode_to_security_class(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFSOCK: return SECCLASS_SOCK_FILE;
	case S_IFLNK: return SECCLASS_LNK_FILE;
	case S_IFREG: return SECCLASS_FILE;
	case S_IFBLK: return SECCLASS_BLK_FILE;
	case S_IFDIR: return SECCLASS_DIR;
	case S_IFCHR: return SECCLASS_CHR_FILE;
	case S_IFIFO: return SECCLASS_FIFO_FILE;
	}
	return SECCLASS_FILE;
}

inline struct inode_security_struct *inode_sec(const struct inode *inode)
{
	return static_cast<struct inode_security_struct *>(inode->i_security);
}

/*
 * Labels an inode from its extended attribute once a policy exists; an
 * inode without one (or on a file system without attributes) takes the
 * initial "file" label.
 */
void inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	struct inode_security_struct *isec = inode_sec(inode);
	if (!isec || isec->initialized || !ss_initialized)
		return;

	u32 sid = SECINITSID_FILE;
	struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
	if (dentry && (inode->i_opflags & I_OPFLAG_HAS_XATTR)) {
		char buf[256];
		ssize_t len = __vfs_getxattr(dentry, inode, XATTR_NAME_SEVARNO, buf, sizeof(buf) - 1);
		if (len > 0) {
			buf[len] = '\0';
			u32 found;
			if (!security_context_to_sid_default(buf, strlen(buf), &found, SECINITSID_FILE, GFP_NOFS))
				sid = found;
		}
	}
	if (dentry)
		dput(dentry);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = sid;
	isec->initialized = 1;
}

/* A label given before the inode had its mode (process entries) takes its class at first use. */
inline void fix_class(struct inode *inode, struct inode_security_struct *isec)
{
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
}

inline struct inode_security_struct *inode_security(struct inode *inode)
{
	inode_doinit_with_dentry(inode, nullptr);
	struct inode_security_struct *isec = inode_sec(inode);
	fix_class(inode, isec);
	return isec;
}

int sevarno_inode_alloc_security(struct inode *inode)
{
	auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sev_inode_cache, GFP_NOFS));
	if (!isec)
		return -ENOMEM;
	isec->inode = inode;
	isec->sid = SECINITSID_UNLABELED;
	isec->sclass = SECCLASS_FILE;
	isec->task_sid = current_sid();
	inode->i_security = isec;
	return 0;
}

void inode_free_rcu(struct callback_head *head)
{
	kmem_cache_free(sev_inode_cache, container_of(head, struct inode_security_struct, rcu));
}

/* The pointer stays: a path walk under RCU may still read the label until the grace period ends. */
void sevarno_inode_free_security(struct inode *inode)
{
	auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
	if (isec)
		call_rcu(&isec->rcu, inode_free_rcu);
}

int sevarno_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				const char **name, void **value, size_t *len)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	struct inode_security_struct *dsec = inode_security(dir);
	u16 sclass = inode_mode_to_security_class(inode->i_mode);
	u32 newsid = tsec->create_sid;

	if (!newsid) {
		int rc = security_transition_sid(tsec->sid, dsec->sid, sclass, qstr ? (const char *)qstr->name : nullptr,
						 &newsid);
		if (rc)
			return rc;
	}
	if (ss_initialized) {
		struct inode_security_struct *isec = inode_sec(inode);
		isec->sclass = sclass;
		isec->sid = newsid;
		isec->initialized = 1;
	}
	if (!ss_initialized)
		return -EOPNOTSUPP;
	if (name)
		*name = XATTR_SEVARNO_SUFFIX;
	if (value && len) {
		char *context;
		u32 clen;
		int rc = security_sid_to_context_force(newsid, &context, &clen);
		if (rc)
			return rc;
		*value = context;
		*len = clen;
	}
	return 0;
}

void sevarno_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (inode)
		inode_doinit_with_dentry(inode, dentry);
}

u32 file_mask_to_av(umode_t mode, int mask)
{
	u32 av = 0;
	if (!S_ISDIR(mode)) {
		if (mask & MAY_EXEC)
			av |= FILE__EXECUTE;
		if (mask & MAY_READ)
			av |= FILE__READ;
		if (mask & MAY_APPEND)
			av |= FILE__APPEND;
		else if (mask & MAY_WRITE)
			av |= FILE__WRITE;
	} else {
		if (mask & MAY_EXEC)
			av |= DIR__SEARCH;
		if (mask & MAY_WRITE)
			av |= DIR__WRITE;
		if (mask & MAY_READ)
			av |= DIR__READ;
	}
	return av;
}

int sevarno_inode_permission(struct inode *inode, int mask)
{
	struct common_audit_data ad;
	const int no_block = mask & MAY_NOT_BLOCK;
	mask &= (MAY_READ | MAY_WRITE | MAY_EXEC | MAY_APPEND);
	if (!mask)
		return 0;
	u32 perms = file_mask_to_av(inode->i_mode, mask);
	struct inode_security_struct *isec = inode_sec(inode);
	/* Reading the label may sleep: the lock-free path walk retries in its sleeping mode. */
	if (ss_initialized && !isec->initialized) {
		if (no_block)
			return -ECHILD;
		isec = inode_security(inode);
	}
	fix_class(inode, isec);
	ad.type = LSM_AUDIT_DATA_INODE;
	ad.u.inode = inode;
	return avc_has_perm_flags(current_sid(), isec->sid, isec->sclass, perms, &ad, no_block);
}

/* The permissions an open file's mode stands for. */
u32 file_to_av(const struct file *file)
{
	u32 av = 0;
	if (file->f_mode & FMODE_READ)
		av |= FILE__READ;
	if (file->f_mode & FMODE_WRITE)
		av |= (file->f_flags & O_APPEND) ? FILE__APPEND : FILE__WRITE;
	if (!av)
		av = FILE__IOCTL;
	return av;
}

u32 open_file_to_av(const struct file *file)
{
	u32 av = file_to_av(file);
	if (READ_ONCE(sevarno_policycap_openperm))
		av |= FILE__OPEN;
	return av;
}

int sevarno_file_open(struct file *file, const struct cred *cred)
{
	struct inode *inode = file_inode(file);
	struct inode_security_struct *isec = inode_security(inode);
	auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
	if (fsec) {
		fsec->isid = isec->sid;
		fsec->pseqno = avc_policy_seqno();
	}
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	/* Checked again here: the label or the policy may have changed since the path walk. */
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, open_file_to_av(file), &ad);
}

int sevarno_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return 0;
	struct inode *inode = d_backing_inode(dentry);
	struct inode_security_struct *isec = inode_security(inode);
	struct common_audit_data ad;
	u32 newsid, sid = current_sid();
	int rc;

	if (!ss_initialized)
		return -EOPNOTSUPP;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	rc = avc_has_perm(sid, isec->sid, isec->sclass, FILE__RELABELFROM, &ad);
	if (rc)
		return rc;
	/* The stored value may end in the terminator user space passed along. */
	if (size && static_cast<const char *>(value)[size - 1] == '\0')
		size--;
	rc = security_context_to_sid(static_cast<const char *>(value), size, &newsid, GFP_KERNEL);
	if (rc)
		return rc;
	return avc_has_perm(sid, newsid, isec->sclass, FILE__RELABELTO, &ad);
}

void sevarno_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return;
	struct inode *inode = d_backing_inode(dentry);
	struct inode_security_struct *isec = inode_sec(inode);
	u32 newsid;
	if (size && static_cast<const char *>(value)[size - 1] == '\0')
		size--;
	int rc = security_context_to_sid_force(static_cast<const char *>(value), size, &newsid);
	if (rc) {
		pr_err("SEVarno:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino,
		       -rc);
		return;
	}
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->initialized = 1;
}

int sevarno_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_SEVARNO_SUFFIX))
		return -EOPNOTSUPP;
	struct inode_security_struct *isec = inode_security(inode);
	char *context;
	u32 size;
	int rc = security_sid_to_context_force(isec->sid, &context, &size);
	if (rc)
		return rc;
	if (alloc)
		*buffer = context;
	else
		kfree(context);
	return (int)size;
}

int sevarno_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_SEVARNO_SUFFIX))
		return -EOPNOTSUPP;
	if (!value || !size)
		return -EACCES;
	u32 newsid;
	int rc = security_context_to_sid(static_cast<const char *>(value), size, &newsid, GFP_KERNEL);
	if (rc)
		return rc;
	struct inode_security_struct *isec = inode_sec(inode);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->initialized = 1;
	return 0;
}

int sevarno_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
	const size_t len = sizeof(XATTR_NAME_SEVARNO);
	if (buffer && len <= buffer_size)
		memcpy(buffer, XATTR_NAME_SEVARNO, len);
	return (int)len;
}

void sevarno_inode_getsecid(struct inode *inode, u32 *secid)
{
	*secid = inode_security(inode)->sid;
}

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
	struct inode *inode = d_backing_inode(dentry);
	if (!inode || (inode->i_flags & IFL_PRIVATE))
		return 0;
	inode_doinit_with_dentry(inode, dentry);
	struct inode_security_struct *isec = inode_sec(inode);
	fix_class(inode, isec);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, av, &ad);
}

int sevarno_inode_getxattr(struct dentry *dentry, const char *)
{
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sevarno_inode_listxattr(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sevarno_inode_setotherxattr(struct dentry *dentry, const char *name)
{
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		if (!strcmp(name, XATTR_NAME_CAPS)) {
			if (!capable(CAP_SETFCAP))
				return -EPERM;
		} else if (!capable(CAP_SYS_ADMIN)) {
			return -EPERM;
		}
	}
	return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

int sevarno_inode_removexattr(struct dentry *dentry, const char *name)
{
	/* The label can be replaced but never removed. */
	if (!strcmp(name, XATTR_NAME_SEVARNO))
		return -EACCES;
	return sevarno_inode_setotherxattr(dentry, name);
}

void sevarno_task_to_inode(struct task_struct *p, struct inode *inode)
{
	struct inode_security_struct *isec = inode_sec(inode);
	isec->sid = task_sid(p);
	isec->initialized = 1;
}

int sevarno_inode_copy_up_xattr(const char *name)
{
	/* Discarded: the copy takes the label its creator's transition gives it. */
	if (!strcmp(name, XATTR_NAME_SEVARNO))
		return 1;
	return -EOPNOTSUPP;
}

void sevarno_inode_invalidate_secctx(struct inode *inode)
{
	inode_sec(inode)->initialized = 0;
}

int sevarno_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return sevarno_inode_setsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, ctxlen, 0);
}

int sevarno_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return __vfs_setxattr_noperm(dentry, XATTR_NAME_SEVARNO, ctx, ctxlen, 0);
}

int sevarno_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	int len = sevarno_inode_getsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, true);
	if (len < 0)
		return len;
	*ctxlen = len;
	return 0;
}

/* ---- process attributes ---- */

int sevarno_getprocattr(struct task_struct *p, char *name, char **value)
{
	u32 sid;
	int error;

	if (current != p) {
		error = current_has_perm(p, PROCESS__GETATTR);
		if (error)
			return error;
	}
	rcu_read_lock();
	auto *tsec = static_cast<const struct task_security_struct *>(__task_cred(p)->security);
	if (!strcmp(name, "current"))
		sid = tsec->sid;
	else if (!strcmp(name, "prev"))
		sid = tsec->osid;
	else if (!strcmp(name, "exec"))
		sid = tsec->exec_sid;
	else if (!strcmp(name, "fscreate"))
		sid = tsec->create_sid;
	else if (!strcmp(name, "keycreate"))
		sid = tsec->keycreate_sid;
	else if (!strcmp(name, "sockcreate"))
		sid = tsec->sockcreate_sid;
	else {
		rcu_read_unlock();
		return -EINVAL;
	}
	rcu_read_unlock();
	if (!sid)
		return 0;
	u32 len;
	error = security_sid_to_context(sid, value, &len);
	return error ? error : (int)len;
}

/*
 * Writes "current" (a dynamic transition of the caller itself), "exec" (the
 * domain of its next program) or "fscreate" (the label of files it creates
 * next). The key and socket attributes wait for the hooks that read them.
 */
int sevarno_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	u32 mysid = current_sid(), sid = 0, perm;
	int error;

	if (current != p)
		return -EACCES;
	if (!strcmp(name, "current"))
		perm = PROCESS__SETCURRENT;
	else if (!strcmp(name, "exec"))
		perm = PROCESS__SETEXEC;
	else if (!strcmp(name, "fscreate"))
		perm = PROCESS__SETFSCREATE;
	else
		return -EINVAL;
	error = avc_has_perm(mysid, mysid, SECCLASS_PROCESS, perm, nullptr);
	if (error)
		return error;

	/* The whole write is consumed, the newline echo adds included. */
	const int written = (int)size;
	char *str = static_cast<char *>(value);
	if (size && str[size - 1] == '\n')
		size--;
	if (size && str[size - 1] == '\0')
		size--;
	if (size) {
		error = security_context_to_sid(str, size, &sid, GFP_KERNEL);
		if (error)
			return error;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	auto *tsec = static_cast<struct task_security_struct *>(new_cred->security);
	if (perm == PROCESS__SETFSCREATE) {
		tsec->create_sid = sid;
	} else if (perm == PROCESS__SETEXEC) {
		tsec->exec_sid = sid;
	} else {
		error = -EINVAL;
		if (!sid)
			goto abort;
		if (sid != tsec->sid) {
			error = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
			if (error)
				goto abort;
		}
		tsec->sid = sid;
	}
	commit_creds(new_cred);
	return written;
abort:
	abort_creds(new_cred);
	return error;
}

int sevarno_ismaclabel(const char *name)
{
	return !strcmp(name, XATTR_SEVARNO_SUFFIX);
}

int sevarno_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return security_sid_to_context(secid, secdata, seclen);
}

int sevarno_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return security_context_to_sid(secdata, seclen, secid, GFP_KERNEL);
}

void sevarno_release_secctx(char *secdata, u32)
{
	kfree(secdata);
}

/* ---- task hooks that need inodes and files ---- */

int sevarno_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	struct inode_security_struct *isec = inode_security(inode);
	auto *tsec = static_cast<struct task_security_struct *>(new_cred->security);
	int ret = avc_has_perm(current_sid(), isec->sid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS,
			       nullptr);
	if (ret == 0)
		tsec->create_sid = isec->sid;
	return ret;
}

int sevarno_vm_enough_memory(struct mm_struct *, long)
{
	return cred_has_capability(current_cred(), CAP_SYS_ADMIN, 0, true) == 0 ? 1 : 0;
}

int sevarno_file_alloc_security(struct file *file)
{
	auto *fsec = static_cast<struct file_security_struct *>(kmem_cache_zalloc(file_security_cache, GFP_KERNEL));
	if (!fsec)
		return -ENOMEM;
	fsec->sid = current_sid();
	fsec->fown_sid = fsec->sid;
	file->f_security = fsec;
	return 0;
}

void sevarno_file_free_security(struct file *file)
{
	kmem_cache_free(file_security_cache, file->f_security);
	file->f_security = nullptr;
}

/* The SID a file was opened under: files opened before the module's start have none. */
inline u32 file_sid(const struct file *file)
{
	auto *fsec = static_cast<const struct file_security_struct *>(file->f_security);
	return fsec ? fsec->sid : SECINITSID_KERNEL;
}

int sevarno_kernel_read_file(struct file *file, enum kernel_read_file_id id)
{
	if (id != READING_MODULE)
		return 0;
	u32 sid = current_sid();
	if (!file)
		return avc_has_perm(sid, sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, nullptr);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	if (sid != file_sid(file)) {
		int rc = avc_has_perm(sid, file_sid(file), SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	struct inode_security_struct *isec = inode_security(file_inode(file));
	return avc_has_perm(sid, isec->sid, SECCLASS_SYSTEM, SYSTEM__MODULE_LOAD, &ad);
}

int sevarno_binder_set_context_mgr(struct task_struct *mgr)
{
	return avc_has_perm(current_sid(), task_sid(mgr), SECCLASS_BINDER, BINDER__SET_CONTEXT_MGR, nullptr);
}

int sevarno_binder_transaction(struct task_struct *from, struct task_struct *to)
{
	u32 mysid = current_sid(), fromsid = task_sid(from);
	if (mysid != fromsid) {
		int rc = avc_has_perm(mysid, fromsid, SECCLASS_BINDER, BINDER__IMPERSONATE, nullptr);
		if (rc)
			return rc;
	}
	return avc_has_perm(fromsid, task_sid(to), SECCLASS_BINDER, BINDER__CALL, nullptr);
}

int sevarno_binder_transfer_binder(struct task_struct *from, struct task_struct *to)
{
	return avc_has_perm(task_sid(from), task_sid(to), SECCLASS_BINDER, BINDER__TRANSFER, nullptr);
}

int sevarno_binder_transfer_file(struct task_struct *, struct task_struct *to, struct file *file)
{
	u32 sid = task_sid(to);
	struct inode *inode = file_inode(file);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = &file->f_path;
	if (sid != file_sid(file)) {
		int rc = avc_has_perm(sid, file_sid(file), SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	struct inode_security_struct *isec = inode_security(inode);
	return avc_has_perm(sid, isec->sid, isec->sclass, file_to_av(file), &ad);
}

/* ---- program execution ---- */

u32 ptrace_parent_sid(struct task_struct *task)
{
	u32 sid = 0;
	rcu_read_lock();
	struct task_struct *tracer = task->ptrace ? rcu_dereference(task->parent) : nullptr;
	if (tracer)
		sid = task_sid(tracer);
	rcu_read_unlock();
	return sid;
}

int check_nnp_nosuid(const struct varno_binprm *bprm, const struct task_security_struct *old_tsec,
		     const struct task_security_struct *new_tsec)
{
	int nnp = bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS;
	int nosuid = !mnt_may_suid(bprm->file->f_path.mnt);
	if (!nnp && !nosuid)
		return 0;
	if (new_tsec->sid == old_tsec->sid)
		return 0;
	if (!security_bounded_transition(old_tsec->sid, new_tsec->sid))
		return 0;
	return nnp ? -EPERM : -EACCES;
}

int sevarno_bprm_set_creds(struct varno_binprm *bprm)
{
	struct common_audit_data ad;
	int rc;

	if (bprm->cred_prepared)
		return 0;
	auto *old_tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	auto *new_tsec = static_cast<struct task_security_struct *>(bprm->cred->security);
	struct inode_security_struct *isec = inode_security(file_inode(bprm->file));

	new_tsec->sid = old_tsec->sid;
	new_tsec->osid = old_tsec->sid;
	new_tsec->create_sid = 0;
	new_tsec->keycreate_sid = 0;
	new_tsec->sockcreate_sid = 0;

	if (old_tsec->exec_sid) {
		new_tsec->sid = old_tsec->exec_sid;
		new_tsec->exec_sid = 0;
		rc = check_nnp_nosuid(bprm, old_tsec, new_tsec);
		if (rc)
			return rc;
	} else {
		rc = security_transition_sid(old_tsec->sid, isec->sid, SECCLASS_PROCESS, nullptr, &new_tsec->sid);
		if (rc)
			return rc;
		/* Without new privileges (or on a nosuid mount) the program runs in the caller's domain. */
		if (check_nnp_nosuid(bprm, old_tsec, new_tsec))
			new_tsec->sid = old_tsec->sid;
	}

	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = bprm->file;

	if (new_tsec->sid == old_tsec->sid)
		return avc_has_perm(old_tsec->sid, isec->sid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

	rc = avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad);
	if (rc)
		return rc;
	rc = avc_has_perm(new_tsec->sid, isec->sid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad);
	if (rc)
		return rc;
	if (bprm->unsafe & LSM_UNSAFE_SHARE) {
		if (avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
			return -EPERM;
	}
	if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP)) {
		u32 ptsid = ptrace_parent_sid(current);
		if (ptsid && avc_has_perm(ptsid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
			return -EPERM;
	}
	/* The personality bits that are cleared on a set-id exec. */
	bprm->per_clear |= 0x740000;
	return 0;
}

/*
 * After the new credentials are in place: a domain that may not inherit
 * signal state starts with no pending signals, default handlers, nothing
 * blocked and no interval timers; the parent rechecks its wait.
 */
void sevarno_bprm_committed_creds(struct varno_binprm *)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	if (tsec->osid == tsec->sid)
		return;
	if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
		struct itimerval itimer = {};
		for (int i = 0; i < 3; i++)
			do_setitimer(i, &itimer, nullptr);
		spin_lock_irq(&current->sighand->siglock);
		if (!fatal_signal_pending(current)) {
			flush_sigqueue(&current->pending);
			flush_sigqueue(&current->signal->shared_pending);
			flush_signal_handlers(current, 1);
			sigemptyset(&current->blocked);
			recalc_sigpending();
		}
		spin_unlock_irq(&current->sighand->siglock);
	}
	read_lock(&tasklist_lock);
	wake_up_interruptible(&current->real_parent->signal->wait_chldexit);
	read_unlock(&tasklist_lock);
}

int sevarno_bprm_secureexec(struct varno_binprm *)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	if (tsec->osid == tsec->sid)
		return 0;
	return avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, nullptr) ? 1 : 0;
}

/* May the holder of cred keep using this open file: its descriptor, then its mode on the inode. */
int file_has_perm(const struct cred *cred, struct file *file, u32 av)
{
	u32 sid = cred_sid(cred);
	struct inode *inode = file_inode(file);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	if (sid != file_sid(file)) {
		int rc = avc_has_perm(sid, file_sid(file), SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	struct inode_security_struct *isec = inode_security(inode);
	return av ? avc_has_perm(sid, isec->sid, isec->sclass, av, &ad) : 0;
}

int match_file(const void *p, struct file *file, unsigned fd)
{
	return file_has_perm(static_cast<const struct cred *>(p), file, file_to_av(file)) ? (int)fd + 1 : 0;
}

/* Descriptors and the terminal the new domain may not use are taken away; descriptors read the null device. */
void flush_unauthorized_files(const struct cred *cred, struct files_struct *files)
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		bool drop = false;
		spin_lock(&tty->files_lock);
		if (!list_empty(&tty->tty_files)) {
			auto *file_priv = list_first_entry(&tty->tty_files, struct tty_file_private, list);
			struct inode *inode = file_inode(file_priv->file);
			if (!(inode->i_flags & IFL_PRIVATE)) {
				struct inode_security_struct *isec = inode_sec(inode);
				struct common_audit_data ad;
				ad.type = LSM_AUDIT_DATA_FILE;
				ad.u.file = file_priv->file;
				drop = avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, FILE__READ | FILE__WRITE, &ad) != 0;
			}
		}
		spin_unlock(&tty->files_lock);
		tty_kref_put(tty);
		if (drop)
			no_tty();
	}

	unsigned n = iterate_fd(files, 0, match_file, cred);
	if (!n)
		return;
	struct file *devnull = nullptr;
	struct path null = sevarno_null_path();
	if (null.dentry)
		devnull = dentry_open(&null, O_RDWR, cred);
	if (IS_ERR(devnull))
		devnull = nullptr;
	do {
		replace_fd(n - 1, devnull, 0);
	} while ((n = iterate_fd(files, n, match_file, cred)) != 0);
	if (devnull)
		fput(devnull);
}

/*
 * Before the new credentials are installed: descriptors the new domain may
 * not use are revoked, and limits it may not inherit come down to the
 * initial task's defaults.
 */
void sevarno_bprm_committing_creds(struct varno_binprm *bprm)
{
	auto *new_tsec = static_cast<const struct task_security_struct *>(bprm->cred->security);
	if (new_tsec->sid == new_tsec->osid)
		return;
	flush_unauthorized_files(bprm->cred, current->files);
	current->pdeath_signal = 0;
	if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
		task_lock(current);
		for (int i = 0; i < RLIM_NLIMITS; i++) {
			struct rlimit *rlim = current->signal->rlim + i;
			struct rlimit *initrlim = init_task.signal->rlim + i;
			rlim->rlim_cur = rlim->rlim_max < initrlim->rlim_cur ? rlim->rlim_max : initrlim->rlim_cur;
		}
		task_unlock(current);
		update_rlimit_cpu(current, current->signal->rlim[RLIMIT_CPU].rlim_cur);
	}
}


/* Sockets. */

u16 socket_type_to_security_class(int family, int type, int protocol)
{
	switch (family) {
	case AF_UNIX:
		switch (type) {
		case SOCK_STREAM:
		case SOCK_SEQPACKET:
			return SECCLASS_UNIX_STREAM_SOCKET;
		case SOCK_DGRAM:
			return SECCLASS_UNIX_DGRAM_SOCKET;
		}
		return SECCLASS_SOCKET;
	case AF_INET:
	case AF_INET6:
		switch (type) {
		case SOCK_STREAM:
			return (protocol == 0 || protocol == IPPROTO_TCP) ? SECCLASS_TCP_SOCKET : SECCLASS_RAWIP_SOCKET;
		case SOCK_DGRAM:
			return (protocol == 0 || protocol == IPPROTO_UDP) ? SECCLASS_UDP_SOCKET : SECCLASS_RAWIP_SOCKET;
		case SOCK_DCCP:
			return SECCLASS_DCCP_SOCKET;
		}
		return SECCLASS_RAWIP_SOCKET;
	case 5: /* AppleTalk */
		return SECCLASS_APPLETALK_SOCKET;
	case 15: /* key management */
		return SECCLASS_KEY_SOCKET;
	case AF_NETLINK:
		switch (protocol) {
		case 0: return SECCLASS_NETLINK_ROUTE_SOCKET;
		case 4: return SECCLASS_NETLINK_TCPDIAG_SOCKET;
		case 5: return SECCLASS_NETLINK_NFLOG_SOCKET;
		case 6: return SECCLASS_NETLINK_XFRM_SOCKET;
		case 7: return SECCLASS_NETLINK_SEVARNO_SOCKET;
		case 8: return SECCLASS_NETLINK_ISCSI_SOCKET;
		case 9: return SECCLASS_NETLINK_AUDIT_SOCKET;
		case 10: return SECCLASS_NETLINK_FIB_LOOKUP_SOCKET;
		case 11: return SECCLASS_NETLINK_CONNECTOR_SOCKET;
		case 12: return SECCLASS_NETLINK_NETFILTER_SOCKET;
		case 14: return SECCLASS_NETLINK_DNRT_SOCKET;
		case 15: return SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
		case 16: return SECCLASS_NETLINK_GENERIC_SOCKET;
		case 18: return SECCLASS_NETLINK_SCSITRANSPORT_SOCKET;
		case 20: return SECCLASS_NETLINK_RDMA_SOCKET;
		case 21: return SECCLASS_NETLINK_CRYPTO_SOCKET;
		}
		return SECCLASS_NETLINK_SOCKET;
	case AF_PACKET:
		return SECCLASS_PACKET_SOCKET;
	}
	return SECCLASS_SOCKET;
}

int sevarno_sk_alloc_security(struct sock *sk, int, gfp_t priority)
{
	auto *sksec = static_cast<struct sk_security_struct *>(kzalloc(sizeof(struct sk_security_struct), priority));
	if (!sksec)
		return -ENOMEM;
	sksec->sid = SECINITSID_UNLABELED;
	sksec->peer_sid = SECINITSID_UNLABELED;
	sksec->sclass = SECCLASS_SOCKET;
	sk->sk_security = sksec;
	return 0;
}

void sevarno_sk_free_security(struct sock *sk)
{
	void *sksec = sk->sk_security;
	sk->sk_security = nullptr;
	kfree(sksec);
}

void sevarno_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	auto *newsksec = static_cast<struct sk_security_struct *>(newsk->sk_security);
	newsksec->sid = sksec->sid;
	newsksec->peer_sid = sksec->peer_sid;
	newsksec->sclass = sksec->sclass;
}

void sevarno_sk_getsecid(struct sock *sk, u32 *secid)
{
	if (!sk)
		*secid = SECINITSID_ANY_SOCKET;
	else
		*secid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
}

void sevarno_sock_graft(struct sock *sk, struct socket *parent)
{
	struct inode_security_struct *isec = inode_sec(SOCK_INODE(parent));
	auto *sksec = static_cast<struct sk_security_struct *>(sk->sk_security);
	if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6 || sk->sk_family == AF_UNIX)
		isec->sid = sksec->sid;
	sksec->sclass = isec->sclass;
}

int socket_sockcreate_sid(const struct task_security_struct *tsec, u16 secclass, u32 *socksid)
{
	if (tsec->sockcreate_sid) {
		*socksid = tsec->sockcreate_sid;
		return 0;
	}
	return security_transition_sid(tsec->sid, tsec->sid, secclass, nullptr, socksid);
}

int sevarno_socket_create(int family, int type, int protocol, int kern)
{
	if (kern)
		return 0;
	const auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	const u16 secclass = socket_type_to_security_class(family, type, protocol);
	u32 newsid;
	int rc = socket_sockcreate_sid(tsec, secclass, &newsid);
	if (rc)
		return rc;
	return avc_has_perm(tsec->sid, newsid, secclass, SOCKET__CREATE, nullptr);
}

int sevarno_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	const auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	struct inode_security_struct *isec = inode_sec(SOCK_INODE(sock));
	const u16 sclass = socket_type_to_security_class(family, type, protocol);
	u32 sid = SECINITSID_KERNEL;
	if (!kern) {
		int rc = socket_sockcreate_sid(tsec, sclass, &sid);
		if (rc)
			return rc;
	}
	isec->sclass = sclass;
	isec->sid = sid;
	isec->initialized = 1;
	if (sock->sk) {
		auto *sksec = static_cast<struct sk_security_struct *>(sock->sk->sk_security);
		sksec->sclass = sclass;
		sksec->sid = sid;
	}
	return 0;
}

/* The task's right perms on a socket; the kernel's own sockets always pass. */
int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	if (sksec->sid == SECINITSID_KERNEL)
		return 0;
	struct lsm_network_audit net = {};
	net.sk = sk;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	return avc_has_perm(task_sid(task), sksec->sid, sksec->sclass, perms, &ad);
}

/*
 * FIXME: the port and node checks of bind and connect (name_bind,
 * node_bind, name_connect) wait for the port and node label tables; only
 * the socket's own bind and connect permissions are checked so far.
 */
int sevarno_socket_bind(struct socket *sock, struct sockaddr *, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__BIND);
}

int sevarno_socket_connect(struct socket *sock, struct sockaddr *, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__CONNECT);
}

int sevarno_socket_listen(struct socket *sock, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__LISTEN);
}

int sevarno_socket_accept(struct socket *sock, struct socket *newsock)
{
	int rc = sock_has_perm(current, sock->sk, SOCKET__ACCEPT);
	if (rc)
		return rc;
	const struct inode_security_struct *isec = inode_sec(SOCK_INODE(sock));
	struct inode_security_struct *newisec = inode_sec(SOCK_INODE(newsock));
	newisec->sclass = isec->sclass;
	newisec->sid = isec->sid;
	newisec->initialized = 1;
	return 0;
}

int sevarno_socket_sendmsg(struct socket *sock, struct msghdr *, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__WRITE);
}

int sevarno_socket_recvmsg(struct socket *sock, struct msghdr *, int, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__READ);
}

int sevarno_socket_getsockname(struct socket *sock)
{
	return sock_has_perm(current, sock->sk, SOCKET__GETATTR);
}

int sevarno_socket_getpeername(struct socket *sock)
{
	return sock_has_perm(current, sock->sk, SOCKET__GETATTR);
}

int sevarno_socket_getsockopt(struct socket *sock, int, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__GETOPT);
}

int sevarno_socket_setsockopt(struct socket *sock, int, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__SETOPT);
}

int sevarno_socket_shutdown(struct socket *sock, int)
{
	return sock_has_perm(current, sock->sk, SOCKET__SHUTDOWN);
}

int sevarno_socket_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	auto *sksec_sock = static_cast<struct sk_security_struct *>(sock->sk_security);
	const auto *sksec_other = static_cast<const struct sk_security_struct *>(other->sk_security);
	auto *sksec_new = static_cast<struct sk_security_struct *>(newsk->sk_security);
	struct lsm_network_audit net = {};
	net.sk = other;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	int err = avc_has_perm(sksec_sock->sid, sksec_other->sid, sksec_other->sclass,
			       UNIX_STREAM_SOCKET__CONNECTTO, &ad);
	if (err)
		return err;
	sksec_new->peer_sid = sksec_sock->sid;
	/* FIXME: the child should carry the connecting socket's MLS range; until the MLS copy exists it takes the listener's label whole. */
	sksec_new->sid = sksec_other->sid;
	sksec_sock->peer_sid = sksec_new->sid;
	return 0;
}

int sevarno_socket_unix_may_send(struct socket *sock, struct socket *other)
{
	const auto *ssec = static_cast<const struct sk_security_struct *>(sock->sk->sk_security);
	const auto *osec = static_cast<const struct sk_security_struct *>(other->sk->sk_security);
	struct lsm_network_audit net = {};
	net.sk = other->sk;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	return avc_has_perm(ssec->sid, osec->sid, osec->sclass, SOCKET__SENDTO, &ad);
}

/*
 * FIXME: the superblock, IPC, key, netlink and IPsec hooks, and the peer
 * label and connection request hooks, are not built yet.
 */
constinit struct security_hook_list sevarno_hooks[] = {
	LSM_HOOK_INIT(bprm_set_creds, sevarno_bprm_set_creds),
	LSM_HOOK_INIT(bprm_committing_creds, sevarno_bprm_committing_creds),
	LSM_HOOK_INIT(bprm_committed_creds, sevarno_bprm_committed_creds),
	LSM_HOOK_INIT(bprm_secureexec, sevarno_bprm_secureexec),
	LSM_HOOK_INIT(binder_set_context_mgr, sevarno_binder_set_context_mgr),
	LSM_HOOK_INIT(binder_transaction, sevarno_binder_transaction),
	LSM_HOOK_INIT(binder_transfer_binder, sevarno_binder_transfer_binder),
	LSM_HOOK_INIT(binder_transfer_file, sevarno_binder_transfer_file),

	LSM_HOOK_INIT(ptrace_access_check, sevarno_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, sevarno_ptrace_traceme),
	LSM_HOOK_INIT(capget, sevarno_capget),
	LSM_HOOK_INIT(capset, sevarno_capset),
	LSM_HOOK_INIT(capable, sevarno_capable),
	LSM_HOOK_INIT(syslog, sevarno_syslog),
	LSM_HOOK_INIT(vm_enough_memory, sevarno_vm_enough_memory),

	LSM_HOOK_INIT(unix_stream_connect, sevarno_socket_unix_stream_connect),
	LSM_HOOK_INIT(unix_may_send, sevarno_socket_unix_may_send),
	LSM_HOOK_INIT(sk_alloc_security, sevarno_sk_alloc_security),
	LSM_HOOK_INIT(sk_free_security, sevarno_sk_free_security),
	LSM_HOOK_INIT(sk_clone_security, sevarno_sk_clone_security),
	LSM_HOOK_INIT(sk_getsecid, sevarno_sk_getsecid),
	LSM_HOOK_INIT(sock_graft, sevarno_sock_graft),
	LSM_HOOK_INIT(socket_create, sevarno_socket_create),
	LSM_HOOK_INIT(socket_post_create, sevarno_socket_post_create),
	LSM_HOOK_INIT(socket_bind, sevarno_socket_bind),
	LSM_HOOK_INIT(socket_connect, sevarno_socket_connect),
	LSM_HOOK_INIT(socket_listen, sevarno_socket_listen),
	LSM_HOOK_INIT(socket_accept, sevarno_socket_accept),
	LSM_HOOK_INIT(socket_sendmsg, sevarno_socket_sendmsg),
	LSM_HOOK_INIT(socket_recvmsg, sevarno_socket_recvmsg),
	LSM_HOOK_INIT(socket_getsockname, sevarno_socket_getsockname),
	LSM_HOOK_INIT(socket_getpeername, sevarno_socket_getpeername),
	LSM_HOOK_INIT(socket_getsockopt, sevarno_socket_getsockopt),
	LSM_HOOK_INIT(socket_setsockopt, sevarno_socket_setsockopt),
	LSM_HOOK_INIT(socket_shutdown, sevarno_socket_shutdown),
	LSM_HOOK_INIT(inode_alloc_security, sevarno_inode_alloc_security),
	LSM_HOOK_INIT(inode_free_security, sevarno_inode_free_security),
	LSM_HOOK_INIT(inode_init_security, sevarno_inode_init_security),
	LSM_HOOK_INIT(inode_permission, sevarno_inode_permission),
	LSM_HOOK_INIT(inode_setxattr, sevarno_inode_setxattr),
	LSM_HOOK_INIT(inode_post_setxattr, sevarno_inode_post_setxattr),
	LSM_HOOK_INIT(inode_getsecurity, sevarno_inode_getsecurity),
	LSM_HOOK_INIT(inode_setsecurity, sevarno_inode_setsecurity),
	LSM_HOOK_INIT(inode_listsecurity, sevarno_inode_listsecurity),
	LSM_HOOK_INIT(inode_getsecid, sevarno_inode_getsecid),
	LSM_HOOK_INIT(inode_getxattr, sevarno_inode_getxattr),
	LSM_HOOK_INIT(inode_listxattr, sevarno_inode_listxattr),
	LSM_HOOK_INIT(inode_removexattr, sevarno_inode_removexattr),
	LSM_HOOK_INIT(inode_copy_up_xattr, sevarno_inode_copy_up_xattr),
	LSM_HOOK_INIT(inode_invalidate_secctx, sevarno_inode_invalidate_secctx),
	LSM_HOOK_INIT(inode_notifysecctx, sevarno_inode_notifysecctx),
	LSM_HOOK_INIT(inode_setsecctx, sevarno_inode_setsecctx),
	LSM_HOOK_INIT(inode_getsecctx, sevarno_inode_getsecctx),

	LSM_HOOK_INIT(file_alloc_security, sevarno_file_alloc_security),
	LSM_HOOK_INIT(file_free_security, sevarno_file_free_security),
	LSM_HOOK_INIT(file_open, sevarno_file_open),

	LSM_HOOK_INIT(task_create, sevarno_task_create),
	LSM_HOOK_INIT(cred_alloc_blank, sevarno_cred_alloc_blank),
	LSM_HOOK_INIT(cred_free, sevarno_cred_free),
	LSM_HOOK_INIT(cred_prepare, sevarno_cred_prepare),
	LSM_HOOK_INIT(cred_transfer, sevarno_cred_transfer),
	LSM_HOOK_INIT(kernel_act_as, sevarno_kernel_act_as),
	LSM_HOOK_INIT(kernel_create_files_as, sevarno_kernel_create_files_as),
	LSM_HOOK_INIT(kernel_module_request, sevarno_kernel_module_request),
	LSM_HOOK_INIT(kernel_read_file, sevarno_kernel_read_file),
	LSM_HOOK_INIT(task_setpgid, sevarno_task_setpgid),
	LSM_HOOK_INIT(task_getpgid, sevarno_task_getpgid),
	LSM_HOOK_INIT(task_getsid, sevarno_task_getsid),
	LSM_HOOK_INIT(task_getsecid, sevarno_task_getsecid),
	LSM_HOOK_INIT(task_setnice, sevarno_task_setnice),
	LSM_HOOK_INIT(task_setioprio, sevarno_task_setioprio),
	LSM_HOOK_INIT(task_getioprio, sevarno_task_getioprio),
	LSM_HOOK_INIT(task_setrlimit, sevarno_task_setrlimit),
	LSM_HOOK_INIT(task_setscheduler, sevarno_task_setscheduler),
	LSM_HOOK_INIT(task_getscheduler, sevarno_task_getscheduler),
	LSM_HOOK_INIT(task_movememory, sevarno_task_movememory),
	LSM_HOOK_INIT(task_kill, sevarno_task_kill),
	LSM_HOOK_INIT(task_wait, sevarno_task_wait),
	LSM_HOOK_INIT(task_to_inode, sevarno_task_to_inode),

	LSM_HOOK_INIT(d_instantiate, sevarno_d_instantiate),
	LSM_HOOK_INIT(getprocattr, sevarno_getprocattr),
	LSM_HOOK_INIT(setprocattr, sevarno_setprocattr),
	LSM_HOOK_INIT(ismaclabel, sevarno_ismaclabel),
	LSM_HOOK_INIT(secid_to_secctx, sevarno_secid_to_secctx),
	LSM_HOOK_INIT(secctx_to_secid, sevarno_secctx_to_secid),
	LSM_HOOK_INIT(release_secctx, sevarno_release_secctx),
};

int __init enforcing_setup(char *str)
{
	unsigned long enforcing;
	if (!kstrtoul(str, 0, &enforcing))
		sevarno_enforcing = enforcing ? 1 : 0;
	return 1;
}
__setup("enforcing=", enforcing_setup);

int __init sevarno_init(void)
{
	if (!security_module_enable("sevarno")) {
		sevarno_enabled = 0;
		return 0;
	}
	if (!sevarno_enabled) {
		pr_info("SEVarno:  Disabled at boot.\n");
		return 0;
	}
	pr_info("SEVarno:  Initializing.\n");

	auto *tsec = static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct), GFP_KERNEL));
	if (!tsec)
		panic("SEVarno:  Failed to initialize initial task.\n");
	tsec->osid = tsec->sid = SECINITSID_KERNEL;
	/* The boot task's credentials exist before any module: give them their blob here. */
	const_cast<struct cred *>(current->real_cred)->security = tsec;
	if (current->cred != current->real_cred && !current->cred->security) {
		auto *copy = static_cast<struct task_security_struct *>(kmemdup(tsec, sizeof(*tsec), GFP_KERNEL));
		if (!copy)
			panic("SEVarno:  Failed to initialize initial task.\n");
		const_cast<struct cred *>(current->cred)->security = copy;
	}

	default_noexec = !(current->personality & READ_IMPLIES_EXEC);
	sev_inode_cache = kmem_cache_create("sevarno_inode_security", sizeof(struct inode_security_struct), 0,
					    SLAB_PANIC, nullptr);
	file_security_cache = kmem_cache_create("sevarno_file_security", sizeof(struct file_security_struct), 0,
						SLAB_PANIC, nullptr);
	avc_init();
	security_add_hooks(sevarno_hooks, ARRAY_SIZE(sevarno_hooks));

	if (sevarno_enforcing)
		pr_debug("SEVarno:  Starting in enforcing mode\n");
	else
		pr_debug("SEVarno:  Starting in permissive mode\n");
	return 0;
}
security_initcall(sevarno_init);

} // namespace

/* Gives an inode of the module's own file system its label outright. */
extern "C" void sevarno_label_inode(struct inode *inode, u32 sid, u16 sclass)
{
	struct inode_security_struct *isec = inode_sec(inode);
	isec->sid = sid;
	isec->sclass = sclass;
	isec->initialized = 1;
}

extern "C" void sevarno_complete_init(void)
{
	pr_debug("SEVarno:  Completing initialization.\n");
	pr_debug("SEVarno:  Setting up existing superblocks.\n");
	/* FIXME: superblock labelling is not built; inodes are labelled lazily on their next check. */
}
