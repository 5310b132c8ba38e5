/*
 * The trace ring buffer: event length encoding, writing and consuming
 * across page boundaries, page filler, time extends, overwrite and drop
 * modes with their lost-event counts, discards, recursion refusal, the
 * non-consuming iterator, page hand-out, resizing, reset and the recording
 * switches; and writers on every CPU at once against a consuming reader
 * that checks each CPU's sequence order.
 *
 * Most cases run on a clock the test sets itself, so times are exact.
 */
#include <varno/ktest.h>
#include <varno/ring_buffer.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/migrate_disable.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>

namespace {

constinit u64 fake_now;

u64 fake_clock(void)
{
	return fake_now;
}

/* A buffer of n pages per CPU on the test clock. */
struct ring_buffer *make_buffer(unsigned long pages, unsigned flags)
{
	struct ring_buffer *b = ring_buffer_alloc(pages * BUF_PAGE_SIZE, flags);

	if (b)
		ring_buffer_set_clock(b, fake_clock);
	fake_now = 1000;
	return b;
}

/* Runs the writes of a case on one CPU: the caller stays on it throughout. */
struct PinCpu {
	PinCpu() { migrate_disable(); }
	~PinCpu() { migrate_enable(); }
	int cpu() const { return raw_smp_processor_id(); }
};

struct rec {
	u32 seq;
	u32 cpu;
	u8 pad[];
};

/* Writes a record of `payload` bytes (at least 8) holding seq. */
int write_rec(struct ring_buffer *b, u32 seq, unsigned payload)
{
	u8 buf[BUF_MAX_DATA_SIZE];
	struct rec *r = reinterpret_cast<struct rec *>(buf);

	memset(buf, 0xa5, payload);
	r->seq = seq;
	r->cpu = (u32)raw_smp_processor_id();
	return ring_buffer_write(b, payload, buf);
}

/* Bytes a record of this payload takes in a page. */
unsigned long rec_bytes(unsigned payload)
{
	unsigned long len = ALIGN(payload + 4 + (payload > 112 ? 4 : 0), 4);

	return len == 12 ? 16 : len;
}

u32 rec_seq(struct ring_buffer_event *e)
{
	return static_cast<struct rec *>(ring_buffer_event_data(e))->seq;
}

void event_lengths(struct ktest *t)
{
	static const struct {
		unsigned payload;
		unsigned bytes;     /* space taken in the page */
		unsigned type_len;
		unsigned reported;  /* ring_buffer_event_length */
	} cases[] = {
		{ 0, 8, 1, 4 },       { 1, 8, 1, 4 },       { 4, 8, 1, 4 },
		{ 5, 16, 3, 12 },     { 8, 16, 3, 12 },     { 9, 16, 3, 12 },
		{ 13, 20, 4, 16 },    { 112, 116, 28, 112 }, { 113, 124, 0, 116 },
		{ 200, 208, 0, 200 }, { 4072, 4080, 0, 4072 },
	};
	struct ring_buffer *b = make_buffer(4, 0);

	KTEST_ASSERT(t, b);
	for (const auto &c : cases) {
		char name[32];
		PinCpu pin;

		snprintf(name, sizeof(name), "payload %u", c.payload);
		ring_buffer_reset_cpu(b, pin.cpu());
		struct ring_buffer_event *e = ring_buffer_lock_reserve(b, c.payload);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, name, e->type_len, c.type_len);
		KTEST_CASE_EQ(t, name, ring_buffer_event_length(e), c.reported);
		if (!c.type_len)
			KTEST_CASE_EQ(t, name, e->array[0], c.bytes - 4);
		memset(ring_buffer_event_data(e), 0, c.payload);
		ring_buffer_unlock_commit(b, e);
		KTEST_CASE_EQ(t, name, ring_buffer_bytes_cpu(b, pin.cpu()), c.bytes);
		KTEST_CASE_EQ(t, name, ring_buffer_entries_cpu(b, pin.cpu()), 1);
	}
	{
		PinCpu pin;
		KTEST_EXPECT(t, !ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE + 1));
		u8 big[BUF_MAX_DATA_SIZE + 1] = {};
		KTEST_EXPECT_EQ(t, ring_buffer_write(b, sizeof(big), big), -EBUSY);
	}
	ring_buffer_free(b);
}

/* Sizes asked for and the size got. */
void alloc_sizes(struct ktest *t)
{
	static const struct {
		unsigned long size;
		unsigned long got;
	} cases[] = {
		{ 0, 2 * BUF_PAGE_SIZE }, { 1, 2 * BUF_PAGE_SIZE }, { 8160, 2 * BUF_PAGE_SIZE },
		{ 8161, 3 * BUF_PAGE_SIZE }, { 40000, 10 * BUF_PAGE_SIZE },
	};
	for (const auto &c : cases) {
		struct ring_buffer *b = ring_buffer_alloc(c.size, 0);

		KTEST_ASSERT(t, b);
		KTEST_CASE_EQ(t, "alloc", ring_buffer_size(b, raw_smp_processor_id()), c.got);
		KTEST_CASE_EQ(t, "resize", ring_buffer_resize(b, c.size, -1), (long)c.got);
		ring_buffer_free(b);
	}

	/*
	 * Sizes whose page count wraps when rounded up, or whose byte count
	 * does not fit the int result, are refused and change nothing.
	 */
	static const unsigned long too_big[] = {
		ULONG_MAX, ULONG_MAX - (BUF_PAGE_SIZE - 1), (unsigned long)INT_MAX + 1,
	};
	struct ring_buffer *b = ring_buffer_alloc(3 * BUF_PAGE_SIZE, 0);
	KTEST_ASSERT(t, b);
	int cpu = raw_smp_processor_id();
	for (unsigned long size : too_big) {
		KTEST_CASE_EQ(t, "all cpus", ring_buffer_resize(b, size, -1), -ENOMEM);
		KTEST_CASE_EQ(t, "one cpu", ring_buffer_resize(b, size, cpu), -ENOMEM);
		KTEST_CASE_EQ(t, "unchanged", ring_buffer_size(b, cpu), 3 * BUF_PAGE_SIZE);
	}
	ring_buffer_free(b);
}

/*
 * Writes that cross pages come back in order with their times; a page
 * closed with room for a padding record carries one, a page with fewer
 * than 8 bytes left a null padding word.
 */
void write_consume_pages(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned first;   /* payload of the records that fill the first page */
		unsigned count;   /* how many of them */
		unsigned last;    /* payload of the record that no longer fits */
		unsigned filler;  /* bytes closed off at the end of the first page */
	} cases[] = {
		/* 9 records of 452 bytes: 4068 used, 12 left, a 16-byte one moves on */
		{ "padding record", 444, 9, 12, 12 },
		/* 4076 used, 4 left: a null padding word */
		{ "null padding", 4068, 1, 4, 4 },
		/* filled exactly */
		{ "exact fill", 4072, 1, 8, 0 },
	};
	struct ring_buffer *b = make_buffer(4, 0);

	KTEST_ASSERT(t, b);
	for (const auto &c : cases) {
		PinCpu pin;
		int cpu = pin.cpu();
		u32 seq = 0;
		unsigned long bytes = 0;

		ring_buffer_reset_cpu(b, cpu);
		for (unsigned i = 0; i < c.count; i++, seq++) {
			fake_now += 10;
			KTEST_CASE_EQ(t, c.name, write_rec(b, seq, c.first), 0);
			bytes += rec_bytes(c.first);
		}
		fake_now += 10;
		KTEST_CASE_EQ(t, c.name, write_rec(b, seq++, c.last), 0);
		bytes += c.filler + rec_bytes(c.last);
		KTEST_CASE_EQ(t, c.name, ring_buffer_bytes_cpu(b, cpu), bytes);

		u64 ts, want = 1000;
		unsigned long lost;
		for (u32 i = 0; i < seq; i++) {
			struct ring_buffer_event *e = ring_buffer_consume(b, cpu, &ts, &lost);
			KTEST_ASSERT(t, e);
			KTEST_CASE_EQ(t, c.name, rec_seq(e), i);
			want += 10;
			KTEST_CASE_EQ(t, c.name, ts, want);
			KTEST_CASE_EQ(t, c.name, lost, 0);
		}
		KTEST_EXPECT(t, !ring_buffer_consume(b, cpu, nullptr, nullptr));
		KTEST_CASE_EQ(t, c.name, ring_buffer_entries_cpu(b, cpu), 0);
		fake_now = 1000;
	}
	ring_buffer_free(b);
}

/* A gap of 2^27 clock units or more takes an 8-byte time extend; times stay exact. */
void time_extend(struct ktest *t)
{
	static const u64 gaps[] = { 5, (1ULL << 27) - 1, 1ULL << 27, (1ULL << 40) + 3, 7 };
	struct ring_buffer *b = make_buffer(4, 0);
	PinCpu pin;
	int cpu = pin.cpu();
	u64 when[ARRAY_SIZE(gaps) + 1];
	unsigned long bytes = 0;

	KTEST_ASSERT(t, b);
	when[0] = fake_now;
	KTEST_EXPECT_EQ(t, write_rec(b, 0, 8), 0);
	bytes += 16;
	for (unsigned i = 0; i < ARRAY_SIZE(gaps); i++) {
		fake_now += gaps[i];
		when[i + 1] = fake_now;
		KTEST_EXPECT_EQ(t, write_rec(b, i + 1, 8), 0);
		bytes += 16 + (gaps[i] >= (1ULL << 27) ? RB_LEN_TIME_EXTEND : 0);
	}
	KTEST_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, cpu), bytes);
	for (unsigned i = 0; i <= ARRAY_SIZE(gaps); i++) {
		u64 ts;
		struct ring_buffer_event *e = ring_buffer_consume(b, cpu, &ts, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "seq", rec_seq(e), i);
		KTEST_CASE_EQ(t, "time", ts, when[i]);
	}
	ring_buffer_free(b);

	/*
	 * The largest records fill a page and leave no room for an extend:
	 * after a long gap they start a fresh page and take the page time,
	 * in either mode, without closing further pages.
	 */
	static const struct {
		unsigned flags;
		unsigned payload;
	} big[] = {
		{ 0, BUF_MAX_DATA_SIZE }, { RB_FL_OVERWRITE, BUF_MAX_DATA_SIZE },
		{ 0, BUF_MAX_DATA_SIZE - 4 }, { RB_FL_OVERWRITE, BUF_MAX_DATA_SIZE - 4 },
	};
	for (const auto &c : big) {
		b = make_buffer(4, c.flags);
		KTEST_ASSERT(t, b);
		u64 first = fake_now;
		KTEST_CASE_EQ(t, "small", write_rec(b, 0, 8), 0);
		fake_now += (1ULL << 27) + 9;
		KTEST_CASE_EQ(t, "big", write_rec(b, 1, c.payload), 0);
		KTEST_CASE_EQ(t, "on", ring_buffer_record_is_on(b), 1);
		KTEST_CASE_EQ(t, "dropped", ring_buffer_dropped_events_cpu(b, cpu), 0);
		/* The small record's page is closed with filler, the big one fills the next. */
		KTEST_CASE_EQ(t, "bytes", ring_buffer_bytes_cpu(b, cpu), BUF_PAGE_SIZE + rec_bytes(c.payload));
		u64 ts;
		struct ring_buffer_event *e = ring_buffer_consume(b, cpu, &ts, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "seq 0", rec_seq(e), 0);
		KTEST_CASE_EQ(t, "time 0", ts, first);
		e = ring_buffer_consume(b, cpu, &ts, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "seq 1", rec_seq(e), 1);
		KTEST_CASE_EQ(t, "length", ring_buffer_event_length(e), (c.payload + 3) / 4 * 4);
		KTEST_CASE_EQ(t, "time 1", ts, fake_now);
		KTEST_EXPECT(t, !ring_buffer_consume(b, cpu, nullptr, nullptr));
		ring_buffer_free(b);
	}
}

/*
 * Five 808-byte records fill a page. Three pages take fifteen; more
 * overwrite the oldest page in overwrite mode (reported once as lost by
 * the next consume) and are refused in drop mode.
 */
void overwrite_and_drop(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned flags;
		unsigned written;
		unsigned accepted;
		unsigned first_seen;
		unsigned long lost;
		unsigned long dropped;
	} cases[] = {
		{ "overwrite 25", RB_FL_OVERWRITE, 25, 25, 10, 10, 0 },
		{ "overwrite 15", RB_FL_OVERWRITE, 15, 15, 0, 0, 0 },
		{ "drop 25", 0, 25, 15, 0, 0, 10 },
	};
	for (const auto &c : cases) {
		struct ring_buffer *b = make_buffer(3, c.flags);
		KTEST_ASSERT(t, b);
		PinCpu pin;
		int cpu = pin.cpu();
		unsigned ok = 0;

		for (unsigned i = 0; i < c.written; i++) {
			fake_now++;
			ok += write_rec(b, i, 808) == 0;
		}
		KTEST_CASE_EQ(t, c.name, ok, c.accepted);
		KTEST_CASE_EQ(t, c.name, ring_buffer_overrun_cpu(b, cpu), c.lost);
		KTEST_CASE_EQ(t, c.name, ring_buffer_dropped_events_cpu(b, cpu), c.dropped);
		KTEST_CASE_EQ(t, c.name, ring_buffer_entries_cpu(b, cpu), c.accepted - c.lost);

		unsigned long lost;
		struct ring_buffer_event *e = ring_buffer_peek(b, cpu, nullptr, &lost);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, c.name, lost, c.lost);
		e = ring_buffer_consume(b, cpu, nullptr, &lost);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, c.name, rec_seq(e), c.first_seen);
		KTEST_CASE_EQ(t, c.name, lost, c.lost);
		unsigned seen = 1;
		while ((e = ring_buffer_consume(b, cpu, nullptr, &lost))) {
			KTEST_CASE_EQ(t, c.name, rec_seq(e), c.first_seen + seen);
			KTEST_CASE_EQ(t, c.name, lost, 0);
			seen++;
		}
		KTEST_CASE_EQ(t, c.name, seen, c.accepted - c.lost);
		/* Writing again after draining works. */
		KTEST_CASE_EQ(t, c.name, write_rec(b, 99, 8), 0);
		e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, c.name, rec_seq(e), 99);
		ring_buffer_free(b);
	}
}

/*
 * Discarding the last record gives its bytes back; the entry count never
 * counted it. A second reservation from the same context before the first
 * is committed is refused, and the first still commits.
 */
void discard_and_recursion(struct ktest *t)
{
	struct ring_buffer *b = make_buffer(4, 0);
	KTEST_ASSERT(t, b);
	PinCpu pin;
	int cpu = pin.cpu();

	KTEST_EXPECT_EQ(t, write_rec(b, 1, 8), 0);
	unsigned long before = ring_buffer_bytes_cpu(b, cpu);
	struct ring_buffer_event *e = ring_buffer_lock_reserve(b, 40);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT(t, !ring_buffer_lock_reserve(b, 8));
	KTEST_EXPECT_EQ(t, ring_buffer_write(b, 8, e), -EBUSY);
	ring_buffer_discard_commit(b, e);
	KTEST_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, cpu), before);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 1);
	/* One behind a time extend gives back the extend's bytes and its own. */
	fake_now += (1ULL << 27) + 5;
	e = ring_buffer_lock_reserve(b, 40);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, e->type_len, RINGBUF_TYPE_TIME_EXTEND);
	KTEST_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, cpu), before + RB_LEN_TIME_EXTEND + rec_bytes(40));
	ring_buffer_discard_commit(b, e);
	KTEST_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, cpu), before);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 1);

	e = ring_buffer_lock_reserve(b, 8);
	KTEST_ASSERT(t, e);
	static_cast<struct rec *>(ring_buffer_event_data(e))->seq = 2;
	ring_buffer_unlock_commit(b, e);
	KTEST_EXPECT_EQ(t, write_rec(b, 3, 8), 0);
	for (u32 want = 1; want <= 3; want++) {
		e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "order", rec_seq(e), want);
	}
	KTEST_EXPECT(t, ring_buffer_empty_cpu(b, cpu));
	ring_buffer_free(b);
}

/*
 * The iterator walks without consuming and keeps writers and resizes off;
 * a consuming read meanwhile makes it continue at the consumer's position.
 */
void iterator(struct ktest *t)
{
	struct ring_buffer *b = make_buffer(3, 0);
	KTEST_ASSERT(t, b);
	int cpu;
	{
		PinCpu pin;
		cpu = pin.cpu();
		for (u32 i = 0; i < 12; i++) {
			fake_now += 3;
			KTEST_EXPECT_EQ(t, write_rec(b, i, 700), 0);
		}
	}
	struct ring_buffer_iter *it = ring_buffer_read_prepare(b, cpu);
	KTEST_ASSERT(t, it);
	ring_buffer_read_prepare_sync();
	ring_buffer_read_start(it);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 10 * BUF_PAGE_SIZE, -1), -EBUSY);
	{
		PinCpu pin;
		if (pin.cpu() == cpu)
			KTEST_EXPECT_EQ(t, write_rec(b, 100, 8), -EBUSY);
	}
	u64 ts;
	for (u32 i = 0; i < 5; i++) {
		struct ring_buffer_event *e = ring_buffer_read(it, &ts);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "walk", rec_seq(e), i);
		KTEST_CASE_EQ(t, "walk time", ts, 1003 + 3 * i);
	}
	/* Consume three: the iterator starts over behind them. */
	for (u32 i = 0; i < 3; i++)
		KTEST_EXPECT(t, ring_buffer_consume(b, cpu, nullptr, nullptr));
	struct ring_buffer_event *e = ring_buffer_iter_peek(it, nullptr);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, rec_seq(e), 3);
	u32 want = 3;
	while ((e = ring_buffer_read(it, nullptr)))
		KTEST_CASE_EQ(t, "rest", rec_seq(e), want++);
	KTEST_EXPECT_EQ(t, want, 12);
	KTEST_EXPECT(t, ring_buffer_iter_empty(it));
	ring_buffer_read_finish(it);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 9);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 10 * BUF_PAGE_SIZE, -1), 10 * BUF_PAGE_SIZE);
	ring_buffer_free(b);
}

/* Page hand-out: a page still being written is copied, or refused when only full pages will do. */
void read_page(struct ktest *t)
{
	struct ring_buffer *b = make_buffer(4, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, b);
	PinCpu pin;
	int cpu = pin.cpu();
	void *page = ring_buffer_alloc_read_page(b, cpu);
	KTEST_ASSERT(t, page);
	struct buffer_data_page *bp;

	for (u32 i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, write_rec(b, i, 12), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, cpu, 1), -1);
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, cpu, 0), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_page_len(page), 16 + 3 * 16);
	KTEST_EXPECT(t, ring_buffer_empty_cpu(b, cpu));

	/* Once partly read, the reader page is only ever copied. */
	KTEST_EXPECT_EQ(t, write_rec(b, 3, 12), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, cpu, 1), -1);
	ring_buffer_free(b);

	/* Four pages of five records, thirty written: two pages overwritten. */
	b = make_buffer(4, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, b);
	for (u32 i = 0; i < 30; i++)
		KTEST_EXPECT_EQ(t, write_rec(b, i, 808), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, cpu, 1), 0);
	bp = static_cast<struct buffer_data_page *>(page);
	unsigned long commit = (unsigned long)local_read(&bp->commit);
	KTEST_EXPECT(t, commit & RB_MISSED_EVENTS);
	KTEST_EXPECT(t, !(commit & RB_MISSED_STORED));
	KTEST_EXPECT_EQ(t, ring_buffer_page_len(page), 16 + BUF_PAGE_SIZE);
	for (u32 i = 0; i < 5; i++) {
		auto *e = reinterpret_cast<struct ring_buffer_event *>(bp->data + i * 816);
		KTEST_CASE_EQ(t, "page record", rec_seq(e), 10 + i);
	}
	struct ring_buffer_event *e = ring_buffer_consume(b, cpu, nullptr, nullptr);
	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, rec_seq(e), 15);
	ring_buffer_free_read_page(b, page);
	ring_buffer_free(b);
}

/* Resizing keeps the newest data; shrinking a full buffer counts what it drops. */
void resize_and_reset(struct ktest *t)
{
	struct ring_buffer *b = make_buffer(3, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, b);
	int cpu;
	{
		PinCpu pin;
		cpu = pin.cpu();
		for (u32 i = 0; i < 15; i++)
			KTEST_EXPECT_EQ(t, write_rec(b, i, 808), 0);
	}
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 6 * BUF_PAGE_SIZE, cpu), 6 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ring_buffer_size(b, cpu), 6 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 15);
	{
		PinCpu pin;
		if (pin.cpu() == cpu)
			for (u32 i = 15; i < 30; i++)
				KTEST_EXPECT_EQ(t, write_rec(b, i, 808), 0);
	}
	if (raw_smp_processor_id() == cpu || num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, cpu), 0);
	unsigned long entries = ring_buffer_entries_cpu(b, cpu);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 2 * BUF_PAGE_SIZE, cpu), 2 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ring_buffer_size(b, cpu), 2 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu) + ring_buffer_overrun_cpu(b, cpu), entries);
	KTEST_EXPECT(t, ring_buffer_overrun_cpu(b, cpu) > 0);
	/* What is left reads in order. */
	struct ring_buffer_event *e;
	u32 last = 0;
	bool first = true;
	while ((e = ring_buffer_consume(b, cpu, nullptr, nullptr))) {
		KTEST_EXPECT(t, first || rec_seq(e) == last + 1);
		last = rec_seq(e);
		first = false;
	}
	KTEST_EXPECT(t, !first);

	/*
	 * Shrinking after a partial consume: the consumed events stay out of
	 * the visible count, and exactly the counted ones are read back. Three
	 * full pages, the first consumed; the page removed is the emptied one.
	 */
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 3 * BUF_PAGE_SIZE, -1), 3 * BUF_PAGE_SIZE);
	ring_buffer_reset(b);
	{
		PinCpu pin;
		cpu = pin.cpu();
		for (u32 i = 0; i < 15; i++)
			KTEST_EXPECT_EQ(t, write_rec(b, 100 + i, 808), 0);
	}
	for (u32 i = 0; i < 5; i++) {
		e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "before shrink", rec_seq(e), 100 + i);
	}
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 10);
	KTEST_EXPECT_EQ(t, ring_buffer_resize(b, 2 * BUF_PAGE_SIZE, cpu), 2 * BUF_PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ring_buffer_read_events_cpu(b, cpu), 5);
	KTEST_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, cpu), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 10);
	for (u32 i = 5; i < 15; i++) {
		e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		KTEST_ASSERT(t, e);
		KTEST_CASE_EQ(t, "after shrink", rec_seq(e), 100 + i);
	}
	KTEST_EXPECT(t, !ring_buffer_consume(b, cpu, nullptr, nullptr));
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 0);

	ring_buffer_reset_cpu(b, cpu);
	KTEST_EXPECT_EQ(t, ring_buffer_entries_cpu(b, cpu), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, cpu), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, cpu), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_read_events_cpu(b, cpu), 0);
	KTEST_EXPECT(t, ring_buffer_empty_cpu(b, cpu));
	ring_buffer_free(b);
}

void record_switches(struct ktest *t)
{
	struct ring_buffer *b = make_buffer(2, 0);
	KTEST_ASSERT(t, b);
	PinCpu pin;

	KTEST_EXPECT(t, ring_buffer_record_is_on(b));
	ring_buffer_record_off(b);
	ring_buffer_record_disable(b);
	KTEST_EXPECT_EQ(t, write_rec(b, 1, 8), -EBUSY);
	ring_buffer_record_on(b);
	KTEST_EXPECT(t, !ring_buffer_record_is_on(b));
	KTEST_EXPECT_EQ(t, write_rec(b, 1, 8), -EBUSY);
	ring_buffer_record_enable(b);
	KTEST_EXPECT(t, ring_buffer_record_is_on(b));
	KTEST_EXPECT_EQ(t, write_rec(b, 1, 8), 0);
	ring_buffer_record_disable_cpu(b, pin.cpu());
	KTEST_EXPECT_EQ(t, write_rec(b, 2, 8), -EBUSY);
	ring_buffer_record_enable_cpu(b, pin.cpu());
	KTEST_EXPECT_EQ(t, write_rec(b, 2, 8), 0);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(b), 2);
	ring_buffer_free(b);
}

/* Writers on every CPU, a reader draining all of them meanwhile. */
constexpr u32 PER_CPU_WRITES = 20000;

struct writer_ctx {
	struct ring_buffer *b;
	atomic_t started;
	atomic_t done;
	u32 written[NR_CPUS];
};

int writer_fn(void *data)
{
	struct writer_ctx *w = static_cast<struct writer_ctx *>(data);
	int cpu = raw_smp_processor_id();

	atomic_inc(&w->started);
	for (u32 i = 0; i < PER_CPU_WRITES; i++) {
		if (write_rec(w->b, i, 8 + (i % 7) * 24))
			break;
		w->written[cpu]++;
	}
	atomic_inc(&w->done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void concurrent_writers(struct ktest *t)
{
	static struct writer_ctx w;
	/* Per-processor tallies for every possible processor: far too big for a kernel stack. */
	static struct {
		struct task_struct *tasks[NR_CPUS];
		u32 next[NR_CPUS];
		unsigned long seen[NR_CPUS], lost_sum[NR_CPUS];
	} tally;
	struct task_struct **tasks = tally.tasks;
	u32 *next = tally.next;
	unsigned long *seen = tally.seen, *lost_sum = tally.lost_sum;
	int ncpus = num_online_cpus();
	bool order_ok = true;

	memset(&tally, 0, sizeof(tally));
	int cpu;

	memset(&w, 0, sizeof(w));
	/* Overwrite mode on 4 pages: the writers lap the reader often. */
	w.b = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, w.b);
	for_each_online_cpu(cpu) {
		tasks[cpu] = kthread_create(writer_fn, &w, "rb_writer/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(tasks[cpu]));
		kthread_bind(tasks[cpu], (unsigned)cpu);
		wake_up_process(tasks[cpu]);
	}
	for (;;) {
		bool done = atomic_read(&w.done) == ncpus;
		bool any = false;

		for_each_online_cpu(cpu) {
			struct ring_buffer_event *e;
			unsigned long lost;

			while ((e = ring_buffer_consume(w.b, cpu, nullptr, &lost))) {
				struct rec *r = static_cast<struct rec *>(ring_buffer_event_data(e));
				if (r->cpu != (u32)cpu || r->seq < next[cpu])
					order_ok = false;
				lost_sum[cpu] += lost;
				next[cpu] = r->seq + 1;
				seen[cpu]++;
				any = true;
			}
		}
		if (done && !any)
			break;
		if (!any)
			schedule_timeout_uninterruptible(1);
	}
	for_each_online_cpu(cpu)
		kthread_stop(tasks[cpu]);
	KTEST_EXPECT(t, order_ok);
	for_each_online_cpu(cpu) {
		KTEST_CASE_EQ(t, "written", w.written[cpu], PER_CPU_WRITES);
		/* Every record was either read or counted as overwritten. */
		KTEST_CASE_EQ(t, "read + overrun", seen[cpu] + ring_buffer_overrun_cpu(w.b, cpu), PER_CPU_WRITES);
		KTEST_CASE_EQ(t, "lost reported", lost_sum[cpu], ring_buffer_overrun_cpu(w.b, cpu));
		KTEST_CASE_EQ(t, "last", next[cpu], PER_CPU_WRITES);
		KTEST_CASE_EQ(t, "commit overrun", ring_buffer_commit_overrun_cpu(w.b, cpu), 0);
	}
	ring_buffer_free(w.b);
}

struct resizer_ctx {
	struct ring_buffer *b;
	unsigned long done, busy, failed;
};

int resizer_fn(void *arg)
{
	struct resizer_ctx *r = static_cast<struct resizer_ctx *>(arg);

	for (unsigned long i = 0; !kthread_should_stop(); i++) {
		unsigned long size = (i & 1 ? 6 : 2) * BUF_PAGE_SIZE;
		int ret = ring_buffer_resize(r->b, size, i & 2 ? -1 : raw_smp_processor_id());

		if (ret == (int)size)
			r->done++;
		else if (ret == -EBUSY)
			r->busy++;
		else
			r->failed++;
		schedule();
	}
	return 0;
}

/*
 * A resize running in a loop against iterators and resets: no CPU buffer
 * changes size while an iterator is open on it, and no reset meets a
 * half-applied resize (either would leave the circle or its counters
 * broken, which turns recording off or loses records).
 */
void resize_exclusion(struct ktest *t)
{
	static struct resizer_ctx r;
	memset(&r, 0, sizeof(r));
	r.b = ring_buffer_alloc(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, r.b);
	struct task_struct *task = kthread_create(resizer_fn, &r, "rb_resizer");
	KTEST_ASSERT(t, !IS_ERR(task));
	wake_up_process(task);

	unsigned long changed = 0, lost = 0;
	for (u32 round = 0; round < 60; round++) {
		int cpu = raw_smp_processor_id();

		for (u32 i = 0; i < 8; i++)
			write_rec(r.b, i, 200);
		struct ring_buffer_iter *it = ring_buffer_read_prepare(r.b, cpu);
		KTEST_ASSERT(t, it);
		ring_buffer_read_prepare_sync();
		ring_buffer_read_start(it);
		unsigned long size = ring_buffer_size(r.b, cpu);
		/* Let the resizer run while the iterator is open. */
		schedule_timeout_uninterruptible(1);
		while (ring_buffer_read(it, nullptr))
			;
		if (ring_buffer_size(r.b, cpu) != size)
			changed++;
		ring_buffer_read_finish(it);
		if (round & 1)
			ring_buffer_reset_cpu(r.b, cpu);
		schedule_timeout_uninterruptible(1);
	}
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, changed, 0);
	KTEST_EXPECT_EQ(t, r.failed, 0);
	KTEST_EXPECT(t, r.done > 0);
	KTEST_EXPECT(t, ring_buffer_record_is_on(r.b));

	/* The circles are whole: a page's worth of records on each CPU reads back in order. */
	int cpu;
	for_each_online_cpu(cpu) {
		ring_buffer_reset_cpu(r.b, cpu);
		KTEST_CASE_EQ(t, "empty", ring_buffer_empty_cpu(r.b, cpu), true);
	}
	{
		PinCpu pin;
		cpu = pin.cpu();
		for (u32 i = 0; i < 40; i++)
			KTEST_EXPECT_EQ(t, write_rec(r.b, i, 200), 0);
	}
	/* The oldest records may be overwritten; the rest follow them without a gap. */
	u32 want = (u32)ring_buffer_overrun_cpu(r.b, cpu);
	struct ring_buffer_event *e;
	while ((e = ring_buffer_consume(r.b, cpu, nullptr, &lost)))
		KTEST_CASE_EQ(t, "order", rec_seq(e), want++);
	KTEST_EXPECT_EQ(t, want, 40);
	ring_buffer_free(r.b);
}

} // namespace

KTEST_SUITE(ring_buffer,
	    KTEST_CASE(event_lengths),
	    KTEST_CASE(alloc_sizes),
	    KTEST_CASE(write_consume_pages),
	    KTEST_CASE(time_extend),
	    KTEST_CASE(overwrite_and_drop),
	    KTEST_CASE(discard_and_recursion),
	    KTEST_CASE(iterator),
	    KTEST_CASE(read_page),
	    KTEST_CASE(resize_and_reset),
	    KTEST_CASE(resize_exclusion),
	    KTEST_CASE(record_switches),
	    KTEST_CASE(concurrent_writers));
