/*
 * The trace ring buffer: per-CPU circles of data pages that only their own
 * CPU writes, without locks; readers take whole pages out by swapping a
 * spare reader page in. Records are variable-length events behind a 4-byte
 * header holding their length and their time distance from the previous
 * event on the same CPU.
 */
#pragma once
#include <varno/types.h>
#include <varno/local.h>

/* Declares the interface for recording, reading and controlling the trace buffer, with the event
   and page layouts that both sides share. A writer reserves an event, fills its payload and then
   commits or discards it, while ring_buffer_write takes ready data in one call. Readers have three
   routes: consuming single events, walking with an iterator, or taking whole pages. The buffer and
   iterator types stay opaque here, so callers work through these functions; only events and data
   pages have a visible layout. */
struct ring_buffer;
struct ring_buffer_iter;
struct trace_seq;
struct file;
struct poll_table_struct;
struct lock_class_key;

struct ring_buffer_event {
	/* The two fields fill one 32-bit word. type_len holds 0 to 31, and time_delta at most 2^27 - 1
	   = 134217727 clock units, so a longer gap does not fit in the header alone. */
	u32 type_len : 5, time_delta : 27;
	/* Counted in u32 units, so what follows the header starts on a 4-byte boundary. */
	u32 array[];
};

enum ring_buffer_type {
	/* Values up to 28 are left to data records. The three special types that follow get 29, 30 and
	   31, which uses up the 5 bits of type_len: a further type would not fit. */
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING,
	RINGBUF_TYPE_TIME_EXTEND,
	RINGBUF_TYPE_TIME_STAMP,
};

/* The layout of a data page, also handed to page readers. */
struct buffer_data_page {
	u64 time_stamp;
	/* On a page handed to a reader this word can carry the RB_MISSED flags too, so mask them off
	   before using it as a length. */
	local_t commit;
	unsigned char data[];
};

/* Must equal the offset of data in struct buffer_data_page: 8 bytes of time stamp plus the commit
   word. It is a literal, so a change to the struct has to be repeated here. */
#define BUF_PAGE_HDR_SIZE 16
/* 4096 - 16 = 4080 bytes remain for events. */
#define BUF_PAGE_SIZE     (4096 - BUF_PAGE_HDR_SIZE)
/* Two 4-byte words are held back from the page: 4080 - 8 = 4072. */
#define BUF_MAX_DATA_SIZE (BUF_PAGE_SIZE - 2 * 4)
/* Sizes in bytes including the 4-byte header: 8 leaves one array word, 16 leaves three. */
#define RB_LEN_TIME_EXTEND 8
#define RB_LEN_TIME_STAMP  16
#define RB_FL_OVERWRITE    (1 << 0)
/* Bits of a handed-out page's commit word. */
#define RB_MISSED_EVENTS   (1UL << 31)
/* Bits 30 and 31 lie far above any offset within a 4080-byte page, so flags and length share the
   word without overlap. */
#define RB_MISSED_STORED   (1UL << 30)
#define RB_MISSED_FLAGS    (RB_MISSED_EVENTS | RB_MISSED_STORED)

#ifdef __cplusplus
extern "C" {
#endif
struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key);
#define ring_buffer_alloc(size, flags) __ring_buffer_alloc((size), (flags), nullptr)
void ring_buffer_free(struct ring_buffer *buffer);

void *ring_buffer_event_data(struct ring_buffer_event *event);
unsigned ring_buffer_event_length(struct ring_buffer_event *event);
size_t ring_buffer_page_len(void *page);
int ring_buffer_print_page_header(struct trace_seq *s);
int ring_buffer_print_entry_header(struct trace_seq *s);

/* Writing */
struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data);

/* Consuming reads */
struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);

/* Non-consuming iteration; recording on the CPU stays off meanwhile. */
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu);
/* Takes no iterator, so one call can serve several prepared ones; it belongs between
   ring_buffer_read_prepare and ring_buffer_read_start. */
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);

/* Whole pages */
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data);
/* data_page is passed by reference because the page may be swapped for another; use the pointer as
   it stands after the call, also when freeing it. */
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);

/* Statistics */
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);

bool ring_buffer_empty(struct ring_buffer *buffer);
bool ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);
int ring_buffer_wait(struct ring_buffer *buffer, int cpu, bool full);
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
			  struct poll_table_struct *poll_table);

/* Control */
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id);
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);
void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
int ring_buffer_record_is_on(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
/* time_delta is unsigned, so a clock that steps backwards yields distances the event header cannot
   express. */
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void));
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
/* Works on *ts in place; keep a copy if the raw stamp is still needed. */
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);
#ifdef __cplusplus
}
#endif
