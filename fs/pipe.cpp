/*
 * Pipes and FIFOs: the pipe object and its ring of page buffers, the read
 * and write paths, FIFO opening, the size limits with their per-user
 * accounting, and the pipe control operations of fcntl and ioctl.
 *
 * Anonymous pipes live on the internal "pipefs" file system; a FIFO is an
 * inode of any file system whose pipe object is made on its first open.
 */
#include <varno/lockdep.h>
#include <varno/pipe_fs_i.h>
#include <varno/memcontrol.h>
#include <varno/splice.h>
#include <varno/fs.h>
#include <varno/fs_time.h>
#include <varno/file.h>
#include <varno/fcntl.h>
#include <varno/rw.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/libfs.h>
#include <varno/uio.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/wait_sleep.h>
#include <varno/signal.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/poll.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/audit.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/atomic.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/stat.h>
#include <uapi/varno/poll.h>
#include <varno/sysctl.h>

#define PIPEFS_MAGIC 0x50495045
#ifndef FIONREAD
#define FIONREAD 0x541B
#endif

/* Tunables of /proc/sys/fs. */
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

namespace {

struct vfsmount *pipe_mnt;
/* Slots of every live pipe, anonymous, named or internal. */
atomic_long_t pipe_slots_live;

/* The smallest power-of-two page count holding size bytes; 0 if that does not fit 32 bits. */
unsigned long round_pipe_pages(unsigned long size)
{
	if (size < pipe_min_size)
		size = pipe_min_size;
	unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long p = 1;
	while (p < pages)
		p <<= 1;
	return p;
}

bool unprivileged(void)
{
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long now)
{
	return atomic_long_add_return((long)now - (long)old, &user->pipe_bufs);
}

/*
 * The limits are unsigned page counts and compared as such: a limit above
 * LONG_MAX (ULONG_MAX, say) bounds nothing rather than everything.
 */
bool too_many_pipe_buffers_soft(long user_bufs)
{
	return pipe_user_pages_soft && (unsigned long)user_bufs > pipe_user_pages_soft;
}

bool too_many_pipe_buffers_hard(long user_bufs)
{
	return pipe_user_pages_hard && (unsigned long)user_bufs > pipe_user_pages_hard;
}

inline void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	/* A page only we hold becomes the spare for the next write. */
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

int anon_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) != 1)
		return 1;
	/* The taker (a page cache) charges the page as its own: the writer's kernel-memory charge goes. */
	if (memcg_kmem_enabled())
		memcg_kmem_uncharge(page, 0);
	__SetPageLocked(page);
	return 0;
}

inline unsigned int pipe_last_slot(const struct pipe_inode_info *pipe)
{
	return (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
}

inline unsigned int pipe_next_slot(const struct pipe_inode_info *pipe)
{
	return (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
}

/* Pipes on pipefs (a pipe reopened through a descriptor link) never wait for a partner. */
bool is_pipe_inode(const struct inode *inode)
{
	return inode->i_sb->s_magic == PIPEFS_MAGIC;
}

void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;

	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

/*
 * pipe_wait(): every turn of a pipe round trip sleeps here once, so the
 * queue steps are inline, and the whole of it is inline in the read and
 * write loops. The lock is dropped and taken again as pipe_unlock() and
 * pipe_lock() do. The queue lock is taken through the call here and in
 * the wake-up at the end of a read or write: in these two large loops its
 * turn in line costs more registers than the call it saves.
 */
__always_inline void wait_on_pipe(struct pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);

	prepare_to_wait_inline<SpinLockIrqSave>(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
	schedule();
	finish_wait_inline<SpinLockIrqSave>(&pipe->wait, &wait);
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

} // namespace

extern "C" {

int pipe_max_size_store(unsigned long value)
{
	if (value < pipe_min_size || value > 0x7fffffffUL)
		return -EINVAL;
	unsigned long pages = round_pipe_pages(value);
	if ((pages << PAGE_SHIFT) > 0x7fffffffUL)
		return -EINVAL;
	pipe_max_size = (unsigned int)(pages << PAGE_SHIFT);
	return 0;
}

/* "pipe-max-size": the written size is rounded up to a whole power-of-two number of pages. */
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = *table;
	int val = (int)pipe_max_size;
	int ret;

	t.data = &val;
	t.maxlen = sizeof(val);
	ret = proc_dointvec_minmax(&t, write, buf, lenp, ppos);
	if (ret < 0 || !write)
		return ret;
	return pipe_max_size_store((unsigned long)val);
}

long pipe_buffers_in_use(void)
{
	return atomic_long_read(&pipe_slots_live);
}

void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_lock);

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_unlock);

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

void pipe_wait(struct pipe_inode_info *pipe)
{
	wait_on_pipe(pipe);
}

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}
EXPORT_SYMBOL(generic_pipe_buf_confirm);

void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	get_page(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_get);

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_release);

int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) == 1) {
		lock_page(page);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(generic_pipe_buf_steal);

constinit const struct pipe_buf_operations anon_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations anon_pipe_buf_nomerge_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations packet_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = anon_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

struct pipe_inode_info *alloc_pipe_info(void)
{
	struct user_struct *user = get_uid(current_user());
	struct pipe_inode_info *pipe =
		static_cast<struct pipe_inode_info *>(kzalloc(sizeof(*pipe), GFP_KERNEL_ACCOUNT));
	if (!pipe) {
		free_uid(user);
		return nullptr;
	}

	unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
	if (pipe_bufs * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		pipe_bufs = pipe_max_size >> PAGE_SHIFT;

	long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
	if (too_many_pipe_buffers_soft(user_bufs) && unprivileged()) {
		user_bufs = account_pipe_buffers(user, pipe_bufs, 1);
		pipe_bufs = 1;
	}
	if (too_many_pipe_buffers_hard(user_bufs) && unprivileged())
		goto out_revert;

	pipe->bufs = static_cast<struct pipe_buffer *>(
		kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT));
	if (!pipe->bufs)
		goto out_revert;

	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->buffers = (unsigned int)pipe_bufs;
	pipe->user = user;
	mutex_init(&pipe->mutex);
	atomic_long_add((long)pipe_bufs, &pipe_slots_live);
	return pipe;

out_revert:
	account_pipe_buffers(user, pipe_bufs, 0);
	kfree(pipe);
	free_uid(user);
	return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	account_pipe_buffers(pipe->user, pipe->buffers, 0);
	atomic_long_add(-(long)pipe->buffers, &pipe_slots_live);
	free_uid(pipe->user);
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

struct pipe_inode_info *get_pipe_info(struct file *file)
{
	return file->f_op == &pipefifo_fops ? static_cast<struct pipe_inode_info *>(file->private_data)
					    : nullptr;
}

} // extern "C"

namespace {

/*
 * The buffer routines of the read and write paths. A slot filled by a
 * write holds one of the pipe's own tables, whose routines are known here
 * and are called directly; a page spliced in brings its own table.
 */
__always_inline int buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (buf->ops->confirm == generic_pipe_buf_confirm)
		return 0;
	return pipe_buf_confirm(pipe, buf);
}

__always_inline void buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (buf->ops->release != anon_pipe_buf_release) {
		pipe_buf_release(pipe, buf);
		return;
	}
	buf->ops = nullptr;
	anon_pipe_buf_release(pipe, buf);
}

/*
 * copy_page_to_iter() and copy_page_from_iter() with the copy of one user
 * buffer (every plain read and write) in line; the rest through the calls.
 */
__always_inline size_t copy_buf_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	const size_t n = min(bytes, iov_iter_count(i));

	if (likely(iov_iter_in_user_segment(i, n))) {
		size_t copied = copy_to_user_segment(static_cast<char *>(kmap(page)) + offset, n, i);

		kunmap(page);
		return copied;
	}
	return copy_page_to_iter(page, offset, bytes, i);
}

__always_inline size_t copy_buf_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	const size_t n = min(bytes, iov_iter_count(i));

	if (likely(iov_iter_in_user_segment(i, n))) {
		size_t copied = copy_from_user_segment(static_cast<char *>(kmap(page)) + offset, n, i);

		kunmap(page);
		return copied;
	}
	return copy_page_from_iter(page, offset, bytes, i);
}

/*
 * Wake-ups after a read or a write: most find nobody on the queue (the
 * other side is running, or nobody polls), and then the queue's lock is
 * not taken. Every sleeper in pipe_wait queues itself and tests its
 * condition under the pipe mutex, which the waker held while it changed
 * the pipe; a poller queues itself and then reads the pipe's state with a
 * full barrier between (pipe_poll), as the waker has between its change
 * and its look at the queue. Either the waker sees the entry or the
 * sleeper sees the change.
 */
inline bool pipe_has_waiters(struct pipe_inode_info *pipe)
{
	smp_mb();
	return waitqueue_active(&pipe->wait);
}

/*
 * The other side's wake-up: sleepers and pollers waiting for these events,
 * then the asynchronous ones. The wake-up that ends a read or write (with
 * the mutex dropped, one per turn of a round trip) has the body of
 * __wake_up_sync_key() inline; the one before a sleep calls it.
 */
template <bool EndOfCall>
__always_inline void wake_pipe_side(struct pipe_inode_info *pipe, unsigned int events, struct fasync_struct **fasync,
				    int band)
{
	if (pipe_has_waiters(pipe)) {
		if (EndOfCall)
			wake_up_sync_key_inline<SpinLockIrqSave>(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)events);
		else
			__wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)events);
	}
	if (unlikely(READ_ONCE(*fasync)))
		kill_fasync(fasync, SIGIO, band);
}

/* There is room again: writers. */
template <bool EndOfCall = false>
__always_inline void wake_pipe_writers(struct pipe_inode_info *pipe)
{
	wake_pipe_side<EndOfCall>(pipe, POLLOUT | POLLWRNORM, &pipe->fasync_writers, FASYNC_POLL_OUT);
}

/* There is data: readers. */
template <bool EndOfCall = false>
__always_inline void wake_pipe_readers(struct pipe_inode_info *pipe)
{
	wake_pipe_side<EndOfCall>(pipe, POLLIN | POLLRDNORM, &pipe->fasync_readers, FASYNC_POLL_IN);
}

/*
 * Whether the time update after a write would store anything: many writes
 * fall within one tick of the clock file times come from, and when the
 * modification and change times already hold it and no version is kept,
 * the update (and the freeze protection around it) is skipped.
 */
bool write_changes_times(struct file *filp)
{
	struct inode *inode = file_inode(filp);

	if (inode->i_flags & IFL_NOCMTIME)
		return false;
	if (IS_I_VERSION(inode))
		return true;
	/* The version test read the super block: the clock's read needs no test that it is there. */
	struct timespec64 now = current_time_sb(inode, inode->i_sb);
	return !timespec64_equal(&inode->i_mtime, &now) || !timespec64_equal(&inode->i_ctime, &now);
}

/*
 * Whether the access-time update after a read may store anything: not when
 * the access time already holds the clock, as it does for every read after
 * the first within a tick. A stacked file system's dentry always asks, since
 * the update also refreshes its inode's times from the real one.
 */
bool read_may_touch_atime(struct file *filp)
{
	const struct dentry *dentry = filp->f_path.dentry;

	if (dentry->d_flags & D_HAS_REAL_OP)
		return true;
	struct inode *inode = dentry->d_inode;
	struct timespec64 now = current_time_fast(inode);
	return !timespec64_equal(&inode->i_atime, &now);
}

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);
	for (;;) {
		unsigned int bufs = pipe->nrbufs;
		if (bufs) {
			unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len;
			if (chars > total_len)
				chars = total_len;

			int error = buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_buf_to_iter(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			buf->offset += (unsigned int)chars;
			buf->len -= (unsigned int)chars;

			/* A packet is consumed by one read, whatever its length. */
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			/* Most reads ask for at least what one write put in: the buffer is used up. */
			if (likely(!buf->len)) {
				buf_release(pipe, buf);
				curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
		}
		if (bufs)
			continue;
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers) {
			/* A writer asleep in the kernel will fill the pipe: wait for it. */
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup)
			wake_pipe_writers(pipe);
		wait_on_pipe(pipe);
	}
	mutex_unlock(&pipe->mutex);

	if (do_wakeup)
		wake_pipe_writers<true>(pipe);
	if (ret > 0 && !(filp->f_flags & O_NOATIME) && read_may_touch_atime(filp))
		touch_atime(&filp->f_path);
	return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	ssize_t ret = 0;
	bool do_wakeup = false;
	size_t total_len = iov_iter_count(from);

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);

	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	/* Merge the sub-page tail of the request into the last buffer if it all fits. */
	if (pipe->nrbufs) {
		size_t chars = total_len & (PAGE_SIZE - 1);
		struct pipe_buffer *buf = pipe->bufs + pipe_last_slot(pipe);
		unsigned int offset = buf->offset + buf->len;

		if (buf->ops->can_merge && chars && offset + chars <= PAGE_SIZE) {
			int error = buf_confirm(pipe, buf);
			if (error) {
				ret = error;
				goto out;
			}
			size_t copied = copy_buf_from_iter(buf->page, offset, chars, from);
			if (unlikely(copied < chars)) {
				ret = -EFAULT;
				goto out;
			}
			do_wakeup = true;
			buf->len += (unsigned int)copied;
			ret += (ssize_t)copied;
			if (!iov_iter_count(from))
				goto out;
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int bufs = pipe->nrbufs;
		if (bufs < pipe->buffers) {
			unsigned int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;

			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}
			/* Wake readers before the copy, which may fault and sleep. */
			do_wakeup = true;
			size_t want = iov_iter_count(from);
			if (want > PAGE_SIZE)
				want = PAGE_SIZE;
			size_t copied = copy_buf_from_iter(page, 0, PAGE_SIZE, from);
			if (unlikely(copied < want)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;

			buf->page = page;
			buf->offset = 0;
			buf->len = (unsigned int)copied;
			buf->flags = 0;
			buf->private_ = 0;
			if (filp->f_flags & O_DIRECT) {
				buf->ops = &packet_pipe_buf_ops;
				buf->flags = PIPE_BUF_FLAG_PACKET;
			} else {
				buf->ops = &anon_pipe_buf_ops;
			}
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = nullptr;

			if (!iov_iter_count(from))
				break;
		}
		if (bufs < pipe->buffers)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_pipe_readers(pipe);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		wait_on_pipe(pipe);
		pipe->waiting_writers--;
	}
out:
	mutex_unlock(&pipe->mutex);
	if (do_wakeup)
		wake_pipe_readers<true>(pipe);
	if (ret > 0 && write_changes_times(filp)) {
		struct super_block *sb = file_inode(filp)->i_sb;
		if (sb_start_write_trylock(sb)) {
			int err = file_update_time(filp);
			if (err)
				ret = err;
			sb_end_write(sb);
		}
	}
	return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);

	switch (cmd) {
	case FIONREAD: {
		unsigned int count = 0;
		mutex_lock(&pipe->mutex);
		unsigned int buf = pipe->curbuf;
		for (unsigned int n = pipe->nrbufs; n; n--) {
			count += pipe->bufs[buf].len;
			buf = (buf + 1) & (pipe->buffers - 1);
		}
		mutex_unlock(&pipe->mutex);
		return put_user((int)count, (int __user *)arg) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);

	poll_wait(filp, &pipe->wait, wait);
	/* Queued before the state is read: a waker that changes it after sees the entry (pipe_has_waiters). */
	smp_mb();

	/* Read without the lock: a stale answer is corrected by the next wake-up. */
	unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
	unsigned int mask = 0;
	if (filp->f_mode & FMODE_READ) {
		mask = nrbufs > 0 ? (POLLIN | POLLRDNORM) : 0;
		if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter))
			mask |= POLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		mask |= nrbufs < READ_ONCE(pipe->buffers) ? (POLLOUT | POLLWRNORM) : 0;
		if (!READ_ONCE(pipe->readers))
			mask |= POLLERR;
	}
	return mask;
}

int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);

	mutex_lock(&pipe->mutex);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers) {
		__wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
				   (void *)(unsigned long)(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM |
							   POLLERR | POLLHUP));
		kill_fasync(&pipe->fasync_readers, SIGIO, FASYNC_POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, FASYNC_POLL_OUT);
	}
	mutex_unlock(&pipe->mutex);

	put_pipe_info(inode, pipe);
	return 0;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	int retval = 0;

	MutexGuard guard(pipe->mutex);
	if (filp->f_mode & FMODE_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FMODE_READ))
			/* this can happen only if on == T */
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	return retval;
}

int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;

	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wait);
}

int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	bool is_pipe = is_pipe_inode(inode);
	int ret;

	filp->f_version = 0;

	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = inode->i_pipe;
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			inode->i_pipe->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = inode->i_pipe;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;
	/* Only this open can reach the pipe's lock while files holds our count. */
	mutex_lock(&pipe->mutex);

	filp->f_mode &= (FMODE_READ | FMODE_WRITE);

	switch (filp->f_mode) {
	case FMODE_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);

		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				/* Hang-up stays hidden until a writer has come and gone. */
				filp->f_version = pipe->w_counter;
			} else {
				if (wait_for_partner(pipe, &pipe->w_counter))
					goto err_rd;
			}
		}
		break;

	case FMODE_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;

		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);

		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;

	case FMODE_READ | FMODE_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;

	default:
		ret = -EINVAL;
		goto err;
	}

	mutex_unlock(&pipe->mutex);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;

err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;

err:
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return ret;
}

} // namespace


namespace {

/* Resize the ring to hold size bytes; the caller holds the pipe's mutex. */
long pipe_set_size(struct pipe_inode_info *pipe, unsigned int arg)
{
	unsigned long nr_pages = round_pipe_pages(arg);
	unsigned long size = nr_pages << PAGE_SHIFT;
	const unsigned int old_buffers = pipe->buffers;

	lockdep_assert_held(&pipe->mutex);
	if (size > 0xffffffffUL)
		return -EINVAL;
	if (nr_pages > pipe->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;

	long user_bufs = account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
	long ret;
	struct pipe_buffer *bufs;
	if (nr_pages > pipe->buffers &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    unprivileged()) {
		ret = -EPERM;
		goto out_revert;
	}
	/* The data held must fit the new ring. */
	if (nr_pages < pipe->nrbufs) {
		ret = -EBUSY;
		goto out_revert;
	}
	bufs = static_cast<struct pipe_buffer *>(
		kcalloc(nr_pages, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
	if (unlikely(!bufs)) {
		ret = -ENOMEM;
		goto out_revert;
	}
	if (pipe->nrbufs) {
		unsigned int head, tail;
		/* The run from curbuf to the end, then the wrapped run from slot 0. */
		if (pipe->curbuf + pipe->nrbufs <= pipe->buffers) {
			head = pipe->nrbufs;
			tail = 0;
		} else {
			head = pipe->buffers - pipe->curbuf;
			tail = pipe->nrbufs - head;
		}
		memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
		if (tail)
			memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
	}
	atomic_long_add((long)nr_pages - (long)pipe->buffers, &pipe_slots_live);
	pipe->curbuf = 0;
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->buffers = (unsigned int)nr_pages;
	/* A writer asleep on a full ring, or a poller waiting for room, has some now. */
	if (nr_pages > old_buffers)
		wake_pipe_writers(pipe);
	return (long)size;

out_revert:
	account_pipe_buffers(pipe->user, nr_pages, pipe->buffers);
	return ret;
}

} // namespace

extern "C" {

constinit const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	long ret;

	if (!pipe)
		return -EBADF;

	mutex_lock(&pipe->mutex);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, (unsigned int)arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)pipe->buffers * PAGE_SIZE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

} // extern "C"

namespace {

char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

constinit const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

constinit const struct super_operations pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;

	inode->i_ino = get_next_ino();
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;

	/*
	 * All dirty bits set from the start: a pipe inode is never marked dirty
	 * again, so it never reaches the writeback lists.
	 */
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

extern "C" int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;

	int error = create_pipe_files(files, flags);
	if (error)
		return error;

	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;

	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;

	audit_fd_pair(fd[0], fd[1]);
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

long do_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];

	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd((unsigned int)fd[0]);
			put_unused_fd((unsigned int)fd[1]);
			error = -EFAULT;
		} else {
			fd_install((unsigned int)fd[0], files[0]);
			fd_install((unsigned int)fd[1], files[1]);
		}
	}
	return error;
}

struct dentry *pipefs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			    void *data)
{
	return mount_pseudo_xattr(fs_type, "pipe:", &pipefs_ops, nullptr, &pipefs_dentry_operations,
				  PIPEFS_MAGIC);
}

struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.mount = pipefs_mount,
	.kill_sb = kill_anon_super,
};

int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);

	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			pipe_mnt = nullptr;
			unregister_filesystem(&pipe_fs_type);
		}
	}
	if (err)
		printk(KERN_ERR "pipe: no pipe file system (%d)\n", err);
	return err;
}
fs_initcall(init_pipe_fs);

} // namespace

extern "C" {

int create_pipe_files(struct file **res, int flags)
{
	if (!pipe_mnt)
		return -ENFILE;

	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;

	static const struct qstr empty_name = { { { 0, 0 } }, (const unsigned char *)"" };
	struct path path;
	path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty_name);
	if (!path.dentry) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return -ENOMEM;
	}
	path.mnt = mntget(pipe_mnt);
	d_instantiate(path.dentry, inode);

	struct file *f = alloc_file(&path, FMODE_WRITE, &pipefifo_fops);
	if (IS_ERR(f)) {
		int err = (int)PTR_ERR(f);
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		path_put(&path);
		return err;
	}
	f->f_flags = O_WRONLY | ((unsigned int)flags & (O_NONBLOCK | O_DIRECT));
	f->private_data = inode->i_pipe;

	path_get(&path);
	res[0] = alloc_file(&path, FMODE_READ, &pipefifo_fops);
	if (IS_ERR(res[0])) {
		int err = (int)PTR_ERR(res[0]);
		path_put(&path);
		/* The write end was never opened: give it back without its release. */
		put_filp(f);
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		path_put(&path);
		return err;
	}
	res[0]->private_data = inode->i_pipe;
	res[0]->f_flags = O_RDONLY | ((unsigned int)flags & O_NONBLOCK);
	res[1] = f;
	return 0;
}

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install((unsigned int)fd[0], files[0]);
		fd_install((unsigned int)fd[1], files[1]);
	}
	return error;
}

} // extern "C"

SYSCALL_DEFINE2(pipe2, int __user *, fildes, int, flags)
{
	return do_pipe2(fildes, flags);
}

SYSCALL_DEFINE1(pipe, int __user *, fildes)
{
	return do_pipe2(fildes, 0);
}
