/*
 * Lock listing: the system-wide lock list (one line per held lock, its
 * waiters below it), the "lock:" lines of a descriptor's fdinfo, and the
 * report of locks still held when an inode is destroyed.
 */
#include <varno/fs.h>
#include <varno/fcntl.h>
#include <varno/fdtable.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/proc_fs.h>
#include "locks_internal.h"
#include "proc/internal.h"
#include "proc/sysfiles.h"

namespace {

/* Private state of one open lock list. */
struct locks_iterator {
	// Processor whose list holds the entry last returned; locks_next reads it to know where to
	// carry on once that list runs out.
	int li_cpu;
	// One-based number printed before the row, one ahead of the seq_file position. Waiters print
	// the number of the lock they wait for.
	loff_t li_pos;
};

/*
 * The pid namespace the list is read in: that of the proc instance the file
 * belongs to (a walk driven without a proc file reads in the caller's).
 */
struct pid_namespace *locks_reader_ns(struct seq_file *f)
{
	const struct inode *inode = f->file ? file_inode(f->file) : nullptr;

	return inode ? proc_inode_pid_ns(inode) : task_active_pid_ns(current);
}

const char *lock_type_name(struct file_lock *fl)
{
	// With LOCK_MAND set the type is a set of flag bits, so it must be tested before the
	// comparisons with F_ values below. Names are padded to five characters to keep the columns
	// aligned.
	if (fl->fl_type & LOCK_MAND) {
		bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;

		return r ? (w ? "RW   " : "READ ") : (w ? "WRITE" : "NONE ");
	}
	if (fl->fl_flags & (FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING))
		return fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
	return fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
}

/*
 * The per-processor held-lock lists walked as one sequence: processor by
 * processor in ascending number, newest first within one.
 */
struct file_lock *locks_seq_at(struct locks_iterator *iter, loff_t pos)
{
	// Counts pos down over the entries. With two locks on processor 0 and three on processor 1,
	// pos 3 passes both of the first and one of the second, then returns processor 1's second
	// lock. A pos past the end gives null.
	int cpu;

	for (cpu = 0; (unsigned int)cpu < nr_cpu_ids; cpu++) {
		struct file_lock *fl;

		if (!cpu_possible(cpu))
			continue;
		hlist_for_each_entry(fl, &per_cpu(file_lock_list, cpu).hlist, fl_link) {
			if (pos-- == 0) {
				iter->li_cpu = cpu;
				return fl;
			}
		}
	}
	return nullptr;
}

void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = static_cast<struct locks_iterator *>(f->private_);

	// Recomputed on each start, because seq_file may stop and restart the walk at a later position
	// between reads.
	iter->li_pos = *pos + 1;
	// This may sleep, so it has to come before the spinlock. Both locks stay held until
	// locks_stop, which seq_file calls even when start returns null; that keeps locks_next's
	// pointers valid between calls.
	percpu_down_write(&file_rwsem);
	spin_lock(&blocked_lock_lock);
	return locks_seq_at(iter, *pos);
}

void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = static_cast<struct locks_iterator *>(f->private_);
	struct file_lock *fl = static_cast<struct file_lock *>(v);
	struct hlist_node *next = fl->fl_link.next;
	int cpu;

	++iter->li_pos;
	++*pos;
	if (next)
		return hlist_entry(next, struct file_lock, fl_link);
	// The current list is exhausted: move to the next processor with a non-empty list, recording
	// it so the following call continues from there.
	for (cpu = iter->li_cpu + 1; (unsigned int)cpu < nr_cpu_ids; cpu++) {
		struct hlist_head *head;

		if (!cpu_possible(cpu))
			continue;
		head = &per_cpu(file_lock_list, cpu).hlist;
		if (head->first) {
			iter->li_cpu = cpu;
			return hlist_entry(head->first, struct file_lock, fl_link);
		}
	}
	return nullptr;
}

void locks_stop(struct seq_file *f, void *v)
{
	spin_unlock(&blocked_lock_lock);
	percpu_up_write(&file_rwsem);
}

int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = static_cast<struct locks_iterator *>(f->private_);
	struct file_lock *fl = static_cast<struct file_lock *>(v);
	struct file_lock *bfl;

	// Checked here as well as in lock_get_status so that the waiters of a hidden holder are
	// skipped with it. The position still advances, so the reader sees a gap in the numbering.
	if (fl->fl_nspid && !pid_nr_ns(fl->fl_nspid, locks_reader_ns(f)))
		return 0;
	lock_get_status(f, fl, iter->li_pos, "");
	// The holder's fl_block is the list head and each waiter's fl_block is its link. A waiter on
	// lock 3 starts with "3: ->".
	list_for_each_entry(bfl, &fl->fl_block, fl_block)
		lock_get_status(f, bfl, iter->li_pos, " ->");
	return 0;
}

const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

int locks_open(struct inode *inode, struct file *filp)
{
	// Allocates the iterator as the seq_file's private data; seq_release_private in the file
	// operations frees it.
	return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

void locks_dump_ctx_list(struct list_head *list, const char *list_type)
{
	struct file_lock *fl;

	list_for_each_entry(fl, list, fl_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, fl->fl_owner,
			fl->fl_flags, fl->fl_type, fl->fl_pid);
}

} // namespace

const struct file_operations proc_locks_operations = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_open,
	.release = seq_release_private,
};

void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	pid_t fl_pid;

	if (fl->fl_nspid) {
		/* A holder invisible to the reader is not listed at all. */
		fl_pid = pid_nr_ns(fl->fl_nspid, locks_reader_ns(f));
		// Must return before anything is printed, or a partial row would remain.
		if (fl_pid == 0)
			return;
	} else {
		// No pid reference to translate, so the stored number is printed as it is, whatever the
		// reader's namespace.
		fl_pid = (pid_t)fl->fl_pid;
	}

	seq_printf(f, "%lld:%s ", (long long)id, pfx);
	if (IS_POSIX(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (IS_OFDLCK(fl))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		if (fl->fl_type & LOCK_MAND)
			seq_puts(f, "FLOCK  MSNFS     ");
		else
			seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (IS_LEASE(fl)) {
		if (fl->fl_flags & FL_DELEG)
			seq_puts(f, "DELEG  ");
		else
			seq_puts(f, "LEASE  ");
		// A pending break takes precedence over the other states; without one, an entry with no
		// file is shown as the breaker.
		if (fl->fl_flags & (FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	seq_printf(f, "%s ", lock_type_name(fl));
	if (inode)
		seq_printf(f, "%d %02x:%02x:%ld ", fl_pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
			   (long)inode->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", fl_pid);
	// Only POSIX-style locks print their range: start 100 and end 199 give "100 199", while an end
	// of FL_OFFSET_MAX gives "100 EOF". Others are shown as covering the whole file.
	if (IS_POSIX(fl)) {
		if (fl->fl_end == FL_OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct list_head *lists[3];
	struct file_lock *fl;
	int id = 0;

	if (!ctx)
		return;
	lists[0] = &ctx->flc_flock;
	lists[1] = &ctx->flc_posix;
	lists[2] = &ctx->flc_lease;
	// Held across all three lists, so the rows form one consistent snapshot; released when the
	// guard leaves scope.
	SpinLock guard(ctx->flc_lock);
	for (struct list_head *head : lists) {
		list_for_each_entry(fl, head, fl_list) {
			if (fl->fl_file != filp)
				continue;
			// The owner may be the descriptor table or the open file itself. Locks taken through
			// the same file under another table are left out.
			if (fl->fl_owner != files && fl->fl_owner != filp)
				continue;
			// Counts matching locks only, and runs on across the three lists.
			id++;
			seq_puts(f, "lock:\t");
			lock_get_status(f, fl, id, "");
		}
	}
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = inode->i_flctx;

	if (!ctx)
		return;
	// Leftover locks are only reported; the context is released either way.
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
			MINOR(inode->i_sb->s_dev), (unsigned long)inode->i_ino);
		locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
		locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
		locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
	}
	// Cleared before the record is freed so the inode never points at freed memory.
	inode->i_flctx = nullptr;
	locks_free_context_record(ctx);
}

extern "C" int __init proc_locks_init(void)
{
	proc_create("locks", 0, nullptr, &proc_locks_operations);
	return 0;
}
fs_initcall(proc_locks_init);
