/*
 * Reservation maps: sorted, non-overlapping ranges of huge-page indices.
 *
 * Adding is two steps: region_chg counts what [f, t) would add and makes
 * sure an entry is waiting in the map's cache for it; region_add then
 * commits without allocating, so the commit step of a fault cannot fail.
 * adds_in_progress counts the changes started and not yet committed or
 * abandoned; region_cache_count never drops below it after a region_chg.
 *
 * The map lock is dropped around every allocation; each step starts over
 * after retaking it.
 */
#include <varno/hugetlb.h>
#include <varno/slab.h>
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>

namespace {

struct file_region *region_of(struct list_head *pos)
{
	return list_entry(pos, struct file_region, link);
}

/* The first region that ends at or after f, or the list head. */
struct list_head *first_reaching(struct resv_map *resv, long f)
{
	struct list_head *pos;

	for (pos = resv->regions.next; pos != &resv->regions; pos = pos->next)
		if (f <= region_of(pos)->to)
			break;
	return pos;
}

struct file_region *new_region(long from, long to)
{
	auto *rg = static_cast<struct file_region *>(kmalloc(sizeof(struct file_region), GFP_KERNEL));

	if (rg) {
		INIT_LIST_HEAD(&rg->link);
		rg->from = from;
		rg->to = to;
	}
	return rg;
}

} // namespace

long region_chg(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *placeholder = nullptr;
	long chg;

retry:
	spin_lock(&resv->lock);
	for (;;) {
		resv->adds_in_progress++;
		if (resv->adds_in_progress <= resv->region_cache_count)
			break;
		/* Every pending add needs an entry waiting in the cache. */
		resv->adds_in_progress--;
		spin_unlock(&resv->lock);
		struct file_region *spare = new_region(0, 0);
		if (!spare) {
			kfree(placeholder);
			return -ENOMEM;
		}
		spin_lock(&resv->lock);
		list_add(&spare->link, &resv->region_cache);
		resv->region_cache_count++;
	}

	struct list_head *pos = first_reaching(resv, f);
	if (pos == head || t < region_of(pos)->from) {
		/* Nothing of [f, t) is there: a placeholder marks where the add goes. */
		if (!placeholder) {
			resv->adds_in_progress--;
			spin_unlock(&resv->lock);
			placeholder = new_region(f, f);
			if (!placeholder)
				return -ENOMEM;
			goto retry;
		}
		placeholder->from = placeholder->to = f;
		list_add_tail(&placeholder->link, pos);
		spin_unlock(&resv->lock);
		return t - f;
	}

	struct file_region *rg = region_of(pos);
	if (f > rg->from)
		f = rg->from;
	chg = t - f;
	for (; pos != head; pos = pos->next) {
		rg = region_of(pos);
		if (rg->from > t)
			break;
		/* A region reaching past t extends the range; what it covers is there already. */
		if (rg->to > t) {
			chg += rg->to - t;
			t = rg->to;
		}
		chg -= rg->to - rg->from;
	}
	spin_unlock(&resv->lock);
	kfree(placeholder);
	return chg;
}

long region_add(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	long add = 0;

	spin_lock(&resv->lock);
	struct list_head *pos = first_reaching(resv, f);
	if (pos == head || t < region_of(pos)->from) {
		/* The entry region_chg left in the cache. */
		BUG_ON(resv->region_cache_count <= 0 || list_empty(&resv->region_cache));
		struct file_region *nrg = region_of(resv->region_cache.next);
		list_del(&nrg->link);
		resv->region_cache_count--;
		nrg->from = f;
		nrg->to = t;
		list_add_tail(&nrg->link, pos);
		add = t - f;
		goto out;
	}

	{
		struct file_region *first = region_of(pos);
		if (f > first->from)
			f = first->from;
		if (first->to > t)
			t = first->to;
		/* Merge every region [f, t) touches into the first one. */
		for (pos = first->link.next; pos != head;) {
			struct file_region *rg = region_of(pos);

			if (rg->from > t)
				break;
			pos = pos->next;
			if (rg->to > t)
				t = rg->to;
			add -= rg->to - rg->from;
			list_del(&rg->link);
			kfree(rg);
		}
		add += first->from - f;
		first->from = f;
		add += t - first->to;
		first->to = t;
	}
out:
	resv->adds_in_progress--;
	spin_unlock(&resv->lock);
	return add;
}

void region_abort(struct resv_map *resv, long f, long t)
{
	SpinLock guard(resv->lock);
	BUG_ON(!resv->region_cache_count);
	resv->adds_in_progress--;
}

long region_del(struct resv_map *resv, long f, long t)
{
	struct list_head *head = &resv->regions;
	struct file_region *nrg = nullptr;
	long del = 0;

retry:
	spin_lock(&resv->lock);
	for (struct list_head *pos = head->next, *next; pos != head; pos = next) {
		struct file_region *rg = region_of(pos);

		next = pos->next;
		/* A placeholder exactly at f belongs to the range; other regions ending by f do not. */
		if (rg->to <= f && (rg->to != rg->from || rg->to != f))
			continue;
		if (rg->from >= t)
			break;

		if (f > rg->from && t < rg->to) {
			/* A hole in the middle: the region splits in two. */
			if (!nrg && resv->region_cache_count > resv->adds_in_progress) {
				nrg = region_of(resv->region_cache.next);
				list_del(&nrg->link);
				resv->region_cache_count--;
			}
			if (!nrg) {
				spin_unlock(&resv->lock);
				nrg = new_region(0, 0);
				if (!nrg)
					return -ENOMEM;
				goto retry;
			}
			del += t - f;
			nrg->from = t;
			nrg->to = rg->to;
			INIT_LIST_HEAD(&nrg->link);
			rg->to = f;
			list_add(&nrg->link, &rg->link);
			nrg = nullptr;
			break;
		}

		if (f <= rg->from && t >= rg->to) {
			del += rg->to - rg->from;
			list_del(&rg->link);
			kfree(rg);
			continue;
		}
		if (f <= rg->from) {
			del += t - rg->from;
			rg->from = t;
		} else {
			del += rg->to - f;
			rg->to = f;
		}
	}
	spin_unlock(&resv->lock);
	kfree(nrg);
	return del;
}

long region_count(struct resv_map *resv, long f, long t)
{
	long chg = 0;
	struct list_head *pos;

	SpinLock guard(resv->lock);
	for (pos = resv->regions.next; pos != &resv->regions; pos = pos->next) {
		struct file_region *rg = region_of(pos);

		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		long seg_from = max(rg->from, f);
		long seg_to = min(rg->to, t);
		chg += seg_to - seg_from;
	}
	return chg;
}

struct resv_map *resv_map_alloc(void)
{
	auto *resv = static_cast<struct resv_map *>(kmalloc(sizeof(struct resv_map), GFP_KERNEL));
	struct file_region *rg = new_region(0, 0);

	if (!resv || !rg) {
		kfree(resv);
		kfree(rg);
		return nullptr;
	}
	kref_init(&resv->refs);
	spin_lock_init(&resv->lock);
	INIT_LIST_HEAD(&resv->regions);
	resv->adds_in_progress = 0;
	INIT_LIST_HEAD(&resv->region_cache);
	list_add(&rg->link, &resv->region_cache);
	resv->region_cache_count = 1;
	return resv;
}

void resv_map_release(struct kref *ref)
{
	struct resv_map *resv = container_of(ref, struct resv_map, refs);

	/* Removing everything never splits a region, so it cannot fail. */
	region_del(resv, 0, LONG_MAX);
	while (!list_empty(&resv->region_cache)) {
		struct file_region *rg = region_of(resv->region_cache.next);

		list_del(&rg->link);
		kfree(rg);
	}
	BUG_ON(resv->adds_in_progress);
	kfree(resv);
}
