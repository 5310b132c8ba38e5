/*
 * The ring buffer of mapped events: the kernel writes records at the head,
 * the reader consumes them and moves data_tail in the control page. A
 * record that does not fit is counted as lost; the next record that fits is
 * preceded by a LOST record with that count.
 */
#include <varno/perf_event.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/irqflags.h>
#include <varno/page-flags.h>
#include <varno/topology.h>
#include <varno/bug.h>
#include <asm/uaccess.h>
#include "internal.h"

namespace {

/* The bytes of the data area. */
unsigned long perf_data_size(const struct perf_buffer *rb) { return (unsigned long)rb->nr_pages << PAGE_SHIFT; }

/*
 * The buffer's state around its pages: no watermark (or 0) wakes the reader
 * at half the data area, a larger one is cut to it; it overwrites unless
 * flags bit 0 asks the reader to keep what it has not read; a buffer
 * without data pages stays paused.
 */
void ring_buffer_init(struct perf_buffer *rb, int nr_pages, long watermark, int flags)
{
	const long size = (long)((unsigned long)nr_pages << PAGE_SHIFT);

	rb->nr_pages = nr_pages;
	if (watermark > size)
		watermark = size;
	rb->watermark = watermark ? watermark : size / 2;
	rb->overwrite = !(flags & 1);
	atomic_set(&rb->refcount, 1);
	INIT_LIST_HEAD(&rb->event_list);
	spin_lock_init(&rb->event_lock);
	if (!nr_pages)
		rb->paused = 1;
}

} // namespace

/* One zeroed page on the node of cpu (-1: this one's), for a ring buffer's control or data page. */
void *perf_mmap_alloc_page(int cpu)
{
	int node = cpu == -1 ? numa_node_id() : cpu_to_node(cpu);
	struct page *page = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, 0);

	return page ? page_address(page) : nullptr;
}

/* The page forgets the mapping it was faulted into, then goes. */
void perf_mmap_free_page(void *addr)
{
	struct page *page = virt_to_page(addr);

	page->mapping = nullptr;
	__free_page(page);
}

extern "C" struct perf_buffer *rb_alloc(int nr_pages, long watermark, int cpu, int flags)
{
	if (nr_pages < 0 || (nr_pages & (nr_pages - 1)))
		return nullptr;
	auto *rb = (struct perf_buffer *)kzalloc(sizeof(struct perf_buffer) + (size_t)nr_pages * sizeof(void *),
						  GFP_KERNEL);
	if (!rb)
		return nullptr;
	rb->user_page = (struct perf_event_mmap_page *)perf_mmap_alloc_page(cpu);
	if (!rb->user_page)
		goto fail;
	for (int i = 0; i < nr_pages; i++) {
		rb->data_pages[i] = perf_mmap_alloc_page(cpu);
		if (!rb->data_pages[i]) {
			rb->nr_pages = i;
			goto fail;
		}
	}
	ring_buffer_init(rb, nr_pages, watermark, flags);
	rb->user_page->data_offset = PAGE_SIZE;
	rb->user_page->data_size = perf_data_size(rb);
	return rb;
fail:
	rb_free(rb);
	return nullptr;
}

namespace {

/* A zeroed block of 2^order pages, split into single pages; the first carries the order. */
void *rb_alloc_aux_page(int node, int order)
{
	struct page *page;

	if (order > 11)
		order = 11;
	do {
		page = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY, (unsigned int)order);
	} while (!page && order--);
	if (page && order) {
		split_page(page, (unsigned int)order);
		SetPagePrivate(page);
		set_page_private(page, (unsigned long)order);
	}
	return page ? page_address(page) : nullptr;
}

void rb_free_aux_page(struct perf_buffer *rb, int idx)
{
	struct page *page = virt_to_page(rb->aux_pages[idx]);
	ClearPagePrivate(page);
	set_page_private(page, 0);
	__free_page(page);
}

void __rb_free_aux(struct perf_buffer *rb)
{
	if (rb->aux_priv) {
		rb->free_aux(rb->aux_priv);
		rb->free_aux = nullptr;
		rb->aux_priv = nullptr;
	}
	for (int pg = 0; pg < rb->aux_nr_pages; pg++)
		rb_free_aux_page(rb, pg);
	kfree(rb->aux_pages);
	rb->aux_pages = nullptr;
	rb->aux_nr_pages = 0;
}

unsigned long aux_size(const struct perf_buffer *rb) { return (unsigned long)rb->aux_nr_pages << PAGE_SHIFT; }

int ilog2_int(unsigned long v) { return v ? 63 - __builtin_clzl(v) : 0; }

} // namespace

extern "C" int rb_alloc_aux(struct perf_buffer *rb, struct perf_event *event, unsigned long pgoff, int nr_pages,
			    long watermark, int flags)
{
	bool overwrite = !(flags & 1);
	int node = event->cpu == -1 ? -1 : cpu_to_node(event->cpu);
	int max_order = 0;

	if (!event->pmu->setup_aux)
		return -ENOTSUPP;
	if (event->pmu->capabilities & PERF_PMU_CAP_AUX_NO_SG) {
		max_order = ilog2_int((unsigned long)nr_pages);
		/* Double buffering needs at least two chunks. */
		if ((event->pmu->capabilities & PERF_PMU_CAP_AUX_SW_DOUBLEBUF) && !overwrite) {
			if (!max_order)
				return -EINVAL;
			max_order--;
		}
	}
	rb->aux_pages = (void **)kzalloc((size_t)nr_pages * sizeof(void *), GFP_KERNEL);
	if (!rb->aux_pages)
		return -ENOMEM;
	rb->free_aux = event->pmu->free_aux;
	int ret = -ENOMEM;
	for (rb->aux_nr_pages = 0; rb->aux_nr_pages < nr_pages;) {
		int left = nr_pages - rb->aux_nr_pages;
		int order = ilog2_int((unsigned long)left);
		if (order > max_order)
			order = max_order;
		void *page = rb_alloc_aux_page(node, order);
		if (!page)
			goto out;
		struct page *first = virt_to_page(page);
		int got = PagePrivate(first) ? 1 << page_private(first) : 1;
		for (int i = 0; i < got; i++)
			rb->aux_pages[rb->aux_nr_pages++] = (char *)page + ((unsigned long)i << PAGE_SHIFT);
	}
	/* A PMU that wraps over old data without scatter-gather needs the area in one block. */
	if ((event->pmu->capabilities & PERF_PMU_CAP_AUX_NO_SG) && overwrite) {
		struct page *first = virt_to_page(rb->aux_pages[0]);
		int first_order = PagePrivate(first) ? (int)page_private(first) : 0;
		if (first_order != max_order)
			goto out;
	}
	rb->aux_priv = event->pmu->setup_aux(event->cpu, rb->aux_pages, nr_pages, overwrite);
	if (!rb->aux_priv)
		goto out;
	ret = 0;
	atomic_set(&rb->aux_refcount, 1);
	rb->aux_overwrite = overwrite;
	rb->aux_watermark = watermark;
	if (!rb->aux_watermark && !overwrite)
		rb->aux_watermark = (long)nr_pages << (PAGE_SHIFT - 1);
	rb->aux_pgoff = pgoff;
out:
	if (ret)
		__rb_free_aux(rb);
	return ret;
}

extern "C" void rb_free_aux(struct perf_buffer *rb)
{
	if (atomic_dec_and_test(&rb->aux_refcount))
		__rb_free_aux(rb);
}

extern "C" void *perf_aux_output_begin(struct perf_output_handle *handle, struct perf_event *event)
{
	struct perf_event *output_event = event->parent ? event->parent : event;
	struct perf_buffer *rb = ring_buffer_get(output_event);

	if (!rb)
		return nullptr;
	if (!rb->aux_nr_pages || !atomic_read(&rb->aux_mmap_count))
		goto err;
	{
		/* A reference unless the area is going away. */
		int old = atomic_read(&rb->aux_refcount);
		for (;;) {
			if (!old)
				goto err;
			int seen = atomic_cmpxchg(&rb->aux_refcount, old, old + 1);
			if (seen == old)
				break;
			old = seen;
		}
	}
	if (WARN_ON_ONCE(__atomic_exchange_n(&rb->aux_nest, 1, __ATOMIC_ACQ_REL)))
		goto err_put;
	handle->rb = rb;
	handle->event = event;
	handle->head = rb->aux_head;
	handle->size = 0;
	if (!rb->aux_overwrite) {
		unsigned long aux_tail = __atomic_load_n(&rb->user_page->aux_tail, __ATOMIC_ACQUIRE);
		handle->wakeup = rb->aux_wakeup + (unsigned long)rb->aux_watermark;
		if (rb->aux_head - aux_tail < aux_size(rb))
			handle->size = (aux_tail - rb->aux_head - 1) & (aux_size(rb) - 1);
		/* A full area: the reader must drain it first, and the event stops until then. */
		if (!handle->size) {
			WRITE_ONCE(event->pending_disable, 1);
			perf_output_wakeup(handle);
			__atomic_store_n(&rb->aux_nest, 0, __ATOMIC_RELEASE);
			goto err_put;
		}
	}
	return rb->aux_priv;
err_put:
	rb_free_aux(rb);
err:
	ring_buffer_put(rb);
	handle->event = nullptr;
	return nullptr;
}

extern "C" int perf_aux_output_skip(struct perf_output_handle *handle, unsigned long size)
{
	struct perf_buffer *rb = handle->rb;

	if (size > handle->size)
		return -ENOSPC;
	rb->aux_head += size;
	__atomic_store_n(&rb->user_page->aux_head, rb->aux_head, __ATOMIC_RELEASE);
	if (rb->aux_head - rb->aux_wakeup >= (unsigned long)rb->aux_watermark) {
		perf_output_wakeup(handle);
		rb->aux_wakeup += (unsigned long)rb->aux_watermark;
		handle->wakeup = rb->aux_wakeup + (unsigned long)rb->aux_watermark;
	}
	handle->head = rb->aux_head;
	handle->size -= size;
	return 0;
}

extern "C" void perf_aux_output_end(struct perf_output_handle *handle, unsigned long size, bool truncated)
{
	struct perf_buffer *rb = handle->rb;
	u64 flags = truncated ? PERF_AUX_FLAG_TRUNCATED : 0;
	unsigned long aux_head;

	if (rb->aux_overwrite) {
		flags |= PERF_AUX_FLAG_OVERWRITE;
		aux_head = handle->head;
		rb->aux_head = aux_head;
	} else {
		aux_head = rb->aux_head;
		rb->aux_head += size;
	}
	if (size || flags)
		perf_event_aux_event(handle->event, aux_head, size, flags);
	__atomic_store_n(&rb->user_page->aux_head, rb->aux_head, __ATOMIC_RELEASE);
	if (rb->aux_head - rb->aux_wakeup >= (unsigned long)rb->aux_watermark) {
		perf_output_wakeup(handle);
		rb->aux_wakeup += (unsigned long)rb->aux_watermark;
	}
	if (truncated) {
		WRITE_ONCE(handle->event->pending_disable, 1);
		perf_output_wakeup(handle);
	}
	handle->event = nullptr;
	__atomic_store_n(&rb->aux_nest, 0, __ATOMIC_RELEASE);
	rb_free_aux(rb);
	ring_buffer_put(rb);
}

extern "C" void *perf_get_aux(struct perf_output_handle *handle)
{
	return handle->event ? handle->rb->aux_priv : nullptr;
}

extern "C" void rb_free(struct perf_buffer *rb)
{
	if (rb->aux_nr_pages)
		__rb_free_aux(rb);
	for (int i = rb->nr_pages - 1; i >= 0; i--)
		perf_mmap_free_page(rb->data_pages[i]);
	if (rb->user_page)
		perf_mmap_free_page(rb->user_page);
	kfree(rb);
}

extern "C" struct page *perf_mmap_to_page(struct perf_buffer *rb, unsigned long pgoff)
{
	if (pgoff == 0)
		return virt_to_page(rb->user_page);
	if (rb->aux_nr_pages && pgoff >= rb->aux_pgoff) {
		if (pgoff - rb->aux_pgoff >= (unsigned long)rb->aux_nr_pages)
			return nullptr;
		return virt_to_page(rb->aux_pages[pgoff - rb->aux_pgoff]);
	}
	if (pgoff > (unsigned long)rb->nr_pages)
		return nullptr;
	return virt_to_page(rb->data_pages[pgoff - 1]);
}

/* Points the handle at the byte `offset` of the data area. */
static void handle_seek(struct perf_output_handle *handle, unsigned long offset)
{
	struct perf_buffer *rb = handle->rb;
	unsigned long off = offset & (perf_data_size(rb) - 1);

	handle->page = (int)(off >> PAGE_SHIFT);
	handle->addr = (char *)rb->data_pages[handle->page] + (off & (PAGE_SIZE - 1));
	handle->size = PAGE_SIZE - (off & (PAGE_SIZE - 1));
}

extern "C" unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
	const char *src = (const char *)buf;

	while (len) {
		unsigned long n = len < handle->size ? len : handle->size;
		if (src)
			memcpy(handle->addr, src, n);
		else
			memset(handle->addr, 0, n);
		len -= (unsigned int)n;
		if (src)
			src += n;
		handle->size -= n;
		handle->addr = (char *)handle->addr + n;
		if (!handle->size && len) {
			handle->page = (handle->page + 1) & (handle->rb->nr_pages - 1);
			handle->addr = handle->rb->data_pages[handle->page];
			handle->size = PAGE_SIZE;
		} else if (!handle->size) {
			/* Left at a page end: the next copy starts on the next page. */
			handle->page = (handle->page + 1) & (handle->rb->nr_pages - 1);
			handle->addr = handle->rb->data_pages[handle->page];
			handle->size = PAGE_SIZE;
		}
	}
	return 0;
}

extern "C" unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len)
{
	return perf_output_copy(handle, nullptr, len);
}

/* Like perf_output_copy, with the source read piece by piece through copy. */
extern "C" unsigned int perf_output_custom(struct perf_output_handle *handle, perf_copy_f copy, const void *src,
					   unsigned int len)
{
	unsigned long off = 0;

	while (len) {
		unsigned long n = len < handle->size ? len : handle->size;
		copy(handle->addr, src, off, n);
		len -= (unsigned int)n;
		off += n;
		handle->size -= n;
		handle->addr = (char *)handle->addr + n;
		if (!handle->size) {
			handle->page = (handle->page + 1) & (handle->rb->nr_pages - 1);
			handle->addr = handle->rb->data_pages[handle->page];
			handle->size = PAGE_SIZE;
		}
	}
	return 0;
}

/*
 * A writer holds the buffer from its reservation to its publication with
 * interrupts off on its processor, so that no other writer there runs in
 * between and the records of one processor stay whole and in order.
 */
/*
 * Whether a record of `size` bytes fits between the writer's head and the
 * reader's tail (forward the tail is behind the head, backward ahead of it).
 * Both run free, so a full buffer is told from an empty one without a byte
 * kept back; a tail the reader set beyond the head leaves no room at all.
 */
static bool ring_buffer_has_space(unsigned long head, unsigned long tail, unsigned long data_size,
				  unsigned long size, bool backward)
{
	unsigned long used = backward ? tail - head : head - tail;
	return used <= data_size && data_size - used >= size;
}

static void perf_output_get_handle(struct perf_output_handle *handle)
{
	local_irq_save(handle->flags);
}

/*
 * Publishes the head over every record completed so far (the data first),
 * wakes the reader when the reservation asked for it, and gives the buffer
 * back. A reservation that failed publishes nothing new and wakes nobody.
 */
static void perf_output_put_handle(struct perf_output_handle *handle)
{
	struct perf_buffer *rb = handle->rb;

	/*
	 * Only the outermost writer publishes: a writer interrupted (by an NMI
	 * that wrote a record of its own) still has its record half written
	 * below the head. A record reserved after the read of the head is
	 * published by going round once more.
	 */
	while (rb) {
		if (rb->nest > 1) {
			rb->nest--;
			break;
		}
		unsigned long head = READ_ONCE(rb->head);
		smp_wmb();
		WRITE_ONCE(rb->user_page->data_head, head);
		barrier();
		WRITE_ONCE(rb->nest, 0);
		barrier();
		if (READ_ONCE(rb->head) == head)
			break;
		WRITE_ONCE(rb->nest, 1);
	}
	if (handle->wakeup)
		perf_output_wakeup(handle);
	local_irq_restore(handle->flags);
}

/*
 * Reserves `size` bytes. Forward records follow each other up from the
 * head; backward ones are placed below it, so that a reader who starts at
 * data_head finds the newest record first and walks to older ones, which
 * is what an overwriting buffer wants (the oldest records are the ones
 * lost to the wrap).
 */
static int output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size,
			bool backward)
{
	/* Inherited events write into the buffer of the event they were cloned from. */
	if (event->parent)
		event = event->parent;

	handle->rb = nullptr;
	handle->wakeup = 0;
	perf_output_get_handle(handle);
	struct perf_buffer *rb = READ_ONCE(event->rb);
	if (!rb || !rb->nr_pages)
		goto out;
	handle->rb = rb;
	handle->event = event;
	WRITE_ONCE(rb->nest, rb->nest + 1);
	barrier();
	if (rb->paused) {
		__atomic_fetch_add(&rb->lost, 1, __ATOMIC_RELAXED);
		goto out;
	}

	{
		struct {
			struct perf_event_header header;
			u64 id;
			u64 lost;
		} lost_event;
		struct perf_sample_data sample_data;
		unsigned long lost_size = 0;

		if (rb->lost) {
			perf_event_header__init_id(&lost_event.header, &sample_data, event);
			lost_size = lost_event.header.size + sizeof(lost_event.id) + sizeof(lost_event.lost);
		}
		unsigned long need = size + lost_size;
		unsigned long head, new_head;
		/*
		 * Interrupts are off, but an NMI writer may still reserve between
		 * this writer's read of the head and its store: the store is a
		 * compare-exchange, retried with the NMI's head.
		 */
		for (;;) {
			unsigned long tail = READ_ONCE(rb->user_page->data_tail);
			smp_mb(); /* the tail is read before the data it frees is overwritten */
			head = READ_ONCE(rb->head);
			/* Size 0: a sample too long for its 16-bit size field (perf_prepare_sample), lost like one that does not fit. */
			if (!size ||
			    (!rb->overwrite && !ring_buffer_has_space(head, tail, perf_data_size(rb), need, backward))) {
				__atomic_fetch_add(&rb->lost, 1, __ATOMIC_RELAXED);
				goto out;
			}
			new_head = backward ? head - need : head + need;
			if (__atomic_compare_exchange_n(&rb->head, &head, new_head, false, __ATOMIC_RELAXED,
							__ATOMIC_RELAXED))
				break;
		}
		unsigned long offset = backward ? new_head : head;
		/* The distance written, whichever way the buffer grows. */
		unsigned long pos = backward ? -new_head : new_head;
		if ((long)(pos - rb->wakeup) >= rb->watermark) {
			rb->wakeup = pos;
			handle->wakeup = 1;
		} else {
			handle->wakeup = 0;
		}
		handle_seek(handle, offset);
		if (lost_size) {
			lost_event.header.type = PERF_RECORD_LOST;
			lost_event.header.misc = 0;
			lost_event.header.size = (u16)lost_size;
			lost_event.id = event->id;
			/* Taken in one step: an NMI may count a loss of its own meanwhile. */
			lost_event.lost = __atomic_exchange_n(&rb->lost, 0UL, __ATOMIC_RELAXED);
			perf_output_copy(handle, &lost_event.header, sizeof(lost_event.header));
			perf_output_put(handle, lost_event.id);
			perf_output_put(handle, lost_event.lost);
			perf_event__output_id_sample(event, handle, &sample_data);
		}
	}
	return 0;
out:
	perf_output_put_handle(handle);
	return -ENOSPC;
}

extern "C" int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	struct perf_event *owner = event->parent ? event->parent : event;
	return output_begin(handle, event, size, owner->attr.write_backward);
}

extern "C" int perf_output_begin_forward(struct perf_output_handle *handle, struct perf_event *event,
					 unsigned int size)
{
	return output_begin(handle, event, size, false);
}

extern "C" int perf_output_begin_backward(struct perf_output_handle *handle, struct perf_event *event,
					  unsigned int size)
{
	return output_begin(handle, event, size, true);
}

extern "C" unsigned int perf_output_copy_user(struct perf_output_handle *handle, const void __user *src,
					      unsigned int len)
{
	const char __user *from = (const char __user *)src;
	unsigned int copied = 0;
	bool faulted = false;

	/* Page by page of the ring; after the first fault the rest is skipped, left as it was. */
	while (len) {
		unsigned int n = len < handle->size ? len : (unsigned int)handle->size;
		if (!faulted) {
			unsigned long left = copy_from_user_nmi(handle->addr, from, n);
			copied += n - (unsigned int)left;
			faulted = left != 0;
		}
		from += n;
		len -= n;
		handle->size -= n;
		handle->addr = (char *)handle->addr + n;
		if (!handle->size) {
			handle->page = (handle->page + 1) & (handle->rb->nr_pages - 1);
			handle->addr = handle->rb->data_pages[handle->page];
			handle->size = PAGE_SIZE;
		}
	}
	return copied;
}

extern "C" void perf_output_end(struct perf_output_handle *handle)
{
	perf_output_put_handle(handle);
}
