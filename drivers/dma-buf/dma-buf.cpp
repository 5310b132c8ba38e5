/*
 * dma-buf: the buffer object and its anonymous file (seek, poll, mmap and
 * the sync ioctl), the attach and map protocol for importers, CPU access
 * brackets that wait on the buffer's fences, kernel mappings, the list of
 * live buffers and its debugfs listing. A buffer without a reservation
 * object of its exporter's carries one in the same allocation.
 */
#include <varno/dma-buf.h>
#include <varno/anon_inodes.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/rw.h>
#include <varno/module.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <uapi/varno/dma-buf.h>
#include <uapi/varno/poll.h>

namespace {

// Registry of live buffers. dma_buf_export adds an entry, dma_buf_release removes it and
// dma_buf_debug_show walks it, all three under lock.
struct dma_buf_list {
	struct list_head head;
	struct mutex lock;
};

// Constant-initialised, so no constructor runs at boot; head and lock become usable once
// dma_buf_init has set them up.
constinit struct dma_buf_list db_list;
struct dentry *dma_buf_debugfs_dir;

// Declared ahead of its definition because is_dma_buf_file identifies a buffer's file by the
// address of this table.
extern const struct file_operations dma_buf_fops;

bool is_dma_buf_file(const struct file *file)
{
	return file->f_op == &dma_buf_fops;
}

// Runs at the last put of the file, so the buffer lives exactly as long as its file. Every
// dma_buf_vmap must have been undone by then, or the first check stops the kernel.
int dma_buf_release(struct inode *, struct file *file)
{
	if (!is_dma_buf_file(file))
		return -EINVAL;
	auto *dmabuf = (struct dma_buf *)file->private_data;

	BUG_ON(dmabuf->vmapping_counter);
	/* An armed poll callback holds a file reference: none can be left at the last put. */
	BUG_ON(dmabuf->cb_shared.active || dmabuf->cb_excl.active);
	dmabuf->ops->release(dmabuf);
	mutex_lock(&db_list.lock);
	list_del(&dmabuf->list_node);
	mutex_unlock(&db_list.lock);
	// An address just past the struct means the reservation object was set up by dma_buf_export in
	// this allocation and has to be torn down here. One supplied by the exporter is left alone.
	if (dmabuf->resv == (struct reservation_object *)&dmabuf[1])
		reservation_object_fini(dmabuf->resv);
	// The module reference goes after ops->release, which is exporter code, and before kfree,
	// since owner is read from the buffer.
	module_put(dmabuf->owner);
	kfree(dmabuf);
	return 0;
}

int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma)
{
	if (!is_dma_buf_file(file))
		return -EINVAL;
	auto *dmabuf = (struct dma_buf *)file->private_data;
	// The limit is the size rounded up to whole pages. With 4096-byte pages, a 5000-byte buffer
	// spans 2: offset 1 with one page passes (2 > 2 is false), offset 1 with two pages is refused
	// (3 > 2).
	if (vma->vm_pgoff + vma_pages(vma) > PAGE_ALIGN(dmabuf->size) >> PAGE_SHIFT)
		return -EINVAL;
	return dmabuf->ops->mmap(dmabuf, vma);
}

// Lets user space learn the size: a seek by 0 from SEEK_END returns it, a seek by 0 from SEEK_SET
// returns 0. The file position is not touched.
loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence)
{
	if (!is_dma_buf_file(file))
		return -EBADF;
	auto *dmabuf = (struct dma_buf *)file->private_data;
	/* Only the size can be asked this way. */
	if (offset != 0)
		return -EINVAL;
	if (whence == SEEK_END)
		return (loff_t)dmabuf->size;
	if (whence == SEEK_SET)
		return 0;
	return -EINVAL;
}

/*
 * A record goes active under the wait-queue lock and takes a file reference
 * then: the fence may signal long after the poller has gone and the last
 * descriptor is closed, and the buffer must outlive the callback.
 */
void arm_poll_cb(struct dma_buf *dmabuf, struct dma_buf_poll_cb_t *dcb, unsigned long events)
{
	dcb->active = events;
	get_file(dmabuf->file);
}

// Wakes the pollers and disarms the record. It runs as a fence callback, and dma_buf_poll also
// calls it directly with a null fence when no callback will come; the fence argument is unused for
// that reason.
void dma_buf_poll_cb(struct fence *, struct fence_cb *cb)
{
	auto *dcb = container_of(cb, struct dma_buf_poll_cb_t, cb);
	// dcb->poll points at the wait queue embedded in the buffer, which leads back from the record
	// to the buffer.
	struct dma_buf *dmabuf = container_of(dcb->poll, struct dma_buf, poll);
	unsigned long flags;

	spin_lock_irqsave(&dcb->poll->lock, flags);
	__wake_up_locked_key(dcb->poll, TASK_NORMAL, (void *)dcb->active);
	// Sampled under the lock before clearing, so that one arming gives back exactly one file
	// reference.
	const bool was_active = dcb->active != 0;
	dcb->active = 0;
	spin_unlock_irqrestore(&dcb->poll->lock, flags);
	/* The reference taken when the record went active; a last one is released later, not here. */
	if (was_active)
		fput(dmabuf->file);
}

// Reports POLLIN or POLLOUT as ready unless an unsignalled fence stands in the way; then the bit
// is withheld and a callback is left to wake the queue. A buffer has one record for the exclusive
// fence and one for the shared fences, used by all its pollers together, so whoever finds a record
// active relies on the wake-up already arranged.
unsigned int dma_buf_poll(struct file *file, poll_table *poll)
{
	auto *dmabuf = (struct dma_buf *)file->private_data;
	if (!dmabuf || !dmabuf->resv)
		return POLLERR;
	struct reservation_object *resv = dmabuf->resv;

	// Queued before the fences are looked at, so that a fence signalling in between still finds
	// this waiter.
	poll_wait(file, &dmabuf->poll, poll);
	unsigned long events = poll_requested_events(poll) & (POLLIN | POLLOUT);
	if (!events)
		return 0;

	struct fence *fence_excl;
	struct reservation_object_list *fobj;
	unsigned int shared_count;
	// Takes a consistent snapshot of the exclusive fence and the shared list, starting over if a
	// writer changed them meanwhile. The loop is left with the RCU read lock held; it protects
	// fobj and the fences until the unlock at the end of the function.
	for (;;) {
		unsigned int seq = read_seqcount_begin(&resv->seq);
		rcu_read_lock();
		fobj = rcu_dereference(resv->fence);
		shared_count = fobj ? fobj->shared_count : 0;
		fence_excl = rcu_dereference(resv->fence_excl);
		if (!read_seqcount_retry(&resv->seq, seq))
			break;
		rcu_read_unlock();
	}

	if (fence_excl && (!(events & POLLOUT) || shared_count == 0)) {
		struct dma_buf_poll_cb_t *dcb = &dmabuf->cb_excl;
		unsigned long pevents = POLLIN;

		// With no shared fences, the exclusive fence alone decides about writing as well, so its
		// callback has to announce both events.
		if (shared_count == 0)
			pevents |= POLLOUT;
		spin_lock_irq(&dmabuf->poll.lock);
		if (dcb->active) {
			/* A wake-up is coming already. */
			dcb->active |= pevents;
			// Clearing these bits also skips the block below, so the callback is not added a
			// second time while it is pending.
			events &= ~pevents;
		} else {
			arm_poll_cb(dmabuf, dcb, pevents);
		}
		spin_unlock_irq(&dmabuf->poll.lock);

		if (events & pevents) {
			// RCU keeps the fence's memory valid but not its reference count above zero, hence the
			// conditional get.
			if (!fence_get_unless_zero(fence_excl)) {
				/* Going away: check again at once. */
				events &= ~pevents;
				dma_buf_poll_cb(nullptr, &dcb->cb);
			} else {
				// Zero means the callback is installed and the events must wait. Nonzero means the
				// fence has signalled: the bits stay set and the record is disarmed by hand, which
				// also returns its file reference.
				if (!fence_add_callback(fence_excl, &dcb->cb, dma_buf_poll_cb))
					events &= ~pevents;
				else
					/* Signalled already: the others waiting hear it too. */
					dma_buf_poll_cb(nullptr, &dcb->cb);
				fence_put(fence_excl);
			}
		}
	}

	if ((events & POLLOUT) && shared_count > 0) {
		struct dma_buf_poll_cb_t *dcb = &dmabuf->cb_shared;
		unsigned int i;

		spin_lock_irq(&dmabuf->poll.lock);
		if (dcb->active)
			events &= ~POLLOUT;
		else
			arm_poll_cb(dmabuf, dcb, POLLOUT);
		spin_unlock_irq(&dmabuf->poll.lock);

		if (events & POLLOUT) {
			// One callback on the first unsignalled fence is enough, because the woken poller
			// calls poll again and scans afresh. With three fences of which the first has
			// signalled, the callback lands on the second and POLLOUT is withheld; the third is
			// looked at on a later poll.
			for (i = 0; i < shared_count; ++i) {
				struct fence *fence = rcu_dereference(fobj->shared[i]);
				if (!fence_get_unless_zero(fence)) {
					// The fence is being freed, so the list is out of date. POLLOUT is withheld,
					// and the direct call wakes the queue so that the poller looks again.
					events &= ~POLLOUT;
					dma_buf_poll_cb(nullptr, &dcb->cb);
					break;
				}
				if (!fence_add_callback(fence, &dcb->cb, dma_buf_poll_cb)) {
					fence_put(fence);
					events &= ~POLLOUT;
					break;
				}
				fence_put(fence);
			}
			/* All signalled already. */
			if (i == shared_count)
				dma_buf_poll_cb(nullptr, &dcb->cb);
		}
	}
	rcu_read_unlock();
	return (unsigned int)events;
}

// Brackets CPU access from user space through a mapping. Without DMA_BUF_SYNC_END in the flags the
// call begins an access, with it the call ends one.
long dma_buf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *dmabuf = (struct dma_buf *)file->private_data;
	struct dma_buf_sync sync;
	enum dma_data_direction direction;

	if (cmd != DMA_BUF_IOCTL_SYNC)
		return -ENOTTY;
	if (copy_from_user(&sync, (const void __user *)arg, sizeof(sync)))
		return -EFAULT;
	if (sync.flags & ~(u64)DMA_BUF_SYNC_VALID_FLAGS_MASK)
		return -EINVAL;
	// The flags name what the CPU does, the direction is seen from the device: a CPU read becomes
	// DMA_FROM_DEVICE. Flags with neither read nor write set are refused.
	switch (sync.flags & DMA_BUF_SYNC_RW) {
	case DMA_BUF_SYNC_READ:
		direction = DMA_FROM_DEVICE;
		break;
	case DMA_BUF_SYNC_WRITE:
		direction = DMA_TO_DEVICE;
		break;
	case DMA_BUF_SYNC_RW:
		direction = DMA_BIDIRECTIONAL;
		break;
	default:
		return -EINVAL;
	}
	if (sync.flags & DMA_BUF_SYNC_END)
		return dma_buf_end_cpu_access(dmabuf, direction);
	return dma_buf_begin_cpu_access(dmabuf, direction);
}

const struct file_operations dma_buf_fops = [] {
	struct file_operations f = {};
	f.llseek = dma_buf_llseek;
	f.poll = dma_buf_poll;
	f.unlocked_ioctl = dma_buf_ioctl;
	f.compat_ioctl = dma_buf_ioctl;
	f.mmap = dma_buf_mmap_internal;
	f.release = dma_buf_release;
	return f;
}();

// Takes the list lock first and each buffer's lock inside it; code that needs both must keep this
// order.
int dma_buf_debug_show(struct seq_file *s, void *)
{
	int ret = mutex_lock_interruptible(&db_list.lock);
	if (ret)
		return ret;

	size_t size = 0;
	int count = 0;
	struct dma_buf *buf_obj;
	seq_puts(s, "\nDma-buf Objects:\n");
	seq_puts(s, "size\tflags\tmode\tcount\texp_name\n");
	list_for_each_entry(buf_obj, &db_list.head, list_node) {
		// An interrupted wait skips this buffer, which is then left out of the totals as well.
		if (mutex_lock_interruptible(&buf_obj->lock)) {
			seq_puts(s, "\tERROR locking buffer object: skipping\n");
			continue;
		}
		seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf_obj->size, buf_obj->file->f_flags,
			   buf_obj->file->f_mode, (long)atomic_long_read(&buf_obj->file->f_count), buf_obj->exp_name);
		seq_puts(s, "\tAttached Devices:\n");
		int attach_count = 0;
		struct dma_buf_attachment *attach_obj;
		list_for_each_entry(attach_obj, &buf_obj->attachments, node) {
			seq_printf(s, "%s\n", dev_name(attach_obj->dev));
			attach_count++;
		}
		seq_printf(s, "Total %d devices attached\n\n", attach_count);
		mutex_unlock(&buf_obj->lock);
		count++;
		size += buf_obj->size;
	}
	seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
	mutex_unlock(&db_list.lock);
	return 0;
}

int dma_buf_debug_open(struct inode *, struct file *file)
{
	return single_open(file, dma_buf_debug_show, nullptr);
}

const struct file_operations dma_buf_debug_fops = [] {
	struct file_operations f = {};
	f.open = dma_buf_debug_open;
	f.read = seq_read;
	f.llseek = seq_lseek;
	f.release = single_release;
	return f;
}();

// Sets up the list before anything can be exported. The debugfs listing is optional: failing to
// create it still returns 0.
int __init dma_buf_init(void)
{
	INIT_LIST_HEAD(&db_list.head);
	mutex_init(&db_list.lock);
	struct dentry *d = debugfs_create_dir("dma_buf", nullptr);
	if (IS_ERR_OR_NULL(d))
		return 0;
	dma_buf_debugfs_dir = d;
	if (!debugfs_create_file("bufinfo", 0444, d, nullptr, &dma_buf_debug_fops)) {
		pr_debug("dma_buf: debugfs: failed to create node bufinfo\n");
		debugfs_remove_recursive(d);
		dma_buf_debugfs_dir = nullptr;
	}
	return 0;
}

} // namespace

subsys_initcall(dma_buf_init);

/* The listing goes with the subsystem; built in, the subsystem never goes. */
extern "C" void dma_buf_deinit(void)
{
	debugfs_remove_recursive(dma_buf_debugfs_dir);
	dma_buf_debugfs_dir = nullptr;
}

extern "C" {

// Creates a buffer together with its file and returns it holding that file's first reference,
// which the caller drops with dma_buf_put or hands over with dma_buf_fd. Failures come back as
// error pointers, not null.
struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info)
{
	const struct dma_buf_ops *ops = exp_info->ops;

	// These operations are called elsewhere without a null check, so they are mandatory. The
	// others, such as attach, vmap and begin_cpu_access, are tested at each use.
	if (WARN_ON(!exp_info->priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release ||
		    !ops->kmap_atomic || !ops->kmap || !ops->mmap))
		return (struct dma_buf *)ERR_PTR(-EINVAL);
	// Keeps the exporter's code loaded until dma_buf_release drops the reference.
	if (!try_module_get(exp_info->owner))
		return (struct dma_buf *)ERR_PTR(-ENOENT);

	// With an exporter's reservation object one spare byte is added. It keeps the address just
	// past the struct inside this allocation, so no foreign object can lie there and be mistaken
	// for the embedded one at release.
	size_t alloc_size = sizeof(struct dma_buf) + (exp_info->resv ? 1 : sizeof(struct reservation_object));
	auto *dmabuf = (struct dma_buf *)kzalloc(alloc_size, GFP_KERNEL);
	if (!dmabuf) {
		module_put(exp_info->owner);
		return (struct dma_buf *)ERR_PTR(-ENOMEM);
	}
	dmabuf->priv = exp_info->priv;
	dmabuf->ops = ops;
	dmabuf->size = exp_info->size;
	dmabuf->exp_name = exp_info->exp_name;
	dmabuf->owner = exp_info->owner;
	init_waitqueue_head(&dmabuf->poll);
	dmabuf->cb_excl.poll = dmabuf->cb_shared.poll = &dmabuf->poll;
	dmabuf->cb_excl.active = dmabuf->cb_shared.active = 0;
	struct reservation_object *resv = exp_info->resv;
	if (!resv) {
		resv = (struct reservation_object *)&dmabuf[1];
		reservation_object_init(resv);
	}
	dmabuf->resv = resv;

	struct file *file = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, exp_info->flags);
	if (IS_ERR(file)) {
		kfree(dmabuf);
		module_put(exp_info->owner);
		return (struct dma_buf *)file;
	}
	// Marks the file seekable so that size queries get through to dma_buf_llseek.
	file->f_mode |= FM_LSEEK;
	dmabuf->file = file;

	mutex_init(&dmabuf->lock);
	INIT_LIST_HEAD(&dmabuf->attachments);
	// Listed last, once the file, lock and attachment list that dma_buf_debug_show uses are all in
	// place.
	mutex_lock(&db_list.lock);
	list_add(&dmabuf->list_node, &db_list.head);
	mutex_unlock(&db_list.lock);
	return dmabuf;
}
EXPORT_SYMBOL_GPL(dma_buf_export);

// On success the caller's file reference passes to the descriptor, with no extra one taken; on
// failure the caller still holds it.
int dma_buf_fd(struct dma_buf *dmabuf, int flags)
{
	if (!dmabuf || !dmabuf->file)
		return -EINVAL;
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	fd_install((unsigned int)fd, dmabuf->file);
	return fd;
}
EXPORT_SYMBOL_GPL(dma_buf_fd);

// Keeps the reference from fget on success, so each successful call needs a dma_buf_put.
struct dma_buf *dma_buf_get(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct dma_buf *)ERR_PTR(-EBADF);
	if (!is_dma_buf_file(file)) {
		fput(file);
		return (struct dma_buf *)ERR_PTR(-EINVAL);
	}
	return (struct dma_buf *)file->private_data;
}
EXPORT_SYMBOL_GPL(dma_buf_get);

void dma_buf_put(struct dma_buf *dmabuf)
{
	if (WARN_ON(!dmabuf || !dmabuf->file))
		return;
	fput(dmabuf->file);
}
EXPORT_SYMBOL_GPL(dma_buf_put);

// Ties a device to the buffer. The exporter's attach hook may refuse it, and runs under the buffer
// lock before the attachment joins the list, so a refused one is never listed.
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
	if (WARN_ON(!dmabuf || !dev))
		return (struct dma_buf_attachment *)ERR_PTR(-EINVAL);
	auto *attach = (struct dma_buf_attachment *)kzalloc(sizeof(struct dma_buf_attachment), GFP_KERNEL);
	if (!attach)
		return (struct dma_buf_attachment *)ERR_PTR(-ENOMEM);
	attach->dev = dev;
	attach->dmabuf = dmabuf;

	MutexGuard guard(dmabuf->lock);
	if (dmabuf->ops->attach) {
		int ret = dmabuf->ops->attach(dmabuf, dev, attach);
		if (ret) {
			kfree(attach);
			return (struct dma_buf_attachment *)ERR_PTR(ret);
		}
	}
	list_add(&attach->node, &dmabuf->attachments);
	return attach;
}
EXPORT_SYMBOL_GPL(dma_buf_attach);

// Undoes dma_buf_attach in reverse order and frees the attachment, which the caller must not use
// afterwards.
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
	if (WARN_ON(!dmabuf || !attach))
		return;
	{
		MutexGuard guard(dmabuf->lock);
		list_del(&attach->node);
		if (dmabuf->ops->detach)
			dmabuf->ops->detach(dmabuf, attach);
	}
	kfree(attach);
}
EXPORT_SYMBOL_GPL(dma_buf_detach);

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction)
{
	if (WARN_ON(!attach || !attach->dmabuf))
		return (struct sg_table *)ERR_PTR(-EINVAL);
	struct sg_table *sg_table = attach->dmabuf->ops->map_dma_buf(attach, direction);
	// A null table becomes -ENOMEM, so importers need to test for error pointers alone.
	if (!sg_table)
		sg_table = (struct sg_table *)ERR_PTR(-ENOMEM);
	return sg_table;
}
EXPORT_SYMBOL_GPL(dma_buf_map_attachment);

void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
			      enum dma_data_direction direction)
{
	if (WARN_ON(!attach || !attach->dmabuf || !sg_table))
		return;
	attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_unmap_attachment);

// The exporter's hook goes first, then the wait for fences. A failing hook ends the call without
// waiting.
int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction direction)
{
	if (WARN_ON(!dmabuf))
		return -EINVAL;
	if (dmabuf->ops->begin_cpu_access) {
		int ret = dmabuf->ops->begin_cpu_access(dmabuf, direction);
		if (ret)
			return ret;
	}
	/* The CPU writes: every reader and the writer must be done; it reads: the writer. */
	bool write = direction == DMA_BIDIRECTIONAL || direction == DMA_TO_DEVICE;
	// The third argument makes the wait interruptible, so a signal can end it with a negative
	// error. There is no time limit, and a positive result is remaining time, reported as 0.
	long ret = reservation_object_wait_timeout_rcu(dmabuf->resv, write, true, MAX_SCHEDULE_TIMEOUT);
	return ret < 0 ? (int)ret : 0;
}
EXPORT_SYMBOL_GPL(dma_buf_begin_cpu_access);

int dma_buf_end_cpu_access(struct dma_buf *dmabuf, enum dma_data_direction direction)
{
	if (WARN_ON(!dmabuf))
		return -EINVAL;
	if (dmabuf->ops->end_cpu_access)
		return dmabuf->ops->end_cpu_access(dmabuf, direction);
	return 0;
}
EXPORT_SYMBOL_GPL(dma_buf_end_cpu_access);

// page_num counts pages from the start of the buffer. The mapping is undone with
// dma_buf_kunmap_atomic, whose exporter hook is optional.
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap_atomic);

void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;
	if (dmabuf->ops->kunmap_atomic)
		dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap_atomic);

void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	return dmabuf->ops->kmap(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap);

void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;
	if (dmabuf->ops->kunmap)
		dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap);

// Maps the buffer into a vma that may belong to another file, as when a driver forwards its own
// mmap. pgoff replaces the vma's offset.
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff)
{
	if (WARN_ON(!dmabuf || !vma))
		return -EINVAL;
	// Catches wrap-around before the size check: a pgoff of ULONG_MAX plus two pages gives 1,
	// which would pass for a small offset.
	if (pgoff + vma_pages(vma) < pgoff)
		return -EOVERFLOW;
	if (pgoff + vma_pages(vma) > PAGE_ALIGN(dmabuf->size) >> PAGE_SHIFT)
		return -EINVAL;

	// The vma owns a reference to its file, so one is taken for the new file. The old file's
	// reference is dropped only on success, because a failure puts that file back.
	get_file(dmabuf->file);
	struct file *oldfile = vma->vm_file;
	vma->vm_file = dmabuf->file;
	vma->vm_pgoff = pgoff;
	int ret = dmabuf->ops->mmap(dmabuf, vma);
	if (ret) {
		vma->vm_file = oldfile;
		fput(dmabuf->file);
	} else if (oldfile) {
		fput(oldfile);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(dma_buf_mmap);

// Kernel mapping shared by all callers: the first call maps, later ones raise the counter and get
// the same pointer. Two calls and two dma_buf_vunmap calls take the counter through 1, 2, 1, 0,
// and the exporter's vunmap runs at 0. Null covers every failure, including an exporter without
// vmap.
void *dma_buf_vmap(struct dma_buf *dmabuf)
{
	if (WARN_ON(!dmabuf))
		return nullptr;
	if (!dmabuf->ops->vmap)
		return nullptr;

	MutexGuard guard(dmabuf->lock);
	if (dmabuf->vmapping_counter) {
		dmabuf->vmapping_counter++;
		BUG_ON(!dmabuf->vmap_ptr);
		return dmabuf->vmap_ptr;
	}
	BUG_ON(dmabuf->vmap_ptr);
	void *ptr = dmabuf->ops->vmap(dmabuf);
	// Exporters should report failure as null; an error pointer is warned about once and turned
	// into null so callers have a single test.
	if (WARN_ON_ONCE(IS_ERR(ptr)))
		ptr = nullptr;
	if (!ptr)
		return nullptr;
	dmabuf->vmap_ptr = ptr;
	dmabuf->vmapping_counter = 1;
	return ptr;
}
EXPORT_SYMBOL_GPL(dma_buf_vmap);

// vaddr must be the pointer dma_buf_vmap returned, with a mapping still counted; anything else is
// a fatal bug.
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr)
{
	if (WARN_ON(!dmabuf))
		return;
	BUG_ON(!dmabuf->vmap_ptr);
	BUG_ON(dmabuf->vmapping_counter == 0);
	BUG_ON(dmabuf->vmap_ptr != vaddr);

	MutexGuard guard(dmabuf->lock);
	if (--dmabuf->vmapping_counter == 0) {
		if (dmabuf->ops->vunmap)
			dmabuf->ops->vunmap(dmabuf, vaddr);
		// Cleared with the last user, since the next dma_buf_vmap insists on a null pointer when
		// the counter is 0.
		dmabuf->vmap_ptr = nullptr;
	}
}
EXPORT_SYMBOL_GPL(dma_buf_vunmap);

} // extern "C"
