/*
 * Bad-block lists: one page of sorted, non-overlapping 64-bit entries, each
 * a run of up to 512 blocks of 2^shift sectors, acknowledged or not.
 * Writers are serialised by the sequence lock's spinlock; readers look the
 * list up without locking and retry when a writer interfered.
 */
#include <varno/badblocks.h>
#include <varno/device/devres.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>

namespace {

/* Clears unacked_exist when no unacknowledged entry is left. */
void badblocks_update_acked(struct badblocks *bb)
{
	if (!bb->unacked_exist)
		return;
	for (int i = 0; i < bb->count; i++)
		if (!BB_ACK(bb->page[i]))
			return;
	bb->unacked_exist = 0;
}

/*
 * An entry's start has 54 bits: a range whose end in blocks lies past
 * 2^54, or whose end wraps past the last sector, cannot be held, and
 * recording its start cut short would leave the list out of order.
 */
constexpr sector_t BB_END_LIMIT = (BB_OFFSET_MASK >> 9) + 1;

bool badblocks_range_fits(const struct badblocks *bb, sector_t s, int sectors)
{
	const sector_t e = s + (sector_t)sectors;

	if (e < s)
		return false;
	if (bb->shift > 0)
		return (e >> bb->shift) + ((e & ((1ULL << bb->shift) - 1)) != 0) <= BB_END_LIMIT;
	return e <= BB_END_LIMIT;
}

int __badblocks_init(struct device *dev, struct badblocks *bb, int enable)
{
	bb->dev = dev;
	bb->count = 0;
	bb->shift = enable ? 0 : -1;
	if (dev)
		bb->page = static_cast<u64 *>(devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL));
	else
		bb->page = static_cast<u64 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!bb->page) {
		bb->shift = -1;
		return -ENOMEM;
	}
	seqlock_init(&bb->lock);
	return 0;
}

} // namespace

extern "C" {

/*
 * 0: no bad block in the range; 1: only acknowledged ones; -1: an
 * unacknowledged one. The lowest overlapping entry is reported.
 */
int badblocks_check(struct badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors)
{
	u64 *p = bb->page;
	sector_t target = s + (sector_t)sectors;
	unsigned int seq;
	int rv;

	if (bb->shift > 0) {
		/* Whole blocks covering the range. */
		s >>= bb->shift;
		target += (1ULL << bb->shift) - 1;
		target >>= bb->shift;
	}
	do {
		seq = read_seqbegin(&bb->lock);
		int lo = 0, hi = bb->count;

		rv = 0;
		/* The last entry starting before the end of the range. */
		while (hi - lo > 1) {
			int mid = (lo + hi) / 2;

			if (BB_OFFSET(p[mid]) < target)
				lo = mid;
			else
				hi = mid;
		}
		if (hi > lo) {
			for (; lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s; lo--) {
				if (BB_OFFSET(p[lo]) >= target)
					continue;
				rv = (rv != -1 && BB_ACK(p[lo])) ? 1 : -1;
				*first_bad = BB_OFFSET(p[lo]);
				*bad_sectors = (int)BB_LEN(p[lo]);
			}
		}
	} while (read_seqretry(&bb->lock, seq));
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_check);

/*
 * Records a range: 0, or 1 when the list is disabled, has no room, or the
 * range lies past what an entry can hold (the list is then left as it was).
 *
 * The new range and every entry it overlaps or touches become one run,
 * stored in entries of at most 512 blocks from its start: the list stays
 * sorted and free of overlaps however many entries the range spans. The
 * run is acknowledged when the caller says so and every entry it only
 * partly covers was; an entry it covers wholly takes the caller's word.
 */
int badblocks_set(struct badblocks *bb, sector_t s, int sectors, int acknowledged)
{
	int rv = 0;

	if (bb->shift < 0)
		return 1;
	if (sectors <= 0)
		return 0;
	if (!badblocks_range_fits(bb, s, sectors))
		return 1;
	sector_t e = s + (sector_t)sectors;

	if (bb->shift) {
		s >>= bb->shift;
		e += (1ULL << bb->shift) - 1;
		e >>= bb->shift;
	}

	write_seqlock(&bb->lock);
	u64 *p = bb->page;
	int lo = 0, hi = bb->count;

	/* The first entry ending at or after s (ends are sorted as the starts are). */
	while (lo < hi) {
		int mid = (lo + hi) / 2;

		if (BB_OFFSET(p[mid]) + BB_LEN(p[mid]) < s)
			lo = mid + 1;
		else
			hi = mid;
	}
	int first = lo, last = lo;
	sector_t u0 = s, u1 = e;
	int ack = acknowledged;

	for (; last < bb->count && BB_OFFSET(p[last]) <= e; last++) {
		sector_t a = BB_OFFSET(p[last]), end = a + BB_LEN(p[last]);

		if (a < u0)
			u0 = a;
		if (end > u1)
			u1 = end;
		if (!(s <= a && end <= e))
			ack = ack && BB_ACK(p[last]);
	}
	int pieces = (int)((u1 - u0 + BB_MAX_LEN - 1) / BB_MAX_LEN);

	if (bb->count - (last - first) + pieces > MAX_BADBLOCKS) {
		rv = 1;
		goto out;
	}
	memmove(p + first + pieces, p + last, (size_t)(bb->count - last) * 8);
	bb->count += pieces - (last - first);
	for (int i = 0; i < pieces; i++) {
		sector_t start = u0 + (sector_t)i * BB_MAX_LEN;
		sector_t len = u1 - start < BB_MAX_LEN ? u1 - start : BB_MAX_LEN;

		p[first + i] = BB_MAKE(start, len, ack);
	}
	bb->changed = 1;
	if (!acknowledged)
		bb->unacked_exist = 1;
	else
		badblocks_update_acked(bb);
out:
	write_sequnlock(&bb->lock);
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_set);

/* Forgets a range: 0, or -ENOSPC when splitting an entry needs a free one (nothing changed). */
int badblocks_clear(struct badblocks *bb, sector_t s, int sectors)
{
	sector_t target = s + (sector_t)sectors;
	int rv = 0;

	if (bb->shift > 0) {
		/* Only whole blocks inside the range. */
		s += (1ULL << bb->shift) - 1;
		s >>= bb->shift;
		target >>= bb->shift;
	}
	if (target <= s)
		return 0;	/* no whole block: nothing to forget (and no needless split) */

	write_seqlock(&bb->lock);
	u64 *p = bb->page;
	int lo = 0, hi = bb->count;

	/* The last entry starting before target. */
	while (hi - lo > 1) {
		int mid = (lo + hi) / 2;

		if (BB_OFFSET(p[mid]) < target)
			lo = mid;
		else
			hi = mid;
	}
	if (hi > lo) {
		if (BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > target && BB_OFFSET(p[lo]) < target) {
			/* It runs past the end: keep its tail, and its head if it starts before s. */
			int ack = BB_ACK(p[lo]);
			sector_t a = BB_OFFSET(p[lo]);
			sector_t end = a + BB_LEN(p[lo]);

			if (a < s) {
				if (bb->count >= MAX_BADBLOCKS) {
					rv = -ENOSPC;
					goto out;
				}
				memmove(p + lo + 1, p + lo, (size_t)(bb->count - lo) * 8);
				bb->count++;
				p[lo] = BB_MAKE(a, s - a, ack);
				lo++;
			}
			p[lo] = BB_MAKE(target, end - target, ack);
			hi = lo;
			lo--;
		}
		while (lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s && BB_OFFSET(p[lo]) < target) {
			if (BB_OFFSET(p[lo]) < s) {
				/* Overlaps the start: cut it there. */
				int ack = BB_ACK(p[lo]);
				sector_t start = BB_OFFSET(p[lo]);

				p[lo] = BB_MAKE(start, s - start, ack);
				break;
			}
			lo--;
		}
		/* Entries lo+1 .. hi-1 lie inside the range. */
		if (hi - lo > 1) {
			memmove(p + lo + 1, p + hi, (size_t)(bb->count - hi) * 8);
			bb->count -= hi - lo - 1;
		}
	}
	badblocks_update_acked(bb);
	bb->changed = 1;
out:
	write_sequnlock(&bb->lock);
	return rv;
}
EXPORT_SYMBOL_GPL(badblocks_clear);

/* Marks every entry acknowledged, unless the list changed since its owner stored it. */
void ack_all_badblocks(struct badblocks *bb)
{
	if (!bb->page || bb->changed)
		return;
	write_seqlock(&bb->lock);
	if (!bb->changed && bb->unacked_exist) {
		u64 *p = bb->page;

		for (int i = 0; i < bb->count; i++)
			if (!BB_ACK(p[i]))
				p[i] = BB_MAKE(BB_OFFSET(p[i]), BB_LEN(p[i]), 1);
		bb->unacked_exist = 0;
	}
	write_sequnlock(&bb->lock);
}
EXPORT_SYMBOL_GPL(ack_all_badblocks);

/* The list as text, "start length" in sectors per line (only the unacknowledged entries with unack). */
ssize_t badblocks_show(struct badblocks *bb, char *page, int unack)
{
	u64 *p = bb->page;
	unsigned int seq;
	size_t len;

	if (bb->shift < 0)
		return 0;
	do {
		seq = read_seqbegin(&bb->lock);
		len = 0;
		/* scnprintf: a full page stops the listing instead of running past it. */
		for (int i = 0; len < PAGE_SIZE - 1 && i < bb->count; i++) {
			if (unack && BB_ACK(p[i]))
				continue;
			len += (size_t)scnprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
						 (unsigned long long)BB_OFFSET(p[i]) << bb->shift,
						 (unsigned int)BB_LEN(p[i]) << bb->shift);
		}
		if (unack && len == 0)
			bb->unacked_exist = 0;
	} while (read_seqretry(&bb->lock, seq));
	return (ssize_t)len;
}
EXPORT_SYMBOL_GPL(badblocks_show);

/* Adds "start length" (a newline may follow): acknowledged unless unack. */
ssize_t badblocks_store(struct badblocks *bb, const char *page, size_t len, int unack)
{
	unsigned long long sector;
	int length;
	char newline;

	switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
	case 3:
		if (newline != '\n')
			return -EINVAL;
		[[fallthrough]];
	case 2:
		if (length <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (!badblocks_range_fits(bb, (sector_t)sector, length))
		return -EINVAL;
	if (badblocks_set(bb, (sector_t)sector, length, !unack))
		return -ENOSPC;
	return (ssize_t)len;
}
EXPORT_SYMBOL_GPL(badblocks_store);

int badblocks_init(struct badblocks *bb, int enable)
{
	return __badblocks_init(nullptr, bb, enable);
}
EXPORT_SYMBOL_GPL(badblocks_init);

int devm_init_badblocks(struct device *dev, struct badblocks *bb)
{
	if (!bb)
		return -EINVAL;
	return __badblocks_init(dev, bb, 1);
}
EXPORT_SYMBOL_GPL(devm_init_badblocks);

void badblocks_exit(struct badblocks *bb)
{
	if (!bb)
		return;
	if (bb->dev)
		devm_kfree(bb->dev, bb->page);
	else
		kfree(bb->page);
	bb->page = nullptr;
}
EXPORT_SYMBOL_GPL(badblocks_exit);

} // extern "C"
