/*
 * The fanotify system calls and the group file: creating groups, adding and
 * removing marks on inodes and mounts, reading events (each with a new
 * descriptor open on the object) and answering permission requests.
 */
#include <varno/lockdep.h>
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
#include <varno/kernel.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include "../../mount.h"
#include "../inotify/inotify.h"
#include "fanotify.h"
#include "../notify_internal.h"

struct kmem_cache *fanotify_mark_cache;
struct kmem_cache *fanotify_event_cachep;
struct kmem_cache *fanotify_perm_event_cachep;

namespace {

constexpr unsigned int FANOTIFY_DEFAULT_MAX_EVENTS = 16384;
constexpr unsigned int FANOTIFY_DEFAULT_MAX_MARKS = 8192;
constexpr int FANOTIFY_DEFAULT_MAX_LISTENERS = 128;
constexpr unsigned int UNLIMITED = 4294967295u;

/* Open flags a listener may ask for the descriptors it receives. */
constexpr unsigned int EVENT_F_FLAGS_OK =
	O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | O_LARGEFILE | O_NOATIME | O_CLOEXEC | __O_SYNC;

constexpr size_t META_LEN = sizeof(struct fanotify_event_metadata);

struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *event;

	pr_debug("%s: group=%p count=%zd\n", __func__, group, count);
	SpinLock guard(group->notification_lock);
	if (fsnotify_notify_queue_is_empty(group)) {
		event = nullptr;
	} else if (count < META_LEN) {
		event = static_cast<struct fsnotify_event *>(ERR_PTR(-EINVAL));
	} else {
		event = fsnotify_remove_first_event(group);
	}
	return event;
}

/* A descriptor open on the event's object, not yet installed, or an error. */
int create_fd(struct fsnotify_group *group, struct fanotify_event_info *event, struct file **file)
{
	int client_fd = get_unused_fd_flags((unsigned int)group->fanotify_data.f_flags);
	if (client_fd < 0)
		return client_fd;

	struct file *new_file;
	if (event->path.mnt && event->path.dentry)
		new_file = dentry_open(&event->path, group->fanotify_data.f_flags | (int)FM_NONOTIFY,
				       current_cred());
	else
		new_file = static_cast<struct file *>(ERR_PTR(-EOVERFLOW));
	if (IS_ERR(new_file)) {
		put_unused_fd((unsigned int)client_fd);
		return (int)PTR_ERR(new_file);
	}
	*file = new_file;
	return client_fd;
}

/* Refuses a permission event its listener never got; its waiting process wakes and frees it. */
void deny_undelivered(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	WRITE_ONCE(FANOTIFY_PE(fsn_event)->response, FANOTIFY_DENY);
	wake_up(&group->fanotify_data.access_waitq);
}

/*
 * Builds the event's record in buf. A permission event is on access_list
 * before its record reaches the listener, so an answer written as soon as the
 * descriptor is seen (by another thread, while this copy still runs) finds
 * it. While the copy runs the event is marked delivering, and its waiting
 * process, even when answered, does not free it until the mark is cleared:
 * after a failed copy this call takes the event back and denies it when
 * nobody answered it. Every other failure denies a permission event here;
 * the caller frees only the other events.
 */
ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fsn_event, char __user *buf)
{
	struct fanotify_event_info *event = FANOTIFY_E(fsn_event);
	struct fanotify_event_metadata metadata = {};
	const bool perm = fanotify_is_perm_event(fsn_event->mask);
	struct file *f = nullptr;
	int fd = -1;

	pr_debug("%s: group=%p event=%p\n", __func__, group, fsn_event);

	metadata.event_len = META_LEN;
	metadata.metadata_len = META_LEN;
	metadata.vers = FANOTIFY_METADATA_VERSION;
	metadata.reserved = 0;
	metadata.mask = fsn_event->mask & FANOTIFY_REPORT_BITS;
	metadata.pid = pid_vnr(event->tgid);
	if (!(fsn_event->mask & NOTIFY_Q_OVERFLOW)) {
		fd = create_fd(group, event, &f);
		if (fd < 0) {
			if (perm)
				deny_undelivered(group, fsn_event);
			return fd;
		}
	}
	metadata.fd = fd;

	if (perm) {
		struct fanotify_perm_event_info *pevent = FANOTIFY_PE(fsn_event);
		pevent->fd = fd;
		pevent->delivering = true;
		SpinLock guard(group->notification_lock);
		list_add_tail(&fsn_event->list, &group->fanotify_data.access_list);
	}
	const bool fault = copy_to_user(buf, &metadata, META_LEN) != 0;
	if (perm) {
		struct fanotify_perm_event_info *pevent = FANOTIFY_PE(fsn_event);
		spin_lock(&group->notification_lock);
		/* Still listed: nobody answered, and the listener never got the record. */
		if (fault && !list_empty(&fsn_event->list)) {
			list_del_init(&fsn_event->list);
			WRITE_ONCE(pevent->response, FANOTIFY_DENY);
		}
		/* The last touch of the event: once clear, an answered event may be freed. */
		AtomicRef(pevent->delivering).store(false, MemoryOrder::Release);
		spin_unlock(&group->notification_lock);
		wake_up(&group->fanotify_data.access_waitq);
	}
	if (fault) {
		if (fd != -1) {
			put_unused_fd((unsigned int)fd);
			fput(f);
		}
		return -EFAULT;
	}
	if (fd != -1)
		fd_install((unsigned int)fd, f);
	return (ssize_t)META_LEN;
}

ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);
	char __user *start = buf;
	ssize_t ret = 0;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	pr_debug("%s: group=%p\n", __func__, group);

	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		struct fsnotify_event *kevent = get_one_event(group, count);
		if (IS_ERR(kevent)) {
			ret = PTR_ERR(kevent);
			break;
		}
		if (!kevent) {
			ret = -EAGAIN;
			if (file->f_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (start != buf)
				break;
			wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}

		/* A permission event may be answered and freed once the copy has listed it. */
		const bool perm = fanotify_is_perm_event(kevent->mask);
		ret = copy_event_to_user(group, kevent, buf);
		if (unlikely(ret == -EOPENSTALE))
			ret = 0;
		if (!perm)
			fsnotify_destroy_event(group, kevent);
		if (ret < 0)
			break;
		buf += ret;
		count -= (size_t)ret;
	}
	remove_wait_queue(&group->notification_waitq, &wait);

	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

ssize_t fanotify_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);
	struct fanotify_response response = { -1, (u32)-1 };
	struct fanotify_perm_event_info *event = nullptr, *it;

	if (count > sizeof(response))
		count = sizeof(response);
	pr_debug("%s: group=%p count=%zu\n", __func__, group, count);
	if (copy_from_user(&response, buf, count))
		return -EFAULT;

	pr_debug("%s: group=%p fd=%d response=%d\n", __func__, group, response.fd, (int)response.response);
	if ((response.response != FANOTIFY_ALLOW && response.response != FANOTIFY_DENY) || response.fd < 0)
		return -EINVAL;

	spin_lock(&group->notification_lock);
	list_for_each_entry(it, &group->fanotify_data.access_list, fae.fse.list) {
		if (it->fd != response.fd)
			continue;
		list_del_init(&it->fae.fse.list);
		event = it;
		break;
	}
	spin_unlock(&group->notification_lock);
	if (!event)
		return -ENOENT;

	pr_debug("%s: found group=%p event=%p\n", __func__, group, event);
	WRITE_ONCE(event->response, (int)response.response);
	wake_up(&group->fanotify_data.access_waitq);
	return (ssize_t)count;
}

unsigned int fanotify_poll(struct file *file, poll_table *wait)
{
	return fsnotify_queue_poll(file, wait);
}

long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);

	if (cmd != NOTIFY_FIONREAD)
		return -ENOTTY;
	return put_user(fsnotify_queue_bytes(group, [](struct fsnotify_event *) { return (int)META_LEN; }),
			(int __user *)arg);
}

int fanotify_release(struct inode *ignored, struct file *file)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);
	struct fanotify_perm_event_info *event, *next;

	pr_debug("%s: group=%p\n", __func__, group);

	/* No new permission event can reach the lists once queueing stops. */
	fsnotify_group_stop_queueing(group);

	spin_lock(&group->notification_lock);
	list_for_each_entry_safe(event, next, &group->fanotify_data.access_list, fae.fse.list) {
		pr_debug("%s: found return_re=%p\n", __func__, event);
		list_del_init(&event->fae.fse.list);
		WRITE_ONCE(event->response, FANOTIFY_ALLOW);
	}
	/* The waiting process frees its permission event; this frees the rest. */
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *fsn_event = fsnotify_remove_first_event(group);
		if (!fanotify_is_perm_event(fsn_event->mask)) {
			spin_unlock(&group->notification_lock);
			fsnotify_destroy_event(group, fsn_event);
			spin_lock(&group->notification_lock);
		} else {
			WRITE_ONCE(FANOTIFY_PE(fsn_event)->response, FANOTIFY_ALLOW);
		}
	}
	spin_unlock(&group->notification_lock);

	wake_up_all(&group->fanotify_data.access_waitq);

	fsnotify_destroy_group(group);
	return 0;
}

constinit const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

int fanotify_find_path(int dfd, const char __user *filename, struct path *path, unsigned int flags)
{
	int ret;

	pr_debug("%s: dfd=%d filename=%p flags=%x\n", __func__, dfd, filename, flags);

	if (filename == nullptr) {
		struct fd f = fdget((unsigned int)dfd);
		if (!f.file)
			return -EBADF;
		ret = -ENOTDIR;
		if ((flags & FANOTIFY_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
			fdput(f);
			return ret;
		}
		*path = f.file->f_path;
		path_get(path);
		fdput(f);
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FANOTIFY_MARK_DONT_FOLLOW))
			lookup_flags |= LK_FOLLOW;
		if (flags & FANOTIFY_MARK_ONLYDIR)
			lookup_flags |= LK_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}

	ret = inode_permission(path->dentry->d_inode, MAY_READ);
	if (ret)
		path_put(path);
	return ret;
}

u32 requested_bits(u32 mask, unsigned int flags)
{
	return (flags & FANOTIFY_MARK_ONDIR) ? mask | NOTIFY_ISDIR : mask;
}

/* Clears bits of a mark; says whether the mark is now empty. Mark lock held. */
u32 mark_remove_from_mask_locked(struct fsnotify_mark *fsn_mark, u32 mask, unsigned int flags, bool *destroy)
{
	u32 removed = 0;

	lockdep_assert_held(&fsn_mark->lock);
	mask = requested_bits(mask, flags);
	if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
		u32 old = fsn_mark->mask;
		fsnotify_set_mark_mask_locked(fsn_mark, old & ~mask);
		removed = old & mask;
	} else {
		fsnotify_set_mark_ignored_mask_locked(fsn_mark, fsn_mark->ignored_mask & ~mask);
	}
	*destroy = !(fsn_mark->mask | fsn_mark->ignored_mask);
	return removed;
}

/* Adds bits to a mark; returns the bits of its mask that are new. Mark lock held. */
u32 mark_add_to_mask_locked(struct fsnotify_mark *fsn_mark, u32 mask, unsigned int flags)
{
	lockdep_assert_held(&fsn_mark->lock);
	mask = requested_bits(mask, flags);
	if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
		u32 old = fsn_mark->mask;
		fsnotify_set_mark_mask_locked(fsn_mark, old | mask);
		return mask & ~old;
	}
	fsnotify_set_mark_ignored_mask_locked(fsn_mark, fsn_mark->ignored_mask | mask);
	if (flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY)
		fsn_mark->flags |= MARK_FLAG_IGNORED_SURV_MODIFY;
	return 0;
}

/*
 * Removes bits from the group's mark on an inode or a mount; an emptied mark
 * is detached under mark_mutex and freed after it.
 */
int remove_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask,
		unsigned int flags)
{
	bool destroy = false;

	MutexGuard guard(group->mark_mutex);
	struct fsnotify_mark *fsn_mark =
		inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
	if (!fsn_mark)
		return -ENOENT;
	spin_lock(&fsn_mark->lock);
	u32 removed = mark_remove_from_mask_locked(fsn_mark, mask, flags, &destroy);
	spin_unlock(&fsn_mark->lock);
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	guard.unlock();
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);

	if (inode) {
		if (removed & inode->i_fsnotify_mask)
			fsnotify_recalc_inode_mask(inode);
	} else if (removed & real_mount(mnt)->mnt_fsnotify_mask) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	return 0;
}

/*
 * The group's mark on the object, made from *spare and attached when missing
 * (mark_mutex held). The mark is allocated before the mutex is taken: an
 * allocation under it could reclaim an inode this group marks only to ignore
 * events (such a mark does not hold the inode), and the inode's eviction takes
 * the same mutex to destroy that mark. *spare is cleared when it is used.
 */
struct fsnotify_mark *add_new_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt,
				   struct fsnotify_mark **spare)
{
	if ((unsigned int)atomic_read(&group->num_marks) > group->fanotify_data.max_marks)
		return static_cast<struct fsnotify_mark *>(ERR_PTR(-ENOSPC));

	struct fsnotify_mark *mark = *spare;
	if (!mark)
		return static_cast<struct fsnotify_mark *>(ERR_PTR(-ENOMEM));
	*spare = nullptr;
	atomic_long_add(1, &fanotify_live_marks);
	fsnotify_init_mark(mark, fanotify_free_mark);
	int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, 0);
	if (ret) {
		fsnotify_put_mark(mark);
		return static_cast<struct fsnotify_mark *>(ERR_PTR(ret));
	}
	return mark;
}

int add_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask,
	     unsigned int flags)
{
	pr_debug("%s: group=%p inode=%p\n", __func__, group, inode);

	/* Ignoring events of a file someone writes would end at its next write anyway. */
	if (inode && (flags & FANOTIFY_MARK_IGNORED_MASK) && !(flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY) &&
	    atomic_read(&inode->i_writecount) > 0)
		return 0;

	auto *spare = static_cast<struct fsnotify_mark *>(kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL));
	MutexGuard guard(group->mark_mutex);
	struct fsnotify_mark *fsn_mark =
		inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
	if (!fsn_mark) {
		fsn_mark = add_new_mark(group, inode, mnt, &spare);
		if (IS_ERR(fsn_mark)) {
			guard.unlock();
			if (spare)
				kmem_cache_free(fanotify_mark_cache, spare);
			return (int)PTR_ERR(fsn_mark);
		}
	}
	spin_lock(&fsn_mark->lock);
	u32 added = mark_add_to_mask_locked(fsn_mark, mask, flags);
	spin_unlock(&fsn_mark->lock);
	guard.unlock();
	if (spare)
		kmem_cache_free(fanotify_mark_cache, spare);

	if (inode) {
		if (added & ~inode->i_fsnotify_mask)
			fsnotify_recalc_inode_mask(inode);
	} else if (added & ~real_mount(mnt)->mnt_fsnotify_mask) {
		fsnotify_recalc_vfsmount_mask(mnt);
	}
	fsnotify_put_mark(fsn_mark);
	return 0;
}

long do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname)
{
	static atomic_t warned_perm;
	struct fsnotify_group *group;
	struct inode *inode = nullptr;
	struct vfsmount *mnt = nullptr;
	struct path path;
	int ret;

	pr_debug("%s: fanotify_fd=%d flags=%x dfd=%d pathname=%p mask=%llx\n", __func__, fanotify_fd, flags,
		 dfd, pathname, (unsigned long long)mask);

	if (mask & ~0xffffffffULL)
		return -EINVAL;
	if (flags & ~FANOTIFY_MARK_FLAGS)
		return -EINVAL;

	switch (flags & (FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE | FANOTIFY_MARK_FLUSH)) {
	case FANOTIFY_MARK_ADD:
	case FANOTIFY_MARK_REMOVE:
		if (!mask)
			return -EINVAL;
		break;
	case FANOTIFY_MARK_FLUSH:
		if (flags & ~(FANOTIFY_MARK_MOUNT | FANOTIFY_MARK_FLUSH))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	if (mask & FAN_ONDIR) {
		flags |= FANOTIFY_MARK_ONDIR;
		mask &= ~(u64)FAN_ONDIR;
	}
	if (mask & ~(u64)FANOTIFY_MARK_EVENTS)
		return -EINVAL;

	struct fd f = fdget((unsigned int)fanotify_fd);
	if (unlikely(!f.file))
		return -EBADF;

	ret = -EINVAL;
	group = fanotify_group_of(f.file);
	if (unlikely(!group))
		goto fput_and_out;

	/* Only the content classes may ask for permission. */
	if ((mask & NOTIFY_PERM_EVENTS) && group->priority == FSNOTIFY_PRIO_NORMAL)
		goto fput_and_out;

	/*
	 * Only the holder of a group that may ask for permission taints the
	 * kernel: a refused call, which anyone can make, leaves it alone.
	 */
	if (mask & NOTIFY_PERM_EVENTS) {
		if (!atomic_xchg(&warned_perm, 1))
			pr_warn("%s (%d): Using fanotify permission checks may lead to deadlock; tainting kernel\n",
				current->comm, task_pid_nr(current));
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}

	if (flags & FANOTIFY_MARK_FLUSH) {
		if (flags & FANOTIFY_MARK_MOUNT)
			fsnotify_clear_vfsmount_marks_by_group(group);
		else
			fsnotify_clear_inode_marks_by_group(group);
		ret = 0;
		goto fput_and_out;
	}

	ret = fanotify_find_path(dfd, pathname, &path, flags);
	if (ret)
		goto fput_and_out;

	if (flags & FANOTIFY_MARK_MOUNT)
		mnt = path.mnt;
	else
		inode = path.dentry->d_inode;

	if (flags & FANOTIFY_MARK_ADD)
		ret = add_mark(group, inode, mnt, (u32)mask, flags);
	else
		ret = remove_mark(group, inode, mnt, (u32)mask, flags);

	path_put(&path);
fput_and_out:
	fdput(f);
	return ret;
}

int fanotify_user_setup(void)
{
	static_assert(sizeof(struct fanotify_event_metadata) == 24);
	static_assert(offsetof(struct fanotify_event_metadata, mask) == 8);
	static_assert(offsetof(struct fanotify_event_metadata, fd) == 16);
	static_assert(offsetof(struct fanotify_event_metadata, pid) == 20);
	static_assert(sizeof(struct fanotify_response) == 8);
	static_assert(FAN_ACCESS == NOTIFY_ACCESS && FAN_OPEN == NOTIFY_OPEN && FAN_OPEN_PERM == NOTIFY_OPEN_PERM &&
		      FAN_ACCESS_PERM == NOTIFY_ACCESS_PERM && FAN_ONDIR == NOTIFY_ISDIR &&
		      FAN_EVENT_ON_CHILD == NOTIFY_EVENT_ON_CHILD && FAN_Q_OVERFLOW == NOTIFY_Q_OVERFLOW);

	fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0, SLAB_PANIC,
						nullptr);
	fanotify_event_cachep = kmem_cache_create("fanotify_event_info", sizeof(struct fanotify_event_info), 0,
						  SLAB_PANIC, nullptr);
	fanotify_perm_event_cachep = kmem_cache_create(
		"fanotify_perm_event_info", sizeof(struct fanotify_perm_event_info), 0, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(fanotify_user_setup);

} // namespace

struct fsnotify_group *fanotify_group_of(struct file *file)
{
	return file->f_op == &fanotify_fops ? static_cast<struct fsnotify_group *>(file->private_data) : nullptr;
}

SYSCALL_DEFINE2(fanotify_init, unsigned int, flags, unsigned int, event_f_flags)
{
	struct fsnotify_group *group;
	struct user_struct *user;
	int f_flags, fd;

	pr_debug("%s: flags=%d event_f_flags=%d\n", __func__, flags, event_f_flags);

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~FANOTIFY_INIT_FLAGS)
		return -EINVAL;
	if (event_f_flags & ~EVENT_F_FLAGS_OK)
		return -EINVAL;
	if ((event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;

	/*
	 * A user holding more than the limit gets no further group. The test
	 * and the count are one step, so racing callers cannot all pass the
	 * test before any of them counts its group.
	 */
	user = get_uid(current_user());
	if (!atomic_add_unless(&user->fanotify_listeners, 1, FANOTIFY_DEFAULT_MAX_LISTENERS + 1)) {
		free_uid(user);
		return -EMFILE;
	}

	f_flags = O_RDWR | (int)FM_NONOTIFY;
	if (flags & FANOTIFY_INIT_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FANOTIFY_INIT_NONBLOCK)
		f_flags |= O_NONBLOCK;

	group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
	if (IS_ERR(group)) {
		atomic_dec(&user->fanotify_listeners);
		free_uid(user);
		return PTR_ERR(group);
	}
	/* The group's release uncounts it and drops the user. */
	group->fanotify_data.user = user;

	struct fanotify_event_info *oevent = fanotify_alloc_event(nullptr, NOTIFY_Q_OVERFLOW, nullptr);
	if (unlikely(!oevent)) {
		fd = -ENOMEM;
		goto out_destroy_group;
	}
	group->overflow_event = &oevent->fse;

	group->fanotify_data.f_flags = (int)(event_f_flags | O_LARGEFILE);
	init_waitqueue_head(&group->fanotify_data.access_waitq);
	INIT_LIST_HEAD(&group->fanotify_data.access_list);

	switch (flags & FANOTIFY_CLASS_BITS) {
	case FANOTIFY_CLASS_NOTIF:
		group->priority = FSNOTIFY_PRIO_NORMAL;
		break;
	case FANOTIFY_CLASS_CONTENT:
		group->priority = FSNOTIFY_PRIO_CONTENT;
		break;
	case FANOTIFY_CLASS_PRE_CONTENT:
		group->priority = FSNOTIFY_PRIO_PRE_CONTENT;
		break;
	default:
		fd = -EINVAL;
		goto out_destroy_group;
	}

	if (flags & FANOTIFY_UNLIMITED_QUEUE) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->max_events = UNLIMITED;
	} else {
		group->max_events = FANOTIFY_DEFAULT_MAX_EVENTS;
	}
	if (flags & FANOTIFY_UNLIMITED_MARKS) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy_group;
		group->fanotify_data.max_marks = UNLIMITED;
	} else {
		group->fanotify_data.max_marks = FANOTIFY_DEFAULT_MAX_MARKS;
	}

	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	if (fd < 0)
		goto out_destroy_group;
	return fd;

out_destroy_group:
	fsnotify_destroy_group(group);
	return fd;
}

SYSCALL_DEFINE5(fanotify_mark, int, fanotify_fd, unsigned int, flags, u64, mask, int, dfd,
		const char __user *, pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, mask, dfd, pathname);
}

/* The 32-bit form: the mask arrives as two halves, low first. */
COMPAT_SYSCALL_DEFINE6(fanotify_mark, int, fanotify_fd, unsigned int, flags, u32, mask0, u32, mask1, int, dfd,
		       u32, pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, ((u64)mask1 << 32) | mask0, dfd,
				reinterpret_cast<const char __user *>((unsigned long)pathname));
}

/*
 * Whether an inode mark's inode is being freed (the inode igrab refuses).
 * The listing holds no reference of its own: a mark that only ignores
 * events does not pin its inode, and when a reference taken here were the
 * last, its iput would evict the inode, and eviction takes mark_mutex, held
 * here, to destroy that very mark. None is needed either: while mark_mutex
 * is held the mark stays attached, and the inode's eviction waits on the
 * mutex before the inode goes.
 */
namespace {
bool inode_on_its_way_out(struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	return inode->i_state & (I_FREEING | I_WILL_FREE);
}
} // namespace

void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = static_cast<struct fsnotify_group *>(f->private_data);
	static const unsigned int class_bits[] = { FANOTIFY_CLASS_NOTIF, FANOTIFY_CLASS_CONTENT,
						   FANOTIFY_CLASS_PRE_CONTENT };
	struct fsnotify_mark *mark;
	unsigned int flags = group->priority < 3 ? class_bits[group->priority] : 0;

	if (group->max_events == UNLIMITED)
		flags |= FANOTIFY_UNLIMITED_QUEUE;
	if (group->fanotify_data.max_marks == UNLIMITED)
		flags |= FANOTIFY_UNLIMITED_MARKS;
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags, (unsigned int)group->fanotify_data.f_flags);

	MutexGuard guard(group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		if (seq_has_overflowed(m))
			break;
		if (!(mark->flags & MARK_FLAG_ALIVE))
			continue;
		unsigned int mflags = (mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY) ? FANOTIFY_MARK_IGNORED_SURV_MODIFY : 0;
		if (mark->flags & MARK_FLAG_INODE) {
			struct inode *inode = mark->inode;
			if (!inode || inode_on_its_way_out(inode))
				continue;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
				   (unsigned int)inode->i_sb->s_dev, mflags, mark->mask, mark->ignored_mask);
			notify_show_fhandle(m, inode);
			seq_putc(m, '\n');
		} else if ((mark->flags & MARK_FLAG_MOUNT) && mark->mnt) {
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
				   real_mount(mark->mnt)->mnt_id, mflags, mark->mask, mark->ignored_mask);
		}
	}
}
