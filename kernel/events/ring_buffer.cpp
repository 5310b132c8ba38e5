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
#include "internal.h"

namespace {

void *alloc_zeroed_page(void)
{
	return (void *)get_zeroed_page(GFP_KERNEL);
}

unsigned long data_size(const struct perf_buffer *rb) { return (unsigned long)rb->nr_pages << PAGE_SHIFT; }

} // namespace

extern "C" struct perf_buffer *rb_alloc(int nr_pages, long watermark, int, int flags)
{
	if (nr_pages < 0 || (nr_pages & (nr_pages - 1)))
		return nullptr;
	auto *rb = (struct perf_buffer *)kzalloc(sizeof(struct perf_buffer) + (size_t)nr_pages * sizeof(void *),
						  GFP_KERNEL);
	if (!rb)
		return nullptr;
	rb->user_page = (struct perf_event_mmap_page *)alloc_zeroed_page();
	if (!rb->user_page)
		goto fail;
	for (int i = 0; i < nr_pages; i++) {
		rb->data_pages[i] = alloc_zeroed_page();
		if (!rb->data_pages[i]) {
			rb->nr_pages = i;
			goto fail;
		}
	}
	rb->nr_pages = nr_pages;
	atomic_set(&rb->refcount, 1);
	spin_lock_init(&rb->event_lock);
	INIT_LIST_HEAD(&rb->event_list);
	rb->overwrite = !(flags & 1);
	/* Without a watermark the reader is woken when half the buffer is full. */
	rb->watermark = watermark ? watermark : (long)(data_size(rb) / 2);
	if (rb->watermark > (long)data_size(rb))
		rb->watermark = (long)data_size(rb);
	rb->user_page->data_offset = PAGE_SIZE;
	rb->user_page->data_size = data_size(rb);
	return rb;
fail:
	rb_free(rb);
	return nullptr;
}

extern "C" void rb_free(struct perf_buffer *rb)
{
	for (int i = 0; i < rb->nr_pages; i++)
		free_page((unsigned long)rb->data_pages[i]);
	if (rb->user_page)
		free_page((unsigned long)rb->user_page);
	kfree(rb);
}

extern "C" struct page *perf_mmap_to_page(struct perf_buffer *rb, unsigned long pgoff)
{
	if (pgoff == 0)
		return virt_to_page(rb->user_page);
	if (pgoff > (unsigned long)rb->nr_pages)
		return nullptr;
	return virt_to_page(rb->data_pages[pgoff - 1]);
}

/* Points the handle at the byte `offset` of the data area. */
static void handle_seek(struct perf_output_handle *handle, unsigned long offset)
{
	struct perf_buffer *rb = handle->rb;
	unsigned long off = offset & (data_size(rb) - 1);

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

extern "C" int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	/* Inherited events write into the buffer of the event they were cloned from. */
	if (event->parent)
		event = event->parent;

	local_irq_save(handle->flags);
	struct perf_buffer *rb = READ_ONCE(event->rb);
	if (!rb || !rb->nr_pages)
		goto out;
	handle->rb = rb;
	handle->event = event;
	if (rb->paused) {
		rb->lost++;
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
			perf_event_header_init_id(&lost_event.header, &sample_data, event);
			lost_size = lost_event.header.size + sizeof(lost_event.id) + sizeof(lost_event.lost);
		}
		unsigned long need = size + lost_size;
		unsigned long tail = READ_ONCE(rb->user_page->data_tail);
		smp_mb(); /* the tail is read before the data it frees is overwritten */
		if (!rb->overwrite && data_size(rb) - (rb->head - tail) < need) {
			rb->lost++;
			goto out;
		}
		unsigned long offset = rb->head;
		rb->head += need;
		if ((long)(rb->head - rb->wakeup) >= rb->watermark) {
			rb->wakeup = rb->head;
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
			lost_event.lost = rb->lost;
			perf_output_copy(handle, &lost_event.header, sizeof(lost_event.header));
			perf_output_put(handle, lost_event.id);
			perf_output_put(handle, lost_event.lost);
			perf_event_output_id_sample(event, handle, &sample_data);
			rb->lost = 0;
		}
	}
	return 0;
out:
	local_irq_restore(handle->flags);
	return -ENOSPC;
}

extern "C" void perf_output_end(struct perf_output_handle *handle)
{
	struct perf_buffer *rb = handle->rb;
	struct perf_event *event = handle->event;

	/* The record's bytes are visible before the head that covers them. */
	smp_wmb();
	WRITE_ONCE(rb->user_page->data_head, rb->head);
	rb->events++;
	if (event->attr.wakeup_events && !event->attr.watermark) {
		if (rb->events >= event->attr.wakeup_events) {
			rb->events = 0;
			handle->wakeup = 1;
		}
	}
	if (handle->wakeup)
		perf_output_wakeup(handle);
	local_irq_restore(handle->flags);
}
