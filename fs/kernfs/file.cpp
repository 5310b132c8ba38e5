/*
 * kernfs regular files. A file has no content of its own: reads, writes,
 * mappings and record shows call the callbacks of the node's kernfs_ops,
 * each under the open file's mutex and an active reference on the node, so
 * a removal waits for running callbacks and later calls fail with -ENODEV.
 * kernfs_notify turns a change into a poll wake-up and a modify event.
 */
#include "kernfs-internal.h"
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/poll.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/workqueue.h>
#include <varno/fsnotify_backend.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

/* Guards the open node's file list and a node's attr.open. */
DEFINE_MUTEX(kernfs_open_file_mutex);
/* Guards attr.open for the notification path; taken inside the mutex or alone. */
DEFINE_SPINLOCK(kernfs_open_node_lock);
/* Guards the pending-notification list. */
DEFINE_SPINLOCK(kernfs_notify_lock);

/* Nodes waiting for kernfs_notify_workfn, through attr.notify_next; ends at its own address. */
constinit void *kernfs_notify_list = &kernfs_notify_list;

// The end marker is the list head's own address, not NULL, so even the last queued node has a
// non-NULL attr.notify_next and kernfs_notify can tell queued from idle by that field.
struct kernfs_node *notify_eol()
{
	return static_cast<struct kernfs_node *>(static_cast<void *>(&kernfs_notify_list));
}

// Works with or without seq_show: kernfs_fop_open gives each open file a seq_file and stores of in
// its private_.
struct kernfs_open_file *kernfs_of(struct file *file)
{
	return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

/* The bytes a buffer of this open file holds: atomic_write_len, or a page. */
size_t kernfs_buf_len(const struct kernfs_open_file *of)
{
	// With atomic_write_len 64 this is 64, with 0 it is PAGE_SIZE. The preallocation adds one byte
	// for the terminator kernfs_fop_write stores.
	return of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
}

/* ---- The sequential-file iterator ---- */

void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);

	// The callback runs before the reference is dropped, so a removal cannot finish while seq_stop
	// is still at work.
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

// Returns with of->mutex held even on failure. ERR_PTR(-ENODEV) tells kernfs_seq_stop that no
// active reference is left to drop.
void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops;

	/* Released in kernfs_seq_stop, which the sequential read always calls. */
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);

	ops = kernfs_ops_of(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);

		// The callback may answer -ENODEV itself. Its iteration is closed here, because
		// kernfs_seq_stop takes that value to mean the reference is already gone.
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	/* One record: a marker at position 0, the end after it. */
	return *ppos == 0 ? (void *)1 : nullptr;
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);

	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);

		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	// Without seq_next there is one record: position 0 becomes 1, and a later kernfs_seq_start at
	// 1 returns NULL as well.
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	// Any other value, including the NULL at the end of the records, means the active reference is
	// still held.
	if (v != ERR_PTR(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	// The event count is sampled before the contents are produced. A change during seq_show then
	// leaves of->event behind, and the next poll reports it; sampled afterwards, the change could
	// be missed.
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

/* ---- Reads and writes ---- */

ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char __user *user_buf, size_t count,
				loff_t *ppos)
{
	size_t want = count < PAGE_SIZE ? count : PAGE_SIZE;
	const struct kernfs_ops *ops;
	ssize_t len;
	char *buf;

	buf = of->prealloc_buf;
	if (buf) {
		/* The preallocated buffer may be smaller than a page. */
		if (want > kernfs_buf_len(of))
			want = kernfs_buf_len(of);
		// Reads and writes of this open file share the preallocated buffer, so it stays locked
		// until its bytes have been copied out. This mutex is taken before of->mutex, here and in
		// kernfs_fop_write.
		mutex_lock(&of->prealloc_mutex);
	} else {
		// A zero-length read still reaches the callback, so it gets a real one-byte buffer.
		buf = (char *)kmalloc(want ? want : 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	ops = kernfs_ops_of(of->kn);
	if (ops->read)
		len = ops->read(of, buf, want, *ppos);
	else
		len = -EINVAL;
	kernfs_put_active(of->kn);
	// Dropped before copy_to_user, which may fault and take the memory-map lock. kernfs_fop_mmap
	// takes of->mutex with that lock already held, so copying under the mutex would reverse the
	// order.
	mutex_unlock(&of->mutex);

	if (len < 0)
		goto out_free;
	if (copy_to_user(user_buf, buf, (unsigned long)len)) {
		len = -EFAULT;
		goto out_free;
	}
	*ppos += len;

out_free:
	// buf is not NULL here, so equality means the preallocated buffer, which is unlocked and kept;
	// a temporary one is freed.
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);

	// seq_read takes the mutex and the active reference through kernfs_seq_start; the direct path
	// takes them itself.
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);
	return kernfs_file_direct_read(of, user_buf, count, ppos);
}

/*
 * Without atomic_write_len a write is cut to a page and the caller sees the
 * short count; with it, a write longer than that fails with -E2BIG.
 */
ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	const struct kernfs_ops *ops;
	ssize_t len;
	char *buf;

	if (of->atomic_write_len) {
		// With atomic_write_len 64, a write of 64 bytes reaches the callback whole and one of 65
		// is refused.
		if (count > of->atomic_write_len)
			return -E2BIG;
		len = (ssize_t)count;
	} else {
		len = (ssize_t)(count < PAGE_SIZE ? count : PAGE_SIZE);
	}

	buf = of->prealloc_buf;
	if (buf) {
		mutex_lock(&of->prealloc_mutex);
	} else {
		buf = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	// Copied before of->mutex is taken, for the same lock order as in the direct read.
	if (copy_from_user(buf, user_buf, (unsigned long)len)) {
		len = -EFAULT;
		goto out_free;
	}
	// Lets callbacks parse the buffer as a string; len does not count this byte. A write of a full
	// page puts it at index PAGE_SIZE, the spare byte of either allocation.
	buf[len] = '\0';

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		mutex_unlock(&of->mutex);
		len = -ENODEV;
		goto out_free;
	}
	ops = kernfs_ops_of(of->kn);
	if (ops->write)
		len = ops->write(of, buf, (size_t)len, *ppos);
	else
		len = -EINVAL;
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);

	// The position follows what the callback reports as consumed, which may be less than was
	// copied in.
	if (len > 0)
		*ppos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

/* ---- Mappings ---- */

void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);

	// This hook cannot report failure, so without operations or an active reference it does
	// nothing; a later fault on a removed node gets its error from kernfs_vma_fault.
	if (!of->vm_ops)
		return;
	if (!kernfs_get_active(of->kn))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_put_active(of->kn);
}

// The wrappers in kernfs_vm_ops forward to the saved of->vm_ops under an active reference, with a
// fixed answer when the node is gone or the callback absent. Here that answer is SIGBUS.
int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	int ret;

	if (!of->vm_ops)
		return VM_FAULT_SIGBUS;
	if (!kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	ret = VM_FAULT_SIGBUS;
	if (of->vm_ops->fault)
		ret = of->vm_ops->fault(vma, vmf);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct kernfs_open_file *of = kernfs_of(file);
	int ret;

	if (!of->vm_ops)
		return VM_FAULT_SIGBUS;
	if (!kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	// Without a callback the page may become writable, so the default is 0, and the file times are
	// updated here instead.
	ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vma, vmf);
	else
		file_update_time(file);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	int ret;

	if (!of->vm_ops)
		return -EINVAL;
	if (!kernfs_get_active(of->kn))
		return -EINVAL;
	ret = -EINVAL;
	if (of->vm_ops->access)
		ret = of->vm_ops->access(vma, addr, buf, len, write);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_set_policy(struct vm_area_struct *vma, struct mempolicy *new_pol)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	int ret;

	if (!of->vm_ops)
		return 0;
	if (!kernfs_get_active(of->kn))
		return -EINVAL;
	ret = 0;
	if (of->vm_ops->set_policy)
		ret = of->vm_ops->set_policy(vma, new_pol);
	kernfs_put_active(of->kn);
	return ret;
}

// Falls back to the policy stored in the vma, so the caller gets an answer even after the node is
// removed.
struct mempolicy *kernfs_vma_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	struct mempolicy *pol;

	if (!of->vm_ops)
		return vma->vm_policy;
	if (!kernfs_get_active(of->kn))
		return vma->vm_policy;
	pol = vma->vm_policy;
	if (of->vm_ops->get_policy)
		pol = of->vm_ops->get_policy(vma, addr);
	kernfs_put_active(of->kn);
	return pol;
}

constinit const struct vm_operations_struct kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
	.set_policy = kernfs_vma_set_policy,
	.get_policy = kernfs_vma_get_policy,
};

int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	const struct kernfs_ops *ops;
	int rc;

	/* Checked before the mutex: the caller holds the memory-map lock. */
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;

	mutex_lock(&of->mutex);
	rc = -ENODEV;
	if (!kernfs_get_active(of->kn))
		goto out_unlock;

	ops = kernfs_ops_of(of->kn);
	// Called without a NULL check: __kernfs_create_file sets KERNFS_HAS_MMAP only when ops->mmap
	// exists.
	rc = ops->mmap(of, vma);
	if (rc)
		goto out_put;
	/* The callback put another file on the range: nothing of ours to wrap. */
	if (vma->vm_file != file)
		goto out_put;
	rc = -EINVAL;
	// An open file saves one vm_ops for all its mappings, so a second mmap must yield the same
	// table as the first; otherwise faults in one range would run the other's callbacks.
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		goto out_put;
	/* A close could not be forwarded once the node is gone. */
	if (vma->vm_ops && vma->vm_ops->close)
		goto out_put;

	rc = 0;
	of->mmapped = true;
	// Saved before the next line replaces it. It may be NULL, which the wrappers check first.
	of->vm_ops = vma->vm_ops;
	vma->vm_ops = &kernfs_vm_ops;
out_put:
	kernfs_put_active(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	return rc;
}

/* ---- The open node ---- */

int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on, *new_on = nullptr;
	unsigned long flags;

	// The allocation may sleep, so it is made with both locks dropped and the loop then looks
	// again. A first opener allocates in pass one and installs in pass two; if another opener was
	// faster, pass two joins that record and frees new_on.
	for (;;) {
		mutex_lock(&kernfs_open_file_mutex);
		spin_lock_irqsave(&kernfs_open_node_lock, flags);
		if (!kn->attr.open && new_on) {
			kn->attr.open = new_on;
			new_on = nullptr;
		}
		on = kn->attr.open;
		if (on) {
			atomic_inc(&on->refcnt);
			list_add_tail(&of->list, &on->files);
		}
		spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
		mutex_unlock(&kernfs_open_file_mutex);

		if (on) {
			kfree(new_on);
			return 0;
		}
		new_on = (struct kernfs_open_node *)kmalloc(sizeof(*new_on), GFP_KERNEL);
		if (!new_on)
			return -ENOMEM;
		atomic_set(&new_on->refcnt, 0);
		// A new open file has event 0 from kzalloc, so a poll before the first read already
		// reports a change.
		atomic_set(&new_on->event, 1);
		init_waitqueue_head(&new_on->poll);
		INIT_LIST_HEAD(&new_on->files);
	}
}

/* Drops of (NULL for a temporary hold) from kn's open node, freeing it with its last user. */
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	// Read without a lock: the reference the caller is about to drop keeps attr.open in place.
	struct kernfs_open_node *on = kn->attr.open;
	unsigned long flags;

	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	if (of)
		list_del(&of->list);
	// The last user clears attr.open under the spinlock, so the notification path cannot find the
	// record once it is freed. For others on becomes NULL and kfree does nothing.
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = nullptr;
	else
		on = nullptr;
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	mutex_unlock(&kernfs_open_file_mutex);
	kfree(on);
}

// The active reference covers only the open itself, so a file left open does not hold up a
// removal. The inode's plain reference keeps kn in memory.
int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_root *root = kernfs_root_of(kn);
	const struct kernfs_ops *ops;
	struct kernfs_open_file *of;
	bool has_read, has_write;
	int error;

	if (!kernfs_get_active(kn))
		return -ENODEV;

	ops = kernfs_ops_of(kn);
	has_read = ops->seq_show || ops->read || ops->mmap;
	has_write = ops->write || ops->mmap;

	error = -EACCES;
	// These checks look at the mode bits of all classes, whoever opens: a 0444 file opened for
	// writing fails with -EACCES, and so does one with neither write nor mmap.
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			goto err_out;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = (struct kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	mutex_init(&of->prealloc_mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(kernfs_buf_len(of) + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
	}

	/* Every kernfs file reads through a sequential file; only seq_show files use its records. */
	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	((struct seq_file *)file->private_data)->private_ = of;
	/* The sequential file took positioned writes away; writers get them back. */
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FM_PWRITE;

	// Last, because it puts of on the list that kernfs_unmap_bin_file walks; no later step can
	// fail and free it there.
	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;

	kernfs_put_active(kn);
	return 0;

err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_open_file *of = kernfs_of(filp);

	// of leaves the open node's list before it is freed. It was fetched above because seq_release
	// frees the seq_file that leads to it.
	kernfs_put_open_node(kn, of);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

/* ---- Poll and notification ---- */

unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	struct kernfs_node *kn = of->kn;
	// The open file's own count keeps this record until release, so on stays valid after the
	// active reference is dropped.
	struct kernfs_open_node *on = kn->attr.open;

	if (!kernfs_get_active(kn))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;

	// Joining the queue comes before the comparison below; in the other order a change between the
	// two could be lost.
	poll_wait(filp, &on->poll, wait);
	kernfs_put_active(kn);

	// If the last read stored 3 and a notification raises the count to 4, poll reports the change
	// until a read stores 4.
	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	return DEFAULT_POLLMASK;
}

// Each run drains the whole list, newest first, so several kernfs_notify calls can share one work
// item.
void kernfs_notify_workfn(struct work_struct *work)
{
	for (;;) {
		struct kernfs_node *kn;
		struct kernfs_open_node *on;
		struct kernfs_super_info *info;
		unsigned long flags;

		spin_lock_irqsave(&kernfs_notify_lock, flags);
		kn = (struct kernfs_node *)kernfs_notify_list;
		if (kn == notify_eol()) {
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		// NULL marks the node idle before its event is raised, so a kernfs_notify from here on
		// queues it again and no change is lost.
		kn->attr.notify_next = nullptr;
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);

		/* Pollers. */
		spin_lock_irqsave(&kernfs_open_node_lock, flags);
		on = kn->attr.open;
		if (on) {
			atomic_inc(&on->event);
			wake_up_interruptible(&on->poll);
		}
		spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

		/* Listeners, in every mounted instance of the hierarchy. */
		mutex_lock(&kernfs_mutex);
		list_for_each_entry(info, &kernfs_root_of(kn)->supers, node) {
			struct inode *inode, *p_inode = nullptr;

			// ilookup finds only inodes already in memory; a super block without one is skipped.
			inode = ilookup(info->sb, kn->ino);
			if (!inode)
				continue;
			if (kn->parent)
				p_inode = ilookup(info->sb, kn->parent->ino);
			if (p_inode) {
				fsnotify(p_inode, NOTIFY_MODIFY | NOTIFY_EVENT_ON_CHILD, inode,
					 EVENT_DATA_INODE, (const unsigned char *)kn->name, 0);
				iput(p_inode);
			}
			fsnotify(inode, NOTIFY_MODIFY, inode, EVENT_DATA_INODE,
				 (const unsigned char *)kn->name, 0);
			iput(inode);
		}
		mutex_unlock(&kernfs_mutex);
		// Drops the reference kernfs_notify took when it queued the node; kn must not be used
		// after this.
		kernfs_put(kn);
	}
}

DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

} // namespace

constinit const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

constinit const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = noop_fsync,
};

extern "C" void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
	struct kernfs_open_node *on;
	struct kernfs_open_file *of;
	unsigned long flags;

	if (!(kn->flags & KERNFS_HAS_MMAP))
		return;

	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	on = kn->attr.open;
	// A temporary hold keeps the record alive while the spinlock is dropped, since the mutex below
	// may sleep and comes first in the lock order.
	if (on)
		atomic_inc(&on->refcnt);
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	if (!on)
		return;

	mutex_lock(&kernfs_open_file_mutex);
	list_for_each_entry(of, &on->files, list) {
		struct inode *inode = file_inode(of->file);
		// Length 0 means up to the end of the file, and the final 1 includes private copies. The
		// next access must fault again, and kernfs_vma_fault refuses it once the node is gone.
		unmap_mapping_range(inode->i_mapping, 0, 0, 1);
	}
	mutex_unlock(&kernfs_open_file_mutex);

	kernfs_put_open_node(kn, nullptr);
}

extern "C" void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;

	SpinLockIrqSave guard(kernfs_notify_lock);
	// Notifying A, B, then A again gives the list B, A: the third call finds A's link set to the
	// end marker and adds nothing.
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = (struct kernfs_node *)kernfs_notify_list;
		kernfs_notify_list = kn;
		queue_work(system_wq, &kernfs_notify_work);
	}
}
EXPORT_SYMBOL_GPL(kernfs_notify);

extern "C" struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
						    umode_t mode, loff_t size,
						    const struct kernfs_ops *ops, void *priv,
						    const void *ns, void *key)
{
	struct kernfs_node *kn;
	int rc;

	kn = kernfs_new_node(parent, name, (umode_t)((mode & S_IALLUGO) | S_IFREG), KERNFS_FILE);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	/* Let open, read and mmap decide without an active reference. */
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;

	// Linking makes the node reachable by lookups, so all fields and flags are set before it.
	rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}
EXPORT_SYMBOL_GPL(__kernfs_create_file);
