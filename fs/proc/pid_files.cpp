/*
 * The small per-process files: the memory of the process (mem, environ,
 * auxv, cmdline), its command name, out-of-memory adjustment, limits, wait
 * channel, kernel stack, current system call, I/O counters, personality,
 * scheduling statistics, login user, core-dump filter and security
 * attributes.
 *
 * Every call fetches the task again from the inode's process identifier; a
 * task that is gone gives -ESRCH. Files that read another process's memory
 * decide access once, at open, with the ptrace rules, and then keep only a
 * reference to the address-space structure: a target that exits between
 * calls reads as end of file.
 */
#include <varno/cn_proc.h>
#include <varno/security.h>
#include <varno/audit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/sched/cputime.h>
#include <varno/sched/debug.h>
#include <varno/signal.h>
#include <varno/seq_file.h>
#include <varno/pid.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/ptrace.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mm_fault.h>
#include <varno/gup.h>
#include <varno/mmzone.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/kstrtox.h>
#include <varno/kallsyms.h>
#include <varno/libfs.h>
#include <varno/process_calls.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/posix-timers.h>
#include <varno/user_namespace.h>
#include <varno/namei.h>
#include <varno/sched/autogroup.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <asm/stacktrace.h>
#include <asm/thread_struct.h>
#include <varno/oom.h>
#include <varno/task_io_accounting_ops.h>
#include "internal.h"
#include <varno/trace_events_oom.h>

// Implements the handlers behind the small per-process entries and ends with the operation tables
// that bind them. Three shapes recur: handlers that fetch the task for one call and drop it before
// returning, handlers that keep a structure or namespace reference from open to release, and show
// functions that are handed an already resolved task. Code that reads a live address space first
// takes a user reference on it, with mmget_not_zero or get_task_mm. The out-of-memory setters
// share one mutex, and several reports hold the target's cred_guard_mutex across both the access
// check and the output.
DEFINE_TRACE(oom_score_adj_update);
#include "task_mmu.h"

/* ---- Access to the address space ---- */

extern "C" struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	struct mm_struct *mm = static_cast<struct mm_struct *>(ERR_PTR(-ESRCH));

	if (task) {
		// The result is a counted user reference, an error pointer, or null for a task without an
		// address space. Null is passed on, so such a file opens but reads as empty.
		mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
		put_task_struct(task);
		if (!IS_ERR_OR_NULL(mm)) {
			/* Keep the structure, not the mappings, alive. */
			mmgrab(mm);
			// mmgrab has to come first: the user count dropped here may be the last one, and then
			// the structure count alone keeps mm valid until the owner calls mmdrop, as
			// mem_release does.
			mmput(mm);
		}
	}
	return mm;
}

// Accepts absolute and relative moves. Other origins, the end of the file among them, give -EINVAL
// and leave the position alone.
extern "C" loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		/* Positions are addresses: they wrap like them, without a bound. */
		file->f_pos = (loff_t)((u64)file->f_pos + (u64)offset);
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

namespace {

// Hands the structure reference from proc_mem_open over to the file, where mem_release finds it.
// The stored pointer may be null, so each reader tests it.
int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

// Asks for attach rights rather than read rights, since this file can also change the target's
// memory.
int mem_open(struct inode *inode, struct file *file)
{
	int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
	/* Positions are addresses in the target and may exceed the signed range. */
	file->f_mode |= FM_UNSIGNED_OFFSET;
	return ret;
}

int environ_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

int auxv_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ_FSCREDS);
}

// Shared by mem, environ and auxv. The mmdrop pairs with the mmgrab made at open.
int mem_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

// Moves data through one kernel page at a time, because access_remote_vm works on kernel memory
// while buf belongs to the caller. With 4096-byte pages, 10000 bytes take rounds of 4096, 4096 and
// 1808. The result is the number of bytes moved, but a fault on the caller's buffer gives -EFAULT
// even after successful rounds.
ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	unsigned long addr = (unsigned long)*ppos;
	ssize_t copied;

	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	copied = 0;
	// This fails once the last user of the address space is gone; copied is still 0, so the caller
	// sees end of file.
	if (!mmget_not_zero(mm))
		goto free;

	{
		// FOLL_FORCE lets the access pass page protections, as a debugger needs when it plants a
		// breakpoint in read-only text.
		unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
		while (count > 0) {
			int this_len = (int)(count < PAGE_SIZE ? count : PAGE_SIZE);

			if (write && copy_from_user(page, buf, (unsigned long)this_len)) {
				copied = -EFAULT;
				break;
			}
			// The access may stop short where the next page is unreachable. this_len then takes
			// the real amount, and the steps below advance by that rather than by the amount asked
			// for.
			this_len = access_remote_vm(mm, addr, page, this_len, flags);
			// Nothing could be accessed at addr. Bytes moved by earlier rounds are returned as a
			// short count, and only a failure at the very start becomes -EIO.
			if (!this_len) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, (unsigned long)this_len)) {
				copied = -EFAULT;
				break;
			}
			buf += this_len;
			addr += (unsigned long)this_len;
			copied += this_len;
			count -= (size_t)this_len;
		}
	}
	*ppos = (loff_t)addr;
	mmput(mm);
free:
	kfree(page);
	return copied;
}

ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// With write set, mem_rw only reads from buf, so casting const away does not expose the
	// caller's data to change.
	return mem_rw(file, const_cast<char __user *>(buf), count, ppos, 1);
}

// The position here is an offset from env_start, not an address as in mem_rw. The data goes
// through a kernel page in the same way.
ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	unsigned long src = (unsigned long)*ppos;
	ssize_t ret = 0;

	// A zero env_end means that no environment area has been recorded for this address space, so
	// there is nothing to show.
	if (!mm || !mm->env_end)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm))
		goto free;

	{
		// Both bounds are copied under one hold of the lock so that they belong together. It is
		// released before the loop because access_remote_vm takes mmap_sem itself.
		down_read(&mm->mmap_sem);
		unsigned long env_start = mm->env_start;
		unsigned long env_end = mm->env_end;
		up_read(&mm->mmap_sem);

		while (count > 0) {
			// With a 300-byte area and src at 250, this_len below is 50; at 300 or beyond the loop
			// ends, so that subtraction cannot wrap.
			if (src >= env_end - env_start)
				break;
			size_t this_len = env_end - (env_start + src);
			size_t max_len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (this_len > max_len)
				this_len = max_len;

			int retval = access_remote_vm(mm, env_start + src, page, (int)this_len, 0);
			if (retval <= 0) {
				/* A gap ends the read: with the bytes already given, when there are some. */
				if (!ret)
					ret = retval;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)retval)) {
				ret = -EFAULT;
				break;
			}
			ret += retval;
			src += (unsigned long)retval;
			buf += retval;
			count -= (size_t)retval;
		}
		*ppos = (loff_t)src;
		mmput(mm);
	}
free:
	kfree(page);
	return ret;
}

ssize_t auxv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	unsigned int nwords = 0;

	if (!mm)
		return 0;
	/* A space that has lost its last user (its process exited or executed) reads as the end. */
	if (!mmget_not_zero(mm))
		return 0;
	// The vector is made of type and value pairs and ends with a pair of type 0, which is counted
	// too: for types 6, 3, 0 nwords goes 2, 4, 6. The size bound ends the loop when no such pair
	// is found.
	do {
		nwords += 2;
	} while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
	ssize_t ret = simple_read_from_buffer(buf, count, ppos, mm->saved_auxv,
					      nwords * sizeof(mm->saved_auxv[0]));
	mmput(mm);
	return ret;
}

/*
 * The command line. A process may have rewritten its argument area as one
 * string that runs on into its environment: when the area's last byte is
 * not NUL, that string is shown up to its first NUL.
 */
ssize_t get_mm_cmdline(struct mm_struct *mm, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long p, len;
	// The position is a byte offset into the shown text. It is only read here;
	// proc_pid_cmdline_read advances it by a positive result.
	loff_t pos = *ppos;
	ssize_t rv = 0;
	char c;

	if (!mm->env_end)
		return 0;

	// One locked snapshot of the four bounds. The process can change them later, so the rest works
	// on these copies only.
	down_read(&mm->mmap_sem);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);

	if (arg_start >= arg_end)
		return 0;

	// The last byte of the argument area decides between the two layouts below. If it cannot be
	// read, the file reads as empty.
	if (access_remote_vm(mm, arg_end - 1, &c, 1, 0) != 1)
		return 0;

	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	len = arg_end - arg_start;
	if (c == '\0') {
		/* Plain arguments: the area as it is, NUL bytes included. */
		if ((unsigned long)pos >= len)
			goto out;
		// For an area of 100 bytes and a position of 40, reading starts 40 bytes in and 60 remain.
		p = arg_start + (unsigned long)pos;
		len -= (unsigned long)pos;
		while (count > 0 && len > 0) {
			size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (size > len)
				size = len;
			int got = access_remote_vm(mm, p, page, (int)size, 0);
			// Nothing more can be read. An error is returned only if no bytes were delivered
			// before it; otherwise the caller gets the short count.
			if (got <= 0) {
				if (got < 0 && !rv)
					rv = got;
				break;
			}
			if (copy_to_user(buf, page, (unsigned long)got)) {
				rv = -EFAULT;
				break;
			}
			p += (unsigned long)got;
			buf += got;
			len -= (unsigned long)got;
			count -= (size_t)got;
			rv += got;
		}
		goto out;
	}

	/* One rewritten string through the argument and then the environment area. */
	{
		// The two areas are walked as though they were joined, with skip carrying the position
		// across. For 100 argument bytes and a position of 130, the first area is passed over,
		// skip drops to 30, and reading starts 30 bytes into the environment.
		struct range {
			unsigned long start, end;
		} areas[2] = { { arg_start, arg_end }, { env_start, env_end } };
		unsigned long skip = (unsigned long)pos;
		bool done = false;

		for (int i = 0; i < 2 && !done && count > 0; i++) {
			// An empty or reversed area counts as length 0 instead of wrapping to a huge one.
			unsigned long alen = areas[i].end > areas[i].start ? areas[i].end - areas[i].start : 0;
			if (skip >= alen) {
				skip -= alen;
				continue;
			}
			p = areas[i].start + skip;
			alen -= skip;
			// The offset applies to the first area entered only; the following one is read from
			// its start.
			skip = 0;
			while (count > 0 && alen > 0) {
				size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
				if (size > alen)
					size = alen;
				int got = access_remote_vm(mm, p, page, (int)size, 0);
				if (got <= 0) {
					if (got < 0 && !rv)
						rv = got;
					done = true;
					break;
				}
				// If n is smaller than got, the string ends inside this chunk: the bytes before
				// the NUL are copied and done ends both loops. A later read that starts at that
				// NUL finds n equal to 0 and so returns end of file.
				size_t n = strnlen(page, (size_t)got);
				if (n < (size_t)got)
					done = true;
				if (copy_to_user(buf, page, (unsigned long)n)) {
					rv = -EFAULT;
					done = true;
					break;
				}
				rv += (ssize_t)n;
				buf += n;
				count -= n;
				// The source moves by got and the destination by n. They differ only when the
				// string has ended, and then no further round follows.
				p += (unsigned long)got;
				alen -= (unsigned long)got;
				if (done)
					break;
			}
		}
	}
out:
	kfree(page);
	return rv;
}

// Nothing is kept between calls: each read finds the task and its address space again. A kernel
// thread, or a task that has already given up its memory, reads as empty.
ssize_t proc_pid_cmdline_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *tsk = get_proc_task(file_inode(file));
	if (!tsk)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(tsk);
	// The user reference on mm is independent of the task, so the task can be let go before the
	// possibly slow copying.
	put_task_struct(tsk);
	if (!mm)
		return 0;
	ssize_t ret = get_mm_cmdline(mm, buf, count, ppos);
	mmput(mm);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

/* ---- comm ---- */

ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	// At most sizeof(buffer) - 1 bytes are copied into the zeroed buffer, so the name stays
	// terminated. With a TASK_COMM_LEN of 16, a 20-byte write keeps 15 bytes yet returns 20, so
	// the caller does not send the rest as a second name.
	char buffer[TASK_COMM_LEN];
	size_t cp_len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;

	memset(buffer, 0, sizeof(buffer));
	if (copy_from_user(buffer, buf, cp_len))
		return -EFAULT;

	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	// A process may rename its own threads only. For others, -EINVAL travels through the unsigned
	// count and comes back intact in the signed return value.
	if (same_thread_group(current, p)) {
		__set_task_comm(p, buffer, false);
		proc_comm_connector(p);
	} else
		count = (size_t)-EINVAL;
	put_task_struct(p);
	return (ssize_t)count;
}

// private_ holds the inode given by comm_open, not a task, so an open file does not pin the task.
int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	char tcomm[TASK_COMM_LEN];
	get_task_comm(tcomm, p);
	seq_printf(m, "%s\n", tcomm);
	put_task_struct(p);
	return 0;
}

int comm_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, comm_show, inode);
}

/* ---- sched: the task's scheduler report; any write clears its statistics ---- */

ssize_t sched_write(struct file *file, const char __user *, size_t count, loff_t *)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	proc_sched_set_task(p);
	put_task_struct(p);
	return (ssize_t)count;
}

int sched_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_sched_show_task(p, proc_inode_pid_ns(inode), m);
	put_task_struct(p);
	return 0;
}

int sched_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_show, inode);
}

/* ---- autogroup: the session group and its nice value ---- */

ssize_t sched_autogroup_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF] = {};
	int nice;

	// Clipping to one byte less than the zeroed buffer keeps a terminator for strim and kstrtoint.
	// The clipped count is also what a successful write returns.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	// Base 0 takes the base from the prefix: 0x10 gives 16 and 010 gives 8. strim drops the
	// newline that echo adds.
	int err = kstrtoint(strim(buffer), 0, &nice);
	if (err < 0)
		return err;

	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	err = proc_sched_autogroup_set_nice(p, nice);
	put_task_struct(p);
	return err ? err : (ssize_t)count;
}

int sched_autogroup_show(struct seq_file *m, void *)
{
	struct task_struct *p = get_proc_task(static_cast<struct inode *>(m->private_));
	if (!p)
		return -ESRCH;
	proc_sched_autogroup_show_task(p, m);
	put_task_struct(p);
	return 0;
}

int sched_autogroup_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_autogroup_show, inode);
}

/* A thread's comm: every member of its thread group may read and write it. */
int proc_tid_comm_permission(struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool is_same_tgroup = same_thread_group(current, task);
	put_task_struct(task);
	// Group members pass whatever the mode bits say, unless execution is asked for. Everyone else
	// is judged by the ordinary permission check.
	if (is_same_tgroup && !(mask & MAY_EXEC))
		return 0;
	return generic_permission(inode, mask);
}

/* ---- lock_trace: exec must not change the program while its secrets are shown ---- */

int lock_trace(struct task_struct *task)
{
	// The mutex is taken before the access check because exec holds it while it replaces
	// credentials, so the decision stays true until unlock_trace. A return of 0 leaves the mutex
	// held; on failure it is not held, and the caller must not unlock.
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	return 0;
}

// Call this only after lock_trace has returned 0 for the same task.
void unlock_trace(struct task_struct *task)
{
	mutex_unlock(&task->signal->cred_guard_mutex);
}

/* ---- oom_adj and oom_score_adj ---- */


DEFINE_MUTEX(oom_adj_mutex);
// Makes the deprecation message appear once in all rather than once per process. Tested and set
// under oom_adj_mutex.
bool oom_adj_warned;

/* A vfork child that has not executed or exited shares its parent's memory but keeps its own value. */
bool in_vfork(struct task_struct *tsk)
{
	/* The parent may exit and be freed meanwhile: it is looked at under RCU. */
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(tsk->real_parent);
	// vfork_done alone is not enough, since a child can be created with vfork waiting but with a
	// memory copy of its own. Equal mm pointers show that the memory is really shared.
	bool ret = tsk->vfork_done && parent && tsk->mm == parent->mm;
	rcu_read_unlock();
	return ret;
}

// Sets the value for the whole process, then copies it to other processes that use the same
// memory, so that sharers do not carry conflicting values. oom_adj is already on the -1000 to 1000
// scale for both writers; legacy selects the permission rule, the warning and whether the floor
// may move.
int __set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	struct mm_struct *mm = nullptr;
	int err = 0;

	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;

	// Held over the checks and the spreading, so two writers cannot leave processes that share
	// memory with a mixture of their values.
	mutex_lock(&oom_adj_mutex);
	if (legacy) {
		// The old interface compares with the present value, so each lowering needs the
		// capability.
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
		if (!oom_adj_warned) {
			oom_adj_warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				current->comm, task_pid_nr_ns(current, nullptr), task_pid_nr_ns(task, nullptr),
				task_pid_nr_ns(task, nullptr));
		}
	} else {
		// Here the comparison is with the floor. With a floor of 0 and a present value of 300,
		// lowering to 200 needs no capability, while the legacy branch would demand it.
		if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
	}

	if (!in_vfork(task)) {
		// The thread looked up may have given up its memory while others of its group still run,
		// so one that still has an mm is searched for. It comes back with its task lock held.
		struct task_struct *p = find_lock_task_mm(task);
		if (p) {
			// With a single user nobody else can share the memory; mm stays null and the walk
			// below is skipped. A higher count may come from threads of the same process alone,
			// which the walk then passes over.
			if (atomic_read(&p->mm->mm_users) > 1) {
				mm = p->mm;
				// The structure reference keeps this address from being reused for another mm,
				// which would make the comparison in the walk match a stranger.
				mmgrab(mm);
			}
			task_unlock(p);
		}
	}

	task->signal->oom_score_adj = (short)oom_adj;
	// Only a capable writer using the newer interface moves the floor, up or down. Others may
	// raise the value and later return to the old floor, because their writes leave it alone.
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;
	trace_oom_score_adj_update(task);

	if (mm) {
		struct task_struct *p;
		// RCU keeps the process list walkable and its entries from being freed during the loop.
		rcu_read_lock();
		for_each_process(p) {
			if (same_thread_group(task, p))
				continue;
			/*
			 * Kernel threads and the system's first process keep their
			 * own values. Its global number: the init of the writer's
			 * pid namespace shares memory like any other process.
			 */
			if ((p->flags & PF_KTHREAD) || p->tgid == 1)
				continue;
			// The task lock holds p's mm pointer steady while it is compared.
			task_lock(p);
			if (!in_vfork(p) && process_shares_mm(p, mm)) {
				pr_info("updating oom_score_adj for %d (%s) from %d to %d because it shares mm with %d (%s). Report if this is unexpected.\n",
					task_pid_nr_ns(p, nullptr), p->comm, p->signal->oom_score_adj, oom_adj,
					task_pid_nr_ns(task, nullptr), task->comm);
				p->signal->oom_score_adj = (short)oom_adj;
				if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
					p->signal->oom_score_adj_min = (short)oom_adj;
			}
			task_unlock(p);
		}
		rcu_read_unlock();
		// Pairs with the mmgrab above, which is made exactly when mm is set.
		mmdrop(mm);
	}
err_unlock:
	mutex_unlock(&oom_adj_mutex);
	put_task_struct(task);
	return err;
}

/* At most 12 bytes, surrounding white space removed, as an integer with its base from its prefix. */
int read_adj_value(const char __user *buf, size_t *count, int *value)
{
	char buffer[PROC_NUMBUF];

	memset(buffer, 0, sizeof(buffer));
	// The caller's count is lowered as well, so that its return value tells how many bytes were
	// really used. The spare zero byte terminates the text for parsing.
	if (*count > sizeof(buffer) - 1)
		*count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, *count))
		return -EFAULT;
	return kstrtoint(strim(buffer), 0, value);
}

ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];
	int oom_adj;

	if (!task)
		return -ESRCH;
	// The maximum is handled apart because 1000 * 17 / 1000 would give 17, above the old top of
	// 15. Other values are truncated by the division: 470 gives 7990 / 1000, which is 7.
	if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
		oom_adj = OOM_ADJUST_MAX;
	else
		oom_adj = (task->signal->oom_score_adj * -OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
	put_task_struct(task);
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	int oom_adj;
	int err = read_adj_value(buf, &count, &oom_adj);
	if (err)
		return err;
	// The range is checked on the old scale, before conversion. Then -17 becomes -17000 / 17 =
	// -1000, the bottom of the new scale, and 8 becomes 8000 / 17 = 470.
	if ((oom_adj < OOM_DISABLE || oom_adj > OOM_ADJUST_MAX))
		return -EINVAL;
	/* The old scale: 15 is the top, every other value scales by 1000/17. */
	if (oom_adj == OOM_ADJUST_MAX)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
	err = __set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];

	if (!task)
		return -ESRCH;
	// Copied out before the reference is dropped, since the signal structure is reached through
	// the task.
	short oom_score_adj = task->signal->oom_score_adj;
	put_task_struct(task);
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	int oom_score_adj;
	int err = read_adj_value(buf, &count, &oom_score_adj);
	if (err)
		return err;
	// The check has to be made on the full int, because __set_oom_adj narrows the value to short:
	// 65536 would otherwise be stored as 0.
	if (oom_score_adj < OOM_SCORE_ADJ_MIN || oom_score_adj > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	err = __set_oom_adj(file, oom_score_adj, false);
	return err ? err : (ssize_t)count;
}

/* ---- coredump_filter ---- */

constexpr int MMF_DUMP_FILTER_SHIFT = 2;
// As many ones as there are filter bits, moved above the two low flag bits that are not part of
// the filter. With three filter bits it would be 7 << 2 = 0x1c.
constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT;

ssize_t proc_coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PROC_NUMBUF];
	ssize_t ret = 0;

	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		// Masking hides the unrelated flags, and the shift brings the first filter bit down to bit
		// 0, the numbering that the write handler expects. A task without an address space leaves
		// ret at 0 and reads as empty, whereas writing gives -ESRCH.
		size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
					      (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
		mmput(mm);
		ret = simple_read_from_buffer(buf, count, ppos, buffer, len);
	}
	put_task_struct(task);
	return ret;
}

ssize_t proc_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	unsigned int val;
	int ret = kstrtouint_from_user(buf, count, 0, &val);
	if (ret < 0)
		return ret;

	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	ret = -ESRCH;
	if (mm) {
		// Each bit is changed by its own atomic operation because the word also holds flags that
		// other code may change meanwhile; storing a whole new word could lose those. Writing 0x5
		// sets flag bits 2 and 4 and clears the other filter bits. Bits of val beyond the filter's
		// width are ignored.
		for (unsigned int i = 0, mask = 1; i < MMF_DUMP_FILTER_BITS; i++, mask <<= 1) {
			if (val & mask)
				set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
			else
				clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
		}
		mmput(mm);
		ret = 0;
	}
	put_task_struct(task);
	return ret ? ret : (ssize_t)count;
}

/* ---- loginuid and sessionid ---- */

/* The login user and session that auditing gives a task; only the task itself sets its login user. */
constexpr unsigned int AUDIT_UID_UNSET = 4294967295U;

ssize_t proc_loginuid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char tmpbuf[PROC_NUMBUF];

	if (!task)
		return -ESRCH;
	// The number is translated into the user namespace of the credentials the file was opened
	// with, so it does not depend on who reads from the descriptor later.
	size_t length = (size_t)snprintf(tmpbuf, sizeof(tmpbuf), "%u",
					 from_kuid(file->f_cred->user_ns, audit_get_loginuid(task)));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

ssize_t proc_loginuid_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	unsigned int loginuid;
	kuid_t kloginuid;

	rcu_read_lock();
	// pid_task gives a pointer without a reference, so it is used only under RCU and only
	// compared. The comparison is by thread: another thread of the same process is refused too.
	if (current != pid_task(proc_pid(inode), PIDTYPE_PID)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();

	// The number must arrive whole in one write at position 0; a continuation would be parsed as a
	// separate value.
	if (*ppos != 0)
		return -EINVAL;
	int rv = kstrtouint_from_user(buf, count, 10, &loginuid);
	if (rv < 0)
		return rv;
	/* The all-ones value unsets it. */
	if (loginuid == AUDIT_UID_UNSET) {
		kloginuid = INVALID_UID;
	} else {
		// An id without a mapping in the opener's namespace yields an invalid kuid. It has to be
		// refused here, because passed on it would look like the request to unset the login user.
		kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
		if (!uid_valid(kloginuid))
			return -EINVAL;
	}
	rv = audit_set_loginuid(kloginuid);
	if (rv < 0)
		return rv;
	return (ssize_t)count;
}

ssize_t proc_sessionid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char tmpbuf[PROC_NUMBUF];

	if (!task)
		return -ESRCH;
	size_t length = (size_t)snprintf(tmpbuf, sizeof(tmpbuf), "%u", audit_get_sessionid(task));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

/* ---- attr/ ---- */

ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	char *p = nullptr;

	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	// The file's own name selects the attribute, so one pair of handlers can serve differently
	// named entries.
	ssize_t length = security_getprocattr(task, (char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	// The returned text belongs to this function and is freed whether or not the copy worked;
	// kfree accepts the null that p holds when there was no text.
	kfree(p);
	return length;
}

ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);

	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length = -EINVAL;
	// Only a write at position 0 is accepted, and it is cut to one page. The rest of the branch
	// passes on the clipped count, not the caller's.
	if (*ppos == 0) {
		if (count > PAGE_SIZE)
			count = PAGE_SIZE;
		void *page = memdup_user(buf, count);
		if (IS_ERR(page)) {
			length = PTR_ERR(page);
		} else {
			// The mutex keeps an exec of the target from changing its credentials while the
			// attribute is being set. If a signal interrupts the wait, nothing has been changed
			// and only the copied buffer is freed.
			length = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
			if (!length) {
				length = security_setprocattr(task, (char *)file->f_path.dentry->d_name.name, page,
							      count);
				mutex_unlock(&task->signal->cred_guard_mutex);
			}
			kfree(page);
		}
	}
	put_task_struct(task);
	return length;
}


/* ---- timers and timerslack_ns ---- */

struct timers_private {
	// pid and ns are set once at open and stay; task and sighand are held only from timers_start
	// to timers_stop.
	struct pid *pid;
	struct task_struct *task;
	struct sighand_struct *sighand;
	struct pid_namespace *ns;
	// The interrupt state saved when the sighand lock is taken; the matching unlock needs the same
	// value.
	unsigned long flags;
};

// On success the sighand lock stays held, so the timer list cannot change while rows are shown.
// seq_file calls stop even after start has returned an error, so the failure paths release nothing
// themselves and leave it to timers_stop.
void *timers_start(struct seq_file *m, loff_t *pos)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);

	tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
	if (!tp->task)
		return ERR_PTR(-ESRCH);
	tp->sighand = lock_task_sighand(tp->task, &tp->flags);
	if (!tp->sighand)
		return ERR_PTR(-ESRCH);
	return seq_list_start(&tp->task->signal->posix_timers, *pos);
}

void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);
	return seq_list_next(v, &tp->task->signal->posix_timers, pos);
}

// Releases whatever timers_start managed to get. The lock goes before the task reference, since
// unlocking still reaches through the task.
void timers_stop(struct seq_file *m, void *)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);

	if (tp->sighand) {
		unlock_task_sighand(tp->task, &tp->flags);
		// Clearing the pointer matters because the record outlives this pass: if the next start
		// finds no task, the stop after it must not unlock again.
		tp->sighand = nullptr;
	}
	if (tp->task) {
		put_task_struct(tp->task);
		tp->task = nullptr;
	}
}

int show_timer(struct seq_file *m, void *v)
{
	static const char *const nstr[] = {
		[SIGEV_SIGNAL] = "signal",
		[SIGEV_NONE] = "none",
		[SIGEV_THREAD] = "thread",
	};
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);
	struct k_itimer *timer = list_entry(static_cast<struct list_head *>(v), struct k_itimer, list);
	int notify = timer->it_sigev_notify;
	// SIGEV_THREAD_ID is a flag mixed into the kind; without it the rest indexes nstr. The flag
	// alone leaves 0, so the row reads "signal/tid".
	int kind = notify & ~SIGEV_THREAD_ID;

	seq_printf(m, "ID: %d\n", timer->it_id);
	seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo, timer->sigq->info.si_value.sival_ptr);
	// The range test keeps an unlisted kind from indexing outside the table. The number after the
	// dot is the target's id as seen in the namespace saved at open.
	seq_printf(m, "notify: %s/%s.%d\n", kind >= 0 && kind <= SIGEV_THREAD ? nstr[kind] : "?",
		   (notify & SIGEV_THREAD_ID) ? "tid" : "pid", pid_nr_ns(timer->it_pid, tp->ns));
	seq_printf(m, "ClockID: %d\n", timer->it_clock);
	return 0;
}

constexpr struct seq_operations proc_timers_seq_ops = {
	.start = timers_start,
	.stop = timers_stop,
	.next = timers_next,
	.show = show_timer,
};

int proc_timers_open(struct inode *inode, struct file *file)
{
	// The record comes back zeroed, so task and sighand start as null, which timers_stop relies on
	// when the first start fails.
	struct timers_private *tp = static_cast<struct timers_private *>(
		__seq_open_private(file, &proc_timers_seq_ops, sizeof(struct timers_private)));
	if (!tp)
		return -ENOMEM;
	tp->pid = proc_pid(inode);
	tp->ns = proc_inode_pid_ns(inode);
	return 0;
}

/* Reading or setting another task's slack needs the right to change priorities, and the security module's consent. */
bool may_touch_timerslack(struct task_struct *p)
{
	// The capability is tested against the initial user namespace, so holding it in a nested
	// namespace only is not enough.
	return p == current || ns_capable(&init_user_ns, CAP_SYS_NICE);
}

int timerslack_ns_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *p = get_proc_task(inode);
	int err = 0;

	if (!p)
		return -ESRCH;
	// The security module is asked only about other tasks; a task looking at its own slack passes
	// both checks.
	if (!may_touch_timerslack(p))
		err = -EPERM;
	else if (p != current)
		err = security_task_getscheduler(p);
	if (!err) {
		task_lock(p);
		seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack_ns);
		task_unlock(p);
	}
	put_task_struct(p);
	return err;
}

int timerslack_ns_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, timerslack_ns_show, inode);
}

ssize_t timerslack_ns_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	unsigned long long slack_ns;
	int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
	if (err < 0)
		return err;

	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	if (!may_touch_timerslack(p))
		err = -EPERM;
	else if (p != current)
		err = security_task_setscheduler(p);
	if (err) {
		// The negative error passes through the unsigned count and is turned back by the cast in
		// the return statement.
		count = (size_t)err;
	} else {
		task_lock(p);
		// Zero is not stored as a slack of zero; it restores the task's default.
		p->timer_slack_ns = slack_ns ? slack_ns : p->default_timer_slack_ns;
		task_unlock(p);
	}
	put_task_struct(p);
	return (ssize_t)count;
}

/*
 * The identity-map files: each open holds the user namespace of the task's
 * credentials for the life of the file, so a map read or written after the
 * task has gone still reaches the namespace it was opened on.
 */
struct user_namespace *task_user_ns_get(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	rcu_read_lock();
	// The credentials may be replaced and freed at any time, so the namespace reference is taken
	// inside the RCU section. After that it no longer depends on the task.
	struct user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	put_task_struct(task);
	return ns;
}

int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	if (!ns)
		return -EINVAL;
	int ret = seq_open(file, seq_ops);
	// No release call follows a failed open, so the reference has to be dropped here.
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	// The reference now belongs to the open file; proc_id_map_release gives it back.
	static_cast<struct seq_file *>(file->private_data)->private_ = ns;
	return 0;
}

int proc_id_map_release(struct inode *inode, struct file *file)
{
	// The pointer is fetched first because seq_release frees the seq_file that holds it.
	struct user_namespace *ns = static_cast<struct user_namespace *>(
		static_cast<struct seq_file *>(file->private_data)->private_);
	put_user_ns(ns);
	return seq_release(inode, file);
}

int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

/* setgroups: anyone may read the switch; changing it takes CAP_SYS_ADMIN in the namespace. */
int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	if (!ns)
		return -ESRCH;
	int ret = -EACCES;
	// Decided once, from the mode the file is opened with; a read-only open skips the capability
	// test.
	if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN))
		goto err_put_ns;
	// Stores ns as the seq_file's private pointer, which passes the reference to the file. If this
	// fails the reference is still ours and is dropped below.
	ret = single_open(file, &proc_setgroups_show, ns);
	if (ret)
		goto err_put_ns;
	return 0;
err_put_ns:
	put_user_ns(ns);
	return ret;
}

int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(
		static_cast<struct seq_file *>(file->private_data)->private_);
	// Frees the seq_file, which is why ns was read out beforehand.
	int ret = single_release(inode, file);
	put_user_ns(ns);
	return ret;
}

} // namespace

/* ---- Single-record files ---- */

/* Resource limits, as "Limit Soft Limit Hard Limit Units". */
struct limit_names {
	const char *name;
	// Null for limits that are bare numbers; their rows end after the hard limit.
	const char *unit;
};

// Indexed by limit number in step with the rlim array, so the rows must stay in the order of the
// RLIMIT constants.
static constexpr struct limit_names lnames[RLIM_NLIMITS] = {
	{ "Max cpu time", "seconds" },
	{ "Max file size", "bytes" },
	{ "Max data size", "bytes" },
	{ "Max stack size", "bytes" },
	{ "Max core file size", "bytes" },
	{ "Max resident set", "bytes" },
	{ "Max processes", "processes" },
	{ "Max open files", "files" },
	{ "Max locked memory", "bytes" },
	{ "Max address space", "bytes" },
	{ "Max file locks", "locks" },
	{ "Max pending signals", "signals" },
	{ "Max msgqueue size", "bytes" },
	{ "Max nice priority", nullptr },
	{ "Max realtime priority", nullptr },
	{ "Max realtime timeout", "us" },
};

extern "C" int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *,
			       struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;

	// This fails once the task has been reaped, and the file is then empty. Copying under the lock
	// keeps each soft limit with its hard limit, and the printing can run after it is released.
	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(struct rlimit) * RLIM_NLIMITS);
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

extern "C" int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *,
			      struct task_struct *task)
{
	char symname[KSYM_NAME_LEN];
	unsigned long wchan = get_wchan(task);

	// A task that is not blocked, a reader without access and an address without a symbol all give
	// the same 0, so the output does not tell them apart. lookup_symbol_name returns 0 on success,
	// hence the negation.
	if (wchan && ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) && !lookup_symbol_name(wchan, symname))
		seq_printf(m, "%s", symname);
	else
		seq_putc(m, '0');
	return 0;
}

constexpr unsigned int MAX_STACK_TRACE_DEPTH = 64;

extern "C" int proc_pid_stack(struct seq_file *m, struct pid_namespace *, struct pid *,
			      struct task_struct *task)
{
	struct stack_trace trace;
	// With 8-byte longs this is 64 * 8 = 512 bytes, taken from the heap instead of this thread's
	// limited kernel stack.
	unsigned long *entries =
		static_cast<unsigned long *>(kmalloc_array(MAX_STACK_TRACE_DEPTH, sizeof(*entries), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;

	trace.nr_entries = 0;
	trace.max_entries = MAX_STACK_TRACE_DEPTH;
	trace.entries = entries;
	trace.skip = 0;

	// Both the capture and the printing run under the lock, so the stack shown belongs to the
	// program the access check was made for. On refusal only the buffer is freed.
	int err = lock_trace(task);
	if (!err) {
		save_stack_trace_tsk(task, &trace);
		for (unsigned int i = 0; i < trace.nr_entries; i++) {
			// Some architectures close a trace with an all-ones entry, which is a marker and not
			// an address.
			if (entries[i] == ULONG_MAX)
				break;
			// %pK may hide the raw address, depending on the kptr_restrict setting, while %pB
			// prints the symbol for a return address.
			seq_printf(m, "[<%pK>] %pB\n", (void *)entries[i], (void *)entries[i]);
		}
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

extern "C" int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
				struct task_struct *task)
{
	long nr;
	unsigned long args[6], sp, pc;
	int res = lock_trace(task);
	if (res)
		return res;

	// A nonzero result means the task could not be sampled because it is running. A negative nr
	// means that it is blocked outside a system call, so only the stack pointer and program
	// counter are printed.
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		seq_puts(m, "running\n");
	else if (nr < 0)
		seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1],
			   args[2], args[3], args[4], args[5], sp, pc);
	unlock_trace(task);
	return 0;
}

static int do_io_accounting(struct task_struct *task, struct seq_file *m, int whole)
{
	// The sum starts from the task's own counters; with whole equal to 0 nothing is added to them.
	struct task_io_accounting acct = task->ioac;
	unsigned long flags;

	// Taken before the access check so that an exec cannot change the target's credentials between
	// the check and the output.
	int result = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (result)
		return result;

	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		result = -EACCES;
		goto out_unlock;
	}

	// If the task has already been reaped the lock fails, and just its own counters are printed.
	if (whole && lock_task_sighand(task, &flags)) {
		struct task_struct *t = task;
		// The signal structure holds the totals of threads that have exited. The loop then visits
		// the other live threads and stops on coming back to task, which is already counted: 100
		// of its own, 30 from exited threads and 5 and 7 from two others give 142.
		task_io_accounting_add(&acct, &task->signal->ioac);
		while_each_thread(task, t)
			task_io_accounting_add(&acct, &t->ioac);
		unlock_task_sighand(task, &flags);
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
		   "cancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar,
		   (unsigned long long)acct.syscr, (unsigned long long)acct.syscw, (unsigned long long)acct.read_bytes,
		   (unsigned long long)acct.write_bytes, (unsigned long long)acct.cancelled_write_bytes);
	result = 0;
out_unlock:
	mutex_unlock(&task->signal->cred_guard_mutex);
	return result;
}

extern "C" int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
				      struct task_struct *task)
{
	return do_io_accounting(task, m, 0);
}

extern "C" int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
				       struct task_struct *task)
{
	return do_io_accounting(task, m, 1);
}

extern "C" int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *,
				    struct task_struct *task)
{
	int err = lock_trace(task);
	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

extern "C" int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *, struct pid *,
				  struct task_struct *task)
{
	// Read without a lock, so the three figures may come from slightly different moments.
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

extern "C" int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *,
			      struct task_struct *task)
{
	unsigned long totalpages = totalram_pages + (unsigned long)total_swap_pages;
	unsigned long points = 0;

	// The lock keeps the task from being removed between the pid_alive test and the scoring. A
	// task that is already dead shows 0.
	read_lock(&tasklist_lock);
	if (pid_alive(task))
		points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
	read_unlock(&tasklist_lock);
	// The score is a share of memory plus swap in thousandths: 50000 points out of 1000000 pages
	// print as 50.
	seq_printf(m, "%lu\n", points);
	return 0;
}

extern "C" {

constinit const struct inode_operations proc_tid_comm_inode_operations = {
	.permission = proc_tid_comm_permission,
	.setattr = proc_setattr,
};
// Uses mem_lseek because positions here are addresses without a file size to bound them.
constinit const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek, .read = mem_read, .write = mem_write, .open = mem_open, .release = mem_release,
};
constinit const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek, .read = environ_read, .open = environ_open, .release = mem_release,
};
constinit const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek, .read = auxv_read, .open = auxv_open, .release = mem_release,
};
// No open or release entry is needed, since a read leaves nothing attached to the file.
constinit const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek, .read = proc_pid_cmdline_read,
};
constinit const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = comm_write, .open = comm_open, .release = single_release,
};
constinit const struct file_operations proc_pid_sched_autogroup_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = sched_autogroup_write, .open = sched_autogroup_open,
	.release = single_release,
};
constinit const struct file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = sched_write, .open = sched_open, .release = single_release,
};
constinit const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek, .read = oom_adj_read, .write = oom_adj_write,
};
constinit const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek, .read = oom_score_adj_read, .write = oom_score_adj_write,
};
constinit const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek, .read = proc_coredump_filter_read, .write = proc_coredump_filter_write,
};
constinit const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek, .read = proc_loginuid_read, .write = proc_loginuid_write,
};
constinit const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek, .read = proc_sessionid_read,
};
// seq_release_private also frees the timers_private record allocated at open.
constinit const struct file_operations proc_timers_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = proc_timers_open, .release = seq_release_private,
};
constinit const struct file_operations proc_pid_set_timerslack_ns_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = timerslack_ns_write, .open = timerslack_ns_open,
	.release = single_release,
};
// The three map tables need proc_id_map_release: plain seq_release would never give back the
// namespace reference taken at open.
constinit const struct file_operations proc_uid_map_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = proc_uid_map_write, .open = proc_uid_map_open,
	.release = proc_id_map_release,
};
constinit const struct file_operations proc_gid_map_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = proc_gid_map_write, .open = proc_gid_map_open,
	.release = proc_id_map_release,
};
constinit const struct file_operations proc_projid_map_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = proc_projid_map_write, .open = proc_projid_map_open,
	.release = proc_id_map_release,
};
constinit const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek, .read = seq_read, .write = proc_setgroups_write, .open = proc_setgroups_open,
	.release = proc_setgroups_release,
};
constinit const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek, .read = proc_pid_attr_read, .write = proc_pid_attr_write,
};

} // extern "C"
