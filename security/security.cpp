/*
 * The security-hook framework. Every operation a security module may
 * refuse or observe calls one security_*() wrapper here; the wrapper walks
 * the list of functions that modules registered for its hook, in
 * registration order, and combines their answers:
 *  - a notice (a hook returning nothing) calls every entry;
 *  - a decision starts from the wrapper's default, takes each entry's
 *    answer in turn and stops at the first non-zero one, so the first
 *    refusal is final and the capability rules, registered first, cannot be
 *    overruled.
 * The few wrappers that combine otherwise say so where they are defined.
 *
 * Registration happens once, in security_init() on the boot processor:
 * the capability rules, then Warden, then whatever the security initcalls
 * add (a major module only when "security=" names it). The lists never
 * shrink, so the wrappers walk them without a lock.
 */
#define pr_fmt(fmt) fmt

#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/mman.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xattr.h>
#include <varno/integrity.h>
#include <varno/bug.h>
#include <net/flow.h>

/* The longest module name "security=" can choose. */
#define SECURITY_NAME_MAX 10

extern "C" {

// Each head starts out pointing at itself, set at compile time, so registering on a list or
// walking it needs no set-up call first. SECURITY_HOOKS expands the macro once per hook, which
// gives each hook a head under its own name. The call macros below rely on that name also being a
// member of union security_list_options.
constinit struct security_hook_heads security_hook_heads = {
#define SECURITY_HOOK_HEAD_INIT(RET, NAME, PARAMS) .NAME = LIST_HEAD_INIT(security_hook_heads.NAME),
	SECURITY_HOOKS(SECURITY_HOOK_HEAD_INIT)
#undef SECURITY_HOOK_HEAD_INIT
};

} // extern "C"

// Fails the build when the number of hooks changes or something other than a list head enters the
// structure. Whoever adds or removes a hook in SECURITY_HOOKS has to change the number here too.
static_assert(sizeof(struct security_hook_heads) == 201 * sizeof(struct list_head),
	      "one list head per hook");

namespace {

// Holds up to 10 characters and the terminator. The memory is released after boot, so only __init
// code may touch this array: choose_lsm() writes it and security_module_enable() reads it.
__initdata constinit char chosen_lsm[SECURITY_NAME_MAX + 1];

/*
 * The walks of the plain hooks run out of line, with the arguments passed
 * on as they are: a hook nobody registered for costs its caller the list
 * test alone, with no frame built for calls it does not make.
 */
template <auto Hook, typename... Args>
noinline void walk_each_hook(struct list_head &head, Args... args)
{
	// Entry of the list being walked. The list node is embedded in it, so the function pointer is
	// reached without a further lookup.
	struct security_hook_list *p;

	// Hook is a pointer to a union member fixed at compile time, so each instantiation calls
	// through one function type only. The arguments are passed afresh to each entry. Where they
	// are pointers, a later module sees what an earlier one stored through them.
	list_for_each_entry(p, &head, list)
		(p->hook.*Hook)(args...);
}

// rc comes in as the wrapper's default but is overwritten by the first entry's answer, so the
// default survives only on an empty list. With a default of -EOPNOTSUPP and one module answering
// 0, the result is 0, not -EOPNOTSUPP.
template <auto Hook, typename... Args>
noinline int walk_to_nonzero_hook(struct list_head &head, int rc, Args... args)
{
	struct security_hook_list *p;

	list_for_each_entry(p, &head, list) {
		// The previous answer can be dropped here because the walk only gets this far when it was
		// 0.
		rc = (p->hook.*Hook)(args...);
		if (rc != 0)
			break;
	}
	// Either the non-zero answer that ended the walk, or 0 when the registered functions all
	// agreed.
	return rc;
}

/* A notice: every registered function is called; nothing can stop the walk. */
template <auto Hook, typename... Args>
inline void for_each_hook(struct list_head &head, Args... args)
{
	// This test is inlined into the wrapper while the walk stays a separate function, so an unused
	// hook costs one comparison.
	if (!list_empty(&head))
		walk_each_hook<Hook>(head, args...);
}

/* A decision: the first non-zero answer ends the walk; rc when nobody is registered. */
template <auto Hook, typename... Args>
inline int first_nonzero_hook(struct list_head &head, int rc, Args... args)
{
	// The only path on which a caller's default becomes the result. Choose the default as the
	// answer for a system where no module implements the hook.
	if (list_empty(&head))
		return rc;
	// The list is known to have an entry here, so rc will be replaced by a real answer.
	return walk_to_nonzero_hook<Hook>(head, rc, args...);
}

/*
 * A decision in which one answer (skip) means "not mine": it neither ends
 * the walk nor replaces the result.
 */
template <typename Call>
inline int first_handled_hook(struct list_head &head, int skip, bool zero_ends, Call call)
{
	// Used where the plain walk would go wrong: a "not mine" code is non-zero and would end it at
	// the first module that does not know the request.
	struct security_hook_list *p;
	// Starting from skip covers both an empty list and a list whose modules all pass: the caller
	// gets the "not mine" code back.
	int rc = skip;

	list_for_each_entry(p, &head, list) {
		// The callable gets the whole union and picks the member itself, so one template serves
		// hooks with different signatures.
		int answer = call(p->hook);
		if (answer == skip)
			continue;
		// Stored before the test below, so that a 0 is remembered while the walk goes on. With
		// skip = -ENOSYS and zero_ends false, the answers 0, -ENOSYS give 0, and 0, -EPERM give
		// -EPERM.
		rc = answer;
		// With zero_ends true, 0 means "handled" and later modules are not asked. With false, 0 is
		// only provisional and a later module can still replace it.
		if (answer != 0 || zero_ends)
			break;
	}
	return rc;
}

// For a wrapper that has work of its own to do around the walk and wants to leave it out when
// nobody would answer.
inline bool hooks_registered(const struct list_head &head)
{
	return !list_empty(&head);
}

/* Inodes file systems keep for their own use: no module is asked about them. */
inline bool is_private(const struct inode *inode)
{
	return inode->i_flags & IFL_PRIVATE;
}

// The inode is dereferenced without a test, so the dentry must have one. Callers holding a name
// that may not exist yet check d_is_positive() first or judge by the parent directory instead.
inline bool dentry_private(const struct dentry *dentry)
{
	return is_private(d_backing_inode(dentry));
}

// Looks at the dentry alone; the mount half of the path plays no part.
inline bool path_private(const struct path *path)
{
	return dentry_private(path->dentry);
}

/* The protection the modules judge: read implies execute for such a personality. */
unsigned long mmap_prot(struct file *file, unsigned long prot)
{
	// Only a request with read and without execute can be widened. PROT_WRITE is not looked at:
	// PROT_READ | PROT_WRITE goes on to the next test, while PROT_NONE and PROT_READ | PROT_EXEC
	// return unchanged.
	if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
		return prot;
	// The personality of the calling task counts, so this has to run in the context of the task
	// that makes the mapping.
	if (!(current->personality & READ_IMPLIES_EXEC))
		return prot;
	// An anonymous mapping has no file, and testing that first keeps f_path from being taken from
	// a null pointer. A file on a mount that forbids execution does not get the extra bit, so the
	// modules are not asked about an execute right the personality cannot give there.
	if (!file || !path_noexec(&file->f_path))
		return prot | PROT_EXEC;
	return prot;
}

} // namespace

// FUNC names both the list head and the union member, so a wrapper cannot walk one hook's list
// with another hook's function type. The ## drops the comma for hooks without arguments, such as
// secmark_refcount_inc.
#define call_void_hook(FUNC, ...) for_each_hook<&security_list_options::FUNC>(security_hook_heads.FUNC, ##__VA_ARGS__)
// IRC is the answer for an empty list only; it is not mixed with what registered modules say.
#define call_int_hook(FUNC, IRC, ...)                                                                          \
	first_nonzero_hook<&security_list_options::FUNC>(security_hook_heads.FUNC, IRC, ##__VA_ARGS__)

/* ---- registration ---- */

extern "C" {

// Links the caller's array elements into the lists without copying them, so the array must stay in
// place for as long as hooks can be called. Each element must already carry its head and function.
// Nothing here keeps two registrations apart, so callers must not run at the same time.
void security_add_hooks(struct security_hook_list *hooks, int count)
{
	// Adding at the tail makes registration order the calling order. The RCU variant publishes an
	// entry only after its links are set, so a walk without a lock sees it complete or not at all.
	// A count of 0 adds nothing.
	for (int i = 0; i < count; i++)
		list_add_tail_rcu(&hooks[i].list, hooks[i].head);
}

// Returns 1 on an exact, case-sensitive match and 0 otherwise. A module name longer than 10
// characters can never match, because the stored choice is cut to that length.
int __init security_module_enable(const char *module)
{
	return !strcmp(module, chosen_lsm);
}

// Must run after the "security=" option has been parsed, since the initcalls below may ask
// security_module_enable() about it.
int __init security_init(void)
{
	pr_info("Security Framework initialized\n");

	// The order of these two calls and the loop fixes who answers first in each decision. Moving
	// the capability rules later would let another module's refusal end a walk before they are
	// asked.
	capability_add_hooks();
	warden_add_hooks();

	// The two symbols bound an array of function pointers, called in the order they lie in it. The
	// return values are not used, so a module that fails to start does not keep the next from
	// being called.
	for (initcall_t *call = __security_initcall_start; call < __security_initcall_end; call++)
		(*call)();
	return 0;
}

} // extern "C"

// Handler for the boot option; str is the text after the equals sign. Given twice, the option
// keeps the last value.
static int __init choose_lsm(char *str)
{
	// strncpy() writes no terminator when the name has 10 characters or more, which is why the
	// last byte is set separately. A 12-character "abcdefghijkl" is stored as "abcdefghij".
	strncpy(chosen_lsm, str, SECURITY_NAME_MAX);
	chosen_lsm[SECURITY_NAME_MAX] = '\0';
	// For a __setup handler, 1 means the option was consumed; 0 would leave it to be treated as
	// unknown.
	return 1;
}
__setup("security=", choose_lsm);

extern "C" {

/* ---- binder ---- */

int security_binder_set_context_mgr(struct task_struct *mgr)
{
	return call_int_hook(binder_set_context_mgr, 0, mgr);
}

// Both ends are passed explicitly, so a module can judge the pair of tasks and need not assume
// that either is the current one.
int security_binder_transaction(struct task_struct *from, struct task_struct *to)
{
	return call_int_hook(binder_transaction, 0, from, to);
}

int security_binder_transfer_binder(struct task_struct *from, struct task_struct *to)
{
	return call_int_hook(binder_transfer_binder, 0, from, to);
}

// Asked for each file on its own, with the file at hand, so a module can weigh the receiver
// against that file and not just against the sender.
int security_binder_transfer_file(struct task_struct *from, struct task_struct *to, struct file *file)
{
	return call_int_hook(binder_transfer_file, 0, from, to, file);
}

/* ---- tracing, capabilities and system ---- */

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return call_int_hook(ptrace_access_check, 0, child, mode);
}

// The reverse of the access check above: the argument is the task that would do the tracing, and
// the one to be traced is the caller.
int security_ptrace_traceme(struct task_struct *parent)
{
	return call_int_hook(ptrace_traceme, 0, parent);
}

// The three sets are results that the hooks store through the pointers. The wrapper gives them no
// initial value, so their content comes from the registered functions alone.
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return call_int_hook(capget, 0, target, effective, inheritable, permitted);
}

// Here the three sets are input, hence const, and new_cred is the only argument a hook can change.
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return call_int_hook(capset, 0, new_cred, old, effective, inheritable, permitted);
}

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	// Same hook as the noaudit variant below; only the last argument differs. A module therefore
	// sees both kinds of question in one function, and must read that flag before it logs
	// anything.
	return call_int_hook(capable, 0, cred, ns, cap, SECURITY_CAP_AUDIT);
}

// For callers that merely probe for a capability and do not want a negative answer recorded.
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return call_int_hook(capable, 0, cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_quotactl(int cmds, int type, int id, struct super_block *sb)
{
	return call_int_hook(quotactl, 0, cmds, type, id, sb);
}

int security_quota_on(struct dentry *dentry)
{
	return call_int_hook(quota_on, 0, dentry);
}

int security_syslog(int type)
{
	return call_int_hook(syslog, 0, type);
}

// The hook behind this wrapper is called settime, without the 64, though it takes the 64-bit time.
// A module registers under the shorter name.
int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return call_int_hook(settime, 0, ts, tz);
}

/*
 * The administrator's reserve of committed memory is open unless a module
 * answers 0 or less (the capability rules do for a task without
 * CAP_SYS_ADMIN).
 */
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	// The walk is written out because a positive answer means yes here. The usual decision walk
	// would stop at the first 1 and never hear a later module's 0.
	struct security_hook_list *p;
	int cap_sys_admin = 1;

	list_for_each_entry(p, &security_hook_heads.vm_enough_memory, list) {
		// One answer of 0 or less settles it. Answers 1, 1 leave the reserve open, and 1, 0 close
		// it.
		if (p->hook.vm_enough_memory(mm, pages) <= 0) {
			cap_sys_admin = 0;
			break;
		}
	}
	// The modules only choose this flag. Whether the pages fit is decided by the accounting
	// function, and its result is what the caller gets.
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

/* ---- program execution ---- */

int security_bprm_set_creds(struct varno_binprm *bprm)
{
	return call_int_hook(bprm_set_creds, 0, bprm);
}

int security_bprm_check(struct varno_binprm *bprm)
{
	// The integrity measurement comes after the modules, so a program they refuse never reaches
	// it.
	int ret = call_int_hook(bprm_check_security, 0, bprm);

	if (ret)
		return ret;
	return ima_bprm_check(bprm);
}

// This and the next wrapper are notices, so a module cannot stop the exec from here. Refusals
// belong in the set_creds and check hooks above.
void security_bprm_committing_creds(struct varno_binprm *bprm)
{
	call_void_hook(bprm_committing_creds, bprm);
}

void security_bprm_committed_creds(struct varno_binprm *bprm)
{
	call_void_hook(bprm_committed_creds, bprm);
}

int security_bprm_secureexec(struct varno_binprm *bprm)
{
	// The answers combine like a logical OR: one non-zero answer is enough, and the default 0
	// stands when nobody asks for more.
	return call_int_hook(bprm_secureexec, 0, bprm);
}

/* ---- super blocks and mounts ---- */

int security_sb_alloc(struct super_block *sb)
{
	// As in the other allocation hooks, the first failure ends the walk and later modules are not
	// called. A module's free hook must therefore cope with an object its own allocation hook
	// never saw, should the caller go on to free it.
	return call_int_hook(sb_alloc_security, 0, sb);
}

void security_sb_free(struct super_block *sb)
{
	call_void_hook(sb_free_security, sb);
}

int security_sb_copy_data(char *orig, char *copy)
{
	return call_int_hook(sb_copy_data, 0, orig, copy);
}

int security_sb_remount(struct super_block *sb, void *data)
{
	return call_int_hook(sb_remount, 0, sb, data);
}

int security_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
	return call_int_hook(sb_kern_mount, 0, sb, flags, data);
}

int security_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	return call_int_hook(sb_show_options, 0, m, sb);
}

int security_sb_statfs(struct dentry *dentry)
{
	return call_int_hook(sb_statfs, 0, dentry);
}

int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data)
{
	return call_int_hook(sb_mount, 0, dev_name, path, type, flags, data);
}

// Judged by mount, not by path, because the mount is what goes away.
int security_sb_umount(struct vfsmount *mnt, int flags)
{
	return call_int_hook(sb_umount, 0, mnt, flags);
}

int security_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	return call_int_hook(sb_pivotroot, 0, old_path, new_path);
}

/* Options nobody understands are refused; no options at all are fine. */
int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	// opts is read before the list is tested, so it must not be null even when no module is
	// registered. With no module, two options give -EOPNOTSUPP and zero options give 0.
	return call_int_hook(sb_set_mnt_opts, opts->num_mnt_opts ? -EOPNOTSUPP : 0, sb, opts, kern_flags,
			     set_kern_flags);
}

int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
	return call_int_hook(sb_clone_mnt_opts, 0, oldsb, newsb);
}

int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
	return call_int_hook(sb_parse_opts_str, 0, options, opts);
}

int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx,
				  u32 *ctxlen)
{
	// Without a module ctx and ctxlen stay unwritten, and the error default tells the caller not
	// to read them.
	return call_int_hook(dentry_init_security, -EOPNOTSUPP, dentry, mode, name, ctx, ctxlen);
}

int security_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old,
				    struct cred *new_cred)
{
	return call_int_hook(dentry_create_files_as, 0, dentry, mode, name, old, new_cred);
}

/* ---- path operations ---- */

int security_path_unlink(const struct path *dir, struct dentry *dentry)
{
	// The directory is tested here, not the entry being removed. security_inode_unlink() tests the
	// entry itself, so the two layers can differ on what counts as private.
	if (path_private(dir))
		return 0;
	return call_int_hook(path_unlink, 0, dir, dentry);
}

int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode)
{
	// The new name has no inode yet, so dentry_private() could not be applied to it. The parent
	// directory stands in for it here, as it does for mknod and symlink.
	if (path_private(dir))
		return 0;
	return call_int_hook(path_mkdir, 0, dir, dentry, mode);
}

int security_path_rmdir(const struct path *dir, struct dentry *dentry)
{
	if (path_private(dir))
		return 0;
	return call_int_hook(path_rmdir, 0, dir, dentry);
}

// dev is a plain unsigned int here, while the inode counterpart takes a dev_t.
int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	if (path_private(dir))
		return 0;
	return call_int_hook(path_mknod, 0, dir, dentry, mode, dev);
}

int security_path_truncate(const struct path *path)
{
	if (path_private(path))
		return 0;
	return call_int_hook(path_truncate, 0, path);
}

int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	if (path_private(dir))
		return 0;
	return call_int_hook(path_symlink, 0, dir, dentry, old_name);
}

int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	// The existing file decides, since new_dentry has no inode before the link is made.
	if (dentry_private(old_dentry))
		return 0;
	return call_int_hook(path_link, 0, old_dentry, new_dir, new_dentry);
}

/* An exchange asks the modules about both directions, the reverse one first. */
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	// The source must exist and is tested directly. The target may be a free name, so
	// d_is_positive() has to come before dentry_private() reads its inode.
	if (dentry_private(old_dentry) || (d_is_positive(new_dentry) && dentry_private(new_dentry)))
		return 0;
	// The flags are not passed to the hooks: a module sees an exchange of A and B as two ordinary
	// renames, B to A and then A to B. Both must be allowed, and a refusal of the first means the
	// second is not asked.
	if (flags & RENAME_EXCHANGE) {
		int err = call_int_hook(path_rename, 0, new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return call_int_hook(path_rename, 0, old_dir, old_dentry, new_dir, new_dentry);
}

int security_path_chmod(const struct path *path, umode_t mode)
{
	if (path_private(path))
		return 0;
	return call_int_hook(path_chmod, 0, path, mode);
}

int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	if (path_private(path))
		return 0;
	return call_int_hook(path_chown, 0, path, uid, gid);
}

// Unlike its neighbours, this wrapper makes no test for private inodes, so the modules hear of
// each call.
int security_path_chroot(const struct path *path)
{
	return call_int_hook(path_chroot, 0, path);
}

/* ---- inodes ---- */

int security_inode_alloc(struct inode *inode)
{
	// Cleared before the modules run, so none of them can mistake a stale pointer for its own
	// data. It also stays null when no module is registered.
	inode->i_security = nullptr;
	return call_int_hook(inode_alloc_security, 0, inode);
}

void security_inode_free(struct inode *inode)
{
	// The integrity data is not tied to a hook list, so it has to be released by an explicit call.
	integrity_inode_free(inode);
	call_void_hook(inode_free_security, inode);
}

/*
 * The security attributes of a new inode: every module fills the first
 * entry of the array, which then goes to the file system's callback.
 * "Not supported" anywhere means the inode simply gets none.
 */
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	// Zeroed because a null value marks the end of the array. The modules fill entry 0, and the
	// empty entry after it stops both the callback and the freeing loop below.
	struct xattr new_xattrs[3] = {};
	int ret;

	if (is_private(inode))
		return 0;
	// Without a callback there is nowhere to store an attribute, so the modules get null result
	// pointers and must accept them. The answer goes back as it is: an -EOPNOTSUPP on this path is
	// not turned into 0.
	if (!initxattrs)
		return call_int_hook(inode_init_security, -EOPNOTSUPP, inode, dir, qstr, nullptr, nullptr,
				     nullptr);
	// With an empty list the default 0 below would read as success and hand the callback an empty
	// array.
	if (!hooks_registered(security_hook_heads.inode_init_security))
		return 0;

	ret = call_int_hook(inode_init_security, 0, inode, dir, qstr, &new_xattrs[0].name, &new_xattrs[0].value,
			    &new_xattrs[0].value_len);
	// The callback sees the attribute only if no module failed. Its own error takes the place of
	// the 0.
	if (!ret)
		ret = initxattrs(inode, new_xattrs, fs_data);
	// The values are freed on success and failure alike, so a callback that wants to keep one must
	// copy it. The names are not freed, so a module must not allocate them for this call.
	for (struct xattr *x = new_xattrs; x->value; x++)
		kfree(x->value);
	// -EOPNOTSUPP may come from a module or from the callback, and both become 0. Others, such as
	// -ENOMEM, reach the caller.
	return ret == -EOPNOTSUPP ? 0 : ret;
}

/* The same for callers that store the one attribute themselves. */
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len)
{
	if (is_private(inode))
		return -EOPNOTSUPP;
	// The value is not freed here, unlike above: on success the caller holds the buffer the module
	// stored.
	return call_int_hook(inode_init_security, -EOPNOTSUPP, inode, dir, qstr, name, value, len);
}

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// The new file has no inode yet, so the parent directory's private flag decides, as in the
	// symlink, mkdir and mknod wrappers below.
	if (is_private(dir))
		return 0;
	return call_int_hook(inode_create, 0, dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	if (dentry_private(old_dentry))
		return 0;
	return call_int_hook(inode_link, 0, old_dentry, dir, new_dentry);
}

int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	// The entry being removed has an inode, so its own flag is tested and not that of the
	// directory. Removing a directory works the same way.
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_unlink, 0, dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	if (is_private(dir))
		return 0;
	return call_int_hook(inode_symlink, 0, dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	if (is_private(dir))
		return 0;
	return call_int_hook(inode_mkdir, 0, dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_rmdir, 0, dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	if (is_private(dir))
		return 0;
	return call_int_hook(inode_mknod, 0, dir, dentry, mode, dev);
}

int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	// Same order of tests as in security_path_rename(): the target's inode may be read only once
	// the name is known to exist.
	if (dentry_private(old_dentry) || (d_is_positive(new_dentry) && dentry_private(new_dentry)))
		return 0;
	// Both directions need consent here too, and again the hooks do not see the flag.
	if (flags & RENAME_EXCHANGE) {
		int err = call_int_hook(inode_rename, 0, new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return call_int_hook(inode_rename, 0, old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_readlink, 0, dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	// The inode handed in is tested, not the one the dentry points to. During a lookup under RCU
	// the dentry may change meanwhile, so the caller's inode is the one to judge. The rcu argument
	// tells a module that it must not sleep.
	if (is_private(inode))
		return 0;
	return call_int_hook(inode_follow_link, 0, dentry, inode, rcu);
}

int security_inode_permission(struct inode *inode, int mask)
{
	// A private inode passes for whatever mask is asked. The modules cannot restrict it.
	if (is_private(inode))
		return 0;
	return call_int_hook(inode_permission, 0, inode, mask);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_setattr, 0, dentry, attr);
}

int security_inode_getattr(const struct path *path)
{
	if (path_private(path))
		return 0;
	return call_int_hook(inode_getattr, 0, path);
}

/*
 * A module that decides about attributes applies the capability rule
 * itself; with none (or one that hands the decision back with 1) the
 * capability rule decides. The integrity appraisal has the last word.
 */
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	// For a private inode this leaves out all three stages: the modules, the capability rule and
	// the integrity appraisal.
	if (dentry_private(dentry))
		return 0;
	// The default 1 serves as a marker for "nobody decided". No module, or one answering 1, leads
	// to the capability rule; a module's 0 bypasses it; -EACCES is returned at once. An answer of
	// 1 also ends the walk, so modules after it are not asked.
	int ret = call_int_hook(inode_setxattr, 1, dentry, name, value, size, flags);
	if (ret == 1)
		ret = cap_inode_setxattr(dentry, name, value, size, flags);
	if (ret)
		return ret;
	return ima_inode_setxattr(dentry, name, value, size);
}

// Comes after the attribute has been changed, so it is a notice: a module can update its own state
// but can no longer object.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags)
{
	if (dentry_private(dentry))
		return;
	call_void_hook(inode_post_setxattr, dentry, name, value, size, flags);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_getxattr, 0, dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
	if (dentry_private(dentry))
		return 0;
	return call_int_hook(inode_listxattr, 0, dentry);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (dentry_private(dentry))
		return 0;
	// The same marker scheme as for setting an attribute: 1 stands for "undecided" and must not
	// escape to the caller, so it is replaced by the capability rule's answer.
	int ret = call_int_hook(inode_removexattr, 1, dentry, name);
	if (ret == 1)
		ret = cap_inode_removexattr(dentry, name);
	if (ret)
		return ret;
	return ima_inode_removexattr(dentry, name);
}

int security_inode_need_killpriv(struct dentry *dentry)
{
	// The first non-zero answer goes back unchanged, whether positive or negative, so the caller
	// has to tell the two apart.
	return call_int_hook(inode_need_killpriv, 0, dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return call_int_hook(inode_killpriv, 0, dentry);
}

/* -EOPNOTSUPP from a module means "not my attribute": the next one is asked. */
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (is_private(inode))
		return -EOPNOTSUPP;
	// 0 ends the walk as well, because a module that answers 0 has handled the name. Answers
	// -EOPNOTSUPP, 0 give 0, and the caller sees -EOPNOTSUPP only if no module knows the
	// attribute.
	return first_handled_hook(security_hook_heads.inode_getsecurity, -EOPNOTSUPP, true,
				  [&](const union security_list_options &h) {
					  // Capturing by reference is enough, since the callable is used only while
					  // this wrapper is still running.
					  return h.inode_getsecurity(inode, name, buffer, alloc);
				  });
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
			       int flags)
{
	// Private inodes get the same answer as an attribute no module knows, so a caller needs no
	// extra case for them.
	if (is_private(inode))
		return -EOPNOTSUPP;
	return first_handled_hook(security_hook_heads.inode_setsecurity, -EOPNOTSUPP, true,
				  [&](const union security_list_options &h) {
					  return h.inode_setsecurity(inode, name, value, size, flags);
				  });
}

int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	// 0 here reads as "no names", not as permission, so a private inode simply lists nothing.
	if (is_private(inode))
		return 0;
	return call_int_hook(inode_listsecurity, 0, inode, buffer, buffer_size);
}

// Unlike security_task_getsecid(), this does not clear *secid first. With no module registered the
// variable keeps the caller's value, so the caller has to initialise it.
void security_inode_getsecid(struct inode *inode, u32 *secid)
{
	call_void_hook(inode_getsecid, inode, secid);
}

int security_inode_copy_up(struct dentry *src, struct cred **new_cred)
{
	return call_int_hook(inode_copy_up, 0, src, new_cred);
}

// The default is an error and not 0, so a caller can tell "no module had a view" from a module's
// 0.
int security_inode_copy_up_xattr(const char *name)
{
	return call_int_hook(inode_copy_up_xattr, -EOPNOTSUPP, name);
}

/* ---- open files and mappings ---- */

} // extern "C"

namespace {

// Kept out of line so that security_file_permission() needs no code for the walk on its usual
// path. The list is tested once more inside, which costs something only when a module is
// registered.
noinline int file_permission_hooks(struct file *file, int mask)
{
	return call_int_hook(file_permission, 0, file, mask);
}

} // namespace

extern "C" {

/*
 * Every read and write asks: with no module's check registered the walk is
 * one test here, and only the notification's permission event remains.
 */
int security_file_permission(struct file *file, int mask)
{
	// Marked unlikely so the empty-list case runs straight through to the notification call.
	if (unlikely(!list_empty(&security_hook_heads.file_permission))) {
		int ret = file_permission_hooks(file, mask);

		if (ret)
			return ret;
	}
	// The result counts as part of the decision: a listener's refusal is returned like a module's.
	// An access the modules refused raises no event.
	return fsnotify_perm(file, mask);
}

int security_file_alloc(struct file *file)
{
	return call_int_hook(file_alloc_security, 0, file);
}

void security_file_free(struct file *file)
{
	call_void_hook(file_free_security, file);
}

// arg is passed on uninterpreted. Whether it is a number or a user-space address depends on cmd,
// so a module must look at cmd first.
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_ioctl, 0, file, cmd, arg);
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	// The modules get both the protection asked for and the one that will take effect. With
	// READ_IMPLIES_EXEC set, an anonymous PROT_READ request arrives as PROT_READ and PROT_READ |
	// PROT_EXEC. file may be null, and modules must expect that.
	int ret = call_int_hook(mmap_file, 0, file, prot, mmap_prot(file, prot), flags);

	if (ret)
		return ret;
	// The integrity check gets the requested protection, not the widened one.
	return ima_file_mmap(file, prot);
}

int security_mmap_addr(unsigned long addr)
{
	return call_int_hook(mmap_addr, 0, addr);
}

// Both protections come from the caller; mmap_prot() is not applied here, so the caller has to
// work out the effective one.
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	return call_int_hook(file_mprotect, 0, vma, reqprot, prot);
}

int security_file_lock(struct file *file, unsigned int cmd)
{
	return call_int_hook(file_lock, 0, file, cmd);
}

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return call_int_hook(file_fcntl, 0, file, cmd, arg);
}

void security_file_set_fowner(struct file *file)
{
	call_void_hook(file_set_fowner, file);
}

int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	return call_int_hook(file_send_sigiotask, 0, tsk, fown, sig);
}

int security_file_receive(struct file *file)
{
	return call_int_hook(file_receive, 0, file);
}

int security_file_open(struct file *file, const struct cred *cred)
{
	// The modules decide first, with the credentials given here and not necessarily those of the
	// current task. Only an open they allow goes on to the permission event, with MAY_OPEN telling
	// it from a read or write.
	int ret = call_int_hook(file_open, 0, file, cred);

	if (ret)
		return ret;
	return fsnotify_perm(file, MAY_OPEN);
}

/* ---- tasks, credentials and kernel services ---- */

int security_task_create(unsigned long clone_flags)
{
	// Asked with the clone flags alone, so no child is at hand and a module can judge only the
	// flags and the calling task.
	return call_int_hook(task_create, 0, clone_flags);
}

void security_task_free(struct task_struct *task)
{
	call_void_hook(task_free, task);
}

// gfp is handed down so that a module allocates under the same constraints as the caller.
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	return call_int_hook(cred_alloc_blank, 0, cred, gfp);
}

void security_cred_free(struct cred *cred)
{
	call_void_hook(cred_free, cred);
}

// May fail, since a module may have to allocate for the new credentials. security_transfer_creds()
// copies without that possibility, so whatever it needs must have been allocated before, as
// security_cred_alloc_blank() lets modules do.
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	return call_int_hook(cred_prepare, 0, new_cred, old, gfp);
}

void security_transfer_creds(struct cred *new_cred, const struct cred *old)
{
	call_void_hook(cred_transfer, new_cred, old);
}

int security_kernel_act_as(struct cred *new_cred, u32 secid)
{
	return call_int_hook(kernel_act_as, 0, new_cred, secid);
}

int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	return call_int_hook(kernel_create_files_as, 0, new_cred, inode);
}

int security_kernel_module_request(char *kmod_name)
{
	return call_int_hook(kernel_module_request, 0, kmod_name);
}

int security_kernel_read_file(struct file *file, enum kernel_read_file_id id)
{
	// Asked before the content is there, so only the file and the purpose can be judged. The check
	// on the bytes themselves follows in security_kernel_post_read_file().
	int ret = call_int_hook(kernel_read_file, 0, file, id);

	if (ret)
		return ret;
	return ima_read_file(file, id);
}

int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
{
	// Runs with the whole content in buf, so a module can verify it. A refusal by the modules or
	// by the integrity check must keep the caller from using the buffer.
	int ret = call_int_hook(kernel_post_read_file, 0, file, buf, size, id);

	if (ret)
		return ret;
	return ima_post_read_file(file, buf, size, id);
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return call_int_hook(task_fix_setuid, 0, new_cred, old, flags);
}

int security_task_setpgid(struct task_struct *p, pid_t pgid)
{
	return call_int_hook(task_setpgid, 0, p, pgid);
}

int security_task_getpgid(struct task_struct *p)
{
	return call_int_hook(task_getpgid, 0, p);
}

int security_task_getsid(struct task_struct *p)
{
	return call_int_hook(task_getsid, 0, p);
}

// The secid is cleared first, so the caller reads 0 when no module fills it in. As each entry is
// called, the last module to write determines the value.
void security_task_getsecid(struct task_struct *p, u32 *secid)
{
	*secid = 0;
	call_void_hook(task_getsecid, p, secid);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return call_int_hook(task_setnice, 0, p, nice);
}

int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return call_int_hook(task_setioprio, 0, p, ioprio);
}

int security_task_getioprio(struct task_struct *p)
{
	return call_int_hook(task_getioprio, 0, p);
}

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	return call_int_hook(task_setrlimit, 0, p, resource, new_rlim);
}

int security_task_setscheduler(struct task_struct *p)
{
	return call_int_hook(task_setscheduler, 0, p);
}

int security_task_getscheduler(struct task_struct *p)
{
	return call_int_hook(task_getscheduler, 0, p);
}

int security_task_movememory(struct task_struct *p)
{
	return call_int_hook(task_movememory, 0, p);
}

int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid)
{
	return call_int_hook(task_kill, 0, p, info, sig, secid);
}

int security_task_wait(struct task_struct *p)
{
	return call_int_hook(task_wait, 0, p);
}

/*
 * -ENOSYS is "not my option": 0 from one module and -ENOSYS from the rest
 * is 0, and the first answer that is neither is final.
 */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	// The false lets the walk go on after a 0, unlike the attribute wrappers above. Answers 0,
	// -EINVAL give -EINVAL; -ENOSYS from all of them, or an empty list, gives -ENOSYS.
	return first_handled_hook(security_hook_heads.task_prctl, -ENOSYS, false,
				  [&](const union security_list_options &h) {
					  return h.task_prctl(option, arg2, arg3, arg4, arg5);
				  });
}

void security_task_to_inode(struct task_struct *p, struct inode *inode)
{
	call_void_hook(task_to_inode, p, inode);
}

/* ---- System V IPC ---- */

int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
	return call_int_hook(ipc_permission, 0, ipcp, flag);
}

// Cleared first for the same reason as in security_task_getsecid(): a caller never reads an unset
// secid.
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
	call_void_hook(ipc_getsecid, ipcp, secid);
}

int security_msg_msg_alloc(struct msg_msg *msg)
{
	return call_int_hook(msg_msg_alloc_security, 0, msg);
}

void security_msg_msg_free(struct msg_msg *msg)
{
	call_void_hook(msg_msg_free_security, msg);
}

int security_msg_queue_alloc(struct msg_queue *msq)
{
	return call_int_hook(msg_queue_alloc_security, 0, msq);
}

void security_msg_queue_free(struct msg_queue *msq)
{
	call_void_hook(msg_queue_free_security, msq);
}

int security_msg_queue_associate(struct msg_queue *msq, int msqflg)
{
	return call_int_hook(msg_queue_associate, 0, msq, msqflg);
}

int security_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
	return call_int_hook(msg_queue_msgctl, 0, msq, cmd);
}

int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg)
{
	return call_int_hook(msg_queue_msgsnd, 0, msq, msg, msqflg);
}

// The receiving task is an argument of its own, so a module must judge target and not assume it is
// the task now running.
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type,
			      int mode)
{
	return call_int_hook(msg_queue_msgrcv, 0, msq, msg, target, type, mode);
}

int security_shm_alloc(struct shmid_kernel *shp)
{
	return call_int_hook(shm_alloc_security, 0, shp);
}

void security_shm_free(struct shmid_kernel *shp)
{
	call_void_hook(shm_free_security, shp);
}

int security_shm_associate(struct shmid_kernel *shp, int shmflg)
{
	return call_int_hook(shm_associate, 0, shp, shmflg);
}

int security_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
	return call_int_hook(shm_shmctl, 0, shp, cmd);
}

int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg)
{
	return call_int_hook(shm_shmat, 0, shp, shmaddr, shmflg);
}

int security_sem_alloc(struct sem_array *sma)
{
	return call_int_hook(sem_alloc_security, 0, sma);
}

void security_sem_free(struct sem_array *sma)
{
	call_void_hook(sem_free_security, sma);
}

int security_sem_associate(struct sem_array *sma, int semflg)
{
	return call_int_hook(sem_associate, 0, sma, semflg);
}

int security_sem_semctl(struct sem_array *sma, int cmd)
{
	return call_int_hook(sem_semctl, 0, sma, cmd);
}

// nsops is the number of elements in sops; a module that looks at single operations has to stay
// within it.
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned nsops, int alter)
{
	return call_int_hook(sem_semop, 0, sma, sops, nsops, alter);
}

/* ---- netlink, process attributes and security contexts ---- */

int security_netlink_send(struct sock *sk, struct sk_buff *skb)
{
	return call_int_hook(netlink_send, 0, sk, skb);
}

void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	// A null inode means the dentry stands for a name that does not exist. The test must come
	// before is_private(), and such a call still reaches the modules, which have to accept the
	// null.
	if (inode && is_private(inode))
		return;
	call_void_hook(d_instantiate, dentry, inode);
}

int security_getprocattr(struct task_struct *p, char *name, char **value)
{
	// -EINVAL stands only while no module is registered. With one, its answer replaces the
	// default, so it must itself reject the names it does not know.
	return call_int_hook(getprocattr, -EINVAL, p, name, value);
}

int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	return call_int_hook(setprocattr, -EINVAL, p, name, value, size);
}

// Any non-zero answer is a yes, so one module recognising the name is enough, and with no module
// no name is a label.
int security_ismaclabel(const char *name)
{
	return call_int_hook(ismaclabel, 0, name);
}

// Text obtained here goes back through security_release_secctx(), because only the module knows
// how it was allocated. On the default -EOPNOTSUPP nothing was stored and nothing is to be
// released.
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return call_int_hook(secid_to_secctx, -EOPNOTSUPP, secid, secdata, seclen);
}

// The clearing matters with no module registered: the default is 0, success, and the caller then
// reads secid 0 and not an unset variable.
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	*secid = 0;
	return call_int_hook(secctx_to_secid, 0, secdata, seclen, secid);
}

void security_release_secctx(char *secdata, u32 seclen)
{
	call_void_hook(release_secctx, secdata, seclen);
}

void security_inode_invalidate_secctx(struct inode *inode)
{
	call_void_hook(inode_invalidate_secctx, inode);
}

int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_notifysecctx, 0, inode, ctx, ctxlen);
}

int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return call_int_hook(inode_setsecctx, 0, dentry, ctx, ctxlen);
}

// The error default keeps a caller from using ctx and ctxlen, which stay unwritten when no module
// answers.
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	return call_int_hook(inode_getsecctx, -EOPNOTSUPP, inode, ctx, ctxlen);
}

/* ---- sockets and networking ---- */

int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	return call_int_hook(unix_stream_connect, 0, sock, other, newsk);
}

int security_unix_may_send(struct socket *sock, struct socket *other)
{
	return call_int_hook(unix_may_send, 0, sock, other);
}

// No socket exists yet, so only the parameters can be judged. security_socket_post_create()
// repeats them with the socket, which is where a module can attach its data.
int security_socket_create(int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_create, 0, family, type, protocol, kern);
}

int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	return call_int_hook(socket_post_create, 0, sock, family, type, protocol, kern);
}

// A module must check addrlen before it reads family-specific fields of the address; the wrapper
// checks neither.
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_bind, 0, sock, address, addrlen);
}

int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return call_int_hook(socket_connect, 0, sock, address, addrlen);
}

int security_socket_listen(struct socket *sock, int backlog)
{
	return call_int_hook(socket_listen, 0, sock, backlog);
}

int security_socket_accept(struct socket *sock, struct socket *newsock)
{
	return call_int_hook(socket_accept, 0, sock, newsock);
}

int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return call_int_hook(socket_sendmsg, 0, sock, msg, size);
}

int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return call_int_hook(socket_recvmsg, 0, sock, msg, size, flags);
}

int security_socket_getsockname(struct socket *sock)
{
	return call_int_hook(socket_getsockname, 0, sock);
}

int security_socket_getpeername(struct socket *sock)
{
	return call_int_hook(socket_getpeername, 0, sock);
}

int security_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_getsockopt, 0, sock, level, optname);
}

int security_socket_setsockopt(struct socket *sock, int level, int optname)
{
	return call_int_hook(socket_setsockopt, 0, sock, level, optname);
}

int security_socket_shutdown(struct socket *sock, int how)
{
	return call_int_hook(socket_shutdown, 0, sock, how);
}

// The hook is called socket_sock_rcv_skb, one word longer than the wrapper suggests.
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return call_int_hook(socket_sock_rcv_skb, 0, sk, skb);
}

// -ENOPROTOOPT is the usual answer for an unknown socket option, so without a module the option
// looks unsupported.
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned len)
{
	return call_int_hook(socket_getpeersec_stream, -ENOPROTOOPT, sock, optval, optlen, len);
}

// As in the stream variant, the default is an error, so a caller must not read secid without a
// module's success.
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	return call_int_hook(socket_getpeersec_dgram, -ENOPROTOOPT, sock, skb, secid);
}

int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
	return call_int_hook(sk_alloc_security, 0, sk, family, priority);
}

void security_sk_free(struct sock *sk)
{
	call_void_hook(sk_free_security, sk);
}

// The existing socket comes first and the new one second. security_inet_csk_clone() below takes
// the new one first, so take care not to swap them.
void security_sk_clone(const struct sock *sk, struct sock *newsk)
{
	call_void_hook(sk_clone_security, sk, newsk);
}

void security_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
	call_void_hook(req_classify_flow, req, fl);
}

// There is no separate hook for this: the modules' sk_getsecid functions write straight into the
// flow. The field is not cleared before, so with no module it keeps its value.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl)
{
	call_void_hook(sk_getsecid, sk, &fl->u.__fl_common.flowic_secid);
}

// Shares its hook with security_xfrm_decode_session(), which passes 1 as the last argument. Here
// the secid goes directly into the flow.
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl)
{
	/* With ckall 0 every module answers 0: there is no result to report. */
	int rc = call_int_hook(xfrm_decode_session, 0, skb, &fl->u.__fl_common.flowic_secid, 0);
	// A non-zero answer would break the rule stated above. It is reported once, not on each
	// packet, and the flow is used regardless.
	WARN_ON_ONCE(rc);
}

void security_sock_graft(struct sock *sk, struct socket *parent)
{
	call_void_hook(sock_graft, sk, parent);
}

int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	return call_int_hook(inet_conn_request, 0, sk, skb, req);
}

void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	call_void_hook(inet_csk_clone, newsk, req);
}

void security_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	call_void_hook(inet_conn_established, sk, skb);
}

int security_secmark_relabel_packet(u32 secid)
{
	return call_int_hook(secmark_relabel_packet, 0, secid);
}

// A notice without arguments: the modules keep a count for the whole system, and each call needs
// its match in security_secmark_refcount_dec().
void security_secmark_refcount_inc(void)
{
	call_void_hook(secmark_refcount_inc);
}

void security_secmark_refcount_dec(void)
{
	call_void_hook(secmark_refcount_dec);
}

// A module stores its state for the device through this pointer. The attach, open and free
// wrappers below hand the same opaque pointer back, so only the module may interpret it.
int security_tun_dev_alloc_security(void **security)
{
	return call_int_hook(tun_dev_alloc_security, 0, security);
}

void security_tun_dev_free_security(void *security)
{
	call_void_hook(tun_dev_free_security, security);
}

int security_tun_dev_create(void)
{
	return call_int_hook(tun_dev_create, 0);
}

int security_tun_dev_attach_queue(void *security)
{
	return call_int_hook(tun_dev_attach_queue, 0, security);
}

int security_tun_dev_attach(struct sock *sk, void *security)
{
	return call_int_hook(tun_dev_attach, 0, sk, security);
}

int security_tun_dev_open(void *security)
{
	return call_int_hook(tun_dev_open, 0, security);
}

/* ---- IPsec ---- */

int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp)
{
	return call_int_hook(xfrm_policy_alloc_security, 0, ctxp, sec_ctx, gfp);
}

int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
	return call_int_hook(xfrm_policy_clone_security, 0, old_ctx, new_ctxp);
}

void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx)
{
	call_void_hook(xfrm_policy_free_security, ctx);
}

// A deletion can be refused, while freeing the context above is a notice and cannot. Permission
// therefore has to be asked before the policy is taken apart.
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx)
{
	return call_int_hook(xfrm_policy_delete_security, 0, ctx);
}

int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx)
{
	return call_int_hook(xfrm_state_alloc, 0, x, sec_ctx);
}

// For a state created from a policy and a flow's secid, in place of the user-supplied context that
// security_xfrm_state_alloc() takes.
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
	return call_int_hook(xfrm_state_alloc_acquire, 0, x, polsec, secid);
}

void security_xfrm_state_free(struct xfrm_state *x)
{
	call_void_hook(xfrm_state_free_security, x);
}

int security_xfrm_state_delete(struct xfrm_state *x)
{
	return call_int_hook(xfrm_state_delete_security, 0, x);
}

int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir)
{
	return call_int_hook(xfrm_policy_lookup, 0, ctx, fl_secid, dir);
}

/* Only the first module matches states against flows: two could never agree on what a match is. */
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
	// No walk is possible with the usual macros: 1 means match and 0 mismatch, so the rule that
	// the first non-zero answer is final would turn one module's match into the result.
	struct list_head *head = &security_hook_heads.xfrm_state_pol_flow_match;

	// Without a module labels do not matter, so any state matches as far as this check goes.
	if (list_empty(head))
		return 1;
	// The first entry exists because the list was just found not to be empty. Modules registered
	// later for this hook are never called.
	return list_first_entry(head, struct security_hook_list, list)->hook.xfrm_state_pol_flow_match(x, xp, fl);
}

// Passes 1 for ckall, unlike security_skb_classify_flow(), so a module may report an error here
// and the caller has to deal with it.
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
	return call_int_hook(xfrm_decode_session, 0, skb, secid, 1);
}

/* ---- keys ---- */

int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags)
{
	return call_int_hook(key_alloc, 0, key, cred, flags);
}

void security_key_free(struct key *key)
{
	call_void_hook(key_free, key);
}

int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
	return call_int_hook(key_permission, 0, key_ref, cred, perm);
}

// The buffer is cleared first, since the default 0 counts as success: without a module the caller
// finds a null pointer and a length of 0.
int security_key_getsecurity(struct key *key, char **buffer)
{
	*buffer = nullptr;
	return call_int_hook(key_getsecurity, 0, key, buffer);
}

/* ---- audit rules ---- */

int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule)
{
	return call_int_hook(audit_rule_init, 0, field, op, rulestr, lsmrule);
}

int security_audit_rule_known(struct audit_krule *krule)
{
	return call_int_hook(audit_rule_known, 0, krule);
}

// Takes back the opaque rule that the init wrapper stored through lsmrule. The wrapper makes no
// test for null.
void security_audit_rule_free(void *lsmrule)
{
	call_void_hook(audit_rule_free, lsmrule);
}

// A non-zero answer is returned as it is, and with no module the default 0 means that no rule
// matches.
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx)
{
	return call_int_hook(audit_rule_match, 0, secid, field, op, lsmrule, actx);
}

} // extern "C"

// Only the wrappers listed from here on can be called from loadable modules; the others are for
// built-in code. The list is sorted by name, and a wrapper that gains its first modular caller
// needs a line here.
EXPORT_SYMBOL(security_d_instantiate);
EXPORT_SYMBOL(security_dentry_create_files_as);
EXPORT_SYMBOL(security_dentry_init_security);
// The _GPL form makes the symbol available only to modules that declare a GPL-compatible licence.
EXPORT_SYMBOL_GPL(security_file_permission);
EXPORT_SYMBOL(security_inet_conn_request);
EXPORT_SYMBOL(security_inode_copy_up);
EXPORT_SYMBOL(security_inode_copy_up_xattr);
EXPORT_SYMBOL_GPL(security_inode_create);
EXPORT_SYMBOL(security_inode_getsecctx);
EXPORT_SYMBOL(security_inode_init_security);
EXPORT_SYMBOL(security_inode_invalidate_secctx);
EXPORT_SYMBOL(security_inode_listsecurity);
EXPORT_SYMBOL_GPL(security_inode_mkdir);
EXPORT_SYMBOL(security_inode_notifysecctx);
EXPORT_SYMBOL(security_inode_permission);
EXPORT_SYMBOL(security_inode_readlink);
EXPORT_SYMBOL_GPL(security_inode_setattr);
EXPORT_SYMBOL(security_inode_setsecctx);
EXPORT_SYMBOL(security_ismaclabel);
EXPORT_SYMBOL_GPL(security_kernel_post_read_file);
EXPORT_SYMBOL_GPL(security_kernel_read_file);
EXPORT_SYMBOL(security_mmap_file);
EXPORT_SYMBOL(security_old_inode_init_security);
EXPORT_SYMBOL(security_path_chmod);
EXPORT_SYMBOL(security_path_chown);
EXPORT_SYMBOL(security_path_link);
EXPORT_SYMBOL(security_path_mkdir);
EXPORT_SYMBOL(security_path_mknod);
EXPORT_SYMBOL(security_path_rename);
EXPORT_SYMBOL(security_path_rmdir);
EXPORT_SYMBOL(security_path_symlink);
EXPORT_SYMBOL(security_path_truncate);
EXPORT_SYMBOL(security_path_unlink);
EXPORT_SYMBOL(security_release_secctx);
EXPORT_SYMBOL(security_req_classify_flow);
EXPORT_SYMBOL(security_sb_clone_mnt_opts);
EXPORT_SYMBOL(security_sb_copy_data);
EXPORT_SYMBOL(security_sb_parse_opts_str);
EXPORT_SYMBOL(security_sb_set_mnt_opts);
EXPORT_SYMBOL(security_secctx_to_secid);
EXPORT_SYMBOL(security_secid_to_secctx);
EXPORT_SYMBOL(security_secmark_refcount_dec);
EXPORT_SYMBOL(security_secmark_refcount_inc);
EXPORT_SYMBOL(security_secmark_relabel_packet);
EXPORT_SYMBOL(security_sk_clone);
EXPORT_SYMBOL(security_sock_graft);
EXPORT_SYMBOL(security_sock_rcv_skb);
EXPORT_SYMBOL(security_socket_getpeersec_dgram);
EXPORT_SYMBOL(security_task_getsecid);
EXPORT_SYMBOL(security_tun_dev_alloc_security);
EXPORT_SYMBOL(security_tun_dev_attach);
EXPORT_SYMBOL(security_tun_dev_attach_queue);
EXPORT_SYMBOL(security_tun_dev_create);
EXPORT_SYMBOL(security_tun_dev_free_security);
EXPORT_SYMBOL(security_tun_dev_open);
EXPORT_SYMBOL(security_unix_may_send);
EXPORT_SYMBOL(security_unix_stream_connect);
EXPORT_SYMBOL(security_xfrm_policy_alloc);
EXPORT_SYMBOL(security_xfrm_policy_free);
EXPORT_SYMBOL(security_xfrm_state_alloc);
EXPORT_SYMBOL(security_xfrm_state_delete);
