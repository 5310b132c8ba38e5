/*
 * The services the credential and capability code calls, for the host: the
 * initial user namespace and root user, per-process lookups by number over
 * the test's tasks, and recorded process events and dumpable changes.
 */
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/sched/user.h>
#include <varno/sched/coredump.h>
#include <varno/cn_proc.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/fsnotify_backend.h>
#include <varno/binfmts.h>
#include <varno/mman.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/xattr.h>
#include "cred_fakes.h"

extern "C" {

DEFINE_PER_CPU(struct task_struct *, current_task);
DEFINE_PER_CPU(int, __preempt_count);

struct user_namespace init_user_ns = { .count = ATOMIC_INIT(3), .level = 0 };
struct user_struct root_user = { .__count = ATOMIC_INIT(1), .processes = ATOMIC_INIT(1) };
int suid_dumpable = SUID_DUMP_DISABLE;

int cred_fake_events[8];
int cred_fake_nr_events;
int cred_fake_set_dumpable_calls;

void cred_fake_reset(void)
{
	cred_fake_nr_events = 0;
	cred_fake_set_dumpable_calls = 0;
}

void free_uid(struct user_struct *up)
{
	if (up)
		atomic_dec(&up->__count);
}

void __put_user_ns(struct user_namespace *ns)
{
}

int create_user_ns(struct cred *new_cred)
{
	return -EINVAL;
}

void groups_free(struct group_info *gi)
{
	kfree(gi);
}

void set_dumpable(struct mm_struct *mm, int value)
{
	cred_fake_set_dumpable_calls++;
}

void proc_id_connector(struct task_struct *task, int which_id)
{
	if (cred_fake_nr_events < 8)
		cred_fake_events[cred_fake_nr_events++] = which_id;
}

/* The test's tasks carry their number in ->pid; only the caller and pid 77 exist. */
struct task_struct *cred_fake_other_task;

struct task_struct *find_task_by_vpid(pid_t nr)
{
	if (nr == current->pid)
		return current;
	if (cred_fake_other_task && nr == cred_fake_other_task->pid)
		return cred_fake_other_task;
	return nullptr;
}

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	return task->pid;
}

void kick_process(struct task_struct *p)
{
}

/* The security hooks raise permission events; no file or mount here has a watcher. */
atomic_t fsnotify_mount_marks;

int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *file_name,
	     u32 cookie)
{
	return 0;
}

int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	return 0;
}

int fsnotify_perm_watched(struct file *file, int mask)
{
	return 0;
}

long cred_fake_caps_xattr = -ENODATA;

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	return strcmp(name, XATTR_NAME_CAPS) ? -ENODATA : cred_fake_caps_xattr;
}

int __vfs_removexattr(struct dentry *dentry, const char *name)
{
	if (strcmp(name, XATTR_NAME_CAPS))
		return -ENODATA;
	if (cred_fake_caps_xattr < 0)
		return (int)cred_fake_caps_xattr;
	cred_fake_caps_xattr = -ENODATA;
	return 0;
}

unsigned long dac_mmap_min_addr = 65536;

/* The stand-in framework's other calls, which these tests do not make. */
int cap_bprm_set_creds(struct varno_binprm *bprm)
{
	return -ENOSYS;
}

int cap_bprm_secureexec(struct varno_binprm *bprm)
{
	return -ENOSYS;
}

int cred_fake_vm_admin = -1;

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	cred_fake_vm_admin = cap_sys_admin;
	return 0;
}

/* No task here has an audit context, so capset never reaches the audit collector. */
void __audit_log_capset(const struct cred *, const struct cred *)
{
}

} // extern "C"

/* The framework's start-up: Warden is not part of this test, and no security initcall is linked. */
extern "C" void warden_add_hooks(void)
{
}

extern "C" bool path_noexec(const struct path *path)
{
	return false;
}

asm(".pushsection .data\n"
    ".globl __security_initcall_start\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_start:\n"
    "__security_initcall_end:\n"
    ".popsection\n");

/* No key exists here: every key a credential holds is NULL. */
extern "C" struct key *key_get(struct key *key)
{
	return key;
}

extern "C" void key_put(struct key *key)
{
}

/* Without keys no credential carries a thread key ring to re-key or install. */
extern "C" void key_fsuid_changed(struct task_struct *tsk) {}
extern "C" void key_fsgid_changed(struct task_struct *tsk) {}
extern "C" int install_thread_keyring_to_cred(struct cred *new_cred) { return 0; }

/* No integrity measurement here: the framework's integrity questions are all allowed. */
#include <varno/integrity.h>
extern "C" {
int ima_bprm_check(struct varno_binprm *) { return 0; }
int ima_file_mmap(struct file *, unsigned long) { return 0; }
int ima_read_file(struct file *, enum kernel_read_file_id) { return 0; }
int ima_post_read_file(struct file *, void *, loff_t, enum kernel_read_file_id) { return 0; }
int ima_inode_setxattr(struct dentry *, const char *, const void *, size_t) { return 0; }
int ima_inode_removexattr(struct dentry *, const char *) { return 0; }
void ima_inode_post_setattr(struct dentry *) {}
void integrity_inode_free(struct inode *) {}
}
