/*
 * What the swap files share among themselves: the area lists and their
 * locks, the swap cache's spaces and the slot release bookkeeping.
 */
#pragma once
#include <varno/swap.h>
#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/plist.h>
#include <varno/wait.h>

extern "C" {
extern struct address_space swapper_spaces[MAX_SWAP_AREAS];
extern struct plist_head swap_active_head;
extern struct plist_head swap_avail_head;
extern spinlock_t swap_avail_lock;
extern struct mutex swapon_mutex;
extern int least_priority;
}

namespace swap_internal {

/* The area of entry without any check; NULL for a type no area has. */
inline struct swap_info_struct *area_of(swp_entry_t entry)
{
	unsigned long type = swp_type(entry);
	return type < READ_ONCE(nr_swapfiles) ? swap_info[type] : nullptr;
}

/* A count byte became 0: the area's counters, lists and clusters learn of it (area lock held). */
void slot_released(struct swap_info_struct *si, unsigned long offset);

/*
 * The slot's last user went while its swap-cache page was locked (or not yet
 * inserted): a work item takes the page out of the swap cache once it can
 * lock it, so that the slot and its group's swap charge go.
 */
void defer_swap_cache_drop(swp_entry_t entry);

/* Sets up the area's cluster lists from its cluster records after the map is built. */
void setup_free_clusters(struct swap_info_struct *si, struct swap_cluster_info *cluster_info, unsigned long maxpages);

/* Puts the area on both priority lists with prio (swap_lock and the area's lock held). */
void _enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
		       struct swap_cluster_info *cluster_info);

} // namespace swap_internal
