// SPDX-License-Identifier: GPL-2.0
/*
 * The "intel_bts" PMU: every taken branch of a task or CPU, written by the
 * processor's branch trace store straight into the AUX area of a perf ring
 * buffer. The AUX pages come as physically contiguous chunks; the debug
 * store points at the current one with an interrupt threshold a margin
 * before its end, and the interrupt hands the written part over and moves
 * on. A snapshot buffer is one chunk the processor overwrites in place,
 * with no interrupt at all.
 */
#include "../perf_event.h"
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/kaiser.h>

namespace {

constexpr unsigned long BTS_RECORD_SIZE = 24;
constexpr unsigned long BTS_SAFETY_MARGIN = 4080;

} // namespace

extern "C" {

DEFINE_PER_CPU(struct bts_ctx, bts_ctx);

} // extern "C"

namespace {

size_t buf_nr_pages(struct page *page)
{
	if (!PagePrivate(page))
		return 1;
	return 1UL << page_private(page);
}

size_t buf_size(struct page *page) { return buf_nr_pages(page) * PAGE_SIZE; }

} // namespace

extern "C" {

void *bts_buffer_setup_aux(int cpu, void **pages, int nr_pages, bool overwrite)
{
	struct bts_buffer *buf;
	struct page *page;
	int node = (cpu == -1) ? cpu : cpu_to_node(cpu);
	unsigned long offset;
	size_t size = (size_t)nr_pages << PAGE_SHIFT;
	int pg, nbuf, pad;

	/* Count the chunks; with more than one page each must say how long it is. */
	for (pg = 0, nbuf = 0; pg < nr_pages;) {
		page = virt_to_page(pages[pg]);
		if (WARN_ON_ONCE(!PagePrivate(page) && nr_pages > 1))
			return nullptr;
		pg += (int)buf_nr_pages(page);
		nbuf++;
	}
	/* The processor cannot be moved on to another chunk without an interrupt. */
	if (overwrite && nbuf > 1)
		return nullptr;

	buf = static_cast<struct bts_buffer *>(
		kzalloc_node(offsetof(struct bts_buffer, buf) + (size_t)nbuf * sizeof(struct bts_phys), GFP_KERNEL,
			     node));
	if (!buf)
		return nullptr;

	buf->nr_pages = (unsigned int)nr_pages;
	buf->nr_bufs = (unsigned int)nbuf;
	buf->snapshot = overwrite;
	buf->data_pages = pages;
	buf->real_size = size - size % BTS_RECORD_SIZE;

	for (pg = 0, nbuf = 0, offset = 0, pad = 0; nbuf < (int)buf->nr_bufs; nbuf++) {
		unsigned int __nr_pages;
		page = virt_to_page(pages[pg]);
		__nr_pages = (unsigned int)buf_nr_pages(page);
		buf->buf[nbuf].page = page;
		buf->buf[nbuf].offset = offset;
		buf->buf[nbuf].displacement = pad ? BTS_RECORD_SIZE - (unsigned long)pad : 0;
		buf->buf[nbuf].size = buf_size(page) - buf->buf[nbuf].displacement;
		pad = (int)(buf->buf[nbuf].size % BTS_RECORD_SIZE);
		buf->buf[nbuf].size -= (unsigned long)pad;
		/* The processor writes the chunk while user code runs: it must be in the user page tables too. */
		if (kaiser_add_mapping((unsigned long)page_address(page), buf_size(page), KAISER_KERNEL_DATA)) {
			for (int i = 0; i < nbuf; i++)
				kaiser_remove_mapping((unsigned long)page_address(buf->buf[i].page),
						      buf_size(buf->buf[i].page));
			kfree(buf);
			return nullptr;
		}
		pg += (int)__nr_pages;
		offset += (unsigned long)__nr_pages << PAGE_SHIFT;
	}
	return buf;
}

void bts_buffer_free_aux(void *data)
{
	auto *buf = static_cast<struct bts_buffer *>(data);
	for (unsigned int i = 0; i < buf->nr_bufs; i++)
		kaiser_remove_mapping((unsigned long)page_address(buf->buf[i].page), buf_size(buf->buf[i].page));
	kfree(buf);
}

} // extern "C"

namespace {

unsigned long bts_buffer_offset(struct bts_buffer *buf, unsigned int idx)
{
	return buf->buf[idx].offset + buf->buf[idx].displacement;
}

void bts_config_buffer(struct bts_buffer *buf)
{
	int cpu = (int)raw_smp_processor_id();
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	struct bts_phys *phys = &buf->buf[buf->cur_buf];
	unsigned long index, thresh = 0, end = phys->size;
	struct page *page = phys->page;

	index = __atomic_load_n(&buf->head, __ATOMIC_RELAXED);
	if (!buf->snapshot) {
		if (buf->end < phys->offset + buf_size(page))
			end = buf->end - phys->offset - phys->displacement;
		index -= phys->offset + phys->displacement;
		if (end - index > BTS_SAFETY_MARGIN)
			thresh = end - BTS_SAFETY_MARGIN;
		else if (end - index > BTS_RECORD_SIZE)
			thresh = end - BTS_RECORD_SIZE;
		else
			thresh = end;
	}
	ds->bts_buffer_base = (u64)(unsigned long)page_address(page) + phys->displacement;
	ds->bts_index = ds->bts_buffer_base + index;
	ds->bts_absolute_maximum = ds->bts_buffer_base + end;
	ds->bts_interrupt_threshold =
		!buf->snapshot ? ds->bts_buffer_base + thresh : ds->bts_absolute_maximum + BTS_RECORD_SIZE;
}

/* Zeroes len bytes of the AUX area from head, page by page. */
void bts_buffer_pad_zero(struct bts_buffer *buf, unsigned long head, unsigned long len)
{
	while (len) {
		unsigned long off = head & (PAGE_SIZE - 1);
		unsigned long n = min(len, PAGE_SIZE - off);
		memset((char *)buf->data_pages[head >> PAGE_SHIFT] + off, 0, n);
		head += n;
		len -= n;
	}
}

} // namespace

extern "C" {

/* Folds what the processor wrote since the last look into the buffer's head. */
void bts_update(struct bts_ctx *bts)
{
	int cpu = (int)raw_smp_processor_id();
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	auto *buf = static_cast<struct bts_buffer *>(perf_get_aux(&bts->handle));
	unsigned long index, old, head;

	if (!buf)
		return;
	index = (unsigned long)(ds->bts_index - ds->bts_buffer_base);
	head = index + bts_buffer_offset(buf, buf->cur_buf);
	old = __atomic_exchange_n(&buf->head, head, __ATOMIC_SEQ_CST);

	if (!buf->snapshot) {
		if (old == head)
			return;
		if (ds->bts_index >= ds->bts_absolute_maximum)
			__atomic_add_fetch(&buf->lost, 1, __ATOMIC_SEQ_CST);
		/* Old and new head are always in the same chunk. */
		__atomic_add_fetch(&buf->data_size, head - old, __ATOMIC_SEQ_CST);
	} else {
		__atomic_store_n(&buf->data_size, head, __ATOMIC_SEQ_CST);
	}
}

int bts_buffer_reset(struct bts_buffer *buf, struct perf_output_handle *handle);

void __bts_event_start(struct perf_event *event)
{
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	auto *buf = static_cast<struct bts_buffer *>(perf_get_aux(&bts->handle));
	u64 config = 0;

	if (!buf->snapshot)
		config |= ARCH_PERFMON_EVENTSEL_INT;
	if (!event->attr.exclude_kernel)
		config |= ARCH_PERFMON_EVENTSEL_OS;
	if (!event->attr.exclude_user)
		config |= ARCH_PERFMON_EVENTSEL_USR;

	/* The run's start was announced in the data area when the event went on: once is enough. */
	event->hw.itrace_started = 1;
	bts_config_buffer(buf);
	/* The debug store is set before tracing is seen to be on. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(bts->state, BTS_STATE_ACTIVE);
	intel_pmu_enable_bts(config);
}

void bts_event_start(struct perf_event *event, int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	auto *buf = static_cast<struct bts_buffer *>(perf_aux_output_begin(&bts->handle, event));
	if (!buf)
		goto fail_stop;
	if (bts_buffer_reset(buf, &bts->handle))
		goto fail_end_stop;

	bts->ds_back.bts_buffer_base = cpuc->ds->bts_buffer_base;
	bts->ds_back.bts_absolute_maximum = cpuc->ds->bts_absolute_maximum;
	bts->ds_back.bts_interrupt_threshold = cpuc->ds->bts_interrupt_threshold;

	event->hw.state = 0;
	__bts_event_start(event);
	return;

fail_end_stop:
	perf_aux_output_end(&bts->handle, 0, false);
fail_stop:
	event->hw.state = PERF_HES_STOPPED;
}

} // extern "C"

namespace {

void __bts_event_stop(struct perf_event *, int state)
{
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	/* The state first: an interrupt from here on leaves tracing off. */
	WRITE_ONCE(bts->state, state);
	intel_pmu_disable_bts();
}

} // namespace

extern "C" {

void bts_event_stop(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	struct bts_buffer *buf = nullptr;
	int state = READ_ONCE(bts->state);

	if (state == BTS_STATE_ACTIVE)
		__bts_event_stop(event, BTS_STATE_STOPPED);
	if (state != BTS_STATE_STOPPED)
		buf = static_cast<struct bts_buffer *>(perf_get_aux(&bts->handle));
	event->hw.state |= PERF_HES_STOPPED;

	if (flags & PMU_FLAG_UPDATE) {
		bts_update(bts);
		if (buf) {
			if (buf->snapshot)
				bts->handle.head = __atomic_exchange_n(&buf->data_size, buf->nr_pages << PAGE_SHIFT,
								       __ATOMIC_SEQ_CST);
			perf_aux_output_end(&bts->handle, __atomic_exchange_n(&buf->data_size, 0, __ATOMIC_SEQ_CST),
					    !!__atomic_exchange_n(&buf->lost, 0, __ATOMIC_SEQ_CST));
		}
		cpuc->ds->bts_index = bts->ds_back.bts_buffer_base;
		cpuc->ds->bts_buffer_base = bts->ds_back.bts_buffer_base;
		cpuc->ds->bts_absolute_maximum = bts->ds_back.bts_absolute_maximum;
		cpuc->ds->bts_interrupt_threshold = bts->ds_back.bts_interrupt_threshold;
	}
}

void intel_bts_enable_local(void)
{
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	int state = READ_ONCE(bts->state);

	/* Tracing was on before the interrupt: the interrupt must have left it paused. */
	if (WARN_ON_ONCE(state == BTS_STATE_ACTIVE))
		return;
	if (state == BTS_STATE_STOPPED)
		return;
	if (bts->handle.event)
		__bts_event_start(bts->handle.event);
}

void intel_bts_disable_local(void)
{
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	if (READ_ONCE(bts->state) != BTS_STATE_ACTIVE)
		return;
	if (bts->handle.event)
		__bts_event_stop(bts->handle.event, BTS_STATE_INACTIVE);
}

int bts_buffer_reset(struct bts_buffer *buf, struct perf_output_handle *handle)
{
	unsigned long head, space, next_space, pad, gap, skip, wakeup;
	unsigned int next_buf;
	struct bts_phys *phys, *next_phys;
	int ret;

	if (buf->snapshot)
		return 0;

	head = handle->head & ((buf->nr_pages << PAGE_SHIFT) - 1);
	phys = &buf->buf[buf->cur_buf];
	space = phys->offset + phys->displacement + phys->size - head;
	pad = space;
	if (space > handle->size) {
		space = handle->size;
		space -= space % BTS_RECORD_SIZE;
	}
	if (space <= BTS_SAFETY_MARGIN) {
		/* Little room left here: move on to the next chunk when that gives more. */
		next_buf = buf->cur_buf + 1;
		if (next_buf >= buf->nr_bufs)
			next_buf = 0;
		next_phys = &buf->buf[next_buf];
		gap = buf_size(phys->page) - phys->displacement - phys->size + next_phys->displacement;
		skip = pad + gap;
		if (handle->size >= skip) {
			next_space = next_phys->size;
			if (next_space + skip > handle->size) {
				next_space = handle->size - skip;
				next_space -= next_space % BTS_RECORD_SIZE;
			}
			if (next_space > space || !space) {
				if (pad)
					bts_buffer_pad_zero(buf, head, pad);
				ret = perf_aux_output_skip(handle, skip);
				if (ret)
					return ret;
				/* Advance to the next chunk. */
				space = next_space;
				head = next_phys->offset + next_phys->displacement;
				/* The head is where the processor starts: the skipped part is already reported. */
				buf->cur_buf = next_buf;
				__atomic_store_n(&buf->head, head, __ATOMIC_SEQ_CST);
			}
		}
	}

	/* Do not run far past where the reader wants waking. */
	wakeup = BTS_SAFETY_MARGIN + BTS_RECORD_SIZE + handle->wakeup - handle->head;
	if (space > wakeup) {
		space = wakeup;
		space -= space % BTS_RECORD_SIZE;
	}
	buf->end = head + space;

	/* The loss was reported when the chunk filled. */
	if (!space)
		return -ENOSPC;
	return 0;
}

int intel_bts_interrupt(void)
{
	struct debug_store *ds = this_cpu_ptr(&cpu_hw_events)->ds;
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	struct perf_event *event = bts->handle.event;
	struct bts_buffer *buf;
	s64 old_head;
	int err = -ENOSPC, handled = 0;

	/* The index past the threshold is the only sure sign the interrupt is ours. */
	if (ds && ds->bts_index >= ds->bts_interrupt_threshold)
		handled = 1;

	/* Called between disable-local and enable-local: stopped or paused. */
	if (READ_ONCE(bts->state) == BTS_STATE_STOPPED)
		return handled;
	buf = static_cast<struct bts_buffer *>(perf_get_aux(&bts->handle));
	if (!buf)
		return handled;
	/* A snapshot buffer never asks for the interrupt. */
	if (buf->snapshot)
		return 0;

	old_head = (s64)__atomic_load_n(&buf->head, __ATOMIC_RELAXED);
	bts_update(bts);
	if (old_head == (s64)__atomic_load_n(&buf->head, __ATOMIC_RELAXED))
		return handled;

	perf_aux_output_end(&bts->handle, __atomic_exchange_n(&buf->data_size, 0, __ATOMIC_SEQ_CST),
			    !!__atomic_exchange_n(&buf->lost, 0, __ATOMIC_SEQ_CST));
	buf = static_cast<struct bts_buffer *>(perf_aux_output_begin(&bts->handle, event));
	if (buf)
		err = bts_buffer_reset(buf, &bts->handle);
	if (err) {
		WRITE_ONCE(bts->state, BTS_STATE_STOPPED);
		if (buf)
			perf_aux_output_end(&bts->handle, 0, false);
	}
	return 1;
}

void bts_event_del(struct perf_event *event, int) { bts_event_stop(event, PMU_FLAG_UPDATE); }

int bts_event_add(struct perf_event *event, int mode)
{
	struct bts_ctx *bts = this_cpu_ptr(&bts_ctx);
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	event->hw.state = PERF_HES_STOPPED;
	/* The core PMU's branch counting and this PMU share the one store. */
	if (test_bit(X86_IDX_FIXED_BTS, cpuc->active_mask))
		return -EBUSY;
	if (bts->handle.event)
		return -EBUSY;
	if (mode & PMU_FLAG_START) {
		bts_event_start(event, 0);
		if (hwc->state & PERF_HES_STOPPED)
			return -EINVAL;
	}
	return 0;
}

void bts_event_destroy(struct perf_event *)
{
	x86_release_hardware();
	x86_del_exclusive(X86_EXCL_BTS);
}

int bts_event_init(struct perf_event *event)
{
	int ret;

	if (event->attr.type != (u32)bts_pmu.type)
		return -ENOENT;
	/* Shared with LBR and PT users of the branch-tracing hardware. */
	if (x86_add_exclusive(X86_EXCL_BTS))
		return -EBUSY;
	/*
	 * The store records kernel addresses even when kernel tracing is off:
	 * refusing kernel tracing does not make the event safe to hand out.
	 */
	if (event->attr.exclude_kernel && sysctl_perf_event_paranoid > 1 && !capable(CAP_SYS_ADMIN)) {
		x86_del_exclusive(X86_EXCL_BTS);
		return -EACCES;
	}
	ret = x86_reserve_hardware();
	if (ret) {
		x86_del_exclusive(X86_EXCL_BTS);
		return ret;
	}
	event->destroy = bts_event_destroy;
	return 0;
}

void bts_event_read(struct perf_event *) {}

constinit struct pmu bts_pmu = {
	.entry = LIST_HEAD_INIT(bts_pmu.entry),
	.dev = nullptr,
	.name = nullptr,
	.type = -1,
	.capabilities = PERF_PMU_CAP_AUX_NO_SG | PERF_PMU_CAP_ITRACE | PERF_PMU_CAP_EXCLUSIVE,
	.task_ctx_nr = perf_sw_context,
	.event_init = bts_event_init,
	.add = bts_event_add,
	.del = bts_event_del,
	.start = bts_event_start,
	.stop = bts_event_stop,
	.read = bts_event_read,
	.setup_aux = bts_buffer_setup_aux,
	.free_aux = bts_buffer_free_aux,
};

int bts_init(void)
{
	u32 r[4];
	x86_pmu_hw->cpuid(0, 0, r);
	if (r[0] < 1)
		return -ENODEV;
	x86_pmu_hw->cpuid(1, 0, r);
	/* 64-bit debug store (DTES64), and the core PMU found branch tracing usable. */
	if (!(r[2] & (1U << 2)) || !x86_pmu.bts)
		return -ENODEV;
	return perf_pmu_register(&bts_pmu, "intel_bts", -1);
}

} // extern "C"

late_initcall(bts_init);
