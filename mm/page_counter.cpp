/*
 * Hierarchical page counters. The counts are lock-free: a charge adds
 * first and compares after, so two chargers racing for the last pages
 * may both see the limit passed and both back out; neither ever leaves
 * a level above its limit.
 */
#include <varno/page_counter.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/cmdline.h>
#include <varno/compiler.h>

extern "C" {

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages)
{
	long new_count = atomic_long_add_return(-(long)nr_pages, &counter->count);

	/* More uncharged than charged: a caller's bookkeeping is wrong; keep going. */
	WARN_ON_ONCE(new_count < 0);
}

void page_counter_charge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent) {
		long new_count = atomic_long_add_return((long)nr_pages, &c->count);

		if ((unsigned long)new_count > READ_ONCE(c->watermark))
			WRITE_ONCE(c->watermark, (unsigned long)new_count);
	}
}

bool page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages, struct page_counter **fail)
{
	struct page_counter *c;

	for (c = counter; c; c = c->parent) {
		long new_count = atomic_long_add_return((long)nr_pages, &c->count);

		if ((unsigned long)new_count > READ_ONCE(c->limit)) {
			atomic_long_add(-(long)nr_pages, &c->count);
			/* Not exact under races: only a hint for the user. */
			WRITE_ONCE(c->failcnt, READ_ONCE(c->failcnt) + 1);
			*fail = c;
			for (struct page_counter *undo = counter; undo != c; undo = undo->parent)
				page_counter_cancel(undo, nr_pages);
			return false;
		}
		if ((unsigned long)new_count > READ_ONCE(c->watermark))
			WRITE_ONCE(c->watermark, (unsigned long)new_count);
	}
	return true;
}

void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent)
		page_counter_cancel(c, nr_pages);
}

int page_counter_limit(struct page_counter *counter, unsigned long limit)
{
	for (;;) {
		long count = atomic_long_read(&counter->count);

		if ((unsigned long)count > limit)
			return -EBUSY;
		/*
		 * A charger may slip past the old limit between the read and
		 * the exchange; the second read sees it and the loop retries.
		 */
		unsigned long old = __atomic_exchange_n(&counter->limit, limit, __ATOMIC_SEQ_CST);

		if (atomic_long_read(&counter->count) <= count)
			return 0;
		WRITE_ONCE(counter->limit, old);
	}
}

int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages)
{
	if (!strcmp(buf, max)) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	char *end;
	unsigned long long bytes = memparse(buf, &end);

	if (*end != '\0')
		return -EINVAL;
	unsigned long pages = (unsigned long)(bytes >> 12);

	*nr_pages = pages < PAGE_COUNTER_MAX ? pages : PAGE_COUNTER_MAX;
	return 0;
}

} // extern "C"
