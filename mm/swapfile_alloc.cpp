/*
 * Handing out swap slots: the highest-priority area with free slots, areas
 * of one priority in turn. A rotating device keeps consecutive slots
 * together in runs of 256; on a solid-state device each processor takes
 * whole free clusters of 256 slots from the area's list.
 */
#include "swap_internal.h"
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/frontswap.h>
#include <varno/memcontrol.h>
#include <varno/genhd.h>
#include <varno/blkdev.h>

using namespace swap_internal;

namespace {

// Swap slots are claimed and given back here, with each area's counters, bounds and cluster lists
// kept in step. get_swap_page walks the available areas and get_swap_page_of_type goes straight to
// one; both reserve a page in nr_swap_pages, then let scan_swap_map claim a slot under the area's
// lock. Going back, slot_released lowers the cluster's count, and an emptied cluster returns to
// the free list, directly or after a discard. Where both locks are held, si->lock is taken before
// swap_avail_lock. Scans and discards drop si->lock midway, so whatever was read before must be
// checked again afterwards.
constexpr unsigned int CLUSTER_SHIFT = 8;
static_assert((1U << CLUSTER_SHIFT) == SWAP_CLUSTER_PAGES);

bool cluster_is_null(const struct swap_cluster_info &ci) { return ci.flags & CLUSTER_NEXT_NULL; }
bool cluster_is_free(const struct swap_cluster_info &ci) { return ci.flags & CLUSTER_FREE; }
void cluster_set_null(struct swap_cluster_info *ci)
{
	ci->flags = CLUSTER_NEXT_NULL;
	ci->data = 0;
}
bool cluster_list_empty(const struct swap_cluster_list &list) { return cluster_is_null(list.head); }
unsigned int cluster_list_first(const struct swap_cluster_list &list) { return list.head.data; }

// The list is threaded through the cluster table itself: data is a usage count while a cluster is
// in use and the index of the next cluster while it is listed. The last member's data is not set,
// so the end is known from list->tail alone.
void cluster_list_add_tail(struct swap_cluster_list *list, struct swap_cluster_info *ci, unsigned int idx)
{
	if (cluster_list_empty(*list)) {
		list->head.flags = 0;
		list->head.data = idx;
		list->tail.flags = 0;
		list->tail.data = idx;
	} else {
		ci[list->tail.data].data = idx;
		list->tail.data = idx;
	}
}

// The list must not be empty. The removed entry keeps its old link in data, so
// inc_cluster_info_page has to zero it before counting.
unsigned int cluster_list_del_first(struct swap_cluster_list *list, struct swap_cluster_info *ci)
{
	unsigned int idx = list->head.data;
	if (list->tail.data == idx) {
		cluster_set_null(&list->head);
		cluster_set_null(&list->tail);
	} else {
		list->head.data = ci[idx].data;
	}
	return idx;
}

/* More than half of all swap is in use. */
bool swap_more_than_half_full()
{
	// nr_swap_pages counts free slots: with 1000 in total, 499 free gives 998 < 1000 and true,
	// while 500 free gives false.
	return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages;
}

/* A slot held only by the swap cache: its page goes if it can be locked at once. */
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset)
{
	swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
	int ret = 0;

	struct page *page = find_get_page(swap_address_space(entry), offset);
	if (!page)
		return 0;
	// Never waits for the page lock. A page that is absent or locked elsewhere yields 0, and the
	// caller moves on to another slot.
	if (trylock_page(page)) {
		ret = try_to_free_swap(page);
		unlock_page(page);
	}
	put_page(page);
	return ret;
}

/*
 * The conflict of step 3: the offset lies in a free cluster other than the
 * list's first, which another processor may be about to take whole.
 */
bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
	unsigned long idx = offset >> CLUSTER_SHIFT;
	if (cluster_list_empty(si->free_clusters))
		return false;
	// The first cluster is allowed because inc_cluster_info_page can unlink only the head of this
	// singly linked list.
	if (cluster_list_first(si->free_clusters) == idx)
		return false;
	return cluster_is_free(si->cluster_info[idx]);
}

// Proposes a slot from this processor's current cluster, choosing a new cluster when there is none
// or it is used up. Nothing is claimed yet: the chosen cluster stays at the head of the free list
// until inc_cluster_info_page counts its first slot. With no free or discardable cluster left,
// both outputs stay as the caller set them.
void scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset, unsigned long *scan_base)
{
	struct percpu_cluster *cluster;
	bool found_free;
	unsigned long tmp;

new_cluster:
	// Looked up again on every pass, since the discard below drops the lock and the task may
	// resume on another processor.
	cluster = this_cpu_ptr(si->percpu_cluster);
	if (cluster_is_null(cluster->index)) {
		if (!cluster_list_empty(si->free_clusters)) {
			cluster->index = si->free_clusters.head;
			cluster->next = cluster_list_first(si->free_clusters) << CLUSTER_SHIFT;
		} else if (!cluster_list_empty(si->discard_clusters)) {
			swap_do_scheduled_discard(si);
			*scan_base = *offset = si->cluster_next;
			goto new_cluster;
		} else {
			return;
		}
	}

	found_free = false;
	tmp = cluster->next;
	// Cluster 3 with next at 770 is searched up to slot 1023, as (3 + 1) << 8 is 1024. The test
	// against max stops the search in a last cluster that is only partly backed.
	while (tmp < si->max && tmp < (unsigned long)(cluster->index.data + 1) << CLUSTER_SHIFT) {
		if (!si->swap_map[tmp]) {
			found_free = true;
			break;
		}
		tmp++;
	}
	if (!found_free) {
		cluster_set_null(&cluster->index);
		goto new_cluster;
	}
	cluster->next = (unsigned int)tmp + 1;
	*offset = tmp;
	*scan_base = tmp;
}

} // namespace

namespace swap_internal {

void setup_free_clusters(struct swap_info_struct *p, struct swap_cluster_info *cluster_info, unsigned long maxpages)
{
	const unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAP_CLUSTER_PAGES);
	// Linking starts at the cluster holding cluster_next and wraps round, so that one is handed
	// out first if free. With cluster_next 1000 and 1100 pages there are 5 clusters, visited as 3,
	// 4, 0, 1, 2.
	unsigned long idx = p->cluster_next / SWAP_CLUSTER_PAGES;

	for (unsigned long i = 0; i < nr_clusters; i++) {
		// A nonzero count means some slots are already accounted for, so the cluster stays off the
		// list.
		if (!cluster_info[idx].data) {
			cluster_info[idx].flags = CLUSTER_FREE;
			cluster_list_add_tail(&p->free_clusters, cluster_info, (unsigned int)idx);
		}
		if (++idx == nr_clusters)
			idx = 0;
	}
}

// The caller holds p->lock, which guards the bounds, inuse_pages and the cluster lists.
void slot_released(struct swap_info_struct *p, unsigned long offset)
{
	mem_cgroup_uncharge_swap(swp_entry((unsigned long)p->type, offset));
	dec_cluster_info_page(p, p->cluster_info, offset);
	if (offset < p->lowest_bit)
		p->lowest_bit = (unsigned int)offset;
	if (offset > p->highest_bit) {
		// highest_bit is 0 while the area is full, and scan_swap_map took it off the available
		// list at that point. The first slot released puts it back, unless the area no longer
		// accepts writes.
		bool was_full = !p->highest_bit;
		p->highest_bit = (unsigned int)offset;
		if (was_full && (p->flags & SWP_WRITEOK)) {
			spin_lock(&swap_avail_lock);
			WARN_ON(!plist_node_empty(&p->avail_list));
			if (plist_node_empty(&p->avail_list))
				plist_add(&p->avail_list, &swap_avail_head);
			spin_unlock(&swap_avail_lock);
		}
	}
	atomic_long_add(1, &nr_swap_pages);
	p->inuse_pages--;
	if (frontswap_enabled())
		__frontswap_invalidate_page((unsigned)p->type, offset);
	if (p->flags & SWP_BLKDEV) {
		struct gendisk *disk = p->bdev->bd_disk;
		if (disk->fops->swap_slot_free_notify)
			disk->fops->swap_slot_free_notify(p->bdev, offset);
	}
}

} // namespace swap_internal

extern "C" {

long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }

bool vm_swap_full(void) { return swap_more_than_half_full(); }

void inc_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info,
			   unsigned long page_nr)
{
	unsigned long idx = page_nr / SWAP_CLUSTER_PAGES;

	if (!cluster_info)
		return;
	if (cluster_is_free(cluster_info[idx])) {
		// Taking a free cluster from the middle would break the list; the conflict check in
		// scan_swap_map makes sure the slot lies in the head cluster.
		BUG_ON(cluster_list_first(p->free_clusters) != idx);
		cluster_list_del_first(&p->free_clusters, cluster_info);
		cluster_info[idx].flags = 0;
		cluster_info[idx].data = 0;
	}
	BUG_ON(cluster_info[idx].data >= SWAP_CLUSTER_PAGES);
	cluster_info[idx].data++;
}

void dec_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info,
			   unsigned long page_nr)
{
	unsigned long idx = page_nr / SWAP_CLUSTER_PAGES;

	if (!cluster_info)
		return;
	BUG_ON(cluster_info[idx].data == 0);
	cluster_info[idx].data--;
	if (cluster_info[idx].data == 0) {
		// The cluster goes through a discard only if the area is both writable and set for page
		// discard; otherwise it is free at once.
		if ((p->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
			swap_cluster_schedule_discard(p, (unsigned int)idx);
			return;
		}
		cluster_info[idx].flags = CLUSTER_FREE;
		cluster_list_add_tail(&p->free_clusters, cluster_info, (unsigned int)idx);
	}
}

/* Nothing allocates the cluster's slots until its discard has run. */
void swap_cluster_schedule_discard(struct swap_info_struct *si, unsigned int idx)
{
	// Marking the slots bad makes every scan see them as taken. The cluster is not flagged free
	// either, so the conflict check ignores it while it waits.
	memset(si->swap_map + idx * SWAP_CLUSTER_PAGES, SWAP_SLOT_BAD, SWAP_CLUSTER_PAGES);
	cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
	schedule_work(&si->discard_work);
}

/* Discards n pages of the area from page start, through its extents; lock not held. */
void discard_swap_cluster(struct swap_info_struct *si, unsigned long start, unsigned long n)
{
	// The walk begins at the extent that served the last discard and goes on until n reaches 0 or
	// a discard fails, so the extents must cover the whole range. A range may span several: start
	// 100, n 256 and an extent of pages 0 to 199 discards 100 pages here and leaves 156 for
	// others.
	struct swap_extent *se = si->curr_swap_extent;
	bool found = false;

	while (n) {
		if (se->start_page <= start && start < se->start_page + se->nr_pages) {
			const unsigned long offset = start - se->start_page;
			sector_t start_block = se->start_block + offset;
			unsigned long nr = se->nr_pages - offset;

			if (nr > n)
				nr = n;
			start += nr;
			n -= nr;
			if (!found) {
				si->curr_swap_extent = se;
				found = true;
			}
			// Pages become 512-byte sectors: with 4 KB pages the shift is 3, so page 10 is sector
			// 80.
			start_block <<= PAGE_SHIFT - 9;
			nr <<= PAGE_SHIFT - 9;
			if (blkdev_issue_discard(si->bdev, start_block, nr, GFP_NOIO, 0))
				break;
		}
		se = list_next_entry(se, list);
	}
}

void swap_do_scheduled_discard(struct swap_info_struct *si)
{
	while (!cluster_list_empty(si->discard_clusters)) {
		unsigned int idx = cluster_list_del_first(&si->discard_clusters, si->cluster_info);

		// Issuing a discard can sleep, so the spinlock must go. Meanwhile the cluster is on
		// neither list and its slots read as bad, so nobody can allocate from it.
		spin_unlock(&si->lock);
		discard_swap_cluster(si, (unsigned long)idx * SWAP_CLUSTER_PAGES, SWAP_CLUSTER_PAGES);
		spin_lock(&si->lock);
		si->cluster_info[idx].flags = CLUSTER_FREE;
		cluster_list_add_tail(&si->free_clusters, si->cluster_info, idx);
		memset(si->swap_map + idx * SWAP_CLUSTER_PAGES, 0, SWAP_CLUSTER_PAGES);
	}
}

void swap_discard_work(struct work_struct *work)
{
	struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);

	spin_lock(&si->lock);
	swap_do_scheduled_discard(si);
	spin_unlock(&si->lock);
}

// Called and left with si->lock held, though it may be dropped in between. Stores usage in the
// claimed slot and returns its offset; 0 means no slot was found. Adjusting nr_swap_pages is left
// to the callers.
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage)
{
	unsigned long offset;
	unsigned long scan_base;
	unsigned long last_in_cluster = 0;

	// Added rather than ORed: the lock is dropped during a scan, so several can overlap, and each
	// must take back just its own mark.
	si->flags += SWP_SCANNING;
	scan_base = offset = si->cluster_next;

	if (si->cluster_info) {
		scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
		goto checks;
	}
	// The test sees the value before the decrement, so a new run is sought when it was 0. Each
	// path below then sets 255, this allocation being the first of 256.
	if (unlikely(!si->cluster_nr--)) {
		if (si->pages - si->inuse_pages < SWAP_CLUSTER_PAGES) {
			si->cluster_nr = SWAP_CLUSTER_PAGES - 1;
			goto checks;
		}
		spin_unlock(&si->lock);
		/* A run of 256 free slots keeps the next writes together on the device. */
		scan_base = offset = si->lowest_bit;
		last_in_cluster = offset + SWAP_CLUSTER_PAGES - 1;
		// Searched without the lock, so a run found here is only a hint that the checks confirm.
		// From slot 100 the run would end at 355; a used slot 120 moves the end to 376, and
		// reaching 376 steps back 255 to start at 121.
		for (; last_in_cluster <= si->highest_bit; offset++) {
			if (si->swap_map[offset])
				last_in_cluster = offset + SWAP_CLUSTER_PAGES;
			else if (offset == last_in_cluster) {
				spin_lock(&si->lock);
				offset -= SWAP_CLUSTER_PAGES - 1;
				si->cluster_next = (unsigned int)offset;
				si->cluster_nr = SWAP_CLUSTER_PAGES - 1;
				goto checks;
			}
		}
		offset = scan_base;
		spin_lock(&si->lock);
		offset = si->lowest_bit;
		si->cluster_nr = SWAP_CLUSTER_PAGES - 1;
	}

checks:
	if (si->cluster_info) {
		while (scan_swap_map_ssd_cluster_conflict(si, offset)) {
			// Forgetting the current cluster forces the next try to take the head of the free
			// list. Otherwise it would offer the following slot of the same conflicting cluster.
			cluster_set_null(&this_cpu_ptr(si->percpu_cluster)->index);
			scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
		}
	}
	// Every jump to checks comes with the lock held, and often just retaken, so writability,
	// bounds and the slot itself are all tested anew.
	if (!(si->flags & SWP_WRITEOK))
		goto no_page;
	if (!si->highest_bit)
		goto no_page;
	if (offset > si->highest_bit)
		scan_base = offset = si->lowest_bit;

	if (swap_more_than_half_full() && si->swap_map[offset] == SWAP_CACHE_BIT) {
		spin_unlock(&si->lock);
		int swap_was_freed = __try_to_reclaim_swap(si, offset);
		spin_lock(&si->lock);
		// Even a freed slot is not claimed directly, as another task may have taken it while the
		// lock was dropped.
		if (swap_was_freed)
			goto checks;
		goto scan;
	}
	if (si->swap_map[offset])
		goto scan;

	if (offset == si->lowest_bit)
		si->lowest_bit++;
	if (offset == si->highest_bit)
		si->highest_bit--;
	si->inuse_pages++;
	if (si->inuse_pages == si->pages) {
		// These values make the next release correct both bounds: freeing slot 700 is below max
		// and above 0, so both become 700.
		si->lowest_bit = si->max;
		si->highest_bit = 0;
		spin_lock(&swap_avail_lock);
		plist_del(&si->avail_list, &swap_avail_head);
		spin_unlock(&swap_avail_lock);
	}
	si->swap_map[offset] = usage;
	inc_cluster_info_page(si, si->cluster_info, offset);
	si->cluster_next = (unsigned int)offset + 1;
	si->flags -= SWP_SCANNING;
	return offset;

scan:
	// Looks without the lock from the slot after offset to highest_bit, then from lowest_bit up to
	// scan_base. With bounds 10 and 900 and a start at 500, that is 501 to 900, then 10 to 499. A
	// candidate is only claimed after the checks pass under the lock.
	spin_unlock(&si->lock);
	while (++offset <= si->highest_bit) {
		if (!si->swap_map[offset] || (swap_more_than_half_full() && si->swap_map[offset] == SWAP_CACHE_BIT)) {
			spin_lock(&si->lock);
			goto checks;
		}
	}
	offset = si->lowest_bit;
	while (offset < scan_base) {
		if (!si->swap_map[offset] || (swap_more_than_half_full() && si->swap_map[offset] == SWAP_CACHE_BIT)) {
			spin_lock(&si->lock);
			goto checks;
		}
		offset++;
	}
	spin_lock(&si->lock);

no_page:
	si->flags -= SWP_SCANNING;
	return 0;
}

swp_entry_t get_swap_page(void)
{
	struct swap_info_struct *si, *next;

	if (atomic_long_read(&nr_swap_pages) <= 0)
		goto noswap;
	// Reserved before any slot is found; a failed walk adds it back. Two callers may both pass the
	// test on a count of 1, so the count can dip below zero for a while.
	atomic_long_add(-1, &nr_swap_pages);

	spin_lock(&swap_avail_lock);
start_over:
	plist_for_each_entry_safe(si, next, &swap_avail_head, avail_list) {
		/* Behind the others of its priority: equal areas take turns. */
		plist_requeue(&si->avail_list, &swap_avail_head);
		// Released before si->lock is taken, because other paths take swap_avail_lock while
		// holding si->lock, and the opposite nesting could deadlock.
		spin_unlock(&swap_avail_lock);
		spin_lock(&si->lock);
		if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
			spin_lock(&swap_avail_lock);
			// An empty node means another task has already removed the area, which is normal. An
			// unusable area still listed is reported and removed here.
			if (plist_node_empty(&si->avail_list)) {
				spin_unlock(&si->lock);
				goto nextsi;
			}
			WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
			WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
			plist_del(&si->avail_list, &swap_avail_head);
			spin_unlock(&si->lock);
			goto nextsi;
		}

		{
			unsigned long offset = scan_swap_map(si, SWAP_CACHE_BIT);
			spin_unlock(&si->lock);
			if (offset)
				return swp_entry((unsigned long)si->type, offset);
		}
		pr_debug("scan_swap_map of si %d failed to find offset\n", si->type);
		spin_lock(&swap_avail_lock);
// Reached with swap_avail_lock held on every path, as the list walk requires.
nextsi:
		/* The successor left the list meanwhile: the walk starts again from the head. */
		if (plist_node_empty(&next->avail_list))
			goto start_over;
	}
	spin_unlock(&swap_avail_lock);
	atomic_long_add(1, &nr_swap_pages);
noswap:
	return swp_entry_t{0};
}

// Ignores priorities and the available list. type must name an existing area, as its entry is used
// unchecked.
swp_entry_t get_swap_page_of_type(int type)
{
	struct swap_info_struct *si = swap_info[type];

	spin_lock(&si->lock);
	if (si->flags & SWP_WRITEOK) {
		atomic_long_add(-1, &nr_swap_pages);
		// The slot starts with 1 instead of SWAP_CACHE_BIT, so the scan's attempt to reclaim
		// cache-only slots does not match it.
		unsigned long offset = scan_swap_map(si, 1);
		if (offset) {
			spin_unlock(&si->lock);
			return swp_entry((unsigned long)type, offset);
		}
		atomic_long_add(1, &nr_swap_pages);
	}
	spin_unlock(&si->lock);
	return swp_entry_t{0};
}

} // extern "C"
