/*
 * Aegis: path-based mandatory access control. The module-wide settings
 * (the "aegis." parameters), the "aegis=" boot switch, start-up and the
 * hook table; the checks themselves live in file.cpp, domain.cpp and
 * capability.cpp.
 */
#define MODULE_PARAM_PREFIX "aegis."

#include "include/aegis.h"
#include "include/aegisfs.h"
#include "include/audit.h"
#include "include/capability.h"
#include "include/context.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/policy.h"
#include "include/procattr.h"
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/ptrace.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/lsm_hooks.h>
#include <varno/mm_types.h>
#include <varno/mman.h>
#include <varno/moduleparam.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

// Holds the module settings and connects Aegis to the kernel's security hooks. The parameter
// handlers check the caller's policy rights, then read or change the globals. At boot, aegis_init
// builds the root namespace, gives the initial task a context and then registers the hook table.
// From then on the hooks turn a kernel request into an operation code, a permission mask and the
// object's owner and mode, let unconfined tasks pass, and hand the rest to the checks in other
// files. Open files keep the bits asked for at open, which spares later uses a full check.
constinit bool aegis_enabled = true;
constinit int aegis_initialized;
constinit bool aa_g_paranoid_load = true;
constinit unsigned int aa_g_path_max = 2 * 4096;
constinit bool aa_g_logsyscall;
constinit bool aa_g_lock_policy;
constinit bool aa_g_audit_header = true;
constinit enum audit_mode aa_g_audit = AUDIT_NORMAL;
constinit bool aa_g_debug;
constinit bool aa_g_hash_policy = true;
constinit enum profile_mode aa_g_profile_mode = AEGIS_ENFORCE;

// Indexed by enum audit_mode, so the order must match it; param_set_audit turns a position back
// into the enum.
const char *const audit_mode_names[] = { "normal", "quiet_denied", "quiet", "noquiet", "all" };

} // extern "C"

namespace {

/* ---- parameters ---- */

int param_set_aabool(const char *val, const struct kernel_param *kp)
{
	// The right is tested before the value is parsed, so an unprivileged writer learns nothing
	// about its validity.
	if (!policy_admin_capable())
		return -EPERM;
	return param_set_bool(val, kp);
}

int param_get_aabool(char *buffer, const struct kernel_param *kp)
{
	if (!policy_view_capable())
		return -EPERM;
	return param_get_bool(buffer, kp);
}

int param_set_aauint(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	return param_set_uint(val, kp);
}

int param_get_aauint(char *buffer, const struct kernel_param *kp)
{
	if (!policy_view_capable())
		return -EPERM;
	return param_get_uint(buffer, kp);
}

/* A whole-string match against a table of names; -1 when none. */
int match_name(const char *const *names, int count, const char *val)
{
	// The position found is cast to an enum by the callers, so count must equal the table's length
	// and the order must be the enum's. "quiet" gives 2, which is AUDIT_QUIET. The comparison is
	// exact, so a trailing newline prevents a match.
	for (int i = 0; i < count; i++) {
		if (strcmp(val, names[i]) == 0)
			return i;
	}
	return -1;
}

int param_get_audit(char *buffer, const struct kernel_param *kp)
{
	if (!policy_view_capable())
		return -EPERM;
	if (!aegis_enabled)
		return -EINVAL;
	return sprintf(buffer, "%s", audit_mode_names[aa_g_audit]);
}

int param_set_audit(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	// val is null when the parameter is given without a value; testing it here keeps strcmp from
	// reading a null pointer.
	if (!aegis_enabled || !val)
		return -EINVAL;
	int i = match_name(audit_mode_names, 5, val);
	if (i < 0)
		return -EINVAL;
	aa_g_audit = (enum audit_mode)i;
	return 0;
}

int param_get_mode(char *buffer, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	if (!aegis_enabled)
		return -EINVAL;
	return sprintf(buffer, "%s", aa_profile_mode_names[aa_g_profile_mode]);
}

int param_set_mode(const char *val, const struct kernel_param *kp)
{
	if (!policy_admin_capable())
		return -EPERM;
	if (!aegis_enabled || !val)
		return -EINVAL;
	int i = match_name(aa_profile_mode_names, 4, val);
	if (i < 0)
		return -EINVAL;
	// Takes effect for profiles already loaded, as COMPLAIN_MODE and KILL_MODE read this global at
	// each test.
	aa_g_profile_mode = (enum profile_mode)i;
	return 0;
}

// The NOARG flag lets a bare name such as "aegis.debug" pass without a value; param_set_bool takes
// that as true.
constinit const struct kernel_param_ops param_ops_aabool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_aabool,
	.get = param_get_aabool,
	.free = nullptr,
};

constinit const struct kernel_param_ops param_ops_aauint = {
	.flags = 0,
	.set = param_set_aauint,
	.get = param_get_aauint,
	.free = nullptr,
};

constinit const struct kernel_param_ops param_ops_audit = {
	.flags = 0,
	.set = param_set_audit,
	.get = param_get_audit,
	.free = nullptr,
};

constinit const struct kernel_param_ops param_ops_mode = {
	.flags = 0,
	.set = param_set_mode,
	.get = param_get_mode,
	.free = nullptr,
};

} // namespace

// module_param_named pastes its type argument onto param_check_ and param_ops_, so these macros
// and the ops tables above must share the same suffixes. The checks compare the variable's type at
// compile time.
#define param_check_aabool param_check_bool
#define param_check_aauint param_check_uint
#define param_check_mode(name, p) __param_check(name, p, enum profile_mode)
#define param_check_audit(name, p) __param_check(name, p, enum audit_mode)

// Mode 0600 limits the sysfs file to its owner, and the handlers test policy rights on top of
// that.
module_param_named(mode, aa_g_profile_mode, mode, 0600);
module_param_named(audit, aa_g_audit, audit, 0600);
module_param_named(audit_header, aa_g_audit_header, aabool, 0600);
module_param_named(debug, aa_g_debug, aabool, 0600);
module_param_named(hash_policy, aa_g_hash_policy, aabool, 0600);
module_param_named(lock_policy, aa_g_lock_policy, aabool, 0600);
module_param_named(logsyscall, aa_g_logsyscall, aabool, 0600);
module_param_named(path_max, aa_g_path_max, aauint, 0600);
module_param_named(paranoid_load, aa_g_paranoid_load, aabool, 0600);
// Readable by all and not writable through sysfs: switching this after boot would not remove hooks
// already registered.
module_param_named(enabled, aegis_enabled, bool, 0444);

namespace {

int __init aegis_enabled_setup(char *str)
{
	unsigned long enabled;

	// kstrtoul returns 0 on success, and base 0 also accepts hex and octal. "aegis=0" disables and
	// "aegis=1" enables; text that is no number leaves the setting as it was.
	if (!kstrtoul(str, 0, &enabled))
		aegis_enabled = enabled ? true : false;
	// Tells the boot parser that the option has been handled, even if its value was not a number.
	return 1;
}

/* ---- credential hooks ---- */

int aegis_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	// The context belongs to these credentials from here on and is released by aegis_cred_free.
	struct aa_task_cxt *cxt = aa_alloc_task_context(gfp);

	if (!cxt)
		return -ENOMEM;
	cred->security = cxt;
	return 0;
}

void aegis_cred_free(struct cred *cred)
{
	aa_free_task_context(cred_cxt(cred));
	// Cleared so that the credentials keep no pointer to the freed context.
	cred->security = nullptr;
}

int aegis_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	struct aa_task_cxt *cxt = aa_alloc_task_context(gfp);

	// Failing before new_cred is touched leaves it without a half-copied context.
	if (!cxt)
		return -ENOMEM;
	aa_dup_task_context(cxt, cred_cxt(old));
	new_cred->security = cxt;
	return 0;
}

void aegis_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	// Unlike aegis_cred_prepare this allocates nothing and cannot report failure: new_cred must
	// already have a context, such as one from aegis_cred_alloc_blank.
	aa_dup_task_context(cred_cxt(new_cred), cred_cxt(old));
}

/* ---- capability, rlimit and ptrace hooks ---- */

int aegis_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	// The tracer goes first: here the current task wants to trace child.
	return aa_ptrace(current, child, mode);
}

int aegis_ptrace_traceme(struct task_struct *parent)
{
	// The roles are swapped: the current task asks to be traced, so parent is the tracer, and the
	// request counts as an attach.
	return aa_ptrace(parent, current, PTRACE_MODE_ATTACH);
}

int aegis_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		 kernel_cap_t *permitted)
{
	// __task_cred needs the RCU read lock, and the profile is used without a reference, so the
	// lock must be held until the masks have been read.
	rcu_read_lock();
	struct aa_profile *profile = aa_cred_profile(__task_cred(target));
	if (!unconfined(profile) && !COMPLAIN_MODE(profile)) {
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
			// Narrows the sets already filled in, so a profile can take capabilities from the
			// report but not add one. If permitted is 0x3 and the profile allows 0x1, 0x1 is
			// reported. Inheritable is left as it is.
			effective->cap[i] &= profile->caps.allow.cap[i];
			permitted->cap[i] &= profile->caps.allow.cap[i];
		}
	}
	rcu_read_unlock();
	return 0;
}

int aegis_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
	// Judges the credentials passed in, which need not be those of the current task.
	struct aa_profile *profile = aa_cred_profile(cred);

	if (unconfined(profile))
		return 0;
	return aa_capable(profile, cap, audit);
}

int aegis_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim)
{
	// The limits of the calling task's profile apply, even when task is another one.
	struct aa_profile *profile = __aa_current_profile();

	if (unconfined(profile))
		return 0;
	return aa_task_setrlimit(profile, task, resource, new_rlim);
}

/* ---- path hooks ---- */

bool mediated_fs(const struct dentry *dentry)
{
	// SB_NOUSER marks kernel-internal filesystems that cannot be mounted from user space, such as
	// those of pipes and sockets. Their objects have no path that a rule could name, so the hooks
	// let them pass.
	return !(dentry->d_sb->s_flags & SB_NOUSER);
}

// Common end of the path hooks for one object: unconfined tasks pass here, others are checked with
// no extra path flags. Callers supply owner and mode, since these come from the inode for an
// existing object and from the request for a new one.
int common_perm(int op, const struct path *path, u32 mask, struct path_cond *cond)
{
	struct aa_profile *profile = __aa_current_profile();

	if (unconfined(profile))
		return 0;
	return aa_path_perm(op, profile, path, 0, mask, cond);
}

int common_perm_path(int op, const struct path *path, u32 mask)
{
	// The path must name an existing object, because owner and mode are read from its inode.
	struct inode *inode = d_backing_inode(path->dentry);
	struct path_cond cond = { inode->i_uid, inode->i_mode };

	if (!mediated_fs(path->dentry))
		return 0;
	return common_perm(op, path, mask, &cond);
}

int common_perm_dir_dentry(int op, const struct path *dir, struct dentry *dentry, u32 mask,
			   struct path_cond *cond)
{
	// The hooks get the parent directory and the entry apart; joining the directory's mount with
	// the entry's dentry gives the full path of the object itself.
	struct path path = { .mnt = dir->mnt, .dentry = dentry };
	return common_perm(op, &path, mask, cond);
}

int common_perm_rm(int op, const struct path *dir, struct dentry *dentry, u32 mask)
{
	struct inode *inode = d_backing_inode(dentry);

	// A dentry without an inode names nothing that could be removed, so there is nothing to check.
	if (!inode || !mediated_fs(dentry))
		return 0;
	struct path_cond cond = { inode->i_uid, inode->i_mode };
	return common_perm_dir_dentry(op, dir, dentry, mask, &cond);
}

int common_perm_create(int op, const struct path *dir, struct dentry *dentry, u32 mask, umode_t mode)
{
	// The object has no inode yet, so its future owner is taken to be the caller's filesystem uid,
	// which lets owner rules apply to creation.
	struct path_cond cond = { current_fsuid(), mode };

	// Asks the parent directory, which already exists, about the filesystem.
	if (!mediated_fs(dir->dentry))
		return 0;
	return common_perm_dir_dentry(op, dir, dentry, mask, &cond);
}

int aegis_path_unlink(const struct path *dir, struct dentry *dentry)
{
	return common_perm_rm(OP_UNLINK, dir, dentry, AA_MAY_DELETE);
}

int aegis_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode)
{
	// Passes just the directory type as mode; the permission bits asked for play no part in the
	// check.
	return common_perm_create(OP_MKDIR, dir, dentry, AA_MAY_CREATE, S_IFDIR);
}

int aegis_path_rmdir(const struct path *dir, struct dentry *dentry)
{
	return common_perm_rm(OP_RMDIR, dir, dentry, AA_MAY_DELETE);
}

int aegis_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	// Here mode itself is passed on, as it carries the node type that the caller asked for.
	return common_perm_create(OP_MKNOD, dir, dentry, AA_MAY_CREATE, mode);
}

int aegis_path_truncate(const struct path *path)
{
	// Truncation changes both contents and metadata, so both write bits are requested: 0x2 and
	// 0x40, together 0x42.
	return common_perm_path(OP_TRUNC, path, AA_MAY_WRITE | AA_MAY_META_WRITE);
}

int aegis_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	// The new link is what is checked, not old_name, the text it will hold.
	return common_perm_create(OP_SYMLINK, dir, dentry, AA_MAY_CREATE, S_IFLNK);
}

int aegis_path_chmod(const struct path *path, umode_t mode)
{
	return common_perm_path(OP_CHMOD, path, AA_MAY_CHMOD);
}

int aegis_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	return common_perm_path(OP_CHOWN, path, AA_MAY_CHOWN);
}

int aegis_inode_getattr(const struct path *path)
{
	return common_perm_path(OP_GETATTR, path, AA_MAY_META_READ);
}

int aegis_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	// Tests the old name's filesystem; a hard link cannot cross filesystems, so this covers the
	// new name too.
	if (!mediated_fs(old_dentry))
		return 0;
	struct aa_profile *profile = aa_current_profile();
	if (unconfined(profile))
		return 0;
	return aa_path_link(profile, old_dentry, new_dir, new_dentry);
}

int aegis_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
		      struct dentry *new_dentry)
{
	if (!mediated_fs(old_dentry))
		return 0;
	struct aa_profile *profile = aa_current_profile();
	if (unconfined(profile))
		return 0;

	struct path old_path = { .mnt = old_dir->mnt, .dentry = old_dentry };
	struct path new_path = { .mnt = new_dir->mnt, .dentry = new_dentry };
	struct inode *inode = d_backing_inode(old_dentry);
	// Taken from the moved object and used for both checks, since the target name may have no
	// inode yet and the object keeps its owner and mode.
	struct path_cond cond = { inode->i_uid, inode->i_mode };
	// Leaving the old name needs read, write and delete rights, 0xe6 in all, so a rename cannot
	// move an object out of reach of a rule that forbids reading or deleting it.
	int error = aa_path_perm(OP_RENAME_SRC, profile, &old_path, 0,
				 AA_MAY_READ | AA_MAY_META_READ | AA_MAY_WRITE | AA_MAY_META_WRITE | AA_MAY_DELETE,
				 &cond);
	// The new name is checked only if the old one passed, so a refused rename reports the first
	// failure. It needs 0x52: write, metadata write and create.
	if (!error)
		error = aa_path_perm(OP_RENAME_DEST, profile, &new_path, 0,
				     AA_MAY_WRITE | AA_MAY_META_WRITE | AA_MAY_CREATE, &cond);
	return error;
}

/* ---- open files ---- */

int aegis_file_open(struct file *file, const struct cred *cred)
{
	auto *fcxt = static_cast<struct aa_file_cxt *>(file->f_security);
	int error = 0;

	// Without a context there is nowhere to record the rights, so such files pass here and in
	// common_file_perm alike.
	if (!fcxt || !mediated_fs(file->f_path.dentry))
		return 0;

	/* the program being executed is checked by the exec hooks */
	if (current->in_execve) {
		// Records the rights that running a program needs, so that reading and mapping it under
		// the same profile don't lead to a second check.
		fcxt->allow = AA_MAY_EXEC | AA_MAY_READ | AA_EXEC_MMAP;
		return 0;
	}

	// Uses the credentials of the open, which common_file_perm later finds again in file->f_cred.
	struct aa_profile *profile = aa_cred_profile(cred);
	u32 request = 0;
	if (file->f_mode & FMODE_WRITE)
		request |= AA_MAY_WRITE;
	if (file->f_mode & FMODE_READ)
		request |= AA_MAY_READ;
	// Append replaces write, so a rule that grants just appending is enough. This must come before
	// the O_TRUNC test, which asks for write again because truncating destroys old data. Example:
	// write-only with O_APPEND gives 0x8; adding O_TRUNC gives 0xa, and O_CREAT 0x1a.
	if ((file->f_flags & O_APPEND) && (request & AA_MAY_WRITE))
		request = (request & ~AA_MAY_WRITE) | AA_MAY_APPEND;
	if (file->f_flags & O_TRUNC)
		request |= AA_MAY_WRITE;
	if (file->f_flags & O_CREAT)
		request |= AA_MAY_CREATE;

	if (!unconfined(profile)) {
		struct inode *inode = file_inode(file);
		struct path_cond cond = { inode->i_uid, inode->i_mode };
		error = aa_path_perm(OP_OPEN, profile, &file->f_path, 0, request, &cond);
	}
	// Stores what was asked for, to be trusted by later checks; if error is set the open fails and
	// the file is not used. The file bits fit in 16, so the cast loses nothing.
	fcxt->allow = (u16)request;
	return error;
}

int aegis_file_alloc_security(struct file *file)
{
	// Zeroed, so no right counts as granted until aegis_file_open records some.
	file->f_security = kzalloc(sizeof(struct aa_file_cxt), GFP_KERNEL);
	return file->f_security ? 0 : -ENOMEM;
}

void aegis_file_free_security(struct file *file)
{
	// Wipes the memory before freeing it and accepts a null pointer, so a file whose allocation
	// failed can be released too.
	kzfree(file->f_security);
	file->f_security = nullptr;
}

// Checks the use of an open file, by the current task, against what the open was granted. The two
// profiles can differ when a file is inherited or passed to another task, or when a task has
// changed its profile since the open.
int common_file_perm(int op, struct file *file, u32 mask)
{
	auto *fcxt = static_cast<struct aa_file_cxt *>(file->f_security);
	struct aa_profile *profile, *fprofile;

	if (!fcxt || !file->f_path.mnt || !mediated_fs(file->f_path.dentry))
		return 0;
	fprofile = aa_cred_profile(file->f_cred);
	profile = __aa_current_profile();

	/* delegation: a file opened unconfined is not checked again */
	if (unconfined(profile) || unconfined(fprofile))
		return 0;
	// The short way: same profile and no bit beyond those recorded at open. With allow 0x6, a read
	// (0x4) ends here, while a lock (0x400) goes on to aa_file_perm.
	if (profile == fprofile && !(mask & ~(u32)fcxt->allow))
		return 0;
	return aa_file_perm(op, profile, file, mask);
}

int aegis_file_permission(struct file *file, int mask)
{
	// The kernel's exec, write, read and append mask bits have the same values as the first four
	// AA_MAY_* bits, so the mask needs no translation.
	return common_file_perm(OP_FPERM, file, (u32)mask);
}

int aegis_file_lock(struct file *file, unsigned int cmd)
{
	u32 mask = AA_MAY_LOCK;

	// An exclusive lock needs write access on top of the lock right; a shared lock needs the lock
	// right alone.
	if (cmd == F_WRLCK)
		mask |= AA_MAY_WRITE;
	return common_file_perm(OP_FLOCK, file, mask);
}

int common_mmap(int op, struct file *file, unsigned long prot, unsigned long flags)
{
	u32 mask = 0;

	// An anonymous mapping has no file and so no path to check.
	if (!file || !file->f_security)
		return 0;
	if (prot & PROT_READ)
		mask |= AA_MAY_READ;
	// Writes to a private mapping go to the task's own copies and don't reach the file. A private
	// read-write mapping therefore asks for 0x4, a shared one for 0x6.
	if ((prot & PROT_WRITE) && !(flags & MAP_PRIVATE))
		mask |= AA_MAY_WRITE;
	if (prot & PROT_EXEC)
		mask |= AA_EXEC_MMAP;
	return common_file_perm(op, file, mask);
}

int aegis_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	// Uses prot, the protection that will really apply, rather than reqprot, which the program
	// asked for.
	return common_mmap(OP_FMMAP, file, prot, flags);
}

int aegis_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	// An existing mapping has VM_* flags, so a missing VM_SHARED is turned into MAP_PRIVATE to let
	// common_mmap apply the same write rule.
	return common_mmap(OP_FMPROT, vma->vm_file, prot, !(vma->vm_flags & VM_SHARED) ? MAP_PRIVATE : 0);
}

constinit struct security_hook_list aegis_hooks[] = {
	LSM_HOOK_INIT(ptrace_access_check, aegis_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, aegis_ptrace_traceme),
	LSM_HOOK_INIT(capget, aegis_capget),
	LSM_HOOK_INIT(capable, aegis_capable),
	LSM_HOOK_INIT(path_link, aegis_path_link),
	LSM_HOOK_INIT(path_unlink, aegis_path_unlink),
	LSM_HOOK_INIT(path_symlink, aegis_path_symlink),
	LSM_HOOK_INIT(path_mkdir, aegis_path_mkdir),
	LSM_HOOK_INIT(path_rmdir, aegis_path_rmdir),
	LSM_HOOK_INIT(path_mknod, aegis_path_mknod),
	LSM_HOOK_INIT(path_rename, aegis_path_rename),
	LSM_HOOK_INIT(path_chmod, aegis_path_chmod),
	LSM_HOOK_INIT(path_chown, aegis_path_chown),
	LSM_HOOK_INIT(path_truncate, aegis_path_truncate),
	LSM_HOOK_INIT(inode_getattr, aegis_inode_getattr),
	LSM_HOOK_INIT(file_open, aegis_file_open),
	LSM_HOOK_INIT(file_permission, aegis_file_permission),
	LSM_HOOK_INIT(file_alloc_security, aegis_file_alloc_security),
	LSM_HOOK_INIT(file_free_security, aegis_file_free_security),
	LSM_HOOK_INIT(mmap_file, aegis_mmap_file),
	LSM_HOOK_INIT(file_mprotect, aegis_file_mprotect),
	LSM_HOOK_INIT(file_lock, aegis_file_lock),
	LSM_HOOK_INIT(getprocattr, aegis_getprocattr),
	LSM_HOOK_INIT(setprocattr, aegis_setprocattr),
	LSM_HOOK_INIT(cred_alloc_blank, aegis_cred_alloc_blank),
	LSM_HOOK_INIT(cred_free, aegis_cred_free),
	LSM_HOOK_INIT(cred_prepare, aegis_cred_prepare),
	LSM_HOOK_INIT(cred_transfer, aegis_cred_transfer),
	LSM_HOOK_INIT(bprm_set_creds, aegis_bprm_set_creds),
	LSM_HOOK_INIT(bprm_committing_creds, aegis_bprm_committing_creds),
	LSM_HOOK_INIT(bprm_committed_creds, aegis_bprm_committed_creds),
	LSM_HOOK_INIT(bprm_secureexec, aegis_bprm_secureexec),
	LSM_HOOK_INIT(task_setrlimit, aegis_task_setrlimit),
};
// Fails the build when an entry is added or lost without changing this count on purpose.
static_assert(sizeof(aegis_hooks) / sizeof(aegis_hooks[0]) == 33);

/* The initial task's credentials get a context naming the unconfined profile. */
int set_init_cxt(void)
{
	// Credentials are constant once in use; the cast is needed because the initial task's exist
	// before Aegis starts and have no context yet.
	struct cred *cred = const_cast<struct cred *>(current->real_cred);
	struct aa_task_cxt *cxt = aa_alloc_task_context(GFP_KERNEL);

	if (!cxt)
		return -ENOMEM;
	// The context holds its own reference; root_ns must therefore exist before this runs.
	cxt->profile = aa_get_profile(root_ns->unconfined);
	cred->security = cxt;
	return 0;
}

int __init aegis_init(void)
{
	int error;

	// Either the Aegis switch or the kernel's choice of security module can turn it off. This is
	// no error, so 0 is returned, and clearing the switch makes the parameter show the true state.
	if (!aegis_enabled || !security_module_enable("aegis")) {
		aa_info_message("Aegis disabled by boot time parameter");
		aegis_enabled = false;
		return 0;
	}

	error = aa_alloc_root_ns();
	if (error) {
		AA_ERROR("Unable to allocate default profile namespace\n");
		goto alloc_out;
	}
	error = set_init_cxt();
	if (error) {
		AA_ERROR("Failed to set context on init task\n");
		// The namespace was built in the previous step and must be undone here; the jump target
		// does not free it.
		aa_free_root_ns();
		goto alloc_out;
	}
	// Comes after both set-up steps, since the hooks may run at once and look up the current
	// task's context and profile.
	security_add_hooks(aegis_hooks, ARRAY_SIZE(aegis_hooks));
	aegis_initialized = 1;

	if (aa_g_profile_mode == AEGIS_COMPLAIN)
		aa_info_message("Aegis initialized: complain mode enabled");
	else if (aa_g_profile_mode == AEGIS_KILL)
		aa_info_message("Aegis initialized: kill mode enabled");
	else
		aa_info_message("Aegis initialized");
	return error;

alloc_out:
	// Shared by both failures: removes the policy interface and marks Aegis as disabled, so that
	// the mode and audit parameters refuse with -EINVAL.
	aa_destroy_aafs();
	aegis_enabled = false;
	return error;
}

} // namespace

// Boot options are parsed before security initcalls run, so aegis_init sees the value set here.
__setup("aegis=", aegis_enabled_setup);
security_initcall(aegis_init);
