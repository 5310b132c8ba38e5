/*
 * The inotify system calls and the instance file: creating instances,
 * adding, changing and removing watches, and reading the queued records.
 *
 * An instance is a notification group whose private part maps watch
 * descriptors to inode marks; each table entry holds one mark reference.
 * Both instances and watches are counted against the creating user.
 */
#include <varno/fsnotify_backend.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/namei.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include "inotify.h"
#include "../notify_internal.h"

/*
 * /proc/sys/fs/inotify/max_user_instances, max_user_watches and
 * max_queued_events (mode 0644, values of at least 0).
 */
int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

struct kmem_cache *inotify_inode_mark_cachep;

namespace {

/* The bits a record reports, and those the mark keeps of a request. */
constexpr u32 REPORT_MASK = INOTIFY_REPORT_BITS;
// The request bits that steer a single call, such as INOTIFY_MASK_ADD or INOTIFY_ONLYDIR, are left
// out of the mark.
constexpr u32 MARK_KEEPS = IN_ALL_EVENTS | NOTIFY_ONESHOT | NOTIFY_EXCL_UNLINK;

size_t round_event_name_len(struct fsnotify_event *fsn_event)
{
	return inotify_name_field(INOTIFY_E(fsn_event)->name_len);
}

/*
 * The oldest event if a whole record of it fits in count (removed from the
 * queue), NULL when the queue is empty, -EINVAL when it does not fit.
 */
struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	size_t event_size = sizeof(struct inotify_event);
	struct fsnotify_event *event;

	// One hold of the lock covers the peek, the size test and the removal, so the event measured
	// is the event taken even with several readers on the same instance.
	spin_lock(&group->notification_lock);
	if (fsnotify_notify_queue_is_empty(group)) {
		spin_unlock(&group->notification_lock);
		return nullptr;
	}
	event = fsnotify_peek_first_event(group);
	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	event_size += round_event_name_len(event);
	// A record is never split. With a 5-byte name it needs 16 + 16 = 32 bytes, so a count of 31
	// gives -EINVAL and leaves the event queued for a larger read.
	if (event_size > count) {
		spin_unlock(&group->notification_lock);
		return static_cast<struct fsnotify_event *>(ERR_PTR(-EINVAL));
	}
	// From here the event belongs to the caller, which has to destroy it.
	fsnotify_remove_first_event(group);
	spin_unlock(&group->notification_lock);
	return event;
}

/* Header, name, NUL padding; the record's size or -EFAULT. */
ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fsn_event, char __user *buf)
{
	struct inotify_event_info *event = INOTIFY_E(fsn_event);
	struct inotify_event rec;
	size_t name_field = round_event_name_len(fsn_event);
	static const char zeros[16] = {};

	pr_debug("%s: group=%p kevent=%p\n", __func__, group, fsn_event);
	rec.wd = event->wd;
	rec.mask = fsn_event->mask & REPORT_MASK;
	rec.cookie = event->sync_cookie;
	rec.len = (u32)name_field;
	if (copy_to_user(buf, &rec, sizeof(rec)))
		return -EFAULT;
	buf += sizeof(rec);
	if (name_field) {
		size_t name_len = (size_t)event->name_len;
		if (copy_to_user(buf, event->name, name_len))
			return -EFAULT;
		// The padding also supplies the NUL. A 5-byte name has a 16-byte field and gets 11 zeros;
		// a 15-byte name gets 1; a 16-byte name has a 32-byte field and gets 16, the most there
		// can be, which is the size of zeros.
		if (copy_to_user(buf + name_len, zeros, name_field - name_len))
			return -EFAULT;
	}
	return (ssize_t)(sizeof(rec) + name_field);
}

ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);
	char __user *start = buf;
	ssize_t ret = 0;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	// Joining the wait queue before the first look at the event queue means that an event queued
	// between an empty look and wait_woken still ends the sleep.
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		struct fsnotify_event *kevent = get_one_event(group, count);
		if (kevent) {
			// The value means something only if the pointer is an error; for a real event the copy
			// below overwrites it.
			ret = PTR_ERR(kevent);
			if (IS_ERR(kevent))
				break;
			ret = copy_event_to_user(group, kevent, buf);
			// The event has already left the queue, so it is destroyed whether or not the copy
			// worked; a record that faulted is not delivered again.
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			continue;
		}
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		// Sleep only while nothing has been copied. A read that has delivered at least one record
		// returns with it once the queue is empty.
		if (start != buf)
			break;
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&group->notification_waitq, &wait);

	// Records already copied outweigh -EAGAIN, -ERESTARTSYS and the -EINVAL of a next record that
	// doesn't fit: two 16-byte records followed by one too large return 32. Only -EFAULT is
	// reported in spite of them.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

unsigned int inotify_poll(struct file *file, poll_table *wait)
{
	return fsnotify_queue_poll(file, wait);
}

long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);

	pr_debug("%s: group=%p cmd=%u\n", __func__, group, cmd);
	if (cmd != NOTIFY_FIONREAD)
		return -ENOTTY;
	// Adds up the padded record sizes, the same sum get_one_event uses, so the answer matches what
	// reads will deliver.
	return put_user(fsnotify_queue_bytes(group, [](struct fsnotify_event *ev) {
			return (int)sizeof(struct inotify_event) + (int)round_event_name_len(ev);
		}), (int __user *)arg);
}

int inotify_release(struct inode *ignored, struct file *file)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);

	pr_debug("%s: group=%p\n", __func__, group);
	fsnotify_destroy_group(group);
	return 0;
}

constinit const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

// On success the caller owns a reference to path and must drop it with path_put; on failure
// nothing is left to release. Read permission on the inode is required, whatever events are asked
// for.
int inotify_find_inode(const char __user *dirname, struct path *path, unsigned int flags)
{
	int error = user_path_at(AT_FDCWD, dirname, flags, path);
	if (error)
		return error;
	error = inode_permission(path->dentry->d_inode, MAY_READ);
	if (error)
		path_put(path);
	return error;
}

int update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
	if (!fsn_mark)
		return -ENOENT;

	// These three bits are set whatever the caller asked for: removal and unmount records must get
	// through, and the child bit lets a watched directory hear of its entries.
	u32 mask = NOTIFY_IGNORED | NOTIFY_EVENT_ON_CHILD | NOTIFY_UNMOUNT | (arg & MARK_KEEPS);
	spin_lock(&fsn_mark->lock);
	u32 old_mask = fsn_mark->mask;
	// With a watch on IN_CREATE, a request for IN_DELETE replaces it, while the same request with
	// INOTIFY_MASK_ADD leaves both.
	if (arg & INOTIFY_MASK_ADD)
		mask |= old_mask;
	fsnotify_set_mark_mask_locked(fsn_mark, mask);
	u32 new_mask = fsn_mark->mask;
	spin_unlock(&fsn_mark->lock);

	// The inode's summary mask needs recomputing only if this mark lost a bit, which may have been
	// the last use of it, or gained one the summary lacks. Dispatch tests the summary first, so a
	// missing bit would hide events from the watch.
	if (old_mask != new_mask) {
		bool dropped = (old_mask & ~new_mask) != 0;
		bool do_inode = (new_mask & ~inode->i_fsnotify_mask) != 0;
		if (dropped || do_inode)
			fsnotify_recalc_inode_mask(inode);
	}

	// A changed watch keeps its descriptor.
	int ret = INOTIFY_M(fsn_mark)->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

int inotify_add_to_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	spinlock_t *lock = &group->inotify_data.idr_lock;
	int ret;

	// Memory is set aside while sleeping is still allowed, because the allocation below runs under
	// a spinlock.
	idr_preload(GFP_KERNEL);
	spin_lock(lock);
	// Descriptors start at 1, and the end of 0 sets no upper bound of its own. Cyclic allocation
	// moves on past numbers just released, so a late rm_watch with an old descriptor is less
	// likely to hit a newer watch.
	ret = idr_alloc_cyclic(&group->inotify_data.idr, i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		// The number and the table's reference are set under the lock that made the entry visible,
		// so no lookup holding idr_lock finds an entry without them.
		i_mark->wd = ret;
		fsnotify_get_mark(&i_mark->fsn_mark);
	}
	spin_unlock(lock);
	idr_preload_end();
	return ret < 0 ? ret : 0;
}

/* Takes a new watch out of the table again after its attach failed. */
void inotify_drop_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	SpinLock guard(group->inotify_data.idr_lock);
	// A wd of -1 means the table holds neither the entry nor its reference, so there is nothing to
	// give back.
	if (i_mark->wd != -1) {
		idr_remove(&group->inotify_data.idr, i_mark->wd);
		i_mark->wd = -1;
		fsnotify_put_mark(&i_mark->fsn_mark);
	}
}

int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	u32 mask = NOTIFY_IGNORED | NOTIFY_EVENT_ON_CHILD | NOTIFY_UNMOUNT | (arg & MARK_KEEPS);
	auto *tmp_i_mark =
		static_cast<struct inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
	int ret;

	if (unlikely(!tmp_i_mark))
		return -ENOMEM;
	atomic_long_add(1, &inotify_live_marks);
	fsnotify_init_mark(&tmp_i_mark->fsn_mark, inotify_free_mark);
	tmp_i_mark->fsn_mark.mask = mask;
	tmp_i_mark->wd = -1;

	/*
	 * The watch is counted before it is made: a test of the count and a
	 * later increment would let the user's instances, each under its own
	 * mark_mutex, all pass the test at once and end above the limit.
	 */
	atomic_t *watches = &group->inotify_data.user->inotify_watches;
	ret = -ENOSPC;
	// The count already includes this watch: with a limit of 8192, the 8192nd passes and the
	// 8193rd is refused and uncounted.
	if (atomic_inc_return(watches) > inotify_max_user_watches)
		goto out_uncount;

	// The descriptor must exist before the mark is attached, since an event can arrive as soon as
	// it is, and inotify_handle_event copies wd into the record.
	ret = inotify_add_to_idr(group, tmp_i_mark);
	if (ret)
		goto out_uncount;

	ret = fsnotify_add_mark_locked(&tmp_i_mark->fsn_mark, group, inode, nullptr, 0);
	if (ret) {
		inotify_drop_from_idr(group, tmp_i_mark);
		goto out_uncount;
	}
	/* From here the count is given back when the watch's mark starts being freed. */
	ret = tmp_i_mark->wd;
	goto out;
out_uncount:
	atomic_dec(watches);
out:
	// Drops the creator's reference on both paths; after success the table's own reference keeps
	// the mark.
	fsnotify_put_mark(&tmp_i_mark->fsn_mark);
	return ret;
}

} // namespace

int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	int ret;

	// Held over both the lookup and the addition, so two callers can't each miss the other's watch
	// and add a second one for the same inode.
	MutexGuard guard(group->mark_mutex);
	ret = update_existing_watch(group, inode, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, inode, arg);
	return ret;
}

struct fsnotify_group *inotify_group_of(struct file *file)
{
	// The operations table identifies an instance; private_data of another kind of file must not
	// be read as a group.
	return file->f_op == &inotify_fops ? static_cast<struct fsnotify_group *>(file->private_data) : nullptr;
}

struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
	if (IS_ERR(group))
		return group;
	// Set up before the first step that can fail, because destroying the group ends in
	// inotify_free_group_priv, which walks and destroys this table.
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);

	auto *oevent = static_cast<struct inotify_event_info *>(
		kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL));
	if (unlikely(!oevent)) {
		// The user is still null from the zeroed allocation, so the teardown skips the instance
		// count, which hasn't been raised yet.
		fsnotify_destroy_group(group);
		return static_cast<struct fsnotify_group *>(ERR_PTR(-ENOMEM));
	}
	atomic_long_add(1, &inotify_live_events);
	// Allocated up front so that reporting a full queue needs no memory at that moment. It belongs
	// to the group, and fsnotify_destroy_group frees it.
	group->overflow_event = &oevent->fse;
	fsnotify_init_event(group->overflow_event, nullptr, NOTIFY_Q_OVERFLOW);
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;

	group->max_events = max_events;
	group->inotify_data.user = get_uid(current_user());

	// Counted before the test, as watches are. Over the limit, destroying the group also lowers
	// the count and releases the user, so neither is undone here.
	if (atomic_inc_return(&group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
		fsnotify_destroy_group(group);
		return static_cast<struct fsnotify_group *>(ERR_PTR(-EMFILE));
	}
	return group;
}

SYSCALL_DEFINE1(inotify_init1, int, flags)
{
	struct fsnotify_group *group;
	int ret;

	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;

	group = inotify_new_group((unsigned int)inotify_max_queued_events);
	if (IS_ERR(group))
		return PTR_ERR(group);

	// Once this succeeds the file owns the group and inotify_release destroys it; on failure no
	// file does, so it is destroyed here.
	ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

SYSCALL_DEFINE0(inotify_init)
{
	return sys_inotify_init1(0);
}

SYSCALL_DEFINE3(inotify_add_watch, int, fd, const char __user *, pathname, u32, mask)
{
	struct fsnotify_group *group;
	struct path path;
	unsigned int flags = 0;
	int ret;

	if (unlikely(!mask || (mask & ~INOTIFY_REQUEST_BITS)))
		return -EINVAL;

	struct fd f = fdget((unsigned int)fd);
	if (unlikely(!f.file))
		return -EBADF;
	group = inotify_group_of(f.file);
	if (unlikely(!group)) {
		ret = -EINVAL;
		goto fput_and_out;
	}

	if (!(mask & INOTIFY_DONT_FOLLOW))
		flags |= LK_FOLLOW;
	if (mask & INOTIFY_ONLYDIR)
		flags |= LK_DIRECTORY;

	ret = inotify_find_inode(pathname, &path, flags);
	if (ret)
		goto fput_and_out;

	// The path's reference keeps the inode in place for this call, so it is dropped only
	// afterwards.
	ret = inotify_update_watch(group, path.dentry->d_inode, mask);
	path_put(&path);
fput_and_out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE2(inotify_rm_watch, int, fd, s32, wd)
{
	struct fsnotify_group *group;
	struct inotify_inode_mark *i_mark;
	int ret = -EINVAL;

	struct fd f = fdget((unsigned int)fd);
	if (unlikely(!f.file))
		return -EBADF;
	group = inotify_group_of(f.file);
	if (unlikely(!group))
		goto out;

	// The reference must be taken under idr_lock: remove_from_idr drops the table's reference
	// under the same lock, and the mark could otherwise be freed between lookup and use.
	spin_lock(&group->inotify_data.idr_lock);
	i_mark = static_cast<struct inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
	if (i_mark)
		fsnotify_get_mark(&i_mark->fsn_mark);
	spin_unlock(&group->inotify_data.idr_lock);
	if (!i_mark)
		goto out;

	ret = 0;
	fsnotify_destroy_mark(&i_mark->fsn_mark, group);
	fsnotify_put_mark(&i_mark->fsn_mark);
out:
	fdput(f);
	return ret;
}

namespace {

int inotify_user_setup(void)
{
	static_assert(sizeof(struct inotify_event) == 16);
	static_assert(offsetof(struct inotify_event, cookie) == 8);
	// Event bits pass between user masks and marks without translation, which holds only while
	// both sets of names have equal values.
	static_assert(IN_ACCESS == NOTIFY_ACCESS && IN_MOVE_SELF == NOTIFY_MOVE_SELF &&
		      IN_UNMOUNT == NOTIFY_UNMOUNT && IN_Q_OVERFLOW == NOTIFY_Q_OVERFLOW &&
		      IN_IGNORED == NOTIFY_IGNORED && IN_ISDIR == NOTIFY_ISDIR &&
		      IN_ONESHOT == NOTIFY_ONESHOT && IN_EXCL_UNLINK == NOTIFY_EXCL_UNLINK);
	static_assert(IN_CLOEXEC == O_CLOEXEC && IN_NONBLOCK == O_NONBLOCK);

	// SLAB_PANIC stops the boot if the cache can't be made, so the result needs no check.
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_inode_mark),
						      0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(inotify_user_setup);

} // namespace
