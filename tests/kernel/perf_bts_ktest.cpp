/*
 * The "intel_bts" PMU's buffer handling, without the hardware (QEMU's
 * processor has no branch trace store): how AUX pages become chunks of
 * whole 24-byte records, where the next transaction may write, what the
 * accounting makes of the write pointer a processor leaves in the debug
 * store, and which interrupts the PMU claims. The debug store is one of
 * this suite's, put in place of this CPU's for the cases that read it and
 * given back at their end.
 */
#include <varno/ktest.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/irqflags.h>
#include "../../arch/x86/events/perf_event.h"
#include "../../kernel/events/internal.h"

namespace {

constexpr int MAX_PAGES = 8;

/* AUX pages as the ring buffer hands them over: chunks of 2^order pages, each first page marked. */
struct aux_pages {
	void *pages[MAX_PAGES] = {};
	int nr = 0;

	bool add_chunk(unsigned int order)
	{
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		if (!page)
			return false;
		if (order)
			split_page(page, order);
		SetPagePrivate(page);
		set_page_private(page, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			pages[nr++] = (char *)page_address(page) + ((unsigned long)i << PAGE_SHIFT);
		return true;
	}
	~aux_pages()
	{
		for (int i = 0; i < nr; i++) {
			struct page *page = virt_to_page(pages[i]);
			ClearPagePrivate(page);
			set_page_private(page, 0);
			__free_page(page);
		}
	}
};

void chunk_layout(struct ktest *t)
{
	struct chunk {
		unsigned long size, offset, displacement;
	};
	struct row {
		const char *name;
		unsigned int orders[3];
		int nr_chunks;
		bool overwrite;
		bool refused;
		size_t real_size;
		chunk want[3];
	};
	const row rows[] = {
		{ "four pages, one chunk", { 2 }, 1, false, false, 16368, { { 16368, 0, 0 } } },
		{ "two one-page chunks", { 0, 0 }, 2, false, false, 8184, { { 4080, 0, 0 }, { 4080, 4096, 8 } } },
		{ "two pages then one", { 1, 0 }, 2, false, false, 12288, { { 8184, 0, 0 }, { 4080, 8192, 16 } } },
		{ "three one-page chunks", { 0, 0, 0 }, 3, false, false, 12288,
		  { { 4080, 0, 0 }, { 4080, 4096, 8 }, { 4080, 8192, 16 } } },
		{ "snapshot, one chunk", { 1 }, 1, true, false, 8184, { { 8184, 0, 0 } } },
		{ "snapshot, two chunks", { 0, 0 }, 2, true, true, 0, {} },
	};
	for (const row &r : rows) {
		aux_pages aux;
		bool ok = true;
		for (int i = 0; i < r.nr_chunks; i++)
			ok &= aux.add_chunk(r.orders[i]);
		KTEST_ASSERT(t, ok);
		auto *buf = static_cast<struct bts_buffer *>(bts_buffer_setup_aux(0, aux.pages, aux.nr, r.overwrite));
		KTEST_CASE_EQ(t, r.name, buf == nullptr, r.refused);
		if (!buf)
			continue;
		KTEST_CASE_EQ(t, r.name, buf->real_size, r.real_size);
		KTEST_CASE_EQ(t, r.name, buf->nr_bufs, (unsigned int)r.nr_chunks);
		KTEST_CASE_EQ(t, r.name, buf->nr_pages, (unsigned int)aux.nr);
		KTEST_CASE_EQ(t, r.name, buf->snapshot, r.overwrite);
		for (int i = 0; i < r.nr_chunks; i++) {
			KTEST_CASE_EQ(t, r.name, buf->buf[i].size, r.want[i].size);
			KTEST_CASE_EQ(t, r.name, buf->buf[i].offset, r.want[i].offset);
			KTEST_CASE_EQ(t, r.name, buf->buf[i].displacement, r.want[i].displacement);
			KTEST_CASE_EQ(t, r.name, buf->buf[i].size % 24, 0UL);
		}
		bts_buffer_free_aux(buf);
	}
}

/* Where a transaction may write in one chunk of four pages (16368 usable bytes). */
void write_window(struct ktest *t)
{
	struct row {
		const char *name;
		unsigned long head, size, wakeup;
		int ret;
		unsigned long end;
	};
	const row rows[] = {
		{ "the whole chunk", 0, 16384, 1UL << 20, 0, 16368 },
		{ "the reader's room, whole records", 0, 100, 1UL << 20, 0, 96 },
		{ "up to the wake-up point and a margin", 0, 16384, 1000, 0, 5088 },
		{ "from the middle", 4800, 16384, 1UL << 20, 0, 16368 },
		{ "no room left", 16368, 0, 1UL << 20, -ENOSPC, 16368 },
	};
	aux_pages aux;
	KTEST_ASSERT(t, aux.add_chunk(2));
	auto *buf = static_cast<struct bts_buffer *>(bts_buffer_setup_aux(0, aux.pages, aux.nr, false));
	KTEST_ASSERT(t, buf);
	for (const row &r : rows) {
		struct perf_output_handle handle = {};
		handle.head = r.head;
		handle.size = r.size;
		handle.wakeup = r.head + r.wakeup;
		buf->cur_buf = 0;
		buf->head = r.head;
		KTEST_CASE_EQ(t, r.name, bts_buffer_reset(buf, &handle), r.ret);
		KTEST_CASE_EQ(t, r.name, buf->end, r.end);
		KTEST_CASE_EQ(t, r.name, buf->cur_buf, 0U);
	}
	bts_buffer_free_aux(buf);
}

/*
 * This CPU's debug store and BTS state replaced by the suite's for one
 * case, with preemption and interrupts off, and given back at its end.
 */
class FakeStore {
public:
	explicit FakeStore(struct bts_buffer *buf)
	{
		rb_ = static_cast<struct perf_buffer *>(kzalloc(sizeof(*rb_), GFP_KERNEL));
		event_ = static_cast<struct perf_event *>(kzalloc(sizeof(*event_), GFP_KERNEL));
		BUG_ON(!rb_ || !event_);
		rb_->aux_priv = buf;
		memset(&ds, 0, sizeof(ds));
		local_irq_save(flags_);
		cpu_ = (int)smp_processor_id();
		saved_ds_ = per_cpu(cpu_hw_events, cpu_).ds;
		saved_ctx_ = per_cpu(bts_ctx, cpu_);
		per_cpu(cpu_hw_events, cpu_).ds = &ds;
		ctx = &per_cpu(bts_ctx, cpu_);
		memset(ctx, 0, sizeof(*ctx));
		ctx->handle.event = event_;
		ctx->handle.rb = rb_;
	}
	~FakeStore()
	{
		per_cpu(bts_ctx, cpu_) = saved_ctx_;
		per_cpu(cpu_hw_events, cpu_).ds = saved_ds_;
		local_irq_restore(flags_);
		kfree(event_);
		kfree(rb_);
	}
	struct debug_store ds;
	struct bts_ctx *ctx;

private:
	unsigned long flags_;
	int cpu_;
	struct debug_store *saved_ds_;
	struct bts_ctx saved_ctx_;
	struct perf_buffer *rb_;
	struct perf_event *event_;
};

/* What the accounting makes of the write pointer in the second of two one-page chunks. */
void accounting(struct ktest *t)
{
	aux_pages aux;
	KTEST_ASSERT(t, aux.add_chunk(0) && aux.add_chunk(0));
	auto *buf = static_cast<struct bts_buffer *>(bts_buffer_setup_aux(0, aux.pages, aux.nr, false));
	KTEST_ASSERT(t, buf);
	struct row {
		const char *name;
		bool snapshot;
		unsigned long old_index, index;
		bool at_max;
		unsigned long data_size, lost;
	};
	const row rows[] = {
		{ "nothing written", false, 240, 240, false, 0, 0 },
		{ "ten records", false, 240, 480, false, 240, 0 },
		{ "to the end: one loss", false, 0, 4080, true, 4080, 1 },
		{ "snapshot: the head is the size", true, 240, 480, false, 4096 + 8 + 480, 0 },
	};
	for (const row &r : rows) {
		buf->cur_buf = 1;
		buf->snapshot = r.snapshot;
		buf->data_size = 0;
		buf->lost = 0;
		unsigned long base = (unsigned long)page_address(buf->buf[1].page) + 8;
		buf->head = 4096 + 8 + r.old_index;
		{
			FakeStore store(buf);
			store.ds.bts_buffer_base = base;
			store.ds.bts_index = base + r.index;
			store.ds.bts_absolute_maximum = base + (r.at_max ? r.index : 4080);
			bts_update(store.ctx);
		}
		KTEST_CASE_EQ(t, r.name, buf->head, 4096 + 8 + r.index);
		KTEST_CASE_EQ(t, r.name, buf->data_size, r.data_size);
		KTEST_CASE_EQ(t, r.name, buf->lost, r.lost);
	}
	buf->snapshot = false;
	bts_buffer_free_aux(buf);
}

/* Which interrupts are the PMU's when they bring it nothing to hand over. */
void interrupts(struct ktest *t)
{
	aux_pages aux;
	KTEST_ASSERT(t, aux.add_chunk(1));
	auto *buf = static_cast<struct bts_buffer *>(bts_buffer_setup_aux(0, aux.pages, aux.nr, false));
	KTEST_ASSERT(t, buf);
	struct row {
		const char *name;
		int state;
		bool snapshot, at_threshold, no_buffer;
		int want;
	};
	const row rows[] = {
		{ "stopped, threshold reached", BTS_STATE_STOPPED, false, true, false, 1 },
		{ "stopped, below the threshold", BTS_STATE_STOPPED, false, false, false, 0 },
		{ "no new data, threshold reached", BTS_STATE_INACTIVE, false, true, false, 1 },
		{ "no new data, below the threshold", BTS_STATE_INACTIVE, false, false, false, 0 },
		{ "no buffer", BTS_STATE_INACTIVE, false, true, true, 1 },
		{ "snapshot", BTS_STATE_INACTIVE, true, true, false, 0 },
	};
	for (const row &r : rows) {
		buf->snapshot = r.snapshot;
		buf->cur_buf = 0;
		buf->data_size = 0;
		buf->lost = 0;
		buf->head = 480;
		unsigned long base = (unsigned long)page_address(buf->buf[0].page);
		int got;
		{
			FakeStore store(buf);
			store.ctx->state = r.state;
			if (r.no_buffer)
				store.ctx->handle.event = nullptr;
			store.ds.bts_buffer_base = base;
			store.ds.bts_index = base + 480;
			store.ds.bts_absolute_maximum = base + 8184;
			store.ds.bts_interrupt_threshold = base + (r.at_threshold ? 480 : 4104);
			got = intel_bts_interrupt();
			/* Nothing was handed over: the transaction is the same one. */
			KTEST_CASE_EQ(t, r.name, store.ctx->handle.event == nullptr, r.no_buffer);
			KTEST_CASE_EQ(t, r.name, store.ctx->state, r.state);
		}
		KTEST_CASE_EQ(t, r.name, got, r.want);
		KTEST_CASE_EQ(t, r.name, buf->head, 480UL);
		KTEST_CASE_EQ(t, r.name, buf->data_size, 0UL);
	}
	buf->snapshot = false;
	bts_buffer_free_aux(buf);
}

} // namespace

KTEST_SUITE(perf_bts, KTEST_CASE(chunk_layout), KTEST_CASE(write_window), KTEST_CASE(accounting),
	    KTEST_CASE(interrupts));
