/*
 * Sevarno's hooks: start-up and registration, task and credential checks,
 * inode labels and the file checks. Every decision is asked of the access
 * vector cache with the kernel class numbers of classmap.h.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/classmap.h"
#include "include/mnt_opts.h"
#include "include/nlmsgtab.h"
#include "include/netcache.h"
#include "include/objsec.h"
#include "include/security.h"

#include <net/flow.h>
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
#include <varno/audit.h>
#include <varno/kstrtox.h>
#include <varno/lsm_audit.h>
#include <varno/lsm_hooks.h>
#include <varno/mount.h>
#include <varno/ipc.h>
#include <varno/key.h>
#include <varno/msg.h>
#include <uapi/varno/ipc.h>
#include <uapi/varno/msg.h>
#include <uapi/varno/sem.h>
#include <uapi/varno/shm.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/posix-timers.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/wait.h>
#include <uapi/varno/resource.h>
#include <varno/sched/task.h>
#include <varno/namei.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/seq_file.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/skbuff.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/inet_connection_sock.h>
#include <varno/net.h>
#include <varno/inet_hashtables.h>
#include <uapi/varno/in6.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/in.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>

/* The audit record type of the module's own errors. */
constexpr int AUDIT_SEVARNO_ERR = 1401;

extern "C" {
// Cleared by sevarno_init when the security framework has not chosen this module. When it is zero,
// start-up ends before a blob is allocated or a hook registered.
constinit int sevarno_enabled = 1;
// Zero, the starting value, is permissive mode; "enforcing=" on the command line sets it to 0 or
// 1. The netlink check reads it with READ_ONCE, since no lock guards it here.
constinit int sevarno_enforcing;
// Set once in sevarno_init from the boot task's personality. While it is zero the execmem,
// execheap, execstack and execmod questions are skipped; mapping a file executable still asks
// FILE__EXECUTE.
constinit int default_noexec;
}

namespace {

// Both caches are created in sevarno_init before the hooks are registered, because the inode and
// file allocation hooks use them without a test for null.
constinit struct kmem_cache *sev_inode_cache;
constinit struct kmem_cache *file_security_cache;

/* ---- SIDs of tasks ---- */

inline u32 cred_sid(const struct cred *cred)
{
	// The blob is read without a null test, so a credential must have been given one by
	// sevarno_cred_alloc_blank, sevarno_cred_prepare or sevarno_init before it reaches any check.
	auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
	return tsec->sid;
}

// Reads the label in a task's own (real) credentials. The RCU section keeps the credential alive
// while the number is copied out; the task may change its label right after, so the answer is a
// snapshot.
u32 task_sid(const struct task_struct *task)
{
	rcu_read_lock();
	u32 sid = cred_sid(__task_cred(task));
	rcu_read_unlock();
	return sid;
}

// The label the caller acts under at this moment, from current_cred(). While a task works under
// overridden credentials this can differ from task_sid(current), so choose between the two by
// whose identity the question is about. No RCU section is needed, as a task's own active
// credentials cannot vanish beneath it.
inline u32 current_sid()
{
	return cred_sid(current_cred());
}

// The caller is the subject and the other task's label the object. The answer is 0 when allowed
// and a negative error otherwise, which the task hooks below return unchanged.
int current_has_perm(const struct task_struct *tsk, u32 perms)
{
	return avc_has_perm(current_sid(), task_sid(tsk), SECCLASS_PROCESS, perms, nullptr);
}

// The order of the arguments matters: t1 acts on t2. sevarno_ptrace_traceme passes the parent
// first, because the parent will do the tracing even though the child makes the call.
int task_has_perm(const struct task_struct *t1, const struct task_struct *t2, u32 perms)
{
	return avc_has_perm(task_sid(t1), task_sid(t2), SECCLASS_PROCESS, perms, nullptr);
}

/* Keys labelled ksid made on behalf of task. */
int may_create_key(u32 ksid, const struct task_struct *task)
{
	// Asks in the name of task's real credentials. sevarno_setprocattr calls this before it stores
	// a new keycreate label, so a label the domain may not use is refused early and not at the
	// first key.
	return avc_has_perm(task_sid(task), ksid, SECCLASS_KEY, KEY__CREATE, nullptr);
}

/* What a task may do to the system as a whole, which the kernel's own label stands for. */
int task_has_system(const struct task_struct *task, u32 perms)
{
	return avc_has_perm(task_sid(task), SECINITSID_KERNEL, SECCLASS_SYSTEM, perms, nullptr);
}

/* ---- credentials ---- */

int sevarno_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	// The zeroed blob holds no label yet: zero in the create, exec, key and socket fields means
	// "no override", but a zero sid is no usable label. It must be filled, for example by
	// sevarno_cred_transfer, before the credential is used in a check.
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
	// The marker goes in before the blob is freed. A second free of the same credential then finds
	// 7, which is below PAGE_SIZE, and stops at the BUG_ON above. A null blob passes that test,
	// and kfree accepts null.
	cred->security = reinterpret_cast<void *>(7UL);
	kfree(tsec);
}

// Copies the whole blob, pending overrides such as create_sid and exec_sid included, so a child
// starts with its parent's settings. Each credential owns its own copy: a change made on the new
// one while it is being prepared cannot show through the old one.
int sevarno_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	auto *tsec = static_cast<struct task_security_struct *>(
		kmemdup(old->security, sizeof(struct task_security_struct), gfp));
	if (!tsec)
		return -ENOMEM;
	new_cred->security = tsec;
	return 0;
}

// Overwrites a blob that must already exist on the target, so unlike sevarno_cred_prepare it
// allocates nothing and cannot fail.
void sevarno_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	*static_cast<struct task_security_struct *>(new_cred->security) =
		*static_cast<const struct task_security_struct *>(old->security);
}

// Lets a kernel service work under another label. The caller's current label must hold the
// use_as_override right on secid.
int sevarno_kernel_act_as(struct cred *new_cred, u32 secid)
{
	auto *tsec = static_cast<struct task_security_struct *>(new_cred->security);
	int ret = avc_has_perm(current_sid(), secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE,
			       nullptr);
	if (ret == 0) {
		// The creation overrides were chosen for the former label, so they are dropped together
		// with it; osid and exec_sid stay. After a refusal the credential is left exactly as it
		// was.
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
	// Signal 0, SIGKILL, SIGCHLD and SIGSTOP have rights of their own, so a policy can grant, say,
	// the existence probe without the power to kill. Any other signal, for example SIGTERM, falls
	// under the common PROCESS__SIGNAL.
	switch (sig) {
	case 0: return PROCESS__SIGNULL;
	case SIGKILL: return PROCESS__SIGKILL;
	case SIGCHLD: return PROCESS__SIGCHLD;
	case SIGSTOP: return PROCESS__SIGSTOP;
	default: return PROCESS__SIGNAL;
	}
}

// The domain is asked about itself: current is both the acting side and the task acted on. The
// clone flags play no part.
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

// Only a change of the hard limit is a question for the policy. Going from soft 1024, hard 4096 to
// soft 512, hard 4096 returns 0 at once; a new hard limit of 2048 asks for setrlimit, although it
// is lower. The resource must already be a valid index into rlim.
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

// A non-zero secid names the label the signal is sent for, which may not be that of the running
// task. With 0 the caller's own label is used.
int sevarno_task_kill(struct task_struct *p, struct siginfo *, int sig, u32 secid)
{
	u32 perm = signal_to_av(sig);
	return avc_has_perm(secid ? secid : current_sid(), task_sid(p), SECCLASS_PROCESS, perm, nullptr);
}

// The direction is the reverse of most task checks: the child p is the subject and the waiting
// task the object. A wait is allowed when the child's domain may send SIGCHLD to the waiter's.
int sevarno_task_wait(struct task_struct *p)
{
	return avc_has_perm(task_sid(p), task_sid(current), SECCLASS_PROCESS, PROCESS__SIGCHLD, nullptr);
}

// Mere inspection is asked as a file read on the child's label, the same label
// sevarno_task_to_inode puts on a process's entries. Attaching needs the stronger ptrace right.
int sevarno_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	if (mode & 1) /* read-only access */
		return avc_has_perm(current_sid(), task_sid(child), SECCLASS_FILE, FILE__READ, nullptr);
	return current_has_perm(child, PROCESS__PTRACE);
}

int sevarno_ptrace_traceme(struct task_struct *parent)
{
	return task_has_perm(parent, current, PROCESS__PTRACE);
}

int sevarno_capget(struct task_struct *target, kernel_cap_t *, kernel_cap_t *, kernel_cap_t *)
{
	return current_has_perm(target, PROCESS__GETCAP);
}

// The capability sets themselves are not looked at. The question is whether the label of the old
// credentials may set capabilities on the label of the new ones.
int sevarno_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *, const kernel_cap_t *,
		   const kernel_cap_t *)
{
	return avc_has_perm(cred_sid(old), cred_sid(new_cred), SECCLASS_PROCESS, PROCESS__SETCAP, nullptr);
}

// A capability number is split into a class and a bit, 32 to a class. Capability 33 gives 33 >> 5
// = 1, hence the second class, and 33 & 31 = 1, hence the mask 1 << 1 = 2. Outside the initial
// user namespace the separate userns classes apply, so a policy can treat the two cases
// differently.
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
	// No class exists for numbers of 64 and up, so sclass would stay unset; the BUG stops the
	// kernel before it could be used.
	default:
		pr_err("SEVarno:  out of range capability %d\n", cap);
		BUG();
	}
	// The decision is made without a record, then audited as a separate step only when audit is 1,
	// so that callers can probe quietly. Subject and object are the same label: a capability is a
	// right of the domain over itself.
	int rc = avc_has_perm_noaudit(sid, sid, sclass, av, 0, &avd);
	if (audit == 1) {
		// A failure while auditing takes the place of the decision, even of a grant.
		int rc2 = avc_audit(sid, sid, sclass, av, &avd, rc, &ad, 0);
		if (rc2)
			return rc2;
	}
	return rc;
}

// Only the initial user namespace counts as the system itself; a capability held in any other
// namespace is asked in the cap_userns classes.
int sevarno_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
	return cred_has_capability(cred, cap, audit, ns == &init_user_ns);
}

/* CAP_MAC_ADMIN in the capability module's rules and in the policy's, neither audited. */
bool mac_admin_noaudit()
{
	const struct cred *cred = current_cred();
	// Both must agree, and the policy is asked only when the capability module has said yes. The
	// quiet form fits callers such as sevarno_inode_getsecurity, which merely choose between two
	// ways of answering and refuse nothing on a no.
	return cap_capable(cred, &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_NOAUDIT) == 0 &&
	       cred_has_capability(cred, CAP_MAC_ADMIN, SECURITY_CAP_NOAUDIT, true) == 0;
}

int sevarno_syslog(int type)
{
	// The syslog action numbers are grouped into three rights: reading, console control and
	// everything else. An action not listed falls to syslog_mod, so an unknown number is still
	// asked about.
	u32 perm;
	switch (type) {
	case 3:
	case 10: perm = SYSTEM__SYSLOG_READ; break;
	case 6:
	case 7:
	case 8: perm = SYSTEM__SYSLOG_CONSOLE; break;
	default: perm = SYSTEM__SYSLOG_MOD; break;
	}
	return task_has_system(current, perm);
}

int sevarno_kernel_module_request(char *kmod_name)
{
	// The module's name goes into the audit record, so that a denial shows which module was asked
	// for. The decision does not depend on the name, only on the task's label.
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_KMOD;
	ad.u.kmod_name = kmod_name;
	return avc_has_perm(task_sid(current), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

/* ---- inode labels ---- */

u16 inode_mode_to_security_class(umode_t mode)
{
	// A mode without a known type, such as 0 on an inode still being set up, comes out as
	// SECCLASS_FILE. The same value is the placeholder in a fresh inode blob, which is why
	// fix_class tries again whenever it finds it.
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

// Hands out the blob as it stands: the label may not have been read yet or may have been
// invalidated. Use it where the label was just revalidated, where it is about to be overwritten,
// or where sleeping is not allowed.
inline struct inode_security_struct *inode_security_novalidate(const struct inode *inode)
{
	return static_cast<struct inode_security_struct *>(inode->i_security);
}

// Null before sevarno_sb_alloc_security has run and after the blob is freed. The inode labelling
// code tests for that; the mount code relies on the blob being there.
inline struct superblock_security_struct *sb_sec(const struct super_block *sb)
{
	return static_cast<struct superblock_security_struct *>(sb->s_security);
}

/* The path of a generically labelled inode, as the policy's rules name it. */
int sevarno_genfs_get_sid(struct dentry *dentry, u16 tclass, u16 flags, u32 *sid)
{
	struct super_block *sb = dentry->d_sb;
	auto *buffer = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	// dentry_path_raw builds the path from the end of the buffer backwards, so path points
	// somewhere inside it. That is why buffer, not path, is given to kfree.
	char *path = dentry_path_raw(dentry, buffer, PAGE_SIZE);
	int rc;
	if (IS_ERR(path)) {
		rc = PTR_ERR(path);
	} else {
		if (flags & SB_PROCFS) {
			/* Process numbers never appear in a rule's path: "/1234/net/dev" is "/net/dev". */
			while (path[1] >= '0' && path[1] <= '9') {
				// Each digit is overwritten with a slash that becomes the new start of the path,
				// so the string still begins with one. "/12/net" turns into "/2/net" and then into
				// "//net", and the loop stops at the first character that is not a digit.
				path[1] = '/';
				path++;
			}
		}
		rc = security_genfs_sid(sb->s_type->name, path, tclass, sid);
	}
	kfree(buffer);
	return rc;
}

/* Reads "security.sevarno"; a value longer than the first buffer is read again at its size. */
int read_label_xattr(struct dentry *dentry, struct inode *inode, char **out)
{
	// The first try has room for a value of 255 bytes plus a terminator. GFP_NOFS keeps memory
	// reclaim from entering file system code, which may be what called for the label.
	size_t len = 256;
	auto *context = static_cast<char *>(kmalloc(len, GFP_NOFS));
	if (!context)
		return -ENOMEM;
	ssize_t rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEVARNO, context, len - 1);
	// -ERANGE says that the value does not fit. The buffer is freed first, then a read of size 0
	// fetches the true length for a second one.
	if (rc == -ERANGE) {
		kfree(context);
		rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEVARNO, nullptr, 0);
		if (rc < 0)
			return (int)rc;
		// One byte more than the value, as the stored attribute need not end in a terminator. If
		// the value grows again before the second read, that read fails and the error goes to the
		// caller.
		len = rc + 1;
		context = static_cast<char *>(kmalloc(len, GFP_NOFS));
		if (!context)
			return -ENOMEM;
		/*
		 * An attribute emptied since the first read is not read again:
		 * a read of size 0 asks for the size and writes nothing, and
		 * what it answers need not fit this buffer.
		 */
		rc = len > 1 ? __vfs_getxattr(dentry, inode, XATTR_NAME_SEVARNO, context, len - 1) : 0;
	}
	if (rc < 0) {
		kfree(context);
		return (int)rc;
	}
	// The reads were offered len - 1 bytes, so rc is at most that and the terminator stays inside
	// the buffer: a full first read of 255 bytes puts it at index 255. On success the caller owns
	// the buffer and must kfree it.
	context[rc] = '\0';
	*out = context;
	return (int)rc;
}

/*
 * Gives an inode its label by its superblock's labelling behaviour. An
 * inode of a superblock not set up yet waits on the superblock's list;
 * a failure leaves the label invalid, to be tried again at the next use.
 */
int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	// The quick tests come first and without the lock. An inode without a blob has nothing to
	// label, and one that is already labelled only has its class checked at the end.
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	struct superblock_security_struct *sbsec = sb_sec(inode->i_sb);
	int rc = 0;

	if (!isec)
		return 0;
	if (isec->initialized == LABEL_INITIALIZED)
		goto out;
	if (!sbsec)
		return 0;

	// A mutex, not a spinlock, because reading the attribute and allocating may sleep. The state
	// is tested again under it, since another task may have finished the labelling while this one
	// waited.
	mutex_lock(&isec->lock);
	if (isec->initialized == LABEL_INITIALIZED)
		goto out_unlock;

	// The superblock's labelling behaviour is not known yet. The list_empty test keeps an inode
	// that is looked up several times from being added twice; sb_finish_set_opts labels the
	// waiting ones later. Until then the inode keeps the unlabeled SID, and 0 is returned.
	if (!(sbsec->flags & SB_INITIALIZED)) {
		spin_lock(&sbsec->isec_lock);
		if (list_empty(&isec->list))
			list_add(&isec->list, &sbsec->isec_head);
		spin_unlock(&sbsec->isec_lock);
		goto out_unlock;
	}

	switch (sbsec->behavior) {
	// The file system supplies the label itself, for instance through sevarno_inode_notifysecctx.
	// The SID is left as it is and the label merely counts as read.
	case SECURITY_FS_USE_NATIVE:
		break;
	case SECURITY_FS_USE_XATTR: {
		// An inode that cannot hold attributes takes the superblock's default label, the same one
		// a file without a stored label gets below.
		if (!(inode->i_opflags & I_OPFLAG_HAS_XATTR)) {
			isec->sid = sbsec->def_sid;
			break;
		}
		// The attribute is read through a dentry. Both ways of getting one take a reference, so a
		// single dput serves either.
		struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
		if (!dentry)
			goto out_unlock; /* retried at the next use that has a dentry */
		char *context = nullptr;
		rc = read_label_xattr(dentry, inode, &context);
		dput(dentry);
		if (rc == -ENOMEM)
			goto out_unlock;
		// -ENODATA only means that no label was ever stored, and the default label answers for it.
		// Any other error leaves the inode marked as not read, so that the next use tries again.
		if (rc < 0) {
			if (rc != -ENODATA) {
				pr_warn("SEVarno: %s:  getxattr returned %d for dev=%s ino=%ld\n", "inode_doinit_with_dentry",
					-rc, inode->i_sb->s_id, (long)inode->i_ino);
				goto out_unlock;
			}
			rc = 0;
			isec->sid = sbsec->def_sid;
			break;
		}
		u32 sid;
		// Turns the stored text into a SID. When that fails the SID the inode already had stays,
		// which for a fresh inode is the unlabeled one, and rc is set back to 0 so that the label
		// counts as read. The text is then not fetched and reported again at each use.
		rc = security_context_to_sid_default(context, rc, &sid, sbsec->def_sid, GFP_NOFS);
		if (rc) {
			if (rc == -EINVAL) {
				pr_notice_ratelimited("SEVarno: inode=%lu on dev=%s was found to have an invalid context=%s.  "
						      "This indicates you may need to relabel the inode or the filesystem in "
						      "question.\n",
						      inode->i_ino, inode->i_sb->s_id, context);
			} else {
				pr_warn("SEVarno: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n",
					"inode_doinit_with_dentry", context, -rc, inode->i_sb->s_id, (long)inode->i_ino);
			}
			rc = 0;
		} else {
			isec->sid = sid;
		}
		kfree(context);
		break;
	}
	// Inodes of such file systems carry the label of the task that made them, which
	// sevarno_inode_alloc_security noted at allocation.
	case SECURITY_FS_USE_TASK:
		isec->sid = isec->task_sid;
		break;
	case SECURITY_FS_USE_TRANS: {
		isec->sid = sbsec->sid;
		// The class must be settled before the transition is computed, because the policy's rules
		// are looked up by class. The superblock's label stands in first and remains if the
		// transition fails.
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
		u32 sid;
		rc = security_transition_sid(isec->task_sid, sbsec->sid, isec->sclass, nullptr, &sid);
		if (rc)
			goto out_unlock;
		isec->sid = sid;
		break;
	}
	case SECURITY_FS_USE_MNTPOINT:
		isec->sid = sbsec->mntpoint_sid;
		break;
	// The remaining behaviours use the file system's one label. With SB_GENFS the label is looked
	// up by path instead, except for symbolic links, which keep the file system's label.
	default:
		isec->sid = sbsec->sid;
		if ((sbsec->flags & SB_GENFS) && !S_ISLNK(inode->i_mode)) {
			struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
			if (!dentry)
				goto out_unlock;
			isec->sclass = inode_mode_to_security_class(inode->i_mode);
			u32 sid;
			rc = sevarno_genfs_get_sid(dentry, isec->sclass, sbsec->flags, &sid);
			dput(dentry);
			if (rc)
				goto out_unlock;
			isec->sid = sid;
		}
		break;
	}
	// Set last, after the SID is in place. Each failure above jumps past this line, so a label
	// that could not be worked out is tried again.
	isec->initialized = LABEL_INITIALIZED;

out_unlock:
	mutex_unlock(&isec->lock);
out:
	// SECCLASS_FILE doubles as "class not known yet", so the class is worked out from the mode
	// once more, on failure too. For a regular file this changes nothing.
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
	return rc;
}

/* A label given before the inode had its mode (process entries) takes its class at first use. */
inline void fix_class(struct inode *inode, struct inode_security_struct *isec)
{
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
}

/*
 * A label not read yet (or invalidated) is read again; where sleeping is
 * not allowed the caller is told to retry where it is (-ECHILD). A failed
 * read leaves the old label in use.
 */
int __inode_security_revalidate(struct inode *inode, struct dentry *dentry, bool may_sleep)
{
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	// Before a policy is loaded no label can be mapped, so nothing is read and the unlabeled SID
	// is accepted. The result of the labelling is ignored: the caller goes on with whatever label
	// the blob holds.
	if (ss_initialized && isec->initialized != LABEL_INITIALIZED) {
		if (!may_sleep)
			return -ECHILD;
		inode_doinit_with_dentry(inode, dentry);
	}
	return 0;
}

/* (Before the first policy this also queues the inode for labelling at the load.) */
inline struct inode_security_struct *inode_security(struct inode *inode)
{
	// May sleep, so it must not be called under a spinlock or in the lock-free path walk. With no
	// dentry at hand the labelling has to search for an alias of the inode.
	inode_doinit_with_dentry(inode, nullptr);
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	fix_class(inode, isec);
	return isec;
}

/* Under the lock-free walk: the label as it is, or -ECHILD when it must be read first. */
inline struct inode_security_struct *inode_security_rcu(struct inode *inode, bool rcu)
{
	int error = __inode_security_revalidate(inode, nullptr, !rcu);
	if (error)
		return static_cast<struct inode_security_struct *>(ERR_PTR(error));
	return inode_security_novalidate(inode);
}

// Passes the dentry along, so that a label kept in an attribute can be read without searching for
// an alias. The dentry must have an inode; the callers below test for that first.
inline struct inode_security_struct *backing_inode_security(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	inode_doinit_with_dentry(inode, dentry);
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	fix_class(inode, isec);
	return isec;
}

/* The label as stored, not read again: the callers have just revalidated it. */
int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad)
{
	// Inodes flagged private are outside the policy altogether. For the others the class in the
	// blob selects the rule, and the FILE__ bits are used with directories, sockets and devices
	// too, which relies on the file-like classes sharing those bit positions.
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	const struct inode_security_struct *isec = inode_security_novalidate(inode);
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, perms, ad);
}

int file_path_has_perm(const struct cred *cred, struct file *file, u32 perms)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = file;
	return inode_has_perm(cred, file_inode(file), perms, &ad);
}

// A new inode starts out unlabelled, with the placeholder class, and off any list. The creator's
// label is kept in task_sid, because the inode may be labelled much later and by another task; the
// TASK and TRANS behaviours need to know who made it.
int sevarno_inode_alloc_security(struct inode *inode)
{
	auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sev_inode_cache, GFP_NOFS));
	if (!isec)
		return -ENOMEM;
	isec->inode = inode;
	INIT_LIST_HEAD(&isec->list);
	mutex_init(&isec->lock);
	isec->sid = SECINITSID_UNLABELED;
	isec->sclass = SECCLASS_FILE;
	isec->task_sid = current_sid();
	inode->i_security = isec;
	return 0;
}

// Runs after the RCU grace period and finds the blob again from the callback head embedded in it.
void inode_free_rcu(struct callback_head *head)
{
	kmem_cache_free(sev_inode_cache, container_of(head, struct inode_security_struct, rcu));
}

/* The pointer stays: a path walk under RCU may still read the label until the grace period ends. */
void sevarno_inode_free_security(struct inode *inode)
{
	auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
	if (!isec)
		return;
	// The blob may still wait on its superblock's list if it was never labelled. It must leave
	// that list before its memory goes, or sb_finish_set_opts would walk into freed memory. The
	// careful emptiness test saves taking the lock in the usual case.
	struct superblock_security_struct *sbsec = sb_sec(inode->i_sb);
	if (sbsec && !list_empty_careful(&isec->list)) {
		spin_lock(&sbsec->isec_lock);
		list_del_init(&isec->list);
		spin_unlock(&sbsec->isec_lock);
	}
	call_rcu(&isec->rcu, inode_free_rcu);
}

// Decides the label of a new object in a fixed order: a context mount gives its one label to
// everything, then the label the task asked for through "fscreate" or a similar override, then the
// policy's transition from the task and the parent directory. It is used both for the permission
// check and for the real labelling, so the two agree.
int sevarno_determine_inode_label(const struct task_security_struct *tsec, struct inode *dir,
				  const struct qstr *name, u16 tclass, u32 *_new_isid)
{
	const struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
	if (sbsec && (sbsec->flags & SB_INITIALIZED) && sbsec->behavior == SECURITY_FS_USE_MNTPOINT) {
		*_new_isid = sbsec->mntpoint_sid;
	} else if (sbsec && (sbsec->flags & SB_OPT_SECLABEL) && tsec->create_sid) {
		*_new_isid = tsec->create_sid;
	} else {
		// The name is passed on because transition rules may depend on it; it can be null. The
		// override is not consumed here: create_sid holds for further files until it is cleared or
		// the task executes a program.
		const struct inode_security_struct *dsec = inode_security(dir);
		return security_transition_sid(tsec->sid, dsec->sid, tclass, name ? (const char *)name->name : nullptr,
					       _new_isid);
	}
	return 0;
}

/* The label a new file would get, as text: network file systems send it to their server. */
int sevarno_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx, u32 *ctxlen)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	u32 newsid;
	// The parent directory's inode supplies the label that the transition starts from, since the
	// new file has no inode yet.
	int rc = sevarno_determine_inode_label(tsec, d_inode(dentry->d_parent), name,
					       inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

/* Files made on behalf of old's owner carry the label old would give them. */
int sevarno_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old,
				   struct cred *new_cred)
{
	auto *tsec = static_cast<const struct task_security_struct *>(old->security);
	u32 newsid;
	int rc = sevarno_determine_inode_label(tsec, d_inode(dentry->d_parent), name,
					       inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	// Kept as an override in the new credentials. When the file is then created under them,
	// sevarno_determine_inode_label picks it up, provided the superblock supports labels and is
	// not a context mount.
	static_cast<struct task_security_struct *>(new_cred->security)->create_sid = newsid;
	return 0;
}

/* A file copied up from a lower layer keeps the lower file's label. */
int sevarno_inode_copy_up(struct dentry *src, struct cred **new_cred)
{
	struct cred *new_creds = *new_cred;
	// The caller may bring credentials of its own; if it has none, a copy of the current ones is
	// prepared. The copy is handed over through new_cred only after its label is set, and the
	// caller then has to commit or drop it.
	if (!new_creds) {
		new_creds = prepare_creds();
		if (!new_creds)
			return -ENOMEM;
	}
	auto *tsec = static_cast<struct task_security_struct *>(new_creds->security);
	// The label goes in as a creation override, so the creation in the upper layer takes it by the
	// usual route. The lower inode's label is used as stored, without reading it again.
	tsec->create_sid = inode_security_novalidate(d_inode(src))->sid;
	*new_cred = new_creds;
	return 0;
}

int sevarno_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				const char **name, void **value, size_t *len)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	const struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
	u16 sclass = inode_mode_to_security_class(inode->i_mode);
	u32 newsid;

	// The same computation, with the same directory, name and class, as the one checked in
	// may_create.
	int rc = sevarno_determine_inode_label(tsec, dir, qstr, sclass, &newsid);
	if (rc)
		return rc;
	// The label in memory is set directly and counts as read. Otherwise the first use would look
	// for an attribute the file system has not written yet.
	if (sbsec && (sbsec->flags & SB_INITIALIZED)) {
		struct inode_security_struct *isec = inode_security_novalidate(inode);
		isec->sclass = sclass;
		isec->sid = newsid;
		isec->initialized = LABEL_INITIALIZED;
	}
	// Tells the file system that there is no attribute to store. The label set above remains in
	// force for as long as the inode is in memory.
	if (!ss_initialized || !sbsec || !(sbsec->flags & SB_OPT_SECLABEL))
		return -EOPNOTSUPP;
	// Only the suffix is given, since the file system adds the "security." part itself. The name
	// is a constant, while the value below is allocated and passes to the caller.
	if (name)
		*name = XATTR_SEVARNO_SUFFIX;
	if (value && len) {
		char *context;
		u32 clen;
		// The forced form writes a label the loaded policy cannot map as the text it was created
		// with, so that nothing is lost on disk.
		rc = security_sid_to_context_force(newsid, &context, &clen);
		if (rc)
			return rc;
		*value = context;
		*len = clen;
	}
	return 0;
}

// The moment an inode gets a dentry is the first good chance to read a label stored as an
// attribute. Failures are ignored, because a later use tries again. A negative dentry has nothing
// to label.
void sevarno_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (inode)
		inode_doinit_with_dentry(inode, dentry);
}

// Translates the VFS mask into policy rights. On files append takes the place of write: read,
// write and append together give FILE__READ | FILE__APPEND, so a domain with append only can still
// use the file. On directories execute means search.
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

/* The record of an inode check decided without auditing, subject the caller. */
int audit_inode_permission(struct inode *inode, u32 perms, u32 audited, u32 denied, int result, bool no_block)
{
	// Split from the decision so that the record is built only when something is to be logged. It
	// uses the stored label, the one the decision was just made on.
	const struct inode_security_struct *isec = inode_security_novalidate(inode);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_INODE;
	ad.u.inode = inode;
	return slow_avc_audit(current_sid(), isec->sid, isec->sclass, perms, audited, denied, result, &ad, no_block);
}

int sevarno_inode_permission(struct inode *inode, int mask)
{
	// Saved before the next lines strip the mask to the plain access bits; both this flag and
	// MAY_ACCESS are needed further down.
	const int no_block = mask & MAY_NOT_BLOCK;
	const int orig_mask = mask;
	mask &= (MAY_READ | MAY_WRITE | MAY_EXEC | MAY_APPEND);
	// A mask with no access bits is a mere test of existence and asks nothing of the policy.
	if (!mask)
		return 0;
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	u32 perms = file_mask_to_av(inode->i_mode, mask);
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	/* Reading the label may sleep: the lock-free path walk retries in its sleeping mode. */
	if (ss_initialized && !isec->initialized) {
		if (no_block)
			return -ECHILD;
		isec = inode_security(inode);
	}
	fix_class(inode, isec);
	u32 sid = current_sid();
	struct av_decision avd;
	// The cache answers without writing a record; whether one is due is decided next. This keeps
	// the common, silent case of the path walk short.
	int rc = avc_has_perm_noaudit(sid, isec->sid, isec->sclass, perms, 0, &avd);
	/* A denial asked through access() is audited only where the policy asks for it. */
	u32 denied;
	u32 audited = avc_audit_required(perms, &avd, rc, (orig_mask & MAY_ACCESS) ? FILE__AUDIT_ACCESS : 0, &denied);
	if (!audited)
		return rc;
	int rc2 = audit_inode_permission(inode, perms, audited, denied, rc, no_block);
	// An error from the audit step replaces the decision: without blocking the record may not be
	// writable, and the walk then has to be repeated in its sleeping mode.
	return rc2 ? rc2 : rc;
}

/* The permissions an open file's mode stands for. */
u32 file_to_av(const struct file *file)
{
	// A file opened for writing with O_APPEND needs only append. One opened for neither reading
	// nor writing stands for the ioctl right: a result of 0 would make file_has_perm skip the
	// inode check.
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
	// The separate open right is asked only when the loaded policy declares that it knows it. An
	// older policy without that capability would otherwise deny every open.
	u32 av = file_to_av(file);
	if (READ_ONCE(sevarno_policycap_openperm))
		av |= FILE__OPEN;
	return av;
}

int sevarno_file_open(struct file *file, const struct cred *cred)
{
	struct inode_security_struct *isec = inode_security(file_inode(file));
	auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
	if (fsec) {
		// Notes the label and the policy number the open is judged by, so that
		// sevarno_file_permission can skip later checks while both are unchanged. They are taken
		// before the check below: a policy load in between makes the numbers differ and forces a
		// fresh check.
		fsec->isid = isec->sid;
		fsec->pseqno = avc_policy_seqno();
	}
	/* Checked again here: the label or the policy may have changed since the path walk. */
	return file_path_has_perm(cred, file, open_file_to_av(file));
}

int sevarno_inode_setotherxattr(struct dentry *dentry, const char *name);

// Checks a change of the stored label in steps: the mount must support labels, the caller must own
// the file, and the policy must allow leaving the old label, taking the new one, the change as
// such, and the new label on this file system. Nothing is altered here;
// sevarno_inode_post_setxattr updates the label in memory after the attribute is stored.
int sevarno_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	/* An answer here stands in for the capability module's check of the other names: they get it below. */
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return sevarno_inode_setotherxattr(dentry, name);
	struct inode *inode = d_backing_inode(dentry);
	struct inode_security_struct *isec = inode_security(inode);
	struct common_audit_data ad;
	u32 newsid, sid = current_sid();
	int rc;

	struct superblock_security_struct *sbsec = sb_sec(inode->i_sb);
	if (!ss_initialized || !sbsec || !(sbsec->flags & SB_OPT_SECLABEL))
		return -EOPNOTSUPP;
	// Ownership is checked before the policy, so a label change also needs what a change of mode
	// would need.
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
	// The text is no valid context in the loaded policy. Without CAP_MAC_ADMIN it is refused, and
	// the rejected text goes into the audit log through the untrusted-string form, because it
	// comes straight from user space.
	if (rc == -EINVAL) {
		if (!capable(CAP_MAC_ADMIN)) {
			struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
			if (ab) {
				audit_log_format(ab, "op=setxattr invalid_context=");
				audit_log_n_untrustedstring(ab, value ? static_cast<const char *>(value) : "",
							    value ? size : 0);
				audit_log_end(ab);
			}
			return rc;
		}
		/* An administrator may store a context the policy does not know yet (kept as its text). */
		rc = security_context_to_sid_force(static_cast<const char *>(value), size, &newsid);
	}
	if (rc)
		return rc;
	rc = avc_has_perm(sid, newsid, isec->sclass, FILE__RELABELTO, &ad);
	if (rc)
		return rc;
	// Unlike the pairwise checks above, this one looks at the old label, the new label and the
	// task together, for constraints that none of the pairs can express.
	rc = security_validate_transition(isec->sid, newsid, sid, isec->sclass);
	if (rc)
		return rc;
	// Here the new label is the subject: it must be allowed to live on a file system with this
	// superblock's label.
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

// Runs after the file system has stored the attribute, so the label in memory changes only when
// the one on disk did. There is no way to report failure; if the text cannot be mapped, the old
// label stays in use.
void sevarno_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return;
	struct inode *inode = d_backing_inode(dentry);
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	u32 newsid;
	if (size && static_cast<const char *>(value)[size - 1] == '\0')
		size--;
	// The forced mapping is needed because sevarno_inode_setxattr may have let an administrator
	// store a context the policy does not know.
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

// Here the name comes without its "security." prefix, unlike in the setxattr hooks. The result is
// the length of the context text, or a negative error.
int sevarno_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_SEVARNO_SUFFIX))
		return -EOPNOTSUPP;
	struct inode_security_struct *isec = inode_security(inode);
	char *context;
	u32 size;
	int rc;
	/* A context the policy does not know reads as written only for an administrator of the policy. */
	if (mac_admin_noaudit())
		rc = security_sid_to_context_force(isec->sid, &context, &size);
	else
		rc = security_sid_to_context(isec->sid, &context, &size);
	if (rc)
		return rc;
	// With alloc unset the caller wants only the length, so the text is freed at once. Otherwise
	// it passes to the caller, who has to free it.
	if (alloc)
		*buffer = context;
	else
		kfree(context);
	return (int)size;
}

// Sets the label in memory only: nothing is written to disk, and no permission is asked here. An
// empty value is refused, as a label cannot be cleared this way.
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
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->initialized = 1;
	return 0;
}

// sizeof counts the terminator, so "security.sevarno" gives 17. A missing or short buffer is not
// an error: nothing is copied and the needed length is still returned, which lets a caller ask for
// the size first.
int sevarno_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
	const size_t len = sizeof(XATTR_NAME_SEVARNO);
	if (buffer && len <= buffer_size)
		memcpy(buffer, XATTR_NAME_SEVARNO, len);
	return (int)len;
}

void sevarno_inode_getsecid(struct inode *inode, u32 *secid)
{
	*secid = inode_security_novalidate(inode)->sid;
}

// A dentry without an inode has nothing to protect and passes. For the rest the label is brought
// up to date first, because inode_has_perm uses the stored one as it is.
int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
	struct inode *inode = d_backing_inode(dentry);
	if (!inode || (inode->i_flags & IFL_PRIVATE))
		return 0;
	backing_inode_security(dentry);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return inode_has_perm(cred, inode, av, &ad);
}

// The attribute's name is not considered: reading any attribute, the label included, is asked as
// getattr on the file.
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
	// Names under "security." also need a capability: CAP_SETFCAP for the file capabilities and
	// CAP_SYS_ADMIN for the rest. Other names go straight to the policy's setattr question.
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
	// Removing an attribute needs the same rights as setting it.
	return sevarno_inode_setotherxattr(dentry, name);
}

// Gives a process entry the label of its process. The class is left alone, since the inode may not
// have its mode yet; fix_class fills it in at first use.
void sevarno_task_to_inode(struct task_struct *p, struct inode *inode)
{
	struct inode_security_struct *isec = inode_security_novalidate(inode);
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

/* Under the blob's lock, so that a label being read at the same time is not marked valid after it. */
void sevarno_inode_invalidate_secctx(struct inode *inode)
{
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	// Only the state changes and the old SID stays in the blob. The next inode_security or
	// inode_doinit_with_dentry reads the label again, and if that fails the old SID remains in
	// use.
	mutex_lock(&isec->lock);
	isec->initialized = LABEL_INVALID;
	mutex_unlock(&isec->lock);
}

int sevarno_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	// For a file system that has learned a label from its server: the copy in memory is updated,
	// and nothing is sent back.
	return sevarno_inode_setsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, ctxlen, 0);
}

int sevarno_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	// Writes the attribute itself through the variant that runs no permission checks, so the
	// caller must already be entitled to set the label.
	return __vfs_setxattr_noperm(dentry, XATTR_NAME_SEVARNO, ctx, ctxlen, 0);
}

int sevarno_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	// The length comes back as the return value and is split here: negative values are errors, the
	// others go to ctxlen. The text in ctx is the caller's to release.
	int len = sevarno_inode_getsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, true);
	if (len < 0)
		return len;
	*ctxlen = len;
	return 0;
}

/* ---- superblocks and mounts ---- */

/* Kernel mount flag: the file system supplies its inodes' labels itself. */
constexpr unsigned long SEVARNO_NATIVE_LABELS = 1;

// Starting values until mount options or the policy say otherwise: the file system itself is
// unlabelled, and files without a stored label are to take the general file label. The zeroed
// behavior means "not chosen", which makes sevarno_set_mnt_opts ask the policy.
int sevarno_sb_alloc_security(struct super_block *sb)
{
	auto *sbsec = static_cast<struct superblock_security_struct *>(
		kzalloc(sizeof(struct superblock_security_struct), GFP_KERNEL));
	if (!sbsec)
		return -ENOMEM;
	mutex_init(&sbsec->lock);
	INIT_LIST_HEAD(&sbsec->isec_head);
	spin_lock_init(&sbsec->isec_lock);
	sbsec->sb = sb;
	sbsec->sid = SECINITSID_UNLABELED;
	sbsec->def_sid = SECINITSID_FILE;
	sbsec->mntpoint_sid = SECINITSID_UNLABELED;
	sb->s_security = sbsec;
	return 0;
}

void superblock_free_security(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sb_sec(sb);
	// The pointer is cleared before the memory goes, so that later users of sb_sec see null and
	// not a freed blob.
	sb->s_security = nullptr;
	kfree(sbsec);
}

void sevarno_sb_free_security(struct super_block *sb)
{
	superblock_free_security(sb);
}

int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms, struct common_audit_data *ad)
{
	return avc_has_perm(cred_sid(cred), sb_sec(sb)->sid, SECCLASS_FILESYSTEM, perms, ad);
}

// Giving a superblock another label needs the right to relabel from its present label and to
// relabel to the new one.
int may_context_mount_sb_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
	u32 tsid = cred_sid(cred);
	int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

// For labels put on inodes by a mount option: the mounter must be allowed to relabel from the file
// system's label, and the new label must be allowed to exist on it. The check uses sbsec->sid as
// it is at the call, so a new fscontext has to be stored before this is called.
int may_context_mount_inode_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
	u32 tsid = cred_sid(cred);
	int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

// Tells whether labels of single files can be set on this mount. The first group can by its
// behaviour; the file systems named below can although their labels come from elsewhere. The
// answer becomes SB_OPT_SECLABEL, without which setxattr of a label is refused.
bool sevarno_is_sblabel_mnt(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sb_sec(sb);
	switch (sbsec->behavior) {
	case SECURITY_FS_USE_XATTR:
	case SECURITY_FS_USE_TRANS:
	case SECURITY_FS_USE_TASK:
	case SECURITY_FS_USE_NATIVE:
		return true;
	}
	const char *name = sb->s_type->name;
	return !strcmp(name, "sysfs") || !strcmp(name, "pstore") || !strcmp(name, "debugfs") || !strcmp(name, "rootfs");
}

int sb_finish_set_opts(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sb_sec(sb);
	struct dentry *root = sb->s_root;
	struct inode *root_inode = d_backing_inode(root);
	int rc = 0;

	// The policy wants stored labels, so the root directory is used as a probe. A root without a
	// label (-ENODATA) is fine, as the attribute is then supported but not set; other errors make
	// the mount fail here, before the superblock counts as set up.
	if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
		if (!(root_inode->i_opflags & I_OPFLAG_HAS_XATTR)) {
			pr_warn("SEVarno: (dev %s, type %s) has no xattr support\n", sb->s_id, sb->s_type->name);
			return -EOPNOTSUPP;
		}
		rc = (int)__vfs_getxattr(root, root_inode, XATTR_NAME_SEVARNO, nullptr, 0);
		if (rc < 0 && rc != -ENODATA) {
			if (rc == -EOPNOTSUPP)
				pr_warn("SEVarno: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
					sb->s_type->name);
			else
				pr_warn("SEVarno: (dev %s, type %s) getxattr errno %d\n", sb->s_id, sb->s_type->name, -rc);
			return rc;
		}
	}
	if (sbsec->behavior > SECURITY_FS_USE_MAX)
		pr_err("SEVarno: initialized (dev %s, type %s), unknown behavior\n", sb->s_id, sb->s_type->name);

	// Must come before the root is labelled: with the flag missing, inode_doinit_with_dentry would
	// only put the root on the waiting list.
	sbsec->flags |= SB_INITIALIZED;
	if (sevarno_is_sblabel_mnt(sb))
		sbsec->flags |= SB_OPT_SECLABEL;

	// The root's result is what the function returns in the end, but the waiting inodes are
	// labelled even if this fails.
	rc = inode_doinit_with_dentry(root_inode, root);

	/* Label the inodes that were looked up before the superblock was set up. */
	spin_lock(&sbsec->isec_lock);
	// Labelling may sleep, so the spinlock is dropped for each inode and the loop starts again
	// from the head of the list. Walking on from the old entry would not be possible, as the list
	// may have changed in the meantime.
	while (!list_empty(&sbsec->isec_head)) {
		struct inode_security_struct *isec =
			list_first_entry(&sbsec->isec_head, struct inode_security_struct, list);
		/*
		 * The reference is taken before the lock goes: once the blob is
		 * off the list an inode being freed no longer waits for the
		 * lock, and its memory goes after a grace period.
		 */
		struct inode *inode = igrab(isec->inode);
		list_del_init(&isec->list);
		spin_unlock(&sbsec->isec_lock);
		// igrab gives null for an inode already on its way out; it has been taken off the list and
		// needs no label.
		if (inode) {
			if (!(inode->i_flags & IFL_PRIVATE))
				inode_doinit_with_dentry(inode, nullptr);
			iput(inode);
		}
		spin_lock(&sbsec->isec_lock);
	}
	spin_unlock(&sbsec->isec_lock);
	return rc;
}

/* Same superblock, same options: a mount may repeat them but never change them. */
bool bad_option(struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
	// True means conflict. On a superblock already set up the option must have been given at the
	// first mount with the same label: after context=A, both context=B and a newly added
	// fscontext= are bad. On a fresh one the flag is set only if this very mount has already named
	// the option, so a repetition is bad.
	const u16 mnt_flags = sbsec->flags & SB_OPT_MASK;
	if (sbsec->flags & SB_INITIALIZED)
		return !(mnt_flags & flag) || old_sid != new_sid;
	return mnt_flags & flag;
}

// Applies the mount options of a superblock, or compares them when it is already set up.
// sbsec->lock is held from here to the end. The options are first parsed into SIDs, then
// permissions are checked and the fields set, and sb_finish_set_opts makes the result effective.
int sevarno_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags)
{
	const struct cred *cred = current_cred();
	struct superblock_security_struct *sbsec = sb_sec(sb);
	struct dentry *root = sb->s_root;
	struct inode_security_struct *root_isec = inode_security_novalidate(d_backing_inode(root));
	u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
	char **mount_options = opts->mnt_opts;
	int *flags = opts->mnt_opts_flags;
	int num_opts = opts->num_mnt_opts;
	int rc = 0;

	mutex_lock(&sbsec->lock);

	if (!ss_initialized) {
		// With no options the answer is 0 and the superblock stays unfinished;
		// sevarno_complete_init sets it up later.
		if (num_opts) {
			/* Defer, as there are no labels to check the options against yet. */
			rc = -EINVAL;
			pr_warn("SEVarno: Unable to set superblock options before the security server is initialized\n");
		}
		goto out;
	}
	// A caller that hands in flags must also supply a place for the answer, which is written
	// further down.
	if (kern_flags && !set_kern_flags) {
		rc = -EINVAL;
		goto out;
	}
	/* File systems with binary mount data come twice, the second time without options. */
	if ((sbsec->flags & SB_INITIALIZED) && (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA) && !num_opts)
		goto out;
	// The superblock is in use and this mount names no options. That is fine if the first mount
	// had none either; otherwise the caller would silently get labels it did not ask for.
	if ((sbsec->flags & SB_INITIALIZED) && !num_opts) {
		if (sbsec->flags & SB_OPT_MASK)
			goto out_double_mount;
		goto out;
	}

	for (int i = 0; i < num_opts; i++) {
		// The seclabel option is a plain word without a context, so there is no text to turn into
		// a SID.
		if (flags[i] == SB_OPT_SECLABEL)
			continue;
		u32 sid;
		rc = security_context_str_to_sid(mount_options[i], &sid, GFP_KERNEL);
		if (rc) {
			pr_warn("SEVarno: security_context_str_to_sid(%s) failed for (dev %s, type %s) errno=%d\n",
				mount_options[i], sb->s_id, sb->s_type->name, rc);
			goto out;
		}
		switch (flags[i]) {
		case SB_OPT_FSCONTEXT:
			fscontext_sid = sid;
			// Compared before the flag is set below; otherwise the first mention of an option
			// would already look like a repetition. The same holds for the other options.
			if (bad_option(sbsec, SB_OPT_FSCONTEXT, sbsec->sid, sid))
				goto out_double_mount;
			sbsec->flags |= SB_OPT_FSCONTEXT;
			break;
		case SB_OPT_CONTEXT:
			context_sid = sid;
			if (bad_option(sbsec, SB_OPT_CONTEXT, sbsec->mntpoint_sid, sid))
				goto out_double_mount;
			sbsec->flags |= SB_OPT_CONTEXT;
			break;
		case SB_OPT_ROOTCONTEXT:
			rootcontext_sid = sid;
			if (bad_option(sbsec, SB_OPT_ROOTCONTEXT, root_isec->sid, sid))
				goto out_double_mount;
			sbsec->flags |= SB_OPT_ROOTCONTEXT;
			break;
		case SB_OPT_DEFCONTEXT:
			defcontext_sid = sid;
			if (bad_option(sbsec, SB_OPT_DEFCONTEXT, sbsec->def_sid, sid))
				goto out_double_mount;
			sbsec->flags |= SB_OPT_DEFCONTEXT;
			break;
		default:
			rc = -EINVAL;
			goto out;
		}
	}

	if (sbsec->flags & SB_INITIALIZED)
		goto out; /* every option matched the first mount's */

	// Path-based labels: in proc the leading process number is also stripped from the path. These
	// flags steer the default case of inode_doinit_with_dentry, so they must be set before any
	// inode is labelled.
	if (!strcmp(sb->s_type->name, "proc"))
		sbsec->flags |= SB_PROCFS | SB_GENFS;
	if (!strcmp(sb->s_type->name, "debugfs") || !strcmp(sb->s_type->name, "sysfs") ||
	    !strcmp(sb->s_type->name, "pstore"))
		sbsec->flags |= SB_GENFS;

	// Asks the policy how this type of file system is labelled, unless that was already decided
	// for this superblock.
	if (!sbsec->behavior) {
		rc = security_fs_use(sb);
		if (rc) {
			pr_warn("%s: security_fs_use(%s) returned %d\n", "sevarno_set_mnt_opts", sb->s_type->name, rc);
			goto out;
		}
	}

	if (sb->s_user_ns != &init_user_ns) {
		/* A file system mounted from a user namespace takes one label derived from its mounter. */
		if (context_sid || fscontext_sid || rootcontext_sid || defcontext_sid) {
			rc = -EACCES;
			goto out;
		}
		// Labels stored on such a file system are not read: the behaviour changes to one label for
		// the whole mount, computed from the mounter's own domain. Explicit context options were
		// refused just above.
		if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
			sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
			rc = security_transition_sid(current_sid(), current_sid(), SECCLASS_FILE, nullptr,
						     &sbsec->mntpoint_sid);
			if (rc)
				goto out;
		}
		goto out_set_opts;
	}

	// Done first because the checks that follow use sbsec->sid as the file system's label and must
	// see the new one.
	if (fscontext_sid) {
		rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred);
		if (rc)
			goto out;
		sbsec->sid = fscontext_sid;
	}
	// The file system offers to supply labels itself. An explicit context option wins over that,
	// and only an accepted offer is reported back through set_kern_flags.
	if (kern_flags & SEVARNO_NATIVE_LABELS && !context_sid) {
		sbsec->behavior = SECURITY_FS_USE_NATIVE;
		*set_kern_flags |= SEVARNO_NATIVE_LABELS;
	}
	// One label for every file of the mount. Without an fscontext the superblock takes the same
	// label, which needs the superblock relabel rights; with one, the label only has to be allowed
	// on that file system. The root directory follows unless rootcontext names another label.
	if (context_sid) {
		if (!fscontext_sid) {
			rc = may_context_mount_sb_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
			sbsec->sid = context_sid;
		} else {
			rc = may_context_mount_inode_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		if (!rootcontext_sid)
			rootcontext_sid = context_sid;
		sbsec->mntpoint_sid = context_sid;
		sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
	}
	if (rootcontext_sid) {
		rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred);
		if (rc)
			goto out;
		// The root is labelled by hand and marked as read, so that sb_finish_set_opts does not
		// replace the label with a stored one.
		root_isec->sid = rootcontext_sid;
		root_isec->initialized = LABEL_INITIALIZED;
	}
	if (defcontext_sid) {
		// A default label has a meaning only where single files can lack one of their own, so
		// other behaviours refuse the option. This also rules out combining it with context=,
		// which has just changed the behaviour.
		if (sbsec->behavior != SECURITY_FS_USE_XATTR && sbsec->behavior != SECURITY_FS_USE_NATIVE) {
			rc = -EINVAL;
			pr_warn("SEVarno: defcontext option is invalid for this filesystem type\n");
			goto out;
		}
		if (defcontext_sid != sbsec->def_sid) {
			rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		sbsec->def_sid = defcontext_sid;
	}

// Reached by both the ordinary path and the user namespace path, once the labels are settled. The
// jumps to the label below skip this and leave the superblock unfinished or unchanged.
out_set_opts:
	rc = sb_finish_set_opts(sb);
out:
	mutex_unlock(&sbsec->lock);
	return rc;
out_double_mount:
	rc = -EINVAL;
	pr_warn("SEVarno: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		sb->s_id, sb->s_type->name);
	goto out;
}

int sevarno_cmp_sb_context(const struct super_block *oldsb, const struct super_block *newsb)
{
	struct superblock_security_struct *old_sbsec = sb_sec(oldsb);
	struct superblock_security_struct *new_sbsec = sb_sec(newsb);
	u16 oldflags = old_sbsec->flags & SB_OPT_MASK;
	u16 newflags = new_sbsec->flags & SB_OPT_MASK;

	// Both superblocks must have been given the same set of options; after that only the labels of
	// the options in use are compared, since the other fields may hold defaults.
	if (oldflags != newflags)
		goto mismatch;
	if ((oldflags & SB_OPT_FSCONTEXT) && old_sbsec->sid != new_sbsec->sid)
		goto mismatch;
	if ((oldflags & SB_OPT_CONTEXT) && old_sbsec->mntpoint_sid != new_sbsec->mntpoint_sid)
		goto mismatch;
	if ((oldflags & SB_OPT_DEFCONTEXT) && old_sbsec->def_sid != new_sbsec->def_sid)
		goto mismatch;
	if (oldflags & SB_OPT_ROOTCONTEXT) {
		// The rootcontext option has no field in the superblock: its label lives on the root
		// inode, so the two roots are compared.
		struct inode_security_struct *oldroot = inode_security(d_backing_inode(oldsb->s_root));
		struct inode_security_struct *newroot = inode_security(d_backing_inode(newsb->s_root));
		if (oldroot->sid != newroot->sid)
			goto mismatch;
	}
	return 0;
mismatch:
	pr_warn("SEVarno: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		newsb->s_id, newsb->s_type->name);
	return -EBUSY;
}

int sevarno_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
	struct superblock_security_struct *oldsbsec = sb_sec(oldsb);
	struct superblock_security_struct *newsbsec = sb_sec(newsb);

	// Without a policy neither superblock has labels to copy. sevarno_complete_init will set up
	// the new one along with the others.
	if (!ss_initialized)
		return 0;
	/* A clone of a superblock that was never set up is a bug of the caller. */
	BUG_ON(!(oldsbsec->flags & SB_INITIALIZED));
	// The target is already in use under its own options, so nothing may be copied over them; the
	// mount succeeds only if they agree.
	if (newsbsec->flags & SB_INITIALIZED)
		return sevarno_cmp_sb_context(oldsb, newsb);

	const bool set_fscontext = oldsbsec->flags & SB_OPT_FSCONTEXT;
	const bool set_context = oldsbsec->flags & SB_OPT_CONTEXT;
	const bool set_rootcontext = oldsbsec->flags & SB_OPT_ROOTCONTEXT;

	mutex_lock(&newsbsec->lock);
	newsbsec->flags = oldsbsec->flags;
	newsbsec->sid = oldsbsec->sid;
	newsbsec->def_sid = oldsbsec->def_sid;
	newsbsec->behavior = oldsbsec->behavior;
	// Repeats what context= did on the original: unless fscontext or rootcontext were given
	// separately, the same label also serves for the superblock and the root inode.
	if (set_context) {
		u32 sid = oldsbsec->mntpoint_sid;
		if (!set_fscontext)
			newsbsec->sid = sid;
		if (!set_rootcontext) {
			struct inode_security_struct *newisec = inode_security_novalidate(d_backing_inode(newsb->s_root));
			newisec->sid = sid;
		}
		newsbsec->mntpoint_sid = sid;
	}
	if (set_rootcontext) {
		const struct inode_security_struct *oldisec = inode_security_novalidate(d_backing_inode(oldsb->s_root));
		struct inode_security_struct *newisec = inode_security_novalidate(d_backing_inode(newsb->s_root));
		newisec->sid = oldisec->sid;
	}
	/* The flags came from a finished superblock: labelling starts afresh on this one. */
	newsbsec->flags &= ~SB_INITIALIZED;
	sb_finish_set_opts(newsb);
	mutex_unlock(&newsbsec->lock);
	return 0;
}

// Joins parsing and applying of text options. Null data means no options, which is still passed on
// so that the superblock gets set up. Both outcomes end in freeing the parsed options.
int superblock_doinit(struct super_block *sb, void *data)
{
	struct security_mnt_opts opts;
	sevarno_init_mnt_opts(&opts);
	int rc = 0;
	if (data) {
		rc = sevarno_parse_opts_str(static_cast<char *>(data), &opts);
		if (rc)
			goto out;
	}
	rc = sevarno_set_mnt_opts(sb, &opts, 0, nullptr);
out:
	sevarno_free_mnt_opts(&opts);
	return rc;
}

int sevarno_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
	// The superblock has to be set up first, because the mount permission below is asked against
	// its label.
	int rc = superblock_doinit(sb, data);
	if (rc)
		return rc;
	/* The kernel's own mounts are not the mounter's to refuse. */
	if (flags & MS_KERNMOUNT)
		return 0;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = sb->s_root;
	return superblock_has_perm(current_cred(), sb, FILESYSTEM__MOUNT, &ad);
}

int sevarno_sb_remount(struct super_block *sb, void *data)
{
	struct superblock_security_struct *sbsec = sb_sec(sb);
	struct security_mnt_opts opts;
	int rc;

	// There is nothing to compare on a superblock that was never set up or when no options are
	// given, and binary mount data cannot be read as text.
	if (!(sbsec->flags & SB_INITIALIZED) || !data || (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA))
		return 0;

	sevarno_init_mnt_opts(&opts);
	// A page of scratch space: sevarno_sb_copy_data fills it from the mount data, and that copy is
	// what gets parsed.
	auto *secdata = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!secdata)
		return -ENOMEM;
	rc = sevarno_sb_copy_data(static_cast<char *>(data), secdata);
	if (rc)
		goto out_free_secdata;
	rc = sevarno_parse_opts_str(secdata, &opts);
	if (rc)
		goto out_free_secdata;

	// A remount may repeat the options in force but not change or add any. Nothing is stored in
	// this loop: each context is only turned into a SID and compared through bad_option, and an
	// unknown kind of option counts as a conflict.
	for (int i = 0; i < opts.num_mnt_opts; i++) {
		if (opts.mnt_opts_flags[i] == SB_OPT_SECLABEL)
			continue;
		u32 sid;
		rc = security_context_str_to_sid(opts.mnt_opts[i], &sid, GFP_KERNEL);
		if (rc) {
			pr_warn("SEVarno: security_context_str_to_sid(%s) failed for (dev %s, type %s) errno=%d\n",
				opts.mnt_opts[i], sb->s_id, sb->s_type->name, rc);
			goto out_free_opts;
		}
		bool bad;
		switch (opts.mnt_opts_flags[i]) {
		case SB_OPT_FSCONTEXT:
			bad = bad_option(sbsec, SB_OPT_FSCONTEXT, sbsec->sid, sid);
			break;
		case SB_OPT_CONTEXT:
			bad = bad_option(sbsec, SB_OPT_CONTEXT, sbsec->mntpoint_sid, sid);
			break;
		case SB_OPT_ROOTCONTEXT:
			bad = bad_option(sbsec, SB_OPT_ROOTCONTEXT,
					 inode_security(d_backing_inode(sb->s_root))->sid, sid);
			break;
		case SB_OPT_DEFCONTEXT:
			bad = bad_option(sbsec, SB_OPT_DEFCONTEXT, sbsec->def_sid, sid);
			break;
		default:
			bad = true;
			break;
		}
		if (bad) {
			pr_warn("SEVarno: unable to change security options during remount (dev %s, type=%s)\n",
				sb->s_id, sb->s_type->name);
			rc = -EINVAL;
			goto out_free_opts;
		}
	}
	rc = 0;
out_free_opts:
	sevarno_free_mnt_opts(&opts);
out_free_secdata:
	kfree(secdata);
	return rc;
}

// Builds the list of options in force, for display. After success the caller owns the texts and
// must call sevarno_free_mnt_opts; after an error they are already freed.
int sevarno_get_mnt_opts(const struct super_block *sb, struct security_mnt_opts *opts)
{
	struct superblock_security_struct *sbsec = sb_sec(sb);
	sevarno_init_mnt_opts(opts);
	if (!(sbsec->flags & SB_INITIALIZED) || !ss_initialized)
		return -EINVAL;

	int count = 0;
	// Counts the set bits: bits & (bits - 1) clears the lowest one, so binary 0110 goes to 0100
	// and then to 0, which makes two rounds.
	for (u16 bits = sbsec->flags & SB_OPT_MASK; bits; bits &= bits - 1)
		count++;
	if (sbsec->flags & SB_OPT_SECLABEL)
		count++;
	// At least one element is requested, so a superblock without options does not lead to an
	// allocation of size zero.
	opts->mnt_opts = static_cast<char **>(kcalloc(count ? count : 1, sizeof(char *), GFP_ATOMIC));
	opts->mnt_opts_flags = static_cast<int *>(kcalloc(count ? count : 1, sizeof(int), GFP_ATOMIC));
	if (!opts->mnt_opts || !opts->mnt_opts_flags) {
		sevarno_free_mnt_opts(opts);
		return -ENOMEM;
	}

	// Pairs each option with the field that holds its label. The root context has no such field;
	// its label is fetched from the root inode in the loop, and only if the option is in use.
	struct {
		u16 flag;
		u32 sid;
	} const entries[] = {
		{ SB_OPT_FSCONTEXT, sbsec->sid },
		{ SB_OPT_CONTEXT, sbsec->mntpoint_sid },
		{ SB_OPT_DEFCONTEXT, sbsec->def_sid },
		{ SB_OPT_ROOTCONTEXT, 0 },
	};
	for (const auto &e : entries) {
		if (!(sbsec->flags & e.flag))
			continue;
		u32 sid = e.sid;
		if (e.flag == SB_OPT_ROOTCONTEXT)
			sid = inode_security(d_backing_inode(sb->s_root))->sid;
		char *context;
		u32 len;
		int rc = security_sid_to_context(sid, &context, &len);
		if (rc) {
			sevarno_free_mnt_opts(opts);
			return rc;
		}
		// num_mnt_opts grows with each stored text, so when a later conversion fails it covers
		// exactly the entries that are filled and have to be freed.
		opts->mnt_opts[opts->num_mnt_opts] = context;
		opts->mnt_opts_flags[opts->num_mnt_opts++] = e.flag;
	}
	// This option has no context; its text is null and sevarno_write_opts prints the word alone.
	if (sbsec->flags & SB_OPT_SECLABEL) {
		opts->mnt_opts[opts->num_mnt_opts] = nullptr;
		opts->mnt_opts_flags[opts->num_mnt_opts++] = SB_OPT_SECLABEL;
	}
	return 0;
}

// Prints the options in mount-table form, each led by a comma, because they follow the options
// already printed.
void sevarno_write_opts(struct seq_file *m, struct security_mnt_opts *opts)
{
	for (int i = 0; i < opts->num_mnt_opts; i++) {
		const char *prefix;
		switch (opts->mnt_opts_flags[i]) {
		case SB_OPT_CONTEXT: prefix = CONTEXT_STR; break;
		case SB_OPT_FSCONTEXT: prefix = FSCONTEXT_STR; break;
		case SB_OPT_ROOTCONTEXT: prefix = ROOTCONTEXT_STR; break;
		case SB_OPT_DEFCONTEXT: prefix = DEFCONTEXT_STR; break;
		case SB_OPT_SECLABEL:
			seq_putc(m, ',');
			seq_puts(m, LABELSUPP_STR);
			continue;
		default:
			continue;
		}
		seq_putc(m, ',');
		seq_puts(m, prefix);
		// The first call has no output buffer and only measures the escaped text; the second
		// writes it into a buffer of that size plus a terminator.
		size_t len = sevarno_escape_opt(nullptr, opts->mnt_opts[i]);
		auto *text = static_cast<char *>(kmalloc(len + 1, GFP_ATOMIC));
		if (!text)
			continue;
		sevarno_escape_opt(text, opts->mnt_opts[i]);
		seq_puts(m, text);
		kfree(text);
	}
}

int sevarno_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	struct security_mnt_opts opts;
	int rc = sevarno_get_mnt_opts(sb, &opts);
	// -EINVAL stands for "no policy or superblock not set up": then there is simply nothing to
	// show, and the mount table must not fail over it. Other errors are passed on.
	if (rc)
		return rc == -EINVAL ? 0 : rc;
	sevarno_write_opts(m, &opts);
	sevarno_free_mnt_opts(&opts);
	return 0;
}

int sevarno_sb_statfs(struct dentry *dentry)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	// The record names the root of the file system, not the dentry asked about, since the question
	// concerns the file system as a whole.
	ad.u.dentry = dentry->d_sb->s_root;
	return superblock_has_perm(current_cred(), dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

// The same as dentry_has_perm, but with the full path in the audit record, so that a denial also
// shows the mount.
int path_has_perm(const struct cred *cred, const struct path *path, u32 av)
{
	struct inode *inode = d_backing_inode(path->dentry);
	if (!inode || (inode->i_flags & IFL_PRIVATE))
		return 0;
	backing_inode_security(path->dentry);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = path;
	return inode_has_perm(cred, inode, av, &ad);
}

int sevarno_mount(const char *, const struct path *path, const char *, unsigned long flags, void *)
{
	const struct cred *cred = current_cred();
	// A remount concerns the file system that is already there; any other mount concerns the
	// directory it will cover. The right to mount the new file system itself is asked in
	// sevarno_sb_kern_mount.
	if (flags & MS_REMOUNT)
		return superblock_has_perm(cred, path->dentry->d_sb, FILESYSTEM__REMOUNT, nullptr);
	return path_has_perm(cred, path, FILE__MOUNTON);
}

int sevarno_umount(struct vfsmount *mnt, int)
{
	return superblock_has_perm(current_cred(), mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

int sevarno_quotactl(int cmds, int, int, struct super_block *sb)
{
	// A command that names no file system has no label to be checked against. Commands in neither
	// list below pass as well.
	if (!sb)
		return 0;
	switch (cmds) {
	case 0x800001: case 0x800002: case 0x800003: case 0x800006: case 0x800008:
		return superblock_has_perm(current_cred(), sb, FILESYSTEM__QUOTAMOD, nullptr);
	case 0x800004: case 0x800005: case 0x800007:
		return superblock_has_perm(current_cred(), sb, FILESYSTEM__QUOTAGET, nullptr);
	}
	return 0;
}

int sevarno_quota_on(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__QUOTAON);
}

/* ---- process attributes ---- */

int sevarno_getprocattr(struct task_struct *p, char *name, char **value)
{
	u32 sid;
	int error;

	// A task may read its own attributes freely; those of another need the getattr right on that
	// task.
	if (current != p) {
		error = current_has_perm(p, PROCESS__GETATTR);
		if (error)
			return error;
	}
	// Another task may replace its credentials at any time, so they are read under RCU and only
	// the number is taken out. The conversion to text, which allocates memory, happens after the
	// unlock.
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
	// An attribute that is not set reads as empty, with length 0, and value is left untouched.
	if (!sid)
		return 0;
	u32 len;
	error = security_sid_to_context(sid, value, &len);
	return error ? error : (int)len;
}

u32 ptrace_parent_sid(struct task_struct *task);

/*
 * Writes "current" (a dynamic transition of the caller itself), "exec" (the
 * domain of its next program), "fscreate", "keycreate" or "sockcreate" (the
 * label of the files, keys or sockets it creates next).
 */
int sevarno_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	u32 mysid = current_sid(), sid = 0, perm;
	int error;

	// Credentials are changed only by their owner, so a task cannot set these attributes for
	// another, whatever the policy says.
	if (current != p)
		return -EACCES;
	if (!strcmp(name, "current"))
		perm = PROCESS__SETCURRENT;
	else if (!strcmp(name, "exec"))
		perm = PROCESS__SETEXEC;
	else if (!strcmp(name, "fscreate"))
		perm = PROCESS__SETFSCREATE;
	else if (!strcmp(name, "keycreate"))
		perm = PROCESS__SETKEYCREATE;
	else if (!strcmp(name, "sockcreate"))
		perm = PROCESS__SETSOCKCREATE;
	else
		return -EINVAL;
	// Asked of the domain about itself. The label to be set is judged separately: in part below,
	// in part when it is used at exec or creation time.
	error = avc_has_perm(mysid, mysid, SECCLASS_PROCESS, perm, nullptr);
	if (error)
		return error;

	/* The whole write is consumed, the newline echo adds included. */
	const int written = (int)size;
	char *str = static_cast<char *>(value);
	/* A value that begins with a terminator or a newline is empty: it clears the attribute. */
	if (size && str[0] && str[0] != '\n') {
		// Drops one trailing newline and then one terminator, so "ctx\n" of size 4 is parsed as 3
		// characters. The first character is neither of the two, so size cannot fall to 0.
		if (str[size - 1] == '\n')
			size--;
		if (str[size - 1] == '\0')
			size--;
		error = security_context_to_sid(str, (u32)size, &sid, GFP_KERNEL);
		if (error == -EINVAL && perm == PROCESS__SETFSCREATE) {
			/* An administrator of the policy may name files' labels it does not know yet. */
			if (!capable(CAP_MAC_ADMIN)) {
				struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_SEVARNO_ERR);
				audit_log_format(ab, "op=fscreate invalid_context=");
				audit_log_n_untrustedstring(ab, str, size);
				audit_log_end(ab);
				return -EINVAL;
			}
			error = security_context_to_sid_force(str, (u32)size, &sid);
		}
		if (error)
			return error;
	} else {
		size = 0;
	}
	// Changes go to a private copy of the credentials, which is either committed as a whole or
	// dropped. A refusal halfway therefore leaves the task as it was.
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	auto *tsec = static_cast<struct task_security_struct *>(new_cred->security);
	if (perm == PROCESS__SETFSCREATE) {
		tsec->create_sid = sid;
	} else if (perm == PROCESS__SETKEYCREATE) {
		/* The domain must be allowed to create keys of that label, also when clearing it. */
		error = may_create_key(sid, p);
		if (error)
			goto abort;
		tsec->keycreate_sid = sid;
	} else if (perm == PROCESS__SETSOCKCREATE) {
		tsec->sockcreate_sid = sid;
	} else if (perm == PROCESS__SETEXEC) {
		tsec->exec_sid = sid;
	} else {
		// Set beforehand for the empty value: the other attributes can be cleared, but a task
		// cannot be without a label.
		error = -EINVAL;
		if (!sid)
			goto abort;
		// Changing to the label it already has needs no transition right. For a real change the
		// checks follow in order: threads, dyntransition, tracer.
		if (sid != tsec->sid) {
			/* The other threads keep running in the old domain: it may only narrow. */
			if (!current_is_single_threaded()) {
				error = security_bounded_transition(tsec->sid, sid);
				if (error)
					goto abort;
			}
			error = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
			if (error)
				goto abort;
			/* A tracer must be allowed to go on tracing the new domain. */
			u32 ptsid = ptrace_parent_sid(p);
			if (ptsid) {
				error = avc_has_perm(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
				if (error)
					goto abort;
			}
		}
		// osid is left alone, so "prev" goes on naming the domain before the last exec, not the
		// one left here.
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
	// As in the getsecurity hook, the name is compared without its "security." prefix.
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
	// Files created under new_cred are to carry this inode's label. It is stored as a creation
	// override, and only if the caller's domain has the create_files_as right on that label.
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
	// A denial is no error here: it only means that the task may not dip into the memory reserved
	// for administrators. So it is asked without a record and turned into 1 for yes and 0 for no.
	return cred_has_capability(current_cred(), CAP_SYS_ADMIN, 0, true) == 0 ? 1 : 0;
}

int sevarno_file_alloc_security(struct file *file)
{
	auto *fsec = static_cast<struct file_security_struct *>(kmem_cache_zalloc(file_security_cache, GFP_KERNEL));
	if (!fsec)
		return -ENOMEM;
	// The label of the opener, against which later users of the descriptor are compared. The
	// signal owner starts out the same, until sevarno_file_set_fowner changes it.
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

int sevarno_kernel_module_from_file(struct file *file)
{
	u32 sid = current_sid();
	// With no file the module comes from a memory buffer, so the only label at hand is the
	// loader's own. With a file, its label is checked, and the descriptor as well if it was opened
	// under another label.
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

int sevarno_kernel_read_file(struct file *file, enum kernel_read_file_id id)
{
	// Only kernel modules are checked; other kinds of files the kernel reads are allowed here.
	return id == READING_MODULE ? sevarno_kernel_module_from_file(file) : 0;
}

int sevarno_binder_set_context_mgr(struct task_struct *mgr)
{
	return avc_has_perm(current_sid(), task_sid(mgr), SECCLASS_BINDER, BINDER__SET_CONTEXT_MGR, nullptr);
}

int sevarno_binder_transaction(struct task_struct *from, struct task_struct *to)
{
	// The caller may carry out a transaction for another task. If the labels differ it must be
	// allowed to impersonate that one; the call itself is then asked in the name of from.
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
	// The receiver is the subject, since it will hold the descriptor. It needs the use right on
	// the descriptor if the file was opened under another label, and then the rights that the
	// file's open mode stands for.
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
	// Zero means that the task is not traced, which the callers read as nothing to ask. The RCU
	// section keeps the tracer alive while its label is read.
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
	// Zero means that the change of domain may go ahead: there is no restriction, no change, or
	// the new domain is bounded by the old one and so can do no more. Otherwise the error tells
	// the cause, -EPERM for no-new-privileges and -EACCES for a nosuid mount.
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

	// The label is decided for the first file of an exec. When the hook runs again, as for the
	// interpreter of a script, the decision stands.
	if (bprm->cred_prepared)
		return 0;
	auto *old_tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	auto *new_tsec = static_cast<struct task_security_struct *>(bprm->cred->security);
	struct inode_security_struct *isec = inode_security(file_inode(bprm->file));

	// The program starts from the caller's label, which is also kept as osid for the later hooks.
	// The overrides for files, keys and sockets were set by the old program and do not carry over.
	new_tsec->sid = old_tsec->sid;
	new_tsec->osid = old_tsec->sid;
	new_tsec->create_sid = 0;
	new_tsec->keycreate_sid = 0;
	new_tsec->sockcreate_sid = 0;

	// The task asked for this domain through "exec". The request serves for one exec only, and if
	// it may not be granted the exec fails, so that the program never runs in a domain other than
	// the one asked for.
	if (old_tsec->exec_sid) {
		new_tsec->sid = old_tsec->exec_sid;
		new_tsec->exec_sid = 0;
		rc = check_nnp_nosuid(bprm, old_tsec, new_tsec);
		if (rc)
			return rc;
	} else {
		// Without a request the policy derives the domain from the caller's and the file's labels.
		// Where the rules name none, the label comes back unchanged.
		rc = security_transition_sid(old_tsec->sid, isec->sid, SECCLASS_PROCESS, nullptr, &new_tsec->sid);
		if (rc)
			return rc;
		/* Without new privileges (or on a nosuid mount) the program runs in the caller's domain. */
		if (check_nnp_nosuid(bprm, old_tsec, new_tsec))
			new_tsec->sid = old_tsec->sid;
	}

	ad.type = LSM_AUDIT_DATA_FILE;
	ad.u.file = bprm->file;

	// No change of domain: the caller only needs the right to run this file in its own.
	if (new_tsec->sid == old_tsec->sid)
		return avc_has_perm(old_tsec->sid, isec->sid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

	// A change of domain takes two rights: the old domain may enter the new one, and the file may
	// serve as its entry point. The second keeps the new domain from being started through just
	// any program.
	rc = avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad);
	if (rc)
		return rc;
	rc = avc_has_perm(new_tsec->sid, isec->sid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad);
	if (rc)
		return rc;
	// Another task shares state with this one and would keep its hold on it after the change, so
	// the domains must be allowed to share.
	if (bprm->unsafe & LSM_UNSAFE_SHARE) {
		if (avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
			return -EPERM;
	}
	// A tracer would gain control over the new domain. With no tracer left, ptsid is 0 and there
	// is nothing to ask.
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
	// Equal labels mean that this exec changed no domain, so signals and timers carry over as
	// usual.
	if (tsec->osid == tsec->sid)
		return;
	if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
		// A zeroed value disarms a timer; the loop covers the three interval timers.
		struct itimerval itimer = {};
		for (int i = 0; i < 3; i++)
			do_setitimer(i, &itimer, nullptr);
		// The signal state is shared with other parts of the kernel and changes under siglock
		// only. If a fatal signal is already pending nothing is flushed, since that would lose the
		// kill.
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
	// The parent may be asleep in a wait that sevarno_task_wait judged by the old label. It is
	// woken to ask again with the new one.
	wake_up_interruptible(&current->real_parent->signal->wait_chldexit);
	read_unlock(&tasklist_lock);
}

int sevarno_bprm_secureexec(struct varno_binprm *)
{
	// Answers 1 when the program must start in secure mode, in which the C library ignores risky
	// environment variables. That is the case after a change of domain, unless the policy grants
	// noatsecure.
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
	// A descriptor opened under the caller's own label needs no use right; one inherited or
	// received from another domain does.
	if (sid != file_sid(file)) {
		int rc = avc_has_perm(sid, file_sid(file), SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	// An av of 0 asks about the descriptor alone, which callers use for operations that do not
	// touch the file's content.
	if (!av || (inode->i_flags & IFL_PRIVATE))
		return 0;
	// Called only to bring the label up to date; inode_has_perm then uses the stored one.
	inode_security(inode);
	return inode_has_perm(cred, inode, av, &ad);
}

// For iterate_fd, which stops at the first non-zero answer. The number is returned plus one, so
// that descriptor 0 can be told from "none found": a refused descriptor 3 gives 4.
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
		// Under a spinlock the label cannot be read again, so the stored one is used. Only the
		// first file on the terminal's list is asked about; the result is kept in drop.
		spin_lock(&tty->files_lock);
		if (!list_empty(&tty->tty_files)) {
			auto *file_priv = list_first_entry(&tty->tty_files, struct tty_file_private, list);
			struct inode *inode = file_inode(file_priv->file);
			if (!(inode->i_flags & IFL_PRIVATE)) {
				struct inode_security_struct *isec = inode_security_novalidate(inode);
				struct common_audit_data ad;
				ad.type = LSM_AUDIT_DATA_FILE;
				ad.u.file = file_priv->file;
				drop = avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, FILE__READ | FILE__WRITE, &ad) != 0;
			}
		}
		spin_unlock(&tty->files_lock);
		// The terminal is given up only after its lock and the reference taken above are released.
		tty_kref_put(tty);
		if (drop)
			no_tty();
	}

	// n is the number of the first refused descriptor plus one. So n - 1 is the one to replace,
	// and n is where the search goes on after it.
	unsigned n = iterate_fd(files, 0, match_file, cred);
	if (!n)
		return;
	struct file *devnull = nullptr;
	// The null device is opened just once, when a descriptor has to be replaced, and with the new
	// credentials. If it cannot be had, devnull stays null and the descriptors are closed.
	struct path null = sevarno_null_path();
	if (null.dentry)
		devnull = dentry_open(&null, O_RDWR, cred);
	if (IS_ERR(devnull))
		devnull = nullptr;
	do {
		/* A number the null file cannot take (above the descriptor limit) is closed instead. */
		if (!devnull || replace_fd(n - 1, devnull, 0) < 0)
			replace_fd(n - 1, nullptr, 0);
	} while ((n = iterate_fd(files, n, match_file, cred)) != 0);
	// Each replaced descriptor holds a reference of its own, so the one from the open is dropped
	// here.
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
	// osid was set to the caller's label in sevarno_bprm_set_creds, so equality means the program
	// stays in its domain and inherits everything.
	if (new_tsec->sid == new_tsec->osid)
		return;
	flush_unauthorized_files(bprm->cred, current->files);
	// The parent-death signal was arranged by the old program and ends with any change of domain,
	// without a question to the policy.
	current->pdeath_signal = 0;
	if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
		task_lock(current);
		for (int i = 0; i < RLIM_NLIMITS; i++) {
			struct rlimit *rlim = current->signal->rlim + i;
			struct rlimit *initrlim = init_task.signal->rlim + i;
			// Takes the smaller of the task's hard limit and the initial task's soft limit. With
			// an initial soft limit of 1024, a hard limit of 4096 gives 1024 and a hard limit of
			// 512 gives 512. The hard limit itself stays.
			rlim->rlim_cur = rlim->rlim_max < initrlim->rlim_cur ? rlim->rlim_max : initrlim->rlim_cur;
		}
		task_unlock(current);
		// The CPU limit is also enforced through a timer, which has to be told of the new value.
		update_rlimit_cpu(current, current->signal->rlim[RLIMIT_CPU].rlim_cur);
	}
}


/* Sockets. */

u16 socket_type_to_security_class(int family, int type, int protocol)
{
	// Maps a socket to the class its rules are written for. A stream socket of the internet
	// families with protocol 0 or TCP is a TCP socket; with another protocol it counts as raw IP.
	// Families not listed share the general socket class.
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
		// Here the protocol number chooses the class, so rules can tell the kernel's netlink
		// services apart. Numbers not listed get the general netlink class.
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

// A socket starts unlabelled, as does its peer. The real label comes from
// sevarno_socket_post_create, or for an accepted connection from the clone hooks.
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

// Copies into a blob that the new socket must already have. For an incoming connection
// sevarno_inet_csk_clone replaces the label and the peer afterwards.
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
	// Without a socket there is still an answer, the initial label that stands for any socket.
	if (!sk)
		*secid = SECINITSID_ANY_SOCKET;
	else
		*secid = static_cast<const struct sk_security_struct *>(sk->sk_security)->sid;
}

// Joins a protocol socket to the inode user space sees. The label goes from the socket to the
// inode, since an accepted connection may have one of its own; the class goes the other way, from
// the inode to the socket.
void sevarno_sock_graft(struct sock *sk, struct socket *parent)
{
	struct inode_security_struct *isec = inode_security_novalidate(SOCK_INODE(parent));
	auto *sksec = static_cast<struct sk_security_struct *>(sk->sk_security);
	if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6 || sk->sk_family == AF_UNIX)
		isec->sid = sksec->sid;
	sksec->sclass = isec->sclass;
}

// The label asked for through "sockcreate" comes first. Otherwise the policy derives one from the
// task's domain, used as both source and target.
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
	// Sockets the kernel makes for itself are not checked. sevarno_socket_post_create gives them
	// the kernel's label.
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
	struct inode_security_struct *isec = inode_security_novalidate(SOCK_INODE(sock));
	const u16 sclass = socket_type_to_security_class(family, type, protocol);
	u32 sid = SECINITSID_KERNEL;
	if (!kern) {
		// Works out the same label and class that sevarno_socket_create was asked about, so the
		// socket gets what was approved.
		int rc = socket_sockcreate_sid(tsec, sclass, &sid);
		if (rc)
			return rc;
	}
	isec->sclass = sclass;
	isec->sid = sid;
	isec->initialized = 1;
	// The inode and the protocol socket each keep a copy of the label, and the checks below read
	// the socket's. The two must be set together.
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
	// Matches sevarno_socket_post_create, which labels kernel sockets this way.
	if (sksec->sid == SECINITSID_KERNEL)
		return 0;
	struct lsm_network_audit net = {};
	net.sk = sk;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	return avc_has_perm(task_sid(task), sksec->sid, sksec->sclass, perms, &ad);
}

// Up to three questions: the task may bind the socket, the socket may take the port's name, and
// the socket may bind to the address. The first is asked for any family, the others only for the
// internet families.
int sevarno_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	struct sock *sk = sock->sk;
	int rc = sock_has_perm(current, sk, SOCKET__BIND);
	if (rc)
		return rc;
	const u16 family = sk->sk_family;
	if (family != PF_INET && family != PF_INET6)
		return 0;
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	struct lsm_network_audit net = {};
	net.sk = sk;
	net.family = family;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;

	const void *addrp;
	unsigned short snum;
	if (family == PF_INET) {
		// The length comes from the caller and is checked before the port or the address is read.
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		const auto *addr4 = reinterpret_cast<const struct sockaddr_in *>(address);
		// Ports travel in network byte order. 8080 is stored as the bytes 1F 90, which a
		// little-endian machine reads as 0x901f; the swap gives 0x1f90, which is 8080 again.
		snum = __builtin_bswap16(addr4->sin_port);
		addrp = &addr4->sin_addr.s_addr;
		net.fam.v4.saddr = addr4->sin_addr.s_addr;
	} else {
		/* The address without its scope, as the IPv6 bind itself accepts it. */
		if (addrlen < 24)
			return -EINVAL;
		const auto *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
		snum = __builtin_bswap16(addr6->sin6_port);
		addrp = &addr6->sin6_addr;
		memcpy(net.fam.v6.saddr, &addr6->sin6_addr, 16);
	}
	// The audit record holds the port in network order, so it is swapped back.
	net.sport = __builtin_bswap16(snum);

	// Port 0 leaves the choice to the system, so no port name is claimed. With a local range of
	// 32768 to 60999, port 80 and port 61000 are asked about and 40000 is not. The lower bound is
	// at least 1024, so a privileged port is asked about even if the range starts below it.
	if (snum) {
		int low, high;
		inet_get_local_port_range(sock_net(sk), &low, &high);
		/* Ports the system hands out by itself need no permission. */
		if (snum < max(1024, low) || snum > high) {
			u32 sid;
			rc = sev_netport_sid(sk->sk_protocol, snum, &sid);
			if (rc)
				return rc;
			rc = avc_has_perm(sksec->sid, sid, sksec->sclass, SOCKET__NAME_BIND, &ad);
			if (rc)
				return rc;
		}
	}

	// The right to bind to an address has its own bit in each class. The address is checked for
	// port 0 too, since it is still the caller's choice.
	u32 node_perm;
	switch (sksec->sclass) {
	case SECCLASS_TCP_SOCKET: node_perm = TCP_SOCKET__NODE_BIND; break;
	case SECCLASS_UDP_SOCKET: node_perm = UDP_SOCKET__NODE_BIND; break;
	case SECCLASS_DCCP_SOCKET: node_perm = DCCP_SOCKET__NODE_BIND; break;
	default: node_perm = RAWIP_SOCKET__NODE_BIND; break;
	}
	u32 node_sid;
	rc = sev_netnode_sid(addrp, family, &node_sid);
	if (rc)
		return rc;
	return avc_has_perm(sksec->sid, node_sid, sksec->sclass, node_perm, &ad);
}

int sevarno_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	struct sock *sk = sock->sk;
	int rc = sock_has_perm(current, sk, SOCKET__CONNECT);
	if (rc)
		return rc;
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	// Only TCP and DCCP have a right for the port connected to; for other classes the connect
	// right above is enough.
	if (sksec->sclass != SECCLASS_TCP_SOCKET && sksec->sclass != SECCLASS_DCCP_SOCKET)
		return 0;
	unsigned short snum;
	if (sk->sk_family == PF_INET) {
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		snum = __builtin_bswap16(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
	} else {
		if (addrlen < 24) /* an IPv6 address without its scope */
			return -EINVAL;
		snum = __builtin_bswap16(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port);
	}
	u32 sid;
	// The port's label is the object. The socket's own label is the subject, not the task's, since
	// a socket may carry a label different from its creator's.
	rc = sev_netport_sid(sk->sk_protocol, snum, &sid);
	if (rc)
		return rc;
	struct lsm_network_audit net = {};
	net.sk = sk;
	net.family = sk->sk_family;
	net.dport = __builtin_bswap16(snum);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_NET;
	ad.u.net = &net;
	u32 perm = sksec->sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NAME_CONNECT : DCCP_SOCKET__NAME_CONNECT;
	return avc_has_perm(sksec->sid, sid, sksec->sclass, perm, &ad);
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
	// The new inode starts with the listener's label and class. sevarno_sock_graft later sets the
	// label from the connection's own socket.
	const struct inode_security_struct *isec = inode_security_novalidate(SOCK_INODE(sock));
	struct inode_security_struct *newisec = inode_security_novalidate(SOCK_INODE(newsock));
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

// Checks that the client's socket may connect to the listener, then labels both ends: the new
// server-side socket takes the listener's label with the client's MLS part, and each end notes the
// other as its peer.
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
	// peer_sid is what sevarno_socket_getpeersec_stream reports. The client's is set last, because
	// the new socket's label must be computed first.
	sksec_new->peer_sid = sksec_sock->sid;
	err = security_sid_mls_copy(sksec_other->sid, sksec_sock->sid, &sksec_new->sid);
	if (err)
		return err;
	sksec_sock->peer_sid = sksec_new->sid;
	return 0;
}

// Datagrams have no connection to hold a decision, so the pair of socket labels is asked about
// here directly, with the receiver's class choosing the rule.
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

/* ---- peer labels ---- */

} // namespace

/* The peer of a received packet: its IPsec label (no network labels here). */
extern "C" int sevarno_skb_peerlbl_sid(struct sk_buff *skb, u16, u32 *sid)
{
	u32 xfrm_sid;
	// The first argument below is SECSID_NULL because there is no network label to weigh against
	// the IPsec one. The result may itself be SECSID_NULL, which sevarno_conn_sid takes as an
	// unlabelled peer.
	if (sevarno_xfrm_skb_sid(skb, &xfrm_sid))
		return -EACCES;
	if (security_net_peersid_resolve(SECSID_NULL, 0, xfrm_sid, sid)) {
		pr_warn("SEVarno: failure in sevarno_skb_peerlbl_sid(), unable to determine packet's peer label\n");
		return -EACCES;
	}
	return 0;
}

/* A connection takes the listener's label with the peer's MLS part. */
extern "C" int sevarno_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid)
{
	// An unlabelled peer has no MLS part to contribute, so the listener's label is used as it is.
	if (skb_sid == SECSID_NULL) {
		*conn_sid = sk_sid;
		return 0;
	}
	return security_sid_mls_copy(sk_sid, skb_sid, conn_sid);
}

namespace {

int sevarno_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sock->sk->sk_security);
	u32 peer_sid = SECSID_NULL;
	// Peer labels are reported for these two classes only. For any other socket, or when none was
	// recorded, the option counts as unavailable.
	if (sksec->sclass == SECCLASS_UNIX_STREAM_SOCKET || sksec->sclass == SECCLASS_TCP_SOCKET)
		peer_sid = sksec->peer_sid;
	if (peer_sid == SECSID_NULL)
		return -ENOPROTOOPT;
	char *scontext;
	u32 scontext_len;
	int err = security_sid_to_context(peer_sid, &scontext, &scontext_len);
	if (err)
		return err;
	// When the buffer is too small nothing is copied, but the length is still written below, so
	// the caller can come back with a buffer that fits.
	if (scontext_len > len)
		err = -ERANGE;
	else if (copy_to_user(optval, scontext, scontext_len))
		err = -EFAULT;
	if (put_user((int)scontext_len, optlen))
		err = -EFAULT;
	kfree(scontext);
	return err;
}

int sevarno_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	u32 peer_secid = SECSID_NULL;
	u16 family;
	// The packet tells the family better than the socket does, since an IPv6 socket may receive
	// IPv4 packets. Without either there is no answer.
	if (skb && skb->protocol == eth_htons(ETH_P_IP))
		family = AF_INET;
	else if (skb && skb->protocol == eth_htons(ETH_P_IPV6))
		family = AF_INET6;
	else if (sock)
		family = sock->sk->sk_family;
	else
		goto out;
	// For local sockets the label is that of the given socket's inode; for others it is taken from
	// the packet. If that fails, peer_secid stays null and becomes -EINVAL at the end.
	if (sock && family == AF_UNIX)
		peer_secid = inode_security_novalidate(SOCK_INODE(sock))->sid;
	else if (skb)
		sevarno_skb_peerlbl_sid(skb, family, &peer_secid);
out:
	*secid = peer_secid;
	return peer_secid == SECSID_NULL ? -EINVAL : 0;
}

// Settles the labels of a connection at its first packet, while there is no socket for it yet.
// They wait in the request until sevarno_inet_csk_clone copies them to the new socket.
int sevarno_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	u32 peersid, connsid;
	int err = sevarno_skb_peerlbl_sid(skb, sk->sk_family, &peersid);
	if (err)
		return err;
	err = sevarno_conn_sid(sksec->sid, peersid, &connsid);
	if (err)
		return err;
	req->secid = connsid;
	req->peer_secid = peersid;
	return 0;
}

void sevarno_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	auto *newsksec = static_cast<struct sk_security_struct *>(newsk->sk_security);
	// The class is not touched: it came over from the listener with the clone.
	newsksec->sid = req->secid;
	newsksec->peer_sid = req->peer_secid;
}

// The connecting side learns its peer's label from the answer to its request. The socket's own
// label does not change.
void sevarno_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	auto *sksec = static_cast<struct sk_security_struct *>(sk->sk_security);
	if (skb)
		sevarno_skb_peerlbl_sid(skb, sk->sk_family, &sksec->peer_sid);
}

/* A connection's answers travel under the connection's label, not the listener's. */
void sevarno_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
	fl->u.__fl_common.flowic_secid = req->secid;
}

/* ---- TUN devices ---- */

int sevarno_tun_dev_alloc_security(void **security)
{
	auto *tunsec = static_cast<struct tun_security_struct *>(kzalloc(sizeof(struct tun_security_struct), GFP_KERNEL));
	if (!tunsec)
		return -ENOMEM;
	// The device belongs to the domain that creates it, until sevarno_tun_dev_open hands it to
	// another.
	tunsec->sid = current_sid();
	*security = tunsec;
	return 0;
}

void sevarno_tun_dev_free_security(void *security)
{
	kfree(security);
}

int sevarno_tun_dev_create(void)
{
	u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__CREATE, nullptr);
}

int sevarno_tun_dev_attach_queue(void *security)
{
	const auto *tunsec = static_cast<const struct tun_security_struct *>(security);
	return avc_has_perm(current_sid(), tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

/* The device's socket speaks for the device: its label is the device's. */
int sevarno_tun_dev_attach(struct sock *sk, void *security)
{
	const auto *tunsec = static_cast<const struct tun_security_struct *>(security);
	auto *sksec = static_cast<struct sk_security_struct *>(sk->sk_security);
	// The class changes as well, so later checks on this socket use the rules for TUN sockets.
	sksec->sid = tunsec->sid;
	sksec->sclass = SECCLASS_TUN_SOCKET;
	return 0;
}

/* Opening a persistent device relabels it to the opener. */
int sevarno_tun_dev_open(void *security)
{
	auto *tunsec = static_cast<struct tun_security_struct *>(security);
	u32 sid = current_sid();
	// The opener must be allowed to take the device from its present label and to give it its own.
	// The label changes only after both are granted.
	int err = avc_has_perm(sid, tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELFROM, nullptr);
	if (err)
		return err;
	err = avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELTO, nullptr);
	if (err)
		return err;
	tunsec->sid = sid;
	return 0;
}

/* ---- names, attributes and open files ---- */

int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
	auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
	struct inode_security_struct *dsec = inode_security(dir);
	struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
	u32 sid = tsec->sid, newsid;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;

	int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	rc = sevarno_determine_inode_label(tsec, dir, &dentry->d_name, tclass, &newsid);
	if (rc)
		return rc;
	// FILE__CREATE is asked with whatever class is being made, so the rule can allow directories
	// and still refuse device nodes.
	rc = avc_has_perm(sid, newsid, tclass, FILE__CREATE, &ad);
	if (rc)
		return rc;
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

// MAY_LINK must stay 0: may_link tests kind as a truth value to tell adding a name from removing
// one.
enum { MAY_LINK = 0, MAY_UNLINK = 1, MAY_RMDIR = 2 };

int may_link(struct inode *dir, struct dentry *dentry, int kind)
{
	u32 sid = current_sid();
	struct inode_security_struct *dsec = inode_security(dir);
	// The label is read with the dentry at hand, and then the stored one is used.
	inode_doinit_with_dentry(d_backing_inode(dentry), dentry);
	struct inode_security_struct *isec = inode_security_novalidate(d_backing_inode(dentry));
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;

	// The directory is asked first, then the object itself. For a removal the first right is
	// remove_name and the second unlink or rmdir; for a link they are add_name and link.
	u32 av = DIR__SEARCH | (kind ? DIR__REMOVE_NAME : DIR__ADD_NAME);
	int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	switch (kind) {
	case MAY_LINK: av = FILE__LINK; break;
	case MAY_UNLINK: av = FILE__UNLINK; break;
	case MAY_RMDIR: av = DIR__RMDIR; break;
	default:
		pr_warn("SEVarno: %s:  unrecognized kind %d\n", "may_link", kind);
		return 0;
	}
	return avc_has_perm(sid, isec->sid, isec->sclass, av, &ad);
}

// A rename is checked as a removal from the old directory, the renaming of the object, the
// addition to the new directory, and the removal of whatever is replaced there.
int may_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	u32 sid = current_sid();
	struct inode_security_struct *old_dsec = inode_security(old_dir);
	inode_doinit_with_dentry(d_backing_inode(old_dentry), old_dentry);
	struct inode_security_struct *old_isec = inode_security_novalidate(d_backing_inode(old_dentry));
	const bool old_is_dir = S_ISDIR(d_backing_inode(old_dentry)->i_mode);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = old_dentry;

	int rc = avc_has_perm(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, FILE__RENAME, &ad);
	if (rc)
		return rc;
	// A directory that changes its parent has its ".." entry rewritten, which needs a right of its
	// own. Within one directory nothing moves in that sense.
	if (old_is_dir && old_dir != new_dir) {
		rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, DIR__REPARENT, &ad);
		if (rc)
			return rc;
	}

	// From here on the audit record names the new dentry, as the remaining questions concern the
	// target side.
	ad.u.dentry = new_dentry;
	struct inode_security_struct *new_dsec = inode_security(new_dir);
	u32 av = DIR__ADD_NAME | DIR__SEARCH;
	// If the new name is taken, the rename also removes it, so the directory right grows by
	// remove_name and the replaced object must allow its own removal.
	struct inode *target = d_backing_inode(new_dentry);
	if (target)
		av |= DIR__REMOVE_NAME;
	rc = avc_has_perm(sid, new_dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	if (target) {
		inode_doinit_with_dentry(target, new_dentry);
		struct inode_security_struct *new_isec = inode_security_novalidate(target);
		rc = avc_has_perm(sid, new_isec->sid, new_isec->sclass,
				  S_ISDIR(target->i_mode) ? DIR__RMDIR : FILE__UNLINK, &ad);
	}
	return rc;
}

int sevarno_inode_create(struct inode *dir, struct dentry *dentry, umode_t)
{
	return may_create(dir, dentry, SECCLASS_FILE);
}

int sevarno_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *)
{
	return may_link(dir, old_dentry, MAY_LINK);
}

int sevarno_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return may_link(dir, dentry, MAY_UNLINK);
}

int sevarno_inode_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
	return may_create(dir, dentry, SECCLASS_LNK_FILE);
}

int sevarno_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t)
{
	return may_create(dir, dentry, SECCLASS_DIR);
}

int sevarno_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	return may_link(dir, dentry, MAY_RMDIR);
}

int sevarno_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t)
{
	// The class follows from the mode, so a device node, a FIFO and a socket are each asked about
	// under rules of their own.
	return may_create(dir, dentry, inode_mode_to_security_class(mode));
}

int sevarno_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry)
{
	return may_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int sevarno_inode_readlink(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int sevarno_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	/* Reading the label may sleep: the lock-free walk retries in its sleeping mode. */
	if (__inode_security_revalidate(inode, dentry, !rcu))
		return -ECHILD;
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	// rcu is passed on so that the cache, too, knows whether it may sleep while it writes a
	// record.
	return avc_has_perm_flags(current_sid(), isec->sid, isec->sclass, FILE__READ, &ad, rcu);
}

int sevarno_inode_getattr(const struct path *path)
{
	return path_has_perm(current_cred(), path, FILE__GETATTR);
}

int sevarno_inode_setattr(struct dentry *dentry, struct iattr *iattr)
{
	unsigned int ia_valid = iattr->ia_valid;
	/* A forced change only drops set-id bits: nothing the policy decides. */
	if (ia_valid & IATTR_FORCE) {
		// If nothing is left the change is allowed. If the same call also truncates the file,
		// IATTR_SIZE remains and is checked below.
		ia_valid &= ~(IATTR_KILL_SUID | IATTR_KILL_SGID | IATTR_MODE | IATTR_FORCE);
		if (!ia_valid)
			return 0;
	}
	const struct cred *cred = current_cred();
	// A new mode or owner, or times set to chosen values, needs setattr. What is left, such as
	// truncation or setting the times to now, counts as writing.
	if (ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID | IATTR_ATIME_SET | IATTR_MTIME_SET | IATTR_TIMES_SET))
		return dentry_has_perm(cred, dentry, FILE__SETATTR);
	u32 av = FILE__WRITE;
	// A truncation by path, without an open file, does what an open would have done first, so it
	// also needs the open right where the policy knows it.
	if (READ_ONCE(sevarno_policycap_openperm) && (ia_valid & IATTR_SIZE) && !(ia_valid & IATTR_FILE))
		av |= FILE__OPEN;
	return dentry_has_perm(cred, dentry, av);
}

int sevarno_file_permission(struct file *file, int mask)
{
	if (!mask)
		return 0;
	struct inode *inode = file_inode(file);
	auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
	struct inode_security_struct *isec = inode_security(inode);
	u32 sid = current_sid();
	/* Nothing changed since the open was checked: the same caller, label and policy. */
	if (fsec && sid == fsec->sid && fsec->isid == isec->sid && fsec->pseqno == avc_policy_seqno())
		return 0;
	// Writes through an append-only descriptor are asked as append; file_mask_to_av lets append
	// take the place of write.
	if ((file->f_flags & O_APPEND) && (mask & MAY_WRITE))
		mask |= MAY_APPEND;
	return file_has_perm(current_cred(), file, file_mask_to_av(inode->i_mode, mask));
}

/* Every other command: the policy may refine the ioctl permission per driver and function. */
int ioctl_has_perm(const struct cred *cred, struct file *file, u32 requested, u16 cmd)
{
	u32 ssid = cred_sid(cred);
	struct inode *inode = file_inode(file);
	struct lsm_ioctlop_audit ioctl;
	ioctl.path = &file->f_path;
	ioctl.cmd = cmd;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_IOCTL_OP;
	ad.u.op = &ioctl;
	if (ssid != file_sid(file)) {
		int rc = avc_has_perm(ssid, file_sid(file), SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (inode->i_flags & IFL_PRIVATE)
		return 0;
	// The low 16 bits of the command are split into driver and function: 0x5401 gives driver 0x54
	// and function 0x01. A policy can thus allow the ioctl right in general and still limit it to
	// certain commands.
	struct inode_security_struct *isec = inode_security(inode);
	return avc_has_extended_perms(ssid, isec->sid, isec->sclass, requested, (u8)(cmd >> 8), (u8)cmd, &ad);
}

int sevarno_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	const struct cred *cred = current_cred();
	switch (cmd) {
	case 0x541b: /* FIONREAD */
	case 1:	     /* FIBMAP */
	case 2:	     /* FIGETBSZ */
	case 0x80086601U:
	case 0x80087601U:
		// These commands only read information about the file, so they need getattr and not the
		// ioctl right.
		return file_has_perm(cred, file, FILE__GETATTR);
	case 0x40086602U:
	case 0x40087602U:
		return file_has_perm(cred, file, FILE__SETATTR);
	case 0x5421: /* FIONBIO */
	case 0x5452: /* FIOASYNC */
		// These change only how the descriptor behaves; an av of 0 limits the check to the use of
		// the descriptor.
		return file_has_perm(cred, file, 0);
	case 0x4b47: /* KDSKBENT */
	case 0x4b49: /* KDSKBSENT */
		// Changing the keyboard tables affects the whole console, so the capability is asked in
		// place of a right on the file.
		return cred_has_capability(cred, CAP_SYS_TTY_CONFIG, SECURITY_CAP_AUDIT, true);
	}
	return ioctl_has_perm(cred, file, FILE__IOCTL, (u16)cmd);
}

int file_map_prot_check(struct file *file, unsigned long prot, int shared)
{
	const struct cred *cred = current_cred();
	if (default_noexec && (prot & PROT_EXEC) &&
	    (!file || (file_inode(file)->i_flags & IFL_PRIVATE) || (!shared && (prot & PROT_WRITE)))) {
		/* Executable anonymous memory, or a private writable copy of a file made executable. */
		u32 sid = cred_sid(cred);
		int rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECMEM, nullptr);
		if (rc)
			return rc;
	}
	// Anonymous memory has no file label to ask about. Whatever the policy has to say on it was
	// said by the execmem check above.
	if (!file)
		return 0;
	// Any file mapping needs read, whatever protection was asked for. Write is added only for
	// shared mappings, since changes to a private one never reach the file.
	u32 av = FILE__READ;
	if (shared && (prot & PROT_WRITE))
		av |= FILE__WRITE;
	if (prot & PROT_EXEC)
		av |= FILE__EXECUTE;
	return file_has_perm(cred, file, av);
}

int sevarno_mmap_addr(unsigned long addr)
{
	// Mapping the lowest 64 KiB would put memory where null pointers lead, so it needs a right of
	// its own. Higher addresses pass.
	if (addr < 65536) {
		u32 sid = current_sid();
		return avc_has_perm(sid, sid, SECCLASS_MEMPROTECT, MEMPROTECT__MMAP_ZERO, nullptr);
	}
	return 0;
}

int sevarno_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	// The kernel may add execute to what the program asked for, depending on its personality. This
	// setting chooses whether the request or the protection actually applied is checked.
	if (sevarno_checkreqprot)
		prot = reqprot;
	return file_map_prot_check(file, prot, (flags & MAP_TYPE) == MAP_SHARED);
}

int sevarno_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	const struct cred *cred = current_cred();
	if (sevarno_checkreqprot)
		prot = reqprot;
	// Only a mapping that becomes executable now is of interest; one that already was has been
	// through its checks.
	if (default_noexec && (prot & PROT_EXEC) && !(vma->vm_flags & VM_EXEC)) {
		int rc = 0;
		u32 sid = cred_sid(cred);
		struct mm_struct *mm = vma->vm_mm;
		// The first case that fits decides: a mapping wholly inside the heap asks execheap, one
		// without a file that holds the stack asks execstack, and a private file mapping with
		// changed pages asks execmod. Other mappings go on to the general check.
		if (vma->vm_start >= mm->start_brk && vma->vm_end <= mm->brk) {
			rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECHEAP, nullptr);
		} else if (!vma->vm_file && ((vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) ||
					     vma_is_stack_for_current(vma))) {
			rc = current_has_perm(current, PROCESS__EXECSTACK);
		} else if (vma->vm_file && vma->anon_vma) {
			/* Text that copy-on-write has already changed becomes executable. */
			rc = file_has_perm(cred, vma->vm_file, FILE__EXECMOD);
		}
		if (rc)
			return rc;
	}
	return file_map_prot_check(vma->vm_file, prot, vma->vm_flags & VM_SHARED);
}

int sevarno_file_lock(struct file *file, unsigned int)
{
	return file_has_perm(current_cred(), file, FILE__LOCK);
}

int sevarno_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct cred *cred = current_cred();
	switch (cmd) {
	case F_SETFL:
		// Dropping O_APPEND turns an append-only descriptor into one that can overwrite, so the
		// full write right is needed. Other flag changes need only the use of the descriptor.
		if ((file->f_flags & O_APPEND) && !(arg & O_APPEND))
			return file_has_perm(cred, file, FILE__WRITE);
		return file_has_perm(cred, file, 0);
	case F_GETFL:
	case F_SETOWN:
	case F_GETOWN:
	case F_SETSIG:
	case F_GETSIG:
	case F_GETOWNER_UIDS:
		return file_has_perm(cred, file, 0);
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return file_has_perm(cred, file, FILE__LOCK);
	}
	// Commands not listed are not the policy's concern here.
	return 0;
}

void sevarno_file_set_fowner(struct file *file)
{
	auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
	// Records who asked for the signals. They are sent later, from whatever context the event
	// occurs in, so the label cannot be taken from the running task then.
	if (fsec)
		fsec->fown_sid = current_sid();
}

int sevarno_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int signum)
{
	// fown is embedded in the file, so the file, and with it the stored owner label, is found by
	// address arithmetic. The pointer must therefore come from a real file.
	struct file *file = container_of(fown, struct file, f_owner);
	auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
	/* Signal 0 stands for SIGIO. */
	u32 perm = signum ? signal_to_av(signum) : PROCESS__SIGNAL;
	return avc_has_perm(fsec ? fsec->fown_sid : SECINITSID_KERNEL, task_sid(tsk), SECCLASS_PROCESS, perm, nullptr);
}

int sevarno_file_receive(struct file *file)
{
	// A descriptor arriving from another process is judged as if the receiver had opened it: first
	// its use, then the file with the open mode's rights.
	return file_has_perm(current_cred(), file, file_to_av(file));
}

/* ---- System V IPC and keys ---- */

struct ipc_security_struct {
	// Kept beside the label, so that ipc_has_perm can serve queues, shared memory and semaphores
	// without being told which one it has.
	u16 sclass;
	u32 sid;
};

struct msg_security_struct {
	// Stays at the unlabeled SID until the message is first sent.
	u32 sid;
};

struct key_security_struct {
	// Fixed when the key is allocated.
	u32 sid;
};

/* Every IPC object begins with its permission record, all the hooks look at. */
template <typename T>
inline struct kern_ipc_perm *ipc_perm_of(T *object)
{
	// The cast holds only while the permission record is the first member of the object; moving it
	// would make the hooks read other memory as a record.
	return reinterpret_cast<struct kern_ipc_perm *>(object);
}

inline struct ipc_security_struct *ipc_sec(const struct kern_ipc_perm *perm)
{
	return static_cast<struct ipc_security_struct *>(perm->security);
}

// Labels the object with the domain of the caller. ipc_alloc_checked relies on this, as the create
// right is asked against that same label.
int ipc_alloc_security(struct kern_ipc_perm *perm, u16 sclass)
{
	auto *isec = static_cast<struct ipc_security_struct *>(kzalloc(sizeof(struct ipc_security_struct), GFP_KERNEL));
	if (!isec)
		return -ENOMEM;
	isec->sclass = sclass;
	isec->sid = current_sid();
	perm->security = isec;
	return 0;
}

void ipc_free_security(struct kern_ipc_perm *perm)
{
	struct ipc_security_struct *isec = ipc_sec(perm);
	// The pointer is cleared first, so the record does not go on pointing at freed memory.
	perm->security = nullptr;
	kfree(isec);
}

int ipc_has_perm(struct kern_ipc_perm *perm, u32 perms)
{
	struct ipc_security_struct *isec = ipc_sec(perm);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_IPC;
	// The object's key goes into the record, so a denial can be matched to the queue, segment or
	// semaphore set.
	ad.u.ipc_id = perm->key;
	return avc_has_perm(current_sid(), isec->sid, isec->sclass, perms, &ad);
}

/* A new object is labelled with its creator's domain, which must be allowed to create it. */
int ipc_alloc_checked(struct kern_ipc_perm *perm, u16 sclass)
{
	int rc = ipc_alloc_security(perm, sclass);
	if (rc)
		return rc;
	// The blob has to exist before the question, since the check reads label and class from it.
	// After a refusal it is freed at once, so a failed creation leaves nothing behind.
	rc = ipc_has_perm(perm, IPC__CREATE);
	if (rc)
		ipc_free_security(perm);
	return rc;
}

inline int task_has_system_ipc_info()
{
	// The information commands report on the whole system and not on one object, so the object may
	// be absent and the system right is asked.
	return task_has_system(current, SYSTEM__IPC_INFO);
}

int sevarno_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	// Any of the three read bits counts as reading and any write bit as writing; the policy does
	// not tell owner, group and others apart. A flag with neither asks nothing.
	u32 av = 0;
	if (flag & S_IRUGO)
		av |= IPC__UNIX_READ;
	if (flag & S_IWUGO)
		av |= IPC__UNIX_WRITE;
	return av ? ipc_has_perm(ipcp, av) : 0;
}

void sevarno_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = ipc_sec(ipcp)->sid;
}

int sevarno_msg_msg_alloc_security(struct msg_msg *msg)
{
	auto *msec = static_cast<struct msg_security_struct *>(kzalloc(sizeof(struct msg_security_struct), GFP_KERNEL));
	if (!msec)
		return -ENOMEM;
	// A message cannot be labelled yet, because its label depends on the queue it goes to.
	msec->sid = SECINITSID_UNLABELED;
	msg->security = msec;
	return 0;
}

void sevarno_msg_msg_free_security(struct msg_msg *msg)
{
	auto *msec = static_cast<struct msg_security_struct *>(msg->security);
	msg->security = nullptr;
	kfree(msec);
}

int sevarno_msg_queue_alloc_security(struct msg_queue *msq)
{
	return ipc_alloc_checked(ipc_perm_of(msq), SECCLASS_MSGQ);
}

void sevarno_msg_queue_free_security(struct msg_queue *msq)
{
	ipc_free_security(ipc_perm_of(msq));
}

int sevarno_msg_queue_associate(struct msg_queue *msq, int)
{
	return ipc_has_perm(ipc_perm_of(msq), MSGQ__ASSOCIATE);
}

int sevarno_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	// Each control command is mapped to the right it needs. The information commands leave early,
	// before the queue is touched, and commands not listed pass.
	u32 perms;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return task_has_system_ipc_info();
	case IPC_STAT:
	case MSG_STAT:
		perms = MSGQ__GETATTR | MSGQ__ASSOCIATE;
		break;
	case IPC_SET:
		perms = MSGQ__SETATTR;
		break;
	case IPC_RMID:
		perms = MSGQ__DESTROY;
		break;
	default:
		return 0;
	}
	return ipc_has_perm(ipc_perm_of(msq), perms);
}

int sevarno_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int)
{
	struct ipc_security_struct *isec = ipc_sec(ipc_perm_of(msq));
	auto *msec = static_cast<struct msg_security_struct *>(msg->security);
	u32 sid = current_sid();
	int rc;

	/* A message takes its label when first sent: from the sender and the queue. */
	if (msec->sid == SECINITSID_UNLABELED) {
		rc = security_transition_sid(sid, isec->sid, SECCLASS_MSG, nullptr, &msec->sid);
		if (rc)
			return rc;
	}
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_IPC;
	ad.u.ipc_id = ipc_perm_of(msq)->key;
	// Three grants in turn: the sender may write to the queue, the sender may send a message of
	// this label, and a message of this label may enter the queue. The first refusal ends the
	// check.
	rc = avc_has_perm(sid, isec->sid, SECCLASS_MSGQ, MSGQ__WRITE, &ad);
	if (!rc)
		rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__SEND, &ad);
	if (!rc)
		rc = avc_has_perm(msec->sid, isec->sid, SECCLASS_MSGQ, MSGQ__ENQUEUE, &ad);
	return rc;
}

int sevarno_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long, int)
{
	struct ipc_security_struct *isec = ipc_sec(ipc_perm_of(msq));
	auto *msec = static_cast<struct msg_security_struct *>(msg->security);
	// The receiver is given explicitly, as the hook may run in the sender's context when a message
	// goes straight to a waiting task.
	u32 sid = task_sid(target);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_IPC;
	ad.u.ipc_id = ipc_perm_of(msq)->key;
	int rc = avc_has_perm(sid, isec->sid, SECCLASS_MSGQ, MSGQ__READ, &ad);
	if (!rc)
		rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__RECEIVE, &ad);
	return rc;
}

int sevarno_shm_alloc_security(struct shmid_kernel *shp)
{
	return ipc_alloc_checked(ipc_perm_of(shp), SECCLASS_SHM);
}

void sevarno_shm_free_security(struct shmid_kernel *shp)
{
	ipc_free_security(ipc_perm_of(shp));
}

int sevarno_shm_associate(struct shmid_kernel *shp, int)
{
	return ipc_has_perm(ipc_perm_of(shp), SHM__ASSOCIATE);
}

int sevarno_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	// As for queues, commands are mapped to rights. Locking and unlocking a segment share one.
	u32 perms;
	switch (cmd) {
	case IPC_INFO:
	case SHM_INFO:
		return task_has_system_ipc_info();
	case IPC_STAT:
	case SHM_STAT:
		perms = SHM__GETATTR | SHM__ASSOCIATE;
		break;
	case IPC_SET:
		perms = SHM__SETATTR;
		break;
	case SHM_LOCK:
	case SHM_UNLOCK:
		perms = SHM__LOCK;
		break;
	case IPC_RMID:
		perms = SHM__DESTROY;
		break;
	default:
		return 0;
	}
	return ipc_has_perm(ipc_perm_of(shp), perms);
}

int sevarno_shm_shmat(struct shmid_kernel *shp, char *, int shmflg)
{
	// Attaching without SHM_RDONLY gives a writable mapping, so both rights are asked, whether or
	// not the program ever writes.
	u32 perms = (shmflg & SHM_RDONLY) ? SHM__READ : SHM__READ | SHM__WRITE;
	return ipc_has_perm(ipc_perm_of(shp), perms);
}

int sevarno_sem_alloc_security(struct sem_array *sma)
{
	return ipc_alloc_checked(ipc_perm_of(sma), SECCLASS_SEM);
}

void sevarno_sem_free_security(struct sem_array *sma)
{
	ipc_free_security(ipc_perm_of(sma));
}

int sevarno_sem_associate(struct sem_array *sma, int)
{
	return ipc_has_perm(ipc_perm_of(sma), SEM__ASSOCIATE);
}

int sevarno_sem_semctl(struct sem_array *sma, int cmd)
{
	// Besides the commands common to IPC objects, reading the values and setting them are asked as
	// read and write, while process number and waiter counts are attributes.
	u32 perms;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return task_has_system_ipc_info();
	case GETPID:
	case GETNCNT:
	case GETZCNT:
		perms = SEM__GETATTR;
		break;
	case GETVAL:
	case GETALL:
		perms = SEM__READ;
		break;
	case SETVAL:
	case SETALL:
		perms = SEM__WRITE;
		break;
	case IPC_RMID:
		perms = SEM__DESTROY;
		break;
	case IPC_SET:
		perms = SEM__SETATTR;
		break;
	case IPC_STAT:
	case SEM_STAT:
		perms = SEM__GETATTR | SEM__ASSOCIATE;
		break;
	default:
		return 0;
	}
	return ipc_has_perm(ipc_perm_of(sma), perms);
}

int sevarno_sem_semop(struct sem_array *sma, struct sembuf *, unsigned, int alter)
{
	// An operation that changes a value needs write as well as read; waiting for zero needs only
	// read.
	return ipc_has_perm(ipc_perm_of(sma), alter ? SEM__READ | SEM__WRITE : SEM__READ);
}

int sevarno_key_alloc(struct key *k, const struct cred *cred, unsigned long)
{
	auto *ksec = static_cast<struct key_security_struct *>(kzalloc(sizeof(struct key_security_struct), GFP_KERNEL));
	if (!ksec)
		return -ENOMEM;
	auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
	// The label asked for through "keycreate" comes first, otherwise the key takes the label of
	// the credentials it is made for. These are the credentials passed in, which need not be the
	// caller's current ones.
	ksec->sid = tsec->keycreate_sid ? tsec->keycreate_sid : tsec->sid;
	k->security = ksec;
	return 0;
}

void sevarno_key_free(struct key *k)
{
	auto *ksec = static_cast<struct key_security_struct *>(k->security);
	k->security = nullptr;
	kfree(ksec);
}

int sevarno_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
	/* Asking for nothing is no question for the policy. */
	if (perm == 0)
		return 0;
	// A key reference carries a possession mark in its pointer, which has to be stripped before
	// the key can be reached.
	struct key *k = key_ref_to_ptr(key_ref);
	auto *ksec = static_cast<struct key_security_struct *>(k->security);
	/* The key rights are the class's own permission bits. */
	return avc_has_perm(cred_sid(cred), ksec->sid, SECCLASS_KEY, perm, nullptr);
}

int sevarno_key_getsecurity(struct key *k, char **_buffer)
{
	auto *ksec = static_cast<struct key_security_struct *>(k->security);
	char *context = nullptr;
	u32 len;
	// On success the text passes to the caller, who has to free it, and the length is returned. On
	// failure the buffer pointer is whatever the conversion left, starting from null.
	int rc = security_sid_to_context(ksec->sid, &context, &len);
	*_buffer = context;
	return rc ? rc : (int)len;
}

/* ---- netlink messages ---- */

int sevarno_nlmsg_perm(struct sock *sk, struct sk_buff *skb)
{
	const auto *sksec = static_cast<const struct sk_security_struct *>(sk->sk_security);
	// A message shorter than its header has no type to read.
	if (skb->len < NLMSG_HDRLEN)
		return -EINVAL;
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
	u32 perm;
	// Three outcomes matter: 0 gives the right for this message type, -EINVAL means that the class
	// has a table but not this type, and -ENOENT that the class has no such checks, which passes.
	int rc = sevarno_nlmsg_lookup(sksec->sclass, nlh->nlmsg_type, &perm);
	if (rc == 0)
		return sock_has_perm(current, sk, perm);
	if (rc == -EINVAL) {
		static DEFINE_RATELIMIT_STATE(unknown_nlmsg, 1250, 10);
		// At most 10 warnings in each interval, counted for all senders together, so that a
		// program cannot flood the log. The class's name is found at sclass - 1, as class numbers
		// start at 1 and the table at 0.
		if (__ratelimit(&unknown_nlmsg))
			pr_warn("SEVarno: unrecognized netlink message: protocol=%hu nlmsg_type=%hu sclass=%s pig=%d comm=%s\n",
				(unsigned short)sk->sk_protocol, nlh->nlmsg_type, secclass_map[sksec->sclass - 1].name,
				task_pid_nr(current), current->comm);
		// An unknown type is let through in permissive mode or when the policy says that unknown
		// things are allowed; otherwise the -EINVAL refuses the message.
		if (!READ_ONCE(sevarno_enforcing) || security_get_allow_unknown())
			return 0;
		return rc;
	}
	return rc == -ENOENT ? 0 : rc;
}

int sevarno_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	return sevarno_nlmsg_perm(sk, skb);
}

// The framework links these entries into its own lists, so the table must stay in memory for good.
// A hook takes effect only through its line here; the order of the lines does not matter.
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

	LSM_HOOK_INIT(netlink_send, sevarno_netlink_send),
	LSM_HOOK_INIT(unix_stream_connect, sevarno_socket_unix_stream_connect),
	LSM_HOOK_INIT(unix_may_send, sevarno_socket_unix_may_send),
	LSM_HOOK_INIT(socket_sock_rcv_skb, sevarno_socket_sock_rcv_skb),
	LSM_HOOK_INIT(dentry_init_security, sevarno_dentry_init_security),
	LSM_HOOK_INIT(dentry_create_files_as, sevarno_dentry_create_files_as),
	LSM_HOOK_INIT(inode_copy_up, sevarno_inode_copy_up),
	LSM_HOOK_INIT(audit_rule_init, sevarno_audit_rule_init),
	LSM_HOOK_INIT(audit_rule_known, sevarno_audit_rule_known),
	LSM_HOOK_INIT(audit_rule_match, sevarno_audit_rule_match),
	LSM_HOOK_INIT(audit_rule_free, sevarno_audit_rule_free),
	LSM_HOOK_INIT(secmark_relabel_packet, sevarno_secmark_relabel_packet),
	LSM_HOOK_INIT(secmark_refcount_inc, sevarno_secmark_refcount_inc),
	LSM_HOOK_INIT(secmark_refcount_dec, sevarno_secmark_refcount_dec),
	LSM_HOOK_INIT(socket_getpeersec_stream, sevarno_socket_getpeersec_stream),
	LSM_HOOK_INIT(socket_getpeersec_dgram, sevarno_socket_getpeersec_dgram),
	LSM_HOOK_INIT(inet_conn_request, sevarno_inet_conn_request),
	LSM_HOOK_INIT(inet_csk_clone, sevarno_inet_csk_clone),
	LSM_HOOK_INIT(inet_conn_established, sevarno_inet_conn_established),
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
	LSM_HOOK_INIT(sb_alloc_security, sevarno_sb_alloc_security),
	LSM_HOOK_INIT(sb_free_security, sevarno_sb_free_security),
	LSM_HOOK_INIT(sb_copy_data, sevarno_sb_copy_data),
	LSM_HOOK_INIT(sb_remount, sevarno_sb_remount),
	LSM_HOOK_INIT(sb_kern_mount, sevarno_sb_kern_mount),
	LSM_HOOK_INIT(sb_show_options, sevarno_sb_show_options),
	LSM_HOOK_INIT(sb_statfs, sevarno_sb_statfs),
	LSM_HOOK_INIT(sb_mount, sevarno_mount),
	LSM_HOOK_INIT(sb_umount, sevarno_umount),
	LSM_HOOK_INIT(sb_set_mnt_opts, sevarno_set_mnt_opts),
	LSM_HOOK_INIT(sb_clone_mnt_opts, sevarno_sb_clone_mnt_opts),
	LSM_HOOK_INIT(sb_parse_opts_str, sevarno_parse_opts_str),
	LSM_HOOK_INIT(quotactl, sevarno_quotactl),
	LSM_HOOK_INIT(quota_on, sevarno_quota_on),

	LSM_HOOK_INIT(inode_alloc_security, sevarno_inode_alloc_security),
	LSM_HOOK_INIT(inode_free_security, sevarno_inode_free_security),
	LSM_HOOK_INIT(inode_init_security, sevarno_inode_init_security),
	LSM_HOOK_INIT(inode_create, sevarno_inode_create),
	LSM_HOOK_INIT(inode_link, sevarno_inode_link),
	LSM_HOOK_INIT(inode_unlink, sevarno_inode_unlink),
	LSM_HOOK_INIT(inode_symlink, sevarno_inode_symlink),
	LSM_HOOK_INIT(inode_mkdir, sevarno_inode_mkdir),
	LSM_HOOK_INIT(inode_rmdir, sevarno_inode_rmdir),
	LSM_HOOK_INIT(inode_mknod, sevarno_inode_mknod),
	LSM_HOOK_INIT(inode_rename, sevarno_inode_rename),
	LSM_HOOK_INIT(inode_readlink, sevarno_inode_readlink),
	LSM_HOOK_INIT(inode_follow_link, sevarno_inode_follow_link),
	LSM_HOOK_INIT(inode_permission, sevarno_inode_permission),
	LSM_HOOK_INIT(inode_setattr, sevarno_inode_setattr),
	LSM_HOOK_INIT(inode_getattr, sevarno_inode_getattr),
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
	LSM_HOOK_INIT(file_permission, sevarno_file_permission),
	LSM_HOOK_INIT(file_ioctl, sevarno_file_ioctl),
	LSM_HOOK_INIT(mmap_file, sevarno_mmap_file),
	LSM_HOOK_INIT(mmap_addr, sevarno_mmap_addr),
	LSM_HOOK_INIT(file_mprotect, sevarno_file_mprotect),
	LSM_HOOK_INIT(file_lock, sevarno_file_lock),
	LSM_HOOK_INIT(file_fcntl, sevarno_file_fcntl),
	LSM_HOOK_INIT(file_set_fowner, sevarno_file_set_fowner),
	LSM_HOOK_INIT(file_send_sigiotask, sevarno_file_send_sigiotask),
	LSM_HOOK_INIT(file_receive, sevarno_file_receive),

	LSM_HOOK_INIT(ipc_permission, sevarno_ipc_permission),
	LSM_HOOK_INIT(ipc_getsecid, sevarno_ipc_getsecid),
	LSM_HOOK_INIT(msg_msg_alloc_security, sevarno_msg_msg_alloc_security),
	LSM_HOOK_INIT(msg_msg_free_security, sevarno_msg_msg_free_security),
	LSM_HOOK_INIT(msg_queue_alloc_security, sevarno_msg_queue_alloc_security),
	LSM_HOOK_INIT(msg_queue_free_security, sevarno_msg_queue_free_security),
	LSM_HOOK_INIT(msg_queue_associate, sevarno_msg_queue_associate),
	LSM_HOOK_INIT(msg_queue_msgctl, sevarno_msg_queue_msgctl),
	LSM_HOOK_INIT(msg_queue_msgsnd, sevarno_msg_queue_msgsnd),
	LSM_HOOK_INIT(msg_queue_msgrcv, sevarno_msg_queue_msgrcv),
	LSM_HOOK_INIT(shm_alloc_security, sevarno_shm_alloc_security),
	LSM_HOOK_INIT(shm_free_security, sevarno_shm_free_security),
	LSM_HOOK_INIT(shm_associate, sevarno_shm_associate),
	LSM_HOOK_INIT(shm_shmctl, sevarno_shm_shmctl),
	LSM_HOOK_INIT(shm_shmat, sevarno_shm_shmat),
	LSM_HOOK_INIT(sem_alloc_security, sevarno_sem_alloc_security),
	LSM_HOOK_INIT(sem_free_security, sevarno_sem_free_security),
	LSM_HOOK_INIT(sem_associate, sevarno_sem_associate),
	LSM_HOOK_INIT(sem_semctl, sevarno_sem_semctl),
	LSM_HOOK_INIT(sem_semop, sevarno_sem_semop),
	LSM_HOOK_INIT(req_classify_flow, sevarno_req_classify_flow),
	LSM_HOOK_INIT(tun_dev_alloc_security, sevarno_tun_dev_alloc_security),
	LSM_HOOK_INIT(tun_dev_free_security, sevarno_tun_dev_free_security),
	LSM_HOOK_INIT(tun_dev_create, sevarno_tun_dev_create),
	LSM_HOOK_INIT(tun_dev_attach_queue, sevarno_tun_dev_attach_queue),
	LSM_HOOK_INIT(tun_dev_attach, sevarno_tun_dev_attach),
	LSM_HOOK_INIT(tun_dev_open, sevarno_tun_dev_open),

	LSM_HOOK_INIT(xfrm_policy_alloc_security, sevarno_xfrm_policy_alloc),
	LSM_HOOK_INIT(xfrm_policy_clone_security, sevarno_xfrm_policy_clone),
	LSM_HOOK_INIT(xfrm_policy_free_security, sevarno_xfrm_policy_free),
	LSM_HOOK_INIT(xfrm_policy_delete_security, sevarno_xfrm_policy_delete),
	LSM_HOOK_INIT(xfrm_state_alloc, sevarno_xfrm_state_alloc),
	LSM_HOOK_INIT(xfrm_state_alloc_acquire, sevarno_xfrm_state_alloc_acquire),
	LSM_HOOK_INIT(xfrm_state_free_security, sevarno_xfrm_state_free),
	LSM_HOOK_INIT(xfrm_state_delete_security, sevarno_xfrm_state_delete),
	LSM_HOOK_INIT(xfrm_policy_lookup, sevarno_xfrm_policy_lookup),
	LSM_HOOK_INIT(xfrm_state_pol_flow_match, sevarno_xfrm_state_pol_flow_match),
	LSM_HOOK_INIT(xfrm_decode_session, sevarno_xfrm_decode_session),

	LSM_HOOK_INIT(key_alloc, sevarno_key_alloc),
	LSM_HOOK_INIT(key_free, sevarno_key_free),
	LSM_HOOK_INIT(key_permission, sevarno_key_permission),
	LSM_HOOK_INIT(key_getsecurity, sevarno_key_getsecurity),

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

// Any non-zero number turns enforcing on, in decimal, octal or hexadecimal. Text that is no number
// leaves the setting alone. Returning 1 tells the kernel that the option has been handled.
int __init enforcing_setup(char *str)
{
	unsigned long enforcing;
	if (!kstrtoul(str, 0, &enforcing))
		sevarno_enforcing = enforcing ? 1 : 0;
	return 1;
}
__setup("enforcing=", enforcing_setup);

/* A new policy labels interfaces, nodes and ports afresh; packets in flight finish with the old labels. */
int sevarno_netcache_avc_callback(u32 event)
{
	if (event == AVC_EVENT_RESET) {
		// The caches keep labels worked out from the old policy. They are emptied first, and then
		// synchronize_net waits until packet processing already under way has finished with the
		// old entries.
		sev_netif_flush();
		sev_netnode_flush();
		sev_netport_flush();
		synchronize_net();
	}
	return 0;
}

// Starts the module in an order that matters: the boot task's label, the caches and the vector
// cache come first, then the hooks. From the moment they are registered any hook may run and
// expects all of these to exist.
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
	// The boot task stands for the kernel itself; tasks forked from it inherit this label until
	// one of them executes a program or changes its domain.
	tsec->osid = tsec->sid = SECINITSID_KERNEL;
	/* The boot task's credentials exist before any module: give them their blob here. */
	const_cast<struct cred *>(current->real_cred)->security = tsec;
	// If the task acts under separate credentials they need a blob of their own. Sharing one would
	// lead to its being freed twice, once with each credential.
	if (current->cred != current->real_cred && !current->cred->security) {
		auto *copy = static_cast<struct task_security_struct *>(kmemdup(tsec, sizeof(*tsec), GFP_KERNEL));
		if (!copy)
			panic("SEVarno:  Failed to initialize initial task.\n");
		const_cast<struct cred *>(current->cred)->security = copy;
	}

	// Where the boot personality makes readable memory executable anyway, the checks on executable
	// memory would hit nearly every program, so they are turned off.
	default_noexec = !(current->personality & READ_IMPLIES_EXEC);
	// SLAB_PANIC stops the boot if a cache cannot be made, so the result is not tested.
	sev_inode_cache = kmem_cache_create("sevarno_inode_security", sizeof(struct inode_security_struct), 0,
					    SLAB_PANIC, nullptr);
	file_security_cache = kmem_cache_create("sevarno_file_security", sizeof(struct file_security_struct), 0,
						SLAB_PANIC, nullptr);
	avc_init();
	security_add_hooks(sevarno_hooks, ARRAY_SIZE(sevarno_hooks));
	// Without this callback the network caches would go on serving labels of a replaced policy, so
	// a failure stops the boot.
	if (avc_add_callback(sevarno_netcache_avc_callback, AVC_EVENT_RESET))
		panic("SEVarno: Unable to register AVC netcache callback\n");

	if (sevarno_enforcing)
		pr_debug("SEVarno:  Starting in enforcing mode\n");
	else
		pr_debug("SEVarno:  Starting in permissive mode\n");
	return 0;
}
// Runs with the other security modules early in the boot, before user space exists.
security_initcall(sevarno_init);

} // namespace

/* Gives an inode of the module's own file system its label outright. */
extern "C" void sevarno_label_inode(struct inode *inode, u32 sid, u16 sclass)
{
	// No attribute is read and no permission asked: the label is set and counts as read, so
	// inode_doinit_with_dentry will not replace it.
	struct inode_security_struct *isec = inode_security_novalidate(inode);
	isec->sid = sid;
	isec->sclass = sclass;
	isec->initialized = 1;
}

namespace {
void delayed_superblock_init(struct super_block *sb, void *)
{
	// Superblocks made before the hooks were registered have no blob and are left out. For the
	// others, empty options are enough: a superblock already set up without options is left as it
	// is.
	if (sb->s_security)
		superblock_doinit(sb, nullptr);
}
} // namespace

extern "C" void sevarno_complete_init(void)
{
	pr_debug("SEVarno:  Completing initialization.\n");
	pr_debug("SEVarno:  Setting up existing superblocks.\n");
	// To be called once a policy is loaded. Mounts made earlier returned from sevarno_set_mnt_opts
	// without being set up; each is now given its labelling behaviour, and the inodes waiting on
	// its list get their labels.
	iterate_supers(delayed_superblock_init, nullptr);
}
