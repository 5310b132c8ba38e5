/*
 * The ring buffer of mapped events from inside: records that cross a page
 * and the end of the data area arrive whole, a record that does not fit
 * behind the reader's tail is dropped and counted, and the next record is
 * preceded by a LOST record with that count.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include "../../kernel/events/internal.h"

namespace {

constexpr int DATA_PAGES = 2;
constexpr unsigned long DATA_SIZE = DATA_PAGES * PAGE_SIZE;

struct fixture {
	struct perf_event *event;
	struct perf_buffer *rb;
};

void no_wakeup(struct irq_work *) {}

bool setup(struct ktest *t, struct fixture *f, int writable)
{
	f->event = (struct perf_event *)kzalloc(sizeof(struct perf_event), GFP_KERNEL);
	f->rb = rb_alloc(DATA_PAGES, 0, -1, writable);
	if (!f->event || !f->rb) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the fixture");
		return false;
	}
	init_irq_work(&f->event->pending, no_wakeup);
	init_waitqueue_head(&f->event->waitq);
	f->event->id = 77;
	f->event->rb = f->rb;
	return true;
}

void teardown(struct fixture *f)
{
	irq_work_sync(&f->event->pending);
	rb_free(f->rb);
	kfree(f->event);
}

/* Writes one record of `size` bytes whose body bytes are `fill`; the result of perf_output_begin. */
int write_record(struct fixture *f, u16 size, u8 fill)
{
	struct perf_output_handle handle;
	u8 body[256];
	struct perf_event_header h = { 9, 0, size };

	if (perf_output_begin(&handle, f->event, size))
		return -ENOSPC;
	memset(body, fill, sizeof(body));
	perf_output_put(&handle, h);
	perf_output_copy(&handle, body, size - (unsigned int)sizeof(h));
	perf_output_end(&handle);
	return 0;
}

/* Copies `len` bytes at ring position `pos` out of the data pages. */
void read_ring(struct perf_buffer *rb, unsigned long pos, void *out, unsigned long len)
{
	u8 *o = (u8 *)out;
	for (unsigned long i = 0; i < len; i++) {
		unsigned long p = (pos + i) & (DATA_SIZE - 1);
		o[i] = ((u8 *)rb->data_pages[p >> PAGE_SHIFT])[p & (PAGE_SIZE - 1)];
	}
}

void records_cross_pages_and_the_end(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	struct perf_event_mmap_page *up = f.rb->user_page;
	KTEST_EXPECT_EQ(t, up->data_offset, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, up->data_size, DATA_SIZE);

	/* 200-byte records: the 21st crosses the first page, the 41st the end of the ring. */
	unsigned long pos = 0;
	for (int i = 0; i < 60; i++) {
		KTEST_EXPECT_EQ(t, write_record(&f, 200, (u8)i), 0);
		struct perf_event_header h;
		u8 body[192];
		read_ring(f.rb, pos, &h, sizeof(h));
		read_ring(f.rb, pos + sizeof(h), body, sizeof(body));
		KTEST_EXPECT_EQ(t, h.size, 200);
		bool whole = true;
		for (u8 b : body)
			whole &= b == (u8)i;
		KTEST_EXPECT(t, whole);
		pos += 200;
		KTEST_EXPECT_EQ(t, up->data_head, pos);
		/* The reader keeps up. */
		up->data_tail = pos;
	}
	teardown(&f);
}

void full_ring_counts_lost_records(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	struct perf_event_mmap_page *up = f.rb->user_page;
	int written = 0;
	while (write_record(&f, 256, 1) == 0)
		written++;
	KTEST_EXPECT_EQ(t, written, (int)(DATA_SIZE / 256));
	KTEST_EXPECT_EQ(t, write_record(&f, 256, 2), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.rb->lost, 2UL);
	KTEST_EXPECT_EQ(t, up->data_head, DATA_SIZE);

	/* The reader frees two records: the LOST record comes first, then the new one. */
	up->data_tail = 512;
	KTEST_EXPECT_EQ(t, write_record(&f, 256, 3), 0);
	struct {
		struct perf_event_header h;
		u64 id, lost;
	} lost;
	read_ring(f.rb, DATA_SIZE, &lost, sizeof(lost));
	KTEST_EXPECT_EQ(t, lost.h.type, (u32)PERF_RECORD_LOST);
	KTEST_EXPECT_EQ(t, lost.h.size, sizeof(lost));
	KTEST_EXPECT_EQ(t, lost.id, 77ULL);
	KTEST_EXPECT_EQ(t, lost.lost, 2ULL);
	struct perf_event_header next;
	read_ring(f.rb, DATA_SIZE + sizeof(lost), &next, sizeof(next));
	KTEST_EXPECT_EQ(t, next.size, 256);
	KTEST_EXPECT_EQ(t, f.rb->lost, 0UL);
	KTEST_EXPECT_EQ(t, up->data_head, DATA_SIZE + sizeof(lost) + 256);
	teardown(&f);
}

void read_only_ring_overwrites(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 0))
		return;
	for (int i = 0; i < 3 * (int)(DATA_SIZE / 256); i++)
		KTEST_EXPECT_EQ(t, write_record(&f, 256, (u8)i), 0);
	KTEST_EXPECT_EQ(t, f.rb->lost, 0UL);
	KTEST_EXPECT_EQ(t, f.rb->user_page->data_head, 3 * DATA_SIZE);
	teardown(&f);
}

void paused_ring_drops(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	f.rb->paused = 1;
	KTEST_EXPECT_EQ(t, write_record(&f, 64, 1), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.rb->user_page->data_head, 0ULL);
	f.rb->paused = 0;
	KTEST_EXPECT_EQ(t, write_record(&f, 64, 1), 0);
	teardown(&f);
}

/*
 * A writer interrupted by another (an NMI writing its own record) keeps
 * the head where the reader sees it until the outer record is whole too;
 * a reader's tail beyond the head leaves no room rather than wrapping.
 */
void nested_writer_publishes_with_the_outer(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	struct perf_event_mmap_page *up = f.rb->user_page;
	struct perf_output_handle outer;
	KTEST_EXPECT_EQ(t, perf_output_begin(&outer, f.event, 64), 0);
	KTEST_EXPECT_EQ(t, write_record(&f, 128, 5), 0);
	KTEST_EXPECT_EQ(t, up->data_head, 0ULL);
	struct perf_event_header h = { 9, 0, 64 };
	u8 body[56] = {};
	perf_output_put(&outer, h);
	perf_output_copy(&outer, body, sizeof(body));
	perf_output_end(&outer);
	KTEST_EXPECT_EQ(t, up->data_head, 192ULL);
	KTEST_EXPECT_EQ(t, f.rb->nest, 0);

	up->data_tail = 192 + 64;
	KTEST_EXPECT_EQ(t, write_record(&f, 64, 6), -ENOSPC);
	KTEST_EXPECT_EQ(t, f.rb->lost, 1UL);
	up->data_tail = 192;
	KTEST_EXPECT_EQ(t, write_record(&f, 64, 6), 0);
	teardown(&f);
}

/*
 * A sample whose parts together pass the 16-bit size field: the user stack
 * dump gives up what the interrupted registers after it need, and a record
 * that still cannot be described (a raw record longer than 64 KiB) is
 * dropped and counted lost instead of written past its reservation.
 */
void stack_dump_leaves_room_for_the_registers(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	struct pt_regs regs = {};
	regs.cs = __USER_CS;
	regs.sp = 0x10000;
	constexpr u64 INTR_MASK = 0xff0fff; /* the 20 registers a sample can carry */

	f.event->attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_STACK_USER | PERF_SAMPLE_REGS_INTR;
	f.event->attr.sample_stack_user = 0xfff8;
	f.event->attr.sample_regs_intr = INTR_MASK;
	f.event->header_size = 8;
	struct perf_sample_data data;
	struct perf_event_header header;
	perf_sample_data_init(&data, 0, 0);
	perf_prepare_sample(&header, &data, f.event, &regs);
	u64 dump = data.stack_user_size;
	u64 whole = 8 + 8 + (8 + 8 + dump) + (8 + 8 * (u64)__builtin_popcountll(INTR_MASK));
	KTEST_EXPECT(t, dump > 0);
	KTEST_EXPECT(t, whole <= 0xffff);
	KTEST_EXPECT_EQ(t, (u64)header.size, whole);
	teardown(&f);
}

void raw_record_past_the_size_field_is_lost(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	struct pt_regs regs = {};
	regs.cs = __USER_CS;
	struct perf_sample_data data;
	const u32 raw_len = 70000;
	void *raw_bytes = kzalloc(raw_len, GFP_KERNEL);
	if (!raw_bytes) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the raw record");
		teardown(&f);
		return;
	}
	struct perf_raw_record raw = { raw_len, raw_bytes, nullptr };
	f.event->attr.sample_type = PERF_SAMPLE_RAW;
	f.event->header_size = 0;
	perf_sample_data_init(&data, 0, 0);
	data.raw = &raw;
	perf_event_output_forward(f.event, &data, &regs);
	KTEST_EXPECT_EQ(t, f.rb->user_page->data_head, 0ULL);
	KTEST_EXPECT_EQ(t, f.rb->lost, 1UL);
	kfree(raw_bytes);
	teardown(&f);
}

int counter_three(struct perf_event *) { return 3; }

/* The control page names a user-readable counter only while the event counts on it. */
void control_page_index_follows_the_counter(struct ktest *t)
{
	struct fixture f;
	if (!setup(t, &f, 1))
		return;
	static struct pmu pmu;
	pmu.event_idx = counter_three;
	f.event->pmu = &pmu;
	static const struct {
		const char *what;
		int state, hw_state;
		u32 index;
	} rows[] = {
		{ "active and counting", PERF_EVENT_STATE_ACTIVE, 0, 3 },
		{ "active but stopped", PERF_EVENT_STATE_ACTIVE, PERF_HES_STOPPED, 0 },
		{ "inactive", PERF_EVENT_STATE_INACTIVE, 0, 0 },
	};
	for (const auto &r : rows) {
		f.event->state = (enum perf_event_state)r.state;
		f.event->hw.state = r.hw_state;
		perf_event_update_userpage(f.event);
		KTEST_CASE_EQ(t, r.what, f.rb->user_page->index, r.index);
	}
	teardown(&f);
}

} // namespace

KTEST_SUITE(perf_ring, KTEST_CASE(records_cross_pages_and_the_end), KTEST_CASE(full_ring_counts_lost_records),
	    KTEST_CASE(nested_writer_publishes_with_the_outer),
	    KTEST_CASE(read_only_ring_overwrites), KTEST_CASE(paused_ring_drops),
	    KTEST_CASE(control_page_index_follows_the_counter), KTEST_CASE(stack_dump_leaves_room_for_the_registers),
	    KTEST_CASE(raw_record_past_the_size_field_is_lost));
