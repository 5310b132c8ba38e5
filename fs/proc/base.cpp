/*
 * Per-process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made
 * on demand from the row tables below. Their inodes hold the process
 * identifier, never the task: every operation looks the task up again and
 * treats its absence as "gone", so a directory outlives its process safely.
 * Dentries are revalidated at every lookup (owners follow dumpability) and
 * dropped at last use once the task is gone.
 */
#include "internal.h"
#include <varno/security.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/mm_types.h>
#include <varno/mm_calls.h>
#include <varno/mman.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/pid_namespace.h>
#include <varno/process_calls.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/sched/coredump.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swait.h>
#include <varno/uaccess.h>
#include <varno/delayed_call.h>
#include <varno/capability.h>
#include <varno/gfp.h>
#include <varno/kstrtox.h>

namespace {

// Position 256 is "self", 257 is "thread-self", and process N sits at 258 + N, so process 1 has
// position 259. proc_pid_readdir converts between positions and numbers with this constant in both
// directions.
constexpr loff_t TGID_OFFSET = 258; /* 256 static positions, then "self" and "thread-self" */

// task_lock keeps task->mm in place while its dumpable setting is read. A task without an mm, such
// as a kernel thread or one that has already given up its memory, counts as not dumpable, so its
// entries fall to root.
bool task_is_dumpable_owner(struct task_struct *task)
{
	bool dumpable = false;

	task_lock(task);
	if (task->mm)
		dumpable = get_dumpable(task->mm) == SUID_DUMP_USER;
	task_unlock(task);
	return dumpable;
}

} // namespace

extern "C" {

/* ---- numbers, ownership and permission ---- */

unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = (const char *)qstr->name;
	int len = (int)qstr->len;
	unsigned int n = 0;

	// A leading zero is refused unless it is the whole name, so each number has a single spelling:
	// "0" parses as 0, while "012" fails and cannot become a second name for process 12.
	if (len > 1 && *name == '0')
		goto out;
	do {
		// The subtraction is stored unsigned, so a character below '0' wraps to a huge value and
		// the one comparison with 9 catches both sides of the digit range.
		unsigned int c = (unsigned char)*name++ - '0';
		if (c > 9)
			goto out;
		// Tested before the multiplication. The limit is 429496728, so the largest n that passes
		// is 429496727 and the largest result is 4294967279: nothing overflows, and no valid name
		// can yield ~0U, which is kept for failure.
		if (n >= (~0U - 9) / 10)
			goto out;
		n = n * 10 + c;
	} while (--len > 0);
	return n;
out:
	// Callers compare with ~0U to tell "not a number" from a real one; both lookups turn it into
	// -ENOENT.
	return ~0U;
}

int task_dumpable(struct task_struct *task)
{
	return task_is_dumpable_owner(task) ? 1 : 0;
}

// Chooses the owner an entry shows. The task's effective ids are used when it is dumpable, or when
// the mode is exactly that of a world-readable, world-searchable directory; otherwise the entry
// belongs to global root. The whole mode is compared, so changing the permission bits of
// /proc/<tgid> would also change who owns it. Callers that pass 0 get the dumpable rule alone.
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;

	if (mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_is_dumpable_owner(task)) {
		// The task's credentials can be replaced at any moment, and the old set is freed after a
		// grace period. Both ids are read from one pointer inside one RCU section so that they
		// belong together.
		rcu_read_lock();
		const struct cred *cred = __task_cred(task);
		uid = cred->euid;
		gid = cred->egid;
		rcu_read_unlock();
	}
	*ruid = uid;
	*rgid = gid;
}

// Brings owner, mode and security label in line with the task as it is now. It relies on i_mode
// being final, because task_dump_owner decides by it; the instantiate functions therefore set the
// mode first and call this afterwards.
void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	// The owner may just have changed, and set-id bits must not carry over to the new one.
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
}

// hide_pid_min is the hide_pid level from which the caller's operation is restricted. With
// hide_pid at 1, entering a directory (minimum 1) is checked, while listing or stat (minimum 2)
// passes at once. At 2 all of these are checked. Members of the pid_gid group are exempt, and
// everyone else needs ptrace read access to the task.
bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
	if (pid->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(pid->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

// Runs the hide_pid test ahead of the ordinary mode check. The task reference is held just for
// that test, since generic_permission needs the inode alone.
static int proc_pid_permission(struct inode *inode, int mask)
{
	struct pid_namespace *pid = proc_inode_pid_ns(inode);
	struct task_struct *task;
	bool has_perms;

	task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	has_perms = has_pid_permissions(pid, task, 1);
	put_task_struct(task);

	if (!has_perms) {
		// At level 2 a process is meant to look absent, so the answer is the one a missing
		// directory gives; -EPERM would confirm that the number is in use.
		if (pid->hide_pid == 2)
			return -ENOENT;
		return -EPERM;
	}
	return generic_permission(inode, mask);
}

// Mode changes are refused because the mode comes from the row or instantiate function. Other
// changes pass the usual checks, but an owner set on an entry using pid_dentry_operations lasts
// only until its next revalidation, when pid_update_inode writes it again.
int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	if (attr->ia_valid & IATTR_MODE)
		return -EPERM;
	error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

/* ---- inodes and dentries of per-process objects ---- */

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	// Shared first step of the instantiate functions. The inode comes back with a number, times,
	// owner, label and default operations, but without a type or mode: the caller must fill those
	// in before d_add makes the inode visible.
	struct inode *inode = new_inode(sb);
	struct proc_inode *ei;

	if (!inode)
		return nullptr;
	ei = PROC_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_op = &proc_def_inode_operations;

	// Takes a reference on the pid structure, which the inode keeps. It is null when the task has
	// already been detached from its number; the half-built inode is then released and the caller
	// reports -ENOENT.
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	// The mode is not known yet, so 0 is passed. Callers building a directory that should show the
	// real owner get it from their later pid_update_inode call.
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	security_task_to_inode(task, inode);
	return inode;
}

// Computes the owner afresh for stat instead of trusting the inode, which may not have been
// revalidated lately. If the task is gone the call still succeeds, with root as owner.
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct pid_namespace *pid = proc_inode_pid_ns(inode);
	struct task_struct *task;

	generic_fillattr(inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	rcu_read_lock();
	task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		// Level 2 hides the process from stat as well, with the same -ENOENT that
		// proc_pid_permission uses.
		if (!has_pid_permissions(pid, task, 2)) {
			rcu_read_unlock();
			return -ENOENT;
		}
		// The reference must be taken before the RCU section ends, because after that nothing else
		// would keep the task structure from being freed while task_dump_owner uses it.
		get_task_struct(task);
		rcu_read_unlock();
		task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
		put_task_struct(task);
		return 0;
	}
	rcu_read_unlock();
	return 0;
}

// Returns 1 while the task exists and 0 once it is gone, which makes the VFS drop the name and
// look it up again. The instantiate functions also call it directly with flags 0, as a last check
// after d_add.
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;
	struct task_struct *task;

	// Lock-free path walking cannot be served here, as the inode gets modified; -ECHILD makes the
	// VFS repeat the step in its reference-taking mode.
	if (flags & LK_RCU)
		return -ECHILD;
	inode = d_inode(dentry);
	task = get_proc_task(inode);
	if (task) {
		pid_update_inode(task, inode);
		put_task_struct(task);
		return 1;
	}
	return 0;
}

// The inode's reference keeps the pid structure itself alive after exit, so the pointer can still
// be followed. What tells life from death is the list of tasks attached to it, which is empty once
// the task is detached. No lock is taken: the answer is a snapshot and may be out of date at once.
static bool proc_inode_is_dead(struct inode *inode)
{
	return !proc_pid(inode)->tasks[PIDTYPE_PID].first;
}

// A nonzero answer makes the last dput discard the dentry instead of keeping it cached for a
// number that no longer has a task.
int pid_delete_dentry(const struct dentry *dentry)
{
	return proc_inode_is_dead(d_inode(dentry)) ? 1 : 0;
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

// Emits one directory entry, creating its dentry and inode through the same instantiate function a
// lookup would use, so that the inode number and type agree with a later stat. Returns false when
// the reader's buffer is full; the caller must then stop without moving past this entry.
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
		     int (*instantiate)(struct inode *, struct dentry *, struct task_struct *, const void *),
		     struct task_struct *task, const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname = { .name = (const unsigned char *)name };
	struct inode *inode;
	unsigned int type = DT_UNKNOWN;
	// These fallbacks are what gets emitted when the child cannot be made, for example because the
	// task exited midway: the name is still listed, with inode number 1 and an unknown type.
	u64 ino = 1;

	qname.len = (u32)len;
	qname.hash = full_name_hash(dir, name, (unsigned int)len);

	child = d_hash_and_lookup(dir, &qname);
	if (IS_ERR(child))
		child = nullptr;
	if (!child) {
		DECLARE_SWAIT_QUEUE_HEAD(wq);
		// Either creates a dentry marked as being looked up, or waits for and returns one that
		// another thread is creating. Only the thread that finds the mark set may instantiate, so
		// two readers cannot fill the same name twice.
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			int err = instantiate(d_inode(dir), child, task, ptr);
			// Must run on failure as well as on success: it clears the mark and wakes the threads
			// waiting for this name, and it has to happen before wq goes out of scope.
			d_lookup_done(child);
			if (err < 0) {
				dput(child);
				goto end_instantiate;
			}
		}
	}
	inode = d_inode(child);
	if (inode) {
		ino = inode->i_ino;
		// The file type is in the top four bits of the mode, and the DT_ values are those bits
		// shifted down: a directory, 0040000, becomes 4 (DT_DIR), and a symbolic link, 0120000,
		// becomes 10 (DT_LNK).
		type = inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, len, ino, type);
}

/* ---- links ---- */

static bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task;
	// Stays false when the task is gone, so following or reading a link of an exited process gives
	// -EACCES.
	bool allowed = false;

	task = get_proc_task(inode);
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
		put_task_struct(task);
	}
	return allowed;
}

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct path path;
	int error = -EACCES;

	// A null dentry means the lock-free walk is in progress, where the task lookup and path
	// references below cannot be used; the VFS calls again with a dentry.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!proc_fd_access_allowed(inode))
		goto out;
	error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		goto out;
	// Moves the walk straight to the target and takes over the reference held by path, so there is
	// no path_put here, unlike in proc_pid_readlink. Returning null tells the VFS that no text
	// remains to be walked.
	nd_jump_link(&path);
	return nullptr;
out:
	return (const char *)ERR_PTR(error);
}

// Returns the number of bytes copied or a negative error. As readlink requires, the result has no
// terminating NUL and is cut to buflen without an error.
static int do_proc_readlink(struct path *path, char __user *buffer, int buflen)
{
	char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	char *pathname;
	int len;

	if (!tmp)
		return -ENOMEM;
	// d_path builds the name backwards from the end of the page, so the result points somewhere
	// inside tmp; tmp, not pathname, is what has to be freed.
	pathname = d_path(path, tmp, PAGE_SIZE);
	len = (int)PTR_ERR(pathname);
	if (IS_ERR(pathname))
		goto out;
	// The last byte of the page is the NUL. With 4096-byte pages "/bin" begins at offset 4091, and
	// 4095 - 4091 gives 4.
	len = (int)(tmp + PAGE_SIZE - 1 - pathname);
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, pathname, (unsigned long)len))
		len = -EFAULT;
out:
	kfree(tmp);
	return len;
}

static int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	int error = -EACCES;
	struct inode *inode = d_inode(dentry);
	struct path path;

	if (!proc_fd_access_allowed(inode))
		goto out;
	error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		goto out;
	error = do_proc_readlink(&path, buffer, buflen);
	// proc_get_link hands over a referenced path, and since the text has been copied out the
	// reference is dropped whether or not the copy worked.
	path_put(&path);
out:
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

// task_lock keeps task->fs from being detached during exit while the path is copied. On success
// the path carries a reference that the caller must release or hand on; a task whose fs is already
// gone gives -ENOENT.
static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

// Same locking and reference rules as proc_cwd_link. The result is the task's own root, which
// chroot may have set apart from the system's.
static int proc_root_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;

	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_root(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task;
	struct file *exe_file;

	task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	exe_file = get_task_exe_file(task);
	put_task_struct(task);
	if (exe_file) {
		*exe_path = exe_file->f_path;
		// The path reference has to be taken before fput: dropping the last reference to the file
		// would release its path, and the copy in exe_path would then point at freed objects.
		path_get(&exe_file->f_path);
		fput(exe_file);
		return 0;
	}
	return -ENOENT;
}

/* ---- one-record files ---- */

static int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct pid_namespace *ns = proc_inode_pid_ns(inode);
	struct pid *pid = proc_pid(inode);
	struct task_struct *task;
	int ret;

	// The task is looked up on each read, not at open, so a descriptor kept open past the
	// process's exit gives -ESRCH, and it does not pin the task meanwhile. The reference covers
	// the proc_show call.
	task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

// The inode is passed as the private pointer, and from it proc_single_show finds both the pid and
// the row's own show function. One open function thus serves every PROC_ONE row.
static int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

/* ---- map_files ---- */

namespace {

// Parses a map_files name, two hexadecimal addresses joined by a dash: "400000-452000" gives start
// 0x400000 and end 0x452000. Both outputs are written only on success, so callers must not read
// them after an error.
int dname_to_vma_addr(struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	const char *str = (const char *)dentry->d_name.name;
	unsigned long long sval, eval;
	unsigned int len;

	// The return value is the count of characters consumed, with a flag bit set on overflow. The
	// flag has to be tested before len is used to advance str.
	len = _parse_integer(str, 16, &sval);
	if (len & PARSE_OVERFLOW_BIT)
		return -EINVAL;
	// Parsing is done in 64 bits. Where unsigned long has 32, a larger value would lose its upper
	// half and could match an unrelated area, so it is refused.
	if (sval != (unsigned long)sval)
		return -EINVAL;
	str += len;
	if (*str != '-')
		return -EINVAL;
	str++;
	len = _parse_integer(str, 16, &eval);
	if (len & PARSE_OVERFLOW_BIT)
		return -EINVAL;
	if (eval != (unsigned long)eval)
		return -EINVAL;
	str += len;
	if (*str != '\0')
		return -EINVAL;
	*start = (unsigned long)sval;
	*end = (unsigned long)eval;
	return 0;
}

/* The file-backed area that starts at vm_start and ends at vm_end exactly. */
struct vm_area_struct *find_exact_file_vma(struct mm_struct *mm, unsigned long vm_start, unsigned long vm_end)
{
	// find_vma returns the first area ending above the address, which may start before or after
	// it. For an area 0x1000-0x3000 the name "2000-3000" finds that area, but its start differs,
	// so it is rejected.
	struct vm_area_struct *vma = find_vma(mm, vm_start);

	if (vma && (vma->vm_start != vm_start || vma->vm_end != vm_end))
		vma = nullptr;
	if (vma && !vma->vm_file)
		vma = nullptr;
	return vma;
}

} // namespace

// A map_files name stays valid only while an area with exactly those bounds is still mapped from a
// file. After an unmap, split or merge the result is 0 and the name is looked up afresh. The
// caller's ptrace access is also checked again each time.
static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	bool exact_vma_exists = false;
	struct mm_struct *mm = nullptr;
	struct task_struct *task;
	struct inode *inode;
	int status = 0;

	if (flags & LK_RCU)
		return -ECHILD;

	inode = d_inode(dentry);
	task = get_proc_task(inode);
	if (!task)
		goto out_notask;

	// Combines the ptrace check with taking a reference to the mm. A refusal comes back as an
	// error pointer and a task without memory as null; both leave status at 0.
	mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
	if (IS_ERR_OR_NULL(mm))
		goto out;

	if (!dname_to_vma_addr(dentry, &vm_start, &vm_end)) {
		down_read(&mm->mmap_sem);
		exact_vma_exists = find_exact_file_vma(mm, vm_start, vm_end) != nullptr;
		up_read(&mm->mmap_sem);
	}
	mmput(mm);

	if (exact_vma_exists) {
		// Mode 0 because these are links, for which just the dumpable rule matters.
		task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
		/* The task may have changed its label since the inode was made. */
		security_task_to_inode(task, inode);
		status = 1;
	}
out:
	put_task_struct(task);
out_notask:
	return status;
}

static const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

// Finds the area again by its name, since the inode stores no address or file. It makes no
// permission check of its own: proc_pid_get_link and proc_pid_readlink do that before calling
// through op.proc_get_link.
static int map_files_get_link(struct dentry *dentry, struct path *path)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct task_struct *task;
	struct mm_struct *mm;
	int rc = -ENOENT;

	task = get_proc_task(d_inode(dentry));
	if (!task)
		goto out;
	mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		goto out;

	rc = dname_to_vma_addr(dentry, &vm_start, &vm_end);
	if (rc)
		goto out_mmput;

	// The successful parse left rc at 0, so it has to be reset or a missing area would be reported
	// as success with path never filled in.
	rc = -ENOENT;
	down_read(&mm->mmap_sem);
	vma = find_exact_file_vma(mm, vm_start, vm_end);
	if (vma) {
		/* The file the listings show for the area: a stacked file system's own, when it set one. */
		*path = vma_pr_or_file(vma)->f_path;
		// Taken while mmap_sem is still held. Once it is released the area may be unmapped, and
		// with it may go the last reference to the file.
		path_get(path);
		rc = 0;
	}
	up_read(&mm->mmap_sem);
out_mmput:
	mmput(mm);
out:
	return rc;
}

// Following the link jumps to the mapped file without passing the directories on its path or their
// permissions, so CAP_SYS_ADMIN is required in addition to the ptrace check. Reading the link's
// text needs only the latter.
static const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode,
					   struct delayed_call *done)
{
	if (!capable(CAP_SYS_ADMIN))
		return (const char *)ERR_PTR(-EPERM);
	return proc_pid_get_link(dentry, inode, done);
}

static const struct inode_operations proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

// ptr is not a pointer here but the mapped file's open mode cast to one, which fits
// proc_fill_cache's generic signature. It must never be dereferenced.
static int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				      const void *ptr)
{
	fmode_t mode = (fmode_t)(unsigned long)ptr;
	struct proc_inode *ei;
	struct inode *inode;

	inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	ei = PROC_I(inode);
	ei->op.proc_get_link = map_files_get_link;
	// The link's owner bits show how the file was opened, not what the area's protection is: a
	// library opened read-only appears as r--------, a file opened for both as rw-------.
	inode->i_mode = S_IFLNK | ((mode & FMODE_READ) ? S_IRUSR : 0) | ((mode & FMODE_WRITE) ? S_IWUSR : 0);
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	// Set before d_add, because from then on other threads can find the dentry and must already be
	// revalidating it.
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	d_add(dentry, inode);
	return 0;
}

// Accepts only names that match a current file-backed area; a malformed name and an unknown range
// both give -ENOENT. A null return means success, with the dentry passed in now filled.
static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct task_struct *task;
	int result;
	struct mm_struct *mm;

	result = -ENOENT;
	task = get_proc_task(dir);
	if (!task)
		goto out;

	result = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
		goto out_put_task;

	result = -ENOENT;
	if (dname_to_vma_addr(dentry, &vm_start, &vm_end))
		goto out_put_task;

	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;

	down_read(&mm->mmap_sem);
	vma = find_exact_file_vma(mm, vm_start, vm_end);
	// The open mode is read while mmap_sem keeps the area and its file in place. If no area
	// matches, result is still -ENOENT from above.
	if (vma)
		result = proc_map_files_instantiate(dir, dentry, task, (void *)(unsigned long)vma->vm_file->f_mode);
	up_read(&mm->mmap_sem);
	mmput(mm);
out_put_task:
	put_task_struct(task);
out:
	return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

namespace {

// A copy of what one entry needs, its bounds and the file's open mode. It holds no reference to
// the area or file, so the area may be gone by the time the entry is made.
struct map_files_info {
	unsigned long start;
	unsigned long end;
	fmode_t mode;
};

} // namespace

static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct vm_area_struct *vma;
	struct task_struct *task;
	struct mm_struct *mm;
	unsigned long nr_files, pos, i;
	struct map_files_info *info = nullptr;
	int ret;

	ret = -ENOENT;
	task = get_proc_task(file_inode(file));
	if (!task)
		goto out;

	ret = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
		goto out_put_task;

	// From here on the outcome is success: a task without an mm lists just the two dots.
	ret = 0;
	if (!proc_emit_dots(file, ctx))
		goto out_put_task;

	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;
	down_read(&mm->mmap_sem);

	nr_files = 0;
	// Positions 0 and 1 are the dots, and the n-th file-backed area is counted as n + 2. With
	// ctx->pos at 4, two areas were already emitted: they count as 3 and 4 and are skipped, and
	// the third, at 5, is the first one taken.
	for (vma = mm->mmap, pos = 2; vma; vma = vma->vm_next) {
		if (vma->vm_file && ++pos > (unsigned long)ctx->pos)
			nr_files++;
	}
	if (nr_files) {
		/* Collected under the lock, instantiated after it: instantiation sleeps. */
		info = static_cast<struct map_files_info *>(kmalloc_array(nr_files, sizeof(*info), GFP_KERNEL));
		if (!info) {
			ret = -ENOMEM;
			up_read(&mm->mmap_sem);
			mmput(mm);
			goto out_put_task;
		}
		i = 0;
		// Repeats the test of the counting loop. The two must select the same areas, as the array
		// has exactly nr_files slots; the lock is held across both, so the list cannot change
		// between them.
		for (vma = mm->mmap, pos = 2; vma; vma = vma->vm_next) {
			if (!vma->vm_file)
				continue;
			if (++pos <= (unsigned long)ctx->pos)
				continue;
			info[i].start = vma->vm_start;
			info[i].end = vma->vm_end;
			info[i].mode = vma->vm_file->f_mode;
			i++;
		}
	}
	up_read(&mm->mmap_sem);
	mmput(mm);

	for (i = 0; i < nr_files; i++) {
		// On a 64-bit machine this is 34 bytes: two addresses of up to 16 digits, the dash and the
		// NUL.
		char buf[4 * sizeof(long) + 2]; /* max: %lx-%lx\0 */
		int len = snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start, info[i].end);

		if (!proc_fill_cache(file, ctx, buf, len, proc_map_files_instantiate, task,
				     (void *)(unsigned long)info[i].mode))
			break;
		// Moves on only after the entry was accepted, so one that did not fit is offered first on
		// the next call. Positions are plain counts, so areas mapped or unmapped between calls can
		// shift what is listed.
		ctx->pos++;
	}
	kfree(info);

out_put_task:
	put_task_struct(task);
out:
	return ret;
}

const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};

} // extern "C"

/* ---- the row tables ---- */

namespace {

// Builds the inode for one table row, for both lookup and listing. The order matters: mode and
// operations first, then ownership, which depends on the mode, then the dentry operations, and
// d_add last because it publishes the result.
int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct pid_entry *p = static_cast<const struct pid_entry *>(ptr);
	struct inode *inode;
	struct proc_inode *ei;

	inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	ei = PROC_I(inode);
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	// Rows without inode operations of their own keep the defaults from proc_pid_make_inode, whose
	// setattr refuses mode changes.
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	// The task may have exited, and its cached names may have been flushed, before this dentry was
	// added; that flush would have missed it. Checking again after d_add closes the gap.
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

// Scans the table between p and end. Lengths are compared first, so memcmp reads no more bytes
// than the name has, and "stat" does not match "status". Reaching end means there is no such row.
struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
				  const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	int error = -ENOENT;

	if (!task)
		goto out_no_task;
	for (; p < end; p++) {
		if (p->len != (int)dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, (size_t)p->len))
			break;
	}
	if (p >= end)
		goto out;
	error = proc_pident_instantiate(dir, dentry, task, p);
out:
	put_task_struct(task);
out_no_task:
	return error ? (struct dentry *)ERR_PTR(error) : nullptr;
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	const struct pid_entry *p;

	if (!task)
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		goto out;
	// Keeps the start pointer below within the table. Row i is at position i + 2, so position 5
	// resumes at row 3, and a table of 6 rows is finished at position 8.
	if (ctx->pos >= (loff_t)nents + 2)
		goto out;
	for (p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

} // namespace

/* attr/: the security attributes of the task. */
static const struct pid_entry attr_dir_stuff[] = {
	PROC_REG("current", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	PROC_REG("prev", S_IRUGO, proc_pid_attr_operations),
	PROC_REG("exec", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	PROC_REG("fscreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	PROC_REG("keycreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
	PROC_REG("sockcreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
};

extern "C" {

static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff, attr_dir_stuff + ARRAY_SIZE(attr_dir_stuff));
}

const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_attr_dir_readdir,
};

const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

} // extern "C"

/* Rows switched on by the owners of their files (internal.h). */
#define PROC_ROW_IF(have, ...) PROC_ROW_IF_(have, __VA_ARGS__)
// The extra step lets PROC_HAVE_... expand to 0 or 1 before ## pastes it; pasting directly would
// glue on the macro's name. The arguments are variadic because an expanded row contains commas.
#define PROC_ROW_IF_(have, ...) PROC_ROW_IF_##have(__VA_ARGS__)
#define PROC_ROW_IF_0(...)
// Supplies the comma after the row, so rows wrapped in PROC_ROW_IF are written without one in the
// tables. With 0 both the row and its comma disappear.
#define PROC_ROW_IF_1(...) __VA_ARGS__,

extern "C" {
// Declared ahead because tgid_base_stuff refers to the "task" operations, while their definitions
// need tid_base_stuff further down.
static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int proc_task_readdir(struct file *file, struct dir_context *ctx);
static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
}

static const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

static const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

// The rows of /proc/<tgid>. Their order is the listing order and a row's index fixes its directory
// position, while the sizes and link counts are computed from the table, so a new row needs no
// number changed elsewhere. Rows about the process as a whole, such as "task", "map_files" and
// "coredump_filter", appear only here.
static const struct pid_entry tgid_base_stuff[] = {
	PROC_DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	PROC_DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	PROC_DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations, proc_map_files_operations),
	PROC_DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	PROC_DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	PROC_DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	PROC_REG("environ", S_IRUSR, proc_environ_operations),
	PROC_REG("auxv", S_IRUSR, proc_auxv_operations),
	PROC_ONE("status", S_IRUGO, proc_pid_status),
	PROC_ONE("personality", S_IRUSR, proc_pid_personality),
	PROC_ONE("limits", S_IRUGO, proc_pid_limits),
	PROC_ROW_IF(PROC_HAVE_SCHED_FILE, PROC_REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations))
	PROC_ROW_IF(PROC_HAVE_AUTOGROUP_FILE,
		    PROC_REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations))
	PROC_REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	PROC_ONE("syscall", S_IRUSR, proc_pid_syscall),
	PROC_REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	PROC_ONE("stat", S_IRUGO, proc_tgid_stat),
	PROC_ONE("statm", S_IRUGO, proc_pid_statm),
	PROC_REG("maps", S_IRUGO, proc_pid_maps_operations),
	PROC_REG("numa_maps", S_IRUGO, proc_pid_numa_maps_operations),
	PROC_REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	PROC_LNK("cwd", proc_cwd_link),
	PROC_LNK("root", proc_root_link),
	PROC_LNK("exe", proc_exe_link),
	PROC_REG("mounts", S_IRUGO, proc_mounts_operations),
	PROC_REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	PROC_REG("mountstats", S_IRUSR, proc_mountstats_operations),
	PROC_REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	PROC_REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	PROC_REG("pagemap", S_IRUSR, proc_pagemap_operations),
	PROC_DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations,
		 proc_attr_dir_operations),
	PROC_ONE("wchan", S_IRUGO, proc_pid_wchan),
	PROC_ONE("stack", S_IRUSR, proc_pid_stack),
	PROC_ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	PROC_ROW_IF(PROC_HAVE_CPUSET_FILE, PROC_ONE("cpuset", S_IRUGO, proc_cpuset_show))
	PROC_ROW_IF(PROC_HAVE_CG_FILES, PROC_ONE("cgroup", S_IRUGO, proc_cgroup_show))
	PROC_ONE("oom_score", S_IRUGO, proc_oom_score),
	PROC_REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	PROC_REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	PROC_REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	PROC_REG("sessionid", S_IRUGO, proc_sessionid_operations),
	PROC_REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	PROC_ONE("io", S_IRUSR, proc_tgid_io_accounting),
	PROC_REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	PROC_REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	PROC_REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	PROC_REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	PROC_REG("timers", S_IRUGO, proc_timers_operations),
	PROC_REG("timerslack_ns", S_IRUGO | S_IWUGO, proc_pid_set_timerslack_ns_operations),
};

// The rows of /proc/<tgid>/task/<tid>. Several names match those of the process table but lead to
// per-thread functions, for example "stat", "maps" and "io", so a change to a shared name may be
// needed in both tables. "children" exists only here.
static const struct pid_entry tid_base_stuff[] = {
	PROC_DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	PROC_DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	PROC_DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	PROC_DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	PROC_REG("environ", S_IRUSR, proc_environ_operations),
	PROC_REG("auxv", S_IRUSR, proc_auxv_operations),
	PROC_ONE("status", S_IRUGO, proc_pid_status),
	PROC_ONE("personality", S_IRUSR, proc_pid_personality),
	PROC_ONE("limits", S_IRUGO, proc_pid_limits),
	PROC_ROW_IF(PROC_HAVE_SCHED_FILE, PROC_REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations))
	PROC_NOD("comm", S_IFREG | S_IRUGO | S_IWUSR, &proc_tid_comm_inode_operations,
				   &proc_pid_set_comm_operations, {}),
	PROC_ONE("syscall", S_IRUSR, proc_pid_syscall),
	PROC_REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	PROC_ONE("stat", S_IRUGO, proc_tid_stat),
	PROC_ONE("statm", S_IRUGO, proc_pid_statm),
	PROC_REG("maps", S_IRUGO, proc_tid_maps_operations),
	PROC_REG("children", S_IRUGO, proc_tid_children_operations),
	PROC_REG("numa_maps", S_IRUGO, proc_tid_numa_maps_operations),
	PROC_REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	PROC_LNK("cwd", proc_cwd_link),
	PROC_LNK("root", proc_root_link),
	PROC_LNK("exe", proc_exe_link),
	PROC_REG("mounts", S_IRUGO, proc_mounts_operations),
	PROC_REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	PROC_REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	PROC_REG("smaps", S_IRUGO, proc_tid_smaps_operations),
	PROC_REG("pagemap", S_IRUSR, proc_pagemap_operations),
	PROC_DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations,
		 proc_attr_dir_operations),
	PROC_ONE("wchan", S_IRUGO, proc_pid_wchan),
	PROC_ONE("stack", S_IRUSR, proc_pid_stack),
	PROC_ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	PROC_ROW_IF(PROC_HAVE_CPUSET_FILE, PROC_ONE("cpuset", S_IRUGO, proc_cpuset_show))
	PROC_ROW_IF(PROC_HAVE_CG_FILES, PROC_ONE("cgroup", S_IRUGO, proc_cgroup_show))
	PROC_ONE("oom_score", S_IRUGO, proc_oom_score),
	PROC_REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	PROC_REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	PROC_REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	PROC_REG("sessionid", S_IRUGO, proc_sessionid_operations),
	PROC_ONE("io", S_IRUSR, proc_tid_io_accounting),
	PROC_REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	PROC_REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	PROC_REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	PROC_REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
};

/* Directory rows of each table: the link counts of /proc/<tgid> and /proc/<tgid>/task/<tid>. */
template <size_t N>
constexpr unsigned int count_dirs(const struct pid_entry (&tbl)[N])
{
	// A directory has two links plus one for each subdirectory. The process table has seven
	// directory rows, which makes 9 links, and the thread table five, which makes 7.
	unsigned int n = 0;
	for (size_t i = 0; i < N; i++)
		n += S_ISDIR(tbl[i].mode) ? 1 : 0;
	return n;
}

extern "C" {

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

// Has no permission hook, so the generic mode check applies here; the hide_pid test is made on the
// /proc/<tgid> and "task" directories above.
static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

/* ---- /proc/<tgid> ---- */

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	// Exactly the mode task_dump_owner looks for, so the directory shows the process's effective
	// owner even when it is not dumpable.
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	inode->i_flags |= IFL_IMMUTABLE;
	set_nlink(inode, 2 + count_dirs(tgid_base_stuff));
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	// Same late check as in proc_pident_instantiate, for a task that exited while its directory
	// was being made.
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

// Resolves a number in /proc. Any live task with that number is accepted, not only thread-group
// leaders, so a thread's number can be opened here although proc_pid_readdir does not list it.
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	int result = -ENOENT;
	struct task_struct *task;
	unsigned int tgid;
	struct pid_namespace *ns;

	tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		goto out;

	// The number is interpreted in the pid namespace this proc instance was mounted for, not in
	// the caller's.
	ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
	rcu_read_lock();
	// The task found is protected only by RCU, so a reference is needed before the section ends
	// and instantiation, which may sleep, begins.
	task = find_task_by_pid_ns((pid_t)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		goto out;

	result = proc_pid_instantiate(dir, dentry, task, nullptr);
	put_task_struct(task);
out:
	return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

} // extern "C"

namespace {

// Cursor for walking the processes: tgid is the number to search from, or the one found, and task
// holds a reference to the process found. A null task marks the end.
struct tgid_iter {
	unsigned int tgid;
	struct task_struct *task;
};

// Releases the task in iter and returns the first process numbered iter.tgid or higher. The caller
// must add 1 to tgid first, or the same process comes back. Only the number is needed to go on, so
// the previous process may exit between calls.
struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
	struct pid *pid;

	if (iter.task)
		put_task_struct(iter.task);
	rcu_read_lock();
retry:
	iter.task = nullptr;
	// Skips unused numbers: when searching from 5 and the next number in use is 9, it yields 9 and
	// iter.tgid becomes 9.
	pid = find_ge_pid((int)iter.tgid, ns);
	if (pid) {
		iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
		iter.task = pid_task(pid, PIDTYPE_PID);
		/* Only thread-group leaders are listed; threads appear under task/. */
		if (!iter.task || !thread_group_leader(iter.task)) {
			iter.tgid += 1;
			goto retry;
		}
		get_task_struct(iter.task);
	}
	rcu_read_unlock();
	return iter;
}

} // namespace

extern "C" int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct tgid_iter iter;
	struct pid_namespace *ns = static_cast<struct pid_namespace *>(file_inode(file)->i_sb->s_fs_info);
	loff_t pos = ctx->pos;

	// The position stored below once all processes are listed, so a further read ends at once.
	if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;

	if (pos == TGID_OFFSET - 2) {
		struct inode *inode = d_inode(ns->proc_self);
		if (!dir_emit(ctx, "self", 4, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		struct inode *inode = d_inode(ns->proc_thread_self);
		if (!dir_emit(ctx, "thread-self", 11, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	iter.tgid = (unsigned int)(pos - TGID_OFFSET);
	iter.task = nullptr;
	for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
		char name[10 + 1];
		int len;

		// Restricted from level 2 on, matching pid_getattr: a process whose stat answers -ENOENT
		// is left out of the listing too. The continue still runs the loop's step, which releases
		// the task.
		if (!has_pid_permissions(ns, iter.task, 2))
			continue;

		len = snprintf(name, sizeof(name), "%u", iter.tgid);
		// Stored before emitting. If process 42 does not fit, the position is 300 and the next
		// call searches from 42 again; if it has exited by then, the search goes on to the next
		// higher number.
		ctx->pos = iter.tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
			// Leaving early keeps the current reference, so it is dropped here. When the loop ends
			// by itself, iter.task is null and nothing is held.
			put_task_struct(iter.task);
			return 0;
		}
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

/* ---- /proc/<tgid>/task ---- */

extern "C" {

// The thread's counterpart of proc_pid_instantiate, with the same order of steps; only the
// operations and the table behind the link count differ.
static int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				 const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);

	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= IFL_IMMUTABLE;
	set_nlink(inode, 2 + count_dirs(tid_base_stuff));
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	int result = -ENOENT;
	struct task_struct *task;
	struct task_struct *leader = get_proc_task(dir);
	unsigned int tid;
	struct pid_namespace *ns;

	if (!leader)
		goto out_no_task;

	tid = name_to_int(&dentry->d_name);
	if (tid == ~0U)
		goto out;

	ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
	rcu_read_lock();
	task = find_task_by_pid_ns((pid_t)tid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		goto out;
	// The number is valid anywhere in the namespace, so membership is checked; without this, any
	// process's number would resolve under any other process's "task" directory.
	if (!same_thread_group(leader, task))
		goto out_drop_task;

	result = proc_task_instantiate(dir, dentry, task, nullptr);
out_drop_task:
	put_task_struct(task);
out:
	put_task_struct(leader);
out_no_task:
	return result ? (struct dentry *)ERR_PTR(result) : nullptr;
}

} // extern "C"

namespace {

/*
 * The thread to list at position f_pos: the thread that did not fit last
 * time (tid) when it is still in the group, else the nr-th thread.
 */
struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
	struct task_struct *pos, *task;
	unsigned long nr = (unsigned long)f_pos;

	// Where unsigned long is 32 bits a large position would be truncated and wrap to an early
	// thread; such a position ends the listing.
	if ((loff_t)nr != f_pos)
		return nullptr;

	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto fail;

	// A remembered tid counts only past the first thread, so a directory rewound to the start
	// begins with the leader again. The group test is needed because the thread may have exited
	// and its number gone to another process.
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}

	if (nr >= (unsigned long)get_nr_threads(task))
		goto fail;

	pos = task = task->group_leader;
	do {
		if (!nr--)
			goto found;
	} while ((task = next_thread(task)) != pos);
fail:
	pos = nullptr;
	goto out;
found:
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

// Takes over the caller's reference to start and returns the next thread with a reference of its
// own, so the loop in proc_task_readdir needs no put in its step.
struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;

	rcu_read_lock();
	// Once a thread is detached from its number its link to the next thread can no longer be
	// relied on, so the walk ends there.
	if (pid_alive(start)) {
		pos = next_thread(start);
		// The threads form a ring; arriving at the leader means every thread after start has been
		// visited.
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

} // namespace

extern "C" {

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task;
	struct pid_namespace *ns;
	int tid;

	if (proc_inode_is_dead(inode))
		return -ENOENT;

	if (!proc_emit_dots(file, ctx))
		return 0;

	ns = proc_inode_pid_ns(inode);
	// f_version holds the tid that did not fit in the last call. It is cleared at once, so it is
	// used for a single resume and a later call does not start from an old number.
	tid = (int)file->f_version;
	file->f_version = 0;
	for (task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[10 + 1];
		int len;

		tid = task_pid_nr_ns(task, ns);
		len = snprintf(name, sizeof(name), "%u", (unsigned int)tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
			// ctx->pos has not been advanced for this thread. Remembering its tid as well lets
			// first_tid continue with the same thread even if earlier ones exit and shift the
			// count.
			file->f_version = (u64)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct task_struct *p = get_proc_task(inode);

	generic_fillattr(inode, stat);
	if (p) {
		// Each thread is a subdirectory, so it adds a link to the two set when the inode was made:
		// a process with 3 threads shows 5. The inode's own count stays unchanged.
		stat->nlink += (unsigned int)get_nr_threads(p);
		put_task_struct(p);
	}
	return 0;
}

/* ---- flushing the names of a released task ---- */

/*
 * A number's decimal name, written backwards into the 10 bytes before end
 * (the longest number's digits): its first byte. In line at every release,
 * without num_to_str's call and its copy out of a scratch buffer.
 */
static __always_inline const char *pid_name_digits(char *end, unsigned int nr)
{
	// For 305 the bytes '5', '0' and '3' are written in that order from the end, and the returned
	// pointer is at the '3'. The do loop gives 0 its one digit. There is no terminating NUL.
	char *p = end;

	do {
		*--p = (char)('0' + nr % 10);
		nr /= 10;
	} while (nr);
	return p;
}

// The name points into the caller's buffer, so that buffer must outlive it. The length is the
// distance from the first digit to end; the hash is left for d_hash_and_lookup to fill in.
static __always_inline void set_pid_name(struct qstr *name, char *end, pid_t nr)
{
	const char *first = pid_name_digits(end, (unsigned int)nr);

	name->name = (const unsigned char *)first;
	name->len = (u32)(end - first);
}

// Drops the cached names of one task in one proc mount: its entry at the root and, for a thread,
// its entry below the leader's "task" directory as well. Only names already in the cache are
// touched; nothing is created, so a missing step on the way simply ends the work.
static void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	struct dentry *dentry, *leader, *dir;
	char pid_buf[10], tgid_buf[10];
	struct qstr name, pid_name;

	/*
	 * The names are the bare decimal numbers: no format string to walk.
	 * The task's own is made once; a thread's entry under its leader's
	 * "task" directory has the same name.
	 */
	set_pid_name(&pid_name, pid_buf + sizeof(pid_buf), pid);
	dentry = d_hash_and_lookup(mnt->mnt_root, &pid_name);
	if (!IS_ERR_OR_NULL(dentry)) {
		// Unhashes the directory together with whatever is cached below it; the dput afterwards
		// returns the reference taken by the lookup.
		d_invalidate(dentry);
		dput(dentry);
	}

	// For a leader the entry just invalidated already contained its "task" directory, so nothing
	// else is left to find.
	if (pid == tgid)
		return;

	set_pid_name(&name, tgid_buf + sizeof(tgid_buf), tgid);
	leader = d_hash_and_lookup(mnt->mnt_root, &name);
	if (IS_ERR_OR_NULL(leader))
		return;

	name.name = (const unsigned char *)"task";
	name.len = 4;
	dir = d_hash_and_lookup(leader, &name);
	if (IS_ERR_OR_NULL(dir))
		goto out_put_leader;

	/* Hashed again: a name's hash depends on the directory it is looked up in. */
	dentry = d_hash_and_lookup(dir, &pid_name);
	if (!IS_ERR_OR_NULL(dentry)) {
		d_invalidate(dentry);
		dput(dentry);
	}
	dput(dir);
out_put_leader:
	dput(leader);
}

// A task has one number in each pid namespace from the top level down to its own, and may be
// cached in each one's proc mount under a different name. A process that is 7 in a container and
// 4312 outside is flushed as both. Names that are missed are still refused by pid_revalidate;
// flushing early keeps dead entries from filling the cache.
void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task_pid(task);
	struct pid *tgid = task_tgid(task);

	if (!pid || !tgid)
		return;
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];
		// A namespace without a proc mount has no cached names to drop.
		if (!upid->ns->proc_mnt)
			continue;
		proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, tgid->numbers[i].nr);
	}
}

} // extern "C"
