/*
 * Directory notification: fcntl(fd, F_NOTIFY, mask) asks for a signal to
 * the descriptor's owner whenever entries of the directory, or the files in
 * it, change. There are no event records; the notice is the signal itself.
 *
 * Every request of every process hangs off one group. A watched directory
 * has one mark of it, whose request list (dn) is guarded by the mark's lock;
 * the mark's mask is NOTIFY_EVENT_ON_CHILD plus the OR of its requests.
 * Lock order: dnotify_group's mark_mutex -> the mark's lock -> the
 * descriptor-table lookup and the owner change. Marks are attached and
 * detached only under mark_mutex, so a close cannot detach the mark while a
 * request is being installed on it.
 */
#include <varno/dnotify.h>
#include <varno/fsnotify_backend.h>
#include <varno/fcntl.h>
#include <varno/fdtable.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>

int dir_notify_enable = 1;	/* /proc/sys/fs/dir-notify-enable */

namespace {

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;	/* requests; under fsn_mark.lock */
};

struct kmem_cache *dnotify_struct_cache;
struct kmem_cache *dnotify_mark_cache;
struct fsnotify_group *dnotify_group;
atomic_t live_marks = ATOMIC_INIT(0);

struct dnotify_mark *to_dn_mark(struct fsnotify_mark *fsn_mark)
{
	return container_of(fsn_mark, struct dnotify_mark, fsn_mark);
}

/* The fcntl argument as notification bits. */
u32 convert_arg(unsigned long arg)
{
	u32 new_mask = NOTIFY_EVENT_ON_CHILD;

	if (arg & DN_MULTISHOT)
		new_mask |= NOTIFY_DN_MULTISHOT;
	if (arg & DN_DELETE)
		new_mask |= NOTIFY_DELETE | NOTIFY_MOVED_FROM;
	if (arg & DN_MODIFY)
		new_mask |= NOTIFY_MODIFY;
	if (arg & DN_ACCESS)
		new_mask |= NOTIFY_ACCESS;
	if (arg & DN_ATTRIB)
		new_mask |= NOTIFY_ATTRIB;
	if (arg & DN_RENAME)
		new_mask |= NOTIFY_DN_RENAME;
	if (arg & DN_CREATE)
		new_mask |= NOTIFY_CREATE | NOTIFY_MOVED_TO;
	return new_mask;
}

/*
 * The mark's lock held: its mask becomes the OR of its requests. Tells the
 * directory when that changed what the directory's summary may hold.
 */
void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
	u32 new_mask = 0;

	for (struct dnotify_struct *dn = to_dn_mark(fsn_mark)->dn; dn; dn = dn->dn_next)
		new_mask |= (dn->dn_mask & ~NOTIFY_DN_MULTISHOT);
	new_mask |= NOTIFY_EVENT_ON_CHILD;
	if (fsn_mark->mask == new_mask)
		return;
	fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
	if (fsn_mark->inode)
		fsnotify_recalc_inode_mask(fsn_mark->inode);
}

int dnotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			 struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, const void *data, int data_type,
			 const unsigned char *file_name, u32 cookie)
{
	/* Only directories are watched this way, and never through a mount. */
	if (!S_ISDIR(inode->i_mode) || !inode_mark)
		return 0;
	BUG_ON(vfsmount_mark);

	struct dnotify_mark *dn_mark = to_dn_mark(inode_mark);
	u32 test_mask = mask & ~NOTIFY_EVENT_ON_CHILD;

	SpinLock guard(inode_mark->lock);
	struct dnotify_struct **prev = &dn_mark->dn;
	struct dnotify_struct *dn;
	while ((dn = *prev) != nullptr) {
		if (!(dn->dn_mask & test_mask)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, FASYNC_POLL_MSG);
		if (dn->dn_mask & NOTIFY_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(inode_mark);
		}
	}
	return 0;
}

void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	struct dnotify_mark *dn_mark = to_dn_mark(fsn_mark);

	/* A request left behind would point at freed memory. */
	BUG_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
	atomic_dec(&live_marks);
}

constinit const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
};

/*
 * Merges the request into an existing one of the same descriptor table and
 * file; the mark's lock held. False when there is none.
 */
bool attach_to_existing(struct dnotify_mark *dn_mark, u32 mask, struct file *filp, int fd,
			struct files_struct *id)
{
	for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return true;
		}
	}
	return false;
}

int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0,
						 SLAB_PANIC, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0,
					       SLAB_PANIC, nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	return 0;
}
device_initcall(dnotify_init);

} // namespace

long dnotify_live_marks(void)
{
	return atomic_read(&live_marks);
}

void dnotify_flush(struct file *filp, void *id)
{
	struct inode *inode = file_inode(filp);

	if (!S_ISDIR(inode->i_mode))
		return;

	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	if (!fsn_mark)
		return;
	struct dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
	bool free = false;

	mutex_lock(&dnotify_group->mark_mutex);
	spin_lock(&fsn_mark->lock);
	struct dnotify_struct **prev = &dn_mark->dn;
	struct dnotify_struct *dn;
	while ((dn = *prev) != nullptr) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(fsn_mark);
			break;
		}
		prev = &dn->dn_next;
	}
	spin_unlock(&fsn_mark->lock);

	/* Nothing left to watch for: the mark goes (freed once the mutex is dropped). */
	if (!dn_mark->dn) {
		fsnotify_detach_mark(fsn_mark);
		free = true;
	}
	mutex_unlock(&dnotify_group->mark_mutex);

	if (free)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	struct files_struct *id = current->files;
	int error = 0;

	if (!dir_notify_enable)
		return -EINVAL;

	/* A request with no event bit withdraws this file's request. */
	if ((arg & ~(unsigned long)DN_MULTISHOT & 0xffffffffUL) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}

	struct inode *inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;

	struct dnotify_struct *dn =
		static_cast<struct dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
	if (!dn)
		return -ENOMEM;
	struct dnotify_mark *new_dn_mark =
		static_cast<struct dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	atomic_inc(&live_marks);

	u32 mask = convert_arg(arg);
	struct fsnotify_mark *new_fsn_mark = &new_dn_mark->fsn_mark;
	fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
	new_fsn_mark->mask = mask;
	new_dn_mark->dn = nullptr;

	struct fsnotify_mark *fsn_mark;
	struct dnotify_mark *dn_mark;
	bool destroy = false;

	mutex_lock(&dnotify_group->mark_mutex);
	fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
	if (fsn_mark) {
		dn_mark = to_dn_mark(fsn_mark);
		spin_lock(&fsn_mark->lock);
	} else {
		error = fsnotify_add_mark_locked(new_fsn_mark, dnotify_group, inode, nullptr, 0);
		if (error) {
			mutex_unlock(&dnotify_group->mark_mutex);
			fsnotify_put_mark(new_fsn_mark);
			kmem_cache_free(dnotify_struct_cache, dn);
			return error;
		}
		fsn_mark = new_fsn_mark;
		dn_mark = new_dn_mark;
		spin_lock(&fsn_mark->lock);
		/* Ours now: the creation reference is the lookup reference dropped below. */
		new_fsn_mark = nullptr;
	}

	/* Closed while we were setting up: nothing to install. */
	rcu_read_lock();
	struct file *f = fcheck_files(id, (unsigned int)fd);
	rcu_read_unlock();
	if (f != filp) {
		/* A mark this call attached must not stay without requests. */
		if (!dn_mark->dn)
			destroy = true;
		goto out;
	}

	__f_setown(filp, task_tgid(current), FOWN_PIDTYPE_PID, 0);

	if (attach_to_existing(dn_mark, mask, filp, fd, id)) {
		/* The record was not needed. */
	} else {
		dn->dn_mask = mask;
		dn->dn_fd = fd;
		dn->dn_filp = filp;
		dn->dn_owner = id;
		dn->dn_next = dn_mark->dn;
		dn_mark->dn = dn;
		dn = nullptr;
	}
	dnotify_recalc_inode_mask(fsn_mark);

out:
	spin_unlock(&fsn_mark->lock);
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	mutex_unlock(&dnotify_group->mark_mutex);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	if (new_fsn_mark)
		fsnotify_put_mark(new_fsn_mark);
	return error;
}
