/*
 * Hierarchical page counters: a charge climbs from a counter through its
 * parents and is refused at the first level it would take past its limit.
 * The memory controller keeps one per resource (memory, swap, kernel
 * memory, socket buffers) in every group.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct page_counter {
	atomic_long_t count;
	unsigned long limit;
	struct page_counter *parent;
	/* The highest count seen since the last reset. */
	unsigned long watermark;
	unsigned long failcnt;
};

/* Unlimited: the largest signed 64-bit number of bytes in pages (not a power of two). */
#define PAGE_COUNTER_MAX (0x7fffffffffffffffUL / 4096UL)

extern "C" {

static inline void page_counter_init(struct page_counter *counter, struct page_counter *parent)
{
	atomic_long_set(&counter->count, 0);
	counter->limit = PAGE_COUNTER_MAX;
	counter->parent = parent;
	counter->watermark = 0;
	counter->failcnt = 0;
}

static inline unsigned long page_counter_read(struct page_counter *counter)
{
	return (unsigned long)atomic_long_read(&counter->count);
}

static inline void page_counter_reset_watermark(struct page_counter *counter)
{
	counter->watermark = page_counter_read(counter);
}

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages);
void page_counter_charge(struct page_counter *counter, unsigned long nr_pages);
bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail);
void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages);
int page_counter_limit(struct page_counter *counter, unsigned long limit);
/* "max" (the caller's word for no limit) or a byte count with a size suffix, in pages. */
int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages);

} // extern "C"
