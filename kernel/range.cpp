/*
 * Range arrays: add, merge, subtract and pack half-open ranges in an array
 * the caller owns. Nothing here locks.
 */
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/range.h>
#include <varno/sort.h>
#include <varno/string.h>

// Keeps sets of u64 ranges in fixed arrays where an end of 0 marks a free slot. The two adders
// append at nr_range and return the new count, which stays unchanged when the range is empty or no
// slot is left. Subtracting can leave holes or fill them anywhere in the array, so
// clean_sort_range() must pack it before a count is valid again.
extern "C" int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end || nr_range >= az)
		return nr_range;
	range[nr_range].start = start;
	range[nr_range].end = end;
	return nr_range + 1;
}

extern "C" int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;

	for (int i = 0; i < nr_range; i++) {
		if (!range[i].end)
			continue;
		/* Overlapping or touching: the larger start is not above the smaller end. */
		if (max(range[i].start, start) > min(range[i].end, end))
			continue;
		start = min(range[i].start, start);
		end = max(range[i].end, end);
		// Closing the gap and stepping i back makes the next entry get tested against the grown
		// range: adding [3,5) to [1,3) and [5,8) gives [1,5), then [1,8).
		memmove(&range[i], &range[i + 1], (size_t)(nr_range - i - 1) * sizeof(range[i]));
		range[nr_range - 1].start = range[nr_range - 1].end = 0;
		nr_range--;
		i--;
	}
	return add_range(range, az, nr_range, start, end);
}

extern "C" void subtract_range(struct range *range, int az, u64 start, u64 end)
{
	if (start >= end)
		return;

	for (int j = 0; j < az; j++) {
		struct range *r = &range[j];

		if (!r->end)
			continue;
		if (start <= r->start && end >= r->end) {
			r->start = r->end = 0;
		} else if (start <= r->start && end < r->end && r->start < end) {
			r->start = end;
		} else if (start > r->start && end >= r->end && r->end > start) {
			r->end = start;
		} else if (start > r->start && end < r->end) {
			// The cut lies strictly inside: [0,10) minus [4,6) puts [6,10) in a free slot and
			// trims this entry to [0,4). r->end must be copied before it is overwritten.
			int i;
			for (i = 0; i < az; i++)
				if (!range[i].end)
					break;
			if (i < az) {
				range[i].start = end;
				range[i].end = r->end;
			} else {
				pr_err("%s: run out of slot in ranges\n", "subtract_range");
			}
			r->end = start;
		}
	}
}

namespace {

int cmp_range(const void *x1, const void *x2)
{
	const auto *r1 = static_cast<const struct range *>(x1);
	const auto *r2 = static_cast<const struct range *>(x2);

	if (r1->start < r2->start)
		return -1;
	// Compared, not subtracted, because a u64 difference may not fit in an int.
	return r1->start > r2->start;
}

} // namespace

extern "C" int clean_sort_range(struct range *range, int az)
{
	int last = az - 1;

	/* Each free slot takes the last used entry behind it. */
	for (int i = 0; i < last; i++) {
		if (range[i].end)
			continue;
		while (last > i && !range[last].end)
			last--;
		if (last == i)
			break;
		range[i] = range[last];
		range[last].start = range[last].end = 0;
		last--;
	}

	int nr_range = 0;
	while (nr_range < az && range[nr_range].end)
		nr_range++;
	sort_range(range, nr_range);
	return nr_range;
}

extern "C" void sort_range(struct range *range, int nr_range)
{
	sort(range, (size_t)nr_range, sizeof(struct range), cmp_range, nullptr);
}
