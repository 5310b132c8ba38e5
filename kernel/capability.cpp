/*
 * Capability checks and the capget/capset calls. The decision is the
 * security framework's; what a successful check of the current task
 * records (PF_SUPERPRIV, reported by process accounting) is done here.
 */
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/audit.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/bug.h>

extern "C" {

/* Whether file capabilities are honoured at exec. */
int file_caps_enabled = 1;

constinit const kernel_cap_t __cap_empty_set = CAP_EMPTY_SET;
EXPORT_SYMBOL(__cap_empty_set);

} // extern "C"

namespace {

int __init file_caps_disable(char *str)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

void warn_legacy_capability_use(void)
{
	static bool warned;

	if (!warned) {
		warned = true;
		pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
			current->comm);
	}
}

void warn_deprecated_v2(void)
{
	static bool warned;

	if (!warned) {
		warned = true;
		pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
			current->comm);
	}
}

/* The number of 32-bit records the header's version asks for. */
int cap_validate_magic(cap_user_header_t header, unsigned int *tocopy)
{
	u32 version;

	if (copy_from_user(&version, &header->version, sizeof(version)))
		return -EFAULT;

	switch (version) {
	case _VARNO_CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = _VARNO_CAPABILITY_U32S_1;
		break;
	case _VARNO_CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = _VARNO_CAPABILITY_U32S_2;
		break;
	case _VARNO_CAPABILITY_VERSION_3:
		*tocopy = _VARNO_CAPABILITY_U32S_3;
		break;
	default: {
		/* Tell the caller which version we speak. */
		u32 ours = _KERNEL_CAPABILITY_VERSION;
		if (copy_to_user(&header->version, &ours, sizeof(ours)))
			return -EFAULT;
		return -EINVAL;
	}
	}
	return 0;
}

int cap_get_target_pid(pid_t pid, kernel_cap_t *pE, kernel_cap_t *pI, kernel_cap_t *pP)
{
	if (pid && pid != task_pid_vnr(current)) {
		int ret;

		rcu_read_lock();
		struct task_struct *target = find_task_by_vpid(pid);
		ret = target ? security_capget(target, pE, pI, pP) : -ESRCH;
		rcu_read_unlock();
		return ret;
	}
	return security_capget(current, pE, pI, pP);
}

bool ns_capable_common(struct user_namespace *ns, int cap, bool audit)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", cap);
		BUG();
	}

	int ret = audit ? security_capable(current_cred(), ns, cap)
			: security_capable_noaudit(current_cred(), ns, cap);
	if (ret == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool has_ns_capability_common(struct task_struct *t, struct user_namespace *ns, int cap, bool audit)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(t);
	int ret = audit ? security_capable(cred, ns, cap) : security_capable_noaudit(cred, ns, cap);
	rcu_read_unlock();
	return ret == 0;
}

} // namespace

extern "C" {

bool ns_capable(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, true);
}
EXPORT_SYMBOL(ns_capable);

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, false);
}
EXPORT_SYMBOL(ns_capable_noaudit);

bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}
EXPORT_SYMBOL(capable);

/* Whether the credentials the file was opened with held cap over ns (no flag is set on the caller). */
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return security_capable(file->f_cred, ns, cap) == 0;
}
EXPORT_SYMBOL(file_ns_capable);

/* Both of the inode's ids mean something in ns: acting on them there is not a leak. */
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode)
{
	return kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();

	return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, inode);
}
EXPORT_SYMBOL(capable_wrt_inode_uidgid);

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, true);
}

bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability(t, &init_user_ns, cap);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, false);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

/*
 * Whether the tracer of tsk held CAP_SYS_PTRACE over ns when it attached
 * (its credentials were saved then); true for a task no one traces.
 */
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	bool ret = true;

	rcu_read_lock();
	const struct cred *cred = rcu_dereference(tsk->ptracer_cred);
	if (cred)
		ret = security_capable_noaudit(cred, ns, CAP_SYS_PTRACE) == 0;
	rcu_read_unlock();
	return ret;
}

long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);

	if (!dataptr || ret != 0)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;

	pid_t pid;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t pE, pI, pP;
	ret = cap_get_target_pid(pid, &pE, &pI, &pP);
	if (ret)
		return ret;

	/* A version-1 caller gets the first word only; the rest is dropped silently. */
	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long SyS_capset(cap_user_header_t header, const cap_user_data_t data)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (ret != 0)
		return ret;

	pid_t pid;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	/* Only the caller may change its own capabilities. */
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	unsigned long copybytes = tocopy * sizeof(kdata[0]);
	if (copybytes > sizeof(kdata))
		return -EFAULT;
	if (copy_from_user(kdata, data, copybytes))
		return -EFAULT;

	kernel_cap_t effective, inheritable, permitted;
	unsigned int i;
	for (i = 0; i < tocopy; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	for (; i < _KERNEL_CAPABILITY_U32S; i++) {
		effective.cap[i] = 0;
		permitted.cap[i] = 0;
		inheritable.cap[i] = 0;
	}
	effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
	permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
	inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;

	ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}

	if (current->audit_context)
		__audit_log_capset(new_cred, current_cred());

	return commit_creds(new_cred);
}

} // extern "C"

/* The system-call table's entries. */
SYSCALL_DEFINE2(capget, cap_user_header_t, header, cap_user_data_t, dataptr)
{
	return SyS_capget(header, dataptr);
}

SYSCALL_DEFINE2(capset, cap_user_header_t, header, const cap_user_data_t, data)
{
	return SyS_capset(header, data);
}
