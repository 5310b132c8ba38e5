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
#include <varno/kstrtox.h>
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

/*
 * Whether the size memparse read from buf (up to end) is past 64 bits of
 * bytes: memparse wraps such a number, digits or suffix, to what may be
 * a small size.
 */
static bool size_wraps(const char *buf, const char *end)
{
	unsigned int base = 0;
	const char *digits = _parse_integer_fixup_radix(buf, &base);
	unsigned long long num;
	unsigned int rv = _parse_integer(digits, base, &num);

	if (rv & PARSE_OVERFLOW_BIT)
		return true;
	if (end == digits + rv)
		return false;
	static const char suffixes[] = "kmgtpe";
	const char *s = strchr(suffixes, end[-1] | 0x20);
	unsigned int shift = s ? 10 * (unsigned int)(s - suffixes + 1) : 0;

	return shift && num > (~0ULL >> shift);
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

	/* A size past the counter's range is no limit, however it wrapped. */
	if (size_wraps(buf, end))
		pages = PAGE_COUNTER_MAX;
	*nr_pages = pages < PAGE_COUNTER_MAX ? pages : PAGE_COUNTER_MAX;
	return 0;
}

} // extern "C"
