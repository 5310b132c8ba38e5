/*
 * Task credentials: copy, change, install, override and release.
 *
 * A published cred is never written again; the owning task swaps whole
 * objects with RCU release semantics and readers of another task's
 * credentials either stay inside an RCU read section or take a reference
 * that cannot be raised from zero. Freeing waits a grace period.
 */
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/security.h>
#include <varno/cn_proc.h>
#include <varno/sched/coredump.h>
#include <uapi/varno/sched.h>
#include <varno/atomic.h>
#include <asm/word_string.h>

namespace {

constinit struct kmem_cache *cred_jar;

struct cred *writable(const struct cred *cred)
{
	return const_cast<struct cred *>(cred);
}

/* A reference taken only while the object is still live (count not 0). */
bool get_cred_not_zero(const struct cred *cred)
{
	atomic_t *usage = &writable(cred)->usage;
	int c = atomic_read(usage);

	while (c != 0) {
		int old = atomic_cmpxchg(usage, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));

	security_cred_free(cred);
	/* Most credentials hold none of the four keys: no call for an empty one. */
	auto put_key = [](struct key *key) __attribute__((always_inline)) {
		if (key)
			key_put(key);
	};
	put_key(cred->session_keyring);
	put_key(cred->process_keyring);
	put_key(cred->thread_keyring);
	put_key(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	if (cred->user)
		free_uid(cred->user);
	put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

/*
 * Does subset's permitted set stay within set's? Across user namespaces a
 * child namespace owned by set's effective uid counts as within.
 */
bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *set_ns = set->user_ns;
	const struct user_namespace *subset_ns = subset->user_ns;

	if (set_ns == subset_ns)
		return cap_issubset(subset->cap_permitted, set->cap_permitted);

	for (; subset_ns && subset_ns != &init_user_ns; subset_ns = subset_ns->parent)
		if (set_ns == subset_ns->parent && uid_eq(subset_ns->owner, set->euid))
			return true;
	return false;
}

/* The extra references a copied cred holds on what it points at. */
void get_cred_members(struct cred *new_cred)
{
	get_group_info(new_cred->group_info);
	get_uid(new_cred->user);
	get_user_ns(new_cred->user_ns);
}

/*
 * A reference on each key ring a copied cred names. Most creds name none:
 * an empty slot costs a test, not a call.
 */
__always_inline void get_cred_keys(struct cred *new_cred)
{
	if (new_cred->session_keyring)
		key_get(new_cred->session_keyring);
	if (new_cred->process_keyring)
		key_get(new_cred->process_keyring);
	if (new_cred->thread_keyring)
		key_get(new_cred->thread_keyring);
	if (new_cred->request_key_auth)
		key_get(new_cred->request_key_auth);
}

} // namespace

extern "C" {

constinit struct group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0 };

/* The credentials of the boot task and of every kernel thread it starts. */
constinit struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.rcu = {},
};

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);

	call_rcu(&cred->rcu, put_cred_rcu);
}
EXPORT_SYMBOL(__put_cred);

void exit_creds(struct task_struct *tsk)
{
	const struct cred *cred = tsk->real_cred;
	tsk->real_cred = nullptr;
	put_cred(cred);

	cred = tsk->cred;
	tsk->cred = nullptr;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!get_cred_not_zero(cred));
	rcu_read_unlock();
	return cred;
}
EXPORT_SYMBOL(get_task_cred);

struct cred *cred_alloc_blank(void)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;

	atomic_set(&new_cred->usage, 1);
	if (security_cred_alloc_blank(new_cred, GFP_KERNEL) < 0) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}

/* prepare_creds's body, in line in copy_creds as well: every fork of a new process copies the creds. */
static __always_inline struct cred *prepare_creds_inline(void)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;

	const struct cred *old = current->cred;
	/* A quadword at a time: the byte copy takes a step per byte. */
	static_assert(sizeof(struct cred) % 8 == 0);
	copy_words(new_cred, old, sizeof(struct cred));

	atomic_set(&new_cred->usage, 1);
	get_cred_members(new_cred);
	get_cred_keys(new_cred);
	new_cred->security = nullptr;

	if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
		abort_creds(new_cred);
		return nullptr;
	}
	return new_cred;
}

struct cred *prepare_creds(void)
{
	return prepare_creds_inline();
}
EXPORT_SYMBOL(prepare_creds);

struct cred *prepare_exec_creds(void)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return nullptr;

	/* A new program starts without the old thread and process key rings. */
	key_put(new_cred->thread_keyring);
	new_cred->thread_keyring = nullptr;
	key_put(new_cred->process_keyring);
	new_cred->process_keyring = nullptr;
	return new_cred;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	/* p->cred is still the parent's: dup_task_struct copied the pointers. */
	if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}

	struct cred *new_cred = prepare_creds_inline();
	if (!new_cred)
		return -ENOMEM;

	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(new_cred);
		if (ret < 0) {
			put_cred(new_cred);
			return ret;
		}
	}

	/* A thread key ring is never inherited; a new thread gets its own. */
	if (new_cred->thread_keyring) {
		key_put(new_cred->thread_keyring);
		new_cred->thread_keyring = nullptr;
		if (clone_flags & CLONE_THREAD)
			install_thread_keyring_to_cred(new_cred);
	}

	/* The process key ring belongs to the process: a new process has none. */
	if (!(clone_flags & CLONE_THREAD) && new_cred->process_keyring) {
		key_put(new_cred->process_keyring);
		new_cred->process_keyring = nullptr;
	}

	atomic_inc(&new_cred->user->processes);
	p->cred = p->real_cred = get_cred(new_cred);
	return 0;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred); /* one reference for each of the two pointers */

	/* Losing privilege or changing identity: no core dumps beyond the policy, no death signal. */
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		atomic_fence(MemoryOrder::Release);
	}

	/* The new user is counted before the switch so the limit is never undercounted. */
	if (new_cred->user != old->user)
		atomic_inc(&new_cred->user->processes);
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	if (new_cred->user != old->user)
		atomic_dec(&old->user->processes);

	/* The thread key ring follows the new file-system identity. */
	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_fsuid_changed(task);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_fsgid_changed(task);

	if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
	    !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
		proc_id_connector(task, PROC_EVENT_UID);
	if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
	    !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
		proc_id_connector(task, PROC_EVENT_GID);

	put_cred(old);
	put_cred(old);
	return 0;
}
EXPORT_SYMBOL(commit_creds);

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}
EXPORT_SYMBOL(abort_creds);

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;

	get_cred(new_cred);
	rcu_assign_pointer(current->cred, new_cred);
	return old;
}
EXPORT_SYMBOL(override_creds);

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;

	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}
EXPORT_SYMBOL(revert_creds);

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;

	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);

	*new_cred = *old;
	atomic_set(&new_cred->usage, 1);
	get_cred_members(new_cred);
	new_cred->session_keyring = nullptr;
	new_cred->process_keyring = nullptr;
	new_cred->thread_keyring = nullptr;
	new_cred->request_key_auth = nullptr;
	new_cred->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
	new_cred->security = nullptr;

	if (security_prepare_creds(new_cred, old, GFP_KERNEL) < 0) {
		put_cred(new_cred);
		put_cred(old);
		return nullptr;
	}

	put_cred(old);
	return new_cred;
}
EXPORT_SYMBOL(prepare_kernel_cred);

int set_security_override(struct cred *new_cred, u32 secid)
{
	return security_kernel_act_as(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override);

int set_security_override_from_ctx(struct cred *new_cred, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, (u32)strlen(secctx), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(new_cred, secid);
}
EXPORT_SYMBOL(set_security_override_from_ctx);

int set_create_files_as(struct cred *new_cred, struct inode *inode)
{
	/* An owner with no global id would make files nobody can name. */
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return -EINVAL;
	new_cred->fsuid = inode->i_uid;
	new_cred->fsgid = inode->i_gid;
	return security_kernel_create_files_as(new_cred, inode);
}
EXPORT_SYMBOL(set_create_files_as);

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
