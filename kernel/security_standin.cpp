/*
 * STAND-IN for the security framework and the key service, until they are
 * built. It behaves as a framework with only the capability module loaded
 * and no key rings ever created: the capability checks, capget and capset
 * follow the capability module's rules; the blob hooks allocate nothing;
 * key references are always NULL.
 */
#include <varno/security.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/bug.h>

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

} // namespace

extern "C" {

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

void __audit_log_capset(const struct cred *new_cred, const struct cred *old)
{
	/* No audit contexts exist yet, so no call is ever audited. */
}

} // extern "C"
