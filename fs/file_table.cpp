/*
 * Open-file objects: allocation against the system-wide limit, references
 * and the final release.
 *
 * The last fput never releases in the caller's context: the caller may hold
 * locks the release path takes (the file system's release, the mount). A
 * task releases its files on its way back to user mode through task work;
 * kernel threads, interrupt context and tasks past their last task work
 * push the file on a lock-less list that a work item drains a tick later.
 * The object itself is freed after an RCU grace period, because lock-free
 * descriptor lookups may still be looking at it.
 */
#include <varno/sysctl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/integrity.h>
#include <varno/eventpoll.h>
#include <varno/fsnotify.h>
#include <varno/pid.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/slab.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/task_work.h>
#include <varno/workqueue.h>
#include <varno/llist.h>
#include <varno/percpu_counter.h>
#include <varno/security.h>
#include <varno/capability.h>
#include <varno/module.h>
#include <varno/rcupdate.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/cdev.h>
#include <varno/mm.h>
#include <varno/vmstat.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "internal.h"

extern "C" {
struct files_stat_struct files_stat = {
	.nr_files = 0,
	.nr_free_files = 0,
	.max_files = NR_FILE,
};
}

namespace {

struct kmem_cache *filp_cachep;
constinit struct percpu_counter nr_files;
/* The highest count already reported by the limit message. */
unsigned long old_max;

void file_free_rcu(struct callback_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);

	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

void file_free(struct file *f)
{
	percpu_counter_dec(&nr_files);
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;

	fsnotify_close(file);
	/* Epoll instances watching the file let go of it before it goes. */
	eventpoll_release(file);
	locks_remove_file(file);
	if (unlikely(file->f_flags & FASYNC) && file->f_op && file->f_op->fasync)
		file->f_op->fasync(-1, file, 0);
	if (inode && !(file->f_mode & FM_PATH))
		ima_file_free(file);
	if (file->f_op && file->f_op->release)
		file->f_op->release(inode, file);
	security_file_free(file);
	if (unlikely(inode && S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH)))
		cdev_put(inode->i_cdev);
	if (file->f_op)
		module_put(file->f_op->owner);
	put_pid(file->f_owner.pid);
	if (inode && (file->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		i_readcount_dec(inode);
	if (file->f_mode & FM_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(mnt);
	}
	file->f_path.dentry = nullptr;
	file->f_path.mnt = nullptr;
	file->f_inode = nullptr;
	file_free(file);
	dput(dentry);
	mntput(mnt);
}

void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_u.fu_rcuhead));
}

constinit struct llist_head delayed_fput_list;

void delayed_fput(struct work_struct *unused)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);

	while (node) {
		struct llist_node *next = node->next;

		__fput(container_of(node, struct file, f_u.fu_llist));
		node = next;
	}
}

DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

} // namespace

unsigned long get_nr_files_exact(void)
{
	files_stat.nr_files = (unsigned long)percpu_counter_sum_positive(&nr_files);
	return files_stat.nr_files;
}

/* About 10 % of the memory not in use at start-up, counted in KiB, and never below NR_FILE. */
unsigned long files_maxfiles_for(unsigned long totalram, unsigned long free)
{
	unsigned long used = totalram > free ? totalram - free : 0;
	unsigned long reserve = min(3 * used / 2, totalram - 1);
	unsigned long n = (totalram - reserve) * (PAGE_SIZE / 1024) / 10;

	return max(n, (unsigned long)NR_FILE);
}

extern "C" {

/* The cheap count, never negative. */
long get_nr_files(void)
{
	return percpu_counter_read_positive(&nr_files);
}

/* "file-nr": the exact count is taken first. */
int proc_nr_files(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	get_nr_files_exact();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

unsigned long get_max_files(void)
{
	return files_stat.max_files;
}
EXPORT_SYMBOL_GPL(get_max_files);

struct file *get_empty_filp(void)
{
	const struct cred *cred = current_cred();
	struct file *f;
	int error;

	/* Privileged tasks may go over the limit; the cheap count is confirmed before failing. */
	if ((unsigned long)get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		if ((unsigned long)percpu_counter_sum_positive(&nr_files) >= files_stat.max_files)
			goto over;
	}

	f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (unlikely(!f))
		return (struct file *)ERR_PTR(-ENOMEM);

	percpu_counter_inc(&nr_files);
	f->f_cred = get_cred(cred);
	error = security_file_alloc(f);
	if (unlikely(error)) {
		file_free(f);
		return (struct file *)ERR_PTR(error);
	}

	atomic_long_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	return f;

over:
	if ((unsigned long)get_nr_files() > old_max) {
		pr_info("VFS: file-max limit %lu reached\n", get_max_files());
		old_max = (unsigned long)get_nr_files();
	}
	return (struct file *)ERR_PTR(-ENFILE);
}

struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
	struct file *file = get_empty_filp();

	if (IS_ERR(file))
		return file;

	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = path->dentry->d_inode->i_mapping;
	if ((mode & FM_READ) && likely(fop->read || fop->read_iter))
		mode |= FM_CAN_READ;
	if ((mode & FM_WRITE) && likely(fop->write || fop->write_iter))
		mode |= FM_CAN_WRITE;
	file->f_mode = mode;
	file->f_op = fop;
	if ((mode & (FM_READ | FM_WRITE)) == FM_READ)
		i_readcount_inc(path->dentry->d_inode);
	return file;
}
EXPORT_SYMBOL(alloc_file);

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	/* A worker that took the list before us finishes its files too. */
	flush_delayed_work(&delayed_fput_work);
}

void fput(struct file *file)
{
	if (atomic_long_add_return(-1, &file->f_count) != 0)
		return;

	struct task_struct *task = current;

	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&file->f_u.fu_rcuhead, ____fput);
		if (!task_work_add(task, &file->f_u.fu_rcuhead, true))
			return;
		/* The task has run its last task work (exit): the worker releases it. */
	}
	if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}
EXPORT_SYMBOL(fput);

void __fput_sync(struct file *file)
{
	if (atomic_long_add_return(-1, &file->f_count) == 0) {
		BUG_ON(!(current->flags & PF_KTHREAD));
		__fput(file);
	}
}
EXPORT_SYMBOL(__fput_sync);

void put_filp(struct file *file)
{
	if (atomic_long_add_return(-1, &file->f_count) == 0) {
		security_file_free(file);
		file_free(file);
	}
}

void __init files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					nullptr);
	percpu_counter_init(&nr_files, 0, GFP_KERNEL);
}

void __init files_maxfiles_init(void)
{
	files_stat.max_files = files_maxfiles_for(totalram_pages, global_page_state(NR_FREE_PAGES));
}

} // extern "C"
