/*
 * The capability rules: the privilege model every other security decision
 * builds on. A check asks whether credentials hold a capability relative to
 * a user namespace; the rules also decide what capget and capset show and
 * change, what a uid change does to the sets, the capability prctl options,
 * and the capability side of tracing, scheduling, clock setting, low
 * mappings, committed memory and the "security." attributes. The program
 * execution side is in commoncap_exec.cpp.
 *
 * The rules keep no state: they read credentials and change only the copies
 * handed to them or made here with prepare_creds. Another task's
 * credentials are its objective ones, read in an RCU read section.
 */
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>

namespace {

/* prctl options the capability rules answer. */
constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;
constexpr int PR_CAP_AMBIENT = 47;
/* PR_CAP_AMBIENT's sub-operations (arg2). */
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1;
constexpr unsigned long PR_CAP_AMBIENT_RAISE = 2;
constexpr unsigned long PR_CAP_AMBIENT_LOWER = 3;
constexpr unsigned long PR_CAP_AMBIENT_CLEAR_ALL = 4;

/*
 * The capabilities that follow the file-system uid: ownership change, the
 * three access overrides, set-id keeping, the immutable flags, device
 * nodes and the mandatory-access override.
 */
constexpr kernel_cap_t fs_caps()
{
	return (kernel_cap_t){ { 0x0800021fU, 0x00000001U } };
}

bool is_root(kuid_t uid, const struct cred *cred)
{
	return uid_eq(uid, make_kuid(cred->user_ns, 0));
}

/*
 * A process that gives up root in all of its real, effective and saved
 * uids loses its capabilities (its ambient ones even with keep-caps); a
 * change of the effective uid away from root or back moves the effective
 * set with it.
 */
void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	if ((is_root(old->uid, old) || is_root(old->euid, old) || is_root(old->suid, old)) &&
	    !is_root(new_cred->uid, old) && !is_root(new_cred->euid, old) && !is_root(new_cred->suid, old)) {
		if (!(old->securebits & SECBIT_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	if (is_root(old->euid, old) && !is_root(new_cred->euid, old))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!is_root(old->euid, old) && is_root(new_cred->euid, old))
		new_cred->cap_effective = new_cred->cap_permitted;
}

/*
 * A task may change the scheduling of another that holds no capability it
 * lacks; beyond that it needs CAP_SYS_NICE over the other's namespace.
 */
int cap_safe_nice(struct task_struct *p)
{
	int ret = 0;

	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	if (!cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

/*
 * Whether the caller may make the change of a capability prctl option:
 * 0, a refusal, or the answer itself for the options that only read
 * (positive, or 0 through *done).
 */
int cap_prctl_check(const struct cred *old, int option, unsigned long arg2, unsigned long arg3,
		    unsigned long arg4, unsigned long arg5, bool *done)
{
	*done = true;
	switch (option) {
	case PR_GET_KEEPCAPS:
		return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		break;
	case PR_CAPBSET_READ:
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
	case PR_CAPBSET_DROP:
		/* The privilege test comes first: an invalid number from the unprivileged is -EPERM too. */
		if (!ns_capable(old->user_ns, CAP_SETPCAP))
			return -EPERM;
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		break;
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	case PR_SET_SECUREBITS:
		/* No locked bit may change, no set lock be cleared, no unknown bit be set. */
		if (((old->securebits >> 1) & (old->securebits ^ arg2) & SECBIT_ALL_BITS) ||
		    (old->securebits & SECBIT_ALL_LOCKS & ~arg2) || (arg2 & ~0xffUL) ||
		    cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0)
			return -EPERM;
		break;
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			break;
		}
		if (arg3 > CAP_LAST_CAP || arg4 || arg5)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return cap_raised(old->cap_ambient, (int)arg3) ? 1 : 0;
		if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_RAISE &&
		    (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
		     (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		break;
	default:
		return -ENOSYS;
	}
	*done = false;
	return 0;
}

} // namespace

extern "C" {

/*
 * cred holds cap in targ_ns when targ_ns is cred's own namespace and cap is
 * effective, or when cred's effective uid owns targ_ns or one of its
 * ancestors that is a direct child of cred's namespace. A namespace at
 * cred's level or above that is not cred's own is out of its reach.
 */
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit)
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

/* Setting the wall clock or the time zone. */
int cap_settime(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

/*
 * The tracer must hold every capability the target may use, or
 * CAP_SYS_PTRACE over the target. A check on behalf of a file-system
 * access weighs the capabilities the caller has in effect; any other, the
 * ones it could take up.
 */
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int ret = 0;
	const struct cred *cred = current_cred();
	const kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;

	rcu_read_lock();
	const struct cred *child_cred = __task_cred(child);
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

/* The caller asks parent to trace it: the same rule with the roles swapped. */
int cap_ptrace_traceme(struct task_struct *parent)
{
	int ret = 0;
	const struct cred *cred = current_cred();

	rcu_read_lock();
	const struct cred *parent_cred = __task_cred(parent);
	if (cred->user_ns == parent_cred->user_ns && cap_issubset(cred->cap_permitted, parent_cred->cap_permitted))
		goto out;
	if (has_ns_capability(parent, cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

namespace {

/* Whether current's inheritable set is limited to what it already holds (it lacks CAP_SETPCAP). */
bool cap_inh_is_capped(void)
{
	const struct cred *cred = current_cred();
	return cap_capable(cred, cred->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0;
}

} // namespace

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	/* Without CAP_SETPCAP the inheritable set may only draw on what is already held. */
	if (cap_inh_is_capped() &&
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

/*
 * "security." attributes are the administrator's to write; file
 * capabilities are those of whoever may grant them.
 */
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	return 0;
}

int cap_inode_removexattr(struct dentry *dentry, const char *name)
{
	return cap_inode_setxattr(dentry, name, nullptr, 0, 0);
}

/*
 * A file whose contents or owner change loses the capabilities it grants:
 * they were granted to the program as it was.
 */
int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);

	if (!inode)
		return 0;
	return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
	int error = __vfs_removexattr(dentry, XATTR_NAME_CAPS);

	return error == -EOPNOTSUPP ? 0 : error;
}

/* Mappings below the administrator's low-mapping limit need CAP_SYS_RAWIO. */
int cap_mmap_addr(unsigned long addr)
{
	if (addr >= dac_mmap_min_addr)
		return 0;
	int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT);
	if (ret == 0)
		current->flags |= PF_SUPERPRIV;
	return ret;
}

int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	return 0;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind)
{
	switch (kind) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!(current_cred()->securebits & SECBIT_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_cred, old);
		return 0;
	case LSM_SETID_FS:
		if (current_cred()->securebits & SECBIT_NO_SETUID_FIXUP)
			return 0;
		if (is_root(old->fsuid, old) && !is_root(new_cred->fsuid, old))
			new_cred->cap_effective = cap_drop(new_cred->cap_effective, fs_caps());
		if (!is_root(old->fsuid, old) && is_root(new_cred->fsuid, old))
			new_cred->cap_effective = cap_combine(new_cred->cap_effective,
							      cap_intersect(fs_caps(), new_cred->cap_permitted));
		return 0;
	default:
		return -EINVAL;
	}
}

/* Changes are made on a copy of the caller's credentials and committed. */
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();
	bool done;

	int ret = cap_prctl_check(old, option, arg2, arg3, arg4, arg5, &done);
	if (done)
		return ret;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	switch (option) {
	case PR_SET_KEEPCAPS:
		if (arg2)
			new_cred->securebits |= SECBIT_KEEP_CAPS;
		else
			new_cred->securebits &= ~SECBIT_KEEP_CAPS;
		break;
	case PR_CAPBSET_DROP:
		cap_lower(&new_cred->cap_bset, (int)arg2);
		break;
	case PR_SET_SECUREBITS:
		new_cred->securebits = (unsigned int)arg2;
		break;
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL)
			new_cred->cap_ambient = CAP_EMPTY_SET;
		else if (arg2 == PR_CAP_AMBIENT_RAISE)
			cap_raise(&new_cred->cap_ambient, (int)arg3);
		else
			cap_lower(&new_cred->cap_ambient, (int)arg3);
		break;
	}
	return commit_creds(new_cred);
}

int cap_task_setscheduler(struct task_struct *p)
{
	return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int ioprio)
{
	return cap_safe_nice(p);
}

int cap_task_setnice(struct task_struct *p, int nice)
{
	return cap_safe_nice(p);
}

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0 ? 1 : 0;
}

} // extern "C"

namespace {

/* The capability rules' place on the hooks; registered first, so their refusals are final. */
constinit struct security_hook_list capability_hooks[] = {
	LSM_HOOK_INIT(capable, cap_capable),
	LSM_HOOK_INIT(settime, cap_settime),
	LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	LSM_HOOK_INIT(capget, cap_capget),
	LSM_HOOK_INIT(capset, cap_capset),
	LSM_HOOK_INIT(bprm_set_creds, cap_bprm_set_creds),
	LSM_HOOK_INIT(bprm_secureexec, cap_bprm_secureexec),
	LSM_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
	LSM_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
	LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
	LSM_HOOK_INIT(mmap_file, cap_mmap_file),
	LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	LSM_HOOK_INIT(task_prctl, cap_task_prctl),
	LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
	LSM_HOOK_INIT(task_setnice, cap_task_setnice),
	LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};

} // namespace

void __init capability_add_hooks(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks));
}
