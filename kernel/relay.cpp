/*
 * Relay channels (<varno/relay.h>). Writers and readers meet only through
 * the counters of produced and consumed sub-buffers, the write offset and
 * the padding array; a reader that the writer lapped skips ahead. Readers
 * are woken from the buffer's interrupt work, never by the writer itself.
 * A buffer lives until its channel and every open file have let go of it.
 */
#include <varno/relay.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mutex.h>
#include <varno/pipe_fs_i.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/splice.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

namespace {

constinit LIST_HEAD(relay_channels);
constinit DEFINE_MUTEX(relay_channels_mutex);

/* ---- Callbacks the owner may leave out ---- */

int subbuf_start_default_callback(struct rchan_buf *buf, void *subbuf, void *prev_subbuf,
				  size_t prev_padding)
{
	/* Never overwrite data that was not read. */
	return !relay_buf_full(buf);
}

void buf_mapped_default_callback(struct rchan_buf *, struct file *) {}
void buf_unmapped_default_callback(struct rchan_buf *, struct file *) {}

struct dentry *create_buf_file_default_callback(const char *, struct dentry *, umode_t,
						struct rchan_buf *, int *)
{
	return nullptr;
}

int remove_buf_file_default_callback(struct dentry *)
{
	return -EINVAL;
}

/*
 * The channel's own table: the owner's entries with the defaults filled in
 * where they are missing.
 */
struct rchan_with_cb {
	struct rchan chan;
	struct rchan_callbacks cb;
};

void setup_callbacks(struct rchan_with_cb *c, const struct rchan_callbacks *cb)
{
	if (cb)
		c->cb = *cb;
	if (!c->cb.subbuf_start)
		c->cb.subbuf_start = subbuf_start_default_callback;
	if (!c->cb.buf_mapped)
		c->cb.buf_mapped = buf_mapped_default_callback;
	if (!c->cb.buf_unmapped)
		c->cb.buf_unmapped = buf_unmapped_default_callback;
	if (!c->cb.create_buf_file)
		c->cb.create_buf_file = create_buf_file_default_callback;
	if (!c->cb.remove_buf_file)
		c->cb.remove_buf_file = remove_buf_file_default_callback;
	c->chan.cb = &c->cb;
}

/* ---- Buffers ---- */

void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
	unsigned int i, j, n_pages;

	*size = PAGE_ALIGN(*size);
	n_pages = (unsigned int)(*size >> PAGE_SHIFT);
	if (n_pages * sizeof(struct page *) > PAGE_SIZE)
		buf->page_array = static_cast<struct page **>(vzalloc(n_pages * sizeof(struct page *)));
	else
		buf->page_array = static_cast<struct page **>(kzalloc(n_pages * sizeof(struct page *),
								       GFP_KERNEL));
	if (!buf->page_array)
		return nullptr;
	for (i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_array[i])
			goto depopulate;
		set_page_private(buf->page_array[i], (unsigned long)buf);
	}
	buf->start = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
	if (!buf->start)
		goto depopulate;
	memset(buf->start, 0, *size);
	buf->page_count = n_pages;
	return buf->start;

depopulate:
	for (j = 0; j < i; j++)
		__free_page(buf->page_array[j]);
	kvfree(buf->page_array);
	buf->page_array = nullptr;
	return nullptr;
}

void relay_destroy_channel(struct kref *kref)
{
	struct rchan *chan = container_of(kref, struct rchan, kref);

	free_percpu(chan->buf);
	kfree(container_of(chan, struct rchan_with_cb, chan));
}

void relay_destroy_buf(struct rchan_buf *buf)
{
	struct rchan *chan = buf->chan;
	unsigned int i;

	if (likely(buf->start)) {
		vunmap(buf->start);
		for (i = 0; i < buf->page_count; i++)
			__free_page(buf->page_array[i]);
		kvfree(buf->page_array);
	}
	*per_cpu_ptr(chan->buf, buf->cpu) = nullptr;
	kfree(buf->padding);
	kfree(buf);
	kref_put(&chan->kref, relay_destroy_channel);
}

void relay_remove_buf(struct kref *kref)
{
	relay_destroy_buf(container_of(kref, struct rchan_buf, kref));
}

void wakeup_readers(struct irq_work *work)
{
	struct rchan_buf *buf = container_of(work, struct rchan_buf, wakeup_work);

	wake_up_interruptible(&buf->read_wait);
}

void __relay_reset(struct rchan_buf *buf, bool init)
{
	size_t i;

	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		init_irq_work(&buf->wakeup_work, wakeup_readers);
	} else {
		irq_work_sync(&buf->wakeup_work);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

struct rchan_buf *relay_create_buf(struct rchan *chan)
{
	struct rchan_buf *buf;

	if (chan->n_subbufs > UINT_MAX / sizeof(size_t *))
		return nullptr;
	buf = static_cast<struct rchan_buf *>(kzalloc(sizeof(*buf), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->padding = static_cast<size_t *>(kmalloc_array(chan->n_subbufs, sizeof(size_t),
							    GFP_KERNEL));
	if (!buf->padding)
		goto free_buf;
	buf->start = relay_alloc_buf(buf, &chan->alloc_size);
	if (!buf->start)
		goto free_buf;
	buf->chan = chan;
	kref_get(&buf->chan->kref);
	return buf;

free_buf:
	kfree(buf->padding);
	kfree(buf);
	return nullptr;
}

struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
	struct dentry *dentry;
	char *tmpname = static_cast<char *>(kzalloc(NAME_MAX + 1, GFP_KERNEL));

	if (!tmpname)
		return nullptr;
	snprintf(tmpname, NAME_MAX, "%s%d", chan->base_filename, cpu);
	dentry = chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
	if (dentry && d_inode(dentry))
		d_inode(dentry)->i_size = (loff_t)buf->early_bytes;
	kfree(tmpname);
	return dentry;
}

/* A new buffer for cpu with its file when the channel has a name; NULL on failure. */
struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
	struct rchan_buf *buf = nullptr;
	struct dentry *dentry;

	if (chan->is_global)
		return *per_cpu_ptr(chan->buf, 0);
	buf = relay_create_buf(chan);
	if (!buf)
		return nullptr;
	/* Set before any failure: freeing the buffer clears this processor's slot only. */
	buf->cpu = cpu;
	if (chan->has_base_filename) {
		dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry)
			goto free_buf;
		buf->dentry = dentry;
	} else {
		/* Only to learn whether the channel is global. */
		dentry = chan->cb->create_buf_file(nullptr, nullptr, S_IRUSR, buf, &chan->is_global);
		if (WARN_ON(dentry))
			goto free_buf;
	}
	__relay_reset(buf, true);
	if (chan->is_global) {
		*per_cpu_ptr(chan->buf, 0) = buf;
		buf->cpu = 0;
	}
	return buf;

free_buf:
	relay_destroy_buf(buf);
	return nullptr;
}

void relay_close_buf(struct rchan_buf *buf)
{
	buf->finalized = 1;
	irq_work_sync(&buf->wakeup_work);
	buf->chan->cb->remove_buf_file(buf->dentry);
	kref_put(&buf->kref, relay_remove_buf);
}

/* ---- Reading ---- */

/* Consumption brought up to date after bytes_consumed bytes more were read. */
void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf;

	if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
		return;
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	if (!read_pos)
		read_subbuf = buf->subbufs_consumed % n_subbufs;
	else
		read_subbuf = read_pos / buf->chan->subbuf_size;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		if ((read_subbuf == buf->subbufs_produced % n_subbufs) &&
		    (buf->offset == subbuf_size))
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

/* Whether anything is there to read from read_pos. */
bool relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t produced = buf->subbufs_produced;
	size_t consumed = buf->subbufs_consumed;

	relay_file_read_consume(buf, read_pos, 0);
	consumed = buf->subbufs_consumed;

	if (unlikely(buf->offset > subbuf_size))
		return produced != consumed;
	if (unlikely(produced - consumed >= n_subbufs)) {
		/* The writer lapped the reader: skip to the oldest sub-buffer still whole. */
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}
	produced = (produced % n_subbufs) * subbuf_size + buf->offset;
	consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	if (consumed > produced)
		produced += n_subbufs * subbuf_size;
	if (consumed == produced) {
		if (buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed)
			return true;
		return false;
	}
	return true;
}

/* Bytes readable from read_pos within its sub-buffer. */
size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
	size_t padding, avail = 0;
	size_t read_subbuf, read_offset, write_subbuf, write_offset;
	size_t subbuf_size = buf->chan->subbuf_size;

	write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
	write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
	read_subbuf = read_pos / subbuf_size;
	read_offset = read_pos % subbuf_size;
	padding = buf->padding[read_subbuf];

	if (read_subbuf == write_subbuf) {
		if (read_offset + padding < write_offset)
			avail = write_offset - (read_offset + padding);
	} else {
		avail = (subbuf_size - padding) - read_offset;
	}
	return avail;
}

/* Where reading starts: the file position, or the oldest unread byte when it is 0. */
size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
	size_t read_subbuf, padding, padding_start, padding_end;
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t consumed = buf->subbufs_consumed % n_subbufs;

	if (!read_pos)
		read_pos = consumed * subbuf_size + buf->bytes_consumed;
	read_subbuf = read_pos / subbuf_size;
	padding = buf->padding[read_subbuf];
	padding_start = (read_subbuf + 1) * subbuf_size - padding;
	padding_end = (read_subbuf + 1) * subbuf_size;
	if (read_pos >= padding_start && read_pos < padding_end) {
		read_subbuf = (read_subbuf + 1) % n_subbufs;
		read_pos = read_subbuf * subbuf_size;
	}
	return read_pos;
}

/* The file position after count bytes read from read_pos. */
size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
	size_t read_subbuf, padding, end_pos;
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;

	read_subbuf = read_pos / subbuf_size;
	padding = buf->padding[read_subbuf];
	if (read_pos % subbuf_size + count + padding == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * n_subbufs)
		end_pos = 0;
	return end_pos;
}

int relay_file_open(struct inode *inode, struct file *filp)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(inode->i_private);

	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
	pgoff_t pgoff = vmf->pgoff;
	struct page *page;

	if (!buf)
		return VM_FAULT_OOM;
	if (pgoff >= buf->page_count)
		return VM_FAULT_SIGBUS;
	page = buf->page_array[pgoff];
	get_page(page);
	vmf->page = page;
	return 0;
}

void relay_file_mmap_close(struct vm_area_struct *vma)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);

	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

constinit const struct vm_operations_struct relay_file_mmap_ops = {
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
};

int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(filp->private_data);
	unsigned long length = vma->vm_end - vma->vm_start;

	if (!buf)
		return -EBADF;
	if (length != (unsigned long)buf->chan->alloc_size)
		return -EINVAL;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
	unsigned int mask = 0;
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(filp->private_data);

	if (buf->finalized)
		return POLLERR;
	if (filp->f_mode & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		if (buf->subbufs_produced != buf->subbufs_consumed)
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

int relay_file_release(struct inode *inode, struct file *filp)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(filp->private_data);

	kref_put(&buf->kref, relay_remove_buf);
	return 0;
}

ssize_t relay_file_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(filp->private_data);
	size_t read_start, avail;
	size_t written = 0;
	int ret;

	if (!count)
		return 0;
	inode_lock(file_inode(filp));
	do {
		void *from;

		if (!relay_file_read_avail(buf, (size_t)*ppos))
			break;
		read_start = relay_file_read_start_pos((size_t)*ppos, buf);
		avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		avail = min(count, avail);
		from = static_cast<char *>(buf->start) + read_start;
		ret = (int)avail;
		if (copy_to_user(buffer, from, avail))
			break;
		buffer += ret;
		written += (size_t)ret;
		count -= (size_t)ret;
		relay_file_read_consume(buf, read_start, (size_t)ret);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, (size_t)ret);
	} while (count);
	inode_unlock(file_inode(filp));
	return (ssize_t)written;
}

/* A spliced page's bytes count as read when the pipe lets go of it. */
void relay_consume_bytes(struct rchan_buf *rbuf, int bytes_consumed)
{
	rbuf->bytes_consumed += (size_t)bytes_consumed;
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

/*
 * Every page in a pipe holds a reference on its buffer, which owns the
 * page: a channel closed and its file released while the pipe still has
 * pages leaves them, and the buffer they are counted against, in place
 * until the pipe lets go.
 */
void relay_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct rchan_buf *rbuf = reinterpret_cast<struct rchan_buf *>(page_private(buf->page));

	relay_consume_bytes(rbuf, (int)buf->private_);
	kref_put(&rbuf->kref, relay_remove_buf);
}

void relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	kref_get(&reinterpret_cast<struct rchan_buf *>(page_private(buf->page))->kref);
}

constinit const struct pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = relay_pipe_buf_get,
};

/* A page the pipe did not take gives back the reference taken for it. */
void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
	kref_put(&reinterpret_cast<struct rchan_buf *>(page_private(spd->pages[i]))->kref, relay_remove_buf);
}

ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			    size_t len, unsigned int flags, int *nonpad_ret)
{
	unsigned int pidx, poff, total_len, subbuf_pages, nr_pages;
	struct rchan_buf *rbuf = static_cast<struct rchan_buf *>(in->private_data);
	unsigned int subbuf_size = (unsigned int)rbuf->chan->subbuf_size;
	uint64_t pos = (uint64_t)*ppos;
	/* Not cut to 32 bits: a ring of up to 4 GiB rounds up to 4 GiB exactly. */
	size_t alloc_size = rbuf->chan->alloc_size;
	size_t read_start = (size_t)(pos % alloc_size);
	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &relay_pipe_buf_ops,
		.spd_release = relay_page_release,
	};
	ssize_t ret;

	if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
		return 0;
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;

	/* Only the rest of the current sub-buffer. */
	if (len > (subbuf_size - read_start % subbuf_size))
		len = subbuf_size - read_start % subbuf_size;

	subbuf_pages = (unsigned int)(rbuf->chan->alloc_size >> PAGE_SHIFT);
	pidx = (unsigned int)((read_start / PAGE_SIZE) % subbuf_pages);
	poff = (unsigned int)(read_start & ~PAGE_MASK);
	nr_pages = min(pipe->buffers, subbuf_pages);

	for (total_len = 0; spd.nr_pages < (int)nr_pages; spd.nr_pages++) {
		unsigned int this_len, this_end, private_;
		unsigned int cur_pos = (unsigned int)(read_start + total_len);

		if (!len)
			break;
		this_len = (unsigned int)min_t(unsigned long, len, PAGE_SIZE - poff);
		private_ = this_len;

		spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
		kref_get(&rbuf->kref);
		spd.partial[spd.nr_pages].offset = poff;

		this_end = cur_pos + this_len;
		if (this_end >= nonpad_end) {
			this_len = (unsigned int)(nonpad_end - cur_pos);
			private_ = this_len + (unsigned int)padding;
		}
		spd.partial[spd.nr_pages].len = this_len;
		spd.partial[spd.nr_pages].private_ = private_;

		len -= this_len;
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;

		if (this_end >= nonpad_end) {
			spd.nr_pages++;
			break;
		}
	}

	ret = 0;
	if (!spd.nr_pages)
		goto out;

	ret = *nonpad_ret = (int)splice_to_pipe(pipe, &spd);
	if (ret < 0 || ret < (ssize_t)total_len)
		goto out;

	if (read_start + (size_t)ret == nonpad_end)
		ret += (ssize_t)padding;

out:
	splice_shrink_spd(&spd);
	return ret;
}

ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			       size_t len, unsigned int flags)
{
	ssize_t spliced;
	int ret;
	int nonpad_ret = 0;

	ret = 0;
	spliced = 0;
	while (len && !spliced) {
		ssize_t n = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
		if (n < 0) {
			/* A full or readerless pipe, or no memory: not the end of the data. */
			ret = (int)n;
			break;
		} else if (!n) {
			if (flags & SPLICE_F_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += n;
		if ((size_t)n > len)
			len = 0;
		else
			len -= (size_t)n;
		spliced += nonpad_ret;
		nonpad_ret = 0;
	}
	if (spliced)
		return spliced;
	return ret;
}

/* On the owning processor: the file of its buffer, made by relay_late_setup_files. */
struct rchan_percpu_buf_dispatcher {
	struct rchan_buf *buf;
	struct dentry *dentry;
};

void __relay_set_buf_dentry(void *info)
{
	struct rchan_percpu_buf_dispatcher *p = static_cast<struct rchan_percpu_buf_dispatcher *>(info);

	d_inode(p->dentry)->i_size = (loff_t)p->buf->early_bytes;
	p->buf->dentry = p->dentry;
}

} // namespace

constinit const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

int relay_buf_full(struct rchan_buf *buf)
{
	size_t ready = buf->subbufs_produced - buf->subbufs_consumed;

	return (ready >= buf->chan->n_subbufs) ? 1 : 0;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

int relay_prepare_cpu(unsigned int cpu)
{
	MutexGuard guard(relay_channels_mutex);
	struct rchan *chan;
	struct rchan_buf *buf;

	list_for_each_entry(chan, &relay_channels, list) {
		if ((buf = *per_cpu_ptr(chan->buf, cpu)))
			continue;
		buf = relay_open_buf(chan, cpu);
		if (!buf) {
			pr_err("relay: cpu %d buffer creation failed\n", cpu);
			return -ENOMEM;
		}
		*per_cpu_ptr(chan->buf, cpu) = buf;
	}
	return 0;
}

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			 size_t n_subbufs, const struct rchan_callbacks *cb, void *private_data)
{
	unsigned int i;
	struct rchan_with_cb *c;
	struct rchan *chan;
	struct rchan_buf *buf;

	if (!(subbuf_size && n_subbufs))
		return nullptr;
	if (subbuf_size > UINT_MAX / n_subbufs)
		return nullptr;

	c = static_cast<struct rchan_with_cb *>(kzalloc(sizeof(*c), GFP_KERNEL));
	if (!c)
		return nullptr;
	chan = &c->chan;
	chan->buf = alloc_percpu(struct rchan_buf *);
	if (!chan->buf) {
		kfree(c);
		return nullptr;
	}
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
	chan->parent = parent;
	chan->private_data = private_data;
	if (base_filename) {
		chan->has_base_filename = 1;
		strlcpy(chan->base_filename, base_filename, NAME_MAX);
	}
	setup_callbacks(c, cb);
	kref_init(&chan->kref);

	mutex_lock(&relay_channels_mutex);
	for_each_online_cpu(i) {
		buf = relay_open_buf(chan, i);
		if (!buf)
			goto free_bufs;
		*per_cpu_ptr(chan->buf, i) = buf;
	}
	list_add(&chan->list, &relay_channels);
	mutex_unlock(&relay_channels_mutex);
	return chan;

free_bufs:
	for_each_possible_cpu(i) {
		if ((buf = *per_cpu_ptr(chan->buf, i)))
			relay_close_buf(buf);
		/* A global channel's one buffer sits in every slot. */
		if (chan->is_global)
			break;
	}
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
	return nullptr;
}
EXPORT_SYMBOL_GPL(relay_open);

int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
	static bool warned_no_buffer;
	int err = 0;
	unsigned int i, curr_cpu;
	unsigned long flags;
	struct dentry *dentry;
	struct rchan_buf *buf;
	struct rchan_percpu_buf_dispatcher disp;

	if (!chan || !base_filename)
		return -EINVAL;

	mutex_lock(&relay_channels_mutex);
	/* A channel that has its files keeps its name. */
	if (unlikely(chan->has_base_filename)) {
		mutex_unlock(&relay_channels_mutex);
		return -EEXIST;
	}
	strlcpy(chan->base_filename, base_filename, NAME_MAX);
	chan->has_base_filename = 1;
	chan->parent = parent;

	if (chan->is_global) {
		err = -EINVAL;
		buf = *per_cpu_ptr(chan->buf, 0);
		if (!WARN_ON_ONCE(!buf)) {
			dentry = relay_create_buf_file(chan, buf, 0);
			if (dentry && !WARN_ON_ONCE(!chan->is_global)) {
				disp = { buf, dentry };
				__relay_set_buf_dentry(&disp);
				err = 0;
			}
		}
		mutex_unlock(&relay_channels_mutex);
		return err;
	}

	/*
	 * The files are made with preemption on (making one may sleep) and
	 * handed to each buffer on its own processor, so that its writer's
	 * view of the early byte count and the file is consistent.
	 */
	for_each_online_cpu(i) {
		buf = *per_cpu_ptr(chan->buf, i);
		if (unlikely(!buf)) {
			if (!warned_no_buffer) {
				warned_no_buffer = true;
				pr_err("CPU has no buffer!\n");
			}
			err = -EINVAL;
			break;
		}
		dentry = relay_create_buf_file(chan, buf, i);
		if (unlikely(!dentry)) {
			err = -EINVAL;
			break;
		}
		disp = { buf, dentry };
		preempt_disable();
		curr_cpu = (unsigned int)smp_processor_id();
		if (curr_cpu == i) {
			local_irq_save(flags);
			__relay_set_buf_dentry(&disp);
			local_irq_restore(flags);
		} else {
			err = smp_call_function_single((int)i, __relay_set_buf_dentry, &disp, 1);
		}
		preempt_enable();
		if (unlikely(err))
			break;
	}
	mutex_unlock(&relay_channels_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
	void *old, *new_subbuf;
	size_t old_subbuf, new_subbuf_nr;

	if (unlikely(length > buf->chan->subbuf_size))
		goto toobig;

	if (buf->offset != buf->chan->subbuf_size + 1) {
		buf->prev_padding = buf->chan->subbuf_size - buf->offset;
		old_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		if (buf->dentry)
			d_inode(buf->dentry)->i_size += (loff_t)(buf->chan->subbuf_size -
								 buf->padding[old_subbuf]);
		else
			buf->early_bytes += buf->chan->subbuf_size - buf->padding[old_subbuf];
		smp_mb();
		if (waitqueue_active(&buf->read_wait))
			/* Not from here: the writer may hold locks a waker would take. */
			irq_work_queue(&buf->wakeup_work);
	}

	old = buf->data;
	new_subbuf_nr = buf->subbufs_produced % buf->chan->n_subbufs;
	new_subbuf = static_cast<char *>(buf->start) + new_subbuf_nr * buf->chan->subbuf_size;
	buf->offset = 0;
	if (!buf->chan->cb->subbuf_start(buf, new_subbuf, old, buf->prev_padding)) {
		buf->offset = buf->chan->subbuf_size + 1;
		return 0;
	}
	buf->data = new_subbuf;
	buf->padding[new_subbuf_nr] = 0;

	if (unlikely(length + buf->offset > buf->chan->subbuf_size))
		goto toobig;
	return length;

toobig:
	buf->chan->last_toobig = length;
	return 0;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
	struct rchan_buf *buf;

	if (!chan || cpu >= NR_CPUS)
		return;
	buf = *per_cpu_ptr(chan->buf, cpu);
	if (!buf || subbufs_consumed > chan->n_subbufs)
		return;
	if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
		buf->subbufs_consumed = buf->subbufs_produced;
	else
		buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_close(struct rchan *chan)
{
	struct rchan_buf *buf;
	unsigned int i;

	if (!chan)
		return;
	mutex_lock(&relay_channels_mutex);
	if (chan->is_global && (buf = *per_cpu_ptr(chan->buf, 0)))
		relay_close_buf(buf);
	else
		for_each_possible_cpu(i)
			if ((buf = *per_cpu_ptr(chan->buf, i)))
				relay_close_buf(buf);
	if (chan->last_toobig)
		pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
			(ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
	list_del(&chan->list);
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL_GPL(relay_close);

void relay_flush(struct rchan *chan)
{
	struct rchan_buf *buf;
	unsigned int i;

	if (!chan)
		return;
	if (chan->is_global && (buf = *per_cpu_ptr(chan->buf, 0))) {
		relay_switch_subbuf(buf, 0);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_possible_cpu(i)
		if ((buf = *per_cpu_ptr(chan->buf, i)))
			relay_switch_subbuf(buf, 0);
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL_GPL(relay_flush);

void relay_reset(struct rchan *chan)
{
	struct rchan_buf *buf;
	unsigned int i;

	if (!chan)
		return;
	if (chan->is_global && (buf = *per_cpu_ptr(chan->buf, 0))) {
		__relay_reset(buf, false);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_possible_cpu(i)
		if ((buf = *per_cpu_ptr(chan->buf, i)))
			__relay_reset(buf, false);
	mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL_GPL(relay_reset);
